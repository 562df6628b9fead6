#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to a running service: installs
# what is missing, builds, starts a local RabbitMQ and ClickHouse on loopback
# and runs vigilor against them. The settings come from .env, created from
# .env.example on the first run (edit it to point at real webhooks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVIGILOR_BUILD_TESTS=OFF -DVIGILOR_BUILD_BENCH=OFF
"$root/scripts/start-servers.sh"
[[ -f "$root/.env" ]] || cp "$root/.env.example" "$root/.env"
cd "$root"
exec "$root/build/bin/vigilor"
