# SPDX-License-Identifier: ISC
"""--webreq: one HTTP(S) request, the response body on standard output as it came. lighttpd, with
the gateway's test CA, is the web server; the own one shows the exact request text."""

import hashlib
import http.client
import json

import os
import socket
import ssl
import threading
import time

import pytest

from support.realservers import LISTENERS
from support.simservers import WEB_HOST, WRONG_HOST


def webreq(maintd, url, *options):
    return maintd.run("--webreq", url, "-l", "3", *options)


def last_request(server):
    requests = server.requests()
    assert requests, "the server saw no request"
    return requests[-1]


# ---- lighttpd, the gateway's real web server

@pytest.fixture(scope="module")
def files(lighttpd_session):
    """Files of the web server: name -> (size, SHA-256)."""
    site = lighttpd_session.site
    sizes = {"empty.bin": 0, "odd.bin": 1048583, "pieces.bin": 3 * 65536 + 17}
    return {name: (size, site.random_file(name, size)) for name, size in sizes.items()}


@pytest.mark.parametrize("label, path, name, protocol, framing", [
    ("http", "/files/odd.bin", "odd.bin", "HTTP/1.1", "content-length"),
    ("http", "/files/empty.bin", "empty.bin", "HTTP/1.1", "content-length"),
    ("http", "/cgi/stream.py?pieces.bin", "pieces.bin", "HTTP/1.1", "transfer-encoding"),
    ("http10", "/files/odd.bin", "odd.bin", "HTTP/1.0", "content-length"),
    ("http10", "/cgi/stream.py?pieces.bin", "pieces.bin", "HTTP/1.0", None),    # to the connection's end
    ("web", "/files/odd.bin", "odd.bin", "HTTP/1.1", "content-length"),
])
def test_get_copies_the_body_unchanged(maintd, lighttpd, files, label, path, name, protocol, framing):
    r = webreq(maintd, lighttpd.url(path, label=label))
    assert r.status == 0, r.err
    size, digest = files[name]
    assert (len(r.stdout), hashlib.sha256(r.stdout).hexdigest()) == (size, digest)
    assert r.err == ""
    [seen] = lighttpd.now.requests()
    assert (seen["method"], seen["target"], seen["protocol"], seen["status"]) == ("GET", path, protocol, "200")
    framings = {"content-length", "transfer-encoding"} & set(seen["response_headers"])
    assert framings == ({framing} if framing else set()), seen["response_headers"]


def test_100_mb_body_arrives_whole(maintd, lighttpd, tmp_path):
    digest = lighttpd.site.random_file("big.bin", 100 * 1024 * 1024)
    out = tmp_path / "body"
    with open(out, "wb") as f:
        p = maintd.start("--webreq", lighttpd.url("/files/big.bin", label="web", host=WEB_HOST), "-l", "3",
                         stdout=f)
        _, err = p.communicate(timeout=600)
    assert p.returncode == 0, err
    h = hashlib.sha256()
    with open(out, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    assert (out.stat().st_size, h.hexdigest()) == (100 * 1024 * 1024, digest)


@pytest.mark.parametrize("options, method, content_type, body", [
    (["--postdata", "a=1&b=two"], "POST", "application/json; charset=UTF-8", b"a=1&b=two"),
    (["--postdata", '{"k":1}', "--contenttype", "text/plain"], "POST", "text/plain", b'{"k":1}'),
    (["--method", "PUT", "--postdata", "x" * 100000], "PUT", "application/json; charset=UTF-8", b"x" * 100000),
    (["--method", "DELETE"], "DELETE", None, b""),
])
def test_method_and_body_reach_the_web_server(maintd, lighttpd, options, method, content_type, body):
    r = webreq(maintd, lighttpd.url("/cgi/echo.py?q=1", label="web", host=WEB_HOST), *options)
    assert r.status == 0, r.err
    seen = json.loads(r.stdout)
    assert (seen["method"], seen["content_type"], seen["query"]) == (method, content_type, "q=1")
    assert (seen["length"], seen["sha256"]) == (len(body), hashlib.sha256(body).hexdigest())


@pytest.mark.parametrize("label, host, certpath, accepted", [
    ("web", WEB_HOST, None, True),            # the default trust store holds the test CA
    ("web", "127.0.0.1", None, True),
    ("web", "localhost", None, True),
    ("selfsigned", WEB_HOST, None, False),
    ("selfsigned", WEB_HOST, "", True),       # empty: no check at all
    ("wrong", WRONG_HOST, "", True),
    ("wrong", WRONG_HOST, None, True),        # the CA's certificate for that name
    ("web", WEB_HOST, "<ca>", True),          # a CA file
    ("web", WEB_HOST, "=<certs>", True),      # a CA directory
    ("selfsigned", WEB_HOST, "<ca>", False),
])
def test_certificate_path(maintd, lighttpd, sim_pki, label, host, certpath, accepted):
    ca = {"<ca>": sim_pki.ca_cert, "=<certs>": "=/etc/ssl/certs"}
    options = [] if certpath is None else ["--certpath", ca.get(certpath, certpath)]
    r = webreq(maintd, lighttpd.url("/cgi/echo.py", label=label, host=host), *options)
    if accepted:
        assert r.status == 0, r.err
        assert json.loads(r.stdout)["method"] == "GET"
    else:
        assert (r.status, r.stdout) == (1, b"")
        assert " E] geturl failed: SSL connection error (HttpComm:20000)" in r.err
        assert lighttpd.now.requests() == []


def test_wrong_host_name_is_rejected_with_the_right_ca(maintd, lighttpd, sim_pki):
    # the certificate is from the trusted CA, but for another name than the one asked for
    url = lighttpd.url("/cgi/echo.py", label="wrong", host=WEB_HOST)
    for options in ([], ["--certpath", sim_pki.ca_cert]):
        r = webreq(maintd, url, *options)
        assert (r.status, r.stdout) == (1, b""), options
        assert "geturl failed: SSL connection error (HttpComm:20000)" in r.err
    assert lighttpd.now.requests() == []


def test_error_status_fails_after_writing_the_page(maintd, lighttpd):
    url = lighttpd.url("/files/no-such-file")
    conn = http.client.HTTPConnection("127.0.0.1", LISTENERS["http"][0], timeout=30)
    conn.request("GET", "/files/no-such-file")
    response = conn.getresponse()
    expected = response.read()
    conn.close()
    assert response.status == 404 and expected
    r = webreq(maintd, url)
    assert r.status == 1
    assert r.stdout == expected
    assert " E] geturl failed: HTTP non-ok status (WebError:404)" in r.err


def test_redirect_is_not_followed(maintd, lighttpd):
    # a directory asked for without its slash: lighttpd redirects to the name with it
    r = webreq(maintd, lighttpd.url("/files"))
    assert r.status == 1
    assert "geturl failed: HTTP non-ok status (WebError:301)" in r.err
    assert [(q["status"], q["target"]) for q in lighttpd.now.requests()] == [("301", "/files")]


# ---- the own web server: the exact request text

def test_request_text_is_exactly_ours(maintd, web_server):
    r = webreq(maintd, web_server.url("/echo?format=raw&x=%41"))
    assert r.status == 0, r.err
    expected = (b"GET /echo?format=raw&x=%%41 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 0\r\n\r\n"
                % web_server.ports["http"])
    assert r.stdout == expected
    assert last_request(web_server).head_bytes == expected


@pytest.mark.parametrize("url, expected_line", [
    ("/echo?format=raw#frag", b"GET /echo?format=raw HTTP/1.1"),       # a fragment is the client's own
    ("/echo?format=raw&x=%41#a#b", b"GET /echo?format=raw&x=%41 HTTP/1.1"),
    ("/echo?format=raw", b"GET /echo?format=raw HTTP/1.1"),
])
def test_the_target_carries_no_fragment_and_the_host_its_port(maintd, web_server, url, expected_line):
    r = webreq(maintd, web_server.url(url))
    assert r.status == 0, r.err
    port = web_server.ports["http"]
    # Not the scheme's default port: Host names it, so virtual hosts and redirects keep it.
    assert last_request(web_server).head_bytes == expected_line + b"\r\nHost: 127.0.0.1:%d\r\n" % port + \
        b"Content-Length: 0\r\n\r\n"


@pytest.fixture
def ipv6_listener():
    """A one-request server on [::1]: the head it received, once answered with an empty 200."""
    server = socket.socket(socket.AF_INET6)
    server.bind(("::1", 0))
    server.listen(1)
    seen = {}

    def serve():
        conn, _ = server.accept()
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                got = conn.recv(4096)
                if not got:
                    break
                head += got
            seen["head"] = head
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield server.getsockname()[1], seen
    server.close()
    thread.join(5)


def test_the_host_header_carries_no_zone_id(maintd, ipv6_listener):
    port, seen = ipv6_listener
    r = webreq(maintd, f"http://[::1%25lo]:{port}/x")
    assert r.status == 0, r.err
    assert seen["head"] == b"GET /x HTTP/1.1\r\nHost: [::1]:%d\r\nContent-Length: 0\r\n\r\n" % port


@pytest.mark.parametrize("url, options, reason", [
    ("/echo", ["--postdata", "x", "--contenttype", "text/plain\r\nX-Injected: 1"], "content type holds a control character"),
    ("/echo", ["--postdata", "x", "--contenttype", "text/plain\nX-Injected: 1"], "content type holds a control character"),
    ("/echo", ["--postdata", "x", "--contenttype", "text/plain\t1"], "content type holds a control character"),
    ("a:p@b@", [], "URL holds more than one '@' before its path"),
])
def test_what_would_change_the_request_head_is_refused_before_anything_is_sent(maintd, web_server, url, options,
                                                                              reason):
    target = web_server.url(url) if url.startswith("/") else web_server.url("/echo").replace("//", "//" + url, 1)
    r = webreq(maintd, target, *options)
    assert (r.status, r.stdout) == (1, b"")
    assert f" E] geturl failed: {reason} (HttpComm:10001)" in r.err
    assert web_server.requests() == []


HOST_REFUSED = "host is no name of letters, digits and \"-._~\" nor an IPv6 literal"


# The host connected to and the Host header come from one parse: a host that another parser would
# end early, decode or take raw is refused before anything is sent.
@pytest.mark.parametrize("authority, reason", [
    ("127.0.0.1?.example.test:{port}", HOST_REFUSED),        # libcurl ends the host at '?'
    ("127.0.0.%31:{port}", HOST_REFUSED),                     # percent-encoded: 127.0.0.1 to libcurl
    ("127.0.0.1\\.example.test:{port}", HOST_REFUSED),
    ("h\u00e9.example.test:{port}", HOST_REFUSED),            # bytes beyond ASCII
    ("[::1%25l%6f]:{port}", HOST_REFUSED),                    # an encoded zone id
    ("[::1]x:{port}", HOST_REFUSED),
    ("0x7f.0.0.1:{port}", HOST_REFUSED),                      # 127.0.0.1 to libcurl, as is in the head
    ("evil.example.test\\@127.0.0.1:{port}", "URL holds a '\\' before its path"),  # '\\' ends the host elsewhere
], ids=["query", "percent", "backslash", "non-ascii", "encoded-zone", "after-bracket", "hex-ipv4",
        "backslash-userinfo"])
def test_a_host_that_parsers_read_differently_is_refused(maintd, web_server, authority, reason):
    url = "http://" + authority.format(port=web_server.ports["http"]) + "/echo"
    r = webreq(maintd, url)
    assert (r.status, r.stdout) == (1, b""), r.err
    assert f" E] geturl failed: {reason} (HttpComm:10001)" in r.err
    assert web_server.requests() == []


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_plain_hosts_are_taken(maintd, web_server, host):
    port = web_server.ports["http"]
    r = webreq(maintd, f"http://{host}:{port}/echo?format=raw")
    assert r.status == 0, r.err
    assert last_request(web_server).head_bytes.split(b"\r\n")[1] == b"Host: %s:%d" % (host.encode(), port)


def test_a_content_type_with_blanks_is_sent_as_it_is(maintd, web_server):
    r = webreq(maintd, web_server.url("/echo"), "--postdata", "x", "--contenttype", "text/plain; charset=utf-8")
    assert r.status == 0, r.err
    assert last_request(web_server).header("Content-Type") == "text/plain; charset=utf-8"


@pytest.mark.parametrize("options, method, body, content_type", [
    (["--postdata", "a=1&b=two"], "POST", b"a=1&b=two", "application/json; charset=UTF-8"),
    (["--postdata", '{"k":1}', "--contenttype", "text/plain"], "POST", b'{"k":1}', "text/plain"),
    (["--method", "PUT", "--postdata", "payload"], "PUT", b"payload", "application/json; charset=UTF-8"),
    (["--method", "DELETE"], "DELETE", b"", None),
    (["--method", "PATCH", "--postdata", ""], "PATCH", b"", None),  # an empty body is no body
])
def test_method_body_and_content_type(maintd, web_server, options, method, body, content_type):
    r = webreq(maintd, web_server.url("/echo"), *options)
    assert r.status == 0, r.err
    seen = last_request(web_server)
    assert seen["method"] == method
    assert seen.body_bytes == body
    assert seen.header("Content-Type") == content_type
    assert seen.header("Content-Length") == str(len(body))
    assert [n.lower() for n, _ in seen["headers"]] == (
        ["host", "content-type", "content-length"] if content_type else ["host", "content-length"])


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:1/",
    "http://no-such-host.invalid/",
])
def test_unreachable_host(maintd, url):
    r = webreq(maintd, url)
    assert (r.status, r.stdout) == (1, b"")
    assert " E] geturl failed: " in r.err
    assert "(HttpComm:20000)" in r.err


def test_failure_is_silent_without_loglevel(maintd):
    r = maintd.run("--webreq", "ftp://127.0.0.1/x")
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"")


@pytest.mark.slow
def test_a_body_that_trickles_is_given_up_after_a_minute(maintd, web_server):
    # A byte every 10 s keeps each wait within its limit; less than a kilobyte in a minute is too slow.
    start = time.monotonic()
    r = maintd.run("--webreq", web_server.url("/chunked?pieces=8&delay=10"), "-l", "3", timeout=90)
    took = time.monotonic() - start
    assert r.status == 1
    assert r.stdout.startswith(b"piece 1\n"), "what came is written as it came"
    assert "E] geturl failed: HTTP read error: less than 1024 bytes in 60 s (HttpComm:10002)" in r.err
    assert 60 <= took < 70


def serve_once_over_tls(context):
    """A one-connection HTTPS server on loopback with `context`; returns (port, thread)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]

    def serve():
        with listener:
            conn, _ = listener.accept()
            try:
                with context.wrap_socket(conn, server_side=True) as tls:
                    tls.recv(4096)
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            except (ssl.SSLError, OSError):
                pass  # the client refused us
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return port, thread


@pytest.mark.parametrize("version, accepted", [("TLSv1_1", False), ("TLSv1_2", True), ("TLSv1_3", True)])
def test_https_takes_nothing_older_than_tls_1_2(maintd, sim_pki, tmp_path, version, accepted):
    # Even where the local OpenSSL configuration would allow TLS 1.0 and 1.1, as older ones did.
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                    "[sys]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*sim_pki.cert("web"))
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = context.maximum_version = getattr(ssl.TLSVersion, version)
    port, thread = serve_once_over_tls(context)
    r = maintd.run("--webreq", f"https://127.0.0.1:{port}/", "--certpath", sim_pki.ca_cert, "-l", "3",
                   env=dict(os.environ, OPENSSL_CONF=str(conf)))
    thread.join(10)
    if accepted:
        assert (r.status, r.stdout) == (0, b"ok"), r.err
    else:
        assert (r.status, r.stdout) == (1, b"")
        assert "E] geturl failed: SSL connection error (HttpComm:20000)" in r.err
