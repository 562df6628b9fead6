"""Shared parts of the end-to-end benchmarks (e2e_bench.sh, soak.sh): the
realistic event mix, the service process and its /proc readings, and the
broker and ClickHouse probes.

The benchmarks run the real service against the local RabbitMQ and
ClickHouse of scripts/start-servers.sh, through the integration tests'
harness.
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import pika  # noqa: E402

import harness  # noqa: E402
from clickhouse_support import (body, bridge_deposit_ix, deposit_attributes, envelope, event,  # noqa: E402
                                intent_attributes)

CLK_TCK = os.sysconf("SC_CLK_TCK")

# BENCH_CLICKHOUSE_URL points the benchmark and the service at another
# ClickHouse than the local default (for example a private instance that
# nobody restarts during a long run).
if os.environ.get("BENCH_CLICKHOUSE_URL"):
    harness.CLICKHOUSE_URL = os.environ["BENCH_CLICKHOUSE_URL"].rstrip("/")


# ------------------------------------------------------------------ events

def realistic(i):
    """Event number i of the mix: intent-engine execute and build spans,
    deposit-indexer spans and program-indexer bridge deposits, in turn."""
    kind = i % 4
    started = 1_700_000_000_000 + i
    if kind == 0:
        attrs = intent_attributes(f"ReqAcct{i:08d}9xQmPzV3", "Swap", 42161)
        attrs["veltra_tx_hash"] = f"5Kq{i:060d}"
        return event("IntentEngine", f"span-{i}", "Execute Swap on Chain", parent=f"span-{i - 1}",
                     started=started, ended=started + 840, attributes=attrs)
    if kind == 1:
        attrs = intent_attributes(f"ReqAcct{i:08d}9xQmPzV3", "Withdrawal", 8453)
        return event("IntentEngine", f"span-{i}", "Build Withdrawal Transaction", parent=f"span-{i - 1}",
                     started=started, ended=started + 120, attributes=attrs)
    if kind == 2:
        attrs = deposit_attributes(f"0x{i:064x}", 8453)
        return event("DepositIndexer", f"span-{i}", "Deposit indexed", started=started, ended=started + 35,
                     attributes=attrs)
    attrs = envelope(f"Vtx{i:060d}", {"Bridge": {"Deposit": i}}, bridge_deposit_ix(42161, f"trace-{i}"))
    return event("VeltraProgramIndexer", f"span-{i}", "Bridge Deposit", started=started, ended=started + 5,
                 attributes=attrs)


def realistic_body(i):
    return body(realistic(i)).encode()


# ------------------------------------------------------- the service process

def start_service(env, stdout=subprocess.DEVNULL):
    """The service binary ($VIGILOR_BIN) in a fresh working directory; its
    standard output goes to `stdout` (discarded by default), its standard
    error is discarded."""
    return subprocess.Popen([os.environ.get("VIGILOR_BIN", harness.VIGILOR_BIN)], env=env,
                            cwd=tempfile.mkdtemp(prefix="vigilor-bench-"),
                            stdout=stdout, stderr=subprocess.DEVNULL)


def _stat_cpu(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    return _stat_cpu(f"/proc/{pid}/stat")


def thread_cpu_seconds(pid):
    """User plus system CPU time of each live thread, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = _stat_cpu(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            continue
    return out


def status_fields(pid):
    """The numeric fields of /proc/<pid>/status (sizes in KiB), by name."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            parts = rest.split()
            if parts and parts[0].isdigit():
                out[key] = int(parts[0])
    return out


def vm_hwm_kib(pid):
    return status_fields(pid).get("VmHWM", 0)


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


# ---------------------------------------------------------------- ClickHouse

def count(table, last):
    """Rows stored in `table`; `last` when the server does not answer in time
    (a busy server may answer a poll late; the next poll tries again)."""
    try:
        return int(harness.clickhouse(f"SELECT count() FROM {table}").strip())
    except OSError:
        return last


def drop(table):
    try:
        harness.clickhouse(f"DROP TABLE IF EXISTS default.{table}")
        return True
    except OSError:
        return False


# ------------------------------------------------------------------ RabbitMQ

class QueueProbe:
    """Ready-message count of a queue through a passive queue.declare on a
    connection of its own: cheap, unlike rabbitmqctl. Not thread-safe; use
    one probe per thread."""

    def __init__(self, queue_name):
        self.queue_name = queue_name
        self.conn = None
        self.channel = None

    def ready(self):
        """Messages ready in the queue, or None while it does not exist or
        the broker cannot be reached (the next call connects again)."""
        try:
            if self.conn is None or self.conn.is_closed:
                self.conn = pika.BlockingConnection(pika.URLParameters(harness.AMQP_URL))
                self.channel = None
            if self.channel is None or self.channel.is_closed:
                self.channel = self.conn.channel()
            return self.channel.queue_declare(queue=self.queue_name, passive=True).method.message_count
        except pika.exceptions.ChannelClosedByBroker:
            # 404: the broker has closed the channel; the next call opens another.
            self.channel = None
            return None
        except pika.exceptions.AMQPError:
            self.close()
            return None

    def close(self):
        try:
            if self.conn is not None and self.conn.is_open:
                self.conn.close()
        except Exception:
            pass
        self.conn = None
        self.channel = None
