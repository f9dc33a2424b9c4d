# SPDX-License-Identifier: ISC
"""A clock before the tool's build: HTTPS requests whose certificate check fails say so plainly,
at error level and in the error's description (--webreq, --download, the update check).

The gateway's real-time clock cannot be set inside its namespaces (a time namespace moves only
the monotonic and boot clocks; the real-time clock is the host's), so the tool runs with a
preloaded helper (tests/e2e/helpers/fakeclock.c) whose real-time clock starts on the first day
of 1970, as a gateway without a battery-backed clock boots. The test certificates are valid from
2000 on, so their check fails as it would on such a gateway."""

import os
import re
import time
import zlib

import pytest

from support.simservers import WEB_HOST
from support.update import offer, unit  # noqa: F401

FAKE_CLOCK = 86400  # 1970-01-02 00:00:00 UTC
CLOCK_TEXT = re.compile(
    r"system clock \((?P<now>1970-01-02 00:00:\d\d UTC)\) is before this firmware was built "
    r"\((?P<built>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)\): server certificates cannot be checked; "
    r'set the time first, e\.g\. date -s "\$\(qz7maintd --networktime <server>\)"')


@pytest.fixture(scope="module")
def built(sim):
    """The build time the build gave the tool, as the message shows it."""
    cache = (sim.build / "CMakeCache.txt").read_text()
    seconds = int(re.search(r"^QZ7_BUILD_TIME:INTERNAL=(\d+)$", cache, re.M).group(1))
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


@pytest.fixture
def wrong_clock(sim):
    """Environment for a run on a unit whose clock stands in 1970."""
    shim = sim.build / "tests" / "e2e" / "helpers" / "qz7fakeclock.so"
    assert shim.is_file(), f"{shim} is not built"
    env = dict(os.environ, LD_PRELOAD=str(shim), QZ7_FAKE_CLOCK=str(FAKE_CLOCK))
    if "ASAN_OPTIONS" in env:  # the helper comes before the sanitizer's run-time
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


def clock_lines(stderr, built):
    """The error-level lines that carry the clock text; each names the build time."""
    found = [(line, m) for line in stderr.splitlines() if (m := CLOCK_TEXT.search(line))]
    for _, m in found:
        assert m["built"] == built
    return [line for line, _ in found]


def test_webreq_says_the_clock_is_wrong(maintd, web_server, wrong_clock, built):
    r = maintd.run("--webreq", web_server.url("/echo", label="web", host=WEB_HOST), "-l", "3", env=wrong_clock)
    assert (r.status, r.stdout) == (1, b"")
    lines = clock_lines(r.err, built)
    # HttpComm's own error line, then the mode's, with the description (domain and code kept)
    assert len(lines) == 2 and " E] " in lines[0], r.err
    assert re.search(r" E\] geturl failed: system clock .*<server>\)\" \(HttpComm:20000\)$", lines[1]), r.err
    assert web_server.requests() == []


def test_download_and_update_check_say_it_in_their_errors(maintd, unit, update_server, wrong_clock, built):
    update_server.register_component("udscript", b"#!/bin/sh\n")
    r = maintd.run(f"--defsdir={unit.arg}", "-l", "5", "--download", "udscript", "--firmwarekey", "1",
                   env=wrong_clock)
    assert (r.status, r.stdout) == (1, b"")
    assert any(" N] Download failed, error = system clock (" in line and line.endswith("(HttpComm:20000)")
               for line in clock_lines(r.err, built)), r.err

    update_server.set_check_answer(json=offer())
    # logging off: the check's failure is the one line of stderr
    r = maintd.run(f"--defsdir={unit.arg}", "--checkforupdate", env=wrong_clock)
    assert (r.status, r.stdout) == (1, b"")
    assert r.err.startswith("Error: system clock (") and r.err.endswith(" (HttpComm:20000)\n"), r.err
    assert clock_lines(r.err, built) == [r.err.rstrip("\n")]
    assert update_server.requests() == []


@pytest.mark.parametrize("case", ["right clock, certificate refused", "wrong clock, no certificate check",
                                  "wrong clock, plain http"])
def test_only_a_refused_certificate_with_a_wrong_clock_says_so(maintd, web_server, wrong_clock, case):
    env = None if case.startswith("right") else wrong_clock
    if case == "right clock, certificate refused":
        args = [web_server.url("/echo?format=raw", label="selfsigned", host=WEB_HOST)]
    elif case == "wrong clock, no certificate check":
        args = [web_server.url("/echo?format=raw", label="web", host=WEB_HOST), "--certpath", ""]
    else:
        args = [web_server.url("/echo?format=raw")]
    r = maintd.run("--webreq", *args, "-l", "3", env=env)
    assert "system clock" not in r.err
    if case.startswith("right"):
        assert (r.status, r.stdout) == (1, b"")
        assert " E] geturl failed: SSL connection error (HttpComm:20000)" in r.err
    else:
        assert (r.status, r.err) == (0, ""), r.err
        assert r.stdout.startswith(b"GET /echo?format=raw HTTP/1.1\r\n"), r.stdout
