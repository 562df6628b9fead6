#!/usr/bin/env bash
# Starts the local broker and ClickHouse (idempotent).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/start-rabbitmq.sh"
"$here/start-clickhouse.sh"
