"""The service under broker connections closed by force while a long stream
of events is published: the broker closing the connection
(connection.close 320) and the TCP connection cut without a word, in turn.
Every event must end as at least one row (deliveries in flight at a close are
delivered again, so some are stored twice), the service must keep
reconnecting and never exit, and nothing may stay unacknowledged."""
import collections
import os
import re
import threading
import time

import pika

import harness
from amqp_helpers import (ACK_FAILED, broker_connections, error_lines, reconnect_waits,
                          service_connections)
from clickhouse_support import body, event, stored_counts

CONNECTED = "Successfully connected to AMQP broker. Starting events consumer service"
ENDED = "Consumer stream ended. Connection may have been closed by broker."

EVENTS = 20_000
CLOSE_EVERY_ROWS = 300    # a forced close each time this many new rows are in
MAX_BACKLOG = 2_000       # the publisher stays at most this far ahead of the rows
STALL_SECONDS = 180       # no new row for this long means the service stalled

# The messages of the ERROR lines (all of the target vigilor) a forced close
# may cause, and nothing else: acknowledgements of deliveries whose channel
# went away (the broker delivers those again), the read failure of a cut
# connection, and a set-up cut short by a close.
EXPECTED_ERRORS = [
    ACK_FAILED,
    re.compile(r"Failed to consume message from events queue due to: "
               r"failed to read from the broker connection"),
    re.compile(r"Failed to create AMQP consumer: \[AmqpConsumerClient\] .*"),
]


class PacedPublisher(threading.Thread):
    """Publishes `bodies` with publisher confirms (so that none is lost on the
    way in) over its own connection, staying at most MAX_BACKLOG events ahead
    of `progress()`, so that publishing goes on for most of the run."""

    def __init__(self, connection, exchange, bodies, progress):
        super().__init__(daemon=True)
        self.connection = connection
        self.exchange = exchange
        self.bodies = bodies
        self.progress = progress
        self.published = 0
        self.error = None

    def run(self):
        try:
            channel = self.connection.channel()
            channel.confirm_delivery()
            for payload in self.bodies:
                while self.published - self.progress() >= MAX_BACKLOG:
                    self.connection.sleep(0.05)  # keeps the connection's heartbeats going
                channel.basic_publish(exchange=self.exchange, routing_key="", body=payload)
                self.published += 1
            self.connection.close()
        except Exception as e:  # handed to the test thread
            self.error = e


def test_forced_closes_under_load_lose_no_event_and_leave_nothing_unacknowledged(table):
    # The service reaches the broker through a forwarder, so that its
    # connection can also be cut at the TCP level.
    forwarder = harness.TcpForwarder()
    forwarder.start()
    env = harness.base_env(INTENT_EXECUTION_AMQP_URL=f"amqp://guest:guest@127.0.0.1:{forwarder.port}/%2f",
                           AMQP_RECONNECT_DELAY_MS="50", AMQP_MAX_RECONNECT_DELAY_MS="400",
                           CLICKHOUSE_TABLE_NAME=f"default.{table}")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    spans = [f"fault-{i:05d}" for i in range(EVENTS)]
    bodies = [body(event("IntentEngine", s)).encode() for s in spans]

    # The publisher's own connection is opened first, so that every other
    # connection of this process to the broker is one the forwarder opened
    # for the service.
    publisher_connection = pika.BlockingConnection(pika.URLParameters(harness.AMQP_URL))
    publisher_connection.channel().exchange_declare(exchange=exchange, exchange_type="fanout", durable=True)
    publisher_names = set(service_connections(os.getpid()))

    def close_from_broker_side():
        """The broker closes the service's connection; False when it has
        none open right now (it is between two attempts)."""
        names = set(service_connections(os.getpid())) - publisher_names
        pids = broker_connections()
        targets = [pids[n] for n in names if n in pids]
        closed = False
        for pid in targets:
            try:
                harness.rabbitmqctl("close_connection", pid, "forced close by test")
                closed = True
            except Exception:
                pass  # it went away by itself meanwhile
        return closed

    def cut_tcp():
        if not service_connections(service.proc.pid, broker_port=forwarder.port):
            return False
        forwarder.drop_all()
        return True

    kinds = [("broker", close_from_broker_side), ("tcp", cut_tcp)]
    closes = collections.Counter()
    progress = {"spans": 0}
    started = time.monotonic()
    try:
        with harness.Service(env) as service:
            service.wait_line(CONNECTED, timeout=60)
            publisher = PacedPublisher(publisher_connection, exchange, bodies, lambda: progress["spans"])
            publisher.start()

            next_close_at = CLOSE_EVERY_ROWS
            last_rows, last_change = 0, time.monotonic()
            while True:
                rows, distinct = stored_counts(table)
                progress["spans"] = distinct
                assert service.proc.poll() is None, "the service exited:\n" + "\n".join(service.stderr_lines)
                assert publisher.error is None, f"publishing failed: {publisher.error!r}"
                if distinct >= EVENTS:
                    break
                now = time.monotonic()
                if rows != last_rows:
                    last_rows, last_change = rows, now
                elif now - last_change > STALL_SECONDS:
                    raise AssertionError(
                        f"no new row for {STALL_SECONDS} s: {rows} rows, {distinct} of {EVENTS} events, "
                        f"{publisher.published} published, queue {harness.queue_counts(queue)}; ERROR lines: "
                        f"{collections.Counter(error_lines(service.lines)).most_common()}; last lines:\n"
                        + "\n".join(service.lines[-30:]))
                if rows >= next_close_at:
                    kind, close = kinds[sum(closes.values()) % len(kinds)]
                    if close():
                        closes[kind] += 1
                        next_close_at = rows + CLOSE_EVERY_ROWS
                time.sleep(0.1)
            stored_at = time.monotonic()
            publisher.join(timeout=60)
            assert publisher.published == EVENTS

            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), timeout=120,
                             what="every delivery acknowledged")
            assert service.proc.poll() is None
            rss, hwm = harness.memory_kib(service.proc.pid)
            lines = list(service.lines)
            connections_left = service_connections(service.proc.pid, broker_port=forwarder.port)
        elapsed = stored_at - started
    finally:
        forwarder.stop()
        harness.delete_amqp(exchange, queue)

    per_span = dict(line.split("\t") for line in harness.clickhouse(
        f"SELECT span_id, count() FROM {table} GROUP BY span_id FORMAT TabSeparated").splitlines())
    assert set(per_span) == set(spans)
    total_rows = sum(int(c) for c in per_span.values())
    duplicates = total_rows - EVENTS

    # Both kinds of close happened, and after each the service connected
    # again by itself: every close came while events were still missing,
    # so the rest could only arrive over a new connection.
    assert closes["broker"] > 0 and closes["tcp"] > 0
    assert len([l for l in lines if CONNECTED in l]) >= sum(closes.values()) + 1
    assert len([l for l in lines if ENDED in l]) >= sum(closes.values())
    assert set(reconnect_waits(lines)) <= {50, 100, 200, 400}
    # The attempts that ended left no connection behind.
    assert len(connections_left) == 1

    errors = error_lines(lines)
    unexpected = [e for e in errors if not (e.startswith("vigilor: ") and
                                            any(p.fullmatch(e.removeprefix("vigilor: ")) for p in EXPECTED_ERRORS))]
    assert not unexpected, collections.Counter(unexpected).most_common(10)

    error_kinds = collections.Counter(re.sub(r": \[AmqpConsumerClient\].*", "", e) for e in errors)
    harness.report("broker_faults", (
        f"forced closes: {EVENTS} events, {sum(closes.values())} closes "
        f"({closes['broker']} by the broker, {closes['tcp']} TCP cuts), {total_rows} rows, "
        f"{duplicates} duplicate rows, at most {max(int(c) for c in per_span.values())} rows per event; "
        f"all stored in {elapsed:.1f} s ({EVENTS / elapsed:.0f} events/s); "
        f"{len([l for l in lines if CONNECTED in l])} consumer starts; "
        f"service RSS {rss} KiB, peak {hwm} KiB; ERROR lines: "
        + (", ".join(f"{n} x {k}" for k, n in sorted(error_kinds.items())) or "none")))
