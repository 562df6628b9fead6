"""amqps against the broker's TLS listener on 127.0.0.1:5671, whose
certificate names only localhost and is signed by the test CA that
scripts/start-rabbitmq.sh keeps in /var/lib/vigilor-test-tls."""
import os

import pytest

import harness
from amqp_helpers import loop_lines

TLS_DIR = os.environ.get("VIGILOR_TEST_TLS_DIR", "/var/lib/vigilor-test-tls")
CA = os.path.join(TLS_DIR, "ca.pem")


@pytest.mark.parametrize("host, trust_test_ca, failure", [
    ("localhost", True, None),
    ("localhost", False, "SSL peer cert verification failed"),
    ("127.0.0.1", True, "SSL hostname verification failed"),
], ids=["test CA trusted", "test CA not trusted", "address not named by the certificate"])
def test_amqps_verifies_the_broker_certificate_and_name(host, trust_test_ca, failure):
    env = harness.base_env(INTENT_EXECUTION_AMQP_URL=f"amqps://guest:guest@{host}:5671/%2f",
                           AMQP_RECONNECT_DELAY_MS="100", AMQP_MAX_RECONNECT_DELAY_MS="100")
    if trust_test_ca:
        env["SSL_CERT_FILE"] = CA
    exchange, queue = env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"]
    try:
        with harness.Service(env) as service:
            if failure is None:
                service.wait_line("Successfully connected to AMQP broker. Starting events consumer service")
                harness.publish(exchange, ["not an event"])
                service.wait_line("Failed to deserialize payload data into GenericOtelEventPayload")
                harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), what="the delivery acknowledged")
                assert service.matching("Failed to create AMQP consumer") == []
            else:
                service.wait_line("Attempting to reconnect in 100 ms...")
                lines = loop_lines(service.lines)
                assert lines[:6] == [
                    "INFO Establishing AMQP connection...",
                    "ERROR Failed to create AMQP consumer: [AmqpConsumerClient] Failed to declare exchange: "
                    f"failed to connect to the broker at {host}:5671",
                    "",
                    "Caused by:",
                    f"    {failure}",
                    "INFO Attempting to reconnect in 100 ms...",
                ]
                assert service.matching("Successfully connected") == []
    finally:
        harness.delete_amqp(exchange, queue)
