"""The connect-and-consume loop's reconnects: the growing delay while the
broker cannot be reached, the first attempt after it can, and what follows
when the broker closes the connection, the connection breaks or the queue
is deleted under the consumer."""
import pika
import pytest

import harness
from amqp_helpers import ACK_FAILED, close_from_broker, loop_lines, reconnect_waits, service_connections
from clickhouse_support import body, event

CONNECTED = "Successfully connected to AMQP broker. Starting events consumer service"
ENDED = "Consumer stream ended. Connection may have been closed by broker."


@pytest.mark.parametrize("initial, cap, waits", [
    (100, 500, [100, 200, 400, 500, 500]),
    (300, 100, [300, 100, 100, 100]),
    (0, 0, [0, 0, 0, 0, 0]),
], ids=["doubling up to the cap", "first wait above the cap", "zero stays zero"])
def test_unreachable_broker_waits_a_doubling_delay(initial, cap, waits):
    port = harness.free_port()
    env = harness.base_env(INTENT_EXECUTION_AMQP_URL=f"amqp://guest:guest@127.0.0.1:{port}/%2f",
                           AMQP_RECONNECT_DELAY_MS=str(initial), AMQP_MAX_RECONNECT_DELAY_MS=str(cap))
    with harness.Service(env) as service:
        service.wait_line("Attempting to reconnect in", count=len(waits))
        lines = list(service.lines)
        assert service.proc.poll() is None
    assert reconnect_waits(lines)[:len(waits)] == waits
    assert loop_lines(lines)[:6] == [
        "INFO Establishing AMQP connection...",
        "ERROR Failed to create AMQP consumer: [AmqpConsumerClient] Failed to declare exchange: "
        f"failed to connect to the broker at 127.0.0.1:{port}",
        "",
        "Caused by:",
        "    a socket error occurred",
        f"INFO Attempting to reconnect in {initial} ms...",
    ]


def test_connects_in_the_first_attempt_after_the_broker_becomes_reachable():
    forwarder = harness.TcpForwarder(harness.free_port())
    env = harness.base_env(INTENT_EXECUTION_AMQP_URL=f"amqp://guest:guest@127.0.0.1:{forwarder.port}/%2f",
                           AMQP_RECONNECT_DELAY_MS="100", AMQP_MAX_RECONNECT_DELAY_MS="300")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    try:
        with harness.Service(env) as service:
            service.wait_line("Attempting to reconnect in 300 ms...")
            forwarder.start()
            service.wait_line(CONNECTED)
            lines = loop_lines(service.lines)
        connected = lines.index("INFO " + CONNECTED)
        # The attempt that began after the last failed one connected.
        assert lines[connected - 1] == "INFO Establishing AMQP connection..."
        assert lines[connected - 2].startswith("INFO Attempting to reconnect in ")
        assert reconnect_waits(lines)[:3] == [100, 200, 300]
    finally:
        forwarder.stop()
        harness.delete_amqp(exchange, queue)


def test_broken_connection_gives_an_error_item_then_a_reconnect():
    forwarder = harness.TcpForwarder(harness.free_port())
    forwarder.start()
    env = harness.base_env(INTENT_EXECUTION_AMQP_URL=f"amqp://guest:guest@127.0.0.1:{forwarder.port}/%2f",
                           AMQP_RECONNECT_DELAY_MS="100", AMQP_MAX_RECONNECT_DELAY_MS="400")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    try:
        with harness.Service(env) as service:
            service.wait_line(CONNECTED)
            forwarder.drop_all()
            service.wait_line(CONNECTED, count=2)
            lines = loop_lines(service.lines)
        first = lines.index("INFO " + CONNECTED)
        assert lines[first + 1:first + 6] == [
            "ERROR Failed to consume message from events queue due to: failed to read from the broker connection",
            "WARN " + ENDED,
            "INFO Attempting to reconnect in 100 ms...",
            "INFO Establishing AMQP connection...",
            "INFO " + CONNECTED,
        ]
    finally:
        forwarder.stop()
        harness.delete_amqp(exchange, queue)


def test_deleted_queue_ends_the_stream_and_the_next_attempt_declares_it_again():
    env = harness.base_env(AMQP_RECONNECT_DELAY_MS="100", AMQP_MAX_RECONNECT_DELAY_MS="400")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    try:
        with harness.Service(env) as service:
            service.wait_line(CONNECTED)
            conn = pika.BlockingConnection(pika.URLParameters(harness.AMQP_URL))
            conn.channel().queue_delete(queue=queue)
            conn.close()
            service.wait_line(CONNECTED, count=2)
            harness.publish(exchange, ["not an event"])
            service.wait_line("Failed to deserialize payload data into GenericOtelEventPayload")
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), what="the delivery acknowledged")
            lines = loop_lines(service.lines)
        first = lines.index("INFO " + CONNECTED)
        assert lines[first + 1:first + 5] == [
            "WARN " + ENDED,
            "INFO Attempting to reconnect in 100 ms...",
            "INFO Establishing AMQP connection...",
            "INFO " + CONNECTED,
        ]
    finally:
        harness.delete_amqp(exchange, queue)


def test_connection_closed_by_broker_resets_the_delay_and_loses_no_event(table):
    # Needs the event reader and the ClickHouse insert: every published event
    # must end up as a row, those in flight at the close included. ClickHouse
    # is reached through a forwarder that holds each reply back, so that a
    # full prefetch window of events is always in flight.
    slow_clickhouse = harness.TcpForwarder(harness.free_port(), target=("127.0.0.1", 8123), reply_delay=0.5)
    slow_clickhouse.start()
    env = harness.base_env(AMQP_RECONNECT_DELAY_MS="100", AMQP_MAX_RECONNECT_DELAY_MS="400",
                           CLICKHOUSE_URL=f"http://127.0.0.1:{slow_clickhouse.port}",
                           CLICKHOUSE_TABLE_NAME=f"default.{table}")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    # An exchange of another type makes the first attempts fail, so that the
    # delay has grown before the consumer starts.
    conn = pika.BlockingConnection(pika.URLParameters(harness.AMQP_URL))
    conn.channel().exchange_declare(exchange=exchange, exchange_type="direct", durable=True)
    conn.close()
    spans = [f"span-{i:04d}" for i in range(400)]
    try:
        with harness.Service(env) as service:
            service.wait_line("Attempting to reconnect in 400 ms...")
            harness.delete_amqp(exchange=exchange)
            service.wait_line(CONNECTED)
            harness.publish(exchange, [body(event("IntentEngine", s)) for s in spans])
            harness.wait_for(lambda: harness.clickhouse(f"SELECT count() FROM {table}").strip() != "0",
                             what="the first row")
            [connection] = service_connections(service.proc.pid)
            close_from_broker(connection)
            service.wait_line(CONNECTED, count=2)

            def stored():
                text = harness.clickhouse(f"SELECT DISTINCT span_id FROM {table} FORMAT TabSeparated")
                return set(text.split())
            harness.wait_for(lambda: stored() >= set(spans), timeout=60, what="every event stored")
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), what="every delivery acknowledged")
            lines = loop_lines(service.lines)
        first = lines.index("INFO " + CONNECTED)
        after = [l for l in lines[first + 1:] if not l.startswith("ERROR Failed to ACK message")]
        assert after[:4] == [
            "WARN " + ENDED,
            "INFO Attempting to reconnect in 100 ms...",
            "INFO Establishing AMQP connection...",
            "INFO " + CONNECTED,
        ]
        assert [l for l in lines if l.startswith("ERROR") and "Failed to ACK message" not in l
                and "Failed to create AMQP consumer" not in l] == []
        # Events were in flight at the close: their acknowledgements failed
        # and the broker delivered them again.
        failed_acks = [l for l in lines if l.startswith("ERROR Failed to ACK message")]
        assert failed_acks
        assert [l for l in failed_acks if not ACK_FAILED.fullmatch(l.removeprefix("ERROR "))] == []
    finally:
        slow_clickhouse.stop()
        harness.delete_amqp(exchange, queue)
