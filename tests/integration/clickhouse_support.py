"""Helpers of the integration tests about events: the event builder that
every test publishes with, attributes of each kind, the rows events must
become, and the table's rows as the server returns them.
"""
import hashlib
import json
import struct
import uuid

import harness


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def compact(value):
    """The compact JSON text the service stores for an attributes value."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def event(source, span_id, name="span", *, parent=None, started=1000, ended=1250, error=None,
          terminating=False, attributes=None):
    """An event as a dict, its members in the order of the event record;
    `body` makes the text to publish."""
    return {
        "event_payload_publishing_source": source,
        "span_id": span_id,
        "parent_span_id": parent,
        "started_at_ms": started,
        "ended_at_ms": ended,
        "name": name,
        "error": error,
        "is_trace_terminating": terminating,
        "attributes": attributes,
    }


def body(ev):
    return json.dumps(ev, ensure_ascii=False)


def intent_attributes(account, intent, chain, done_by="engine", employee_id=7):
    return {"request_account_address": account, "intent": intent, "done_by": done_by,
            "employee_id": employee_id, "veltra_tx_hash": None, "external_chain_tx_hash": None,
            "external_chain_id": chain}


def deposit_attributes(tx_hash, chain, done_by="indexer", employee_id=11):
    return {"external_chain_tx_hash": tx_hash, "external_chain_id": chain, "done_by": done_by,
            "employee_id": employee_id, "veltra_user_pubkey": "UserPk", "veltra_mint": "Mint1",
            "external_chain_deposit_address": "0xdep", "external_mint_address": "0xmint", "amount": "1000"}


# The path of the Discord webhook URL that the notification tests give the
# service (with the token a log line must never show).
WEBHOOK_PATH = "/api/webhooks/4242/SECRET-webhook-token"


def deposit_event(tx_hash, chain_id=8453):
    """A finished deposit of the deposit indexer, with a span id of its own:
    always posted to Discord."""
    return event("DepositIndexer", "span-" + uuid.uuid4().hex[:8], "Deposit indexed", started=1700000000000,
                 ended=1700000001500, terminating=True, attributes={
                     "external_chain_tx_hash": tx_hash,
                     "external_chain_id": chain_id,
                     "done_by": "indexer",
                     "employee_id": 11,
                     "veltra_user_pubkey": "UserPubkey111",
                     "veltra_mint": "Mint111",
                     "external_chain_deposit_address": "0xdeposit",
                     "external_mint_address": "0xmint",
                     "amount": "1000000",
                 })


def failed_swap_event(chain_id=42161):
    """A finished swap execution of the intent engine that failed, with a span
    id and a request account of its own: a Telegram alert on chains 42161 and
    8453, and a Discord post."""
    attributes = intent_attributes("ReqAcct" + uuid.uuid4().hex[:6], "Swap", chain_id)
    attributes["external_chain_tx_hash"] = "0xfeed"
    return event("IntentEngine", "span-" + uuid.uuid4().hex[:8], "Execute Swap on Chain", parent="root",
                 started=1700000000000, ended=1700000000250, error="execution reverted", terminating=True,
                 attributes=attributes)


def bridge_deposit_ix(chain, trace_text, text_1="", tag=3):
    """ix_data of the bridge program's deposit instruction (Borsh)."""
    def s(t):
        b = t.encode()
        return struct.pack("<I", len(b)) + b
    data = (bytes([tag]) + b"\x01" * 32 + s(text_1) + b"\x02" * 32 + b"\x03" * 16 + b"\x04" * 16
            + struct.pack("<I", chain) + s(trace_text) + b"\x05" * 32 + b"\x06" * 64 + b"\x07" * 32)
    return list(data)


def envelope(veltra_tx_id, instructions, ix_data):
    return {"accounts": ["Acc1", "Acc2"], "veltra_tx_id": veltra_tx_id, "instructions": instructions,
            "program_id": "BridgeProgram", "ix_data": ix_data}


def row(ev, trace_id="", chain_id=None, service_name="", employee_id=0, request_pda=None, attributes=None):
    """The stored row of `ev`, with the derived columns given."""
    return {
        "trace_id": trace_id,
        "span_id": ev["span_id"],
        "parent_span_id": ev["parent_span_id"],
        "started_at_ms": ev["started_at_ms"],
        "ended_at_ms": ev["ended_at_ms"],
        "trace_event_name": ev["name"],
        "error": ev["error"],
        "is_trace_terminating": 1 if ev["is_trace_terminating"] else 0,
        "chain_id": chain_id,
        "service_name": service_name,
        "employee_id": employee_id,
        "request_pda": request_pda,
        "attributes": attributes,
    }


def stored_rows(table, **credentials):
    """Rows of `table` keyed by span_id, 64-bit integers as numbers."""
    text = harness.clickhouse(f"SELECT * FROM {table} FORMAT JSONEachRow", **credentials)
    out = {}
    for line in text.splitlines():
        if not line.strip():
            continue
        r = json.loads(line)
        for k in ("started_at_ms", "ended_at_ms", "is_trace_terminating", "employee_id"):
            r[k] = int(r[k])
        if r["chain_id"] is not None:
            r["chain_id"] = int(r["chain_id"])
        out[r["span_id"]] = r
    return out


def stored_counts(table):
    """(rows, distinct span ids) of `table`."""
    rows, spans = harness.clickhouse(
        f"SELECT count(), uniqExact(span_id) FROM {table} FORMAT TabSeparated").split()
    return int(rows), int(spans)


def count_rows(table):
    return int(harness.clickhouse(f"SELECT count() FROM {table}").strip())


def drop_table(table):
    try:
        harness.clickhouse(f"DROP TABLE IF EXISTS {table}")
    except Exception:
        pass


def start_service(env, timeout=30.0, **kw):
    """Starts the service and waits (up to `timeout` seconds) until it
    consumes."""
    svc = harness.Service(env, **kw)
    svc.wait_line("Successfully connected to AMQP broker", timeout=timeout)
    return svc


def insert_one(env, span_id, name="span"):
    """Publishes one event to the service running with `env` and waits until
    it is acknowledged, which the service does once the insert was tried."""
    harness.publish(env["EVENTS_EXCHANGE_NAME"], [body(event("IntentEngine", span_id, name))])
    harness.wait_for(lambda: harness.queue_counts(env["EVENTS_QUEUE_NAME"]) == (0, 0),
                     what=f"{span_id} acknowledged")
