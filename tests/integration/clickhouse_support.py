"""Helpers of the ClickHouse integration tests: event bodies, the rows they
must become, and a TCP forwarder to ClickHouse that a test can stop and start.
"""
import hashlib
import json
import struct

import harness


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def compact(value):
    """The compact JSON text the service stores for an attributes value."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def event(source, span_id, name="span", *, parent=None, started=1000, ended=1250, error=None,
          terminating=False, attributes=None):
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


def count_rows(table):
    return int(harness.clickhouse(f"SELECT count() FROM {table}").strip())


def drop_table(table):
    try:
        harness.clickhouse(f"DROP TABLE IF EXISTS {table}")
    except Exception:
        pass


def start_service(env, **kw):
    """Starts the service and waits until it consumes."""
    svc = harness.Service(env, **kw)
    svc.wait_line("Successfully connected to AMQP broker", timeout=30)
    return svc
