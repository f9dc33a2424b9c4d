# SPDX-License-Identifier: ISC
"""HTTP authentication of the library's HTTP client against lighttpd (mod_auth, htdigest): Basic in
its three modes and Digest with qop=auth, its state kept across requests, and a stale nonce.
The client is driven by the qz7webprobe helper, one HttpComm object for all its URLs."""

import json

import pytest

from conftest import Program
from support.realservers import PASSWORD, USER

BASIC = "/basic/secret.txt"
DIGEST = "/digest/secret.txt"


@pytest.fixture(scope="module")
def webprobe(sim):
    return Program(sim.build / "tests" / "e2e" / "helpers" / "qz7webprobe")


def probe(webprobe, *args):
    r = webprobe.run(*args)
    assert r.status == 0, r.err
    return [json.loads(line) for line in r.out.splitlines()]


def credentials(password=PASSWORD):
    return ["--user", USER, "--password", password]


def seen(server):
    """(status, the request's Authorization scheme or None) of every request the server answered."""
    return [(q["status"], q["headers"].get("authorization", "").split(" ")[0] or None) for q in server.requests()]


@pytest.mark.parametrize("options, status, error, exchanges", [
    ([], 401, "HTTP non-ok status (WebError:401)", [("401", None)]),
    (credentials() + ["--basic", "0"], 401, "Server requests basic auth but we do not allow it (HttpComm:20000)",
     [("401", None)]),
    (credentials() + ["--basic", "1"], 200, None, [("401", None), ("200", "Basic")]),
    (credentials() + ["--basic", "2"], 200, None, [("200", "Basic")]),           # sent with the first request
    (credentials("wrong") + ["--basic", "1"], 401, "HTTP non-ok status (WebError:401)",
     [("401", None), ("401", "Basic")]),
    (credentials("wrong") + ["--basic", "2"], 401, "HTTP non-ok status (WebError:401)", [("401", "Basic")]),
], ids=["no-credentials", "mode-0", "mode-1", "mode-2", "wrong-mode-1", "wrong-mode-2"])
def test_basic(webprobe, lighttpd, options, status, error, exchanges):
    [answer] = probe(webprobe, *options, lighttpd.url(BASIC))
    assert (answer["status"], answer["error"]) == (status, error)
    if status == 200:
        assert answer["body"] == "welcome to basic\n"
    assert seen(lighttpd.now) == exchanges


def digest_fields(request):
    line = request["headers"]["authorization"]
    assert line.startswith("Digest ")
    return dict(part.strip().split("=", 1) for part in line[len("Digest "):].split(", "))


def test_digest_keeps_its_state_across_requests(webprobe, lighttpd):
    answers = probe(webprobe, *credentials(), lighttpd.url(DIGEST + "?first=1"),
                    "--method", "POST", "--body", "x=1", lighttpd.url(DIGEST), lighttpd.url(DIGEST))
    assert [(a["status"], a["error"], a["body"]) for a in answers] == [(200, None, "welcome to digest\n")] * 3
    # challenged once; then every request answers the challenge at once, counting up
    requests = lighttpd.now.requests()
    assert seen(lighttpd.now) == [("401", None), ("200", "Digest"), ("200", "Digest"), ("200", "Digest")]
    fields = [digest_fields(q) for q in requests[1:]]
    challenge = requests[0]["response_headers"]["www-authenticate"]
    assert all(f["nonce"] in challenge and f["qop"] == '"auth"' and f["algorithm"] == '"MD5"' for f in fields)
    assert [f["nc"] for f in fields] == ["00000001", "00000002", "00000003"]
    assert [f["uri"] for f in fields] == [f'"{DIGEST}?first=1"', f'"{DIGEST}"', f'"{DIGEST}"']
    assert [q["method"] for q in requests] == ["GET", "GET", "POST", "GET"]


def test_digest_with_a_wrong_password_ends_with_the_second_401(webprobe, lighttpd):
    [answer] = probe(webprobe, *credentials("wrong"), lighttpd.url(DIGEST))
    assert (answer["status"], answer["error"]) == (401, "HTTP non-ok status (WebError:401)")
    assert seen(lighttpd.now) == [("401", None), ("401", "Digest")]


def test_stale_nonce_is_answered_with_the_new_challenge(webprobe, lighttpd):
    # The second server's clock is 15 minutes behind: its nonce is long expired for the first.
    answers = probe(webprobe, *credentials(), lighttpd.url(DIGEST, label="past"), lighttpd.url(DIGEST))
    assert [(a["status"], a["error"]) for a in answers] == [(200, None), (200, None)]
    old = digest_fields(lighttpd.past.requests()[-1])["nonce"]
    stale, fresh = lighttpd.now.requests()
    assert (stale["status"], digest_fields(stale)["nonce"]) == ("401", old)
    assert "stale=true" in stale["response_headers"]["www-authenticate"]
    new = digest_fields(fresh)
    assert fresh["status"] == "200" and new["nonce"] != old and new["nonce"] in stale["response_headers"]["www-authenticate"]
    assert new["nc"] == "00000001", "a new challenge counts from the start"
