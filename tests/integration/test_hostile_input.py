"""Hostile bodies published through the real broker: every one is either
stored as its exact row or acknowledged and dropped with the loop's one ERROR
line, the service keeps consuming afterwards, and its memory before and after
the batch is reported.

All cases go to one service run: the bodies are published in one batch, and
once every delivery has been acknowledged each case's outcome is checked.
Cases that must be stored carry a span id of their own, so a dropped case
that was stored by mistake shows up as a row nobody expected.
"""
import json
import math
import random
import re
import sys
import time

import harness
from amqp_helpers import STAMPED
from clickhouse_support import (body, bridge_deposit_ix, compact, count_rows, deposit_attributes, envelope, event,
                                intent_attributes, md5, row, start_service, stored_rows)

UNDECODABLE = "Failed to deserialize payload data into GenericOtelEventPayload"
MB10 = 10 * 1024 * 1024
I64_MIN, I64_MAX = -2**63, 2**63 - 1
U32_MAX = 2**32 - 1
# Halfway between the largest double and the next power of two: rounds to
# infinity, one less rounds to the largest double.
DBL_HALFWAY = int(sys.float_info.max) + 2**970
PROGRAM = "veltra-program-indexer"


class Case:
    def __init__(self, name, body_bytes, want=None):
        self.name = name
        self.body = body_bytes if isinstance(body_bytes, bytes) else body_bytes.encode()
        self.want = want  # the expected row, or None when the body must be dropped


def raw(ev, extra=None, **fields):
    """The body of `ev` with some members' values replaced by raw JSON text
    (str or bytes) and, optionally, raw members appended before the closing
    brace."""
    ev = dict(ev)
    for key in fields:
        ev[key] = f"@@{key}@@"
    text = body(ev).encode()
    for key, value in fields.items():
        text = text.replace(f'"@@{key}@@"'.encode(), value if isinstance(value, bytes) else value.encode())
    if extra is not None:
        text = text[:-1] + b", " + (extra if isinstance(extra, bytes) else extra.encode()) + b"}"
    return text


def plain(span, **kw):
    """An intent-engine event without attributes, and its row."""
    ev = event("IntentEngine", span, **kw)
    return ev, row(ev)


def intent_row(ev, attrs):
    return row(ev, md5(attrs["request_account_address"] + attrs["intent"].lower()), attrs["external_chain_id"],
               attrs["done_by"], attrs["employee_id"], attrs["request_account_address"], compact(attrs))


def nested(open_, inner, close, n):
    return open_ * n + inner + close * n


# ------------------------------------------------------------------- cases

def size_cases():
    # 10 MiB of text with every kind of byte that needs care on the way:
    # JSON escapes, SQL literal escapes, multi-byte UTF-8.
    chunk = "ten MiB 'quoted' \\back\\slash \"dq\" é € 😀\ttab\nline|"
    big = chunk * (MB10 // len(chunk.encode()) + 1)
    out = []
    ev = event("IntentEngine", "big-name", big)
    out.append(Case("10 MiB name stored whole", body(ev), row(ev)))

    # Through the attributes view: the trace id, two derived columns and the
    # compact attributes text each carry the 10 MiB.
    attrs = intent_attributes(big, "Swap", 42161)
    ev = event("IntentEngine", "big-attributes", attributes=attrs)
    out.append(Case("10 MiB request_account_address in the attributes view", body(ev), intent_row(ev, attrs)))

    out.append(Case("10 MiB of random bytes", random.Random(7).randbytes(MB10)))

    ev = event("IntentEngine", "big-cut-short", big)
    out.append(Case("10 MiB event with its closing brace cut off", body(ev)[:-1]))

    ev, want = plain("big-unknown-key")
    ev["blob"] = big
    out.append(Case("10 MiB string under an unknown key", body(ev), want))
    return out


def nesting_cases():
    out = []
    ev, want = plain("deep-unknown-arrays")
    out.append(Case("a million nested arrays under an unknown key",
                    raw(ev, extra='"deep": ' + nested("[", "", "]", 10**6)), want))
    ev, want = plain("deep-unknown-objects")
    out.append(Case("a million nested objects under an unknown key",
                    raw(ev, extra='"deep": ' + nested('{"a":', "null", "}", 10**6)), want))
    ev, _ = plain("deep-unknown-unclosed")
    out.append(Case("a million opening brackets under an unknown key, never closed",
                    raw(ev, extra='"deep": ' + "[" * 10**6)))
    ev, _ = plain("deep-attributes")
    out.append(Case("a million nested arrays in attributes", raw(ev, attributes=nested("[", "", "]", 10**6))))

    # The deepest attributes the reader takes, written back compactly.
    deepest = nested("[", "", "]", 126)
    ev = event("IntentEngine", "attributes-126-deep")
    out.append(Case("attributes 126 levels deep", raw(ev, attributes=deepest), row(ev, attributes=deepest)))
    ev = event("IntentEngine", "attributes-127-deep")
    out.append(Case("attributes 127 levels deep", raw(ev, attributes=nested("[", "", "]", 127))))
    return out


def utf8_cases():
    out = []
    dropped = [
        ("invalid byte in span_id", {"span_id": b'"bad-utf8-span\xff"'}),
        ("overlong encoding in name", {"name": b'"over\xc0\xaflong"'}),
        ("UTF-8 encoded surrogate in error", {"error": b'"sur\xed\xa0\x80rogate"'}),
        ("truncated sequence in parent_span_id", {"parent_span_id": b'"cut\xe2\x82"'}),
        ("beyond U+10FFFF in an attributes string", {"attributes": b'{"k": "\xf4\x90\x80\x80"}'}),
        ("lone continuation byte in an attributes key", {"attributes": b'{"\x80": 1}'}),
        ("escaped lone high surrogate in name", {"name": b'"\\ud800"'}),
        ("escaped lone low surrogate in an attributes string", {"attributes": b'["\\udc00"]'}),
    ]
    for name, fields in dropped:
        out.append(Case(name, raw(event("IntentEngine", "utf8-" + name.replace(" ", "-")), **fields)))
    out.append(Case("invalid UTF-8 in an unknown key's name",
                    raw(event("IntentEngine", "utf8-unknown-key-name"), extra=b'"\xff\xfe": 1')))

    # A value under a key that names no field is checked for syntax only.
    ev, want = plain("utf8-unknown-key-value")
    out.append(Case("invalid UTF-8 in an unknown key's value",
                    raw(ev, extra=b'"x": ["\xff\xfe", "\xc0\xaf"]'), want))

    # The raw body itself.
    good = body(event("IntentEngine", "utf8-raw-body", "café"))
    out += [
        Case("invalid byte between tokens", good.encode().replace(b"{", b"{\xff", 1)),
        Case("event encoded in Latin-1", good.encode("latin-1")),
        Case("event encoded in UTF-16 with its byte-order mark", good.encode("utf-16")),
        Case("UTF-8 byte-order mark before the event", b"\xef\xbb\xbf" + good.encode()),
        Case("invalid byte after the closing brace", good.encode() + b"\xff"),
        Case("NUL byte after the closing brace", good.encode() + b"\x00"),
    ]

    # Valid but unusual code points, raw and as escapes.
    edges = "\U0010ffff \uffff \ufffe \ufeff \u2028\u2029 \u0080 \u07ff \u0800"
    ev = event("IntentEngine", "utf8-edges", edges, error="😀\U0010ffff", attributes={"k": edges})
    text = raw(ev, error='"\\ud83d\\ude00\\uDBFF\\uDFFF"')
    out.append(Case("edge code points raw and as surrogate-pair escapes", text,
                    row(ev, attributes=compact(ev["attributes"]))))
    return out


CONTROLS = "".join(chr(c) for c in range(0x20))


def control_cases():
    out = []
    for c in range(0x20):
        ev = event("IntentEngine", f"raw-control-{c:02x}")
        out.append(Case(f"raw U+{c:04X} in name", raw(ev, name=b'"ctl' + bytes([c]) + b'end"')))
    out += [
        Case("raw tab in span_id", raw(event("IntentEngine", "raw-tab-span"), span_id=b'"raw\ttab"')),
        Case("raw NUL in parent_span_id",
             raw(event("IntentEngine", "raw-nul-parent"), parent_span_id=b'"a\x00b"')),
        Case("raw U+0001 in an attributes string",
             raw(event("IntentEngine", "raw-ctl-attr"), attributes=b'{"k": "\x01"}')),
        Case("raw U+001F in an attributes key",
             raw(event("IntentEngine", "raw-ctl-attr-key"), attributes=b'{"\x1f": 1}')),
        Case("raw line feed in an unknown key's value",
             raw(event("IntentEngine", "raw-ctl-unknown"), extra=b'"x": "a\nb"')),
    ]

    # Every control character as an escape, in every text of the event and
    # of its attributes (keys included): accepted and stored unchanged.
    attrs = intent_attributes("acct" + CONTROLS, "Claim", 1, done_by="svc" + CONTROLS)
    attrs["veltra_tx_hash"] = CONTROLS
    attrs["k" + CONTROLS] = [CONTROLS, {CONTROLS: CONTROLS}]
    ev = event("IntentEngine", "escaped-controls" + CONTROLS, "name" + CONTROLS, parent="parent" + CONTROLS,
               error="error" + CONTROLS, attributes=attrs)
    out.append(Case("every control character escaped in every text", body(ev), intent_row(ev, attrs)))

    # The other spellings of the escapes: upper-case hex, six-character forms
    # of the two-character escapes, the escaped solidus.
    ev = event("IntentEngine", "escaped-spellings", "\x1f\n\t/\x7f", error="\x00\x0b\x1b")
    text = raw(ev, name=r'"\u001F\u000A\u0009\/\u007f"', error=r'"\u0000\u000B\u001B"')
    out.append(Case("escape spellings: upper-case hex, long forms, solidus", text, row(ev)))
    return out


def nul_cases():
    """U+0000 (written as an escape) at the start, inside and at the end of
    every text field, and of every attribute text that reaches a column."""
    def n(text):
        return "\x00" + text + "\x00mid\x00\x00" + text + "\x00"

    out = []
    attrs = intent_attributes(n("acct"), "Withdrawal", 8453, done_by=n("engine"))
    attrs["veltra_tx_hash"] = n("vtx")
    attrs["external_chain_tx_hash"] = n("etx")
    attrs[n("key")] = n("value")
    ev = event("IntentEngine", n("nul-intent"), n("name"), parent=n("parent"), error=n("error"), attributes=attrs)
    out.append(Case("NUL in every text of an intent-engine event", body(ev), intent_row(ev, attrs)))

    attrs = deposit_attributes(n("0xhash"), 42161, done_by=n("indexer"))
    for k in ("veltra_user_pubkey", "veltra_mint", "external_chain_deposit_address", "external_mint_address",
              "amount"):
        attrs[k] = n(k)
    ev = event("DepositIndexer", n("nul-deposit"), n("name"), parent=n("parent"), error=n("error"), attributes=attrs)
    out.append(Case("NUL in every text of a deposit event", body(ev),
                    row(ev, md5(attrs["external_chain_tx_hash"] + "42161"), 42161, attrs["done_by"], 11, None,
                        compact(attrs))))

    attrs = envelope(n("vtx"), {"Bridge": {"Deposit": 1}}, bridge_deposit_ix(8453, n("trace"), n("t1")))
    attrs["accounts"] = [n("acc")]
    attrs["program_id"] = n("prog")
    ev = event("VeltraProgramIndexer", n("nul-bridge"), n("name"), attributes=attrs)
    out.append(Case("NUL in every text of a bridge deposit", body(ev),
                    row(ev, md5(n("trace") + "8453"), 8453, PROGRAM, 3, None, compact(attrs))))

    ev = event("DepositIndexer", n("nul-attributes-string"), attributes=n("text"))
    out.append(Case("NUL in attributes given as a string", body(ev), row(ev, attributes=compact(ev["attributes"]))))
    return out


TIME_ACCEPTED = [I64_MIN, I64_MAX, 0, -1]
TIME_REJECTED = [
    "9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
    "123456789012345678901234567890", "-0", "0.0", "1.0", "1700000000000.0", "1.7e12", "1e3", "1E3", "0e0",
    "1e400", "-1e400", "1e99999999999999999999", "1e-99999999999999999999", '"1"', "null", "true",
]


def number_cases():
    out = []
    for field in ("started_at_ms", "ended_at_ms"):
        for value in TIME_ACCEPTED:
            ev = event("IntentEngine", f"{field}={value}")
            ev[field] = value
            out.append(Case(f"{field} {value}", body(ev), row(ev)))
        for text in TIME_REJECTED:
            out.append(Case(f"{field} {text}", raw(event("IntentEngine", f"{field}={text}"), **{field: text})))

    # Numbers inside attributes are kept by kind: integers in the 64-bit
    # ranges stay integers, everything else becomes a double; a magnitude
    # beyond a double's range fails the whole event.
    kept = [
        ("18446744073709551615", 18446744073709551615),
        ("18446744073709551616", 18446744073709551616.0),
        ("-9223372036854775808", I64_MIN),
        ("-9223372036854775809", -9223372036854775809.0),
        ("-0", -0.0),
        ("-0.0", -0.0),
        ("0", 0),
        ("1.0", 1.0),
        ("1E+3", 1000.0),
        ("1e-400", 0.0),
        ("-1e-400", -0.0),
        ("5e-324", 5e-324),
        ("1.7976931348623157e308", 1.7976931348623157e308),
        ("-1.7976931348623157e308", -1.7976931348623157e308),
        ("0e99999999999999999999", 0.0),
        ("1e-99999999999999999999", 0.0),
        ("123456789012345678901234567890", 123456789012345678901234567890.0),
        ("1" + "0" * 308, 1e308),
        ("0.1", 0.1),
        # The largest integer text that still rounds to the largest double.
        (str(DBL_HALFWAY - 1), sys.float_info.max),
    ]
    members = ", ".join(f'"n{i}": {text}' for i, (text, _) in enumerate(kept))
    ev = event("DepositIndexer", "attribute-numbers")
    want = row(ev, attributes=json.dumps({f"n{i}": value for i, (_, value) in enumerate(kept)}))
    out.append(Case("attribute numbers at every boundary", raw(ev, attributes="{" + members + "}"), want))
    for text in ["1e400", "-1e400", "1e99999999999999999999", "1" + "0" * 309, "-1" + "0" * 309, str(DBL_HALFWAY)]:
        out.append(Case(f"attributes number {text[:24]}", raw(event("IntentEngine", f"attr-number-{text[:24]}"),
                                                               attributes=f'[[{{"a": {text}}}]]')))
    return out


def view_bound_cases():
    """employee_id and the chain numbers at their type bounds: a value the
    view cannot take leaves the row's derived columns at their defaults."""
    out = []

    accepted = [
        ("intent u32 max", dict(employee_id=U32_MAX, external_chain_id=U32_MAX)),
        ("intent zero", dict(employee_id=0, external_chain_id=0)),
    ]
    for name, members in accepted:
        attrs = intent_attributes("Req-" + name, "Swap", 42161)
        attrs.update(members)
        ev = event("IntentEngine", name, attributes=attrs)
        out.append(Case(name, body(ev), intent_row(ev, attrs)))

    rejected = [
        ("employee_id", "4294967296"), ("employee_id", "18446744073709551615"), ("employee_id", "-1"),
        ("employee_id", "7.0"), ("employee_id", "7e0"), ("employee_id", "-0"), ("employee_id", '"7"'),
        ("employee_id", "null"),
        ("external_chain_id", "4294967296"), ("external_chain_id", "-1"), ("external_chain_id", "42161.0"),
        ("external_chain_id", "4.2161e4"), ("external_chain_id", "-0"), ("external_chain_id", '"42161"'),
    ]
    for source, attrs in (("IntentEngine", intent_attributes("ReqBad", "Swap", 42161)),
                          ("DepositIndexer", deposit_attributes("0xbad", 8453))):
        for key, text in rejected:
            ev = event(source, f"{source}-{key}={text}")
            members = ", ".join(f'"{k}": {text if k == key else json.dumps(v)}' for k, v in attrs.items())
            attributes = "{" + members + "}"
            out.append(Case(f"{source} {key} {text}", raw(ev, attributes=attributes), row(ev, attributes=attributes)))

    attrs = deposit_attributes("0xmax", U32_MAX, employee_id=U32_MAX)
    ev = event("DepositIndexer", "deposit u32 max", attributes=attrs)
    out.append(Case("deposit u32 max", body(ev), row(ev, md5("0xmax4294967295"), U32_MAX, "indexer", U32_MAX, None,
                                                     compact(attrs))))

    attrs = envelope("VtxMax", {"Bridge": {"Deposit": 18446744073709551615}}, bridge_deposit_ix(U32_MAX, "tmax"))
    ev = event("VeltraProgramIndexer", "bridge chain u32 max", attributes=attrs)
    out.append(Case("bridge deposit chain u32 max, Deposit u64 max", body(ev),
                    row(ev, md5("tmax4294967295"), U32_MAX, PROGRAM, 3, None, compact(attrs))))

    for name, instructions, ix in [
        ("ix_data byte 256", {"Bridge": {"Deposit": 1}}, bridge_deposit_ix(1, "t")[:-1] + [256]),
        ("ix_data byte -1", {"Bridge": {"Deposit": 1}}, [-1] + bridge_deposit_ix(1, "t")),
        ("ix_data byte 1.0", {"Bridge": {"Deposit": 1}}, [1.0] + bridge_deposit_ix(1, "t")),
        ("Deposit u64 max + 1", {"Bridge": {"Deposit": 18446744073709551616}}, bridge_deposit_ix(1, "t")),
        ("Deposit -1", {"Bridge": {"Deposit": -1}}, bridge_deposit_ix(1, "t")),
    ]:
        attrs = envelope("VtxBad", instructions, ix)
        ev = event("VeltraProgramIndexer", f"bridge {name}", attributes=attrs)
        kept = json.loads(compact(attrs), parse_int=lambda t: int(t) if int(t) < 2**64 else float(t))
        out.append(Case(f"bridge {name}", body(ev), row(ev, "", None, PROGRAM, 3, None, json.dumps(kept))))
    return out


def unknown_key_cases():
    out = []
    ev, want = plain("ten-thousand-unknown-keys")
    values = [0, "v", None, [1, {"x": 2}], 1.5e300, True, -7]
    extra = ", ".join(f'"unknown_{i}": {json.dumps(values[i % len(values)])}' for i in range(10000))
    out.append(Case("10,000 unknown keys beside the event's own", raw(ev, extra=extra), want))

    attrs = intent_attributes("ReqManyKeys", "Sweep", 137)
    for i in range(10000):
        attrs[f"extra_{i}"] = i if i % 2 else f"value {i}"
    ev = event("IntentEngine", "ten-thousand-attribute-keys", attributes=attrs)
    out.append(Case("10,000 extra keys in the attributes view", body(ev), intent_row(ev, attrs)))
    return out


def hostile_cases():
    cases = (size_cases() + nesting_cases() + utf8_cases() + control_cases() + nul_cases() + number_cases()
             + view_bound_cases() + unknown_key_cases())
    spans = [c.want["span_id"] for c in cases if c.want]
    assert len(spans) == len(set(spans)), "every stored case needs a span id of its own"
    return cases


# -------------------------------------------------------------- comparison

class Members(list):
    """An object's members in their order, as (key, value) pairs."""


def typed(value):
    """A JSON value with its kinds made visible: integers and doubles told
    apart (the sign of a zero kept), object members in their order."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, float):
        return ("double", repr(value), math.copysign(1.0, value))
    if isinstance(value, Members):
        return ("object", [(k, typed(v)) for k, v in value])
    if isinstance(value, list):
        return ("array", [typed(v) for v in value])
    raise TypeError(value)


def parse_typed(text):
    # -0 is read as a double, as the service reads it.
    return typed(json.loads(text, object_pairs_hook=Members,
                            parse_int=lambda t: -0.0 if t == "-0" else int(t)))


def outside_strings(text):
    """The JSON text with every string literal taken out (escapes first, so
    that an escaped quotation mark ends nothing)."""
    return re.sub(r'"[^"]*"', "", re.sub(r"\\.", "", text))


def assert_same_row(got, want, name):
    """Every column equal; the attributes text equal as JSON (numbers by kind,
    keys in order) and compact, since the spelling of doubles is the
    writer's own."""
    if got is None:
        raise AssertionError(f"{name}: no row")
    assert sorted(got) == sorted(want), name
    for column, value in want.items():
        if column != "attributes" and got[column] != value:
            raise AssertionError(f"{name}: {column} is {shown(got[column], value)}")
    got_attrs, want_attrs = got["attributes"], want["attributes"]
    if want_attrs is None or got_attrs is None:
        assert got_attrs == want_attrs, name
        return
    if parse_typed(got_attrs) != parse_typed(want_attrs):
        raise AssertionError(f"{name}: attributes are {shown(got_attrs, want_attrs)}")
    assert not re.search(r"\s", outside_strings(got_attrs)), f"{name}: attributes not compact"


def shown(got, want):
    """A stored value beside the expected one, cut short around the first
    difference when long (some are 10 MiB)."""
    if not (isinstance(got, str) and isinstance(want, str)) or len(got) + len(want) < 400:
        return f"{got!r}, expected {want!r}"
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return (f"{len(got)} characters, expected {len(want)}; from character {at}: "
            f"{got[at:at + 60]!r}, expected {want[at:at + 60]!r}")


def error_lines(lines):
    """(target, message) of every ERROR line of the service."""
    out = []
    for line in lines:
        m = STAMPED.match(line)
        if m and m.group(1) == "ERROR":
            out.append((m.group(2), m.group(3)))
    return out


def outcomes(svc, table):
    """Rows stored plus ERROR lines written so far; fails at once when the
    service has died."""
    if svc.proc.poll() is not None:
        raise AssertionError(f"the service exited with {svc.proc.returncode}; last lines:\n"
                             + "\n".join(svc.lines[-20:] + svc.stderr_lines[-20:]))
    return count_rows(table) + len(error_lines(svc.matching(" ERROR ")))


# -------------------------------------------------------------------- test

def run_batch(svc, table, exchange, queue, cases, outcomes_before):
    """Publishes the bodies, waits until every one has been acknowledged, and
    returns the seconds that took."""
    started = time.monotonic()
    harness.publish(exchange, [c.body for c in cases])
    # Each delivery ends as a row or as an ERROR line; wait for as many
    # outcomes as bodies, whichever they are, and check them afterwards.
    harness.wait_for(lambda: outcomes(svc, table) >= outcomes_before + len(cases), timeout=600, interval=0.5,
                     what=f"an outcome for each of {len(cases)} hostile bodies")
    harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), timeout=120, what="every delivery acknowledged")
    assert svc.proc.poll() is None, "the service died during the batch"
    return time.monotonic() - started


def test_hostile_bodies_are_stored_or_dropped_exactly(table):
    cases = hostile_cases()
    stored_cases = [c for c in cases if c.want]
    dropped = [c for c in cases if not c.want]
    ordinary = []
    for i in range(5):
        attrs = intent_attributes(f"ReqOrdinary{i}", "Swap", 8453)
        ev = event("IntentEngine", f"ordinary-{i}", "Ordinary span", attributes=attrs)
        ordinary.append(Case(f"ordinary {i}", body(ev), intent_row(ev, attrs)))
    attrs = deposit_attributes("0xafter", 1)
    ev = event("DepositIndexer", "after-hostile", "Deposit after the hostile batch", attributes=attrs)
    after = Case("normal event after the batch", body(ev),
                 row(ev, md5("0xafter1"), 1, "indexer", 11, None, compact(attrs)))

    env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"default.{table}")
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    megabytes = sum(len(c.body) for c in cases) / 1048576
    try:
        with start_service(env) as svc:
            pid = svc.proc.pid
            harness.publish(exchange, [c.body for c in ordinary])
            harness.wait_for(lambda: count_rows(table) == len(ordinary), timeout=60, what="the ordinary events")
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), timeout=60, what="ordinary acks")
            baseline = harness.memory_kib(pid)

            elapsed = run_batch(svc, table, exchange, queue, cases, len(ordinary))
            after_batch = harness.memory_kib(pid)
            harness.report("hostile_input", (
                f"hostile batch: {len(cases)} bodies ({megabytes:.1f} MiB), {len(stored_cases)} stored, "
                f"{len(dropped)} dropped, all acknowledged in {elapsed:.1f} s\n"
                f"memory (VmRSS / VmHWM KiB): baseline after start-up and {len(ordinary)} events "
                f"{baseline[0]} / {baseline[1]}, after the batch {after_batch[0]} / {after_batch[1]}"))

            rows_before = count_rows(table)
            harness.publish(exchange, [after.body])
            harness.wait_for(lambda: count_rows(table) > rows_before, timeout=120,
                             what="the normal event after the batch")
            harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), timeout=120, what="its ack")
            assert svc.proc.poll() is None

            stored = stored_rows(table)
            expected = {c.want["span_id"]: c for c in ordinary + stored_cases + [after]}
            for span, case in expected.items():
                assert_same_row(stored.get(span), case.want, case.name)
            unexpected = sorted(set(stored) - set(expected))
            assert unexpected == [], f"rows of bodies that must be dropped: {unexpected!r}"
            # One line of the loop per dropped body, and no other failure.
            assert error_lines(svc.lines) == [("vigilor", UNDECODABLE)] * len(dropped)

            # The same batch once more, to show whether the memory the first
            # one left behind is reused or added to.
            elapsed = run_batch(svc, table, exchange, queue, cases, len(ordinary) + len(cases) + 1)
            again = harness.memory_kib(pid)
            harness.report("hostile_input", (
                f"the same batch again in {elapsed:.1f} s: VmRSS / VmHWM {again[0]} / {again[1]} KiB"))
    finally:
        harness.delete_amqp(exchange, queue)
