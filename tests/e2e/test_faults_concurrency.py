# SPDX-License-Identifier: ISC
"""An automatic check (cron) and a check of the web user interface ("updateinfo") at the same
time, many times over: both answer, the state files always hold a whole version, and each
version is alerted once."""

import json
import os
from pathlib import Path

import pytest

from support.faults import ALERTS, FLASH, json_line, leftovers, reaping, wait_for
from support.update import LAST_ALERTED, NEXT_VERSION, offer, script_text, unit  # noqa: F401

ROUNDS = 20
WEBUI_CHECKED = Path("/tmp/qz7-webui-checked-update")
LOCK = Path("/tmp/qz7uds.lock")


def offer_line(version):
    return json_line({"result": {"version": version, "feed": "", "releasenotes": "notes", "updatetime": 0}}).encode() + b"\n"


def both_checks(maintd, unit):
    """Starts the automatic and the web check together; returns their (status, stdout, stderr)."""
    procs = [maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--checkforupdate", "--autocheck"),
             maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--json", json_line({"cmd": "updateinfo"}))]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=60)
        results.append((p.returncode, out, err))
    return results


@pytest.mark.parametrize("probe", [False, True], ids=["plain", "with-probe"])
def test_automatic_and_web_checks_at_the_same_time(maintd, unit, update_server, probe):
    if probe:
        # The probe script confirms the offer unchanged, taking a little while.
        update_server.register_component("udscript", script_text("sleep 0.05"))
    alerts_raised = {}
    for i in range(ROUNDS):
        version = f"2.{i}"
        update_server.set_check_answer(json=offer(version=version, releasenotes="notes", probe=probe))
        # Twice per version, the user confirming the alert in between: the second time is no news.
        for attempt in range(2):
            for status, out, err in both_checks(maintd, unit):
                assert (status, out) == (0, offer_line(version)), (version, attempt, err)
            assert NEXT_VERSION.read_bytes() == version.encode()
            assert LAST_ALERTED.read_bytes() == version.encode()
            assert WEBUI_CHECKED.read_bytes() == b"ok"
            alerts = sorted(p.name for p in ALERTS.iterdir())
            assert leftovers() == [], leftovers()
            if attempt == 0:
                assert alerts == ["alert_newversion"], (version, alerts)
                alert = json.loads((ALERTS / "alert_newversion").read_bytes())
                assert alert["checkresponse"]["result"]["version"] == version
                alerts_raised[version] = alerts_raised.get(version, 0) + 1
                (ALERTS / "alert_newversion").unlink()      # confirmed
            else:
                assert alerts == [], (version, alerts)
    assert alerts_raised == {f"2.{i}": 1 for i in range(ROUNDS)}
    assert sorted(p.name for p in FLASH.iterdir()) == ["qz7alerts", "qz7lastalertedversion", "qz7nextversion"]


# A second name for the held lock (a local user's link, where the kernel allows one to root's
# files; root makes it here) neither splits the lock nor gets it replaced.
@pytest.mark.parametrize("second_name", [False, True], ids=["lock", "lock-with-a-second-name"])
def test_a_probing_check_waits_while_an_upgrade_uses_the_script(maintd, unit, update_server, tmp_path,
                                                                second_name):
    # Both download /tmp/qz7uds.sh and run it: the check must neither replace the script the
    # upgrade verified and runs, nor run its probe in the middle of the upgrade's phases.
    runs = Path("/tmp/qz7test-phases")
    update_server.set_check_answer(json=offer(version="2.0", releasenotes="notes", probe=True))
    update_server.register_component(
        "udscript", script_text(f'echo "start $1" >>{runs}; sleep 0.3; echo "end $1" >>{runs}'))
    upgrade = maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--firmwareupgrade")
    wait_for(lambda: runs.exists(), what="the upgrade's first phase")
    held = os.stat(LOCK)
    if second_name:
        os.link(LOCK, "/tmp/qz7test-second-name")
    check = maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--checkforupdate")
    with reaping(upgrade), reaping(check):
        out, check_err = check.communicate(timeout=60)
        assert (check.returncode, out) == (0, offer_line("2.0")), check_err
        _, err = upgrade.communicate(timeout=60)
        assert upgrade.returncode == 0, err
    assert b"N] update script in use by another process: waiting for it" in check_err
    assert runs.read_text().splitlines() == [
        "start installprobe", "end installprobe", "start prepare", "end prepare", "start probe", "end probe"]
    assert os.stat(LOCK).st_ino == held.st_ino, "root's lock stays"
    assert b"Not trusting" not in check_err
