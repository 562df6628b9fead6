"""Notifications of the whole binary: events published to the real broker,
rows in the real ClickHouse, and local servers standing in for the Discord
webhook, the heartbeat monitor and (through an HTTPS proxy) the Bot API.
"""
import json

import harness
from clickhouse_support import WEBHOOK_PATH, deposit_event, failed_swap_event, start_service
from harness import HttpStub

BOT_TOKEN = "777:SECRET-bot-token"


def test_finished_deposit_reaches_the_webhook(service_env):
    with HttpStub(lambda req: (204, b"", 0)) as webhook, HttpStub() as monitor:
        env = dict(service_env, DISCORD_URL=webhook.url + WEBHOOK_PATH, HEARTBEAT_URL=monitor.url + "/beat",
                   HEARTBEAT_INTERVAL_MS="200")
        with start_service(env) as service:
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [json.dumps(deposit_event("0xabc123"))])
            post = webhook.wait_requests(1)[0]
            monitor.wait_requests(2)

            assert post["method"] == "POST"
            assert post["path"] == WEBHOOK_PATH
            assert post["headers"]["Content-Type"] == "application/json"
            message = json.loads(post["body"])
            assert list(message) == ["username", "content", "embeds"]
            assert message["username"] == "DepositIndexer"
            [embed] = message["embeds"]
            assert (embed["title"], embed["color"]) == ("Deposit Details", 3066993)
            fields = {f["name"]: f["value"] for f in embed["fields"]}
            assert [f["name"] for f in embed["fields"]] == [
                "Chain", "Event Name", "Execution Time (ms)", "", "Deposited Token Address", "Amount",
                "Veltra User Pubkey", "Trace URL", "Base tx-hash"]
            assert (fields["Chain"], fields["Amount"], fields["Event Name"]) == ("Base", "1000000", "Deposit indexed")
            assert "0xabc123" in fields["Base tx-hash"]
            # The body is the compact JSON text: no blank between tokens.
            assert post["body"] == json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode()

            assert service.matching("Failed to publish message to discord") == []
            assert service.matching("Heartbeat failed") == []
            assert monitor.requests[0]["path"] == "/beat"


def test_unreachable_webhook_is_logged_without_its_url(service_env):
    env = dict(service_env, DISCORD_URL="http://127.0.0.1:9" + WEBHOOK_PATH)
    with start_service(env) as service:
        harness.publish(env["EVENTS_EXCHANGE_NAME"],
                        [json.dumps(deposit_event("0x1")), json.dumps(deposit_event("0x2"))])
        lines = service.wait_line("Failed to publish message to discord due to: ", count=2)
        for line in lines:
            assert line.endswith("WARN vigilor::background::discord_notification_publisher: "
                                 "Failed to publish message to discord due to: Couldn't connect to server")
        output = "\n".join(service.lines + service.stderr_lines)
        assert "SECRET-webhook-token" not in output
        assert "4242" not in output


def test_unusable_chat_id_closes_the_telegram_queue(service_env):
    with HttpStub(lambda req: (204, b"", 0)) as webhook:
        env = dict(service_env, DISCORD_URL=webhook.url + WEBHOOK_PATH, TELEGRAM_CHAT_ID="-555:4:5")
        with start_service(env) as service:
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [json.dumps(failed_swap_event())])
            service.wait_line("channel closed")
            webhook.wait_requests(1)
            assert service.stderr_lines[:1] == [
                "Invalid thread ID: invalid digit found in string (InvalidDigit)"]
            assert service.matching("Starting telegram message publisher background task")
            # The service goes on: a later deposit still reaches the webhook.
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [json.dumps(deposit_event("0x3"))])
            webhook.wait_requests(2)
            assert service.proc.poll() is None


def test_telegram_goes_to_the_public_bot_api_through_the_proxy(service_env):
    # The tunnel is refused, so the send fails: one WARN line without the token.
    with HttpStub(lambda req: (403, b"", 0)) as proxy:
        with HttpStub(lambda req: (204, b"", 0)) as webhook:
            env = dict(service_env, DISCORD_URL=webhook.url + WEBHOOK_PATH, TELEGRAM_BOT_TOKEN=BOT_TOKEN,
                       https_proxy=proxy.url)
            with start_service(env) as service:
                harness.publish(env["EVENTS_EXCHANGE_NAME"], [json.dumps(failed_swap_event(8453))])
                [line] = service.wait_line("Failed to publish telegram message due to: ")
                assert line.endswith("WARN vigilor::background::telegram_message_publisher: "
                                     "Failed to publish telegram message due to: "
                                     "Failure when receiving data from the peer")
                assert [r["path"] for r in proxy.requests if r["method"] == "CONNECT"] == ["api.telegram.org:443"]
                output = "\n".join(service.lines + service.stderr_lines)
                assert "SECRET-bot-token" not in output
