# SPDX-License-Identifier: ISC
"""--firmwareupgrade and the JSON "firmwareupgrade": the check, stopping services, the
verified update script through its phases, LEDs, error reports and the fatal state."""

import fcntl
import json
import os
import re
import shutil
import signal
import time
from pathlib import Path

import pytest

from conftest import SERVICES
from support.faults import mount_point, read_until, wait_for  # noqa: F401
from support.update import wait_until_gone

NEXT_VERSION = Path("/flash/qz7nextversion")
RUNS = Path("/tmp/qz7test-runs")
RED = Path("/sys/class/leds/red/brightness")
GREEN = Path("/sys/class/leds/green/brightness")
WATCHDOG = Path("/dev/watchdog")
MARKER = Path("/tmp/qz7-webui-checked-update")
# What runit shows once the upgrade has stopped the device's services: the tunnel stays.
STOPPED_FOR_UPGRADE = {"qz7mbrd": "down", "devhubd": "down", "qz7web": "down", "pagekite": "run"}


@pytest.fixture
def unit(defsdir, sim_pki):
    """The demo unit with the vendor's public key beside its definitions."""
    shutil.copy(sim_pki.public_key, defsdir.path / "qz7fwkey.pem")
    for led in (RED, GREEN):
        led.write_text("")
    RUNS.unlink(missing_ok=True)
    WATCHDOG.unlink(missing_ok=True)
    yield defsdir
    WATCHDOG.unlink(missing_ok=True)


def offer(**more):
    return {"response": dict(fwkey=4711, version="2.0", filesize=100, crc32=5, feed="prod", **more)}


def script(body):
    """An update script that records each run (phase argument and a few variables), then `body`."""
    return ("#!/bin/sh\n"
            'printf "%s|%s|%s|%s\\n" "$1" "$QZ7_VERSION" "$QZ7_FEED" "$PPID" >>/tmp/qz7test-runs\n'
            f"{body}\n").encode()


def mark_checked():
    """The web UI's mark of a check, as "updateinfo" leaves it: root's, for root alone."""
    MARKER.unlink(missing_ok=True)
    MARKER.write_text("ok")
    MARKER.chmod(0o600)


def runs():
    return [line.split("|") for line in RUNS.read_text().splitlines()] if RUNS.exists() else []


def led(path):
    """The level an LED was left at: the last character written to its brightness file."""
    text = path.read_text()
    return text[-1] if text else ""


def upgrade(maintd, unit, *extra, timeout=30):
    return maintd.run("--defsdir", unit.arg, "-l", "7", "--firmwareupgrade", *extra, timeout=timeout)


@pytest.mark.parametrize("answer", [
    {"json": {"response": None}},
    {"status": 503, "raw": "<html>down</html>"},
    {"json": {"error": "no such unit"}},
])
def test_nothing_to_upgrade_ends_green_with_status_0(maintd, unit, update_server, gateway, services, answer):
    NEXT_VERSION.write_text("1.9")
    update_server.set_check_answer(**answer)
    r = upgrade(maintd, unit)
    assert r.status == 0, r.err
    assert not NEXT_VERSION.exists()
    assert (led(RED), led(GREEN)) == ("0", "1")
    assert runs() == []
    assert gateway.calls("sv") == []
    assert services.running() == set(SERVICES)


@pytest.mark.parametrize("probe, phases", [
    (None, [""]),                       # all in one step, no argument
    (False, ["prepare"]),               # two phases announced: "prepare"
    (True, ["installprobe", "prepare"]),
])
def test_success_runs_the_phases_and_ends_green_after_three_seconds(maintd, unit, update_server, gateway, services,
                                                                  probe, phases):
    update_server.set_check_answer(json=offer() if probe is None else offer(probe=probe))
    update_server.register_component("udscript", data=script("exit 0"))
    start = time.monotonic()
    r = upgrade(maintd, unit)
    took = time.monotonic() - start
    assert r.status == 0, r.err
    assert [run[0] for run in runs()] == phases
    assert all(run[1:3] == ["2.0", "prod"] for run in runs()), "the recorded target reaches the script"
    assert took >= 3.0, "the success pattern shows for 3 s"
    assert (led(RED), led(GREEN)) == ("0", "1")
    assert "N] Application: Upgrade script terminated successfully" in r.err
    assert [c.argv for c in gateway.calls("sv")] == [["stop", "qz7mbrd", "devhubd", "qz7web"]]
    assert services.states() == STOPPED_FOR_UPGRADE and services.running() == {"pagekite"}
    assert update_server.requests("report") == []


@pytest.mark.parametrize("ranges", ["answer", "ignore"])
def test_a_cut_in_the_script_download_ends_in_a_good_upgrade(maintd, unit, update_server, ranges):
    update_server.set_check_answer(json=offer(probe=False))
    body = script("exit 0") + b"".join(b"# padding %06d\n" % i for i in range(20000))
    update_server.register_component("udscript", data=body, cuts=[len(body) // 2], ranges=ranges)
    r = upgrade(maintd, unit)
    assert r.status == 0, r.err
    assert f"W] Download of 'udscript' broke off at {len(body) // 2} of {len(body)} bytes: " in r.err
    assert [run[0] for run in runs()] == ["prepare"]
    assert "N] Application: Upgrade script terminated successfully" in r.err
    assert Path("/tmp/qz7uds.sh").read_bytes() == body
    assert [q.get("range") for q in update_server.requests("download")] == [None, f"bytes={len(body) // 2}-"]
    assert update_server.requests("report") == []


def test_installprobe_exit_2_identifies_anew_and_starts_over(maintd, unit, update_server):
    update_server.set_check_answer(json=offer(probe=True))
    # The first installprobe asks for a new identification, the second one passes.
    update_server.register_component("udscript", data=script(
        '[ "$1" = installprobe ] && [ ! -e /tmp/qz7test-once ] && { touch /tmp/qz7test-once; exit 2; }\nexit 0'))
    Path("/tmp/qz7test-once").unlink(missing_ok=True)
    r = upgrade(maintd, unit)
    assert r.status == 0, r.err
    assert [run[0] for run in runs()] == ["installprobe", "installprobe", "prepare"]
    assert len(update_server.requests("check")) == 2
    assert "installprobe exitcode==2 -> re-identify and re-run upgrade" in r.err


@pytest.mark.parametrize("deaf", [("qz7web",), ("qz7mbrd", "devhubd", "qz7web")])
def test_services_that_fail_to_stop_do_not_stop_the_upgrade(maintd, unit, update_server, services, deaf):
    # sv gives up on a service that ignores SIGTERM (after SVWAIT seconds) and counts it in its
    # exit status: 1 to 3 here, below sv's own failure status 100
    for name in deaf:
        services.deafen(name)
    update_server.set_check_answer(json=offer())
    update_server.register_component("udscript", data=script("exit 0"))
    r = maintd.run("--defsdir", unit.arg, "-l", "7", "--firmwareupgrade", env=dict(os.environ, SVWAIT="1"))
    assert r.status == 0, r.err
    # sv's report goes to the debug log; standard output carries results only
    assert r.out == ""
    assert sorted(re.findall(r"timeout: \w+: (\w+):", r.err)) == sorted(deaf)
    assert [run[0] for run in runs()] == [""]
    assert "Upgrade script terminated successfully" in r.err
    assert services.running() == {"pagekite", *deaf}


def test_services_come_back_after_a_failed_upgrade(maintd, unit, update_server, services):
    update_server.set_check_answer(json=offer())
    update_server.set_report_answer(json={"ok": True})
    update_server.register_component("udscript", data=script("exit 1"))
    r = upgrade(maintd, unit)
    assert "Upgrade failed: " in r.err
    assert services.wait_until({name: "run" for name in SERVICES}, timeout=5)
    assert services.running() == set(SERVICES)


def test_script_failure_is_logged_and_reported(maintd, unit, update_server):
    update_server.set_check_answer(json=offer())
    update_server.set_report_answer(json={"ok": True})
    update_server.register_component("udscript", data=script("exit 1"))
    r = upgrade(maintd, unit)
    assert r.status == 0, "the error report was answered"
    text = "Upgrade script returned with exit status = 1 (ExecError:1)"
    assert f"E] Application: Upgrade failed: {text}" in r.err
    reports = update_server.requests("report")
    assert len(reports) == 1 and reports[0]["json"]["error"] == text
    assert led(GREEN) == "0", "green is off after a failure"


def test_unverified_script_never_runs(maintd, unit, update_server):
    update_server.set_check_answer(json=offer())
    update_server.register_component("udscript", data=script("exit 0"), corrupt=True)
    r = upgrade(maintd, unit)
    assert runs() == [], "a download that fails verification must never run"
    assert "Upgrade failed: " in r.err
    assert len(update_server.requests("report")) == 1


def test_exit_2_hands_the_process_to_the_script(maintd, unit, update_server):
    update_server.set_check_answer(json=offer(probe=False))
    update_server.register_component("udscript", data=script('[ "$1" = exec ] && exit 7\nexit 2'))
    p = maintd.start("--defsdir", unit.arg, "--firmwareupgrade")
    p.communicate(timeout=30)
    assert p.returncode == 7, "the script's exit status is the tool's"
    phases = runs()
    assert [run[0] for run in phases] == ["prepare", "exec"]
    # /bin/sh -c replaced the tool in its process and started the script from there
    assert int(phases[1][3]) == p.pid, "the exec phase runs in the tool's own process"
    assert (led(RED), led(GREEN)) == ("1", "1")


def test_exit_99_keeps_running_in_the_fatal_state(maintd, unit, update_server):
    WATCHDOG.write_bytes(b"")
    update_server.set_check_answer(json=offer())
    update_server.register_component("udscript", data=script("exit 99"))
    p = maintd.start("--defsdir", unit.arg, "-l", "2", "--firmwareupgrade")
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and WATCHDOG.stat().st_size < 20:
            time.sleep(0.1)
        fed = WATCHDOG.stat().st_size
        red_before = RED.read_text()
        wait_for(lambda: WATCHDOG.stat().st_size > fed, 20, "the watchdog fed on")
        wait_for(lambda: {"0", "1"} <= set(RED.read_text()[len(red_before):]), 20, "red flashing on")
        assert p.poll() is None, "the program keeps running"
        assert WATCHDOG.read_bytes().strip(b"\0") == b"", "keepalive bytes are zeros"
        assert led(GREEN) == "0"
    finally:
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
    assert b"C] Application: Fatal: upgrade failed, device possibly non-bootable" in err
    assert p.returncode == 1


def test_json_command_needs_a_check_first(maintd, unit, update_server):
    MARKER.unlink(missing_ok=True)
    r = maintd.run("--defsdir", unit.arg, "--json", '{"cmd":"firmwareupgrade"}')
    assert r.stdout == (b'{"error":{"code":1,"message":"Must check for update before launching it '
                        b'(request replay prevention)"}}\n')
    assert update_server.requests() == []


def test_json_command_answers_at_once_and_upgrades_in_the_background(maintd, unit, update_server, gateway,
                                                                    services):
    mark_checked()
    update_server.set_check_answer(json=offer())
    update_server.register_component("udscript", data=script("exit 0"))
    r = maintd.run("--defsdir", unit.arg, "--json", '{"cmd":"firmwareupgrade"}', timeout=10)
    assert (r.status, r.stdout) == (0, b'{"result":null}\n')
    # The parent has answered and ended; the detached child goes through the sequence.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not runs():
        time.sleep(0.1)
    assert [run[0] for run in runs()] == [""]
    sv = [c.argv for c in gateway.calls("sv")]
    assert sv[:2] == [["stop", "qz7mbrd", "devhubd"], ["stop", "qz7mbrd", "devhubd", "qz7web"]]
    assert services.states() == STOPPED_FOR_UPGRADE and services.running() == {"pagekite"}
    # the detached child ends after the 3 s of the success pattern
    wait_until_gone('"cmd":"firmwareupgrade"', timeout=30)
    assert (led(RED), led(GREEN)) == ("0", "1")


# ---- failures after the services were stopped

STOP = ["stop", "qz7mbrd", "devhubd", "qz7web"]
START = ["start", "qz7mbrd", "devhubd", "qz7web"]


@pytest.mark.parametrize("knobs, body", [
    (dict(drop_after=50, drop_mode="rst", ranges=503), "exit 0"),  # a download cut by a reset, its retry refused
    (dict(signature="bad"), "exit 0"),                  # a refused signature
    ({}, "exit 1"),                                     # a failing prepare phase
], ids=["download-reset", "bad-signature", "prepare-fails"])
def test_a_failed_upgrade_starts_the_services_again(maintd, unit, update_server, gateway, knobs, body):
    update_server.set_check_answer(json=offer(probe=False))
    update_server.set_report_answer(json={"ok": True})
    update_server.register_component("udscript", data=script(body), **knobs)
    r = upgrade(maintd, unit)
    assert "Upgrade failed: " in r.err
    assert [c.argv for c in gateway.calls("sv")] == [STOP, START]
    # started again before the report goes out
    assert r.err.index("N] Application: starting the services again") < r.err.index("reporting error to server")
    assert len(update_server.requests("report")) == 1


def test_the_fatal_state_leaves_the_services_as_they_are(maintd, unit, update_server, gateway):
    update_server.set_check_answer(json=offer())
    update_server.register_component("udscript", data=script("exit 99"))
    p = maintd.start("--defsdir", unit.arg, "-l", "2", "--firmwareupgrade")
    try:
        # in the fatal state, past the point where a failed upgrade starts the services again
        read_until(p.stderr, b"C] Application: Fatal: upgrade failed")
    finally:
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=10)
    wait_until_gone("sv start", forked_by_tool=True)  # a start the tool began would be recorded by now
    assert [c.argv for c in gateway.calls("sv")] == [STOP]


def test_the_web_started_upgrade_with_nothing_to_do_starts_what_it_stopped(maintd, unit, update_server, gateway):
    mark_checked()
    update_server.set_check_answer(json={"response": None})
    r = maintd.run("--defsdir", unit.arg, "--json", '{"cmd":"firmwareupgrade"}', timeout=10)
    assert (r.status, r.stdout) == (0, b'{"result":null}\n')
    deadline = time.monotonic() + 20
    while len(gateway.calls("sv")) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert [c.argv for c in gateway.calls("sv")] == [["stop", "qz7mbrd", "devhubd"], START]


def test_a_script_target_root_cannot_make_fails_the_upgrade_before_the_services_stop(maintd, unit, update_server,
                                                                                    gateway, mount_point):
    mount_point("/tmp/qz7uds.sh")
    update_server.set_check_answer(json=offer())
    update_server.set_report_answer(json={"ok": True})
    update_server.register_component("udscript", data=script("exit 0"))
    r = upgrade(maintd, unit)
    assert "E] Application: Upgrade failed: Cannot create download file for write" in r.err
    assert gateway.calls("sv") == [], "the services never went down"
    assert update_server.requests("download") == []
    assert len(update_server.requests("report")) == 1


def test_the_script_lock_is_taken_before_the_services_stop(maintd, unit, update_server, gateway):
    update_server.set_check_answer(json=offer())
    update_server.register_component("udscript", data=script("exit 0"))
    fd = os.open("/tmp/qz7uds.lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # another run of the script, root's own
        p = maintd.start("--defsdir", unit.arg, "-l", "5", "--firmwareupgrade")
        head = read_until(p.stderr, b"update script in use by another process: waiting for it")
        assert p.poll() is None
        assert gateway.calls("sv") == [], "waiting for the lock with the services up"
        fcntl.flock(fd, fcntl.LOCK_UN)
        out, err = p.communicate(timeout=30)
        err = head + err
    finally:
        os.close(fd)
    assert p.returncode == 0, err
    assert [c.argv for c in gateway.calls("sv")] == [STOP]


def test_the_final_phase_runs_under_the_lock_to_its_end(maintd, unit, update_server, gateway):
    # The shell of the final phase is slow to start. Under the lock, a check that probes in the
    # meantime waits for the script's end; without it, it would replace the script and run its
    # probe while the final phase has not even opened the file.
    update_server.set_check_answer(json=offer(probe=False))
    update_server.register_component("udscript", data=script(
        '[ "$1" = exec ] && { sleep 1; : >/tmp/qz7test-exec-done; exit 0; }\n'
        '[ "$1" = probe ] && { [ -e /tmp/qz7test-exec-done ] || : >/tmp/qz7test-probed-early; exit 0; }\n'
        "exit 2"))
    slow = 'case "$*" in "-c /tmp/qz7uds.sh exec") : >/tmp/qz7test-slow-shell; sleep 1;; esac'
    with gateway.watch_shell(prelude=slow):
        upgrading = maintd.start("--defsdir", unit.arg, "-l", "5", "--firmwareupgrade")
        deadline = time.monotonic() + 30
        while not Path("/tmp/qz7test-slow-shell").exists():
            assert time.monotonic() < deadline and upgrading.poll() is None
            time.sleep(0.02)
        update_server.set_check_answer(json=offer(probe=True))
        check = maintd.run("--defsdir", unit.arg, "-l", "5", "--checkforupdate", timeout=30)
        upgrading.communicate(timeout=30)
    assert upgrading.returncode == 0
    assert check.status == 0, check.err
    assert b"waiting for it" in check.stderr
    assert Path("/tmp/qz7test-exec-done").exists()
    assert not Path("/tmp/qz7test-probed-early").exists()
    assert [run[0] for run in runs()] == ["prepare", "exec", "probe"]


def lock_holders():
    """Pids of the gateway's processes (but this one) that have the script lock open."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            fds = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{entry}/fd/{fd}") == "/tmp/qz7uds.lock":
                    found.append(int(entry))
            except OSError:
                pass
    return found


def test_the_web_started_upgrade_stops_the_daemons_only_once_it_has_the_lock(maintd, unit, update_server, gateway):
    mark_checked()
    update_server.set_check_answer(json=offer())
    update_server.register_component("udscript", data=script("exit 0"))
    fd = os.open("/tmp/qz7uds.lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # another run of the script, root's own
        r = maintd.run("--defsdir", unit.arg, "--json", '{"cmd":"firmwareupgrade"}', timeout=10)
        assert (r.status, r.stdout) == (0, b'{"result":null}\n')
        deadline = time.monotonic() + 20
        while not lock_holders():
            assert time.monotonic() < deadline, "the detached upgrade never tried the lock"
            time.sleep(0.02)
        assert gateway.calls("sv") == [], "the daemons stay up while another run holds the lock"
        fcntl.flock(fd, fcntl.LOCK_UN)
        deadline = time.monotonic() + 30
        while not runs():
            assert time.monotonic() < deadline, "the upgrade never ran its script"
            time.sleep(0.05)
    finally:
        os.close(fd)
    assert [c.argv for c in gateway.calls("sv")][:2] == [["stop", "qz7mbrd", "devhubd"], STOP]
    deadline = time.monotonic() + 30
    while lock_holders():  # the detached upgrade ends (after its success display)
        assert time.monotonic() < deadline
        time.sleep(0.05)
