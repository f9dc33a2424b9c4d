# SPDX-License-Identifier: ISC
"""Real servers of the simulated gateway, for pytest: chrony as the NTP server and lighttpd as
the web server. Each runs inside the gateway's namespaces for the test session, on fixed
ports of the gateway's own network namespace (no other suite can hold them there), and
ends with the session or, at the latest, with the gateway's PID namespace.

The own servers of sim/servers stay for what these cannot be made to do: the exact request
text, forged NTP replies, broken or stalled HTTP answers.
"""

import glob
import hashlib
import os
import re
import socket
import struct
from pathlib import Path

import pytest

from support.process import ServerProcess

CHRONYD = "/usr/local/lib/qz7sim/chrony/usr/sbin/chronyd"   # unpacked by scripts/install-deps
LIGHTTPD = "/usr/sbin/lighttpd"

__all__ = ["Chrony", "Lighttpd", "LighttpdPair", "WebSite", "AccessRecord", "ntp_query", "chrony",
           "lighttpd_session", "lighttpd"]


class Daemon(ServerProcess):
    """A real server program in the foreground; ready() asks it whether it serves."""

    name = "daemon"


# --- chrony ------------------------------------------------------------------------------

def ntp_query(address, port=123, timeout=0.5):
    """One client request (version 4); the reply's transmit seconds, or None."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(b"\x23" + bytes(47), (address, port))
            reply = s.recv(512)
        except OSError:
            return None
    return struct.unpack("!I", reply[40:44])[0] if len(reply) >= 48 else None


class Chrony(Daemon):
    """chronyd serving its local clock on 127.0.0.1 and ::1, port 123. It never steers the
    clock (-x): the gateway's clock is the machine's."""

    name = "chronyd"
    addresses = ("127.0.0.1", "::1")

    def __init__(self, workdir):
        super().__init__(workdir)
        self.config = self.workdir / "chrony.conf"
        self.log = self.workdir / "chronyd.log"

    def argv(self):
        self.config.write_text(
            "port 123\n"
            + "".join(f"bindaddress {a}\nallow {a}\n" for a in self.addresses)
            # a server without sources: its own clock, announced as synchronised
            + "local stratum 8\n"
            # no control interface at all: nobody is to steer it
            + "cmdport 0\nbindcmdaddress /\n"
            + f"pidfile {self.workdir / 'chronyd.pid'}\n")
        return [CHRONYD, "-n", "-x", "-u", "root", "-f", str(self.config), "-l", str(self.log)]

    def ready(self):
        return all(ntp_query(a) is not None for a in self.addresses)

    def log_tail(self):
        try:
            return self.log.read_text(errors="replace")[-4000:]
        except FileNotFoundError:
            return ""


@pytest.fixture(scope="session")
def chrony(tmp_path_factory):
    if not os.access(CHRONYD, os.X_OK):
        pytest.fail(f"{CHRONYD} is missing: run scripts/install-deps")
    with Chrony(tmp_path_factory.mktemp("chrony")) as c:
        yield c


# --- lighttpd ----------------------------------------------------------------------------

# label -> (port, what): every listener on 127.0.0.1 of the gateway
LISTENERS = {
    "http": (8080, "http"),
    "http10": (8081, "http"),        # answers as HTTP/1.0 only, body to the connection's end
    "web": (8443, "web"),            # TLS, web.qz7.example, localhost and 127.0.0.1, by the test CA
    "wrong": (8444, "wrong"),        # TLS, by the test CA for another name
    "selfsigned": (8445, "selfsigned"),
}
PAST_PORT = 8090
USER, PASSWORD, REALM = "qz7user", "qz7secret", "qz7test"

# CGI programs of the site (python3 through cgi.assign).
ECHO_CGI = r'''
import hashlib, json, os, sys
body = sys.stdin.buffer.read()
sys.stdout.write("Content-Type: application/json\r\n\r\n" + json.dumps({
    "method": os.environ.get("REQUEST_METHOD"), "content_type": os.environ.get("CONTENT_TYPE"),
    "content_length": os.environ.get("CONTENT_LENGTH"), "query": os.environ.get("QUERY_STRING"),
    "length": len(body), "sha256": hashlib.sha256(body).hexdigest()}))
'''
# A file of files/ in pieces, without a length: lighttpd sends it chunked (HTTP/1.1) or to
# the connection's end (HTTP/1.0).
STREAM_CGI = r'''
import os, sys, time
name = os.path.basename(os.environ.get("QUERY_STRING", ""))
out = sys.stdout.buffer
out.write(b"Content-Type: application/octet-stream\r\n\r\n")
out.flush()
with open(os.path.join(os.environ["DOCUMENT_ROOT"], "files", name), "rb") as f:
    while True:
        piece = f.read(65536)
        if not piece:
            break
        out.write(piece)
        out.flush()
'''


class AccessRecord(dict):
    """One request lighttpd answered and the head of its answer."""


# "2026-12-21 16:21:42: (connections.c.770) fd:14 rqst: GET / HTTP/1.1" and "... resp: ..."
HEAD_LINE = re.compile(r"^\S+ \S+ \([a-z_]+\.c\.\d+\) fd:\d+ (rqst|resp): ?(.*)$")


class WebSite:
    """The files and programs both lighttpd instances serve, and its user file."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.docroot = self.workdir / "docroot"
        for d in ("files", "cgi", "basic", "digest"):
            (self.docroot / d).mkdir(parents=True, exist_ok=True)
        (self.docroot / "cgi" / "echo.py").write_text(ECHO_CGI)
        (self.docroot / "cgi" / "stream.py").write_text(STREAM_CGI)
        for d in ("basic", "digest"):
            (self.docroot / d / "secret.txt").write_text(f"welcome to {d}\n")
        ha1 = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
        self.userfile = self.workdir / "htdigest"
        self.userfile.write_text(f"{USER}:{REALM}:{ha1}\n")

    def file(self, name, data):
        """A static file under /files/; returns its path."""
        path = self.docroot / "files" / name
        tmp = path.with_name("." + name + ".tmp")
        tmp.write_bytes(data)
        os.replace(tmp, path)
        return path

    def random_file(self, name, size):
        """A file of `size` random bytes under /files/ (made once); returns its SHA-256 (hex)."""
        path = self.docroot / "files" / name
        digest = path.with_name("." + name + ".sha256")
        if not (path.exists() and digest.exists() and path.stat().st_size == size):
            h = hashlib.sha256()
            tmp = path.with_name("." + name + ".tmp")
            with open(tmp, "wb") as f:
                left = size
                while left:
                    block = os.urandom(min(left, 1 << 22))
                    h.update(block)
                    f.write(block)
                    left -= len(block)
            os.replace(tmp, path)
            digest.write_text(h.hexdigest())
        return digest.read_text()


class Lighttpd(Daemon):
    """One lighttpd over the site. `listeners`: label -> (port, what) as in LISTENERS.
    `clock_offset` (e.g. "-15m") runs it under libfaketime with its clock that far off, so
    that its Digest nonces are already old for a server on the right time."""

    def __init__(self, workdir, site, pki, listeners, clock_offset=None):
        super().__init__(workdir)
        self.site, self.pki, self.listeners, self.clock_offset = site, pki, listeners, clock_offset
        self.name = "lighttpd" + (f" (clock {clock_offset})" if clock_offset else "")
        self.config = self.workdir / "lighttpd.conf"
        self.error_log = self.workdir / "error.log"

    def argv(self):
        first, *others = self.listeners.items()
        lines = [
            'server.modules = ("mod_auth", "mod_authn_file", "mod_cgi", "mod_openssl")',
            f'server.document-root = "{self.site.docroot}"',
            f'server.errorlog = "{self.error_log}"',
            f'server.pid-file = "{self.workdir / "lighttpd.pid"}"',
            # request bodies beyond its memory buffer (the gateway's /var/tmp is read-only)
            f'server.upload-dirs = ("{self.workdir}")',
            # Every request head and response head into the error log, which lighttpd writes at
            # once (its access log comes seconds later): what the tests read as requests.
            'debug.log-request-header = "enable"',
            'debug.log-response-header = "enable"',
            # CGI output goes out as it comes: without a length, chunked
            "server.stream-response-body = 2",
            'cgi.assign = (".py" => "/usr/bin/python3")',
            'auth.backend = "htdigest"',
            f'auth.backend.htdigest.userfile = "{self.site.userfile}"',
            'auth.require = ('
            f'"/basic/" => ("method" => "basic", "realm" => "{REALM}", "require" => "valid-user"), '
            f'"/digest/" => ("method" => "digest", "realm" => "{REALM}", "require" => "valid-user"))',
            'server.bind = "127.0.0.1"',
            f"server.port = {first[1][0]}",
        ]
        for label, (port, what) in self.listeners.items():
            lines.append(f'$SERVER["socket"] == "127.0.0.1:{port}" {{')
            if what == "http" and label == "http10":
                lines.append('  server.protocol-http11 = "disable"')
            elif what != "http":
                lines += ['  ssl.engine = "enable"', f'  ssl.pemfile = "{self.pki.dir}/{what}.pem"',
                          f'  ssl.privkey = "{self.pki.dir}/{what}.key"']
            lines.append("}")
        self.config.write_text("\n".join(lines) + "\n")
        return [LIGHTTPD, "-D", "-f", str(self.config)]

    def env(self):
        if not self.clock_offset:
            return None
        lib = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") or [None])[0]
        if lib is None:
            pytest.fail("libfaketime is missing: run scripts/install-deps")
        return dict(os.environ, LD_PRELOAD=lib, FAKETIME=self.clock_offset, DONT_FAKE_MONOTONIC="1")

    def ready(self):
        for port, _ in self.listeners.values():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except OSError:
                return False
        return True

    def log_tail(self):
        try:
            return self.error_log.read_text(errors="replace")[-4000:]
        except FileNotFoundError:
            return ""

    def requests(self):
        """The requests it answered, oldest first, from the heads it logged: AccessRecord with
        method, target, headers ({lower-case name: value}), and of the answer protocol, status
        (text) and response_headers."""
        try:
            lines = self.error_log.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []
        found, head, kind = [], [], None
        for line in lines:
            m = HEAD_LINE.match(line)
            if not m:
                continue
            if m.group(1) != kind and head:
                self._take(found, kind, head)
                head = []
            kind = m.group(1)
            if m.group(2):
                head.append(m.group(2))
            else:
                self._take(found, kind, head)
                head, kind = [], None
        return found

    @staticmethod
    def _take(found, kind, head):
        if kind == "rqst" and head:
            method, target = (head[0].split(" ") + ["", ""])[:2]
            headers = {}
            for h in head[1:]:
                name, _, value = h.partition(":")
                headers[name.strip().lower()] = value.strip()
            found.append(AccessRecord(method=method, target=target, headers=headers, status=None))
        elif kind == "resp" and head and found and found[-1]["status"] is None:
            found[-1]["protocol"], found[-1]["status"] = head[0].split(" ")[:2]
            found[-1]["response_headers"] = {h.partition(":")[0].strip().lower(): h.partition(":")[2].strip()
                                             for h in head[1:]}

    def clear_log(self):
        # lighttpd appends (O_APPEND): truncating under it is safe
        if self.error_log.exists():
            os.truncate(self.error_log, 0)


class LighttpdPair:
    """The gateway's web server (every listener) and a second lighttpd whose clock is 15
    minutes behind (plain HTTP on PAST_PORT), over the same site and user file."""

    def __init__(self, workdir, pki):
        workdir = Path(workdir)
        self.site = WebSite(workdir / "site")
        self.now = Lighttpd(workdir / "now", self.site, pki, LISTENERS)
        self.past = Lighttpd(workdir / "past", self.site, pki, {"http": (PAST_PORT, "http")}, clock_offset="-15m")

    def url(self, path="/", label="http", host="127.0.0.1"):
        if label == "past":
            return f"http://{host}:{PAST_PORT}{path}"
        port, what = LISTENERS[label]
        return f"{'http' if what == 'http' else 'https'}://{host}:{port}{path}"

    def clear_logs(self):
        self.now.clear_log()
        self.past.clear_log()

    def start(self):
        self.now.start()
        try:
            self.past.start()
        except BaseException:
            self.now.stop()
            raise
        return self

    def stop(self):
        self.past.stop()
        self.now.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


@pytest.fixture(scope="session")
def lighttpd_session(sim_pki, tmp_path_factory):
    with LighttpdPair(tmp_path_factory.mktemp("lighttpd"), sim_pki) as pair:
        yield pair


@pytest.fixture
def lighttpd(lighttpd_session):
    lighttpd_session.clear_logs()
    return lighttpd_session
