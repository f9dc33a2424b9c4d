# SPDX-License-Identifier: ISC
"""The --watchdog run mode against the gateway's /dev: no device at all, and a plain file in
its place (it takes the keepalive byte, and every watchdog ioctl on it fails with ENOTTY)."""

import os
import re
from pathlib import Path

import pytest

DEVICE = Path("/dev/watchdog")
NBSP = "\u00a0"
ENOENT, ENOTTY = 2, 25
# What the kernel answers to a watchdog ioctl on a plain file: ENOTTY; under qemu-user (the
# armhf runs) the emulator does not pass these requests on and answers ENOSYS.
ENOSYS = 38
IOCTL_ERRNOS = {ENOTTY, ENOSYS} if os.environ.get("QZ7_EMULATED") else {ENOTTY}


def messages(stderr):
    """Log messages as (mark, text); continuation lines (indented) join their message."""
    out = []
    for line in stderr.decode("utf-8").splitlines():
        m = re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ([*!CEWNID])\] (.*)$", line)
        if m:
            out.append((m.group(1), m.group(2)))
        else:
            assert out and line.startswith(" "), f"not a log line: {line!r}"
            out[-1] = (out[-1][0], out[-1][1] + "\n" + line.strip())
    return out


def watchdog_messages(result):
    """The messages of the mode: all but the application's closing statistics."""
    msgs = messages(result.stderr)
    assert msgs and msgs[-1][0] == "I" and msgs[-1][1].startswith("Application: Terminated: Mainloop statistics:"), msgs
    return msgs[:-1]


# argument -> (seconds the device is armed with, or None for keepalive only)
ARGUMENTS = {"60": 60, "T": None, "0": 0, "-5": -5, "off": 0, "45s": 45}


@pytest.fixture
def plain_device():
    assert not DEVICE.exists(), "the gateway starts without a watchdog device"
    DEVICE.write_bytes(b"")
    yield DEVICE
    DEVICE.unlink(missing_ok=True)


@pytest.mark.parametrize("argument", list(ARGUMENTS))
def test_without_device_only_the_failed_open_is_logged(maintd, argument):
    assert not DEVICE.exists()
    r = maintd.run("--watchdog", argument, "--loglevel", "7")
    assert r.status == 0
    assert r.stdout == b""
    assert watchdog_messages(r) == [
        ("D", f"requested:{NBSP}watchdog {argument}"),
        ("D", f"watchdog_open opened new - fd = -1, errno = {ENOENT}"),
    ]
    assert f"requested:{NBSP}watchdog".encode() == b"requested:\xc2\xa0watchdog"
    assert r.stderr.count(b"requested:\xc2\xa0watchdog ") == 1


@pytest.mark.parametrize("argument", list(ARGUMENTS))
def test_plain_file_device_gets_one_zero_byte_and_the_ioctl_fails(maintd, plain_device, argument):
    r = maintd.run("--watchdog", argument, "--loglevel", "7")
    assert r.status == 0, "the mode exits 0 whatever the device did"
    assert r.stdout == b""
    assert plain_device.read_bytes() == b"\0", "one zero byte per keepalive, no magic close character"
    msgs = watchdog_messages(r)
    assert msgs[0] == ("D", f"requested:{NBSP}watchdog {argument}")
    m = re.fullmatch(r"watchdog_open opened new - fd = (\d+), errno = 0", msgs[1][1])
    assert msgs[1][0] == "D" and m, msgs[1]
    fd = int(m.group(1))
    assert fd >= 3
    seconds = ARGUMENTS[argument]
    if seconds is None:
        assert msgs[2:] == [("D", "watchdog_keepalive")]
    else:
        request = "WDIOC_SETTIMEOUT" if seconds > 0 else "WDIOC_SETOPTIONS"
        assert msgs[2:4] == [
            ("D", f"watchdog_open already open - fd = {fd}"),
            ("D", "watchdog_keepalive"),
        ]
        assert len(msgs) == 5 and msgs[4][0] == "E"
        m = re.fullmatch(rf"watchdog ioctl {request} failed: errno=(\d+)", msgs[4][1])
        assert m and int(m.group(1)) in IOCTL_ERRNOS, msgs[4]


def test_quiet_without_loglevel_and_the_file_is_not_replaced(maintd, plain_device):
    inode = plain_device.stat().st_ino
    r = maintd.run("--watchdog", "60")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert plain_device.stat().st_ino == inode
    assert plain_device.read_bytes() == b"\0"


def test_watchdog_wins_over_other_modes_and_loads_no_definitions(maintd, plain_device, defsdir):
    # A getter that leaves a trace when the definitions are loaded.
    trace = defsdir.path / "getter-ran"
    platform = (defsdir.path / "qz7platform.defs").read_text()
    defsdir.write("qz7platform.defs", platform + f"PLATFORM_PRODUCT_IDENTIFIER_GETTER='touch {trace}; echo hc2'\n")
    r = maintd.run("--watchdog", "T", "--defs", "--json", '{"cmd":"devinfo"}', "--networktime", "127.0.0.1",
                   "--defsdir", defsdir.arg, "--loglevel", "7")
    assert r.status == 0
    assert r.stdout == b"", "neither --defs nor --json ran"
    assert [t for _, t in watchdog_messages(r)][0] == f"requested:{NBSP}watchdog T"
    assert not any("waitForPid" in t for _, t in watchdog_messages(r)), "no getter command was started"
    assert not trace.exists()
    assert plain_device.read_bytes() == b"\0"
    # The same definitions without --watchdog do run the getter.
    assert maintd.run("--defs", "--defsdir", defsdir.arg).status == 0
    assert trace.exists()
