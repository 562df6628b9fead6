"""CLICKHOUSE_URL names a host whose look-up takes longer than the service's
bound on opening a connection (a getaddrinfo preloaded into the service
makes it slow). Inserts that start together share one look-up and fail at
that bound, and nothing of theirs reaches ClickHouse once the look-up has
ended; its late answer serves the next insert without another look-up."""
import os
import time

import harness
from clickhouse_support import body, count_rows, event, insert_one, start_service, stored_rows

SHIM = os.environ.get("VIGILOR_SLOW_LOOKUP_SHIM",
                      os.path.join(harness.ROOT, "build", "tests", "libslow_lookup_shim.so"))
HOST = "clickhouse.slow.test"
CONNECT_BOUND = 5.0  # the service's bound on the look-up, the connect and the TLS handshake together
LOOKUP_SECONDS = 7.0
MARGIN = 3.0
TIMED_OUT = ("ERROR vigilor::processor: Failed to insert event into ClickHouse: "
             "ClickHouse request failed: resolving the server's host name timed out")


def test_a_look_up_slower_than_the_bound_fails_in_time_and_leaves_nothing_behind(table, service_env, tmp_path):
    log = tmp_path / "look-ups"
    env = dict(service_env, CLICKHOUSE_URL=f"http://{HOST}:8123/", LD_PRELOAD=SHIM, SLOW_LOOKUP_HOST=HOST,
               SLOW_LOOKUP_MS=str(int(LOOKUP_SECONDS * 1000)), SLOW_LOOKUP_LOG=str(log))
    if "ASAN_OPTIONS" in os.environ:
        # The preloaded library comes before AddressSanitizer's run-time.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
    with start_service(env) as svc:
        harness.publish(env["EVENTS_EXCHANGE_NAME"], [body(event("IntentEngine", f"slow-{i}")) for i in range(5)])
        failures = svc.wait_line("Failed to insert event into ClickHouse", timeout=CONNECT_BOUND + MARGIN, count=5)
        harness.wait_for(lambda: log.exists() and "end" in log.read_text(), timeout=LOOKUP_SECONDS + MARGIN,
                         what="the end of the look-up")
        time.sleep(1.0)  # time for anything the look-up left behind to reach ClickHouse
        assert count_rows(table) == 0
        insert_one(env, "after")
        harness.wait_for(lambda: "after" in stored_rows(table), what="the row inserted afterwards")
        errors = [line for line in svc.lines if " ERROR " in line]
    assert [f.split(" ", 1)[1] for f in failures] == [TIMED_OUT] * 5
    assert len(errors) == 5
    assert [line.split()[0] for line in log.read_text().splitlines()] == ["start", "end"]
    assert list(stored_rows(table)) == ["after"]
