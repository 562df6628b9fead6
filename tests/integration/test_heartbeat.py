"""The heartbeat of the real binary against a local monitor.

The broker address refuses connections: the heartbeat needs no broker, and
the service keeps running while its consume loop retries.
"""
import threading
import time

import pytest

from harness import HttpStub, Service, base_env

UNREACHABLE_AMQP_URL = "amqp://guest:guest@127.0.0.1:1/%2f"
TARGET = "vigilor::background::heartbeat: "


def heartbeat_env(url, interval_ms, **extra):
    env = base_env(INTENT_EXECUTION_AMQP_URL=UNREACHABLE_AMQP_URL, HEARTBEAT_URL=url,
                   HEARTBEAT_INTERVAL_MS=str(interval_ms), AMQP_RECONNECT_DELAY_MS="60000")
    env.update(extra)
    return env


def heartbeat_lines(service):
    return [line.split(TARGET, 1)[1] for line in service.matching(TARGET)]


class Sequence:
    """Answers the given replies in order, then 200 for every later ping."""

    def __init__(self, replies, after=(200, b"", 0.05)):
        self.replies = list(replies)
        self.after = after
        self.lock = threading.Lock()

    def __call__(self, req):
        with self.lock:
            return self.replies.pop(0) if self.replies else self.after


def test_failed_statuses_are_logged_and_successes_are_silent():
    replies = Sequence([
        (200, b"fine", 0),
        (204, b"", 0),
        (299, b"odd but fine", 0),
        (404, b"no such check", 0),
        (503, b"down", 0),
        (599, b"", 0),
        (200, b"fine again", 0),
    ])
    with HttpStub(replies) as monitor:
        url = monitor.url + "/ping/abc?x=1"
        with Service(heartbeat_env(url, 0)) as service:
            service.wait_line("Heartbeat failed with status: 599")
            monitor.wait_requests(8)
            assert heartbeat_lines(service) == [
                "Starting heartbeat to: " + url,
                "Heartbeat failed with status: 404 Not Found, message: [no such check]",
                "Heartbeat failed with status: 503 Service Unavailable, message: [down]",
                "Heartbeat failed with status: 599 <unknown status code>, message: []",
            ]
            first = monitor.requests[0]
            assert (first["method"], first["path"], first["body"]) == ("GET", "/ping/abc?x=1", b"")
            assert "Content-Type" not in first["headers"]


def test_lines_follow_the_log_filter():
    replies = Sequence([(503, b"down", 0)])
    with HttpStub(replies) as monitor:
        env = heartbeat_env(monitor.url, 0, VIGILOR_LOG="info,vigilor::background::heartbeat=off")
        with Service(env) as service:
            monitor.wait_requests(3)
            service.wait_line("Starting telegram message publisher background task")
            assert heartbeat_lines(service) == []


@pytest.mark.parametrize("url, failure", [
    ("http://127.0.0.1:9/alive", "Couldn't connect to server"),
    ("not a url", "URL using bad/illegal format or missing URL"),
    (" ", "URL using bad/illegal format or missing URL"),
], ids=["refused", "not-a-url", "single-space"])
def test_transport_failures_are_logged_at_every_ping(url, failure):
    with Service(heartbeat_env(url, 100)) as service:
        service.wait_line("Heartbeat failed due to: ", count=3)
        lines = heartbeat_lines(service)
        assert lines[0] == "Starting heartbeat to: " + url
        assert set(lines[1:4]) == {"Heartbeat failed due to: " + failure}


def test_no_heartbeat_without_url():
    with HttpStub() as monitor:
        env = heartbeat_env("", 0)
        del env["HEARTBEAT_URL"]
        with Service(env) as service:
            service.wait_line("Starting telegram message publisher background task")
            service.wait_line("Establishing AMQP connection...")
            time.sleep(1.0)
            assert heartbeat_lines(service) == []
        assert monitor.requests == []


def test_pause_starts_when_the_previous_ping_has_ended():
    # Each reply takes 1 s and the interval is 0.5 s: pings start at least
    # 1.5 s apart and never overlap.
    with HttpStub(lambda req: (200, b"", 1.0)) as monitor:
        with Service(heartbeat_env(monitor.url, 500)) as service:
            requests = monitor.wait_requests(3, timeout=30)
            starts = [r["time"] for r in requests[:3]]
            for earlier, later in zip(starts, starts[1:]):
                assert later - earlier >= 1.45
            assert all(r["answered"] <= later["time"] for r, later in zip(requests, requests[1:3]))
            assert heartbeat_lines(service) == ["Starting heartbeat to: " + monitor.url]


def test_interval_beyond_the_timers_range_pings_once_and_waits():
    with HttpStub() as monitor:
        with Service(heartbeat_env(monitor.url, 18446744073709551615)) as service:
            monitor.wait_requests(1)
            time.sleep(1.5)
            assert len(monitor.requests) == 1
            assert service.proc.poll() is None
            assert heartbeat_lines(service) == ["Starting heartbeat to: " + monitor.url]
