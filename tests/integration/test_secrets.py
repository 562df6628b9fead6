"""The four credentials (the broker password inside the AMQP URL, the webhook
token inside the Discord URL, the bot token and the ClickHouse password) never
reach standard output or standard error, on any failure path of the real
binary.

Each credential carries a marker of plain letters, digits and dashes: no URL,
JSON or shell encoding changes such a string, so every encoded form of a
setting still contains its marker, and searching all output for the markers
(ignoring case) finds any form of a leak.
"""
import hashlib
import json
import os
import ssl
import subprocess

import pytest

import harness
from clickhouse_support import deposit_event, failed_swap_event, start_service
from harness import HttpStub, Service, Tunnel, free_port, make_tree

AMQP_PASSWORD = "MARKERamqppw7f3a"
WEBHOOK_TOKEN = "MARKERwebhooktok9c1e"
BOT_SECRET = "MARKERbotsecret2b8d"
BOT_TOKEN = "777000111:" + BOT_SECRET
CLICKHOUSE_PASSWORD = "MARKERclickhousepw5e0c"
MARKERS = [AMQP_PASSWORD, WEBHOOK_TOKEN, BOT_SECRET, CLICKHOUSE_PASSWORD]

CLICKHOUSE_USER = "vigilor_test"  # exists; the marker is not its password
UNREACHABLE_WEBHOOK = f"http://127.0.0.1:{free_port()}/api/webhooks/4242/{WEBHOOK_TOKEN}"
TLS_DIR = os.environ.get("VIGILOR_TEST_TLS_DIR", "/var/lib/vigilor-test-tls")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"  # libcurl's built-in trust store
WAIT = 120.0  # generous: the sanitizer builds are slow


def secret_env(amqp_url, **overrides):
    """A full environment with every credential set to its marker."""
    env = harness.base_env(
        INTENT_EXECUTION_AMQP_URL=amqp_url, DISCORD_URL=UNREACHABLE_WEBHOOK, TELEGRAM_BOT_TOKEN=BOT_TOKEN,
        CLICKHOUSE_USERNAME=CLICKHOUSE_USER, CLICKHOUSE_PASSWORD=CLICKHOUSE_PASSWORD,
        CLICKHOUSE_TABLE_NAME=harness.unique("secrets_events"), VIGILOR_LOG="trace")
    env.update(overrides)
    return env


def leaks(text):
    """The markers found in `text`, in any letter case."""
    folded = text.lower()
    return [m for m in MARKERS if m.lower() in folded]


def assert_no_credentials(stdout, stderr):
    for name, text in (("standard output", stdout), ("standard error", stderr)):
        found = leaks(text)
        lines = [line for line in text.splitlines() if leaks(line)]
        assert not found, f"{found} written to {name}:\n" + "\n".join(lines[:20])


def assert_service_shows_no_credentials(service):
    with service._cond:
        stdout, stderr = "\n".join(service.lines), "\n".join(service.stderr_lines)
    assert_no_credentials(stdout, stderr)


# ------------------------------------------------------------- start-up

def words():
    """The sixteen settings as command-line words, credentials as markers."""
    return [f"amqp://guest:{AMQP_PASSWORD}@127.0.0.1:5672/%2f", "ex", "q", UNREACHABLE_WEBHOOK, BOT_TOKEN, "555", "devnet", harness.CLICKHOUSE_URL,
            CLICKHOUSE_USER, CLICKHOUSE_PASSWORD, "", "events", "", "60000", "5000", "60000"]


BARE_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VIGILOR_LOG": "trace", "NO_COLOR": "1"}
CREDENTIALS = {"INTENT_EXECUTION_AMQP_URL": words()[0], "DISCORD_URL": UNREACHABLE_WEBHOOK,
               "TELEGRAM_BOT_TOKEN": BOT_TOKEN, "CLICKHOUSE_PASSWORD": CLICKHOUSE_PASSWORD}
ALL_SETTINGS = {**{k: v for k, v in harness.base_env().items() if k not in BARE_ENV}, **CREDENTIALS}


def credential_env():
    return {**BARE_ENV, **CREDENTIALS}


def dotenv(settings, tail=""):
    return "".join(f"{k}={v}\n" for k, v in settings.items()) + tail


# (words, environment, .env file, exit status, a text the output must hold).
# The help with the credentials in the environment, a missing setting and an
# option in the password's place are covered by test_config.py.
START_UP = [
    pytest.param(["--help"], BARE_ENV, dotenv(CREDENTIALS, "NETWORK=from-dotenv\n"), 0,
                 "[env: NETWORK=from-dotenv]\n", id="help-credentials-only-in-dotenv"),
    pytest.param(words()[:10] + ["-h"], credential_env(), None, 0, "[env: TELEGRAM_BOT_TOKEN]\n",
                 id="help-after-credential-words"),
    pytest.param([], {**BARE_ENV, **ALL_SETTINGS, "HEARTBEAT_INTERVAL_MS": "12x"}, None, 2,
                 "invalid value '12x' for '<HEARTBEAT_INTERVAL_MS>'", id="invalid-number-in-environment"),
    pytest.param(words()[:15] + ["0x10"], credential_env(), None, 2,
                 "invalid value '0x10' for '<AMQP_MAX_RECONNECT_DELAY_MS>'", id="invalid-number-after-credential-words"),
    pytest.param([], BARE_ENV, dotenv(ALL_SETTINGS, "AMQP_RECONNECT_DELAY_MS=-1\n"), 2,
                 "invalid value '-1' for '<AMQP_RECONNECT_DELAY_MS>'", id="invalid-number-settings-in-dotenv"),
    pytest.param(words() + ["seventeenth"], credential_env(), None, 2, "unexpected argument 'seventeenth' found",
                 id="seventeenth-word-after-credential-words"),
    pytest.param(words()[:9] + [CLICKHOUSE_PASSWORD.encode() + b"\xff"], credential_env(), None, 2,
                 "invalid UTF-8 was detected in the value for '<CLICKHOUSE_PASSWORD>'", id="password-word-not-utf8"),
    pytest.param([], {**BARE_ENV, **ALL_SETTINGS, "TELEGRAM_BOT_TOKEN": BOT_TOKEN.encode() + b"\xc3\x28"},
                 None, 2, "invalid UTF-8 was detected in the value for '<TELEGRAM_BOT_TOKEN>'",
                 id="token-variable-not-utf8"),
    pytest.param(["--", "-" + AMQP_PASSWORD], credential_env(), None, 2, "  <EVENTS_EXCHANGE_NAME>\n",
                 id="dash-credential-after-double-dash-then-missing"),
    pytest.param([], BARE_ENV, f"CLICKHOUSE_PASSWORD='{CLICKHOUSE_PASSWORD}\nnot a line {BOT_TOKEN}\n", 2,
                 "the following required arguments were not provided", id="malformed-dotenv-holding-credentials"),
] + [
    # An option word where a credential belongs is not repeated, whichever
    # credential it is and in whichever form.
    pytest.param(words()[:position] + [option], credential_env(), None, 2,
                 f"unexpected argument found where <{name}> was expected", id=f"option-in-place-of-{label}")
    for position, name, label, option in [
        (0, "INTENT_EXECUTION_AMQP_URL", "amqp-url", "-" + AMQP_PASSWORD),
        (0, "INTENT_EXECUTION_AMQP_URL", "amqp-url-long-form", f"--amqp-url=amqp://guest:{AMQP_PASSWORD}@h/"),
        (3, "DISCORD_URL", "webhook", "--" + WEBHOOK_TOKEN),
        (4, "TELEGRAM_BOT_TOKEN", "bot-token", "-" + BOT_TOKEN),
        (4, "TELEGRAM_BOT_TOKEN", "bot-token-long-form", "--telegram-bot-token=" + BOT_TOKEN),
        (9, "CLICKHOUSE_PASSWORD", "clickhouse-password", "-" + CLICKHOUSE_PASSWORD),
    ]
]


@pytest.mark.parametrize("args,env,dotenv_text,status,expected", START_UP)
def test_start_up_output_never_shows_credentials(args, env, dotenv_text, status, expected):
    result = subprocess.run([harness.VIGILOR_BIN, *args], env=env, cwd=make_tree(dotenv_text), capture_output=True,
                            timeout=60)
    stdout, stderr = result.stdout.decode("utf-8", "replace"), result.stderr.decode("utf-8", "replace")
    assert result.returncode == status, stderr
    assert expected in (stdout if status == 0 else stderr)
    assert_no_credentials(stdout, stderr)


# ---------------------------------------------------------- the broker

def tls_ca():
    ca = os.path.join(TLS_DIR, "ca.pem")
    return ca if os.path.exists(ca) else None


# (AMQP URL, extra environment, the failure's cause that must be logged).
BROKER_FAILURES = [
    pytest.param(f"amqp://vigilor:{AMQP_PASSWORD}@127.0.0.1:{free_port()}/%2f", {}, "a socket error occurred",
                 id="nothing-listens"),
    pytest.param(f"amqp://guest:{AMQP_PASSWORD}@127.0.0.1:5672/%2f", {}, "403 ACCESS_REFUSED",
                 id="login-refused"),
    pytest.param(f"amqp://guest:{AMQP_PASSWORD}%2F%40%3A@127.0.0.1:5672/%2f", {}, "403 ACCESS_REFUSED",
                 id="login-refused-percent-encoded-password"),
    pytest.param(f"amqps://guest:{AMQP_PASSWORD}@localhost:5671/%2f", {"SSL_CERT_FILE": tls_ca() or "/nonexistent"},
                 "403 ACCESS_REFUSED", id="login-refused-over-tls",
                 marks=pytest.mark.skipif(tls_ca() is None, reason="the broker's test CA is not installed")),
    pytest.param(f"amqps://guest:{AMQP_PASSWORD}@127.0.0.1:5672/%2f", {}, "SSL handshake failed",
                 id="tls-to-a-plain-listener"),
    pytest.param(f"amqp://guest:{AMQP_PASSWORD}@127.0.0.1:port/%2f", {"TELEGRAM_CHAT_ID": "-555:x"},
                 "the broker URL is not a valid amqp or amqps URL", id="url-not-valid-and-chat-not-valid"),
    pytest.param(f"amqp://guest:{AMQP_PASSWORD}@127.0.0.1/%2f/extra", {},
                 "the broker URL is not a valid amqp or amqps URL", id="url-with-extra-path"),
]


@pytest.mark.parametrize("url,extra,cause", BROKER_FAILURES)
def test_broker_failures_never_show_the_password(url, extra, cause):
    env = secret_env(url, AMQP_RECONNECT_DELAY_MS="50", AMQP_MAX_RECONNECT_DELAY_MS="100", **extra)
    with Service(env) as service:
        service.wait_line("Attempting to reconnect in ", timeout=WAIT, count=3)
        assert service.matching(cause), service.lines[-20:]
        assert service.matching("Successfully connected") == []
    assert_service_shows_no_credentials(service)


# ------------------------------------------------------ events flowing

@pytest.fixture(scope="module")
def broker_user():
    """A broker user whose password is the marker: the service consumes with it."""
    name = harness.unique("vigilor_secrets")
    harness.rabbitmqctl("add_user", name, AMQP_PASSWORD)
    try:
        harness.rabbitmqctl("set_permissions", "-p", "/", name, ".*", ".*", ".*")
        yield name
    finally:
        harness.rabbitmqctl("delete_user", name)


def user_url(user):
    return f"amqp://{user}:{AMQP_PASSWORD}@127.0.0.1:5672/%2f"


@pytest.fixture
def cleanup():
    """Removes the exchanges and queues of the environments handed to it."""
    envs = []
    yield envs.append
    for env in envs:
        harness.delete_amqp(env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"])


def close_connections_of(user):
    """Has the broker close every connection of `user`; returns how many."""
    listed = [line.split("\t") for line in harness.rabbitmqctl("list_connections", "user", "pid").splitlines()]
    pids = [row[1] for row in listed if len(row) == 2 and row[0] == user]
    for pid in pids:
        harness.rabbitmqctl("close_connection", pid, "closed by test")
    return len(pids)


def test_refused_everywhere_while_events_flow(broker_user, cleanup):
    """ClickHouse refuses the password, the webhook cannot be reached, the
    proxy refuses the tunnel to the Bot API, then the broker closes the
    connection: every failure line is written, none shows a credential."""
    proxy = HttpStub(lambda req: (403, b"", 0))  # refuses every tunnel
    try:
        env = secret_env(user_url(broker_user), https_proxy=proxy.url, AMQP_RECONNECT_DELAY_MS="100")
        cleanup(env)
        with start_service(env, timeout=WAIT) as service:
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [
                json.dumps(deposit_event("0xdeposit")), json.dumps(failed_swap_event(8453)), "not an event"])
            service.wait_line("Failed to deserialize payload data into GenericOtelEventPayload", timeout=WAIT)
            inserts = service.wait_line("Failed to insert event into ClickHouse: ", timeout=WAIT, count=2)
            assert all("Wrong password for user vigilor_test" in line for line in inserts), inserts
            service.wait_line("Failed to publish message to discord due to: Couldn't connect to server",
                              timeout=WAIT, count=2)
            service.wait_line("Failed to publish telegram message due to: ", timeout=WAIT)
            assert [r["path"] for r in proxy.requests if r["method"] == "CONNECT"] == ["api.telegram.org:443"]

            harness.wait_for(lambda: close_connections_of(broker_user), timeout=WAIT,
                             what="the service's broker connections")
            service.wait_line("Consumer stream ended. Connection may have been closed by broker.", timeout=WAIT)
            service.wait_line("Successfully connected to AMQP broker", timeout=WAIT, count=2)
        assert_service_shows_no_credentials(service)
    finally:
        proxy.close()


def misbehaving_webhook(req):
    """The answer of a stand-in webhook by the transaction hash in the posted
    message; every answer that carries text echoes the whole request
    (request line with the token, headers, body)."""
    request = req["raw"]
    echo = request.replace(b"\r\n", b" | ")
    if b"0xclose" in request:
        return b""  # closed without a reply
    if b"0xgarbage" in request:
        return b"NOT HTTP " + echo + b"\r\n\r\n"
    if b"0xredirect" in request:
        first = request.split(b" ")[1]
        return (b"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:9" + first +
                b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    status = b"500 Internal Server Error" if b"0xstatus" in request else b"200 OK"
    announced = len(echo) + (1000 if b"0xtruncated" in request else 0)
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: " +
            str(announced).encode() + b"\r\nConnection: close\r\n\r\n" + echo)


def test_webhook_answering_errors(broker_user, cleanup):
    """Refusals, garbage and broken replies that echo the webhook token."""
    webhook = HttpStub(misbehaving_webhook)
    try:
        env = secret_env(user_url(broker_user), DISCORD_URL=f"{webhook.url}/api/webhooks/4242/{WEBHOOK_TOKEN}")
        cleanup(env)
        with start_service(env, timeout=WAIT) as service:
            kinds = ["0xclose", "0xgarbage", "0xstatus", "0xredirect", "0xtruncated"]
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [json.dumps(deposit_event(k)) for k in kinds])
            webhook.wait_requests(len(kinds), timeout=WAIT)
            assert all(WEBHOOK_TOKEN.encode() in r["raw"] for r in webhook.requests)
            # Batches are handled one after the other: once the WARN line of a
            # later message is written, every earlier batch has been logged.
            harness.publish(env["EVENTS_EXCHANGE_NAME"], [json.dumps(deposit_event("0xclose-last"))])
            service.wait_line("Failed to publish message to discord due to: ", timeout=WAIT, count=3)
            service.wait_line("Failed to insert event into ClickHouse: ", timeout=WAIT, count=len(kinds) + 1)
        assert_service_shows_no_credentials(service)
    finally:
        webhook.close()


# ------------------------------------------------- a stand-in Bot API

def trace_id(account):
    return hashlib.md5((account + "swap").encode()).hexdigest()


def refusal(status, description, **parameters):
    reply = {"ok": False, "error_code": status, "description": description}
    if parameters:
        reply["parameters"] = parameters
    return status, json.dumps(reply).encode()


# Each refusal names the token in another form; the text that must reach the
# WARN line proves that the refusal was read.
BOT_API_REFUSALS = {
    "acct-full-token": (refusal(401, f"Unauthorized: token {BOT_TOKEN} is not valid"), "Unauthorized: token"),
    "acct-encoded-path": (refusal(404, f"Not Found: /bot{BOT_TOKEN.replace(':', '%3A')}/sendMessage"),
                          "Not Found: /bot"),
    "acct-secret-only": (refusal(403, f"Forbidden: the secret {BOT_SECRET} was revoked"), "Forbidden: the secret"),
    "acct-html-page": ((404, f"<html>no route /bot{BOT_TOKEN}/sendMessage</html>".encode()),
                       "Invalid Bot API reply (HTTP status 404)"),
    "acct-rate-limit": (refusal(429, f"Too Many Requests for {BOT_TOKEN}", retry_after=3), "Retry after 3 seconds"),
}


class StandInBotApi:
    """An HTTPS server with a certificate for api.telegram.org from a CA of its
    own, reached through a proxy that tunnels every CONNECT to it. Requests
    are answered with the refusal chosen by the trace id in the text."""

    def __init__(self, directory):
        self.ca = os.path.join(directory, "ca.pem")
        cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
        self._make_certificates(directory, cert, key)
        by_trace = {trace_id(account): reply for account, (reply, _) in BOT_API_REFUSALS.items()}

        def refuse(req):
            text = json.loads(req["body"])["text"]
            status, body = next((r for t, r in by_trace.items() if t in text), (400, b"{}"))
            return status, body, 0, {"Content-Type": "application/json"}

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = HttpStub(refuse, tls=context)
        self.proxy = HttpStub(lambda req: Tunnel(("127.0.0.1", self.server.port)))

    @staticmethod
    def _make_certificates(directory, cert, key):
        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory, timeout=60)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=stand-in Bot API CA", "-keyout", "ca.key",
                "-out", "ca.pem")
        openssl("req", *ec, "-subj", "/CN=api.telegram.org", "-keyout", key, "-out", "server.csr")
        with open(os.path.join(directory, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:api.telegram.org\n")
        openssl("x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-extfile", "san.ext", "-out", cert)

    def close(self):
        self.proxy.close()
        self.server.close()


@pytest.fixture
def trusting_service(monkeypatch, tmp_path):
    """Runs the service in a private mount namespace whose system trust store
    (libcurl's bundle) also holds `ca`. The machine's own store is untouched,
    and the service gains no setting: it still talks to api.telegram.org."""
    probe = subprocess.run(["unshare", "-m", "mount", "--bind", BUNDLE, BUNDLE], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: " + probe.stderr.decode(errors="replace").strip())

    def run(env, ca):
        bundle = tmp_path / "bundle.pem"
        with open(BUNDLE) as system, open(ca) as extra:
            bundle.write_text(system.read() + extra.read())
        wrapper = tmp_path / "vigilor-trusting"
        wrapper.write_text(
            "#!/bin/sh\n"
            f"exec unshare -m sh -c 'mount --bind \"$0\" {BUNDLE} && exec \"$@\"' "
            f"'{bundle}' '{harness.VIGILOR_BIN}' \"$@\"\n")
        wrapper.chmod(0o755)
        monkeypatch.setattr(harness, "VIGILOR_BIN", str(wrapper))
        return start_service(env, timeout=WAIT)

    return run


def test_bot_api_refusals_echoing_the_token(broker_user, cleanup, trusting_service, tmp_path):
    """The real binary reaches a stand-in Bot API whose refusals name the
    token in several forms; the WARN lines carry the refusals, not the token."""
    api = StandInBotApi(str(tmp_path))
    try:
        env = secret_env(user_url(broker_user), https_proxy=api.proxy.url)
        cleanup(env)
        events = []
        for account in BOT_API_REFUSALS:
            event = failed_swap_event(8453)
            event["attributes"]["request_account_address"] = account
            events.append(json.dumps(event))
        with trusting_service(env, api.ca) as service:
            harness.publish(env["EVENTS_EXCHANGE_NAME"], events)
            lines = service.wait_line("Failed to publish telegram message due to: ", timeout=WAIT,
                                      count=len(events))
            service.wait_line("Failed to publish message to discord due to: ", timeout=WAIT, count=len(events))
            service.wait_line("Failed to insert event into ClickHouse: ", timeout=WAIT, count=len(events))
        assert {r["path"] for r in api.proxy.requests if r["method"] == "CONNECT"} == {"api.telegram.org:443"}
        assert [r["path"] for r in api.server.requests if r["method"] == "POST"] == \
            [f"/bot{BOT_TOKEN}/sendMessage"] * len(events)
        for _, shown in BOT_API_REFUSALS.values():
            assert any(shown in line for line in lines), (shown, lines)
        assert_service_shows_no_credentials(service)
    finally:
        api.close()
