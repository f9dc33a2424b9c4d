# SPDX-License-Identifier: ISC
"""Self-tests of the simulated gateway's servers.

They run on the host as well as inside the gateway: every server here binds
127.0.0.1 on a free port and the checks use plain sockets, so what a test
sees is exactly what a client of ours would get on the wire.
"""

import base64
import hashlib
import http.client
import io
import json
import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import time
import zlib

import pytest

from support import simservers
from support.simservers import sim_pki  # noqa: F401  (fixture)


@pytest.fixture(scope="module")
def web(sim_pki, tmp_path_factory):  # noqa: F811
    with simservers.WebServer(tmp_path_factory.mktemp("web"), sim_pki) as s:
        yield s


@pytest.fixture(scope="module")
def ups(sim_pki, tmp_path_factory):  # noqa: F811
    with simservers.UpdateServer(tmp_path_factory.mktemp("ups"), sim_pki, port=0) as s:
        yield s


@pytest.fixture
def update(ups):
    ups.reset()
    return ups


@pytest.fixture(scope="module")
def ntp_module(tmp_path_factory):
    with simservers.NtpServer(tmp_path_factory.mktemp("ntp"), port=0) as s:
        yield s


@pytest.fixture
def ntp(ntp_module):
    ntp_module.reset()
    return ntp_module


# --- client side helpers -----------------------------------------------------

def client_context(pki, verify=True, client_cert=False):
    ctx = ssl.create_default_context(cafile=pki.ca_cert) if verify else ssl._create_unverified_context()
    if client_cert:
        ctx.load_cert_chain(pki.client_combined)
    return ctx


def connect(port, ctx=None, server_hostname=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    if ctx is not None:
        s = ctx.wrap_socket(s, server_hostname=server_hostname)
    return s


class _SharedReader:
    """Lets consecutive HTTPResponse objects share one buffered reader, so a
    response read ahead of is not lost (keep-alive, pipelining)."""

    class _KeepOpen(io.BufferedReader):
        def close(self):
            pass  # HTTPResponse closes its reader when a body ends

    def __init__(self, sock):
        self.fp = self._KeepOpen(socket.SocketIO(sock, "rb"))

    def makefile(self, mode):
        return self.fp


_readers = {}


def read_response(sock, method="GET"):
    reader = _readers.get(id(sock))
    if reader is None or reader[0] is not sock:
        reader = _readers[id(sock)] = (sock, _SharedReader(sock))
    r = http.client.HTTPResponse(reader[1], method=method)
    r.begin()
    return r


def exchange(port, raw, ctx=None, server_hostname=None, method="GET"):
    """Send raw request bytes; returns (response, body) after reading it whole."""
    with connect(port, ctx, server_hostname) as s:
        s.sendall(raw)
        r = read_response(s, method)
        return r, r.read()


def get(port, target, headers=(), method="GET", body=b"", ctx=None, host="127.0.0.1"):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: %s" % host]
    lines += ["%s: %s" % h for h in headers]
    if body:
        lines.append("Content-Length: %d" % len(body))
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    return exchange(port, raw, ctx, host if ctx else None, method)


# --- PKI and gateway files ---------------------------------------------------

def openssl(*args, **kw):
    return subprocess.run(["openssl"] + list(args), capture_output=True, text=True, **kw)


def test_pki_is_idempotent_and_follows_the_update_host(tmp_path, sim_pki):  # noqa: F811
    # A copy of the session's PKI: made once already, so nothing may change.
    d = tmp_path / "pki"
    shutil.copytree(sim_pki.dir, d)
    p = simservers.ensure_pki(d)
    snapshot = {f.name: f.read_bytes() for f in d.iterdir() if f.is_file()}
    simservers.ensure_pki(d)
    assert {f.name: f.read_bytes() for f in d.iterdir() if f.is_file()} == snapshot

    simservers.ensure_pki(d, "other.qz7.example")
    changed = {f.name for f in d.iterdir() if f.is_file() and f.read_bytes() != snapshot.get(f.name)}
    assert changed == {"update.pem", "update.key", "pki.json"}
    out = openssl("x509", "-in", p.cert("update")[0], "-noout", "-ext", "subjectAltName").stdout
    assert "DNS:other.qz7.example" in out


def test_certificates_chain_to_the_test_ca_except_the_self_signed(sim_pki):  # noqa: F811
    for role in ("update", "web", "wrong"):
        r = openssl("verify", "-CAfile", sim_pki.ca_cert, "-purpose", "sslserver", sim_pki.cert(role)[0])
        assert r.returncode == 0, r.stdout + r.stderr
    r = openssl("verify", "-CAfile", sim_pki.ca_cert, "-purpose", "sslclient", sim_pki.client_cert)
    assert r.returncode == 0, r.stdout + r.stderr
    assert openssl("verify", "-CAfile", sim_pki.ca_cert, sim_pki.cert("selfsigned")[0]).returncode != 0


def test_public_keys_are_pem_subject_public_key_info(sim_pki):  # noqa: F811
    for pub in (sim_pki.public_key, sim_pki.foreign_public_key):
        text = open(pub).read()
        assert text.startswith("-----BEGIN PUBLIC KEY-----\n")
        assert openssl("pkey", "-pubin", "-in", pub, "-noout").returncode == 0
    assert open(sim_pki.public_key).read() != open(sim_pki.foreign_public_key).read()


def test_gateway_files_trust_exactly_the_test_ca(tmp_path, sim_pki):  # noqa: F811
    g = simservers.prepare_gateway_files(tmp_path / "gw", pki_dir=sim_pki.dir)
    hosts = open(g.hosts).read()
    assert hosts == g.hosts_text
    v4 = [l.split() for l in hosts.splitlines() if l.startswith("127.0.0.1")]
    assert v4 and {"localhost", sim_pki.update_host, simservers.WEB_HOST} <= set(v4[0][1:])
    assert "localhost" not in hosts.split("::1")[1].split()
    assert open(g.ca_bundle, "rb").read() == open(sim_pki.ca_cert, "rb").read()
    # The directory works both as CA file holder and as hashed CA directory.
    for args in (["-CApath", g.certs_dir], ["-CAfile", os.path.join(g.certs_dir, "ca-certificates.crt")]):
        ok = openssl("verify", "-no-CAfile", "-no-CApath", *args, sim_pki.cert("update")[0])
        assert ok.returncode == 0, ok.stdout + ok.stderr
        assert openssl("verify", "-no-CAfile", "-no-CApath", *args,
                       sim_pki.cert("selfsigned")[0]).returncode != 0
    simservers.prepare_gateway_files(tmp_path / "gw", pki_dir=sim_pki.dir)  # again: no error


# --- web server ----------------------------------------------------------------

def test_echo_returns_the_exact_head_and_keeps_the_connection(web):
    first = (b"POST /echo?a=1&b=%20 HTTP/1.1\r\nHost: web.qz7.example\r\n"
             b"x-lower:  two  spaces\r\nX-Dup: 1\r\nContent-Type: text/plain\r\n"
             b"X-Dup: 2\r\nContent-Length: 7\r\n\r\n")
    second = (b"GET /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
              b"Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
    web.clear_log()
    with connect(web.ports["http"]) as s:
        s.sendall(first + b"body\x00\xff!" + second)
        r1 = read_response(s)
        e1 = json.loads(r1.read())
        r2 = read_response(s)
        e2 = json.loads(r2.read())
        assert s.recv(1) == b""                      # closed after "Connection: close"
    assert r1.status == 200 and r1.getheader("Connection") is None
    assert e1["head"].encode("latin-1") == first
    assert e1["header_lines"] == ["Host: web.qz7.example", "x-lower:  two  spaces", "X-Dup: 1",
                                  "Content-Type: text/plain", "X-Dup: 2", "Content-Length: 7"]
    assert e1["headers"][1] == ["x-lower", "two  spaces"]
    assert e1["body"].encode("latin-1") == b"body\x00\xff!"
    assert (e1["method"], e1["target"]) == ("POST", "/echo?a=1&b=%20")
    assert e2["body"] == "abcde" and e2["chunked"] is True
    assert r2.getheader("Connection") == "close"

    log = web.requests()
    assert [r.head_bytes for r in log] == [first, second.split(b"\r\n\r\n")[0] + b"\r\n\r\n"]
    assert log[0].body_bytes == b"body\x00\xff!"
    assert log[0].header("x-dup") == "2"


def test_echo_raw_format_returns_the_request_bytes(web):
    raw = b"PUT /echo?format=raw HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
    r, body = exchange(web.ports["http"], raw)
    assert body == raw


@pytest.mark.parametrize("code,has_body,location", [
    (200, True, None), (204, False, None), (302, True, "/echo"), (304, False, "/echo"),
    (404, True, None), (500, True, None), (503, True, None),
])
def test_status_endpoint(web, code, has_body, location):
    r, body = get(web.ports["http"], "/status/%d" % code)
    assert r.status == code
    assert r.getheader("Location") == location
    if has_body:
        assert str(code).encode() in body and int(r.getheader("Content-Length")) == len(body)
    else:
        assert body == b"" and r.getheader("Content-Length") is None


def test_response_headers_endpoint_keeps_order_case_and_repeats(web):
    r, _ = get(web.ports["http"], "/headers?X-A=1&x-b=two&X-A=3")
    assert [h for h in r.getheaders() if h[0].lower() in ("x-a", "x-b")] == [
        ("X-A", "1"), ("x-b", "two"), ("X-A", "3")]


def test_chunked_sends_the_pieces_in_order_as_chunks(web):
    with connect(web.ports["http"]) as s:
        s.sendall(b"GET /chunked?pieces=3&delay=0.05&size=16 HTTP/1.1\r\nHost: x\r\n\r\n")
        r = read_response(s)
        assert r.getheader("Transfer-Encoding") == "chunked" and r.getheader("Content-Length") is None
        assert r.read() == b"".join((b"piece %d\n" % i).ljust(16, b".") for i in (1, 2, 3))
        # Still usable afterwards: chunked framing ended the body properly.
        s.sendall(b"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(s).status == 200


@pytest.mark.parametrize("stage,before", [("body", b""), ("mid", b"0123")])
def test_slow_stalls_after_the_head(web, stage, before):
    with connect(web.ports["http"]) as s:
        s.sendall(b"GET /slow?delay=0.3&stage=%s&body=01234567 HTTP/1.1\r\nHost: x\r\n\r\n"
                  % stage.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        t0 = time.monotonic()
        head, _, rest = data.partition(b"\r\n\r\n")
        assert b"Content-Length: 8" in head
        while len(rest) < len(before):
            rest += s.recv(4096)
        assert rest == before
        while len(rest) < 8:
            rest += s.recv(4096)
        assert rest == b"01234567"
        assert time.monotonic() - t0 >= 0.25   # the stall happened (a lower bound only)


def test_big_streams_the_pattern_with_length(web):
    size = 3 * 256 * 1024 + 5
    r, body = get(web.ports["http"], "/big?size=%d" % size)
    assert int(r.getheader("Content-Length")) == size
    assert body == simservers.big_data(size)
    assert zlib.crc32(body) == simservers.big_crc32(size)
    r, body = get(web.ports["http"], "/big?size=1000&chunked=1")
    assert r.getheader("Transfer-Encoding") == "chunked" and body == simservers.big_data(1000)


def test_eof_body_ends_with_the_connection(web):
    r, body = get(web.ports["http"], "/eof?body=tail")
    assert body == b"tail" and r.getheader("Content-Length") is None
    assert r.getheader("Connection") == "close"


def test_tls_certificate_per_port(web, sim_pki):  # noqa: F811
    ctx = client_context(sim_pki)
    r, body = get(web.ports["web"], "/echo", ctx=ctx, host=simservers.WEB_HOST)
    e = json.loads(body)
    assert e["tls"] is True and e["client_cert"] is None
    with pytest.raises(ssl.SSLCertVerificationError, match="[Hh]ostname mismatch"):
        get(web.ports["wrong"], "/echo", ctx=ctx, host=simservers.WEB_HOST)
    with pytest.raises(ssl.SSLCertVerificationError, match="self.signed"):
        get(web.ports["selfsigned"], "/echo", ctx=ctx, host=simservers.WEB_HOST)
    # Without verification the self-signed server answers.
    r, _ = get(web.ports["selfsigned"], "/echo", ctx=client_context(sim_pki, verify=False),
               host=simservers.WEB_HOST)
    assert r.status == 200


def test_client_certificate_is_recorded(web, sim_pki):  # noqa: F811
    for with_cert, expected in ((True, "qz7 test client"), (False, None)):
        ctx = client_context(sim_pki, client_cert=with_cert)
        _, body = get(web.ports["clientauth"], "/echo", ctx=ctx, host="localhost")
        cert = json.loads(body)["client_cert"]
        assert (cert or {}).get("commonName") == expected


@pytest.mark.parametrize("credentials,status", [
    (None, 401), ("qz7user:qz7secret", 200), ("qz7user:wrong", 401), ("other:qz7secret", 401),
])
def test_basic_auth(web, credentials, status):
    headers = []
    if credentials:
        headers.append(("Authorization", "Basic " + base64.b64encode(credentials.encode()).decode()))
    r, body = get(web.ports["http"], "/basic", headers)
    assert r.status == status
    if status == 401:
        assert r.getheader("WWW-Authenticate") == 'Basic realm="qz7test"'
    else:
        assert json.loads(body)["auth"]["ok"] is True


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


def parse_params(text):
    return {k.lower(): v.strip('"') for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]*)', text)}


def digest_line(method, uri, challenge, nc, user="qz7user", password="qz7secret", cnonce="1700000000"):
    ha1 = md5("%s:%s:%s" % (user, challenge["realm"], password))
    ha2 = md5("%s:%s" % (method, uri))
    ncs = "%08X" % nc
    resp = md5(":".join([ha1, challenge["nonce"], ncs, cnonce, "auth", ha2]))
    line = ('Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s", '
            'algorithm="MD5", cnonce="%s", nc=%s, qop="auth"'
            % (user, challenge["realm"], challenge["nonce"], uri, resp, cnonce, ncs))
    if "opaque" in challenge:
        line += ', opaque="%s"' % challenge["opaque"]
    return line


def test_digest_round_trip_with_nextnonce(web):
    port = web.ports["http"]
    uri = "/digest/x?y=1"
    r, _ = get(port, uri)
    assert r.status == 401
    www = r.getheader("WWW-Authenticate")
    assert www.startswith("Digest ")
    ch = parse_params(www[7:])
    assert ch["qop"] == "auth" and ch["algorithm"] == "MD5" and ch["opaque"]

    r, body = get(port, uri, [("Authorization", digest_line("GET", uri, ch, 1))])
    assert r.status == 200 and json.loads(body)["auth"]["ok"] is True
    info = parse_params(r.getheader("Authentication-Info"))
    nextnonce = info["nextnonce"]
    assert nextnonce and nextnonce != ch["nonce"]
    ha1 = md5("qz7user:qz7test:qz7secret")
    assert info["rspauth"] == md5(":".join([ha1, ch["nonce"], "00000001", "1700000000", "auth",
                                            md5(":" + uri)]))

    # The follow-up with the nextnonce (counter going on) is accepted at once.
    follow = dict(ch, nonce=nextnonce)
    r, _ = get(port, "/digest", [("Authorization", digest_line("GET", "/digest", follow, 2))])
    assert r.status == 200 and r.getheader("Authentication-Info")

    # The superseded nonce is stale now.
    r, _ = get(port, uri, [("Authorization", digest_line("GET", uri, ch, 3))])
    assert r.status == 401 and "stale=TRUE" in r.getheader("WWW-Authenticate")
    assert web.requests()[-1]["auth"]["reason"] == "stale nonce"

    # Without nextnonce the nonce stays valid, but a replayed counter is refused.
    r, _ = get(port, "/digest?nextnonce=0")
    ch = parse_params(r.getheader("WWW-Authenticate")[7:])
    for nc, status in ((1, 200), (2, 200), (2, 401)):
        r, _ = get(port, "/digest?nextnonce=0",
                   [("Authorization", digest_line("GET", "/digest?nextnonce=0", ch, nc))])
        assert r.status == status and r.getheader("Authentication-Info") is None
    assert web.requests()[-1]["auth"]["reason"] == "nonce count not increasing"


@pytest.mark.parametrize("change,reason", [
    ({"password": "bad"}, "wrong response hash"),
    ({"method": "POST"}, "wrong response hash"),
    ({"uri": "/digest/other"}, "uri does not match the request target"),
    ({"drop_opaque": True}, "opaque not returned"),
    ({"nonce": "feedface"}, "unknown nonce"),
])
def test_digest_rejects(web, change, reason):
    port = web.ports["http"]
    r, _ = get(port, "/digest")
    ch = parse_params(r.getheader("WWW-Authenticate")[7:])
    if change.get("drop_opaque"):
        del ch["opaque"]
    if "nonce" in change:
        ch["nonce"] = change["nonce"]
    line = digest_line(change.get("method", "GET"), change.get("uri", "/digest"), ch, 1,
                       password=change.get("password", "qz7secret"))
    web.clear_log()
    r, _ = get(port, "/digest", [("Authorization", line)])
    assert r.status == 401
    assert web.requests()[0]["auth"]["reason"] == reason


# --- update server -----------------------------------------------------------------

def request_doc(operation="check", component="udscript", **extra):
    doc = {"operation": operation}
    if operation == "download":
        doc["fwkey"] = extra.pop("fwkey", 1234)
    doc.update({"gtin": "0123", "variant": "", "producer": "QZ7", "serial": 17970262,
                "version": "1.0", "feed": "prod", "wantsfeed": "prod", "component": component,
                "MAC": 275447599190, "localip": 2130706433, "autocheck": False,
                "computingmodule": ""})
    doc.update(extra)
    return doc


def post(ups, doc, content_type="application/json; charset=UTF-8", raw_body=None):
    body = raw_body if raw_body is not None else json.dumps(doc).encode()
    raw = ("POST /ud.php HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
           % (ups.pki.update_host, content_type, len(body))).encode() + body
    ctx = client_context(ups.pki)
    s = connect(ups.https_port, ctx, ups.pki.update_host)
    s.sendall(raw)
    return s


def answer_of(ups, doc, **kw):
    with post(ups, doc, **kw) as s:
        r = read_response(s, "POST")
        return r, r.read()


def test_check_requests_are_logged_and_answered_as_scripted(update):
    r, body = answer_of(update, request_doc())
    assert (r.status, json.loads(body)) == (200, {"response": None})

    offer = {"response": {"fwkey": "0x10", "version": "2.0", "filesize": 100, "crc32": 5}}
    update.set_check_answers(update.answer(json=offer), update.answer(raw="not json", status=200),
                             update.answer(status=500))
    seen = [answer_of(update, request_doc(autocheck=i == 0)) for i in range(4)]
    assert [(r.status, b) for r, b in seen[:2]] == [(200, json.dumps(offer).encode()), (200, b"not json")]
    assert seen[2][0].status == 500 and b"500" in seen[2][1]
    assert seen[3][0].status == 500                       # the last answer repeats

    # Writing the same script again starts it from the top.
    update.set_check_answers(update.answer(json=offer), update.answer(raw="not json", status=200),
                             update.answer(status=500))
    assert answer_of(update, request_doc())[1] == json.dumps(offer).encode()

    log = update.requests("check")
    assert len(log) == 6
    assert [e["json"]["autocheck"] for e in log] == [False, True, False, False, False, False]
    assert json.loads(log[1].body_bytes) == log[1]["json"]
    assert log[1].header("Content-Type") == "application/json; charset=UTF-8"
    assert log[1]["target"] == "/ud.php" and log[1]["tls"] is True


def test_reports_and_broken_requests(update):
    update.set_check_answer(json={"response": None})
    update.set_report_answer(raw="thanks", status=202)
    r, body = answer_of(update, request_doc(error="script failed"))
    assert (r.status, body) == (202, b"thanks")
    r, _ = answer_of(update, None, raw_body=b"{not json")
    assert r.status == 400
    log = update.requests()
    assert [e["kind"] for e in log] == ["report", "other"]
    assert log[0]["json"]["error"] == "script failed"
    assert log[1]["json"] is None and log[1]["json_error"]


def test_a_request_held_past_a_reset_stays_out_of_the_next_log(update, tmp_path):
    # An answer held (or delayed) past the end of its test is logged in the next test's time.
    release = tmp_path / "release"
    update.set_check_answer(json={"response": None}, hold_until=str(release))
    with post(update, request_doc()) as s:
        deadline = time.monotonic() + 10
        while not (tmp_path / "release.held").exists():
            assert time.monotonic() < deadline, "the hold did not begin"
            time.sleep(0.01)
        update.reset()
        release.touch()
        assert read_response(s, "POST").status == 200  # answered: its entry is written by now
    assert update.requests() == []
    answer_of(update, request_doc())
    assert len(update.requests("check")) == 1, "what comes after the reset is in the log"


def test_dropped_answer_closes_without_response(update):
    update.set_check_answer(json={}, drop=True)
    with post(update, request_doc()) as s:
        with pytest.raises(http.client.RemoteDisconnected):
            read_response(s, "POST")


def verify_with_openssl(tmp_path, key, data, sig_b64):
    (tmp_path / "data").write_bytes(data)
    (tmp_path / "sig").write_bytes(base64.b64decode(sig_b64))
    return openssl("dgst", "-sha256", "-verify", key, "-signature",
                   str(tmp_path / "sig"), str(tmp_path / "data"))


COMPONENT = bytes(range(256)) * 40 + b"#!/bin/sh\nexit 0\n"


def download(ups, component="udscript", fwkey=1234):
    return answer_of(ups, request_doc("download", component, fwkey=fwkey), content_type="application/json")


def test_good_download_headers_verify(update, tmp_path):
    comp = update.register_component("udscript", COMPONENT)
    r, body = download(update)
    assert r.status == 200 and body == COMPONENT
    assert r.getheader("Content-Length") == str(len(COMPONENT))
    assert r.getheader("X-Content-CRC32") == str(zlib.crc32(COMPONENT) & 0xFFFFFFFF)
    sig = r.getheader("X-Content-Signature")
    assert re.fullmatch(r"[A-Za-z0-9+/]+=*", sig) and len(sig) <= 770
    v = verify_with_openssl(tmp_path, update.pki.public_key, body, sig)
    assert v.returncode == 0 and "Verified OK" in v.stdout
    assert verify_with_openssl(tmp_path, update.pki.foreign_public_key, body, sig).returncode != 0
    assert sig == comp.signature() and comp.crc32 == zlib.crc32(COMPONENT)
    entry = update.requests("download")[0]
    assert entry["json"]["fwkey"] == 1234 and entry["served"]["size"] == len(COMPONENT)


DOWNLOAD_KNOBS = [
    # knobs, expected: status, body, and what the headers must say
    ({"corrupt": 5}, dict(body_differs_at=[5])),
    ({"crc32": "wrong"}, dict(crc="wrong")),
    ({"length": "none"}, dict(length=None, chunked=True)),
    ({"length": 7}, dict(length="7", chunked=True)),
    ({"signature": "bad"}, dict(sig="fails")),
    ({"signature": "foreign"}, dict(sig="foreign")),
    ({"signature": "missing"}, dict(sig=None)),
    ({"signature": "long"}, dict(sig_len=771)),
    ({"signature": "long", "signature_length": 800}, dict(sig_len=800)),
    ({"signature": "garbage"}, dict(sig="!!not*base64!!")),
    ({"drop_headers": ["X-Content-CRC32"], "headers": {"x-content-crc32": "1"}},
     dict(crc=None, extra=("x-content-crc32", "1"))),
]


@pytest.mark.parametrize("knobs,expect", DOWNLOAD_KNOBS, ids=[json.dumps(k) for k, _ in DOWNLOAD_KNOBS])
def test_download_knobs(update, tmp_path, knobs, expect):
    update.register_component("udscript", COMPONENT, **knobs)
    r, body = download(update)
    assert r.status == 200
    good_crc = str(zlib.crc32(COMPONENT) & 0xFFFFFFFF)
    if "body_differs_at" in expect:
        assert len(body) == len(COMPONENT)
        assert [i for i in range(len(body)) if body[i] != COMPONENT[i]] == expect["body_differs_at"]
    else:
        assert body == COMPONENT
    assert r.getheader("Content-Length") == expect.get("length", str(len(COMPONENT)))
    assert (r.getheader("Transfer-Encoding") == "chunked") == expect.get("chunked", False)
    crc = r.getheader("X-Content-CRC32")
    if expect.get("crc", "good") == "good":
        assert crc == good_crc
    elif expect["crc"] == "wrong":
        assert crc is not None and crc != good_crc
    else:
        assert [n for n, _ in r.getheaders() if n == "X-Content-CRC32"] == []
    if "extra" in expect:
        assert expect["extra"] in r.getheaders()
    sig = r.getheader("X-Content-Signature")
    mode = expect.get("sig", "good")
    if "sig_len" in expect:
        assert len(sig) == expect["sig_len"]
    elif mode is None:
        assert sig is None
    elif mode in ("good", "fails", "foreign"):
        ok = verify_with_openssl(tmp_path, update.pki.public_key, COMPONENT, sig).returncode == 0
        assert ok == (mode == "good")
        if mode == "foreign":
            assert verify_with_openssl(tmp_path, update.pki.foreign_public_key, COMPONENT,
                                       sig).returncode == 0
    else:
        assert sig == mode


def test_download_failures(update):
    update.register_component("udscript", COMPONENT, status=503, error_body="down for now\n")
    r, body = download(update)
    assert (r.status, body) == (503, b"down for now\n")
    assert r.getheader("X-Content-Signature") is None

    update.register_component("udscript", COMPONENT, fwkey=99)
    assert download(update, fwkey=1234)[0].status == 404
    assert download(update, fwkey=99)[0].status == 200
    assert download(update, component="nothere")[0].status == 404

    # A component registered for check-shaped requests answers them too.
    update.register_component("extra", COMPONENT, operations=["check", "download"])
    r, body = answer_of(update, request_doc("check", "extra"))
    assert body == COMPONENT
    r, body = answer_of(update, request_doc("check", "udscript"))
    assert json.loads(body) == {"response": None}
    assert [e["kind"] for e in update.requests()] == ["download"] * 5 + ["check"]


@pytest.mark.parametrize("mode", ["fin", "rst"])
def test_download_dropped_mid_body(update, mode):
    update.register_component("udscript", COMPONENT, drop_after=1000, drop_mode=mode)
    with post(update, request_doc("download")) as s:
        r = read_response(s, "POST")
        assert r.getheader("Content-Length") == str(len(COMPONENT))
        with pytest.raises((http.client.IncompleteRead, ConnectionError)) as e:
            r.read()
    if isinstance(e.value, http.client.IncompleteRead):
        assert e.value.partial == COMPONENT[:1000]


def test_download_stalls_mid_body(update):
    update.register_component("udscript", COMPONENT, stall_after=100, stall_seconds=0.3)
    with post(update, request_doc("download")) as s:
        r = read_response(s, "POST")
        assert r.read(100) == COMPONENT[:100]
        t0 = time.monotonic()
        assert r.read() == COMPONENT[100:]
        assert time.monotonic() - t0 >= 0.25   # lower bound: the stall happened


def test_inline_and_large_components_stream(update, tmp_path):
    size = 5 * 1024 * 1024 + 3
    path = tmp_path / "big.bin"
    path.write_bytes(simservers.big_data(size))
    comp = update.register_component("bigone", path=str(path), length="none")
    r, body = download(update, "bigone")
    assert r.getheader("Transfer-Encoding") == "chunked" and len(body) == size
    assert int(r.getheader("X-Content-CRC32")) == comp.crc32 == zlib.crc32(body)


# --- NTP responder -------------------------------------------------------------------

def ntp_request(transmit_fraction):
    return b"\x0b" + b"\0" * 39 + struct.pack("!II", 0, transmit_fraction)


def recv_datagram(sock):
    ready, _, _ = select.select([sock], [], [], 20)
    assert ready, "no datagram within 20 s"
    return sock.recv(1024)


@pytest.fixture
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield s
    s.close()


def test_ntp_reply_carries_the_chosen_seconds(ntp, udp):
    req = ntp_request(1)
    udp.sendto(req, ("127.0.0.1", ntp.udp_port))
    reply = recv_datagram(udp)
    words = struct.unpack("!12I", reply)
    assert len(reply) == 48 and reply[40:44] == b"\xe7\x9c\x0e\x00"
    assert words[10] == 0xE79C0E00 and reply[0] & 7 == 4
    assert reply[24:32] == req[40:48]                      # originate = our transmit
    assert ntp.received() == [req]

    ntp.set_mode("reply", seconds=0x12345678)
    udp.sendto(req, ("127.0.0.1", ntp.udp_port))
    assert struct.unpack("!12I", recv_datagram(udp))[10] == 0x12345678


def test_ntp_kiss_of_death(ntp, udp):
    ntp.set_mode("kod", seconds=0x12345678)
    udp.sendto(ntp_request(5), ("127.0.0.1", ntp.udp_port))
    reply = recv_datagram(udp)
    assert (reply[0] >> 6, reply[0] & 7, reply[1], reply[12:16]) == (3, 4, 0, b"RATE")
    assert struct.unpack("!12I", reply)[10] == 0x12345678


def test_ntp_short_datagram_comes_before_the_reply(ntp, udp):
    ntp.set_mode("short", short_length=10)
    udp.sendto(ntp_request(2), ("127.0.0.1", ntp.udp_port))
    first, second = recv_datagram(udp), recv_datagram(udp)
    assert len(first) == 10 and len(second) == 48
    assert struct.unpack("!12I", second)[10] == 0xE79C0E00


def test_ntp_silent_mode_records_but_never_answers(ntp, udp):
    ntp.set_mode("silent")
    udp.sendto(ntp_request(3), ("127.0.0.1", ntp.udp_port))
    # Wait until the silent request was seen, then ask again answering:
    # the first datagram back must be the answer to the second request.
    deadline = time.monotonic() + 20
    while not ntp.received():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    ntp.set_mode("reply")
    udp.sendto(ntp_request(4), ("127.0.0.1", ntp.udp_port))
    reply = recv_datagram(udp)
    assert reply[24:32] == ntp_request(4)[40:48]
    assert ntp.received() == [ntp_request(3), ntp_request(4)]
