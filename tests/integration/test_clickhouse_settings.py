"""The insert with a database and a password-protected user, and the failure
lines of wrong settings: the status and the server's text, no credentials."""
import pytest

import harness
from clickhouse_support import count_rows, insert_one, start_service, stored_rows

USER = "vigilor_test"
PASSWORD = "vigilor-test-password"
DATABASE = "vigilor_test"

# The `table` fixture's table is in DATABASE.
pytestmark = pytest.mark.events_database(DATABASE)


def run_one_event(env):
    """Runs the service for one event; returns its output lines."""
    try:
        with start_service(env) as svc:
            insert_one(env, "s-1", "n")
            return svc
    finally:
        harness.delete_amqp(env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"])


def test_database_and_credentials_reach_the_server(table):
    env = harness.base_env(CLICKHOUSE_USERNAME=USER, CLICKHOUSE_PASSWORD=PASSWORD, CLICKHOUSE_DATABASE=DATABASE,
                           CLICKHOUSE_TABLE_NAME=table)
    svc = run_one_event(env)
    assert svc.matching("Failed to insert") == []
    rows = stored_rows(f"{DATABASE}.{table}", user=USER, password=PASSWORD)
    assert list(rows) == ["s-1"]


@pytest.mark.parametrize("name, settings, message", [
    ("wrong password", {"CLICKHOUSE_USERNAME": USER, "CLICKHOUSE_PASSWORD": "wrong-secret-pw"},
     "ClickHouse replied with status 401: Code: 193, e.displayText() = DB::Exception: Wrong password for user "
     "vigilor_test, e.what() = DB::Exception"),
    ("unknown user", {"CLICKHOUSE_USERNAME": "nobody_vigilor", "CLICKHOUSE_PASSWORD": "wrong-secret-pw"},
     "ClickHouse replied with status 401: Code: 192, e.displayText() = DB::Exception: Unknown user "
     "nobody_vigilor, e.what() = DB::Exception"),
    ("unknown database", {"CLICKHOUSE_USERNAME": USER, "CLICKHOUSE_PASSWORD": PASSWORD,
                          "CLICKHOUSE_DATABASE": "vigilor_no_such_db"},
     "ClickHouse replied with status 404: Code: 81, e.displayText() = DB::Exception: Database "
     "vigilor_no_such_db doesn't exist, e.what() = DB::Exception"),
    ("unknown table", {"CLICKHOUSE_USERNAME": USER, "CLICKHOUSE_PASSWORD": PASSWORD, "CLICKHOUSE_DATABASE": DATABASE},
     "ClickHouse replied with status 404: Code: 60, e.displayText() = DB::Exception: Table "
     "vigilor_test.{table}_missing doesn't exist., e.what() = DB::Exception"),
])
def test_wrong_settings_fail_with_status_and_server_text(table, name, settings, message):
    env = harness.base_env(CLICKHOUSE_TABLE_NAME=f"{table}_missing", **settings)
    svc = run_one_event(env)
    expected = "ERROR vigilor::processor: Failed to insert event into ClickHouse: " + message.format(table=table)
    lines = svc.wait_line("Failed to insert event into ClickHouse")
    assert [line.split(" ", 1)[1] for line in lines] == [expected]
    for line in svc.lines + svc.stderr_lines:
        assert "wrong-secret-pw" not in line and PASSWORD not in line
    assert count_rows(f"{DATABASE}.{table}") == 0
