"""Settings, the .env file and the log output, observed on the real binary.

Parse failures and the help end the process at once; the other tests let the
service run against a broker address that refuses connections and read what
it writes, then kill it.
"""
import os
import re
import subprocess
import tempfile

import pytest

from harness import VIGILOR_BIN, Service, base_env, make_tree

LOG_LINE_START = re.compile(r"^\d{4}-\d\d-\d\dT\S+Z +(ERROR|WARN|INFO|DEBUG|TRACE) ")
UNREACHABLE_AMQP_URL = "amqp://guest:guest@127.0.0.1:1/%2f"

REQUIRED = [
    "INTENT_EXECUTION_AMQP_URL", "EVENTS_EXCHANGE_NAME", "EVENTS_QUEUE_NAME", "DISCORD_URL",
    "TELEGRAM_BOT_TOKEN", "TELEGRAM_CHAT_ID", "NETWORK", "CLICKHOUSE_URL", "CLICKHOUSE_USERNAME",
    "CLICKHOUSE_PASSWORD", "CLICKHOUSE_DATABASE", "CLICKHOUSE_TABLE_NAME",
]
OPTIONAL = ["HEARTBEAT_URL", "HEARTBEAT_INTERVAL_MS", "AMQP_RECONNECT_DELAY_MS", "AMQP_MAX_RECONNECT_DELAY_MS"]

USAGE = ("Usage: vigilor " + " ".join(f"<{n}>" for n in REQUIRED) + " " + " ".join(f"[{n}]" for n in OPTIONAL))
DASH_TIP = "  tip: to pass a value that begins with '-', put '--' before it\n\n"

SECRETS = {
    "INTENT_EXECUTION_AMQP_URL": "amqp://user:amqp-secret-pw@127.0.0.1:1/%2f",
    "DISCORD_URL": "https://discord.example/api/webhooks/1/discord-secret-token",
    "TELEGRAM_BOT_TOKEN": "123:telegram-secret-token",
    "CLICKHOUSE_PASSWORD": "clickhouse-secret-pw",
}

TWELVE_WORDS = ["amqp://w", "ex", "q", "https://d", "t", "1", "devnet", "http://c", "u", "p", "db", "tbl"]


def failure(what, tip=""):
    return f"error: {what}\n\n{tip}{USAGE}\n\nFor more information, try '--help'.\n".encode()


def invalid(text, name, reason="invalid digit found in string"):
    return failure(f"invalid value '{text}' for '<{name}>': {reason}")


def minimal_env(**extra):
    """No settings at all; INFO on, so that any log line would show."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VIGILOR_LOG": "info", "NO_COLOR": "1"}
    env.update(extra)
    return env


def run_to_exit(args, env, argv0=None):
    cwd = tempfile.mkdtemp(prefix="vigilor-config-")
    return subprocess.run([VIGILOR_BIN if argv0 is None else argv0, *args], executable=VIGILOR_BIN, env=env, cwd=cwd,
                          capture_output=True, timeout=60)


# ------------------------------------------------------------ parse failures

FAILURES = [
    pytest.param([], minimal_env(),
                 failure("the following required arguments were not provided:\n"
                         + "\n".join(f"  <{n}>" for n in REQUIRED)),
                 id="nothing-given-names-all-twelve"),
    pytest.param([], {**base_env(EVENTS_QUEUE_NAME=None, NETWORK=None), "network": "devnet"},
                 failure("the following required arguments were not provided:\n  <EVENTS_QUEUE_NAME>\n  <NETWORK>"),
                 id="missing-named-lower-case-variable-supplies-nothing"),
    pytest.param(TWELVE_WORDS + ["", "1", "2", "3", "seventeenth"], minimal_env(),
                 failure("unexpected argument 'seventeenth' found"), id="seventeen-words"),
    pytest.param(["amqp://w", "-x"], minimal_env(),
                 failure("unexpected argument '-x' found", DASH_TIP), id="unknown-option"),
    pytest.param(["amqp://w", "--version"], minimal_env(),
                 failure("unexpected argument '--version' found", DASH_TIP), id="no-version-option"),
    pytest.param(["amqp://w", "-V"], minimal_env(),
                 failure("unexpected argument '-V' found", DASH_TIP), id="no-short-version-option"),
    pytest.param(TWELVE_WORDS + ["", "1", "-1"], minimal_env(),
                 failure("unexpected argument '-1' found", DASH_TIP), id="minus-one-word-is-an-option"),
    pytest.param(TWELVE_WORDS + ["", "1", "--", "-1"], minimal_env(),
                 invalid("-1", "AMQP_RECONNECT_DELAY_MS"), id="minus-one-after-double-dash-is-invalid"),
    pytest.param(TWELVE_WORDS[:9] + ["-pw-looks-like-option"], minimal_env(),
                 failure("unexpected argument found where <CLICKHOUSE_PASSWORD> was expected "
                         "(not shown, as that setting is a credential)", DASH_TIP),
                 id="option-word-in-password-place-not-shown"),
    pytest.param(TWELVE_WORDS[:6] + [b"dev\xffnet"], minimal_env(),
                 failure("invalid UTF-8 was detected in the value for '<NETWORK>'"), id="word-not-utf8"),
    pytest.param([], {**base_env(), "CLICKHOUSE_TABLE_NAME": b"t\xc3\x28"},
                 failure("invalid UTF-8 was detected in the value for '<CLICKHOUSE_TABLE_NAME>'"),
                 id="variable-not-utf8"),
    pytest.param([], base_env(HEARTBEAT_INTERVAL_MS=""),
                 invalid("", "HEARTBEAT_INTERVAL_MS", "cannot parse integer from empty string"),
                 id="empty-interval-although-defaulted"),
    pytest.param([], base_env(AMQP_RECONNECT_DELAY_MS="18446744073709551616"),
                 invalid("18446744073709551616", "AMQP_RECONNECT_DELAY_MS", "number too large to fit in target type"),
                 id="above-u64"),
] + [
    pytest.param([], base_env(AMQP_MAX_RECONNECT_DELAY_MS=text), invalid(text, "AMQP_MAX_RECONNECT_DELAY_MS"),
                 id=f"invalid-unsigned-{label}")
    for label, text in [("minus", "-1"), ("space-before", " 7"), ("space-after", "7 "), ("separator", "1_000"),
                        ("hex", "0x10"), ("exponent", "1e3")]
]


@pytest.mark.parametrize("args,env,stderr", FAILURES)
def test_parse_failure_exits_2_with_message_and_no_output(args, env, stderr):
    result = run_to_exit(args, env)
    assert result.returncode == 2
    assert result.stderr == stderr
    assert result.stdout == b""


def test_parse_failure_never_shows_credentials():
    env = {**minimal_env(), **SECRETS}
    result = run_to_exit([], env)
    assert result.returncode == 2
    assert result.stderr == failure("the following required arguments were not provided:\n" + "\n".join(
        f"  <{n}>" for n in REQUIRED if n not in SECRETS))


# ---------------------------------------------------------------------- help

def test_help_with_empty_environment():
    result = run_to_exit(["--help"], minimal_env())
    assert result.returncode == 0
    assert result.stderr == b""
    lines = result.stdout.decode().split("\n")
    assert lines[0] == USAGE
    assert lines[1:3] == ["", "Arguments:"]
    assert lines[3] == "  <INTENT_EXECUTION_AMQP_URL>    [env: INTENT_EXECUTION_AMQP_URL]"
    assert lines[9] == "  <NETWORK>                      [env: NETWORK=]"
    assert lines[15] == "  [HEARTBEAT_URL]                [env: HEARTBEAT_URL=] [default: ]"
    assert lines[16] == "  [HEARTBEAT_INTERVAL_MS]        [env: HEARTBEAT_INTERVAL_MS=] [default: 60000]"
    assert lines[17] == "  [AMQP_RECONNECT_DELAY_MS]      [env: AMQP_RECONNECT_DELAY_MS=] [default: 5000]"
    assert lines[18] == "  [AMQP_MAX_RECONNECT_DELAY_MS]  [env: AMQP_MAX_RECONNECT_DELAY_MS=] [default: 60000]"
    assert lines[19:] == ["", "Options:", "  -h, --help  Print help", ""]


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["amqp://w", "ex", "--help", "-x"]],
                         ids=["short", "long", "after-values-before-an-error"])
def test_help_shows_variables_but_not_credentials(args):
    env = {**minimal_env(), **SECRETS, "NETWORK": "devnet", "AMQP_RECONNECT_DELAY_MS": "not-a-number"}
    result = run_to_exit(args, env)
    assert result.returncode == 0
    assert result.stderr == b""
    help_text = result.stdout.decode()
    for name in SECRETS:
        assert f"[env: {name}]" in help_text
    for value in SECRETS.values():
        assert value not in help_text
    assert "[env: NETWORK=devnet]\n" in help_text
    assert "[env: AMQP_RECONNECT_DELAY_MS=not-a-number] [default: 5000]\n" in help_text


@pytest.mark.parametrize("argv0, program", [
    ("/some/where/vigilor-canary", "vigilor-canary"),
    ("/some/where/vigilor-canary//", "vigilor-canary"),
    ("/", "vigilor"),
    ("", "vigilor"),
], ids=["path", "trailing-slashes", "root", "empty"])
def test_help_names_the_program_by_its_last_path_component(argv0, program):
    result = run_to_exit(["--help"], minimal_env(), argv0=argv0)
    assert result.returncode == 0
    assert result.stdout.decode().split("\n")[0] == USAGE.replace("Usage: vigilor ", f"Usage: {program} ")


# ----------------------------------------------------- the running service

class RawService(Service):
    """Service whose collected lines keep the colour escapes."""

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()


def first_reconnect_line(service):
    return service.wait_line("Attempting to reconnect in ")[0]


ALL_SETTINGS_DOTENV = "".join(f"{k}={v}\n" for k, v in base_env(
    INTENT_EXECUTION_AMQP_URL=UNREACHABLE_AMQP_URL, VIGILOR_LOG=None, NO_COLOR=None, PATH=None).items())

# Which value of amqp_reconnect_delay_ms wins: it shows in the first
# reconnect line.
DELAY_CASES = [
    pytest.param([UNREACHABLE_AMQP_URL] + TWELVE_WORDS[1:] + ["", "60000", "150"],
                 {"AMQP_RECONNECT_DELAY_MS": "999"}, None, 150, id="word-wins-over-variable"),
    pytest.param([], {"AMQP_RECONNECT_DELAY_MS": "250"}, None, 250, id="variable-used-without-word"),
    pytest.param([], {}, None, 5000, id="default-without-word-or-variable"),
    pytest.param([], {"AMQP_RECONNECT_DELAY_MS": "+0040"}, None, 40, id="plus-and-leading-zeros"),
    pytest.param([], {}, "AMQP_RECONNECT_DELAY_MS=321\n", 321, id="dotenv-in-parent-directory"),
    pytest.param([], {"AMQP_RECONNECT_DELAY_MS": "123"}, "AMQP_RECONNECT_DELAY_MS=321\n", 123,
                 id="environment-wins-over-dotenv"),
    pytest.param([], None, ALL_SETTINGS_DOTENV + "AMQP_RECONNECT_DELAY_MS=77\nVIGILOR_LOG=info\n", 77,
                 id="every-setting-from-dotenv"),
]


@pytest.mark.parametrize("args,env_extra,dotenv,delay", DELAY_CASES)
def test_which_value_wins(args, env_extra, dotenv, delay):
    if env_extra is None:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1"}
    elif args:
        env = {**minimal_env(), **env_extra}
    else:
        env = {**base_env(INTENT_EXECUTION_AMQP_URL=UNREACHABLE_AMQP_URL), **env_extra}
    with Service(env, args=args, cwd=make_tree(dotenv)) as service:
        service.wait_line("vigilor: Establishing AMQP connection...")
        assert first_reconnect_line(service).endswith(f" INFO vigilor: Attempting to reconnect in {delay} ms...")


@pytest.mark.parametrize("log_env,dotenv,stderr", [
    pytest.param(None, None, "", id="unset"),
    pytest.param("", None, "", id="empty"),
    pytest.param("loud,vigilor=chatty", None,
                 "warning: ignoring invalid VIGILOR_LOG directive 'loud'\n"
                 "warning: ignoring invalid VIGILOR_LOG directive 'vigilor=chatty'\n", id="only-invalid"),
    pytest.param("error", "VIGILOR_LOG=info\n", "", id="environment-wins-over-dotenv"),
])
def test_only_errors_without_a_valid_filter(log_env, dotenv, stderr):
    env = base_env(INTENT_EXECUTION_AMQP_URL=UNREACHABLE_AMQP_URL, AMQP_RECONNECT_DELAY_MS="100",
                   VIGILOR_LOG=log_env)
    with Service(env, cwd=make_tree(dotenv)) as service:
        service.wait_line("Failed to create AMQP consumer: ", count=2)
        with service._cond:
            lines = list(service.lines)
        # An error's message may span several lines; only the lines that start
        # a log event carry a level.
        levels = [m.group(1) for m in map(LOG_LINE_START.match, lines) if m]
        assert levels and set(levels) == {"ERROR"}, lines
        # The warnings are written before any log line, so they are in by now.
        assert "".join(line + "\n" for line in service.stderr_lines) == stderr


def test_log_filter_taken_from_dotenv():
    env = base_env(INTENT_EXECUTION_AMQP_URL=UNREACHABLE_AMQP_URL, VIGILOR_LOG=None)
    with Service(env, cwd=make_tree("VIGILOR_LOG=info\n")) as service:
        service.wait_line(" INFO vigilor: Establishing AMQP connection...")
        service.wait_line(" INFO vigilor::background::discord_notification_publisher: "
                          "Starting discord message publisher background task")


@pytest.mark.parametrize("no_color,dotenv,colour", [
    pytest.param(None, None, True, id="unset"),
    pytest.param("", None, True, id="empty"),
    pytest.param("1", None, False, id="set"),
    pytest.param(None, "NO_COLOR=1\n", False, id="set-in-dotenv"),
    pytest.param("", "NO_COLOR=1\n", True, id="empty-in-environment-wins-over-dotenv"),
])
def test_colour(no_color, dotenv, colour):
    env = base_env(INTENT_EXECUTION_AMQP_URL=UNREACHABLE_AMQP_URL, NO_COLOR=no_color)
    with RawService(env, cwd=make_tree(dotenv)) as service:
        line = service.wait_line("Establishing AMQP connection...")[0]
        assert ("\x1b[" in line) == colour, repr(line)
