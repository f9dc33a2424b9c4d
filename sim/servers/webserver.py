#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""Web test server of the simulated gateway (loopback only).

Listeners are given as LABEL=http:PORT or LABEL=https:PORT:CERT[:client],
where CERT is a role of the test PKI (web, wrong, selfsigned, update) or a
PEM file holding certificate and key; ":client" asks for an optional client
certificate issued by the test CA.  Port 0 picks a free port; the ports
actually bound are written to the ready file.

Endpoints (any method unless noted):
  /echo                 JSON dump of the request (head bytes, header lines in
                        order, body); /echo?format=raw returns the raw request
  /status/<code>        that status with a small error page (none for 1xx, 204,
                        304); 3xx carry a Location; ?body=TEXT replaces the page
  /headers?N=V&...      200 with each query pair as a response header, in order
  /chunked              ?pieces=N&delay=S&size=B: chunked body, "piece <i>\\n"
                        padded to B bytes, S seconds between pieces
  /slow                 ?delay=S&stage=head|body|mid&body=TEXT: stalls S seconds
                        before the head, before the body, or after half the body
  /big?size=N           N bytes of the pattern byte(i) = i % 256 with
                        Content-Length (?chunked=1: chunked), streamed
  /eof?body=TEXT        body without length, ended by closing the connection
  /close                answers with Connection: close and closes
  /basic[...]           Basic auth (--user/--password), echo JSON when accepted
  /digest[...]          Digest qop=auth MD5 with opaque and nextnonce;
                        ?nextnonce=0 sends no Authentication-Info, ?opaque=0 no opaque
Every request is logged to --log as one JSON line (see httpcore.Request.record)
before the answer is sent; auth endpoints add an "auth" member with the verdict.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpcore  # noqa: E402
from httpcore import Response  # noqa: E402

BIG_BLOCK = bytes(range(256)) * 1024  # 256 KiB, a whole number of patterns


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def error_page(status, text=None):
    body = text if text is not None else (
        "<html><head><title>%d %s</title></head><body><h1>%d %s</h1></body></html>\n"
        % (status, httpcore.reason(status), status, httpcore.reason(status)))
    return body.encode("utf-8")


_param_re = re.compile(r'\s*([A-Za-z0-9_-]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^,\s]*)\s*,?')


def parse_auth_params(text):
    params = {}
    pos = 0
    while pos < len(text):
        m = _param_re.match(text, pos)
        if not m or m.end() == pos:
            break
        value = m.group(2)
        if value.startswith('"'):
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        params[m.group(1).lower()] = value
        pos = m.end()
    return params


class DigestState:
    """Nonces this server issued; a nonce superseded by a nextnonce is stale."""

    def __init__(self):
        self.lock = threading.Lock()
        self.nonces = {}  # nonce -> {"retired": bool, "nc": last count}

    def issue(self):
        nonce = secrets.token_hex(16)
        with self.lock:
            self.nonces[nonce] = {"retired": False, "nc": 0}
        return nonce

    def check_and_count(self, nonce, nc):
        """'' when usable (and records nc), else the reason."""
        with self.lock:
            st = self.nonces.get(nonce)
            if st is None:
                return "unknown nonce"
            if st["retired"]:
                return "stale nonce"
            if nc <= st["nc"]:
                return "nonce count not increasing"
            st["nc"] = nc
            return ""

    def retire(self, nonce):
        with self.lock:
            if nonce in self.nonces:
                self.nonces[nonce]["retired"] = True


class WebServer:
    def __init__(self, args):
        self.user = args.user
        self.password = args.password
        self.realm = args.realm
        self.opaque = secrets.token_hex(8)
        self.digest = DigestState()

    def echo_json(self, req, extra=None):
        d = req.record()
        if extra:
            d.update(extra)
        return (json.dumps(d) + "\n").encode("utf-8")

    def handle(self, req):
        path = req.path
        q = req.query
        if path == "/echo":
            if q.get("format") == "raw":
                return Response(200, [("Content-Type", "application/octet-stream")],
                                req.head + req.body)
            return Response(200, [("Content-Type", "application/json")], self.echo_json(req))
        if path.startswith("/status/"):
            return self.status(req, path[len("/status/"):], q)
        if path == "/headers":
            return Response(200, req.query_list + [("Content-Type", "text/plain")], b"headers\n")
        if path == "/chunked":
            return self.chunked(q)
        if path == "/slow":
            return self.slow(q)
        if path == "/big":
            return self.big(q)
        if path == "/eof":
            return Response(200, [("Content-Type", "text/plain")],
                            q.get("body", "until the end\n").encode(), framing="eof")
        if path == "/close":
            return Response(200, [("Content-Type", "text/plain")], b"closing\n", close=True)
        if path == "/basic" or path.startswith("/basic/"):
            return self.basic(req)
        if path == "/digest" or path.startswith("/digest/"):
            return self.digest_auth(req, q)
        return Response(404, [("Content-Type", "text/html")], error_page(404))

    def status(self, req, code_text, q):
        if not code_text.isdigit() or not 100 <= int(code_text) <= 999:
            return Response(400, [("Content-Type", "text/plain")], b"bad status\n")
        code = int(code_text)
        headers = [("Content-Type", "text/html")]
        if 300 <= code < 400:
            headers.append(("Location", "/echo"))
        if code == 401 and "auth" in q:
            headers.append(("WWW-Authenticate", q["auth"]))
        body = error_page(code, q.get("body"))
        return Response(code, headers, body)

    def chunked(self, q):
        pieces = int(q.get("pieces", "4"))
        delay = float(q.get("delay", "0.1"))
        size = int(q.get("size", "0"))

        def gen():
            for i in range(1, pieces + 1):
                if i > 1 and delay > 0:
                    yield ("sleep", delay)
                text = b"piece %d\n" % i
                yield text + b"." * max(0, size - len(text))
        return Response(200, [("Content-Type", "text/plain")], gen(), framing="chunked")

    def slow(self, q):
        delay = float(q.get("delay", "2"))
        stage = q.get("stage", "body")
        body = q.get("body", "slow body\n").encode()
        if stage == "head":
            time.sleep(delay)
            return Response(200, [("Content-Type", "text/plain")], body)
        half = len(body) // 2 if stage == "mid" else 0
        steps = [body[:half], ("sleep", delay), body[half:]]
        return Response(200, [("Content-Type", "text/plain")], steps, length=len(body))

    def big(self, q):
        size = int(q.get("size", "0"))

        def gen():
            left = size
            while left > 0:
                n = min(left, len(BIG_BLOCK))
                yield BIG_BLOCK[:n]
                left -= n
        chunked = q.get("chunked") == "1"
        return Response(200, [("Content-Type", "application/octet-stream")], gen(),
                        framing="chunked" if chunked else "length",
                        length=None if chunked else size)

    def _accepted(self, req, verdict, extra_headers=()):
        return Response(200, [("Content-Type", "application/json")] + list(extra_headers),
                        self.echo_json(req, {"auth": verdict}), log={"auth": verdict})

    def basic(self, req):
        verdict = {"scheme": "basic", "ok": False}
        auth = req.header("Authorization") or ""
        if auth[:6].lower() == "basic ":
            try:
                user, _, pw = base64.b64decode(auth[6:].strip(), validate=True).decode().partition(":")
                verdict["user"] = user
                if user == self.user and pw == self.password:
                    verdict["ok"] = True
                    return self._accepted(req, verdict)
                verdict["reason"] = "wrong credentials"
            except (ValueError, UnicodeDecodeError):
                verdict["reason"] = "malformed credentials"
        else:
            verdict["reason"] = "no basic credentials"
        return Response(401, [("Content-Type", "text/html"),
                              ("WWW-Authenticate", 'Basic realm="%s"' % self.realm)],
                        error_page(401), log={"auth": verdict})

    def digest_challenge(self, q, stale=False, verdict=None):
        parts = ['realm="%s"' % self.realm, 'qop="auth"', 'nonce="%s"' % self.digest.issue()]
        if q.get("opaque") != "0":
            parts.append('opaque="%s"' % self.opaque)
        parts.append("algorithm=MD5")
        if stale:
            parts.append("stale=TRUE")
        return Response(401, [("Content-Type", "text/html"),
                              ("WWW-Authenticate", "Digest " + ", ".join(parts))],
                        error_page(401), log={"auth": verdict})

    def digest_auth(self, req, q):
        verdict = {"scheme": "digest", "ok": False}
        auth = req.header("Authorization") or ""
        if auth[:7].lower() != "digest ":
            verdict["reason"] = "no digest credentials"
            return self.digest_challenge(q, verdict=verdict)
        p = parse_auth_params(auth[7:])
        verdict["params"] = p
        problem = ""
        for name in ("username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce"):
            if name not in p:
                problem = "missing " + name
                break
        if not problem:
            if p["username"] != self.user:
                problem = "unknown user"
            elif p["realm"] != self.realm:
                problem = "wrong realm"
            elif p["uri"] != req.target:
                problem = "uri does not match the request target"
            elif p["qop"] != "auth":
                problem = "qop is not auth"
            elif p.get("algorithm", "MD5").upper() != "MD5":
                problem = "algorithm is not MD5"
            elif q.get("opaque") != "0" and p.get("opaque") != self.opaque:
                problem = "opaque not returned"
            elif not re.fullmatch(r"[0-9A-Fa-f]{8}", p["nc"]):
                problem = "malformed nc"
        if not problem:
            ha1 = md5("%s:%s:%s" % (self.user, self.realm, self.password))
            ha2 = md5("%s:%s" % (req.method, p["uri"]))
            expected = md5(":".join([ha1, p["nonce"], p["nc"], p["cnonce"], p["qop"], ha2]))
            if p["response"].lower() != expected:
                problem = "wrong response hash"
        stale = False
        if not problem:
            problem = self.digest.check_and_count(p["nonce"], int(p["nc"], 16))
            stale = problem == "stale nonce"
        if problem:
            verdict["reason"] = problem
            return self.digest_challenge(q, stale=stale, verdict=verdict)
        verdict["ok"] = True
        headers = []
        if q.get("nextnonce") != "0":
            nextnonce = self.digest.issue()
            self.digest.retire(p["nonce"])
            rspauth = md5(":".join([ha1, p["nonce"], p["nc"], p["cnonce"], p["qop"],
                                    md5(":" + p["uri"])]))
            # nextnonce last: a client must really parse the parameter list.
            headers.append(("Authentication-Info",
                            'qop=auth, rspauth="%s", cnonce="%s", nc=%s, nextnonce="%s"'
                            % (rspauth, p["cnonce"], p["nc"], nextnonce)))
            verdict["nextnonce"] = nextnonce
        return self._accepted(req, verdict, headers)


def resolve_cert(pki_dir, name):
    if os.path.sep in name or name.endswith(".pem"):
        return name, name
    return os.path.join(pki_dir, name + ".pem"), os.path.join(pki_dir, name + ".key")


def main(argv=None):
    ap = argparse.ArgumentParser(description="web test server (loopback)")
    ap.add_argument("--listen", action="append", required=True,
                    help="LABEL=http:PORT or LABEL=https:PORT:CERT[:client]")
    ap.add_argument("--pki", default=".", help="test PKI directory")
    ap.add_argument("--log", help="request log (JSON lines)")
    ap.add_argument("--ready-file", help="written with the bound ports once listening")
    ap.add_argument("--user", default="qz7user")
    ap.add_argument("--password", default="qz7secret")
    ap.add_argument("--realm", default="qz7test")
    args = ap.parse_args(argv)

    httpcore.install_signal_exit()
    web = WebServer(args)
    server = httpcore.HttpServer(web.handle, args.log)
    for listener in args.listen:
        label, _, rest = listener.partition("=")
        parts = rest.split(":")
        if parts[0] == "http" and len(parts) == 2:
            server.add_listener(label, int(parts[1]))
        elif parts[0] == "https" and len(parts) in (3, 4):
            cert, key = resolve_cert(args.pki, parts[2])
            client_ca = os.path.join(args.pki, "ca.pem") if len(parts) == 4 else None
            if len(parts) == 4 and parts[3] != "client":
                ap.error("bad listener option in %r" % listener)
            server.add_listener(label, int(parts[1]), httpcore.server_context(cert, key, client_ca))
        else:
            ap.error("bad listener %r" % listener)
    httpcore.write_ready_file(args.ready_file, {"ports": server.ports()})
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
