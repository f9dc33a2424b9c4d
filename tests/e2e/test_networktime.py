"""--networktime: one NTP request to port 123, the transmit time printed for `date -s`. chrony
serves the gateway's clock on 127.0.0.1 and ::1; the own responder (on another loopback
address) forges the replies chrony would never send."""

import calendar
import os
import resource
import subprocess
import time

import pytest

UTC = dict(os.environ, TZ="UTC")


def run_timed(maintd, *args, env=UTC, timeout=30):
    """Runs the tool; returns (status, stdout, stderr, wall seconds, CPU seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    p = maintd.start(*args, env=env)
    out, err = p.communicate(timeout=timeout)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return p.returncode, out, err, wall, cpu


@pytest.mark.parametrize("server", ["127.0.0.1", "::1", "localhost", "ip6-localhost"])
def test_chrony_gives_the_current_time(maintd, chrony, server):
    before = int(time.time())
    status, out, err, _, _ = run_timed(maintd, "--networktime", server, "-l", "5")
    after = int(time.time())
    assert status == 0, err
    printed = calendar.timegm(time.strptime(out.decode(), "%Y-%m-%d %H:%M:%S"))
    # chrony serves the clock this gateway runs on (the reply's seconds, the fraction dropped)
    assert before <= printed <= after, (before, out, after)
    assert b" N] Application: Transmit time: NTP seconds since 1900 = %d" % (printed + 2208988800) in err


@pytest.mark.parametrize("seconds, printed", [
    (0xE79C0E00, b"2023-02-19 02:54:56"),
    (2208988800, b"1970-01-01 00:00:00"),
    (0, b"1900-01-01 00:00:00"),   # no plausibility check; seconds before 1970 stay signed
])
def test_reply_prints_the_transmit_time(maintd, ntp_server, seconds, printed):
    ntp_server.set_mode("reply", seconds=seconds)
    status, out, err, _, _ = run_timed(maintd, "--networktime", ntp_server.address, "-l", "7")
    assert (status, out) == (0, printed), err
    request = ntp_server.received()[-1]
    assert request == b"\x0b" + bytes(47)
    assert b" D] Application: ### sending NTP packet" in err
    assert b" D] Application: 10 = %08X" % seconds in err
    assert b" N] Application: Transmit time: NTP seconds since 1900 = %d" % seconds in err


def test_kiss_of_death_is_read_like_any_reply(maintd, ntp_server):
    # Only the transmit seconds count: stratum 0, the kiss code and leap indicator 3 are not
    # looked at, so a server that refuses to serve still "gives" its transmit time.
    ntp_server.set_mode("kod", seconds=0xE79C0E00)
    status, out, err, _, _ = run_timed(maintd, "--networktime", ntp_server.address, "-l", "7")
    assert (status, out) == (0, b"2023-02-19 02:54:56"), err
    assert b" D] Application: 0 = CC0006EC" in err, "the reply was the Kiss-o'-Death (LI 3, version 1, stratum 0)"
    assert b" D] Application: 3 = 52415445" in err, "with the kiss code RATE"


def test_short_datagram_is_skipped_and_the_reply_still_counts(maintd, ntp_server):
    ntp_server.set_mode("short", seconds=0xE79C0E00, short_length=10, short_gap=0.5)
    status, out, err, _, _ = run_timed(maintd, "--networktime", ntp_server.address)
    assert (status, out) == (0, b"2023-02-19 02:54:56"), err


def test_unresolvable_name_fails_at_once(maintd):
    status, out, err, wall, _ = run_timed(maintd, "--networktime", "no-such-host.invalid", "-l", "3")
    assert (status, out) == (1, b"")
    assert b" E] Application: Cannot open socket: host 'no-such-host.invalid', service '123': error " in err
    assert b"(SocketComm:3)" in err


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["silent", "short"])
def test_no_reply_times_out_after_ten_seconds_without_spinning(maintd, ntp_server, mode):
    # "short": a datagram too short to use, then nothing: the tool must read it and wait
    # quietly instead of being woken again and again.
    ntp_server.set_mode(mode, short_length=10, short_gap=60)
    status, out, err, wall, cpu = run_timed(maintd, "--networktime", ntp_server.address, "-l", "3")
    assert (status, out) == (1, b"")
    assert b" E] Application: Timeout performing NTP time query" in err
    assert wall >= 9.5
    assert cpu < 1.0, f"{cpu:.2f} s of CPU while waiting"


def test_no_definitions_are_loaded(maintd, ntp_server, defsdir):
    defsdir.write("qz7platform.defs", "PLATFORM_IDENTIFIER_GETTER='touch /tmp/getter-ran; echo x'\n")
    status, out, _, _, _ = run_timed(maintd, "--defsdir", defsdir.arg, "--networktime", ntp_server.address, "--defs")
    assert status == 0 and out == b"2023-02-19 02:54:56"
    assert not os.path.exists("/tmp/getter-ran")
