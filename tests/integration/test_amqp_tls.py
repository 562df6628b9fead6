"""amqps against the broker's TLS listener on 127.0.0.1:5671, whose
certificate names localhost, 127.0.0.1 and ::1 (and nothing else) and is
signed by the test CA that scripts/start-rabbitmq.sh keeps in
/var/lib/vigilor-test-tls. Other loopback addresses, and other host names
(which may resolve to another loopback address, as Debian's 127.0.1.1 for
the machine's own name), reach the listener through a TCP forwarder bound
to the address the URL leads to, so the URL names what the certificate
does not."""
import contextlib
import errno
import ipaddress
import os
import socket

import pytest

import harness
from amqp_helpers import loop_lines

TLS_DIR = os.environ.get("VIGILOR_TEST_TLS_DIR", "/var/lib/vigilor-test-tls")
CA = os.path.join(TLS_DIR, "ca.pem")
BROKER_TLS = ("127.0.0.1", 5671)


def resolved_addresses(name):
    try:
        return {info[4][0] for info in socket.getaddrinfo(name, None, type=socket.SOCK_STREAM)}
    except socket.gaierror:
        return set()


def loopback_alias():
    """A host name other than localhost that /etc/hosts lists with an IPv4
    loopback address and that resolves to that one address only, or None."""
    try:
        with open("/etc/hosts") as f:
            for line in f:
                fields = line.split("#")[0].split()
                if not fields or not fields[0].startswith("127."):
                    continue
                for name in fields[1:]:
                    if name.lower().rstrip(".") in ("localhost", "localhost.localdomain"):
                        continue
                    addresses = resolved_addresses(name)
                    if len(addresses) == 1 and next(iter(addresses)).startswith("127."):
                        return name
    except OSError:
        pass
    return None


REFUSED = "SSL peer cert verification failed"

# (what the URL names: a host name, or a loopback address reached through a
# forwarder when it is not 127.0.0.1; trust the test CA; the causes logged
# when the certificate is refused, None when the service connects).
CASES = [
    pytest.param("localhost", True, None, id="name in the certificate"),
    pytest.param("LocalHost", True, None, id="name in the certificate in other letter case"),
    pytest.param("127.0.0.1", True, None, id="IPv4 address in the certificate"),
    pytest.param("::1", True, None, id="IPv6 address in the certificate"),
    pytest.param("localhost", False, [REFUSED, "self-signed certificate in certificate chain"],
                 id="test CA not trusted"),
    pytest.param("127.0.0.2", True, [REFUSED, "IP address mismatch"], id="address not in the certificate"),
    pytest.param(loopback_alias(), True, [REFUSED, "hostname mismatch"],
                 id="name not in the certificate",
                 marks=pytest.mark.skipif(loopback_alias() is None,
                                          reason="/etc/hosts gives no other name a loopback address")),
]


def is_address(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


@contextlib.contextmanager
def broker_tls_authority(host):
    """host:port of the broker's TLS listener as a URL names it: directly for
    localhost and 127.0.0.1, through a forwarder bound to the address for any
    other address or name (a name keeps its place in the URL, with the
    forwarder's port). Skips when this machine has no such address to listen
    on (::1 without IPv6 loopback)."""
    if host == "127.0.0.1" or host.lower() == "localhost":
        yield f"{host}:5671"
        return
    if is_address(host):
        address = host
    else:
        (address,) = resolved_addresses(host)
    try:
        forwarder = harness.TcpForwarder(target=BROKER_TLS, address=address)
        forwarder.start()
    except OSError as e:
        if e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
            pytest.skip(f"cannot listen on {address}: {e}")
        raise
    try:
        yield forwarder.authority if is_address(host) else f"{host}:{forwarder.port}"
    finally:
        forwarder.stop()


@pytest.mark.parametrize("host, trust_test_ca, causes", CASES)
def test_amqps_verifies_the_broker_certificate_and_name(host, trust_test_ca, causes):
    exchange, queue = harness.unique("ex"), harness.unique("q")
    try:
        with broker_tls_authority(host) as authority:
            env = harness.base_env(INTENT_EXECUTION_AMQP_URL=f"amqps://guest:guest@{authority}/%2f",
                                   EVENTS_EXCHANGE_NAME=exchange, EVENTS_QUEUE_NAME=queue,
                                   AMQP_RECONNECT_DELAY_MS="100", AMQP_MAX_RECONNECT_DELAY_MS="100")
            if trust_test_ca:
                env["SSL_CERT_FILE"] = CA
            with harness.Service(env) as service:
                if causes is None:
                    service.wait_line("Successfully connected to AMQP broker. Starting events consumer service")
                    harness.publish(exchange, ["not an event"])
                    service.wait_line("Failed to deserialize payload data into GenericOtelEventPayload")
                    harness.wait_for(lambda: harness.queue_counts(queue) == (0, 0), what="the delivery acknowledged")
                    assert service.matching("Failed to create AMQP consumer") == []
                else:
                    service.wait_line("Attempting to reconnect in 100 ms...")
                    lines = loop_lines(service.lines)
                    assert lines[:7] == [
                        "INFO Establishing AMQP connection...",
                        "ERROR Failed to create AMQP consumer: [AmqpConsumerClient] Failed to declare exchange: "
                        f"failed to connect to the broker at {authority}",
                        "",
                        "Caused by:",
                        f"    0: {causes[0]}",
                        f"    1: {causes[1]}",
                        "INFO Attempting to reconnect in 100 ms...",
                    ]
                    assert service.matching("Successfully connected") == []
    finally:
        harness.delete_amqp(exchange, queue)
