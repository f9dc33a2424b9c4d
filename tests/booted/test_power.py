# SPDX-License-Identifier: ISC
"""Restart and power-off on the real kernel: the answer, complete on the console, then busybox
init takes the unit down and the board resets (the boot counter on /flash goes up) or powers
off (qemu ends)."""

import json

import pytest

ANSWER = '{"result":null}'


@pytest.mark.parametrize("command, event", [("restart", "RESET"), ("poweroff", "SHUTDOWN")])
def test_the_answer_comes_first_then_the_unit_goes_down(unit, command, event):
    boot = unit.boot
    line, mark = unit.marks()
    # A state file written just before: the orderly shutdown keeps it.
    unit.check("qz7maintd --json '{\"cmd\":\"property\",\"data\":{\"key\":\"k\",\"value\":" + str(boot) + "}}'"
               " >/dev/null")
    unit.send(f"echo @@ANSWER >&3; qz7maintd --json '{json.dumps({'cmd': command})}' >&3")
    unit.wait_line(lambda l: l == "@@ANSWER", 30, since=line, what="the command's start")
    t, e = unit.wait_event({"RESET", "SHUTDOWN"}, timeout=240, since=mark)
    assert e["event"] == event, e
    with unit.cond:
        console = unit.lines[line:]
    start = console.index("@@ANSWER")
    assert console[start + 1] == ANSWER, console[start:start + 5]
    if event == "RESET":
        assert e["data"]["reason"] == "guest-reset"
        assert unit.rebooted(since=line + start) == boot + 1
    else:
        assert e["data"]["reason"] == "guest-shutdown"
        assert unit.wait_exit(30) == 0
        assert unit.start() == boot + 1
    assert unit.check("cat /flash/qz7_property_k").strip() == str(boot)
