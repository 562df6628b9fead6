"""The service while the shared servers are stopped for real and started
again in the middle of a stream of events: the broker (persistent events
wait in the durable queue, the service reconnects by itself) and ClickHouse
(events of the outage are acknowledged and lost with one ERROR line each,
events after it are stored). These tests stop the servers every other test
uses, so they run alone; each starts the servers again however it ends."""
import os
import re
import signal
import socket
import subprocess
import time

import pika
import pytest

import harness
from amqp_helpers import ACK_FAILED, error_lines, reconnect_waits
from clickhouse_support import body, event, stored_counts

CONNECTED = "Successfully connected to AMQP broker. Starting events consumer service"
CREATE_FAILED = "Failed to create AMQP consumer: "
INSERT_FAILED = "vigilor::processor: Failed to insert event into ClickHouse: "


def refuses(port):
    """Whether 127.0.0.1:`port` refuses connections."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False


def rabbitmq_running():
    return subprocess.run(["rabbitmqctl", "-q", "status"], capture_output=True).returncode == 0


def clickhouse_running():
    try:
        return harness.clickhouse("SELECT 1").strip() == "1"
    except Exception:
        return False


def start_server(script):
    subprocess.run(["bash", os.path.join(harness.ROOT, "scripts", script)], check=True,
                   capture_output=True, timeout=300)


def ensure_servers_running():
    """Starts again whichever shared server is down."""
    if not rabbitmq_running():
        start_server("start-rabbitmq.sh")
    if not clickhouse_running():
        start_server("start-clickhouse.sh")


@pytest.fixture
def table(table):
    """The events table, dropped once both servers run again."""
    yield table
    ensure_servers_running()


def publish_confirmed(exchange, bodies, persistent=False):
    """Publishes with publisher confirms and the mandatory flag, so that each
    body is known to be in the service's queue when this returns."""
    conn = pika.BlockingConnection(pika.URLParameters(harness.AMQP_URL))
    try:
        ch = conn.channel()
        ch.confirm_delivery()
        ch.exchange_declare(exchange=exchange, exchange_type="fanout", durable=True)
        properties = pika.BasicProperties(delivery_mode=2 if persistent else 1)
        for b in bodies:
            ch.basic_publish(exchange=exchange, routing_key="", body=b, properties=properties, mandatory=True)
    finally:
        conn.close()


def stored_spans(table):
    """{span id: rows} of `table`."""
    text = harness.clickhouse(f"SELECT span_id, count() FROM {table} GROUP BY span_id FORMAT TabSeparated")
    return {span: int(n) for span, n in (line.split("\t") for line in text.splitlines())}


def clickhouse_server_pid():
    out = subprocess.run(["ss", "-ltnpH", "( sport = :8123 )"], check=True, capture_output=True, text=True).stdout
    pids = {int(p) for p in re.findall(r"pid=(\d+)", out)}
    assert len(pids) == 1, out
    pid = pids.pop()
    with open(f"/proc/{pid}/comm") as f:
        assert f.read().startswith("clickhouse")
    return pid


def test_broker_stopped_and_started_again_mid_stream(table):
    # ClickHouse is reached through a forwarder that holds each reply back,
    # so that the service cannot drain the queue while the broker shuts down
    # (which takes seconds) and a full prefetch window is always in flight.
    slow_clickhouse = harness.TcpForwarder(target=("127.0.0.1", 8123), reply_delay=0.25)
    slow_clickhouse.start()
    env = harness.base_env(AMQP_RECONNECT_DELAY_MS="200", AMQP_MAX_RECONNECT_DELAY_MS="1000",
                           CLICKHOUSE_URL=slow_clickhouse.url, CLICKHOUSE_TABLE_NAME=f"default.{table}")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    before = [f"before-{i:05d}" for i in range(4000)]
    after = [f"after-{i:05d}" for i in range(1000)]
    try:
        with harness.Service(env) as service:
            service.wait_line(CONNECTED, timeout=60)
            publish_confirmed(exchange, [body(event("IntentEngine", s)) for s in before],
                              persistent=True)
            harness.wait_for(lambda: stored_counts(table)[1] >= 200, timeout=120, what="the first rows")

            stopped = time.monotonic()
            harness.rabbitmqctl("shutdown")
            harness.wait_for(lambda: refuses(5672), timeout=60, what="the broker's port refusing")
            down_at = time.monotonic()
            # The broker went down with events still queued (they come back
            # from disk) and some in flight (their acknowledgements fail).
            stored_while_up = stored_counts(table)[1]
            assert stored_while_up < len(before), "the queue had drained before the broker stopped"
            service.wait_line(CREATE_FAILED, timeout=60)

            start_server("start-rabbitmq.sh")
            up_at = time.monotonic()
            service.wait_line(CONNECTED, count=2, timeout=60)
            reconnected_at = time.monotonic()
            publish_confirmed(exchange, [body(event("IntentEngine", s)) for s in after], persistent=True)

            harness.wait_for(lambda: stored_counts(table)[1] == len(before) + len(after), timeout=300,
                             what="every event stored")
            stored_at = time.monotonic()
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), timeout=120,
                             what="every delivery acknowledged")
            assert service.proc.poll() is None
            lines = list(service.lines)
    finally:
        slow_clickhouse.stop()
        ensure_servers_running()
        harness.delete_amqp(exchange, queue)

    spans = stored_spans(table)
    assert set(spans) == set(before) | set(after)
    duplicates = sum(spans.values()) - len(spans)

    # While the broker was down the loop kept trying with its growing delay,
    # and it found the broker again by itself.
    assert len([l for l in lines if CREATE_FAILED in l]) >= 1
    assert set(reconnect_waits(lines)) <= {200, 400, 800, 1000}
    errors = error_lines(lines)
    assert [e for e in errors if INSERT_FAILED in e] == []
    assert [e for e in errors
            if not e.startswith("vigilor: " + CREATE_FAILED)
            and not (e.startswith("vigilor: ") and ACK_FAILED.fullmatch(e.removeprefix("vigilor: ")))
            and e != "vigilor: Failed to consume message from events queue due to: "
                     "failed to read from the broker connection"] == []

    harness.report("server_restarts", (
        f"broker restart: {len(before)} persistent events before the stop ({stored_while_up} stored while the "
        f"broker was up), {len(after)} after the restart; {sum(spans.values())} rows, {duplicates} duplicate "
        f"rows; shutdown took {down_at - stopped:.1f} s, start {up_at - down_at:.1f} s, service reconnected "
        f"{reconnected_at - up_at:.1f} s after the start script returned "
        f"({len([l for l in lines if CREATE_FAILED in l])} failed attempts meanwhile), all stored "
        f"{stored_at - reconnected_at:.1f} s after the reconnect; "
        f"{len([e for e in errors if 'Failed to ACK' in e])} failed acknowledgements"))


def test_clickhouse_killed_and_started_again_mid_stream(table):
    env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"default.{table}")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    before = [f"before-{i:05d}" for i in range(2000)]
    during = [f"during-{i:05d}" for i in range(100)]
    after = [f"after-{i:05d}" for i in range(500)]
    try:
        with harness.Service(env) as service:
            service.wait_line(CONNECTED, timeout=60)
            publish_confirmed(exchange, [body(event("IntentEngine", s)) for s in before])
            harness.wait_for(lambda: stored_counts(table)[1] >= 300, timeout=120, what="the first rows")

            killed = time.monotonic()
            os.kill(clickhouse_server_pid(), signal.SIGKILL)
            harness.wait_for(lambda: refuses(8123), timeout=60, what="ClickHouse's port refusing")

            # Events published during the outage are taken, acknowledged and
            # lost, each with one ERROR line, and so is what was still queued.
            publish_confirmed(exchange, [body(event("IntentEngine", s)) for s in during])
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), timeout=120,
                             what="every delivery of the outage acknowledged")
            service.wait_line("Failed to insert event into ClickHouse", count=len(during), timeout=60)

            start_server("start-clickhouse.sh")
            restarted = time.monotonic()
            publish_confirmed(exchange, [body(event("IntentEngine", s)) for s in after])
            harness.wait_for(lambda: set(after) <= set(stored_spans(table)), timeout=120,
                             what="the events after the restart stored")
            stored_at = time.monotonic()
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), timeout=120,
                             what="every delivery acknowledged")
            # Every event of the outage, and every one still queued or in
            # flight when ClickHouse died, has its ERROR line.
            lost_before = len(set(before) - set(stored_spans(table)))
            service.wait_line("Failed to insert event into ClickHouse", count=len(during) + lost_before,
                              timeout=60)
            assert service.proc.poll() is None
            lines = list(service.lines)
    finally:
        ensure_servers_running()
        harness.delete_amqp(exchange, queue)

    spans = stored_spans(table)
    # Stored at most once: no insert is retried, and the broker never
    # delivered anything twice.
    assert set(spans.values()) == {1}
    assert set(spans) <= set(before) | set(after)
    assert set(after) <= set(spans)
    assert not set(during) & set(spans)
    # One ERROR line per failed insert, and no other ERROR line: an insert
    # cut short by the kill may have been stored all the same, so up to a
    # prefetch window of events may have both.
    errors = error_lines(lines)
    assert all(e.startswith(INSERT_FAILED) for e in errors)
    assert len(during) + lost_before <= len(errors) <= len(during) + lost_before + 50
    # The broker connection was never touched.
    assert len([l for l in lines if CONNECTED in l]) == 1

    kinds = sorted({re.sub(r"\d+", "N", e[len(INSERT_FAILED):]) for e in errors})
    harness.report("server_restarts", (
        f"ClickHouse kill: {len(before)} events before ({len(before) - lost_before} stored, {lost_before} lost), "
        f"{len(during)} during the outage (all lost), {len(after)} after the restart (all stored, "
        f"{stored_at - restarted:.1f} s after the start script returned); {len(errors)} insert ERROR lines; "
        f"outage {restarted - killed:.1f} s; texts: {kinds}"))
