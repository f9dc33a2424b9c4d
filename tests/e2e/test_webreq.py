"""--webreq: one HTTP(S) request, the response body on standard output as it came."""

import os
import socket
import ssl
import threading
import time

import pytest

from simservers import WEB_HOST, WRONG_HOST, big_data


def webreq(maintd, url, *options):
    return maintd.run("--webreq", url, "-l", "3", *options)


def last_request(server):
    requests = server.requests()
    assert requests, "the server saw no request"
    return requests[-1]


@pytest.mark.parametrize("path, size", [
    ("/big?size=1048583", 1048583),
    ("/big?size=300000&chunked=1", 300000),
    ("/big?size=0", 0),
])
def test_get_copies_the_body_unchanged(maintd, web_server, path, size):
    r = webreq(maintd, web_server.url(path))
    assert r.status == 0, r.err
    assert r.stdout == big_data(size)  # every byte value, nothing added
    assert r.err == ""


def test_request_text_is_exactly_ours(maintd, web_server):
    r = webreq(maintd, web_server.url("/echo?format=raw&x=%41"))
    assert r.status == 0, r.err
    expected = b"GET /echo?format=raw&x=%41 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
    assert r.stdout == expected
    assert last_request(web_server).head_bytes == expected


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


@pytest.mark.parametrize("label, host, certpath, accepted", [
    ("web", WEB_HOST, None, True),            # the default trust store holds the test CA
    ("web", "127.0.0.1", None, True),
    ("selfsigned", WEB_HOST, None, False),
    ("selfsigned", WEB_HOST, "", True),       # empty: no check at all
    ("wrong", WRONG_HOST, "", True),
    ("web", WEB_HOST, "<ca>", True),          # a CA file
    ("selfsigned", WEB_HOST, "<ca>", False),
])
def test_certificate_path(maintd, web_server, sim_pki, label, host, certpath, accepted):
    options = [] if certpath is None else ["--certpath", sim_pki.ca_cert if certpath == "<ca>" else certpath]
    r = webreq(maintd, web_server.url("/echo?format=raw", label=label, host=host), *options)
    if accepted:
        assert r.status == 0, r.err
        assert r.stdout.startswith(b"GET /echo?format=raw HTTP/1.1\r\nHost: %s\r\n" % host.encode())
    else:
        assert (r.status, r.stdout) == (1, b"")
        assert " E] geturl failed: SSL connection error (HttpComm:20000)" in r.err


def test_wrong_host_name_is_rejected_with_the_right_ca(maintd, web_server, sim_pki):
    # the certificate is from the trusted CA, but for another name than the one asked for
    url = web_server.url("/echo", label="wrong", host=WEB_HOST)
    for options in ([], ["--certpath", sim_pki.ca_cert]):
        r = webreq(maintd, url, *options)
        assert (r.status, r.stdout) == (1, b""), options
        assert "geturl failed: SSL connection error (HttpComm:20000)" in r.err
    assert web_server.requests() == []


def test_error_status_fails_after_writing_the_page(maintd, web_server):
    r = webreq(maintd, web_server.url("/status/404?body=gone"))
    assert r.status == 1
    assert r.stdout == b"gone"
    assert " E] geturl failed: HTTP non-ok status (WebError:404)" in r.err


def test_redirect_is_not_followed(maintd, web_server):
    r = webreq(maintd, web_server.url("/status/302"))
    assert r.status == 1
    assert "geturl failed: HTTP non-ok status (WebError:302)" in r.err
    assert [q["target"] for q in web_server.requests()] == ["/status/302"]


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
