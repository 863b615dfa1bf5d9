#!/bin/bash
# Runs bench_network (its path first, then its options) against a client side in a network
# namespace of its own: a virtual link to this side, limited to the rate below in both directions
# (tc tbf; the round trip's delay comes from the benchmark's relay). Needs root. The namespace and
# the link are removed however the run ends.
#
#   bench/network_bench.sh build/release/bench/bench_network [--streams 4] [--small 2000] ...
set -euo pipefail
. "$(dirname "$0")/netns_link.sh"
bench=${1:?usage: network_bench.sh BENCH_NETWORK [options]}
shift
rate=${NETWORK_BENCH_RATE:-100mbit}

# Names and a subnet of this run's own, so that two runs do not meet.
id=$$
ns="lnbench$id"
host_if="lnbh$id"
ns_if="lnbn$id"
net="10.$((200 + id % 50)).$(((id / 50) % 250))"

cleanup() {
  ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_link "$ns" "$host_if" "$ns_if" "$net" "$rate"

"$bench" --netns "$ns" --listen "$net.1" "$@"
