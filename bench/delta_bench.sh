#!/bin/bash
# Delta updates against zsync (zsyncmake; zsync -i OLD) and casync (casync make; casync extract
# --seed OLD), the same files served by the same nginx: for each change of a pack (1 MiB
# overwritten in the middle, 4 KiB inserted near the start, ten scattered 64 KiB changes) at each
# size, the bytes nginx sent (index or control file included), the wall time on loopback and on a
# 100 Mbit/s link with a 50 ms round trip (a network namespace as network_bench.sh builds, the
# delay from a relay), and the peak memory. Then the block matching rate, an unchanged file's
# whole download against curl -o, and publish with indexes against xargs -P2 sha256sum. Needs root;
# installs zsync and casync with apt-get when missing.
#
#   bench/delta_bench.sh build/release [SIZES_MIB...]     (default: 256 1024)
set -euo pipefail
. "$(dirname "$0")/netns_link.sh"
build=${1:?usage: delta_bench.sh BUILD_DIR [SIZES_MIB...]}
shift
sizes=${*:-256 1024}
bench=$build/bench/bench_delta
publish=$build/tools/publish
for t in zsync casync; do
  command -v $t >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q zsync casync >/dev/null
done

work=$(mktemp -d /var/tmp/delta-bench.XXXXXX)
chmod 755 "$work"
id=$$
ns="lndelta$id"
host_if="lndh$id"
ns_if="lndn$id"
net="10.$((200 + id % 50)).$(((id / 50) % 250))"
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "${relay_pid:-}" ] && kill "$relay_pid" 2>/dev/null || true
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# nginx: one server over the tree, plain HTTP, bytes sent per request in its log.
port=$((20000 + id % 20000))
mkdir -p "$work/www" "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  log_format bytes '\$bytes_sent \$status \$request_uri';
  access_log $work/nginx/access.log bytes;
  sendfile on;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$port; listen $net.1:$port; root $work/www; default_type application/octet-stream; }
}
CONF

make_link "$ns" "$host_if" "$ns_if" "$net" 100mbit
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
coproc RELAY { "$bench" relay "$net.1" "$port" 50; }
relay_pid=$RELAY_PID
read -r relay_port <&"${RELAY[0]}"

sent() { awk '{ s += $1 } END { print s + 0 }' "$work/nginx/access.log"; }
requests() { wc -l <"$work/nginx/access.log"; }
reset_log() { : >"$work/nginx/access.log"; }
now() { date +%s.%N; }
# Runs a command (in the namespace when $1 is "ns"); prints "seconds peak_kib".
timed() {
  local where=$1
  shift
  local pre=()
  [ "$where" = ns ] && pre=(ip netns exec "$ns")
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o "$work/mem" "${pre[@]}" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc) $(tail -1 "$work/mem")"
}

mib() { echo "scale=2; $1 / 1048576" | bc; }
printf '%-6s %-10s %-8s %12s %9s %9s %9s %9s\n' size change tool bytes requests loop_s link_s peak_MiB

for size in $sizes; do
  old="$work/v1.pak"
  head -c "$((size << 20))" /dev/urandom >"$old"
  declare -A variant=()
  variant[overwrite]="$work/v2-overwrite.pak"
  cp "$old" "${variant[overwrite]}"
  dd if=/dev/urandom of="${variant[overwrite]}" bs=1M count=1 seek=$((size / 2)) conv=notrunc status=none
  variant[insert]="$work/v2-insert.pak"
  { head -c 100000 "$old"; head -c 4096 /dev/urandom; tail -c +100001 "$old"; } >"${variant[insert]}"
  variant[scattered]="$work/v2-scattered.pak"
  cp "$old" "${variant[scattered]}"
  for i in $(seq 0 9); do
    dd if=/dev/urandom of="${variant[scattered]}" bs=64K count=1 seek=$((i * size * 16 / 10 + 7)) conv=notrunc status=none
  done

  for change in overwrite insert scattered; do
    new=${variant[$change]}
    rel="$work/rel-$change"
    tree="$work/www/$change"
    rm -rf "$rel" "$tree"
    mkdir -p "$rel"
    ln "$new" "$rel/pack.bin"
    "$publish" --dir "$rel" --version 2 --tree "$tree" 2>/dev/null
    files="$tree/launcher/v1/files"
    (cd "$files" && zsyncmake -u pack.bin -o pack.bin.zsync pack.bin >/dev/null 2>&1)
    casync make --store="$tree/store" "$tree/pack.caibx" "$new" >/dev/null
    chmod -R a+rX "$tree"

    for link in loop ns; do
      host=127.0.0.1:$port
      [ $link = ns ] && host=$net.1:$relay_port
      base="http://$host/$change"
      # The launcher: an installation of release 1 updated to release 2.
      inst="$work/inst"
      rm -rf "$inst"
      mkdir -p "$inst"
      cp "$old" "$inst/pack.bin"
      "$publish" --dir "$inst" --version 1 --out "$inst/manifest.local.json" 2>/dev/null
      printf '1\n' >"$inst/version.txt"
      chmod -R a+rX "$inst"
      sync
      reset_log
      r=$(timed $link "$bench" update "$base/launcher/v1/manifest" "$inst")
      cmp -s "$inst/pack.bin" "$new" || { echo "launcher: wrong result" >&2; exit 1; }
      eval "launcher_${link}=(\$r $(sent) $(requests))"
      # zsync, the old file as its seed.
      rm -rf "$work/z"
      mkdir -p "$work/z"
      reset_log
      r=$(cd "$work/z" && timed $link zsync -q -i "$old" -o "$work/z/pack.bin" "$base/launcher/v1/files/pack.bin.zsync")
      cmp -s "$work/z/pack.bin" "$new" || { echo "zsync: wrong result" >&2; exit 1; }
      eval "zsync_${link}=(\$r $(sent) $(requests))"
      # casync, the old file as its seed.
      rm -f "$work/c.bin"
      reset_log
      r=$(timed $link casync extract --seed="$old" --store="$base/store" "$base/pack.caibx" "$work/c.bin")
      cmp -s "$work/c.bin" "$new" || { echo "casync: wrong result" >&2; exit 1; }
      eval "casync_${link}=(\$r $(sent) $(requests))"
    done
    for tool in launcher zsync casync; do
      eval "l=(\"\${${tool}_loop[@]}\")"
      eval "n=(\"\${${tool}_ns[@]}\")"
      printf '%-6s %-10s %-8s %12s %9s %9.2f %9.2f %9.1f\n' "${size}M" "$change" "$tool" "${l[2]}" "${l[3]}" "${l[0]}" \
        "${n[0]}" "$(echo "scale=1; ${l[1]} / 1024" | bc)"
    done
    eval "lb=\${launcher_loop[2]} zb=\${zsync_loop[2]} cb=\${casync_loop[2]}"
    eval "lt=\${launcher_loop[0]} zt=\${zsync_loop[0]} lnt=\${launcher_ns[0]} znt=\${zsync_ns[0]}"
    best=$((zb < cb ? zb : cb))
    printf '       %-10s bytes: launcher/min(zsync,casync) %.3f (goal <= 0.8); time: launcher/zsync loopback %.2f, link %.2f (goal <= 1.0)\n' \
      "$change" "$(echo "scale=4; $lb / $best" | bc)" "$(echo "scale=4; $lt / $zt" | bc)" "$(echo "scale=4; $lnt / $znt" | bc)"
    rm -rf "$rel" "$tree/store"
  done

  # Matching and index building rates (one core each).
  "$bench" scan "$old" "${variant[insert]}" | sed "s/^/${size}M /"

  # An unchanged file's whole download: the launcher's fresh install against curl -o.
  inst="$work/inst"
  rm -rf "$inst"
  mkdir -p "$inst"
  sync
  r=$(timed loop "$bench" update "http://127.0.0.1:$port/overwrite/launcher/v1/manifest" "$inst")
  lt=${r%% *}
  r=$(timed loop curl -s -o "$work/curl.bin" "http://127.0.0.1:$port/overwrite/launcher/v1/files/pack.bin")
  ct=${r%% *}
  printf '%-6s whole download: launcher %.2f s, curl -o %.2f s, ratio %.2f (goal <= 1.1)\n' "${size}M" "$lt" "$ct" \
    "$(echo "scale=4; $lt / $ct" | bc)"

  # Publishing with indexes against hashing alone, the same four files, the cache warm.
  pub="$work/pub"
  rm -rf "$pub" "$work/pubtree"
  mkdir -p "$pub"
  ln "$old" "$pub/a.pak"
  for c in overwrite insert scattered; do ln "${variant[$c]}" "$pub/$c.pak"; done
  find "$pub" -type f -print0 | xargs -0 -P2 sha256sum >/dev/null
  r=$(timed loop sh -c "find '$pub' -type f -print0 | xargs -0 -P2 sha256sum")
  st=${r%% *}
  r=$(timed loop "$publish" --dir "$pub" --version 3 --jobs 2 --tree "$work/pubtree")
  pt=${r%% *}
  printf '%-6s publish with indexes %.2f s, xargs -P2 sha256sum %.2f s, ratio %.2f (goal <= 1.0)\n' "${size}M" "$pt" "$st" \
    "$(echo "scale=4; $pt / $st" | bc)"
  rm -rf "$pub" "$work/pubtree" "$work"/v2-*.pak "$old" "$work/curl.bin" "$work/c.bin" "$work/z" "$inst"
done
