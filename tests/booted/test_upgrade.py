# SPDX-License-Identifier: ISC
"""The upgrade end to end on the booted unit: check, download, prepare and exec phases against the
test update server; the script installs the new version and reboots; the unit comes back on it.
A power cut in the prepare phase leaves a unit that starts and checks again."""

from pathlib import Path

import pytest

from conftest import messages

INSTALLED = "/flash/firmware/etc/qz7version"   # the image the next boot runs (rcS)
VERSION = (Path(__file__).resolve().parents[2] / "sim/defs/qz7version").read_text().strip()


def offer(**more):
    return {"response": dict(dict(fwkey=4711, version="2.0", filesize=100, crc32=5, feed="prod"), **more)}


SCRIPT = """#!/bin/sh
echo "$1" >>/flash/qz7test-phases; sync
case $1 in
prepare) {prepare} ;;
exec)
    cp /tmp/qz7test-leds /flash/qz7test-leds 2>/dev/null
    mkdir -p /flash/firmware/etc
    echo 2.0 >/flash/firmware/etc/qz7version.new && sync && mv /flash/firmware/etc/qz7version.new {installed}
    sync
    reboot; exec sleep 600 ;;
esac
"""


@pytest.fixture
def fresh(unit):
    unit.check("rm -rf /flash/firmware /flash/qz7test-phases /flash/qz7test-leds /flash/qz7nextversion")
    yield unit
    if unit.running():
        # back to the image the other tests expect: what the next boot would do, without one
        unit.check("rm -rf /flash/firmware")
        unit.put("/etc/qz7version", VERSION + "\n")


def version_checked(unit, update_server):
    """The version the unit's tool sends in a check request."""
    update_server.clear_log()
    r = unit.tool("--checkforupdate")
    assert r.status == 0, r
    return [q["json"]["version"] for q in update_server.requests("check")]


def test_the_upgrade_runs_its_phases_reboots_and_the_unit_runs_the_new_version(fresh, update_server):
    unit = fresh
    assert version_checked(unit, update_server) == [VERSION]
    update_server.set_check_answer(json=offer(probe=False))
    update_server.register_component("udscript", data=SCRIPT.format(prepare="exit 2", installed=INSTALLED).encode())
    boot = unit.boot
    line, mark = unit.marks()
    with unit.leds():
        unit.check("setsid qz7maintd -l 7 --firmwareupgrade </dev/null >/dev/null 2>/flash/qz7test-upgrade & ")
        t, e = unit.wait_event({"RESET", "SHUTDOWN"}, timeout=180, since=mark)
    assert e["event"] == "RESET", e
    assert unit.rebooted(since=line) == boot + 1
    assert unit.check("cat /flash/qz7test-phases").split() == ["prepare", "exec"]
    log = [t for _, t in messages(unit.check("cat /flash/qz7test-upgrade").encode())]
    assert "Application: Successfully downloaded update script" in log
    assert "Application: Update script returned exit code 2 -> requests second phase: transfer control to " \
           "upgrade script via exec" in log
    # The LEDs up to the exec phase: red on from the start, green blinking while checking and
    # downloading, both on steady for the second phase.
    states = [tuple(map(int, l.split()[1:])) for l in unit.check("cat /flash/qz7test-leds").splitlines()]
    lit = states[states.index((1, 1)):] if (1, 1) in states else []
    assert lit and {r for r, _ in lit} == {1}, states
    assert (1, 0) in lit and lit[-1] == (1, 1), states
    # The new image reports its version to the server.
    update_server.set_check_answer(json={"response": None})
    assert version_checked(unit, update_server) == ["2.0"]


@pytest.mark.parametrize("answer, script, leds", [
    ({"response": None}, None, (0, 1)),                       # nothing to upgrade: green
    (offer(), "#!/bin/sh\nexit 0\n", (0, 1)),                 # success: green after 3 s
], ids=["no-update", "success"])
def test_the_leds_are_left_as_documented_at_exit(fresh, update_server, answer, script, leds):
    unit = fresh
    update_server.set_check_answer(json=answer)
    if script:
        update_server.register_component("udscript", data=script.encode())
    unit.check("echo 1 >/sys/class/leds/red/brightness; echo 0 >/sys/class/leds/green/brightness")
    r = unit.tool("--firmwareupgrade")
    assert r.status == 0, r
    assert tuple(int(unit.check(f"cat /sys/class/leds/{c}/brightness")) for c in ("red", "green")) == leds
    unit.check("sv -w 30 start /etc/service/*")


def test_a_cut_in_the_prepare_phase_leaves_a_unit_that_starts_and_checks(fresh, update_server):
    unit = fresh
    update_server.set_check_answer(json=offer(probe=False))
    # The prepare phase writes a large image to /flash and is cut while at it.
    prepare = ("touch /tmp/qz7test-preparing; while :; do head -c 4000000 /dev/zero >/flash/qz7test-image; done")
    update_server.register_component("udscript", data=SCRIPT.format(prepare=prepare, installed=INSTALLED).encode())
    unit.check("setsid qz7maintd --firmwareupgrade </dev/null >/dev/null 2>&1 &")
    unit.until("[ -e /tmp/qz7test-preparing ]", timeout=120)
    before = unit.boot
    unit.cut()
    assert unit.start() == before + 1, "the cut unit booted once more from the same /flash"
    assert unit.check("cat /flash/qz7test-phases").split() == ["prepare"]
    assert unit.check("cat /etc/qz7version").strip() == VERSION, "still the old image"
    update_server.set_check_answer(json=offer(version="2.1"))
    assert version_checked(unit, update_server) == [VERSION]
    assert unit.check("cat /flash/qz7nextversion").strip() == "2.1"
    assert unit.check("sv status /etc/service/*").count("run: ") == 4, "the services run after the boot"
    unit.check("rm -f /flash/qz7test-image")
