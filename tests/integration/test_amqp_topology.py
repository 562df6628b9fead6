"""The broker topology the service declares, as the broker reports it, and
the set-up failure when an exchange of the same name has another type."""
import pika

import harness
from amqp_helpers import channels_of, loop_lines, reconnect_waits, service_connections


def rows(*args):
    return [line.split("\t") for line in harness.rabbitmqctl(*args).splitlines()]


def test_declares_durable_fanout_exchange_durable_queue_and_binding():
    env = harness.base_env()
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    try:
        with harness.Service(env) as service:
            service.wait_line("Successfully connected to AMQP broker. Starting events consumer service")

            assert [r for r in rows("list_exchanges", "name", "type", "durable", "auto_delete", "internal")
                    if r[0] == exchange] == [[exchange, "fanout", "true", "false", "false"]]
            assert [r for r in rows("list_queues", "name", "durable", "auto_delete", "exclusive", "arguments")
                    if r[0] == queue] == [[queue, "true", "false", "false", "[]"]]
            assert [r for r in rows("list_bindings", "source_name", "destination_name", "destination_kind",
                                    "routing_key", "arguments")
                    if r[0] == exchange] == [[exchange, queue, "queue", "", "[]"]]

            consumers = [r for r in rows("list_consumers", "queue_name", "consumer_tag", "ack_required",
                                         "prefetch_count", "arguments") if r[0] == queue]
            assert len(consumers) == 1
            _, tag, ack_required, prefetch, arguments = consumers[0]
            assert tag.startswith("amq.ctag-")
            assert (ack_required, prefetch, arguments) == ("true", "50", "[]")

            # One connection for the whole attempt; the three set-up channels
            # are closed again, only the consumer's stays open.
            connections = service_connections(service.proc.pid)
            assert len(connections) == 1
            assert len(channels_of(connections[0])) == 1
            # A heartbeat is negotiated, so the broker notices a silent peer
            # and an idle connection stays open.
            assert [r[1] for r in rows("list_connections", "name", "timeout") if r[0] == connections[0]] == ["60"]
            assert [l for l in loop_lines(service.lines) if "Failed" in l] == []
    finally:
        harness.delete_amqp(exchange, queue)


def test_existing_exchange_of_another_type_fails_set_up_before_the_queue():
    env = harness.base_env(AMQP_RECONNECT_DELAY_MS="100", AMQP_MAX_RECONNECT_DELAY_MS="250")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    conn = pika.BlockingConnection(pika.URLParameters(harness.AMQP_URL))
    conn.channel().exchange_declare(exchange=exchange, exchange_type="direct", durable=True)
    conn.close()
    try:
        with harness.Service(env) as service:
            service.wait_line("Attempting to reconnect in 250 ms...", count=2)
            lines = loop_lines(service.lines)
        assert lines[:6] == [
            "INFO Establishing AMQP connection...",
            "ERROR Failed to create AMQP consumer: [AmqpConsumerClient] Failed to declare exchange: "
            f"exchange.declare of exchange '{exchange}' failed",
            "",
            "Caused by:",
            "    the broker closed the channel: 406 PRECONDITION_FAILED - inequivalent arg 'type' for exchange "
            f"'{exchange}' in vhost '/': received 'fanout' but current is 'direct'",
            "INFO Attempting to reconnect in 100 ms...",
        ]
        assert reconnect_waits(lines)[:4] == [100, 200, 250, 250]
        assert service.matching("Successfully connected") == []
        assert harness.queue_counts(queue) is None
        assert [r for r in rows("list_exchanges", "name", "type") if r[0] == exchange] == [[exchange, "direct"]]
    finally:
        harness.delete_amqp(exchange, queue)
