# Sourced by the network benchmarks: a network namespace joined to this host by a veth pair whose
# two ends are shaped to one rate each way (the kernel here has tbf but no netem: delay comes from
# the benchmark's own relay).
#   make_link NAMESPACE HOST_IF NS_IF NET RATE   host end NET.1, namespace end NET.2 (/24)
make_link() {
  local ns=$1 host_if=$2 ns_if=$3 net=$4 rate=$5
  ip netns add "$ns"
  ip link add "$host_if" type veth peer name "$ns_if" netns "$ns"
  ip addr add "$net.1/24" dev "$host_if"
  ip link set "$host_if" up
  ip -n "$ns" addr add "$net.2/24" dev "$ns_if"
  ip -n "$ns" link set "$ns_if" up
  ip -n "$ns" link set lo up
  # The rate in each direction; the queue holds what 100 ms at that rate brings.
  tc qdisc add dev "$host_if" root tbf rate "$rate" burst 64kb latency 100ms
  ip netns exec "$ns" tc qdisc add dev "$ns_if" root tbf rate "$rate" burst 64kb latency 100ms
}
