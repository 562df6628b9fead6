"""The ClickHouse connections under faults and over TLS, against the real
server through a forwarder: a statement whose reply is lost is not sent
again, an idle connection that the server side closed is replaced without an
error, and https checks the certificate and the name."""
import contextlib
import ssl
import subprocess

import pytest

import harness
from clickhouse_support import insert_one, start_service, stored_rows

INSERT_FAILED = "ERROR vigilor::processor: Failed to insert event into ClickHouse: "


@contextlib.contextmanager
def service_behind_forwarder(table, tls=None, host="127.0.0.1", **settings):
    """The service, inserting into `table` through a forwarder to ClickHouse
    (the TLS end when `tls` is given; `host` names it in the URL); yields the
    service, its environment and the forwarder, and cleans up after them."""
    forwarder = harness.TcpForwarder(target=("127.0.0.1", 8123), tls=tls)
    forwarder.start()
    scheme = "https" if tls else "http"
    env = harness.base_env(CLICKHOUSE_URL=f"{scheme}://{host}:{forwarder.port}/",
                           CLICKHOUSE_TABLE_NAME=f"default.{table}", **settings)
    try:
        with start_service(env) as svc:
            yield svc, env, forwarder
    finally:
        forwarder.stop()
        harness.delete_amqp(env["EVENTS_EXCHANGE_NAME"], env["EVENTS_QUEUE_NAME"])


def test_a_statement_whose_reply_is_lost_is_not_sent_again(table):
    # The second insert reaches ClickHouse, which stores it, but its reply
    # never comes back: the connection closes first. That is the insert's
    # failure; sending it again would store the row twice.
    with service_behind_forwarder(table) as (svc, env, forwarder):
        insert_one(env, "first")
        harness.wait_for(lambda: stored_rows(table).get("first"), what="the first row")
        forwarder.cut_replies(1)
        insert_one(env, "second")
        lines = svc.wait_line("Failed to insert event into ClickHouse")
        harness.wait_for(lambda: "second" in stored_rows(table), what="the second row")
        insert_one(env, "third")
        harness.wait_for(lambda: "third" in stored_rows(table), what="the third row")
        errors = [l.split(" ", 1)[1] for l in svc.lines if " ERROR " in l]
    assert len(lines) == 1
    assert errors == [INSERT_FAILED + "ClickHouse request failed: reading the reply failed: end of stream"]
    assert sorted(harness.clickhouse(f"SELECT span_id FROM {table} FORMAT TabSeparated").split()) == \
        ["first", "second", "third"]


def test_an_idle_connection_closed_by_the_server_side_is_replaced(table):
    with service_behind_forwarder(table) as (svc, env, forwarder):
        insert_one(env, "before")
        harness.wait_for(lambda: "before" in stored_rows(table), what="the first row")
        forwarder.drop_all()  # the idle pooled connection is closed under the service
        insert_one(env, "after")
        harness.wait_for(lambda: "after" in stored_rows(table), what="the second row")
        errors = [l for l in svc.lines if " ERROR " in l]
    assert errors == []
    assert forwarder.accepted == 2
    assert sorted(harness.clickhouse(f"SELECT span_id FROM {table} FORMAT TabSeparated").split()) == \
        ["after", "before"]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A test CA, a second CA nobody trusts, and server certificates for
    localhost, for 127.0.0.1 and for another name."""
    d = tmp_path_factory.mktemp("pki")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def ca(name):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.pem"))

    def server(name, san, issuer):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
            "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.csr"))
        (d / f"{name}.ext").write_text(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-days", "2", "-in", str(d / f"{name}.csr"), "-CA", str(d / f"{issuer}.pem"),
            "-CAkey", str(d / f"{issuer}.key"), "-CAcreateserial", "-extfile", str(d / f"{name}.ext"),
            "-out", str(d / f"{name}.pem"))

    ca("ca")
    ca("untrusted")
    server("by-name", "DNS:localhost", "ca")
    server("by-address", "IP:127.0.0.1", "ca")
    server("other-name", "DNS:other.example", "ca")
    server("untrusted-issuer", "DNS:localhost", "untrusted")
    return d


@pytest.mark.parametrize("certificate, host, failure", [
    ("by-name", "localhost", None),
    ("by-address", "127.0.0.1", None),
    ("other-name", "localhost", "TLS handshake failed: certificate verify failed: hostname mismatch"),
    ("by-name", "127.0.0.1", "TLS handshake failed: certificate verify failed: IP address mismatch"),
    ("untrusted-issuer", "localhost",
     "TLS handshake failed: certificate verify failed: unable to get local issuer certificate"),
], ids=["host name", "IP address", "certificate for another name", "address not in the certificate",
        "issuer not trusted"])
def test_https_checks_the_certificate_against_the_trust_store_and_the_url(table, pki, certificate, host, failure):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(pki / f"{certificate}.pem"), str(pki / f"{certificate}.key"))
    with service_behind_forwarder(table, tls=context, host=host, SSL_CERT_FILE=str(pki / "ca.pem")) as (svc, env, _):
        insert_one(env, "over-tls")
        if failure is None:
            harness.wait_for(lambda: "over-tls" in stored_rows(table), what="the row")
        else:
            svc.wait_line("Failed to insert event into ClickHouse")
        errors = [l.split(" ", 1)[1] for l in svc.lines if " ERROR " in l]
    if failure is None:
        assert errors == []
    else:
        assert errors == [INSERT_FAILED + "ClickHouse request failed: " + failure]
        assert stored_rows(table) == {}
