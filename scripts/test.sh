#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to every test: installs what is
# missing, builds (warnings are errors), starts the local RabbitMQ and
# ClickHouse, runs the unit and integration tests, then a short fuzzing run
# of the event reader.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/start-servers.sh"
cd "$root/build"
ctest --output-on-failure -j 4 --timeout 900
if [[ -x "$root/scripts/fuzz.sh" ]]; then
  "$root/scripts/fuzz.sh" "${VIGILOR_FUZZ_SECONDS:-60}"
fi
