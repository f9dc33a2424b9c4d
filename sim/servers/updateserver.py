#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""Update server of the simulated gateway: HTTPS POST /ud.php.

Control is a directory of JSON files, read on every request, so a test
changes the server's behaviour by writing a file (atomically, by rename):

  answer.json   answer to check requests (default {"response": null})
  report.json   answer to error reports, requests with an "error" member
                (default {"result": "ok"})
  components/<name>.json   a component served for download requests

An answer file holds one answer or {"sequence": [answer, ...]}: the n-th
request of that kind since the file last changed gets the n-th answer, the
last one repeats.  An answer:
  {"status": 200, "json": VALUE}          VALUE serialised as the body
  {"status": 200, "raw": "TEXT"}          TEXT as the body (utf-8)
  "content_type", "headers": {name: value}, "delay": seconds before answering,
  "hold_until": path  answered once that file exists (at most 120 s later;
      path + ".held" is made when the hold begins),
  "drop": true  closes the connection without an answer.
A non-2xx answer without a body gets a small error page.

A component file:
  "file": path of the bytes (or "text": TEXT, or "base64": DATA)
  "fwkey": only requests with this key get it (others: 404)
  "operations": request operations it answers, default ["download"]
  "status": non-2xx status, answered with an error page ("error_body": TEXT)
  "corrupt": true or a byte offset: one body byte flipped (headers unchanged)
  "crc32": "wrong" or a number/text for X-Content-CRC32
  "length": "none" (chunked, no Content-Length), "eof" (no length, close at
            the end), or a number declared as Content-Length; with a number
            "framing" is "chunked" (default: body arrives whole) or "raw"
            (body bytes as is, then close)
  "signature": "good" (default), "bad" (valid Base64, wrong bytes), "missing",
               "long" (longer than 770 characters; "signature_length" sets
               it, default 771), "foreign" (made with the foreign key),
               "empty", "garbage" (not Base64), or any other text as is
  "drop_headers": [names], "headers": {name: value} added or replacing
  "drop_after": N   close the connection after N body bytes ("drop_mode": "rst")
  "cuts": [OFFSET, ...]   the n-th download of the component since its file
                changed is cut (as drop_mode says) once the body reaches file
                offset OFFSET; downloads beyond the list are not cut
  "ranges": what a "Range: bytes=N-" request gets: "ignore" (default, the
            whole body with 200, as a server that knows nothing of ranges),
            "answer" (206 with Content-Range, the rest of the file), or a
            status (answered with an error page)
  "range_headers": {name: value} added to or replacing those of a 206
  "validator": what the answers carry to tie a range to its body: "etag" (a
               strong ETag of the file's CRC and size), "weak-etag" (the same
               with W/), "last-modified" (the file's modification time), or
               "none" (default); a Range whose If-Range is not the served
               file's strong validator gets the whole file with 200 (RFC 9110)
  "replaced_by": PATH   ranged requests are served from this file, as by a
               server whose file was replaced after the first answer
  "rate": bytes per second the body is sent at, at most (a slow link)
  "stall_after": N, "stall_seconds": S   pause S seconds after N body bytes;
                "stall_until": PATH instead: until PATH exists (at most 120 s)
  "status_line": TEXT   sent instead of the status line (latin-1)
  "head_lines": [TEXT, ...]   raw lines added to the head (latin-1), and
  "head_padding": N   N bytes of further "X-Padding-<i>" header lines

Every request is logged to --log as one JSON line with the raw head and body,
the parsed JSON ("json", or "json_error"), its "kind" (check, report,
download, other) and the answer's status and headers.
"""

import argparse
import base64
import email.utils
import hashlib
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpcore  # noqa: E402
import pki  # noqa: E402
from httpcore import Response  # noqa: E402

READ_BLOCK = 256 * 1024
SIGNATURE_LIMIT = 770


def error_page(status, text=None):
    if text is None:
        text = "<html><body><h1>%d %s</h1></body></html>\n" % (status, httpcore.reason(status))
    return text.encode("utf-8")


class Sequencer:
    """Counts requests per answer file, restarting when the file changes."""

    def __init__(self):
        self.lock = threading.Lock()
        self.state = {}

    def pick(self, name, content):
        with self.lock:
            last, n = self.state.get(name, (None, 0))
            if last != content:
                n = 0
            self.state[name] = (content, n + 1)
            return n


class Signer:
    """Size, CRC-32 and signatures of component files, cached by identity."""

    def __init__(self, keys):
        self.keys = keys          # role -> key path
        self.loaded = {}
        self.cache = {}
        self.lock = threading.Lock()

    def key(self, role):
        if role not in self.loaded:
            self.loaded[role] = pki.load_private_key(self.keys[role])
        return self.loaded[role]

    def facts(self, path):
        st = os.stat(path)
        ident = (path, st.st_size, st.st_mtime_ns, st.st_ino)
        with self.lock:
            hit = self.cache.get(ident)
        if hit is None:
            size, crc, digest = pki.file_digests(path)
            hit = {"size": size, "crc32": crc, "digest": digest, "sig": {}}
            with self.lock:
                self.cache[ident] = hit
        return hit

    def signature(self, facts, role):
        if role not in facts["sig"]:
            facts["sig"][role] = base64.b64encode(
                pki.sign_digest(self.key(role), facts["digest"])).decode()
        return facts["sig"][role]


class UpdateServer:
    def __init__(self, args):
        self.control = args.control
        self.seq = Sequencer()
        self.signer = Signer({"good": args.signing_key, "foreign": args.foreign_key})
        self.blob_dir = os.path.join(self.control, ".blobs")

    def _read_control(self, name):
        try:
            with open(os.path.join(self.control, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def scripted(self, name, default):
        raw = self._read_control(name)
        if raw is None:
            return default
        script = json.loads(raw)
        if isinstance(script, dict) and "sequence" in script:
            seq = script["sequence"]
            n = self.seq.pick(name, raw)
            return seq[min(n, len(seq) - 1)]
        return script

    def answer(self, script, log):
        if script.get("delay"):
            time.sleep(float(script["delay"]))
        if script.get("hold_until"):
            open(script["hold_until"] + ".held", "w").close()
            deadline = time.monotonic() + 120
            while not os.path.exists(script["hold_until"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        status = int(script.get("status", 200))
        if "json" in script:
            body = json.dumps(script["json"]).encode("utf-8")
            ctype = "application/json"
        elif "raw" in script:
            body = script["raw"].encode("utf-8")
            ctype = "text/plain"
        elif status // 100 != 2:
            body = error_page(status)
            ctype = "text/html"
        else:
            body, ctype = b"", "text/plain"
        headers = [("Content-Type", script.get("content_type", ctype))]
        headers += list(script.get("headers", {}).items())
        log["answer"] = script
        if script.get("drop"):
            return Response(status, framing="abort", log=log)
        return Response(status, headers, body, log=log)

    def handle(self, req):
        log = {"kind": "other"}
        if req.path != "/ud.php":
            return Response(404, [("Content-Type", "text/html")], error_page(404), log=log)
        if req.method != "POST":
            return Response(405, [("Content-Type", "text/html"), ("Allow", "POST")],
                            error_page(405), log=log)
        try:
            doc = json.loads(req.body.decode("utf-8"))
            log["json"] = doc
        except (UnicodeDecodeError, ValueError) as e:
            log["json"] = None
            log["json_error"] = str(e)
            return Response(400, [("Content-Type", "text/html")], error_page(400), log=log)
        if not isinstance(doc, dict):
            return Response(400, [("Content-Type", "text/html")], error_page(400), log=log)

        component = doc.get("component")
        operation = doc.get("operation")
        log["component"] = component
        if "error" in doc:
            log["kind"] = "report"
            return self.answer(self.scripted("report.json", {"json": {"result": "ok"}}), log)
        comp = self.component_settings(component)
        if comp is not None and operation in comp.get("operations", ["download"]):
            log["kind"] = "download"
            return self.download(req, doc, comp, log)
        if operation == "download":
            log["kind"] = "download"
            log["reason"] = "component not registered"
            return Response(404, [("Content-Type", "text/html")],
                            error_page(404, "unknown component\n"), log=log)
        log["kind"] = "check"
        return self.answer(self.scripted("answer.json", {"json": {"response": None}}), log)

    def component_settings(self, name):
        if not isinstance(name, str) or not name or "/" in name or name.startswith("."):
            return None
        raw = self._read_control(os.path.join("components", name + ".json"))
        return None if raw is None else json.loads(raw)

    def component_file(self, comp):
        if "file" in comp:
            return comp["file"]
        # Small inline bodies are kept as files too, so every body streams
        # through the same path with the same caching.
        data = comp["text"].encode("utf-8") if "text" in comp else base64.b64decode(comp["base64"])
        os.makedirs(self.blob_dir, exist_ok=True)
        path = os.path.join(self.blob_dir, hashlib.sha256(data).hexdigest())
        if not os.path.exists(path):
            tmp = path + ".tmp%d.%d" % (os.getpid(), threading.get_ident())
            with open(tmp, "wb") as f:
                f.write(data)
            os.rename(tmp, path)
        return path

    def download(self, req, doc, comp, log):
        if "fwkey" in comp and doc.get("fwkey") != comp["fwkey"]:
            log["reason"] = "fwkey does not match"
            return Response(404, [("Content-Type", "text/html")],
                            error_page(404, "unknown firmware\n"), log=log)
        status = int(comp.get("status", 200))
        if status // 100 != 2:
            return Response(status, [("Content-Type", "text/html")],
                            error_page(status, comp.get("error_body")), log=log)

        path = self.component_file(comp)
        if req.header("Range") is not None and comp.get("replaced_by"):
            path = comp["replaced_by"]
        facts = self.signer.facts(path)
        size = facts["size"]

        crc = comp.get("crc32")
        if crc == "wrong":
            crc_text = str(facts["crc32"] ^ 0x00000001)
        elif crc is not None:
            crc_text = str(crc)
        else:
            crc_text = str(facts["crc32"])

        sig_mode = comp.get("signature", "good")
        good = self.signer.signature(facts, "good")
        if sig_mode == "good":
            sig = good
        elif sig_mode == "foreign":
            sig = self.signer.signature(facts, "foreign")
        elif sig_mode == "bad":
            raw = bytearray(base64.b64decode(good))
            raw[len(raw) // 2] ^= 0x01
            sig = base64.b64encode(bytes(raw)).decode()
        elif sig_mode == "long":
            n = int(comp.get("signature_length", SIGNATURE_LIMIT + 1))
            sig = (good * (n // len(good) + 1))[:n]
        elif sig_mode == "empty":
            sig = ""
        elif sig_mode == "garbage":
            sig = "!!not*base64!!"
        elif sig_mode == "missing":
            sig = None
        else:
            sig = str(sig_mode)

        length = comp.get("length")
        framing = "length"
        declared = size
        if length == "none":
            framing, declared = "chunked", None
        elif length == "eof":
            framing, declared = "eof", None
        elif length is not None:
            declared = int(length)
            framing = comp.get("framing", "chunked")
            if framing not in ("chunked", "raw"):
                framing = "chunked"

        validator_mode = comp.get("validator", "none")
        validator = None
        if validator_mode in ("etag", "weak-etag"):
            validator = ('W/' if validator_mode == "weak-etag" else '') + '"%08x-%x"' % (facts["crc32"], size)
        elif validator_mode == "last-modified":
            validator = email.utils.formatdate(os.stat(path).st_mtime, usegmt=True)

        status, start, answered = 200, 0, None
        asked = req.header("Range")
        if_range = req.header("If-Range")
        if if_range is not None:
            log["if_range"] = if_range
        # A strong comparison: a weak tag matches nothing.
        same_body = if_range is None or (validator is not None and not validator.startswith("W/")
                                         and if_range == validator)
        if asked is not None:
            log["range"] = asked
        if asked is not None and same_body:
            mode = comp.get("ranges", "ignore")
            m = re.fullmatch(r"bytes=(\d+)-", asked.strip())
            if mode == "answer" and m and int(m.group(1)) < size:
                status, start = 206, int(m.group(1))
                framing, declared = "length", size - start
                answered = "bytes %d-%d/%d" % (start, size - 1, size)
            elif mode == "answer":
                return Response(416, [("Content-Type", "text/html"), ("Content-Range", "bytes */%d" % size)],
                                error_page(416), log=log)
            elif mode != "ignore":
                return Response(int(mode), [("Content-Type", "text/html")], error_page(int(mode)), log=log)

        headers = [("Content-Type", "application/octet-stream")]
        if validator is not None:
            headers.append(("ETag" if validator_mode != "last-modified" else "Last-Modified", validator))
        if declared is not None:
            headers.append(("Content-Length", str(declared)))
        if answered is not None:
            headers.append(("Content-Range", answered))
        headers.append(("X-Content-CRC32", crc_text))
        if sig is not None:
            headers.append(("X-Content-Signature", sig))
        drop = {h.lower() for h in comp.get("drop_headers", [])}
        headers = [(n, v) for n, v in headers if n.lower() not in drop]
        changed = dict(comp.get("headers", {}))
        if status == 206:
            changed.update(comp.get("range_headers", {}))
        for n, v in changed.items():
            headers = [(hn, hv) for hn, hv in headers if hn != n] + [(n, str(v))]

        cuts = comp.get("cuts", [])
        n = self.seq.pick("cuts/%s" % doc.get("component"), json.dumps(comp, sort_keys=True))
        cut = cuts[n] if n < len(cuts) else None

        corrupt = comp.get("corrupt")
        if corrupt is True:
            corrupt = size // 2
        elif corrupt is False:
            corrupt = None
        body = self.stream(path, corrupt, comp.get("drop_after"), comp.get("drop_mode", "fin"),
                           comp.get("stall_after"), float(comp.get("stall_seconds", 0)),
                           comp.get("stall_until"), start, cut, comp.get("rate"))
        log["served"] = {"file": path, "size": size, "crc32": facts["crc32"], "status": status,
                         "start": start, "cut": cut, "headers": [[n, v] for n, v in headers]}
        head_lines = [line.encode("latin-1") for line in comp.get("head_lines", [])]
        padding = int(comp.get("head_padding", 0))
        while padding > 0:
            line = b"X-Padding-%d: " % len(head_lines)
            line += b"p" * max(0, min(1000, padding - len(line) - 2))
            head_lines.append(line)
            padding -= len(line) + 2
        status_line = comp.get("status_line")
        # "raw" framing: the header above is all the length there is.
        return Response(status, headers, body,
                        framing="raw" if framing == "raw" else framing,
                        length=declared if framing == "length" else None, log=log,
                        status_line=None if status_line is None else status_line.encode("latin-1"),
                        head_lines=head_lines)

    @staticmethod
    def stream(path, corrupt, drop_after, drop_mode, stall_after, stall_seconds, stall_until=None,
               start=0, cut=None, rate=None):
        # Marks at file offsets: drop_after and stall_after count the bytes of this answer.
        marks = []
        if stall_after is not None:
            marks.append((start + int(stall_after),
                          ("wait", stall_until) if stall_until else ("sleep", stall_seconds)))
        if drop_after is not None:
            marks.append((start + int(drop_after), ("drop", drop_mode)))
        if cut is not None and int(cut) >= start:
            marks.append((int(cut), ("drop", drop_mode)))
        marks.sort(key=lambda m: m[0])
        began = time.monotonic()
        with open(path, "rb") as f:
            f.seek(start)
            pos = start
            while True:
                if rate:
                    ahead = (pos - start) / float(rate) - (time.monotonic() - began)
                    if ahead > 0:
                        yield ("sleep", ahead)
                limit = READ_BLOCK if not rate else min(READ_BLOCK, max(4096, int(rate) // 32))
                if marks:
                    limit = min(limit, max(0, marks[0][0] - pos))
                    if limit == 0:
                        yield marks.pop(0)[1]
                        continue
                block = f.read(limit)
                if not block:
                    break
                if corrupt is not None and pos <= corrupt < pos + len(block):
                    b = bytearray(block)
                    b[corrupt - pos] ^= 0xFF
                    block = bytes(b)
                pos += len(block)
                yield block
            for _, step in marks:
                yield step


def main(argv=None):
    ap = argparse.ArgumentParser(description="update test server (HTTPS POST /ud.php)")
    ap.add_argument("--port", type=int, default=443, help="HTTPS port on 127.0.0.1 (0: any)")
    ap.add_argument("--http-port", type=int, help="also plain HTTP on this port")
    ap.add_argument("--pki", default=".", help="test PKI directory")
    ap.add_argument("--cert", help="server certificate (default: PKI update.pem)")
    ap.add_argument("--key", help="its key (default: PKI update.key)")
    ap.add_argument("--signing-key", help="default: PKI fwkey.key")
    ap.add_argument("--foreign-key", help="default: PKI foreign.key")
    ap.add_argument("--control", required=True, help="control directory")
    ap.add_argument("--log", help="request log (JSON lines)")
    ap.add_argument("--ready-file")
    args = ap.parse_args(argv)
    args.cert = args.cert or os.path.join(args.pki, "update.pem")
    args.key = args.key or os.path.join(args.pki, "update.key")
    args.signing_key = args.signing_key or os.path.join(args.pki, "fwkey.key")
    args.foreign_key = args.foreign_key or os.path.join(args.pki, "foreign.key")
    os.makedirs(os.path.join(args.control, "components"), exist_ok=True)

    httpcore.install_signal_exit()
    ups = UpdateServer(args)
    server = httpcore.HttpServer(ups.handle, args.log)
    server.add_listener("https", args.port, httpcore.server_context(args.cert, args.key))
    if args.http_port is not None:
        server.add_listener("http", args.http_port)
    httpcore.write_ready_file(args.ready_file, {"ports": server.ports()})
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
