"""Events published to the broker end as exact rows of a ClickHouse table."""

import harness
from clickhouse_support import (body, bridge_deposit_ix, compact, count_rows, deposit_attributes, envelope, event,
                                intent_attributes, md5, row, start_service, stored_rows)

# Every byte that needs care in a literal: quotes, backslashes (one at the
# very end), line feed, tab, carriage return, NUL, DEL, non-ASCII and "?".
NASTY = "it's a \\ back\\slash, 'quoted', \"double\", line\nfeed\ttab\rCR, NUL \x00 inside, DEL \x7f, " \
        "ünïcødé – 😀 ? end\\"


def cases():
    """(event body text, expected row) pairs, one per kind of event."""
    out = []

    attrs = intent_attributes("Req'Acct\\1", "Swap", 8453, done_by="engine\nv2")
    attrs["extra"] = {"nested": ["\x00", "\\", "'", "é", -5, 1.5, True, None]}
    ev = event("IntentEngine", NASTY, NASTY, started=-9223372036854775808, ended=-1, error=NASTY,
               attributes=attrs)
    out.append((body(ev), row(ev, md5("Req'Acct\\1swap"), 8453, "engine\nv2", 7, "Req'Acct\\1", compact(attrs))))

    attrs = intent_attributes("ReqAcct2", {"Withdrawal": None}, 42161, employee_id=4294967295)
    ev = event("IntentEngine", "s-withdrawal", "Execute Withdrawal on Chain", parent="p-1", error="",
               terminating=True, started=9223372036854775807, ended=0, attributes=attrs)
    out.append((body(ev), row(ev, md5("ReqAcct2withdrawal"), 42161, "engine", 4294967295, "ReqAcct2",
                              compact(attrs))))

    attrs = deposit_attributes("0xdeadbeef", 8453)
    ev = event("DepositIndexer", "s-deposit", "Deposit indexed", parent="p-2", terminating=True, attributes=attrs)
    out.append((body(ev), row(ev, md5("0xdeadbeef8453"), 8453, "indexer", 11, None, compact(attrs))))

    attrs = deposit_attributes("0xabc", 5)
    ev = event("DepositIndexer", "s-deposit-unknown-chain", attributes=attrs)
    out.append((body(ev), row(ev, md5("0xabc5"), 5, "indexer", 11, None, compact(attrs))))

    attrs = envelope("VtxBridge", {"Bridge": {"Deposit": 7}}, bridge_deposit_ix(42161, "über-трасса", "t1"))
    ev = event("VeltraProgramIndexer", "s-bridge-deposit", attributes=attrs)
    out.append((body(ev), row(ev, md5("über-трасса42161"), 42161, "veltra-program-indexer", 3, None,
                              compact(attrs))))

    attrs = envelope("VtxShort", {"Bridge": {"Deposit": 7}}, bridge_deposit_ix(42161, "")[:236])
    ev = event("VeltraProgramIndexer", "s-bridge-short", attributes=attrs)
    out.append((body(ev), row(ev, md5("VtxShort"), None, "veltra-program-indexer", 3, None, compact(attrs))))

    attrs = envelope("VtxMint", {"Minter": "Mint"}, [1, 2, 3])
    ev = event("VeltraProgramIndexer", "s-minter", attributes=attrs)
    out.append((body(ev), row(ev, md5("VtxMint"), None, "veltra-program-indexer", 3, None, compact(attrs))))

    ev = event("VeltraProgramIndexer", "s-program-no-attributes", "")
    out.append((body(ev), row(ev, "", None, "veltra-program-indexer", 3, None, None)))

    ev = event("IntentEngine", "s-intent-deposit-shape", attributes=deposit_attributes("0x1", 1))
    out.append((body(ev), row(ev, "", None, "", 0, None, compact(ev["attributes"]))))

    # Repeated keys inside attributes: first place, last value.
    ev = event("DepositIndexer", "s-repeated-keys")
    text = body(ev).replace('"attributes": null', '"attributes": {"b": 1, "a": "x", "b": {"c": [1, -2, true, null]}}')
    out.append((text, row(ev, attributes='{"b":{"c":[1,-2,true,null]},"a":"x"}')))
    return out


def test_events_become_exact_rows(table):
    expected = cases()
    env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"default.{table}")
    try:
        with start_service(env) as svc:
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [text for text, _ in expected])
            harness.wait_for(lambda: count_rows(table) == len(expected), what=f"{len(expected)} rows")
            harness.wait_for(lambda: harness.queue_counts(env["EVENTS_QUEUE_NAME"]) == (0, 0),
                             what="every delivery acknowledged")
            assert svc.matching("Failed to insert") == []
    finally:
        harness.delete_amqp(env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"])

    stored = stored_rows(table)
    assert len(stored) == len(expected)
    for _, want in expected:
        assert stored[want["span_id"]] == want, want["span_id"]
