#!/usr/bin/env bash
# Fuzzes the readers of outside input: configures build-fuzz/ with clang++-14,
# the address and undefined-behaviour sanitizers and libFuzzer coverage for
# every library, builds every libFuzzer target (tests/fuzz/<name>_fuzz.cpp)
# and runs each in turn for its share of the given number of seconds (default
# 60 in all, at least one second each) on a scratch copy of its seed corpus
# tests/fuzz/corpus/<name>/, with the dictionary tests/fuzz/<name>.dict when
# there is one. Stops at the first target that finds a crash, a leak, an
# undefined-behaviour report, a time-out or running out of memory, and exits
# non-zero; the failing input is left in build-fuzz/ as <target>-<kind>-<hash>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"
fuzz="$root/tests/fuzz"

# -fno-sanitize=function: clang 14 cannot compile the function-type check
# for the service's C++20 coroutines, which the targets of vigilor_lib link.
cmake -S "$root" -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIGILOR_BUILD_FUZZ=ON -DVIGILOR_BUILD_TESTS=OFF -DVIGILOR_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake --build "$build" -j "${VIGILOR_FUZZ_JOBS:-4}" --target fuzz_targets

targets=()
for src in "$fuzz"/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
count=${#targets[@]}
share=$((seconds / count))
extra=$((seconds % count))

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
summary=()
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  name=${target%_fuzz}
  time=$share
  [ "$i" -lt "$extra" ] && time=$((time + 1))
  [ "$time" -ge 1 ] || time=1
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  cp "$fuzz/corpus/$name"/* "$corpus"/
  options=()
  [ -f "$fuzz/$name.dict" ] && options+=("-dict=$fuzz/$name.dict")

  echo "== $target: $time s"
  status=0
  "$build/bin/$target" \
    -max_total_time="$time" \
    -error_exitcode=77 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -max_len=16384 \
    "${options[@]}" \
    -artifact_prefix="$build/$target-" \
    "$corpus" 2>&1 | tee "$build/$target.log" || status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "== $target failed (exit status $status); the input is in ${build#"$root"/}/$target-*"
    exit "$status"
  fi
  summary+=("$target $(grep -o 'Done [0-9]* runs' "$build/$target.log" | tail -1 | cut -d' ' -f2) runs")
done
echo "== fuzzed ${count} readers for ${seconds} s: $(IFS=,; echo "${summary[*]}" | sed 's/,/, /g')"
