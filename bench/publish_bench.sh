#!/usr/bin/env bash
# Publishing a large release: the publish tool against `find | xargs -P2 sha256sum` over the same
# folder, in the same run, as a ratio (above 1: publish is faster). Run by hand, not by CI:
#
#   bash bench/publish_bench.sh path/to/publish [FILES] [TOTAL_BYTES]
#
# Default release: 20,000 files in 100 folders totalling 2 GiB, made under /tmp and deleted
# afterwards. Both sides read the data from the page cache (it is read once before timing), both
# use two workers, and each is timed three times, alternating; the medians are compared.
set -euo pipefail

publish=${1:?usage: publish_bench.sh PUBLISH_BINARY [FILES] [TOTAL_BYTES]}
files=${2:-20000}
total=${3:-2147483648}
dirs=100
per_dir=$((files / dirs))
size=$((total / files))
rounds=3

work=$(mktemp -d /tmp/publish-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
rel="$work/release"

echo "publish_bench: making $((per_dir * dirs)) files of $size bytes ($(((per_dir * dirs * size) >> 20)) MiB) in $rel"
for ((d = 0; d < dirs; d++)); do
  mkdir -p "$rel/d$d"
  # Pseudo-random content from a cipher stream: fast to make, incompressible, unlike zeros.
  # (the stream ends by SIGPIPE once head has enough, hence the "|| true")
  { openssl enc -aes-128-ctr -nosalt -pass "pass:bench-$d" -in /dev/zero 2>/dev/null || true; } |
    head -c $((per_dir * size)) | (cd "$rel/d$d" && split -b "$size" -d -a 4 - f)
done
find "$rel" -type f -print0 | xargs -0 cat >/dev/null

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

pub_times=()
ref_times=()
for ((r = 1; r <= rounds; r++)); do
  t0=$(now)
  "$publish" --dir "$rel" --version 1.0.0 --out "$work/manifest.json" --jobs 2 2>"$work/publish.err" ||
    { cat "$work/publish.err"; exit 1; }
  t1=$(now)
  find "$rel" -type f -print0 | xargs -0 -n 200 -P2 sha256sum >"$work/sha256sum.out"
  t2=$(now)
  pub_times+=("$(calc "$t1 - $t0")")
  ref_times+=("$(calc "$t2 - $t1")")
  printf 'publish_bench: round %d: publish %.2f s, sha256sum %.2f s\n' "$r" "${pub_times[-1]}" "${ref_times[-1]}"
done

# Both saw the same files with the same digests.
listed=$(grep -c '"sha256"' "$work/manifest.json")
hashed=$(wc -l <"$work/sha256sum.out")
[ "$listed" = "$hashed" ] || { echo "publish_bench: publish listed $listed files, sha256sum $hashed"; exit 1; }
some=$(head -n1 "$work/sha256sum.out" | cut -d' ' -f1)
grep -q "\"$some\"" "$work/manifest.json" || { echo "publish_bench: digests differ"; exit 1; }

pub=$(median "${pub_times[@]}")
ref=$(median "${ref_times[@]}")
printf 'publish_bench: %d files, %d MiB: publish %.2f s (%.0f MiB/s), find|xargs -P2 sha256sum %.2f s (%.0f MiB/s)\n' \
  "$listed" $(((per_dir * dirs * size) >> 20)) "$pub" "$(calc "($per_dir * $dirs * $size / 1048576) / $pub")" \
  "$ref" "$(calc "($per_dir * $dirs * $size / 1048576) / $ref")"
printf 'publish_bench: ratio sha256sum/publish = %.2f (goal: above 1)\n' "$(calc "$ref / $pub")"
