"""When ClickHouse is unreachable or failing every event is still notified and
acknowledged with one ERROR line; once it is back new events are stored."""
import json

import harness
from clickhouse_support import body, count_rows, deposit_attributes, event, md5, start_service, stored_rows

INSERT_FAILED = "ERROR vigilor::processor: Failed to insert event into ClickHouse: "


def without_stamp(lines):
    return [line.split(" ", 1)[1] for line in lines]


def test_unreachable_clickhouse_then_back(table):
    forwarder = harness.TcpForwarder(target=("127.0.0.1", 8123))  # stopped: its port refuses connections
    discord = harness.HttpStub()
    env = harness.base_env(CLICKHOUSE_URL=forwarder.url, CLICKHOUSE_TABLE_NAME=f"default.{table}",
                           DISCORD_URL=discord.url + "/webhook")
    try:
        with start_service(env) as svc:
            lost = [event("DepositIndexer", "lost-deposit", "Deposit indexed", terminating=True,
                          attributes=deposit_attributes("0xfeed", 8453)),
                    event("IntentEngine", "lost-1"), event("IntentEngine", "lost-2")]
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [body(e) for e in lost])
            lines = svc.wait_line("Failed to insert event into ClickHouse", count=3)
            harness.wait_for(lambda: harness.queue_counts(env["EVENTS_QUEUE_NAME"]) == (0, 0),
                             what="every delivery acknowledged")
            assert without_stamp(lines) == [INSERT_FAILED + "ClickHouse request failed: could not connect to the server: Connection refused"] * 3

            (posted,) = discord.wait_requests(1)
            message = json.loads(posted["body"])
            assert message["username"] == "DepositIndexer"
            assert message["embeds"][0]["title"] == "Deposit Details"
            trace_url = next(f["value"] for f in message["embeds"][0]["fields"] if f["name"] == "Trace URL")
            assert trace_url.endswith("/trace/" + md5("0xfeed8453") + "?network=devnet")

            forwarder.start()
            stored = [event("IntentEngine", "stored-1"), event("IntentEngine", "stored-2")]
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [body(e) for e in stored])
            harness.wait_for(lambda: count_rows(table) == 2, what="2 rows")
            harness.wait_for(lambda: harness.queue_counts(env["EVENTS_QUEUE_NAME"]) == (0, 0),
                             what="every delivery acknowledged")
            assert len(svc.matching("Failed to insert event into ClickHouse")) == 3
    finally:
        forwarder.stop()
        discord.close()
        harness.delete_amqp(env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"])
    assert sorted(stored_rows(table)) == ["stored-1", "stored-2"]


def test_server_error_fails_each_insert_on_its_own_request():
    stub = harness.HttpStub(lambda req: (500, b"Code: 999, e.displayText() = DB::Exception: boom\n", 0))
    env = harness.base_env(CLICKHOUSE_URL=stub.url + "/ch?database=ignored&compress=0#frag",
                           CLICKHOUSE_TABLE_NAME="db.events")
    events = [event("IntentEngine", "a\x00'b"), event("IntentEngine", "second")]
    try:
        with start_service(env) as svc:
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [body(events[0])])
            svc.wait_line("Failed to insert event into ClickHouse", count=1)
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [body(events[1])])
            lines = svc.wait_line("Failed to insert event into ClickHouse", count=2)
            harness.wait_for(lambda: harness.queue_counts(env["EVENTS_QUEUE_NAME"]) == (0, 0),
                             what="every delivery acknowledged")
    finally:
        stub.close()
        harness.delete_amqp(env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"])

    assert without_stamp(lines) == [
        INSERT_FAILED + "ClickHouse replied with status 500: Code: 999, e.displayText() = DB::Exception: boom"] * 2
    assert len(stub.requests) == 2
    first = stub.requests[0]
    assert first["method"] == "POST"
    assert first["path"] == "/ch?compress=1"
    assert "X-ClickHouse-User" not in first["headers"] and "X-ClickHouse-Key" not in first["headers"]
    assert first["body"] == (
        "\n            INSERT INTO db.events\n"
        "            (trace_id, span_id, parent_span_id, started_at_ms, ended_at_ms,\n"
        "             trace_event_name, error, is_trace_terminating, chain_id, service_name,\n"
        "             employee_id, request_pda, attributes)\n"
        "            VALUES ('', 'a\x00\\'b', NULL, 1000, 1250, 'span', NULL, 0, NULL, '', 0, NULL, NULL)\n"
        "        ").encode()
    assert b"'second'" in stub.requests[1]["body"]
