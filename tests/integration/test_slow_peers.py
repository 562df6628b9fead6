"""Peers that hang or cannot be used, against the whole binary with the real
broker and ClickHouse: a Discord webhook and a heartbeat monitor that take
requests and never answer until the test lets them, and a Telegram chat id
that the publisher cannot read. None of them may hold up a single
acknowledgement or insert.
"""
import json
import time

import pytest

import harness
from clickhouse_support import (WEBHOOK_PATH, body, count_rows, deposit_attributes, deposit_event, event,
                                failed_swap_event, intent_attributes, stored_rows)
from harness import HttpStub, Service, queue_counts, wait_for

DISCORD = "vigilor::background::discord_notification_publisher: "
HEARTBEAT = "vigilor::background::heartbeat: "
DISCORD_TIMEOUT_LINE = "WARN " + DISCORD + "Failed to publish message to discord due to: Timeout was reached"
HEARTBEAT_TIMEOUT_LINE = "ERROR " + HEARTBEAT + "Heartbeat failed due to: Timeout was reached"
CHANNEL_CLOSED_LINE = "ERROR vigilor::processor: Failed to send telegram message to publisher due to: channel closed"
UNDECODABLE_LINE = "Failed to deserialize payload data into GenericOtelEventPayload"

# The service gives up on a webhook post or a ping after 30 s; a slow build
# adds its own delays on top.
GIVE_UP_WAIT = 120.0
# Ordinary events published while the peers hang. All of them must be stored
# well within the service's 30 s bound on the hung post, also in a sanitizer
# build.
ORDINARY = 300


def held_peer():
    """A stand-in that reads whole requests but sends no byte back until
    `release()`; from then on it answers every request, held or new, "204 No
    Content" at once. A held request whose client closed the connection is
    recorded as abandoned."""
    return HttpStub(lambda req: (204, b"", 0), hold=True)


def wait_until(peer, predicate, what):
    """Waits until `predicate` holds for the requests `peer` has recorded;
    returns its value."""
    return wait_for(lambda: predicate(peer.snapshot()), timeout=GIVE_UP_WAIT, interval=0.05, what=what)


def tx_hash(post):
    """The tx hash of the deposit that a posted Discord message describes."""
    fields = {f["name"]: f["value"] for f in json.loads(post["body"])["embeds"][0]["fields"]}
    [link] = [v for k, v in fields.items() if k.endswith(" tx-hash")]
    return link.rsplit("/", 1)[1]


def test_hanging_webhook_and_monitor_hold_up_no_ack_or_insert(service_env):
    env = service_env
    table, queue_name = env["CLICKHOUSE_TABLE_NAME"], env["EVENTS_QUEUE_NAME"]
    with held_peer() as webhook, held_peer() as monitor:
        env = dict(env, DISCORD_URL=webhook.url + WEBHOOK_PATH, HEARTBEAT_URL=monitor.url + "/beat",
                   HEARTBEAT_INTERVAL_MS="2000")
        with Service(env) as service:
            service.wait_line("Successfully connected to AMQP broker")
            # The first ping was sent at start and is held.
            wait_until(monitor, lambda reqs: len(reqs) == 1, "the first ping")

            # One deposit makes a batch of one; its post is held.
            first = deposit_event("0xhang000")
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [json.dumps(first)])
            wait_until(webhook, lambda reqs: len(reqs) == 1, "the first webhook post")

            # While both peers hang: more deposits (each always posted) among
            # a few hundred ordinary events.
            deposits = [deposit_event(f"0xhang{i:03d}") for i in range(1, 21)]
            ordinary = [body(event("IntentEngine", harness.unique("plain")))
                        for _ in range(ORDINARY)]
            bodies = [json.dumps(d) for d in deposits] + ordinary
            bodies = bodies[::2] + bodies[1::2]  # deposits spread among the others
            published_at = time.monotonic()
            harness.publish(env["EVENTS_EXCHANGE_NAME"], bodies)
            total = 1 + len(bodies)
            wait_for(lambda: count_rows(table) == total, timeout=GIVE_UP_WAIT, interval=0.05,
                     what=f"{total} rows stored")
            stored_while_hung = time.monotonic() - published_at
            wait_for(lambda: queue_counts(queue_name) == (0, 0), timeout=GIVE_UP_WAIT, interval=0.2,
                     what=f"{total} events acknowledged")

            # Everything is stored and acknowledged while the first post and
            # the first ping are still held: neither peer has answered
            # anything, and the publisher is still waiting on its batch of one.
            [post] = webhook.snapshot()
            assert (post["method"], post["path"]) == ("POST", WEBHOOK_PATH)
            assert (post["answered"], post["abandoned"]) == (None, None)
            assert tx_hash(post) == "0xhang000"
            [ping] = monitor.snapshot()
            assert (ping["method"], ping["path"], ping["answered"], ping["abandoned"]) == ("GET", "/beat", None, None)
            assert service.matching("Failed to publish message to discord") == []
            assert service.matching("Heartbeat failed") == []
            expected_spans = {first["span_id"]} | {d["span_id"] for d in deposits} | {
                json.loads(b)["span_id"] for b in ordinary}
            assert set(stored_rows(table)) == expected_spans

            # The heartbeat gives up on its ping, logs it, and pings again
            # after the pause; the released monitor answers that one.
            [line] = service.wait_line("Heartbeat failed", timeout=GIVE_UP_WAIT)
            assert line.endswith(HEARTBEAT_TIMEOUT_LINE)
            ping_gave_up = time.monotonic() - ping["time"]
            monitor.release()
            pings = wait_until(monitor, lambda reqs: any(r["answered"] for r in reqs[1:]) and reqs,
                               "a later ping answered")
            assert pings[0]["abandoned"] is not None and pings[0]["answered"] is None
            # Pings never overlap: the next one began after the client had
            # dropped the hung one.
            assert pings[1]["time"] >= pings[0]["abandoned"]

            # The Discord publisher gives up on its post (one WARN line, no
            # trace of the URL) and goes on with the next batch: the other 20
            # deposits, which the released webhook answers.
            [line] = service.wait_line("Failed to publish message to discord", timeout=GIVE_UP_WAIT)
            assert line.endswith(DISCORD_TIMEOUT_LINE)
            post_gave_up = time.monotonic() - post["time"]
            webhook.release()
            wait_until(webhook, lambda reqs: len([r for r in reqs if r["answered"]]) == len(deposits),
                       "the queued deposits posted and answered")

            # Later messages are posted and answered as usual. The same number
            # of ordinary events goes along, for a comparison with the run
            # above while the peers hung.
            later = [deposit_event(f"0xlate{i}") for i in range(3)]
            bodies = [json.dumps(d) for d in later] + [
                body(event("IntentEngine", harness.unique("plain")))
                for _ in range(len(bodies) - len(later))]
            published_at = time.monotonic()
            harness.publish(env["EVENTS_EXCHANGE_NAME"], bodies)
            wait_for(lambda: count_rows(table) == total + len(bodies), timeout=GIVE_UP_WAIT, interval=0.05,
                     what="the later events stored")
            stored_while_answered = time.monotonic() - published_at
            total += len(bodies)
            posts = wait_until(
                webhook,
                lambda reqs: len([r for r in reqs if r["answered"]]) == len(deposits) + len(later) and reqs,
                "the later deposits posted and answered")
            wait_for(lambda: queue_counts(queue_name) == (0, 0), timeout=GIVE_UP_WAIT, interval=0.2,
                     what="the later events acknowledged")

            assert posts[0]["abandoned"] is not None and posts[0]["answered"] is None
            # The post that timed out is lost, not sent again; every other
            # deposit was posted exactly once.
            assert sorted(tx_hash(p) for p in posts) == sorted(
                [first["attributes"]["external_chain_tx_hash"]]
                + [d["attributes"]["external_chain_tx_hash"] for d in deposits + later])
            assert len(service.matching("Failed to publish message to discord")) == 1
            assert len(service.matching("Heartbeat failed")) == 1
            output = "\n".join(service.lines + service.stderr_lines)
            assert WEBHOOK_PATH not in output
            assert f"127.0.0.1:{webhook.port}" not in output
            assert service.proc.poll() is None
            n = len(bodies)
            harness.report("slow_peers", (
                f"slow_peers: {n} events published and stored in {stored_while_hung:.1f} s "
                f"({n / stored_while_hung:.0f}/s) while webhook and monitor hung, in {stored_while_answered:.1f} s "
                f"({n / stored_while_answered:.0f}/s) once they answered; hung post given up after "
                f"{post_gave_up:.1f} s, hung ping after {ping_gave_up:.1f} s (as seen by the test)"))


# One round of events for the Telegram test: (event, makes a Telegram alert,
# makes a Discord post). Alerts are for failed swap and withdrawal executions
# of the intent engine on chains 42161 and 8453, whether the event ends its
# trace or not.
def telegram_round():
    def span():
        return harness.unique("tg")

    def intent(name, chain, error, terminating, attributes="intent"):
        attrs = intent_attributes(harness.unique("acct"), "Swap", chain) if attributes == "intent" else attributes
        return event("IntentEngine", span(), name, error=error, terminating=terminating, attributes=attrs)

    swap = failed_swap_event(42161)
    swap["span_id"] = span()
    return [
        (swap, True, True),
        (intent("Execute Withdrawal on Chain", 8453, "out of gas", False), True, False),
        (intent("Execute Swap on Chain (retry 2)", 8453, "", True), True, True),
        (intent("Execute Swap on Chain", 1, "execution reverted", True), False, True),
        (intent("Execute Swap on Chain", 42161, None, True), False, False),
        (intent("execute swap on chain", 42161, "execution reverted", False), False, False),
        (intent("Execute Swap on Chain", 42161, "execution reverted", False, attributes=None), False, False),
        (event("DepositIndexer", span(), "Execute Swap on Chain", error="rejected", terminating=True,
               attributes=deposit_attributes("0xdep", 42161)), False, True),
        (event("IntentEngine", span()), False, False),
    ]


@pytest.mark.parametrize("chat_id, failure", [
    ("not-a-number", "Invalid chat ID: invalid digit found in string (InvalidDigit)"),
    ("-555:2147483648", "Invalid thread ID: number too large to fit in target type (PosOverflow)"),
], ids=["not-a-number", "thread-overflow"])
def test_unusable_chat_id_fails_each_alert_and_nothing_else(service_env, chat_id, failure):
    rounds = [telegram_round() for _ in range(30)]
    cases = [case for r in rounds for case in r]
    alerts = sum(1 for _, alert, _ in cases if alert)
    discord_posts = sum(1 for _, _, post in cases if post)
    table, queue_name = service_env["CLICKHOUSE_TABLE_NAME"], service_env["EVENTS_QUEUE_NAME"]
    with harness.HttpStub(lambda req: (204, b"", 0)) as webhook:
        env = dict(service_env, DISCORD_URL=webhook.url + WEBHOOK_PATH, TELEGRAM_CHAT_ID=chat_id)
        with Service(env) as service:
            service.wait_line("Successfully connected to AMQP broker")
            wait_for(lambda: service.stderr_lines, what="the publisher's failure line")
            assert service.stderr_lines == [failure]

            harness.publish(env["EVENTS_EXCHANGE_NAME"], [json.dumps(ev) for ev, _, _ in cases])
            wait_for(lambda: count_rows(table) == len(cases) and queue_counts(queue_name) == (0, 0),
                     timeout=GIVE_UP_WAIT, interval=0.2, what=f"{len(cases)} rows stored and acknowledged")
            # An undecodable body, sent once everything above is acknowledged:
            # its line comes after every line of the events above.
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [b"not an event"])
            service.wait_line(UNDECODABLE_LINE, timeout=GIVE_UP_WAIT)

            lines = service.matching("Failed to send telegram message to publisher")
            assert len(lines) == alerts
            assert all(line.endswith(CHANNEL_CLOSED_LINE) for line in lines)
            assert set(stored_rows(table)) == {ev["span_id"] for ev, _, _ in cases}
            for needle in ("Failed to insert event", "Failed to send discord message", "Failed to ACK",
                           "Failed to publish telegram message"):
                assert service.matching(needle) == []
            # The Discord side runs on as usual.
            webhook.wait_requests(discord_posts, timeout=GIVE_UP_WAIT)
            wait_for(lambda: queue_counts(queue_name) == (0, 0), what="the undecodable body acknowledged")
            assert len(webhook.requests) == discord_posts
            assert service.stderr_lines == [failure]
            assert service.proc.poll() is None
