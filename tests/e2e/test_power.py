# SPDX-License-Identifier: ISC
"""Restart, power-off and factory reset: the command lines the firmware receives, the answer, the
exit status, the status LEDs and the watchdog."""

import json
import os
import re
import select
import time
from pathlib import Path

import pytest

from conftest import SERVICES

NULL_RESULT = b'{"result":null}\n'
BAD_RESET_MODE = b'{"error":{"code":1,"message":"Invalid or missing \'mode\'"}}\n'
LEDS = {"red": Path("/sys/class/leds/red/brightness"), "green": Path("/sys/class/leds/green/brightness")}
WATCHDOG = Path("/dev/watchdog")


def led_levels():
    """The level each LED was set to last (the last character written), "" when never written."""
    return {name: path.read_text()[-1:] for name, path in LEDS.items()}


def cmd(name, **data):
    return {"cmd": name, "data": data}


@pytest.fixture
def no_led_defs(defsdir):
    """The demo definitions without PLATFORM_RED_LED and PLATFORM_GREEN_LED."""
    platform = (defsdir.path / "qz7platform.defs").read_text()
    stripped = re.sub(r"^PLATFORM_(RED|GREEN)_LED=.*\n", "", platform, flags=re.M)
    assert stripped != platform
    defsdir.write("qz7platform.defs", stripped)
    return defsdir


class Gate:
    """A fake firmware command that blocks until the test opens the gate."""

    def __init__(self, gateway, name, tmp_path, before=""):
        self.fifo = tmp_path / f"{name}.gate"
        os.mkfifo(self.fifo)
        gateway.fake(name, script=f"{before}\nread line <{self.fifo}\n")

    def open(self):
        with open(self.fifo, "w") as f:
            f.write("go\n")


def wait_for_call(gateway, name, timeout=30):
    """Waits until NAME has been called (the fakes record before they do anything else)."""
    deadline = time.monotonic() + timeout
    while not gateway.calls(name):
        if time.monotonic() > deadline:
            pytest.fail(f"{name} was not called within {timeout} s")
        time.sleep(0.02)
    return gateway.calls(name)


# ---- restart and poweroff

def read_to_end(stream, timeout=30):
    """Everything up to the end of file, or None when it has not come within `timeout`."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            break
        piece = os.read(stream.fileno(), 65536)
        if not piece:
            return data
        data += piece
    return None


@pytest.mark.parametrize("command", ["restart", "poweroff"])
def test_shutdown_answers_at_once_and_leaves_the_command_line_running(maintd, sim, gateway, services, tmp_path,
                                                                      command):
    final = "reboot" if command == "restart" else "poweroff"
    gate = Gate(gateway, final, tmp_path)
    with gateway.watch_shell() as shells:
        p = maintd.start(f"--defsdir={sim.defs}/", "--json", json.dumps({"cmd": command}))
        # The tool is done while the command line still waits in its last step; its answer
        # is all there is on its standard output, which the command line does not hold.
        status = p.wait(timeout=30)
        out = read_to_end(p.stdout)
        wait_for_call(gateway, final)
        assert led_levels() == {"red": "1", "green": "1"}
        # runit stopped the device's services before the sync and the final step
        assert services.states() == {"qz7mbrd": "down", "devhubd": "down", "qz7web": "down", "pagekite": "run"}
        assert services.running() == {"pagekite"}
        gate.open()
        lines = [s for s in shells() if s[:1] == ["-c"] and "sv" in s[1]]
    assert (out, status) == (NULL_RESULT, 0)
    assert lines == [["-c", f"sv stop qz7mbrd devhubd qz7web; sync; {final}"]]
    assert [(c.name, c.argv) for c in gateway.calls() if c.name in ("sv", "reboot", "poweroff")] == \
        [("sv", ["stop", "qz7mbrd", "devhubd", "qz7web"]), (final, [])]
    p.stderr.close()
    p.stdout.close()


@pytest.mark.parametrize("command", ["restart", "poweroff"])
def test_shutdown_arms_the_watchdog(json_command, gateway, command):
    # A plain file: arming feeds it first (the byte lands), then the timeout request fails.
    WATCHDOG.write_bytes(b"")
    r = json_command({"cmd": command})
    assert (r.stdout, r.status) == (NULL_RESULT, 0)
    assert WATCHDOG.read_bytes() == b"\x00"


@pytest.mark.parametrize("command", ["restart", "poweroff"])
def test_shutdown_without_led_definitions_works_the_same_with_no_led_lit(json_command, gateway, no_led_defs,
                                                                         command):
    r = json_command({"cmd": command}, defs=no_led_defs)
    assert (r.stdout, r.status) == (NULL_RESULT, 0)
    final = "reboot" if command == "restart" else "poweroff"
    assert [c.argv for c in wait_for_call(gateway, final)] == [[]]
    assert led_levels() == {"red": "", "green": ""}


# ---- factory reset

RECORD_LEDS = ("printf '%s %s' \"$(tail -c1 /sys/class/leds/red/brightness)\" "
               "\"$(tail -c1 /sys/class/leds/green/brightness)\" >{during}\necho 'resetting now'\nexit {status}\n")


@pytest.mark.parametrize("how,passed", [
    (("--json", json.dumps(cmd("factoryreset", mode=1))), "1"),
    (("--json", json.dumps(cmd("factoryreset", mode=3))), "3"),
    (("--json", json.dumps(cmd("factoryreset", mode="0x2"))), "2"),      # read as hexadecimal
    (("--json", json.dumps(cmd("factoryreset", mode="2"))), "2"),
    (("--json", json.dumps({"cmd": "factoryreset", "uri_params": {"mode": 3}})), "3"),
    # the command line form passes any integer on unchecked
    (("--factoryreset", "7"), "7"),
    (("--factoryreset", "0"), "0"),
    (("--factoryreset", "-3"), "-3"),
], ids=["json-1", "json-3", "json-hex-2", "json-string-2", "json-uri-params-3", "option-7", "option-0",
        "option-minus-3"])
@pytest.mark.parametrize("script_status", [0, 5], ids=["script-ok", "script-fails"])
def test_factory_reset_runs_the_script_with_both_leds_on_and_ends_red_with_status_1(
        maintd, sim, gateway, tmp_path, how, passed, script_status):
    during = tmp_path / "leds-during-reset"
    gateway.fake("qz7factoryreset", script=RECORD_LEDS.format(during=during, status=script_status))
    r = maintd.run(f"--defsdir={sim.defs}/", "--loglevel=5", *how)
    # No JSON answer: the script's output (not collected) is all there is.
    assert (r.stdout, r.status) == (b"resetting now\n", 1)
    assert [c.argv for c in gateway.calls("qz7factoryreset")] == [[passed]]
    assert during.read_text() == "1 1"
    assert led_levels() == {"red": "1", "green": "0"}
    assert re.search(r"^\[[^]]+ N\] .*calling factory reset script$", r.err, re.M), r.err


@pytest.mark.parametrize("data", [{"mode": 0}, {"mode": 4}, {"mode": -1}, {"mode": None}, {}, {"mode": "0x4"},
                                  {"mode": "0x0"}, {"mode": 2**32 + 2}])
def test_factory_reset_refuses_a_missing_or_wrong_mode(json_command, gateway, data):
    r = json_command(cmd("factoryreset", **data))
    assert (r.stdout, r.status) == (BAD_RESET_MODE, 0)
    assert gateway.calls("qz7factoryreset") == []
    assert led_levels() == {"red": "", "green": ""}


def test_factory_reset_waits_for_the_script(maintd, sim, gateway, services, tmp_path):
    gate = Gate(gateway, "qz7factoryreset", tmp_path)
    p = maintd.start(f"--defsdir={sim.defs}/", "--factoryreset", "1")
    wait_for_call(gateway, "qz7factoryreset")
    assert p.poll() is None
    assert led_levels() == {"red": "1", "green": "1"}
    gate.open()
    out, err = p.communicate(timeout=30)
    assert (out, p.returncode) == (b"", 1), err
    assert led_levels() == {"red": "1", "green": "0"}
    # the reset is the script's business: the tool stops no service for it
    assert gateway.calls("sv") == [] and services.running() == set(SERVICES)


def test_factory_reset_without_led_definitions_still_ends_with_status_1(maintd, gateway, no_led_defs):
    r = maintd.run(f"--defsdir={no_led_defs.arg}", "--json", json.dumps(cmd("factoryreset", mode=2)))
    assert (r.stdout, r.status) == (b"", 1)
    assert [c.argv for c in gateway.calls("qz7factoryreset")] == [["2"]]
    assert led_levels() == {"red": "", "green": ""}
