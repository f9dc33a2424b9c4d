# SPDX-License-Identifier: ISC
"""--watchdog on the kernel's softdog: the timeout the driver really holds, feeding, the magic
close, and a unit that is not fed any more resetting."""

import time

import pytest

from conftest import NBSP, messages


def arm(unit, seconds):
    assert unit.tool("--watchdog", str(seconds)).status == 0
    assert unit.watchdog() == ("active", seconds)


# before: the timeout the tool armed the driver with first (None: never opened since boot)
# argument -> what the driver holds afterwards, and the tool's last log message
CASES = [
    (None, "60", ("active", 60), ("N", "Watchdog armed and set to timeout in 60 seconds")),
    (None, "45s", ("active", 45), ("N", "Watchdog armed and set to timeout in 45 seconds")),
    (50, "0", ("inactive", 50), ("N", "Watchdog disabled")),
    (50, "-5", ("inactive", 50), ("N", "Watchdog disabled")),
    (50, "off", ("inactive", 50), ("N", "Watchdog disabled")),
    # only fed: the timeout stays
    (50, "T", ("active", 50), ("D", "watchdog_keepalive")),
    # above softdog's limit of 65535 s the driver refuses; opening the device has started it
    # with the timeout it held, and the close without the magic character leaves it running
    (50, "65536", ("active", 50), ("E", "watchdog ioctl WDIOC_SETTIMEOUT failed: errno=22")),
]


@pytest.mark.parametrize("before, argument, after, last", CASES, ids=[c[1] for c in CASES])
def test_the_driver_holds_what_the_argument_asks(unit, before, argument, after, last):
    unit.disarm()
    if before is not None:
        arm(unit, before)
    r = unit.tool("--watchdog", argument, "--loglevel", "7")
    assert (r.status, r.stdout) == (0, b""), r
    msgs = messages(r.stderr)
    assert msgs[0] == ("D", f"requested:{NBSP}watchdog {argument}")
    assert msgs[1][1].startswith("watchdog_open opened new - fd = ") and msgs[1][1].endswith(", errno = 0")
    assert msgs[-2] == last, msgs
    assert unit.watchdog() == after


def test_no_magic_close_the_watchdog_runs_on_after_the_tool(unit):
    unit.disarm()
    unit.check("dmesg -c >/dev/null")
    arm(unit, 60)
    # the kernel's own word on the close: the tool wrote no 'V'
    assert "watchdog did not stop!" in unit.check("dmesg")
    unit.disarm()
    assert unit.watchdog() == ("inactive", 60)


def test_the_device_is_opened_once_at_a_time(unit):
    """Another opener while the tool is fed from elsewhere: the kernel answers EBUSY, the mode
    logs the failed open and still ends with status 0."""
    unit.disarm()
    r = unit.sh("exec 4>/dev/watchdog; qz7maintd --watchdog 30 --loglevel 7; s=$?; printf V >&4; exit $s")
    assert r.status == 0
    assert ("D", "watchdog_open opened new - fd = -1, errno = 16") in messages(r.stderr)
    assert unit.watchdog()[0] == "inactive"


def test_fed_it_holds_the_unit_and_unfed_it_resets_it(unit):
    unit.disarm()
    boot = unit.boot
    line, event = unit.marks()
    # Armed with 5 s and fed every second for two timeouts by --watchdog T, the unit stays up.
    r = unit.sh("qz7maintd --watchdog 5 || exit 1; i=0; while [ $i -lt 11 ]; do sleep 1; "
                "qz7maintd --watchdog T || exit 2; i=$((i + 1)); done")
    assert r.status == 0, r
    assert [e for _, e in unit.events[event:]] == [], "no reset while fed"
    assert unit.watchdog() == ("active", 5)
    # Not fed any more: the kernel resets the unit within the timeout.
    fed_last = time.monotonic()
    t, e = unit.wait_event({"RESET", "SHUTDOWN"}, timeout=20, since=event)
    assert e["event"] == "RESET" and e["data"]["reason"] == "guest-reset", e
    assert t - fed_last <= 5 + 2, f"reset {t - fed_last:.1f} s after the last keepalive"
    assert unit.rebooted(since=line) == boot + 1
