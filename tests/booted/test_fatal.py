"""The fatal state of a failed upgrade on the real watchdog: the tool holds the unit up as long
as it runs, and the unit resets within one timeout once the tool is gone."""

import time

from conftest import messages

FATAL = "Fatal: upgrade failed, device possibly non-bootable -> keep running, red error flash, ssh might still be used"
TIMEOUT = 30    # what the fatal state arms the watchdog with


def offer(**more):
    return {"response": dict(fwkey=4711, version="2.0", filesize=100, crc32=5, feed="prod", **more)}


def test_the_fatal_state_holds_the_unit_and_its_end_resets_it(unit, update_server):
    update_server.set_check_answer(json=offer())
    update_server.register_component("udscript", data=b"#!/bin/sh\nexit 99\n")
    unit.disarm()
    line, event = unit.marks()
    with unit.leds() as leds:
        pid = unit.check("setsid qz7maintd -l 2 --firmwareupgrade </dev/null >/dev/null 2>/tmp/qz7test-fatal & "
                         "echo $!").strip()
        unit.until(f"grep -q 'Fatal: upgrade failed' /tmp/qz7test-fatal", timeout=60)
        assert unit.watchdog() == ("active", TIMEOUT)
        held_from = time.monotonic()
        # Three timeouts and more: the tool feeds the watchdog and the unit stays up.
        while time.monotonic() - held_from < 3 * TIMEOUT + 5:
            assert unit.sh(f"kill -0 {pid}").status == 0, "the tool keeps running in the fatal state"
            time.sleep(5)
        assert [e for _, e in unit.events[event:]] == [], "no reset while the tool feeds the watchdog"
        samples = leds.samples()
    log = messages(unit.check("cat /tmp/qz7test-fatal").encode())
    assert ("C", f"Application: {FATAL}") in log
    # The red error flash: 100 ms period, 30 % on, green off; the sampler sees it flash on and on.
    since = [s for s in samples if s[0] >= samples[-1][0] - 3 * TIMEOUT]
    assert {g for _, _, g in since} == {0}
    flashes = sum(1 for a, b in zip(since, since[1:]) if a[1] == 0 and b[1] == 1)
    assert flashes >= 3 * TIMEOUT, f"red went on {flashes} times in {3 * TIMEOUT} s"

    # The tool gone without a word (SIGKILL): the watchdog is not fed any more and resets the unit.
    unit.check(f"kill -9 {pid}")
    killed = time.monotonic()
    t, e = unit.wait_event({"RESET", "SHUTDOWN"}, timeout=TIMEOUT + 30, since=event)
    assert e["event"] == "RESET", e
    assert t - killed <= TIMEOUT + 2, f"reset {t - killed:.1f} s after the kill"
    unit.rebooted(since=line)
