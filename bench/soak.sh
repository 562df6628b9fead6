#!/usr/bin/env bash
# Soak run of the service against the local RabbitMQ and ClickHouse: many
# events in one steady stream, to show whether memory or CPU per event grows
# with the number of events handled.
#
#   bench/soak.sh [N]        (N events, default 200000)
#
# A publisher thread streams the realistic event mix of e2e_common.py to the
# service's exchange, generating each body as it goes and keeping at most
# SOAK_BACKLOG (default 10000; 0 for no bound) messages ready in the queue, so
# that the service always has work while the broker holds a bounded backlog.
# Every SOAK_SAMPLE_SECONDS (default 1) it samples the rows stored (ClickHouse
# count()) and the table's active parts, the ready count (passive
# queue.declare), and the service's RSS, CPU time, threads and open
# descriptors (/proc/<pid>). It reports:
#   - events per second and CPU time per event, overall and per half;
#   - peak RSS (VmHWM);
#   - the RSS over the second half of the run: the samples' min and max, the
#     RSS at the middle and at the end, the least-squares slope in KiB per
#     10,000 events, and the RSS after SOAK_IDLE_SECONDS (default 5) idle;
#   - the stored rate, queue depth, RSS, CPU per event and active parts at
#     every tenth of the run.
# Messages are persistent and the publisher and probes reconnect, so that a
# broker restart by someone else on the machine costs time, not the run. The
# run ends at the N-th row, or when no row has arrived for SOAK_STALL_SECONDS
# (default 60); the service's ERROR lines (failed inserts above all: a failed
# insert loses its row) are counted and reported.
# SOAK_SAMPLES=<file> also writes every sample as CSV; BENCH_CLICKHOUSE_URL
# (default http://127.0.0.1:8123) names another ClickHouse server.
# It reports only; it asserts nothing.
#
# Needs: the built service ($VIGILOR_BIN, default build/bin/vigilor), the
# servers of scripts/start-servers.sh, python3 with pika.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export N=${1:-200000}
export VIGILOR_BIN=${VIGILOR_BIN:-$root/build/bin/vigilor}
export SOAK_BACKLOG=${SOAK_BACKLOG:-10000}
export SOAK_SAMPLE_SECONDS=${SOAK_SAMPLE_SECONDS:-1}
export SOAK_IDLE_SECONDS=${SOAK_IDLE_SECONDS:-5}
export SOAK_STALL_SECONDS=${SOAK_STALL_SECONDS:-60}
export SOAK_SAMPLES=${SOAK_SAMPLES:-}
export ROOT=$root

exec /usr/bin/python3 - <<'PY'
import os
import re
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["ROOT"], "bench"))
from e2e_common import (QueueProbe, count, cpu_seconds, drop, harness, open_fds, pika,  # noqa: E402
                        realistic_body, start_service, status_fields)

N = int(os.environ["N"])
BACKLOG = int(os.environ["SOAK_BACKLOG"])
SAMPLE = float(os.environ["SOAK_SAMPLE_SECONDS"])
IDLE = float(os.environ["SOAK_IDLE_SECONDS"])
STALL = float(os.environ["SOAK_STALL_SECONDS"])
CHUNK = 500  # messages published between two looks at the queue's backlog
PERSISTENT = pika.BasicProperties(delivery_mode=2)


class Publisher(threading.Thread):
    """Streams N bodies to the exchange, each built when it is sent, holding
    the queue's ready count under BACKLOG. Reconnects when the broker goes
    away (a message sent just before that may then arrive twice)."""

    def __init__(self, exchange, queue_name):
        super().__init__(daemon=True)
        self.exchange = exchange
        self.queue_name = queue_name
        self.published = 0
        self.body_bytes = 0
        self.waits = 0  # looks at the backlog that found it full
        self.reconnects = 0
        self.finished_at = None
        self.error = None
        self.stop = False

    def _connect(self):
        deadline = time.monotonic() + 120
        while True:
            try:
                conn = pika.BlockingConnection(pika.URLParameters(harness.AMQP_URL))
                return conn, conn.channel()
            except pika.exceptions.AMQPError:
                if self.stop or time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def _ready(self, ch):
        # On the publishing channel, so that the count includes every message
        # published before it.
        return ch.queue_declare(queue=self.queue_name, passive=True).method.message_count

    def run(self):
        conn = None
        try:
            conn, ch = self._connect()
            i = 0
            while i < N and not self.stop:
                b = realistic_body(i)
                try:
                    if BACKLOG and i % CHUNK == 0:
                        while not self.stop and self._ready(ch) >= BACKLOG:
                            self.waits += 1
                            conn.sleep(0.05)  # also serves the connection's heartbeats
                    ch.basic_publish(exchange=self.exchange, routing_key="", body=b, properties=PERSISTENT)
                except pika.exceptions.AMQPError:
                    self.reconnects += 1
                    try:
                        if conn.is_open:
                            conn.close()
                    except Exception:
                        pass
                    conn, ch = self._connect()
                    continue
                self.body_bytes += len(b)
                i += 1
                self.published = i
            self.finished_at = time.monotonic()
        except Exception as e:  # reported by the main thread
            self.error = e
        finally:
            try:
                if conn is not None and conn.is_open:
                    conn.close()
            except Exception:
                pass


def active_parts(table):
    """Active data parts of the table: single-row INSERTs each make one, and
    ClickHouse refuses INSERTs while merging has not brought them under 300."""
    try:
        return int(harness.clickhouse("SELECT count() FROM system.parts WHERE database = 'default' "
                                      f"AND table = '{table}' AND active").strip())
    except OSError:
        return None


def count_distinct(table):
    try:
        return int(harness.clickhouse(f"SELECT uniqExact(span_id) FROM {table}").strip())
    except OSError:
        return None


def error_kinds(lines):
    """The service's ERROR lines grouped by their text, numbers masked, most
    frequent first."""
    kinds = {}
    for line in lines:
        text = re.sub(r"[0-9]+", "#", line.split(" ERROR ", 1)[-1])[:150]
        kinds[text] = kinds.get(text, 0) + 1
    return sorted(kinds.items(), key=lambda kv: -kv[1])


def sample(pid, t, stored, probe, publisher):
    st = status_fields(pid)
    return {"t": t, "stored": stored, "published": publisher.published, "ready": probe.ready(),
            "cpu": cpu_seconds(pid), "rss": st.get("VmRSS", 0), "anon": st.get("RssAnon", 0),
            "threads": st.get("Threads", 0), "fds": open_fds(pid), "parts": active_parts(table)}


def slope_per_10k(points):
    """Least-squares slope of (events, KiB) points, in KiB per 10,000 events."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return float("nan")
    return sum((x - mx) * (y - my) for x, y in points) / sxx * 10_000


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def per_event_us(seconds, events):
    return f"{seconds / events * 1e6:.1f}" if events else "-"


def rate(events, seconds):
    return f"{events / seconds:.0f}" if seconds > 0 else "-"


def terminate(signum, frame):
    raise KeyboardInterrupt  # runs the clean-up below


signal.signal(signal.SIGTERM, terminate)

table = harness.unique("soak_events")
harness.create_events_table(table)
env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"default.{table}", VIGILOR_LOG="error")
exchange, queue_name = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]

samples = []
distinct = None
exit_status = None
hwm = None
idle = None
stalled = False
interrupted = False
log = tempfile.NamedTemporaryFile(prefix="vigilor-soak-", suffix=".log", delete=False)
svc = start_service(env, stdout=log)
probe = QueueProbe(queue_name)
publisher = Publisher(exchange, queue_name)
t0 = t1 = time.monotonic()
try:
    # The queue exists once the service has declared it.
    harness.wait_for(lambda: probe.ready() is not None, timeout=30, interval=0.2, what="the service's queue")
    stored = 0
    t0 = last_row_at = time.monotonic()
    samples.append(sample(svc.pid, 0.0, 0, probe, publisher))
    publisher.start()
    next_sample = t0 + SAMPLE
    while svc.poll() is None and publisher.error is None:
        seen = count(table, stored)
        now = time.monotonic()
        if seen != stored:
            stored, last_row_at = seen, now
        stalled = now - last_row_at > STALL
        if stored >= N or stalled or now >= next_sample:
            samples.append(sample(svc.pid, now - t0, stored, probe, publisher))
            next_sample = max(next_sample + SAMPLE, now)
        if stored >= N or stalled:
            break
        # Close to the end, poll more often so that the last row's time is exact.
        time.sleep(0.05 if N - stored < 300 else max(0.0, min(0.25, next_sample - time.monotonic())))
    t1 = last_row_at
    distinct = count_distinct(table)
    if svc.poll() is None and samples[-1]["stored"] > 0:
        hwm = status_fields(svc.pid).get("VmHWM", 0)
        time.sleep(IDLE)
        idle = status_fields(svc.pid)
except KeyboardInterrupt:
    interrupted = True
finally:
    exit_status = svc.poll()  # None while it still runs
    publisher.stop = True
    publisher.join(timeout=10)
    svc.kill()
    svc.wait()
    probe.close()
    harness.delete_amqp(exchange, queue_name)
    try:
        harness.wait_for(lambda: drop(table), timeout=300, interval=1, what="dropping the table")
    except AssertionError:
        print(f"note: table default.{table} could not be dropped")
    log.close()
    with open(log.name, errors="replace") as f:
        log_lines = f.read().splitlines()
    os.unlink(log.name)

if interrupted:
    print("interrupted")
    sys.exit(1)

if os.environ["SOAK_SAMPLES"]:
    keys = ["t", "stored", "published", "ready", "cpu", "rss", "anon", "threads", "fds", "parts"]
    with open(os.environ["SOAK_SAMPLES"], "w") as f:
        f.write(",".join(keys) + "\n")
        for s in samples:
            f.write(",".join("" if s[k] is None else str(s[k]) for k in keys) + "\n")

errors = [l for l in log_lines if "ERROR" in l]
insert_failures = sum(1 for l in errors if "Failed to insert event into ClickHouse" in l)

print(f"events:                         {N} (average body "
      f"{publisher.body_bytes / max(publisher.published, 1):.0f} bytes, persistent)")
if publisher.error is not None:
    print(f"publisher:                      failed after {publisher.published} events: {publisher.error!r}")
if publisher.finished_at is not None:
    print(f"publishing took:                {publisher.finished_at - t0:.2f} s (backlog bound "
          f"{BACKLOG or 'none'}, found full {publisher.waits} times, {publisher.reconnects} reconnects)")
print(f"service ERROR lines:            {len(errors)} ({insert_failures} failed inserts)")
for text, n in error_kinds(errors)[:6]:
    print(f"  {n:7d} x {text}")
rows = samples[-1]["stored"] if samples else 0
if distinct is not None:
    print(f"rows / distinct events:         {rows} / {distinct} ({rows - distinct} stored twice or more, "
          f"{N - distinct} missing)")
if exit_status is not None:
    print(f"service:                        exited with status {exit_status} after {rows} rows")
if rows < N:
    print(f"rows stored:                    {rows} of {N}"
          + (f" (no new row for {STALL:g} s)" if stalled else ""))
if hwm is None or rows == 0:
    sys.exit(0)

# Samples up to the first one that saw the last row: a stalled tail adds no events.
samples = samples[:next(k for k, s in enumerate(samples) if s["stored"] >= rows) + 1]
last = samples[-1]
mid = next(s for s in samples if s["stored"] >= rows / 2)
start = samples[0]
second = [s for s in samples if s["stored"] >= mid["stored"]]
print(f"first publish to last row:      {t1 - t0:.2f} s")
print(f"service throughput:             {rate(rows, t1 - t0)} events/s "
      f"(first half {rate(mid['stored'], mid['t'])}, "
      f"second half {rate(rows - mid['stored'], t1 - t0 - mid['t'])})")
print(f"service CPU time per event:     {per_event_us(last['cpu'] - start['cpu'], rows)} us "
      f"(first half {per_event_us(mid['cpu'] - start['cpu'], mid['stored'])}, "
      f"second half {per_event_us(last['cpu'] - mid['cpu'], rows - mid['stored'])})")
print(f"service peak RSS (VmHWM):       {mib(hwm)} (highest sample {mib(max(s['rss'] for s in samples))})")
print(f"RSS over the second half:       {len(second)} samples, rows {mid['stored']} to {rows}")
print(f"  min / max:                    {mib(min(s['rss'] for s in second))} / "
      f"{mib(max(s['rss'] for s in second))}")
print(f"  at the middle / at the end:   {mib(mid['rss'])} / {mib(last['rss'])} "
      f"(anonymous {mib(mid['anon'])} / {mib(last['anon'])})")
print(f"  slope:                        {slope_per_10k([(s['stored'], s['rss']) for s in second]):+.1f} KiB "
      f"per 10,000 events (anonymous {slope_per_10k([(s['stored'], s['anon']) for s in second]):+.1f})")
print(f"  after {IDLE:g} s idle:               {mib(idle.get('VmRSS', 0))}")
print(f"threads (start/middle/end):     {start['threads']} / {mid['threads']} / {last['threads']}")
print(f"open descriptors:               {start['fds']} / {mid['fds']} / {last['fds']}")
publishing = [s for s in samples[1:] if s["ready"] is not None
              and (publisher.finished_at is None or s["t"] + t0 < publisher.finished_at)]
if publishing:
    empty = sum(1 for s in publishing if s["ready"] == 0)
    print(f"queue ready while publishing:   min {min(s['ready'] for s in publishing)}, "
          f"max {max(s['ready'] for s in publishing)}; empty in {empty} of {len(publishing)} samples")
print("progress:       time      rows   rows/s   ready        RSS  CPU/event  parts")
prev = start
for k in range(1, 11):
    s = next(x for x in samples if x["stored"] >= rows * k / 10)
    if s is prev:
        continue
    done = s["stored"] - prev["stored"]
    ready = "-" if s["ready"] is None else s["ready"]
    parts = "-" if s["parts"] is None else s["parts"]
    print(f"  {s['t']:12.1f} s {s['stored']:9d} {rate(done, s['t'] - prev['t']):>8} {ready:>7} "
          f"{s['rss'] / 1024:6.1f} MiB {per_event_us(s['cpu'] - prev['cpu'], done):>7} us {parts:>6}")
    prev = s
PY
