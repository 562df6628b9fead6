"""Shared helpers for the integration tests.

The tests run the real `vigilor` binary (path in $VIGILOR_BIN) against the
local RabbitMQ (127.0.0.1:5672, guest/guest) and ClickHouse (127.0.0.1:8123)
that scripts/start-servers.sh starts, and against small local HTTP servers
that stand in for Discord, the Telegram Bot API and the heartbeat monitor.
Every test uses its own exchange, queue and table names.
"""
import http.server
import json
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

import pika

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VIGILOR_BIN = os.environ.get("VIGILOR_BIN", os.path.join(ROOT, "build", "bin", "vigilor"))
AMQP_URL = "amqp://guest:guest@127.0.0.1:5672/%2f"
CLICKHOUSE_URL = "http://127.0.0.1:8123"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:12]}"


# ---------------------------------------------------------------- ClickHouse

def clickhouse(sql, user=None, password=None, database=None):
    """Runs one statement over HTTP and returns the reply text."""
    params = {}
    if database:
        params["database"] = database
    url = CLICKHOUSE_URL + "/" + ("?" + urllib.parse.urlencode(params) if params else "")
    req = urllib.request.Request(url, data=sql.encode(), method="POST")
    if user:
        req.add_header("X-ClickHouse-User", user)
    if password:
        req.add_header("X-ClickHouse-Key", password)
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read().decode()


def create_events_table(name):
    """Creates a fresh events table from deploy/clickhouse/events.sql."""
    with open(os.path.join(ROOT, "deploy", "clickhouse", "events.sql")) as f:
        ddl = f.read().replace("__TABLE__", name)
    clickhouse(f"DROP TABLE IF EXISTS {name}")
    clickhouse(ddl)


def rows(table, order_by="span_id"):
    """All rows of `table` as dicts (JSONEachRow), ordered."""
    text = clickhouse(f"SELECT * FROM {table} ORDER BY {order_by} FORMAT JSONEachRow")
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def wait_for(predicate, timeout=30.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


# ---------------------------------------------------------------- reports

def report(name, text):
    """Keeps a measurement of a test (duplicate rows, memory, ...) for the
    reader of the run: appended to reports/<name>.txt in the build directory
    and written to the test's standard error. Reports never decide a test."""
    directory = os.path.join(os.environ.get("VIGILOR_BUILD_DIR", os.path.join(ROOT, "build")), "reports")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, f"{name}.txt"), "a") as f:
        f.write(text.rstrip("\n") + "\n")
    print(text, file=sys.__stderr__, flush=True)


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB, from /proc/<pid>/status."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


# ------------------------------------------------------------------ RabbitMQ

def rabbitmqctl(*args):
    return subprocess.run(["rabbitmqctl", "-q", *args], check=True, capture_output=True, text=True).stdout


def publish(exchange, bodies):
    """Publishes each body (bytes or str) to the fanout exchange."""
    conn = pika.BlockingConnection(pika.URLParameters(AMQP_URL))
    try:
        ch = conn.channel()
        ch.exchange_declare(exchange=exchange, exchange_type="fanout", durable=True)
        for b in bodies:
            ch.basic_publish(exchange=exchange, routing_key="", body=b if isinstance(b, bytes) else b.encode())
    finally:
        conn.close()


def queue_counts(queue_name):
    """(ready, unacknowledged) message counts of a queue, or None when absent."""
    out = rabbitmqctl("list_queues", "name", "messages_ready", "messages_unacknowledged")
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) == 3 and parts[0] == queue_name:
            return int(parts[1]), int(parts[2])
    return None


def delete_amqp(exchange=None, queue_name=None):
    try:
        conn = pika.BlockingConnection(pika.URLParameters(AMQP_URL))
        ch = conn.channel()
        if queue_name:
            ch.queue_delete(queue=queue_name)
        if exchange:
            ch.exchange_delete(exchange=exchange)
        conn.close()
    except Exception:
        pass


# ------------------------------------------------------------- the service

def base_env(**overrides):
    """A complete environment for the service pointing at local servers."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "INTENT_EXECUTION_AMQP_URL": AMQP_URL,
        "EVENTS_EXCHANGE_NAME": unique("ex"),
        "EVENTS_QUEUE_NAME": unique("q"),
        "DISCORD_URL": "http://127.0.0.1:9/discord",
        "TELEGRAM_BOT_TOKEN": "123:test-token",
        "TELEGRAM_CHAT_ID": "-555",
        "NETWORK": "devnet",
        "CLICKHOUSE_URL": CLICKHOUSE_URL,
        "CLICKHOUSE_USERNAME": "",
        "CLICKHOUSE_PASSWORD": "",
        "CLICKHOUSE_DATABASE": "",
        "CLICKHOUSE_TABLE_NAME": "default.events",
        "VIGILOR_LOG": "info",
        "NO_COLOR": "1",
    }
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def make_tree(dotenv=None):
    """A working directory two levels below a directory holding `.env`."""
    top = tempfile.mkdtemp(prefix="vigilor-dotenv-")
    if dotenv is not None:
        with open(os.path.join(top, ".env"), "w") as f:
            f.write(dotenv)
    cwd = os.path.join(top, "a", "b")
    os.makedirs(cwd)
    return cwd


# The sanitizers' option variables: a sanitizer build of the service reads
# them, a release build ignores them. Tests build the service's environment
# from scratch, so the Service passes these on from the test's own.
SANITIZER_OPTION_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")

# First lines of the reports of AddressSanitizer, LeakSanitizer,
# UndefinedBehaviorSanitizer and ThreadSanitizer on standard error.
SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer|UndefinedBehaviorSanitizer)"
    r"|WARNING: ThreadSanitizer"
    r"|^\S+:\d+(:\d+)?: runtime error: ")


class Service:
    """The vigilor binary running in the background, its stdout collected.

    Tests end the service by killing it, so a sanitizer build's report would
    go unnoticed in its standard error: on stop (and on leaving the `with`
    block) the collected standard error is searched for sanitizer reports
    and the test fails with the report when there is one."""

    def __init__(self, env, args=(), cwd=None, launcher=()):
        """`launcher` is a command line that the service's command line is
        appended to and that ends by exec-ing it (`taskset -c 0-3`, say), so
        that `proc.pid` is the service's."""
        # A fresh working directory by default, so that no developer's .env
        # in the checkout leaks into a test.
        self.cwd = cwd or tempfile.mkdtemp(prefix="vigilor-test-")
        self.lines = []
        self._cond = threading.Condition()
        sanitizer_env = {k: os.environ[k] for k in SANITIZER_OPTION_VARIABLES if k in os.environ}
        self.proc = subprocess.Popen([*launcher, VIGILOR_BIN, *args], env={**sanitizer_env, **env},
                                     cwd=self.cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stderr_lines = []
        self._sanitizers_checked = False
        self._pumps = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
                       threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True)]
        for pump in self._pumps:
            pump.start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            line = ANSI.sub("", raw.decode("utf-8", "replace").rstrip("\n"))
            with self._cond:
                sink.append(line)
                self._cond.notify_all()

    def wait_line(self, needle, timeout=30.0, count=1):
        """Waits until `count` stdout lines contain `needle`; returns them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in self.lines if needle in l]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line with {needle!r} (x{count}); got:\n" + "\n".join(self.lines[-40:]))
                self._cond.wait(left)

    def matching(self, needle):
        with self._cond:
            return [l for l in self.lines if needle in l]

    def sanitizer_report(self):
        """The collected standard error from the first sanitizer report on,
        or None when there is no report in it."""
        with self._cond:
            for i, line in enumerate(self.stderr_lines):
                if SANITIZER_REPORT.search(line):
                    return "\n".join(self.stderr_lines[i:])
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        # Everything the process wrote is read once both pipes are at their end.
        for pump in self._pumps:
            pump.join(timeout=10)
        if not self._sanitizers_checked:
            self._sanitizers_checked = True
            found = self.sanitizer_report()
            if found is not None:
                raise AssertionError(f"sanitizer report from vigilor (pid {self.proc.pid}):\n{found}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ------------------------------------------------------- local HTTP stubs

class StubServer(http.server.ThreadingHTTPServer):
    """A threaded HTTP server whose listen queue takes a whole batch of
    notification posts at once: with the standard queue of 5, connections
    beyond it wait for SYN retransmissions of seconds under load, and posts
    time out for that reason alone."""
    request_queue_size = 1024
    daemon_threads = True


class Tunnel:
    """An answer of an HttpStub's responder to CONNECT: "200 OK", then the
    connection is joined to `target` (host, port) both ways until either
    side closes."""

    def __init__(self, target):
        self.target = target


def _splice(src, dst, delay=0.0, cut=None):
    """Copies what `src` sends to `dst` until either side closes, holding each
    chunk for `delay` seconds; stops early when `cut()` says so as a chunk
    arrives (the chunk is dropped). Then shuts both down."""
    try:
        while data := src.recv(65536):
            if cut and cut():
                break
            if delay:
                time.sleep(delay)
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class _RecordingReader:
    """A connection's reader that keeps a copy of the bytes read through it."""

    def __init__(self, reader):
        self._reader = reader
        self.data = bytearray()

    def readline(self, *args):
        line = self._reader.readline(*args)
        self.data += line
        return line

    def read(self, *args):
        data = self._reader.read(*args)
        self.data += data
        return data

    def __getattr__(self, name):
        return getattr(self._reader, name)


class HttpStub:
    """A local HTTP server that records requests and answers by a handler.

    `responder(request)` gives the answer, one of:
    - `(status, body_bytes, delay_seconds)`, or with a fourth item, a dict
      of headers (they add to Content-Length and replace the default
      Content-Type, text/plain); the reply is written after the delay. The
      default responder answers 200 with an empty body;
    - bytes, written as they are in place of a reply, after which the
      connection is closed (b"" closes it without a reply);
    - a `Tunnel`, to a CONNECT request.

    With `hold`, no request is answered before `release()`: each one waits
    without a byte sent back, and counts as abandoned when the client closes
    the connection meanwhile; from the release on every request, held or
    new, is answered at once. With `tls` (a server-side ssl.SSLContext) the
    stub speaks https; each handshake runs in its connection's own thread.

    Each request is recorded as a dict: method, path, headers, body, raw
    (the request's bytes as they came: request line, headers and body), time
    (when it had been read), answered (when the reply or the close went out)
    and abandoned, both monotonic times or None.
    """

    def __init__(self, responder=None, hold=False, tls=None):
        self.requests = []
        self.responder = responder or (lambda req: (200, b"", 0))
        self._released = threading.Event()
        if not hold:
            self._released.set()
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                self.rfile = _RecordingReader(self.rfile)

            def handle_one_request(self):
                self.rfile.data.clear()
                super().handle_one_request()

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = {"method": self.command, "path": self.path, "headers": dict(self.headers),
                       "body": body, "raw": bytes(self.rfile.data), "time": time.monotonic(),
                       "answered": None, "abandoned": None}
                with stub._lock:
                    stub.requests.append(req)
                if not stub._wait_for_release(self.connection):
                    stub._mark(req, "abandoned")
                    self.close_connection = True
                    return
                reply = stub.responder(req)
                if isinstance(reply, Tunnel):
                    upstream = socket.create_connection(reply.target)
                    self.send_response(200)
                    self.end_headers()
                    stub._mark(req, "answered")
                    back = threading.Thread(target=_splice, args=(upstream, self.connection), daemon=True)
                    back.start()
                    _splice(self.connection, upstream)
                    back.join()
                    self.close_connection = True
                    return
                if isinstance(reply, bytes):
                    self.wfile.write(reply)
                    stub._mark(req, "answered")
                    self.close_connection = True
                    return
                status, payload, delay, *more = reply
                headers = {"Content-Type": "text/plain; charset=utf-8", **(more[0] if more else {})}
                if delay:
                    time.sleep(delay)
                self.send_response(status)
                self.send_header("Content-Length", str(len(payload)))
                for name, value in headers.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(payload)
                stub._mark(req, "answered")

            do_GET = _handle
            do_POST = _handle
            do_CONNECT = _handle

            def log_message(self, *args):
                pass

        self._lock = threading.Lock()
        self.server = StubServer(("127.0.0.1", 0), Handler)
        if tls:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _mark(self, req, key):
        with self._lock:
            req[key] = time.monotonic()

    def _wait_for_release(self, conn):
        """True once the stub is released; False when the client closes
        `conn` first (held requests are plain http)."""
        while not self._released.is_set():
            readable, _, _ = select.select([conn], [], [], 0.02)
            if not readable:
                continue
            try:
                if not conn.recv(1, socket.MSG_PEEK):
                    return False
            except OSError:
                return False
            # More bytes came after the request: only the release ends the wait.
            self._released.wait()
        return True

    def release(self):
        self._released.set()

    def snapshot(self):
        """Copies of the requests recorded so far."""
        with self._lock:
            return [dict(r) for r in self.requests]

    def wait_requests(self, n, timeout=30.0):
        return wait_for(lambda: len(self.requests) >= n and list(self.requests), timeout=timeout,
                        what=f"{n} HTTP requests (have {len(self.requests)})")

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ------------------------------------------------------------ TCP forwarder

def _family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def free_port(address="127.0.0.1"):
    """A port of the loopback `address` (any of 127.0.0.0/8, or ::1) that
    nothing listens on (at the time of asking)."""
    with socket.socket(_family(address)) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


class TcpForwarder:
    """While started, forwards every connection to `address`:`port`
    (127.0.0.1 by default; any loopback address, ::1 too) to `target` (the
    broker by default), holding each chunk the target sends for `reply_delay`
    seconds. While stopped the port refuses connections. `drop_all` cuts the
    open connections abruptly; `stop` also does. `authority` is the
    address and port as a URL names them.

    With `tls` (a server-side ssl.SSLContext) the forwarder is the TLS end
    that clients talk to. `cut_replies(n)` makes it swallow the next `n`
    replies of the target: the first chunk of each is dropped and that
    connection closed on both sides, after the request went through whole."""

    def __init__(self, port=None, target=("127.0.0.1", 5672), reply_delay=0.0, address="127.0.0.1", tls=None):
        self.address = address
        self.port = port or free_port(address)
        self.authority = f"[{address}]:{self.port}" if ":" in address else f"{address}:{self.port}"
        self.url = f"{'https' if tls else 'http'}://{self.authority}"
        self.target = target
        self.reply_delay = reply_delay
        self.tls = tls
        self.accepted = 0
        self._to_cut = 0
        self._listener = None
        self._pairs = []
        self._lock = threading.Lock()

    def start(self):
        listener = socket.socket(_family(self.address))
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.address, self.port))
        listener.listen(1024)
        self._listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def cut_replies(self, n=1):
        with self._lock:
            self._to_cut += n

    def _take_cut(self):
        with self._lock:
            if self._to_cut == 0:
                return False
            self._to_cut -= 1
            return True

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
            if self.tls:
                try:
                    client.settimeout(10)
                    client = self.tls.wrap_socket(client, server_side=True)
                    client.settimeout(None)
                except (OSError, ssl.SSLError):
                    client.close()
                    continue
            try:
                upstream = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            with self._lock:
                self._pairs.append((client, upstream))
            threading.Thread(target=_splice, args=(client, upstream), daemon=True).start()
            threading.Thread(target=_splice, args=(upstream, client, self.reply_delay, self._take_cut),
                             daemon=True).start()

    def drop_all(self):
        with self._lock:
            pairs, self._pairs = self._pairs, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def stop(self):
        if self._listener:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
            self._listener = None
        self.drop_all()
