# SPDX-License-Identifier: ISC
"""Test servers of the simulated gateway, for pytest.

Each server runs as its own process bound to 127.0.0.1 and is configured
through files (see the servers under sim/servers/).  This module starts and
stops them, waits until they listen, writes their control files and reads
their request logs.  It also makes the test PKI and the files the gateway
runner binds over /etc/hosts and the CA store.

Ports: inside the gateway (QZ7_SIM=1, or its hosts file) the update server
must sit on 443 and the NTP responder on 123, the ports the tool uses; on the
host every server takes a free port.  QZ7_SIM_UPDATE_PORT / QZ7_SIM_NTP_PORT override the choice.
QZ7_SIM_PKI names a PKI directory made beforehand (the runner needs the CA
before the tests start); QZ7_UPDATE_HOST the update host name.
"""

import base64
import importlib.util
import json
import os
import socket
import subprocess
import zlib
from pathlib import Path

import pytest

from support.paths import PYTHON, SERVERS
from support.process import ServerProcess

# The own NTP responder's address inside the gateway: chrony serves 127.0.0.1 and ::1.
NTP_FORGER_ADDRESS = "127.0.0.2"

__all__ = [
    "UPDATE_HOST", "WEB_HOST", "WRONG_HOST", "ensure_pki", "hosts_text", "prepare_gateway_files",
    "in_gateway", "gateway_port", "read_jsonl", "big_data", "big_crc32",
    "WebServer", "UpdateServer", "NtpServer", "Component", "RequestRecord",
    "sim_pki", "sim_web_server_session", "web_server", "sim_update_server_session",
    "update_server", "sim_ntp_server_session", "ntp_server", "NTP_FORGER_ADDRESS",
]


def _load(name):
    found = importlib.util.spec_from_file_location("qz7sim_" + name, SERVERS / (name + ".py"))
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


pki = _load("pki")

UPDATE_HOST = os.environ.get("QZ7_UPDATE_HOST") or pki.DEFAULT_UPDATE_HOST
WEB_HOST = pki.WEB_HOST
WRONG_HOST = pki.WRONG_HOST


def ensure_pki(directory, update_host=UPDATE_HOST):
    """The test PKI in directory (made once, reused afterwards)."""
    return pki.ensure_pki(str(directory), update_host)


# --- files for the gateway runner ------------------------------------------

def hosts_text(update_host=UPDATE_HOST, extra_names=()):
    """/etc/hosts for the gateway: the test host names on the loopback.

    localhost is IPv4 only: the servers listen on 127.0.0.1 alone."""
    names = ["localhost", update_host, WEB_HOST, WRONG_HOST] + list(extra_names)
    seen = []
    for n in names:
        if n not in seen:
            seen.append(n)
    return ("127.0.0.1\t%s\n"
            "::1\tip6-localhost ip6-loopback\n" % " ".join(seen))


class GatewayFiles:
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __repr__(self):
        return "GatewayFiles(%r)" % self.__dict__


def prepare_gateway_files(directory, update_host=UPDATE_HOST, pki_dir=None, extra_names=()):
    """Write what the runner binds into the gateway, below directory.

    Returns .hosts (file for /etc/hosts), .hosts_text, .ca_bundle (the test CA
    alone, for /etc/ssl/certs/ca-certificates.crt), .certs_dir (a replacement
    for /etc/ssl/certs holding that bundle and the CA under its hash name, so
    the default file and the default directory both trust exactly the test
    CA), .pki (the Pki).  Safe to call again.
    """
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    p = ensure_pki(pki_dir or directory / "pki", update_host)
    text = hosts_text(update_host, extra_names)
    hosts = directory / "hosts"
    _write_atomic(hosts, text.encode())
    ca = Path(p.ca_cert).read_bytes()
    bundle = directory / "ca-certificates.crt"
    _write_atomic(bundle, ca)
    certs = directory / "certs"
    certs.mkdir(exist_ok=True)
    _write_atomic(certs / "ca-certificates.crt", ca)
    _write_atomic(certs / "qz7-test-ca.pem", ca)
    subject_hash = subprocess.run(
        ["openssl", "x509", "-subject_hash", "-noout", "-in", p.ca_cert],
        check=True, capture_output=True, text=True).stdout.strip()
    for old in certs.glob("*.0"):
        old.unlink()
    (certs / (subject_hash + ".0")).symlink_to("qz7-test-ca.pem")
    return GatewayFiles(hosts=str(hosts), hosts_text=text, ca_bundle=str(bundle),
                        certs_dir=str(certs), pki=p)


# --- small helpers -----------------------------------------------------------

def _write_atomic(path, data):
    path = Path(path)
    tmp = path.with_name(".%s.tmp%d" % (path.name, os.getpid()))
    tmp.write_bytes(data)
    os.replace(tmp, path)


def _write_json(path, value):
    _write_atomic(path, (json.dumps(value, indent=1) + "\n").encode())


def read_jsonl(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in lines if line.strip()]


def big_data(size, offset=0):
    """The bytes the web server's /big sends (byte i is i % 256)."""
    pattern = bytes(range(256))
    start = offset % 256
    reps = (start + size) // 256 + 1
    return (pattern * reps)[start:start + size]


def big_crc32(size):
    block = bytes(range(256)) * 4096
    crc, left = 0, size
    while left > 0:
        n = min(left, len(block))
        crc = zlib.crc32(block[:n], crc)
        left -= n
    return crc & 0xFFFFFFFF


def in_gateway(hosts_file="/etc/hosts"):
    """True inside the simulated gateway: the runner marks its environment, and
    its hosts file puts the update host on the loopback (a plain host does not
    know the name)."""
    if os.environ.get("QZ7_SIM") == "1":
        return True
    try:
        with open(hosts_file) as f:
            for line in f:
                fields = line.split("#", 1)[0].split()
                if len(fields) > 1 and fields[0] == "127.0.0.1" and UPDATE_HOST in fields[1:]:
                    return True
    except OSError:
        pass
    return False


def gateway_port(env_name, standard):
    """Port for a server the tool reaches at a fixed port: the standard one
    inside the gateway, any free one on the host."""
    value = os.environ.get(env_name)
    if value:
        return int(value)
    return standard if in_gateway() else 0


class RequestRecord(dict):
    """One logged request; raw parts as bytes through .head_bytes / .body_bytes."""

    @property
    def head_bytes(self):
        return self["head"].encode("latin-1")

    @property
    def body_bytes(self):
        return self["body"].encode("latin-1")

    def header(self, name, default=None):
        found = default
        for n, v in self["headers"]:
            if n.lower() == name.lower():
                found = v
        return found


# --- server processes ----------------------------------------------------------

class SimServer(ServerProcess):
    """One of sim/servers: configured through files in its work directory, it writes its ports
    to a ready file once it listens, and logs each request it saw."""

    script = None
    poll_interval = 0.01
    address = "127.0.0.1"   # where its ready check connects

    def __init__(self, workdir):
        super().__init__(workdir)
        self.ready_file = self.workdir / "ready.json"
        self.log_file = self.workdir / "requests.jsonl"
        self.ports = {}

    def tcp_ports(self):
        return list(self.ports.values())

    def command(self):
        return [PYTHON, str(SERVERS / self.script)] + self.argv() + [
            "--log", str(self.log_file), "--ready-file", str(self.ready_file)]

    def prepare(self):
        if self.ready_file.exists():
            self.ready_file.unlink()
        self.log_file.touch()

    def ready(self):
        # The ready file is written after bind and listen; connecting proves it.
        if not self.ready_file.exists():
            return False
        self.ports = json.loads(self.ready_file.read_text())["ports"]
        for port in self.tcp_ports():
            try:
                socket.create_connection((self.address, port), timeout=2).close()
            except OSError:
                return False
        return True

    def requests(self):
        return [RequestRecord(e) for e in read_jsonl(self.log_file)]

    def clear_log(self):
        # A new generation first: what the server is still answering from before is not logged.
        generation = self.log_file.with_name(self.log_file.name + ".generation")
        count = int(generation.read_text() or 0) if generation.exists() else 0
        tmp = generation.with_name(generation.name + ".tmp")
        tmp.write_text(str(count + 1))
        os.replace(tmp, generation)
        # The server appends with O_APPEND, so truncating under it is safe.
        os.truncate(self.log_file, 0)


class WebServer(SimServer):
    """The web test server; listeners by label: http, web, wrong, selfsigned, clientauth."""

    script = "webserver.py"
    name = "web test server"

    def __init__(self, workdir, pki_obj, user="qz7user", password="qz7secret", realm="qz7test",
                 listeners=None):
        super().__init__(workdir)
        self.pki = pki_obj
        self.user, self.password, self.realm = user, password, realm
        self.listeners = listeners or {
            "http": "http:0",
            "web": "https:0:web",
            "wrong": "https:0:wrong",
            "selfsigned": "https:0:selfsigned",
            "clientauth": "https:0:web:client",
        }

    def argv(self):
        a = ["--pki", self.pki.dir, "--user", self.user, "--password", self.password,
             "--realm", self.realm]
        for label, listener in self.listeners.items():
            a += ["--listen", "%s=%s" % (label, listener)]
        return a

    def url(self, path="/", label="http", host="127.0.0.1"):
        scheme = "http" if self.listeners[label].startswith("http:") else "https"
        return "%s://%s:%d%s" % (scheme, host, self.ports[label], path)


class UpdateServer(SimServer):
    """The update server: scripted check answers and signed components."""

    script = "updateserver.py"
    name = "update server"

    def __init__(self, workdir, pki_obj, port=None, http_port=None):
        super().__init__(workdir)
        self.pki = pki_obj
        self.port = gateway_port("QZ7_SIM_UPDATE_PORT", 443) if port is None else port
        self.http_port = http_port
        self.control = self.workdir / "control"
        self.data_dir = self.workdir / "data"
        self._generation = 0

    def argv(self):
        a = ["--pki", self.pki.dir, "--port", str(self.port), "--control", str(self.control)]
        if self.http_port is not None:
            a += ["--http-port", str(self.http_port)]
        return a

    def start(self):
        (self.control / "components").mkdir(parents=True, exist_ok=True)
        self.data_dir.mkdir(parents=True, exist_ok=True)
        return super().start()

    @property
    def https_port(self):
        return self.ports["https"]

    def url(self, host=None):
        host = host or self.pki.update_host
        port = self.https_port
        return "https://%s%s/ud.php" % (host, "" if port == 443 else ":%d" % port)

    # -- scripting --
    @staticmethod
    def _answer(json_value, raw, status, **extra):
        a = {"status": status}
        if raw is not None:
            a["raw"] = raw
        elif json_value is not Ellipsis:
            a["json"] = json_value
        a.update(extra)
        return a

    def _write_answer(self, name, answers):
        # A generation number makes rewriting the same answers restart the sequence.
        self._generation += 1
        _write_json(self.control / name, {"sequence": answers, "generation": self._generation})

    @staticmethod
    def answer(json=Ellipsis, raw=None, status=200, **extra):
        """An answer for set_check_answers: json value, or raw text; extra: content_type,
        headers, delay, hold_until (a path: answered once it exists), drop."""
        return UpdateServer._answer(json, raw, status, **extra)

    def set_check_answer(self, json=Ellipsis, raw=None, status=200, **extra):
        """How the next check requests are answered (same answer every time)."""
        self._write_answer("answer.json", [self._answer(json, raw, status, **extra)])

    def set_check_answers(self, *answers):
        """Successive check requests get these answers in order, the last repeats."""
        self._write_answer("answer.json", list(answers))

    def set_report_answer(self, json=Ellipsis, raw=None, status=200, **extra):
        self._write_answer("report.json", [self._answer(json, raw, status, **extra)])

    def set_report_answers(self, *answers):
        """Successive error reports get these answers in order, the last repeats."""
        self._write_answer("report.json", list(answers))

    def register_component(self, name, data=None, path=None, **knobs):
        """Serve a component (bytes or an existing file) with the given knobs."""
        if path is None:
            path = self.data_dir / (name + ".bin")
            _write_atomic(path, data if isinstance(data, bytes) else data.encode())
        # A generation number starts the sequence of "cuts" anew with every registration.
        self._generation += 1
        settings = dict(knobs, file=str(path), generation=self._generation)
        _write_json(self.control / "components" / (name + ".json"), settings)
        return Component(self.pki, str(path))

    def remove_component(self, name):
        try:
            (self.control / "components" / (name + ".json")).unlink()
        except FileNotFoundError:
            pass

    def reset(self):
        """No scripted answers, no components, empty log."""
        for f in ("answer.json", "report.json"):
            try:
                (self.control / f).unlink()
            except FileNotFoundError:
                pass
        for f in (self.control / "components").glob("*.json"):
            f.unlink()
        self.clear_log()

    def requests(self, kind=None):
        return [r for r in super().requests() if kind is None or r.get("kind") == kind]


class Component:
    """Facts of a registered component as a verifying client should find them."""

    def __init__(self, pki_obj, path):
        self.pki = pki_obj
        self.path = path
        self._facts = None

    def _get(self):
        if self._facts is None:
            self._facts = pki.file_digests(self.path)
        return self._facts

    size = property(lambda self: self._get()[0])
    crc32 = property(lambda self: self._get()[1])

    def signature(self, key=None):
        """Base64 signature with the signing key (or another key file)."""
        k = pki.load_private_key(key or self.pki.signing_key)
        return base64.b64encode(pki.sign_digest(k, self._get()[2])).decode()

    @property
    def data(self):
        return Path(self.path).read_bytes()


class NtpServer(SimServer):
    script = "ntpserver.py"
    name = "NTP responder"

    def __init__(self, workdir, port=None, mode="reply", seconds=0xE79C0E00, address="127.0.0.1"):
        super().__init__(workdir)
        self.port = gateway_port("QZ7_SIM_NTP_PORT", 123) if port is None else port
        self.address = address
        self.mode, self.seconds = mode, seconds
        self.control = self.workdir / "control.json"

    def argv(self):
        return ["--address", self.address, "--port", str(self.port), "--mode", self.mode,
                "--seconds", str(self.seconds), "--control", str(self.control)]

    def tcp_ports(self):
        return []

    @property
    def udp_port(self):
        return self.ports["ntp"]

    def set_mode(self, mode="reply", seconds=None, short_length=None, short_gap=None, delay=None, kod_code=None,
                 before=None):
        """Behaviour for the next requests: reply, silent, short or kod; `before`: kinds of bad
        datagrams sent ahead of the answer."""
        s = {"mode": mode}
        for k, v in (("seconds", seconds), ("short_length", short_length),
                     ("short_gap", short_gap), ("delay", delay), ("kod_code", kod_code), ("before", before)):
            if v is not None:
                s[k] = v
        _write_json(self.control, s)

    def reset(self):
        try:
            self.control.unlink()
        except FileNotFoundError:
            pass
        self.clear_log()

    def received(self):
        """The datagrams received so far, as bytes."""
        return [bytes.fromhex(r["hex"]) for r in self.requests()]


# --- pytest fixtures -------------------------------------------------------------
# Servers live for the session; the per-test fixtures hand them over reset.
# A conftest makes them available with "from simservers import *".

@pytest.fixture(scope="session")
def sim_pki(tmp_path_factory):
    directory = os.environ.get("QZ7_SIM_PKI") or tmp_path_factory.mktemp("pki")
    return ensure_pki(directory)


@pytest.fixture(scope="session")
def sim_web_server_session(sim_pki, tmp_path_factory):
    with WebServer(tmp_path_factory.mktemp("webserver"), sim_pki) as s:
        yield s


@pytest.fixture
def web_server(sim_web_server_session):
    sim_web_server_session.clear_log()
    return sim_web_server_session


@pytest.fixture(scope="session")
def sim_update_server_session(sim_pki, tmp_path_factory):
    with UpdateServer(tmp_path_factory.mktemp("updateserver"), sim_pki) as s:
        yield s


@pytest.fixture
def update_server(sim_update_server_session):
    sim_update_server_session.reset()
    return sim_update_server_session


@pytest.fixture(scope="session")
def sim_ntp_server_session(tmp_path_factory):
    # chrony has port 123 on 127.0.0.1 and ::1; the forger takes another loopback address
    with NtpServer(tmp_path_factory.mktemp("ntpserver"), address=NTP_FORGER_ADDRESS) as s:
        yield s


@pytest.fixture
def ntp_server(sim_ntp_server_session):
    sim_ntp_server_session.reset()
    return sim_ntp_server_session
