#!/usr/bin/env bash
# Starts a local ClickHouse on loopback without systemd; reuses a running one.
# Creates the events table from deploy/clickhouse/events.sql, and the test
# database and password-protected test user used by the integration tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

ch_ready() { curl -fsS http://127.0.0.1:8123/ping >/dev/null 2>&1; }

if ! ch_ready; then
  install -d -o clickhouse -g clickhouse /var/lib/clickhouse /var/log/clickhouse-server
  install -d /etc/clickhouse-server/users.d
  install -m 0644 "$here/deploy/clickhouse/users.d/vigilor-test.xml" /etc/clickhouse-server/users.d/vigilor-test.xml
  su -s /bin/sh clickhouse -c "cd /var/lib/clickhouse && nohup clickhouse-server --config-file=/etc/clickhouse-server/config.xml >/var/log/clickhouse-server/stdout.log 2>&1 &"
  for _ in $(seq 1 120); do ch_ready && break; sleep 0.5; done
  ch_ready || { echo "clickhouse: did not start" >&2; tail -50 /var/log/clickhouse-server/clickhouse-server.err.log >&2 || true; exit 1; }
  echo "clickhouse: started on 127.0.0.1:8123"
else
  echo "clickhouse: already running"
fi

run_sql() { curl -fsS --data-binary @- http://127.0.0.1:8123/ ; }
sed "s/__TABLE__/default.events/" "$here/deploy/clickhouse/events.sql" | run_sql
echo "CREATE DATABASE IF NOT EXISTS vigilor_test" | run_sql
sed "s/__TABLE__/vigilor_test.events/" "$here/deploy/clickhouse/events.sql" | run_sql
