# SPDX-License-Identifier: ISC
"""The fatal state of a failed upgrade on the real watchdog: the tool holds the unit up as long
as it runs, and the unit resets within one timeout once the tool is gone.

Its three timeouts of waiting are spent beside the rest of the suite: a unit of its own (the
`fatal` fixture in conftest) enters the fatal state when the session starts, and this test,
which runs last, judges it."""

import time

from conftest import FATAL_TIMEOUT, messages

FATAL = "Fatal: upgrade failed, device possibly non-bootable -> keep running, red error flash, ssh might still be used"


def test_the_fatal_state_holds_the_unit_and_its_end_resets_it(fatal):
    unit = fatal.unit
    # Three timeouts and more since the tool armed the watchdog, and the unit is still up.
    while time.monotonic() - fatal.armed < 3 * FATAL_TIMEOUT + 1:
        time.sleep(min(10.0, 3 * FATAL_TIMEOUT + 1 - (time.monotonic() - fatal.armed)))
    assert [e for _, e in unit.events[fatal.event:]] == [], "no reset while the tool feeds the watchdog"
    assert unit.sh(f"kill -0 {fatal.pid}").status == 0, "the tool keeps running in the fatal state"
    assert unit.watchdog() == ("active", FATAL_TIMEOUT)
    samples = fatal.leds.samples()
    log = messages(unit.check("cat /tmp/qz7test-fatal").encode())
    assert ("C", f"Application: {FATAL}") in log
    # The red error flash (100 ms period, 30 % on) with green off, on and on.
    held = [s for s in samples if s[0] >= samples[-1][0] - 3 * FATAL_TIMEOUT]
    assert {g for _, _, g in held} == {0}
    flashes = sum(1 for a, b in zip(held, held[1:]) if a[1] == 0 and b[1] == 1)
    assert flashes >= 3 * FATAL_TIMEOUT, f"red went on {flashes} times in {3 * FATAL_TIMEOUT} s"

    # The tool gone without a word (SIGKILL): nothing feeds the watchdog and it resets the unit.
    unit.check(f"kill -9 {fatal.pid}")
    killed = time.monotonic()
    t, e = unit.wait_event({"RESET", "SHUTDOWN"}, timeout=FATAL_TIMEOUT + 30, since=fatal.event)
    assert e["event"] == "RESET" and e["data"]["reason"] == "guest-reset", e
    assert t - killed <= FATAL_TIMEOUT + 2, f"reset {t - killed:.1f} s after the kill"
    unit.rebooted(since=fatal.line)
