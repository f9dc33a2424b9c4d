# SPDX-License-Identifier: ISC
"""SIGTERM in the middle of the work: during an update check, a download, the update script and
JSON commands whose scripts take long. The tool ends with status 1 and no answer, leaves the
state files as they were, and leaves none of what it started running."""

import os
import re
import signal
from pathlib import Path

import pytest

from support.faults import FLASH, flash_tree, json_line, reaping, running_with, wait_for
from support.update import DOWNLOAD, offer, script_text, unit  # noqa: F401

# A pause no other process of the gateway has on its command line.
SLEEP = "31.5"
STARTED = Path("/tmp/qz7test-started")
FINISHED = Path("/tmp/qz7test-finished")
SLOW = f"touch {STARTED}; sleep {SLEEP}; touch {FINISHED}"

OLD_STATE = {"qz7nextversion": b"1.9", "qz7lastalertedversion": b"1.9", "qz7_property_state": b'"old"\n',
             "kite.cfg": b"KITE_NAME=old\n"}


def plant_state():
    for name, content in OLD_STATE.items():
        (FLASH / name).write_bytes(content)


def terminated(p, ready, what):
    """Waits until `ready`, sends SIGTERM, and returns (status, stdout, stderr) of the tool."""
    with reaping(p):
        wait_for(lambda: ready() or p.poll() is not None, what=what)
        assert p.poll() is None, "the tool ended by itself"
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=30)
    return p.returncode, out, (err or b"").decode("utf-8", "replace")


def assert_ended_cleanly(status, out, err, state=OLD_STATE):
    assert (status, out) == (1, b""), err[-3000:]
    assert re.search(r"Terminating because pid \d+ sent signal 15$", err, re.M), err[-3000:]
    # nothing of what the tool started goes on without it
    wait_for(lambda: not running_with(SLEEP), what=f"the end of every 'sleep {SLEEP}'")
    assert not FINISHED.exists()
    assert flash_tree() == state


def test_sigterm_while_the_server_has_not_answered_the_check(maintd, unit, update_server, tmp_path):
    plant_state()
    release = tmp_path / "release"
    update_server.set_check_answer(json=offer(version="2.0"), hold_until=str(release))
    log = tmp_path / "stderr"
    with open(log, "wb") as f:
        p = maintd.start(f"--defsdir={unit.arg}", "-l", "7", "--checkforupdate", "--autocheck", stderr=f)
        status, out, _ = terminated(p, lambda: b"-> sending POST JSON request" in log.read_bytes(), "the request")
    assert_ended_cleanly(status, out, log.read_text())
    release.touch()  # the held answer goes out to nobody


def test_sigterm_while_the_probe_script_runs(maintd, unit, update_server):
    plant_state()
    update_server.set_check_answer(json=offer(version="2.0", probe=True))
    update_server.register_component("udscript", script_text(SLOW))
    p = maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--checkforupdate", "--autocheck")
    assert_ended_cleanly(*terminated(p, STARTED.exists, "the probe script"))


def test_sigterm_while_the_upgrade_script_runs(maintd, unit, update_server):
    plant_state()
    update_server.set_check_answer(json=offer(version="2.0"))
    update_server.register_component("udscript", script_text(SLOW))
    p = maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--firmwareupgrade")
    status, out, err = terminated(p, STARTED.exists, "the upgrade script")
    # In this mode sv reports the services it stopped on the tool's standard output.
    out = b"".join(line for line in out.splitlines(keepends=True) if not line.startswith(b"ok: down: "))
    # the upgrade began by removing the offer it acts on; nothing else changed
    assert_ended_cleanly(status, out, err, {n: c for n, c in OLD_STATE.items() if n != "qz7nextversion"})
    assert update_server.requests("report") == []


def test_sigterm_during_a_download(maintd, unit, update_server):
    plant_state()
    comp = bytes(range(256)) * 400
    update_server.register_component("udscript", comp, stall_after=5000, stall_seconds=20)
    p = maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--download", "udscript", "--firmwarekey", "1")
    status, out, err = terminated(p, lambda: DOWNLOAD.exists() and DOWNLOAD.stat().st_size >= 5000,
                                  "the first part of the body")
    assert_ended_cleanly(status, out, err)
    assert "Download failed" not in err
    assert DOWNLOAD.read_bytes() == comp[:5000]


# JSON commands whose script is slow: (request, firmware command that is slow). The set forms
# answer from the script's completion, which never comes.
SLOW_COMMANDS = [
    pytest.param({"cmd": "ipconfig", "data": {"dhcp": True}}, "qz7ipconf", id="ipconfig"),
    pytest.param({"cmd": "wificonfig", "data": {"cli": {"ssid": "x"}}}, "qz7wificonf", id="wificonfig"),
    pytest.param({"cmd": "tzconfig", "data": {"timezonename": "Europe/Zurich"}}, "uci", id="tzconfig"),
    pytest.param({"cmd": "setpassword", "data": {"password": "pw"}}, "qz7web", id="setpassword"),
    pytest.param({"cmd": "remoteaccess", "data": {"expires": 0}}, "qz7pwchk", id="remoteaccess-check"),
    pytest.param({"cmd": "configrestoreprep", "uploadedfile": "/tmp/upload"}, "qz7configrestore", id="restoreprep"),
    pytest.param({"cmd": "factoryreset", "data": {"mode": 1}}, "qz7factoryreset", id="factoryreset"),
]


@pytest.mark.parametrize("request_, slow", SLOW_COMMANDS)
def test_sigterm_during_a_json_command_with_a_slow_script(maintd, defsdir, gateway, request_, slow):
    plant_state()
    gateway.fake(slow, script=SLOW)
    p = maintd.start(f"--defsdir={defsdir.arg}", "-l", "5", "--json", json_line(request_))
    status, out, err = terminated(p, STARTED.exists, f"the slow {slow}")
    assert_ended_cleanly(status, out, err)


def test_sigterm_while_runit_restarts_the_tunnel(maintd, defsdir, services):
    # A tunnel that ignores SIGTERM keeps "sv restart pagekite" waiting (SVWAIT seconds).
    plant_state()
    services.deafen("pagekite")
    request = json_line({"cmd": "remoteaccess", "data": {"expires": 0, "disable": True}})
    p = maintd.start(f"--defsdir={defsdir.arg}", "-l", "5", "--json", request,
                     env=dict(os.environ, SVWAIT=SLEEP))
    def sv_waiting():
        return [argv for argv in running_with("pagekite").values() if argv[:3] == ["sv", "restart", "pagekite"]]

    status, out, err = terminated(p, sv_waiting, "the wait of sv restart")
    state = dict(OLD_STATE)
    del state["kite.cfg"]   # the link is removed before the service restart starts
    assert (status, out) == (1, b""), err[-3000:]
    assert re.search(r"Terminating because pid \d+ sent signal 15$", err, re.M), err[-3000:]
    # nothing of what the tool started goes on without it: the shell, the recorder, sv
    wait_for(lambda: not any("restart" in argv for argv in running_with("pagekite").values()),
             what="the end of sv restart")
    assert flash_tree() == state
