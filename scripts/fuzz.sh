#!/usr/bin/env bash
# Fuzzes the event reader: configures build-fuzz/ with clang++-14, the address
# and undefined-behaviour sanitizers and libFuzzer coverage for every library,
# builds the records_fuzz target and runs it for the given number of seconds
# (default 60) on a scratch copy of the seed corpus in tests/fuzz/corpus/.
# Exits non-zero on a crash, a leak, an undefined-behaviour report, a
# time-out or running out of memory; the failing input is left in build-fuzz/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"

cmake -S "$root" -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIGILOR_BUILD_FUZZ=ON -DVIGILOR_BUILD_TESTS=OFF -DVIGILOR_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake --build "$build" -j "${VIGILOR_FUZZ_JOBS:-4}" --target records_fuzz

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/tests/fuzz/corpus/* "$corpus"/

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
"$build/bin/records_fuzz" \
  -max_total_time="$seconds" \
  -error_exitcode=77 \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -max_len=16384 \
  -dict="$root/tests/fuzz/json.dict" \
  -artifact_prefix="$build/" \
  "$corpus"
