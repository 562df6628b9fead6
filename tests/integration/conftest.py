import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from clickhouse_support import drop_table  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "events_database(name): the `table` fixture makes its table in database `name`")


@pytest.fixture
def table(request):
    """A fresh events table (deploy/clickhouse/events.sql) named after the
    test's file, dropped afterwards; gives its name without a database. The
    table is in the server's default database, or in the one a test or its
    module names with the marker `events_database`."""
    marker = request.node.get_closest_marker("events_database")
    name = harness.unique(request.module.__name__.removeprefix("test_"))
    qualified = f"{marker.args[0]}.{name}" if marker else name
    harness.create_events_table(qualified)
    yield name
    drop_table(qualified)


@pytest.fixture
def service_env(table):
    """An environment of the service with fresh exchange and queue names
    and the fresh `table` (named without a database); the exchange and the
    queue are removed afterwards."""
    env = harness.base_env(CLICKHOUSE_TABLE_NAME=table, AMQP_RECONNECT_DELAY_MS="500")
    yield env
    harness.delete_amqp(env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"])
