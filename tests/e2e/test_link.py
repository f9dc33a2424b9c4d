# SPDX-License-Identifier: ISC
"""The unit behind a real link: the update, web and NTP servers in a namespace of their own,
reached through a wirefilter that delays, throttles and loses packets (the field's profiles), and
nftables there for partitions, silent drops and resets. The kernel's TCP does the rest:
retransmission back-off, windows, resets. curl on the same wire is the peer that says what the
link allows."""

import re
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from support.link import (CLEAN, FAR_IP, PROFILES, UNIT_IP, FarNtpServer, FarUpdateServer, FarWebServer, Link,
                          far_hosts)
from support.simservers import UPDATE_HOST
from support.update import DOWNLOAD, offer, script_runs, script_text, tool, unit  # noqa: F401

pytestmark = pytest.mark.slow

FWKEY = "4711"
KiB = 1024
# Small bodies: the figures hold from a few hundred round trips on.
SIZE = 320 * KiB
BODY = bytes((i * 2654435761 >> 13) & 0xFF for i in range(SIZE))
CRC = zlib.crc32(BODY)
NTP_SECONDS = 0xE79C0E00
# The NTP query's own wait for its answer, in seconds.
NTP_BOUND = 10


@pytest.fixture(scope="module")
def link(tmp_path_factory, sim_pki):
    """The far end with its servers; /etc/hosts puts the update host there."""
    hosts = Path("/etc/hosts")
    saved = hosts.read_text()
    base = tmp_path_factory.mktemp("link")
    wire = Link(base / "wire")
    servers = []
    try:
        wire.up()
        wire.set(CLEAN)
        far_hosts(hosts)
        for server in (FarUpdateServer(base / "update", sim_pki),
                       FarWebServer(base / "web", sim_pki, listeners={"http": "http:8080"}),
                       FarNtpServer(base / "ntp", port=123, address=FAR_IP)):
            servers.append(server.start())
        wire.update, wire.web, wire.ntp = servers
        yield wire
    finally:
        for server in servers:
            server.stop()
        wire.down()
        hosts.write_text(saved)


@pytest.fixture
def wire(link):
    """The link, clean and without faults; the servers reset."""
    link.heal()
    link.set(CLEAN)
    link.update.reset()
    link.ntp.reset()
    yield link
    link.heal()


def timed(fn):
    start = time.monotonic()
    result = fn()
    return result, time.monotonic() - start


def download(maintd, defs, **kw):
    return tool(maintd, defs, "--download", "udscript", "--firmwarekey", FWKEY, level=6, **kw)


def curl_download(wire, request_json, target):
    """The peer: the same request, the body to a file; (status, seconds)."""
    import json
    p, seconds = timed(lambda: subprocess.run(
        ["curl", "-sS", "--max-time", "300", "--cacert", wire.update.pki.ca_cert, "-o", str(target),
         "-H", "Content-Type: application/json", "--data-binary", json.dumps(request_json, separators=(",", ":")),
         f"https://{UPDATE_HOST}/ud.php"], capture_output=True, timeout=320))
    return p.returncode, seconds, p.stderr


def retries(err):
    return re.findall(r"W\] Download of 'udscript' broke off at (\d+) of \d+ bytes: (.*); retry (\d) of 3", err)


@pytest.mark.parametrize("profile", PROFILES, ids=[p.name for p in PROFILES])
def test_a_profile_carries_check_download_upgrade_ntp_and_webreq(maintd, unit, wire, services, profile, tmp_path):
    wire.set(profile)
    wire.update.set_check_answer(json=offer(fwkey=int(FWKEY), version="2.0", filesize=SIZE, crc32=CRC))
    check = tool(maintd, unit, "--json", '{"cmd":"updateinfo"}', level=3, timeout=120)
    assert check.status == 0 and b'"version":"2.0"' in check.stdout, check.err

    # The body over the link, the tool's and curl's from the same request; how their times compare
    # is bench/link-profiles' to measure (medians of 4 MiB), not a test's.
    wire.update.register_component("udscript", BODY, ranges="answer")
    r, ours = timed(lambda: download(maintd, unit, timeout=300))
    assert (r.status, r.stdout) == (0, str(CRC).encode()), r.err[-3000:]
    assert DOWNLOAD.read_bytes() == BODY
    request = wire.update.requests("download")[-1]["json"]
    status, peer, err = curl_download(wire, request, tmp_path / "peer")
    assert status == 0 and (tmp_path / "peer").read_bytes() == BODY, err
    print(f"\n{profile.name}: {SIZE} bytes: tool {ours:.2f} s, curl {peer:.2f} s")

    # The upgrade up to its script's run.
    script = script_text("exit 0").encode()
    script += b"#" * (64 * KiB - len(script))
    wire.update.set_check_answer(json=offer(fwkey=int(FWKEY), version="2.0", filesize=len(script),
                                            crc32=zlib.crc32(script)))
    wire.update.register_component("udscript", script, ranges="answer")
    u = tool(maintd, unit, "--firmwareupgrade", level=5, timeout=180)
    assert u.status == 0 and script_runs() == [""], u.err[-3000:]

    wire.ntp.set_mode("reply", seconds=NTP_SECONDS)
    # One datagram each way and no retry: on a lossy profile a run may time out, as designed.
    outcomes = query_time_until_answered(maintd, tries=8 if profile.loss else 1)
    assert outcomes[-1][0] == 0, outcomes

    w = maintd.run("--webreq", f"http://{FAR_IP}:8080/big?size={64 * KiB}", "-l", "3", timeout=120)
    assert w.status == 0 and w.stdout == bytes(range(256)) * 256, w.err[-2000:]


def wait_for_body(at_least, proc, timeout=120):
    """Until the download file holds `at_least` bytes."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if DOWNLOAD.stat().st_size >= at_least:
                return
        except FileNotFoundError:
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            pytest.fail(f"the body did not reach {at_least} bytes within {timeout} s")
        time.sleep(0.02)


def finish(proc, timeout):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err.decode("utf-8", "replace")


def test_a_reset_from_a_middlebox_is_resumed(maintd, unit, wire):
    """A RST once the server has sent 60 % of the body (the retry's connection, with the rest
    only, never gets there)."""
    wire.set(PROFILES[0])
    cut = SIZE * 6 // 10
    wire.nft(f"chain rst {{ type filter hook input priority 0; ip saddr {UNIT_IP} tcp dport 443 "
             f"ct reply bytes > {cut} counter reject with tcp reset; }}")
    wire.update.register_component("udscript", BODY, ranges="answer")
    r = download(maintd, unit, timeout=120)
    assert (r.status, r.stdout) == (0, str(CRC).encode()), r.err[-3000:]
    assert DOWNLOAD.read_bytes() == BODY
    [(at, reason, n)] = retries(r.err)
    print(f"\nRST after {cut} bytes: {reason} at {at}")
    assert n == "1" and "Connection reset by peer" in reason, reason
    first, again = wire.update.requests("download")
    assert again["range"] == f"bytes={at}-"


def test_a_nat_that_forgets_the_connection_meets_the_silence_bound_then_resumes(maintd, unit, wire):
    """Past 60 % of the body every packet of the connection is dropped, both ways, silently."""
    wire.set(PROFILES[0])
    cut = SIZE * 6 // 10
    wire.nft(f"chain natin {{ type filter hook input priority 0; ip saddr {UNIT_IP} tcp dport 443 "
             f"ct reply bytes > {cut} drop; }}\n"
             f"chain natout {{ type filter hook output priority 0; ip daddr {UNIT_IP} tcp sport 443 "
             f"ct reply bytes > {cut} drop; }}")
    wire.update.register_component("udscript", BODY, ranges="answer")
    r, seconds = timed(lambda: download(maintd, unit, timeout=120))
    assert (r.status, r.stdout) == (0, str(CRC).encode()), r.err[-3000:]
    assert DOWNLOAD.read_bytes() == BODY
    [(at, reason, n)] = retries(r.err)
    assert reason == "HTTP read error: timeout (HttpComm:10002)" and n == "1"
    assert 0 < int(at) <= cut
    assert seconds >= 30


@pytest.mark.parametrize("outage", [20, 90])
def test_a_partition_in_the_middle_of_the_body(maintd, unit, wire, outage):
    """20 s: TCP's own retransmissions may bridge it, or the 30 s silence bound fires and a retry
    resumes. 90 s: the silence bound fires, the next retries find nobody (their connects time out
    unanswered), the last one, after the partition, resumes."""
    wire.set(PROFILES[0])
    wire.update.register_component("udscript", BODY, ranges="answer")
    proc = maintd.start(f"--defsdir={unit.arg}", "-l", "6", "--download", "udscript", "--firmwarekey", FWKEY)
    try:
        wait_for_body(SIZE // 3, proc)
        wire.partition()
        time.sleep(outage)   # the fault's own length
        wire.heal()
        status, out, err = finish(proc, 150)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (status, out) == (0, str(CRC).encode()), err[-3000:]
    assert DOWNLOAD.read_bytes() == BODY
    found = retries(err)
    print(f"\n{outage} s partition: retries {found}")
    if outage == 90:
        assert found[0][1] == "HTTP read error: timeout (HttpComm:10002)", found
        assert [n for _, _, n in found] == ["1", "2", "3"]
        assert all("Connection timed out" in reason or "Failed to connect" in reason for _, reason, _ in found[1:]), found
    ranges = [q.get("range") for q in wire.update.requests("download")]
    assert ranges[0] is None and (ranges[1:] == [] if not found else ranges[-1] == f"bytes={found[-1][0]}-")


def test_a_server_restarting_is_met_again_by_the_next_retry(maintd, unit, wire, tmp_path):
    """The server goes away in the middle of the body and comes back once a retry has found
    nobody: the next retry resumes."""
    import threading
    wire.set(PROFILES[0])
    # The server holds the second half back: what it had sent before it stops is all in the file,
    # nothing is left in the sockets to complete the body after the stop.
    released = tmp_path / "released"
    wire.update.register_component("udscript", BODY, ranges="answer", stall_after=SIZE // 2,
                                   stall_until=str(released))
    proc = maintd.start(f"--defsdir={unit.arg}", "-l", "6", "--download", "udscript", "--firmwarekey", FWKEY)
    lines, refused = [], threading.Event()

    def read():
        for raw in proc.stderr:
            line = raw.decode("utf-8", "replace")
            lines.append(line)
            if "retry 2 of 3" in line:
                refused.set()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        wait_for_body(SIZE // 2, proc)
        wire.update.stop()
        assert refused.wait(60), "".join(lines)[-3000:]
        released.touch()
        wire.update.start()
        out = proc.stdout.read()
        proc.wait(120)
        reader.join(10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if wire.update.proc is None:
            wire.update.start()
    err = "".join(lines)
    assert (proc.returncode, out) == (0, str(CRC).encode()), err[-3000:]
    assert DOWNLOAD.read_bytes() == BODY
    found = retries(err)
    assert [n for _, _, n in found] == ["1", "2"] and "Couldn't connect to server" in found[1][1], found
    assert found[0][0] == found[1][0]   # the attempt that found nobody changed nothing in the file
    again = wire.update.requests("download")[-1]
    assert again["range"] == f"bytes={found[0][0]}-"


def test_loss_in_the_tls_handshake_is_retransmitted(maintd, unit, wire):
    """The server's first flights of every connection are dropped once: the kernel sends them
    again after its retransmission timeout, and the handshake completes."""
    wire.set(PROFILES[1])
    wire.nft(f"chain hello {{ type filter hook output priority 0; ip daddr {UNIT_IP} tcp sport 443 "
             f"ct reply packets 2-3 counter drop; }}")
    wire.update.register_component("udscript", BODY[:64 * KiB], ranges="answer")
    r = download(maintd, unit, timeout=120)
    assert (r.status, r.stdout) == (0, str(zlib.crc32(BODY[:64 * KiB])).encode()), r.err[-3000:]
    assert "counter packets 0 " not in subprocess.run(
        ["nsenter", "--net=/run/netns/qz7far", "nft", "list", "chain", "inet", "qz7link", "hello"],
        capture_output=True, text=True).stdout


def test_dns_that_never_answers_fails_bounded(maintd, wire):
    resolv = Path("/etc/resolv.conf")
    saved = resolv.read_bytes() if resolv.exists() else None
    wire.nft(f"chain dns {{ type filter hook input priority 0; udp dport 53 drop; tcp dport 53 drop; }}")
    try:
        resolv.write_text(f"nameserver {FAR_IP}\n")
        r, seconds = timed(lambda: maintd.run("--webreq", "http://updates.qz7.invalid/x", "-l", "5", timeout=120))
    finally:
        if saved is None:
            resolv.unlink()
        else:
            resolv.write_bytes(saved)
    print(f"\nDNS without answer: status {r.status} after {seconds:.1f} s: {r.err.strip().splitlines()[-1:]}")
    assert r.status != 0 and r.stdout == b""
    assert "updates.qz7.invalid" in r.err


def query_time_until_answered(maintd, tries):
    """Runs --networktime against the far server until a run is answered, at most `tries` runs.
    Every run that is not answered must have failed as documented: nothing printed, status 1 and
    the timeout logged within its bound. Returns each run's (status, seconds)."""
    outcomes = []
    for _ in range(tries):
        p, seconds = timed(lambda: maintd.run("--networktime", FAR_IP, "-l", "3", timeout=60, env={"TZ": "UTC"}))
        outcomes.append((p.status, round(seconds, 2)))
        if p.status == 0:
            assert p.stdout == b"2023-02-19 02:54:56", p.err
            break
        assert (p.status, p.stdout) == (1, b"") and seconds < NTP_BOUND + 5, (seconds, p.err)
        assert "Timeout performing NTP time query" in p.err, p.err
    return outcomes


def test_ntp_on_a_lossy_link_answers_or_fails_within_its_bound(maintd, wire):
    """30 % loss, a quarter of the packets duplicated and delays that reorder them."""
    from support.link import Profile
    wire.set(Profile("lossy", down=125_000, rtt=200, jitter=200, loss=30, extra=("-D", "25", "-N")))
    wire.ntp.set_mode("reply", seconds=NTP_SECONDS)
    # Each run is one request: with 30 % lost each way about half of them are answered.
    outcomes = query_time_until_answered(maintd, tries=12)
    print(f"\nNTP at 30 % loss: {outcomes}")
    assert outcomes[-1][0] == 0, outcomes
