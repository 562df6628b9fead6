#!/usr/bin/env bash
# End-to-end throughput of the service against the local RabbitMQ and
# ClickHouse, next to ClickHouse's own ceiling for the same INSERTs.
#
#   bench/e2e_bench.sh [N]        (N events, default 20000)
#
# Publishes N realistic events (intent-engine, deposit and program-indexer
# spans) to the service's exchange and reports:
#   - events per second from the first publish until the last row is stored;
#   - the service's CPU time per event (user + system, from /proc/<pid>/stat);
#   - the service's peak resident set (VmHWM);
#   - the CPU time per event of each thread that used any (/proc/<pid>/task);
# then, in the same run, runs wrk with 50 connections POSTing the same kind of
# single-row INSERT statement straight to ClickHouse (the ceiling of its
# events per second) and the floor program bench/clickhouse_floor (a bare
# one-thread keep-alive client over 50 connections: the floor of the CPU per
# insert), and reports the service's figures as ratios to them. It reports
# only; it asserts nothing.
#
# Needs: the built service ($VIGILOR_BIN, default build/bin/vigilor) and floor
# program ($FLOOR_BIN, default build/bin/clickhouse_floor), the servers of
# scripts/start-servers.sh, python3 with pika, wrk. The event mix
# and the /proc readings live in bench/e2e_common.py (shared with soak.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export N=${1:-20000}
export VIGILOR_BIN=${VIGILOR_BIN:-$root/build/bin/vigilor}
export FLOOR_BIN=${FLOOR_BIN:-$root/build/bin/clickhouse_floor}
export WRK_SECONDS=${WRK_SECONDS:-10}
export ROOT=$root

exec /usr/bin/python3 - <<'PY'
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["ROOT"], "bench"))
from e2e_common import (body, count, cpu_seconds, drop, harness, realistic, start_service,  # noqa: E402
                        thread_cpu_seconds, vm_hwm_kib)

N = int(os.environ["N"])
STALL_SECONDS = 60


table = harness.unique("bench_events")
harness.create_events_table(table)
env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"default.{table}", VIGILOR_LOG="error")
bodies = [body(realistic(i)) for i in range(N)]
avg_body = sum(len(b.encode()) for b in bodies) / N

svc = start_service(env)
try:
    # The queue exists once the service has declared it.
    harness.wait_for(lambda: harness.queue_counts(env["EVENTS_QUEUE_NAME"]) is not None, timeout=30,
                     interval=0.2, what="the service's queue")
    cpu0 = cpu_seconds(svc.pid)
    threads0 = thread_cpu_seconds(svc.pid)
    t0 = time.monotonic()
    harness.publish(env["EVENTS_EXCHANGE_NAME"], bodies)
    t_published = time.monotonic()
    stored = 0
    last_row_at = time.monotonic()
    while stored < N and svc.poll() is None:
        time.sleep(0.05)
        seen = count(table, stored)
        if seen != stored:
            stored, last_row_at = seen, time.monotonic()
        elif time.monotonic() - last_row_at > STALL_SECONDS:
            break  # rows were lost (a failed insert is not retried): report what arrived
    t1 = time.monotonic() if stored >= N else last_row_at
    if svc.poll() is None:
        cpu1 = cpu_seconds(svc.pid)
        threads1 = thread_cpu_seconds(svc.pid)
        hwm = vm_hwm_kib(svc.pid)
finally:
    exit_status = svc.poll()  # None while it still runs
    svc.kill()
    svc.wait()
    harness.delete_amqp(env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"])

# ClickHouse's own ceiling: the same single-row INSERT, 50 connections.
statement = (
    "\n            INSERT INTO default." + table + "\n"
    "            (trace_id, span_id, parent_span_id, started_at_ms, ended_at_ms,\n"
    "             trace_event_name, error, is_trace_terminating, chain_id, service_name,\n"
    "             employee_id, request_pda, attributes)\n"
    "            VALUES ('f0a5c33565c20691bd0fa3a3c6c5d64a', 'span-0', 'span-x', 1700000000000, 1700000000840,"
    " 'Execute Swap on Chain', NULL, 0, 42161, 'engine', 7, 'ReqAcct000000009xQmPzV3', "
    + "'" + json.dumps(realistic(0)["attributes"], separators=(",", ":")).replace("\\", "\\\\").replace("'", "\\'")
    + "')\n        ")
with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
    lua.write('wrk.method = "POST"\nwrk.body = ' + json.dumps(statement) + "\n")
wrk = subprocess.run(["wrk", "-t4", "-c50", f"-d{os.environ['WRK_SECONDS']}s", "-s", lua.name,
                      "http://127.0.0.1:8123/?compress=1"], capture_output=True, text=True)
os.unlink(lua.name)
wrk_rps = next((l.split()[1] for l in wrk.stdout.splitlines() if l.startswith("Requests/sec:")), "?")
floor = subprocess.run([os.environ["FLOOR_BIN"], str(min(N, 5000)), "50", f"default.{table}"],
                       capture_output=True, text=True).stdout.split()
floor_cpu = float(floor[3]) if len(floor) >= 4 else None
wrk_errors = [l.strip() for l in wrk.stdout.splitlines() if "Non-2xx" in l or "Socket errors" in l]
try:
    # Right after wrk the server may still be merging the parts it wrote.
    harness.wait_for(lambda: drop(table), timeout=300, interval=1, what="dropping the table")
except AssertionError:
    print(f"note: table default.{table} could not be dropped")

elapsed = t1 - t0
print(f"events:                         {N} (average body {avg_body:.0f} bytes)")
print(f"publishing took:                {t_published - t0:.2f} s")
if stored < N and exit_status is None:
    print(f"service:                        no new row for {STALL_SECONDS} s after {stored} rows "
          f"({elapsed:.2f} s)")
elif stored < N:
    print(f"service:                        exited with status {exit_status} after {stored} rows "
          f"({elapsed:.2f} s)")
else:
    print(f"first publish to last row:      {elapsed:.2f} s")
    print(f"service throughput:             {N / elapsed:.0f} events/s")
    print(f"service CPU time per event:     {(cpu1 - cpu0) / N * 1e6:.1f} us")
    print(f"service peak RSS (VmHWM):       {hwm / 1024:.1f} MiB")
    spent = sorted(((threads1[t] - threads0.get(t, 0.0), t) for t in threads1), reverse=True)
    for cpu, tid in spent:
        if cpu > 0:
            print(f"  thread {tid:>8} CPU per event: {cpu / N * 1e6:.1f} us")
print(f"ClickHouse alone, 50 conns:     {wrk_rps} INSERTs/s (wrk, {os.environ['WRK_SECONDS']} s)")
if floor_cpu is not None:
    print(f"floor, one bare client thread:  {floor_cpu:.1f} us CPU per insert ({floor[1]} INSERTs/s)")
if stored >= N and exit_status is None:
    try:
        print(f"throughput / ClickHouse alone:  {N / elapsed / float(wrk_rps):.2f}")
    except ValueError:
        pass
    if floor_cpu:
        print(f"CPU per event / floor:          {(cpu1 - cpu0) / N * 1e6 / floor_cpu:.2f}")
for line in wrk_errors:
    print(f"  wrk: {line}")
PY
