# SPDX-License-Identifier: ISC
"""--networktime: one NTP request to port 123, the transmit time printed for `date -s`. chrony
serves the gateway's clock on 127.0.0.1 and ::1; the own responder (on another loopback
address) forges the replies chrony would never send."""

import calendar
import os
import subprocess
import time

import pytest

from conftest import env_without_leak_check

UTC = dict(os.environ, TZ="UTC")


def run_timed(maintd, *args, env=UTC, timeout=30):
    """Runs the tool; returns (status, stdout, stderr, wall seconds)."""
    start = time.monotonic()
    p = maintd.start(*args, env=env)
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err, time.monotonic() - start


@pytest.mark.parametrize("server", ["127.0.0.1", "::1", "localhost", "ip6-localhost"])
def test_chrony_gives_the_current_time(maintd, chrony, server):
    before = int(time.time())
    status, out, err, _ = run_timed(maintd, "--networktime", server, "-l", "5")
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
    status, out, err, _ = run_timed(maintd, "--networktime", ntp_server.address, "-l", "7")
    assert (status, out) == (0, printed), err
    request = ntp_server.received()[-1]
    assert request[:40] == b"\x0b" + bytes(39) and request[40:] != bytes(8), "a transmit timestamp of its own"
    assert b" D] Application: ### sending NTP packet" in err
    assert b" D] Application: 10 = %08X" % seconds in err
    assert b" N] Application: Transmit time: NTP seconds since 1900 = %d" % seconds in err


def test_every_request_carries_a_timestamp_nobody_can_guess(maintd, ntp_server):
    for _ in range(2):
        assert run_timed(maintd, "--networktime", ntp_server.address)[0] == 0
    first, second = ntp_server.received()[-2:]
    assert first[40:] != second[40:]


@pytest.mark.parametrize("before", [["empty"], ["wrong_origin"], ["client_mode"], ["stratum16"], ["zero_transmit"],
                                    ["forged_source"], ["empty", "forged_source", "wrong_origin", "zero_transmit"]],
                         ids=lambda b: "+".join(b))
def test_datagrams_that_answer_nobody_are_dropped_and_the_answer_counts(maintd, ntp_server, before):
    # Each would have been taken for the answer (or, empty, torn the socket down) before.
    ntp_server.set_mode("reply", seconds=0xE79C0E00, before=before)
    status, out, err, _ = run_timed(maintd, "--networktime", ntp_server.address, "-l", "7")
    assert (status, out) == (0, b"2023-02-19 02:54:56"), err  # each bad one told another time


@pytest.mark.parametrize("code", ["RATE", "DENY"])
def test_a_kiss_of_death_fails_with_its_code(maintd, ntp_server, code):
    ntp_server.set_mode("kod", kod_code=code)
    status, out, err, _ = run_timed(maintd, "--networktime", ntp_server.address, "-l", "3")
    assert (status, out) == (1, b"")
    assert f'E] Application: NTP server refused the query: Kiss-o\'-Death "{code}"'.encode() in err
    assert b"Timeout" not in err, "at once, not after the timeout"


def test_short_datagram_is_skipped_and_the_reply_still_counts(maintd, ntp_server):
    ntp_server.set_mode("short", seconds=0xE79C0E00, short_length=10, short_gap=0.5)
    status, out, err, _ = run_timed(maintd, "--networktime", ntp_server.address)
    assert (status, out) == (0, b"2023-02-19 02:54:56"), err


def test_unresolvable_name_fails_at_once(maintd):
    status, out, err, _ = run_timed(maintd, "--networktime", "no-such-host.invalid", "-l", "3")
    assert (status, out) == (1, b"")
    assert b" E] Application: Cannot open socket: host 'no-such-host.invalid', service '123': error " in err
    assert b"(SocketComm:3)" in err


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["silent", "short"])
def test_no_reply_times_out_after_ten_seconds_without_spinning(maintd, ntp_server, mode, tmp_path):
    # "short": a datagram too short to use, then nothing: the tool must read it and wait
    # quietly instead of being woken again and again. The waits are counted, not the CPU time
    # (which a sanitizer or an emulator would decide).
    ntp_server.set_mode(mode, short_length=10, short_gap=60)
    trace = tmp_path / "polls"
    start = time.monotonic()
    p = subprocess.run(["strace", "-qq", "-o", str(trace), "-e", "trace=poll,ppoll,ppoll_time64",
                        str(maintd.path), "--networktime", ntp_server.address, "-l", "3"],
                       capture_output=True, timeout=60, env=dict(env_without_leak_check(), TZ="UTC"))
    wall = time.monotonic() - start
    assert (p.returncode, p.stdout) == (1, b"")
    assert b" E] Application: Timeout performing NTP time query" in p.stderr
    assert wall >= 9.5
    waits = [line for line in trace.read_text().splitlines() if "poll" in line]
    assert len(waits) < 50, f"{len(waits)} waits in 10 s: woken again and again"


def test_no_definitions_are_loaded(maintd, ntp_server, defsdir):
    defsdir.write("qz7platform.defs", "PLATFORM_IDENTIFIER_GETTER='touch /tmp/getter-ran; echo x'\n")
    status, out, _, _ = run_timed(maintd, "--defsdir", defsdir.arg, "--networktime", ntp_server.address, "--defs")
    assert status == 0 and out == b"2023-02-19 02:54:56"
    assert not os.path.exists("/tmp/getter-ran")
