#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to every test: installs what is
# missing, builds (warnings are errors), starts the local RabbitMQ and
# ClickHouse, runs the unit tests again under the address and
# undefined-behaviour sanitizers, fuzzes the event reader for a minute, and
# finally runs every unit and integration test of the release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/start-servers.sh"

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan -S "$root" >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
(cd "$root/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest -L unit --output-on-failure -j "$jobs" --timeout 300)

echo "== fuzzing the event reader"
"$root/scripts/fuzz.sh" "${VIGILOR_FUZZ_SECONDS:-60}" > "$root/build-fuzz.log" 2>&1 || {
  tail -100 "$root/build-fuzz.log"
  exit 1
}
tail -3 "$root/build-fuzz.log"

echo "== unit and integration tests"
cd "$root/build"
ctest --output-on-failure -j 4 --timeout 900
