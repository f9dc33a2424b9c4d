#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""NTP responder of the simulated gateway (UDP on a loopback address, default 127.0.0.1).

Modes:
  reply    a 48-byte server reply whose transmit timestamp seconds (word 10)
           are --seconds (default 0xE79C0E00; "now" for the current time)
  silent   receives and records, never answers
  short    first a datagram of --short-length bytes (default 10), then after
           --short-gap seconds the proper reply
  kod      a Kiss-o'-Death: leap indicator 3 (unsynchronised), stratum 0, the kiss
           code "kod_code" (default RATE) as reference id, and nothing else
A control file (--control, JSON with any of "mode", "seconds",
"short_length", "short_gap", "delay", "kod_code", "before"), read for every
request, overrides the command line, so tests switch modes without
restarting the server. "before" lists datagrams sent ahead of the answer, each
a kind: "empty" (zero length), "wrong_origin", "client_mode", "stratum16",
"zero_transmit" (all from the server's own address), "forged_source" (a
proper reply from another address and port of the loopback).
Every request is logged to --log as a JSON line with the bytes received (hex).
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpcore  # noqa: E402

NTP_UNIX_OFFSET = 2208988800
# Where a forged reply comes from: the loopback, but neither the responder's address nor chrony's.
FORGER_ADDRESS = "127.0.0.3"
DEFAULT_SECONDS = 0xE79C0E00


def parse_seconds(value):
    if isinstance(value, int):
        return value & 0xFFFFFFFF
    if value == "now":
        return (int(time.time()) + NTP_UNIX_OFFSET) & 0xFFFFFFFF
    return int(str(value), 0) & 0xFFFFFFFF


def make_reply(request, seconds, mode=4, stratum=1, refid=b"LOCL", origin=None, fraction=0, leap=0):
    """Server reply: version copied from the request, mode 4, stratum 1, the client's transmit
    timestamp as its origin."""
    version = (request[0] >> 3) & 0x07 if request else 4
    first = (leap << 6) | (version << 3) | mode
    if origin is None:
        origin = request[40:48] if len(request) >= 48 else b"\0" * 8
    return (struct.pack("!BBbb", first, stratum, 6, -20)
            + struct.pack("!II", 0, 0)                 # root delay, dispersion
            + refid                                    # reference id (the code of a Kiss-o'-Death)
            + struct.pack("!II", seconds, fraction)    # reference timestamp
            + origin                                   # originate = client's transmit
            + struct.pack("!II", seconds, fraction)    # receive
            + struct.pack("!II", seconds, fraction))   # transmit (word 10, 11)


def bad_datagram(kind, request, seconds):
    """A datagram the client must not take for the answer to its request."""
    if kind == "empty":
        return b""
    if kind == "wrong_origin":
        return make_reply(request, seconds ^ 0x5A5A5A5A, origin=b"\x01" * 8)
    if kind == "client_mode":
        return make_reply(request, seconds ^ 0x5A5A5A5A, mode=3)
    if kind == "stratum16":
        return make_reply(request, seconds ^ 0x5A5A5A5A, stratum=16)
    if kind == "zero_transmit":
        return make_reply(request, 0)
    raise ValueError("unknown datagram kind %r" % kind)


class NtpServer:
    def __init__(self, args):
        self.defaults = {
            "mode": args.mode,
            "seconds": args.seconds,
            "short_length": args.short_length,
            "short_gap": args.short_gap,
            "delay": 0.0,
        }
        self.control = args.control
        self.log = httpcore.JsonLog(args.log)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((args.address, args.port))
        self.port = self.sock.getsockname()[1]

    def settings(self):
        s = dict(self.defaults)
        if self.control:
            try:
                with open(self.control) as f:
                    s.update(json.load(f))
            except FileNotFoundError:
                pass
            except ValueError as e:
                print("ntpserver: bad control file: %s" % e, file=sys.stderr, flush=True)
        return s

    def answer(self, data, peer, s):
        if s["delay"]:
            time.sleep(float(s["delay"]))
        seconds = parse_seconds(s["seconds"])
        if s["mode"] == "kod":
            self.sock.sendto(make_reply(data, seconds, stratum=0, leap=3, refid=s.get("kod_code", "RATE").encode()[:4]), peer)
            return
        for kind in s.get("before", []):
            if kind == "forged_source":
                # The proper answer, but from someone else: another address and port.
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as forger:
                    forger.bind((FORGER_ADDRESS, 0))
                    forger.sendto(make_reply(data, seconds ^ 0x5A5A5A5A), peer)
            else:
                self.sock.sendto(bad_datagram(kind, data, seconds), peer)
            time.sleep(0.02)
        reply = make_reply(data, seconds, fraction=0 if seconds else 1)
        if s["mode"] == "short":
            self.sock.sendto(reply[:int(s["short_length"])], peer)
            time.sleep(float(s["short_gap"]))
        self.sock.sendto(reply, peer)

    def serve_forever(self):
        while True:
            data, peer = self.sock.recvfrom(65536)
            s = self.settings()
            self.log.write({"from": "%s:%d" % peer, "length": len(data), "hex": data.hex(),
                            "mode": s["mode"]})
            if s["mode"] == "silent":
                continue
            # Off the receive loop, so a gap or delay never holds up other clients.
            threading.Thread(target=self.answer, args=(data, peer, s), daemon=True).start()


def main(argv=None):
    ap = argparse.ArgumentParser(description="NTP test responder (UDP, loopback)")
    ap.add_argument("--address", default="127.0.0.1", help="IPv4 address to listen on")
    ap.add_argument("--port", type=int, default=123, help="UDP port (0: any)")
    ap.add_argument("--mode", choices=("reply", "silent", "short", "kod"), default="reply")
    ap.add_argument("--seconds", default=DEFAULT_SECONDS, type=lambda v: v if v == "now" else int(v, 0),
                    help="transmit seconds since 1900 (number, 0x.., or now)")
    ap.add_argument("--short-length", type=int, default=10)
    ap.add_argument("--short-gap", type=float, default=0.05)
    ap.add_argument("--control", help="JSON control file read per request")
    ap.add_argument("--log", help="request log (JSON lines)")
    ap.add_argument("--ready-file")
    args = ap.parse_args(argv)

    httpcore.install_signal_exit()
    server = NtpServer(args)
    httpcore.write_ready_file(args.ready_file, {"ports": {"ntp": server.port}})
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
