# SPDX-License-Identifier: ISC
"""Small HTTP/1.1 server core shared by the web and update test servers.

Why not http.server: the tests need the request head byte for byte as the
client sent it (header order, case, spacing), control over framing (length,
chunked, read-to-close, broken on purpose) and a log entry written before the
answer goes out, so that a test reading the log after its request finished
always finds it.

A handler gets a Request and returns a Response.  The core logs the pair,
sends the response and keeps the connection alive unless either side asked
to close it or the framing requires it.
"""

import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
from http import HTTPStatus
from urllib.parse import parse_qsl, urlsplit

MAX_HEAD = 64 * 1024
IDLE_TIMEOUT = 120.0


def reason(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status %d" % status


def latin1(b):
    """Bytes as a JSON-safe text that maps back losslessly (.encode('latin-1'))."""
    return b.decode("latin-1")


class BadRequest(Exception):
    pass


class Request:
    def __init__(self, conn):
        self.conn = conn          # ConnectionInfo
        self.head = b""           # raw bytes up to and including the blank line
        self.request_line = ""
        self.method = ""
        self.target = ""
        self.version = ""
        self.header_lines = []    # raw lines without line end, in order
        self.headers = []         # (name, value) as received, in order
        self.body = b""
        self.chunked = False

    def header(self, name, default=None):
        """Last value of a header, name compared without regard to case."""
        found = default
        lname = name.lower()
        for n, v in self.headers:
            if n.lower() == lname:
                found = v
        return found

    @property
    def path(self):
        return urlsplit(self.target).path

    @property
    def query(self):
        return dict(parse_qsl(urlsplit(self.target).query, keep_blank_values=True))

    @property
    def query_list(self):
        return parse_qsl(urlsplit(self.target).query, keep_blank_values=True)

    def wants_close(self):
        conn = (self.header("Connection") or "").lower()
        tokens = [t.strip() for t in conn.split(",")]
        if self.version == "HTTP/1.0":
            return "keep-alive" not in tokens
        return "close" in tokens

    def record(self):
        """The request as a JSON-ready dict for the logs and the echo endpoint."""
        d = {
            "method": self.method,
            "target": self.target,
            "version": self.version,
            "request_line": self.request_line,
            "header_lines": self.header_lines,
            "headers": [[n, v] for n, v in self.headers],
            "head": latin1(self.head),
            "body": latin1(self.body),
            "body_length": len(self.body),
            "chunked": self.chunked,
        }
        d.update(self.conn.record())
        return d


class Response:
    """What a handler answers.

    body: bytes, or an iterable of bytes pieces / ("sleep", seconds) /
    ("wait", path: until it exists, at most 120 s) / ("drop", "fin"|"rst")
    steps, sent in order.
    framing: "length" (Content-Length from a bytes body unless length given),
    "chunked", "eof" (no length, connection closed after the body),
    "raw" (headers as given, body bytes as is, then close), "none" (no body),
    "abort" (nothing at all: the connection is closed without an answer).
    status_line: bytes sent instead of the status line; head_lines: raw
    bytes lines (no line end) added after the headers, for broken heads.
    """

    def __init__(self, status=200, headers=None, body=b"", framing="length",
                 length=None, close=False, log=None, status_line=None, head_lines=()):
        self.status = status
        self.status_line = status_line
        self.head_lines = list(head_lines)
        self.headers = list(headers or [])
        self.body = body
        self.framing = framing
        self.length = length
        self.close = close
        self.log = log or {}      # extra members for the request log entry


def no_body_status(status):
    return status < 200 or status in (204, 304)


class ConnectionInfo:
    def __init__(self, label, port, tls, peer):
        self.label = label
        self.port = port
        self.tls = tls
        self.peer = peer
        self.client_cert = None
        self.tls_version = None

    def record(self):
        return {
            "listener": self.label,
            "port": self.port,
            "tls": self.tls,
            "tls_version": self.tls_version,
            "client_cert": self.client_cert,
            "peer": "%s:%d" % self.peer[:2],
        }


class JsonLog:
    """Append-only JSON-lines log, one entry per request, safe across threads."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seq = 0
        # O_APPEND: a test truncating the file between requests keeps working.
        self.f = open(path, "a", buffering=1, encoding="utf-8") if path else None

    def generation(self):
        """Which test the log belongs to now: the tests bump <log>.generation as they clear it."""
        try:
            with open(self.path + ".generation", encoding="ascii") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def write(self, entry, generation=None):
        """Appends `entry`; one of a request that arrived before the log was last cleared (its
        generation) is dropped, so that a late answer never lands in the next test's log."""
        with self.lock:
            if generation is not None and generation != self.generation():
                return entry
            self.seq += 1
            entry = dict(entry, seq=self.seq, time=time.time())
            if self.f:
                self.f.write(json.dumps(entry) + "\n")
                self.f.flush()
        return entry


def _readline(rfile, limit):
    line = rfile.readline(limit + 1)
    if len(line) > limit:
        raise BadRequest("line too long")
    return line


def read_request(rfile, conn, send_continue=None):
    """The next request on the connection, or None at a clean end of stream."""
    req = Request(conn)
    raw = bytearray()
    # Blank lines before a request line are tolerated (and recorded).
    while True:
        line = _readline(rfile, MAX_HEAD)
        if not line:
            if raw:
                raise BadRequest("connection closed inside the head")
            return None
        raw += line
        if line.strip(b"\r\n"):
            break
    req.request_line = line.rstrip(b"\r\n").decode("latin-1")
    parts = req.request_line.split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        req.head = bytes(raw)
        raise BadRequest("malformed request line")
    req.method, req.target, req.version = parts
    while True:
        line = _readline(rfile, MAX_HEAD)
        if not line:
            raise BadRequest("connection closed inside the head")
        raw += line
        if len(raw) > MAX_HEAD:
            raise BadRequest("head too long")
        text = line.rstrip(b"\r\n").decode("latin-1")
        if text == "":
            break
        req.header_lines.append(text)
        if ":" not in text:
            raise BadRequest("malformed header line")
        name, value = text.split(":", 1)
        req.headers.append((name, value.strip(" \t")))
    req.head = bytes(raw)

    # Clients such as curl wait for this before sending a larger body.
    if send_continue and (req.header("Expect") or "").lower() == "100-continue":
        send_continue()
    te = (req.header("Transfer-Encoding") or "").lower()
    if "chunked" in te:
        req.chunked = True
        body = bytearray()
        while True:
            size_line = _readline(rfile, 1024)
            try:
                size = int(size_line.split(b";")[0].strip(), 16)
            except ValueError:
                raise BadRequest("bad chunk size")
            if size == 0:
                while _readline(rfile, MAX_HEAD).strip(b"\r\n"):
                    pass
                break
            chunk = rfile.read(size)
            if len(chunk) != size:
                raise BadRequest("connection closed inside a chunk")
            body += chunk
            rfile.readline(3)
        req.body = bytes(body)
    else:
        cl = req.header("Content-Length")
        if cl is not None:
            if not cl.isdigit():
                raise BadRequest("bad Content-Length")
            n = int(cl)
            req.body = rfile.read(n)
            if len(req.body) != n:
                raise BadRequest("connection closed inside the body")
    return req


class _Closed(Exception):
    """The response ended the connection on purpose."""


def _drop(sock, how):
    if how == "rst":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    raise _Closed()


def send_response(sock, req, resp):
    """Write resp; returns True when the connection can be kept."""
    if resp.framing == "abort":
        _drop(sock, "fin")
    head_only = req is not None and req.method == "HEAD"
    headers = list(resp.headers)
    names = {n.lower() for n, _ in headers}
    close = resp.close or req is None or req.wants_close()
    framing = resp.framing
    if no_body_status(resp.status):
        framing = "none"
    body = resp.body
    if framing == "length":
        if resp.length is None and not isinstance(body, (bytes, bytearray)):
            body = b"".join(p for p in body if isinstance(p, (bytes, bytearray)))
        length = resp.length if resp.length is not None else len(body)
        if "content-length" not in names:
            headers.append(("Content-Length", str(length)))
    elif framing == "chunked":
        if "transfer-encoding" not in names:
            headers.append(("Transfer-Encoding", "chunked"))
    elif framing in ("eof", "raw"):
        close = True
    if close and "connection" not in names:
        headers.append(("Connection", "close"))
    version = "HTTP/1.1" if req is None or req.version != "HTTP/1.0" else "HTTP/1.0"
    if resp.status_line is not None:
        head = resp.status_line + b"\r\n"
    else:
        head = ("%s %d %s\r\n" % (version, resp.status, reason(resp.status))).encode("latin-1")
    head += "".join("%s: %s\r\n" % (n, v) for n, v in headers).encode("latin-1")
    head += b"".join(line + b"\r\n" for line in resp.head_lines) + b"\r\n"
    sock.sendall(head)
    if framing == "none" or head_only:
        return not close

    pieces = [body] if isinstance(body, (bytes, bytearray)) else body
    for piece in pieces:
        if isinstance(piece, tuple):
            if piece[0] == "sleep":
                time.sleep(piece[1])
            elif piece[0] == "wait":
                deadline = time.monotonic() + 120
                while not os.path.exists(piece[1]) and time.monotonic() < deadline:
                    time.sleep(0.02)
            elif piece[0] == "drop":
                _drop(sock, piece[1])
            continue
        if not piece:
            continue
        if framing == "chunked":
            sock.sendall(b"%x\r\n" % len(piece) + bytes(piece) + b"\r\n")
        else:
            sock.sendall(piece)
    if framing == "chunked":
        sock.sendall(b"0\r\n\r\n")
    return not close


# The loopback; a server in a network namespace of its own (the far end of a test's link)
# is told its address there.
LISTEN_ADDRESS = os.environ.get("QZ7_SIM_SERVER_ADDRESS", "127.0.0.1")


class Listener:
    def __init__(self, label, port, context=None):
        self.label = label
        self.context = context
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LISTEN_ADDRESS, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]


def server_context(cert_file, key_file, client_ca=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_file, key_file)
    if client_ca:
        # Optional: a client without a certificate is served as well; the
        # request log tells the tests whether one was presented.
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(client_ca)
    return ctx


class HttpServer:
    def __init__(self, handler, log_path):
        self.handler = handler
        self.log = JsonLog(log_path)
        self.listeners = []

    def add_listener(self, label, port, context=None):
        lst = Listener(label, port, context)
        self.listeners.append(lst)
        return lst

    def ports(self):
        return {l.label: l.port for l in self.listeners}

    def serve_forever(self):
        for lst in self.listeners:
            threading.Thread(target=self._accept_loop, args=(lst,), daemon=True).start()
        stop = threading.Event()
        try:
            stop.wait()
        except KeyboardInterrupt:
            pass

    def _accept_loop(self, lst):
        while True:
            try:
                sock, peer = lst.sock.accept()
            except OSError:
                time.sleep(0.05)  # out of descriptors: do not spin
                continue
            threading.Thread(target=self._connection, args=(lst, sock, peer), daemon=True).start()

    def _connection(self, lst, sock, peer):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(IDLE_TIMEOUT)
        conn = ConnectionInfo(lst.label, lst.port, lst.context is not None, peer)
        try:
            if lst.context is not None:
                try:
                    sock = lst.context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    # Expected whenever a client rejects our certificate.
                    self.log_event({"event": "tls-error", "error": str(e), **conn.record()})
                    return
                conn.tls_version = sock.version()
                cert = sock.getpeercert()
                if cert:
                    conn.client_cert = dict(x[0] for x in cert.get("subject", ()))
            rfile = sock.makefile("rb")
            while True:
                try:
                    req = read_request(rfile, conn,
                                       lambda: sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n"))
                except BadRequest as e:
                    self.log.write({"event": "bad-request", "error": str(e), **conn.record()})
                    send_response(sock, None, Response(400, [("Content-Type", "text/plain")],
                                                       b"bad request\n", close=True))
                    return
                if req is None:
                    return
                generation = self.log.generation()
                try:
                    resp = self.handler(req)
                except Exception:
                    traceback.print_exc()
                    resp = Response(500, [("Content-Type", "text/plain")],
                                    b"handler failed\n", close=True)
                entry = req.record()
                entry["response_status"] = resp.status
                entry.update(resp.log)
                self.log.write(entry, generation)
                if not send_response(sock, req, resp):
                    return
        except _Closed:
            pass
        except (OSError, ssl.SSLError, socket.timeout):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def log_event(self, entry):
        # TLS failures are not requests: kept apart so request logs stay clean.
        print(json.dumps(entry), file=sys.stderr, flush=True)


def write_ready_file(path, info):
    """Tell the starter we listen: written only after every socket is bound."""
    if not path:
        return
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(dict(info, pid=os.getpid()), f)
    os.rename(tmp, path)


def install_signal_exit():
    import signal
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
