#!/usr/bin/env bash
# Builds the frame-codec fuzz target with clang's libFuzzer (plus AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time on a freshly generated seed corpus.
# Exits non-zero when the fuzzer finds a crash, a leak or undefined behaviour; the failing input
# is left in the build directory as crash-*/leak-*.
#
#   bash tests/fuzz/run.sh              # 60 s
#   FUZZ_SECONDS=600 bash tests/fuzz/run.sh
#
# This is a standalone build: the g++ presets cannot link libFuzzer. The shim/ directory stands in
# for <expected>, which libstdc++ 12 does not offer to clang 14.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${FUZZ_SECONDS:-60}
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
cxx=${FUZZ_CXX:-clang++}

mkdir -p "$out"
rm -rf "$out/corpus" "$out/seeds"
mkdir -p "$out/corpus" "$out/seeds"

common=(-std=c++2b -g -I "$here/shim" -I "$root/src")
"$cxx" "${common[@]}" -O1 -o "$out/seeds-gen" "$here/seeds.cpp" -lz
"$out/seeds-gen" "$out/seeds"

"$cxx" "${common[@]}" -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -o "$out/fuzz_auth" \
  "$here/fuzz_auth.cpp" "$root/src/auth/frames.cpp" "$root/src/core/format.cpp" -lz

echo "fuzzing for ${secs}s"
# New inputs go to corpus/, seeds are read from seeds/. Inputs up to 16 KiB leave room for
# compressed payloads; any single input taking over 10 s counts as a hang.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$out/fuzz_auth" -max_total_time="$secs" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" "$out/seeds"
echo "fuzzing finished without findings"
