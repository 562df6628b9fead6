"""What the loop does with each delivery: a body that is not an event is
acknowledged and dropped with one ERROR line; an event goes to its task,
which stores it and then acknowledges it. (The cases with a valid event need
the event reader and the ClickHouse insert.)"""
import pytest

import harness
from amqp_helpers import loop_lines
from clickhouse_support import body, event

UNDECODABLE = "ERROR Failed to deserialize payload data into GenericOtelEventPayload"


@pytest.mark.parametrize("bad_body", [
    b"not json at all",
    b'{"span_id": "only-a-span-id"}',
    b"[1, 2, 3]",
    body(event("IntentEngine", "span-trailing")).encode() + b" {}",
    b"",
    b"\xff\xfe binary",
], ids=["not JSON", "missing keys", "JSON of another shape", "more than white space after the event",
        "empty body", "not UTF-8"])
def test_undecodable_body_is_acknowledged_and_dropped(table, bad_body):
    env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"default.{table}")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    try:
        with harness.Service(env) as service:
            service.wait_line("Successfully connected to AMQP broker. Starting events consumer service")
            # The valid event after it shows that reading went on, and that
            # exactly one line was written for the bad body.
            harness.publish(exchange, [bad_body, body(event("IntentEngine", "span-after"))])
            harness.wait_for(lambda: harness.rows(table), what="the event after the bad body stored")
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), what="both deliveries acknowledged")
            errors = [l for l in loop_lines(service.lines) if l.startswith("ERROR")]
        assert errors == [UNDECODABLE]
        assert [r["span_id"] for r in harness.rows(table)] == ["span-after"]
    finally:
        harness.delete_amqp(exchange, queue)


def test_events_are_stored_then_acknowledged_in_any_order(table):
    env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"default.{table}")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    spans = [f"span-{i:03d}" for i in range(120)]
    try:
        with harness.Service(env) as service:
            service.wait_line("Successfully connected to AMQP broker. Starting events consumer service")
            harness.publish(exchange, [body(event("IntentEngine", s)) for s in spans])
            harness.wait_for(lambda: len(harness.rows(table)) == len(spans), what="every event stored")
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), what="every delivery acknowledged")
            errors = [l for l in loop_lines(service.lines) if l.startswith("ERROR")]
        assert errors == []
        assert [r["span_id"] for r in harness.rows(table)] == spans
    finally:
        harness.delete_amqp(exchange, queue)


def test_an_exception_in_processing_is_logged_and_the_delivery_acknowledged(table, tmp_path):
    # An OpenSSL configured for FIPS only offers no MD5, so every trace id
    # fails: each event is logged once, acknowledged, and reading goes on.
    fips_only = tmp_path / "openssl.cnf"
    fips_only.write_text("openssl_conf = init\n[init]\nalg_section = algorithms\n"
                         "[algorithms]\ndefault_properties = fips=yes\n")
    env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"default.{table}", OPENSSL_CONF=str(fips_only))
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    try:
        with harness.Service(env) as service:
            service.wait_line("Successfully connected to AMQP broker. Starting events consumer service")
            attributes = {"request_account_address": "ReqAcct1", "intent": "Swap", "done_by": "engine",
                          "employee_id": 7, "external_chain_id": 8453}
            harness.publish(exchange, [body(event("IntentEngine", s, attributes=attributes))
                                       for s in ("span-1", "span-2")])
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), what="both deliveries acknowledged")
            errors = service.wait_line("Failed to process event", count=2)
        assert [l.split(" ", 1)[1] for l in errors] == [
            "ERROR vigilor: Failed to process event due to: MD5 digest unavailable from OpenSSL"] * 2
    finally:
        harness.delete_amqp(exchange, queue)
