#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to every test: installs what is
# missing, builds the release build (warnings are errors), runs clang-tidy
# over the sources (scripts/tidy.sh), then runs four rounds one after the
# other:
#   1. every unit and integration test of the release build (build/);
#   2. every unit and integration test again under the address and
#      undefined-behaviour sanitizers (preset asan, build-asan/);
#   3. every unit and integration test again under the thread sanitizer
#      (preset tsan, build-tsan/);
#   4. a one-minute fuzzing run of the readers of outside input, the minute
#      shared among the libFuzzer targets (scripts/fuzz.sh).
# Rounds 1-3 start by (re)starting the local RabbitMQ and ClickHouse, which
# some integration tests stop and restart; they run one after the other for
# that reason too.
# A sanitizer report fails the test that caused it: the unit tests exit
# non-zero, and the integration harness searches the service's standard error
# for reports when it stops the service. A failed round does not stop the
# later ones; the script fails at the end when any round failed. Each round
# prints its wall time and the measurements the integration tests wrote to
# <build dir>/reports/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
sanitizers="$root/tests/sanitizers"
failed=()
summary=()

"$root/scripts/install-deps.sh"
start=$SECONDS
"$root/scripts/build.sh"
summary+=("build of build: $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s")

echo "== clang-tidy"
start=$SECONDS
if "$root/scripts/tidy.sh" "$root/build"; then
  summary+=("clang-tidy: $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s, status 0")
else
  summary+=("clang-tidy: $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s, findings")
  failed+=("clang-tidy")
fi

# Sanitizer run-time options, also handed on to the service by the
# integration harness. ASan and UBSan stop at the first report; TSan goes on
# so that one run shows every race it meets (exit status 66 and the harness's
# search of the service's standard error still fail the test).
asan_options="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:halt_on_error=1"
ubsan_options="halt_on_error=1:print_stacktrace=1:report_error_type=1"
tsan_options="halt_on_error=0:second_deadlock_stack=1:history_size=4:suppressions=$sanitizers/tsan.supp"

# A server that an earlier round's restart test left stopped is started
# again, so that one failure does not fail every later round as well. After a
# restart ClickHouse may take minutes to answer while it loads large tables
# that failed runs left behind; the start script waits one minute each time.
start_servers() {
  local attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    "$root/scripts/start-servers.sh" && return 0
    echo "the local servers are not up yet (attempt $attempt)"
  done
  echo "warning: the local servers did not all start"
}

print_reports() {
  local dir="$1/reports"
  [ -d "$dir" ] || return 0
  local f
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    echo "-- ${f#"$root"/}"
    cat "$f"
  done
}

# run_round NAME BUILD_DIR [VAR=VALUE...]: every test of one build, with the
# given environment.
run_round() {
  local name="$1" dir="$2"
  shift 2
  echo "== $name: unit and integration tests ($(basename "$dir"))"
  start_servers
  rm -rf "$dir/reports"
  local start=$SECONDS status=0
  (cd "$dir" && env "$@" ctest --output-on-failure -j 4 --timeout 900) || status=$?
  local took=$((SECONDS - start))
  echo "== $name: measurements"
  print_reports "$dir"
  summary+=("$name: $((took / 60)) min $((took % 60)) s, status $status")
  echo "== $name: ${summary[-1]#"$name: "}"
  [ "$status" -eq 0 ] || failed+=("$name")
}

build_preset() {
  local start=$SECONDS
  echo "== building preset $1 ($2)"
  cmake --preset "$1" -S "$root" >/dev/null
  cmake --build "$root/$2" -j "$jobs"
  local took=$((SECONDS - start))
  summary+=("build of $2: $((took / 60)) min $((took % 60)) s")
}

run_round release "$root/build"

build_preset asan build-asan
run_round "address and undefined-behaviour sanitizers" "$root/build-asan" \
  ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options"

build_preset tsan build-tsan
run_round "thread sanitizer" "$root/build-tsan" TSAN_OPTIONS="$tsan_options"

echo "== fuzzing the readers of outside input"
start=$SECONDS
if "$root/scripts/fuzz.sh" "${VIGILOR_FUZZ_SECONDS:-60}" > "$root/build-fuzz.log" 2>&1; then
  tail -1 "$root/build-fuzz.log"
  summary+=("fuzzing: $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s, status 0")
else
  tail -100 "$root/build-fuzz.log"
  summary+=("fuzzing: $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s, failed")
  failed+=("fuzzing")
fi

echo "== wall times"
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
