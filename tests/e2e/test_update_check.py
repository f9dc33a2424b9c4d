# SPDX-License-Identifier: ISC
"""The update check (--checkforupdate, "updateinfo"): the answer line, the notification state
under /flash, the alert of automatic checks, and probing with the update script."""

import errno
import json
import os
from pathlib import Path

import pytest

from support.faults import mount_point  # noqa: F401
from support.update import (ALERTS, LAST_ALERTED, NEXT_VERSION, NO_NEW_VERSION, PROBE_RESULT, SCRIPT, alert_file,
                           flash_names, mode_of, offer, script_runs, script_text, tool,
                           unit)  # noqa: F401

OFFER_LINE = b'{"result":{"version":"2.0","feed":"testing","releasenotes":"Faster.","updatetime":3600}}\n'
OFFER = offer(version="2.0", feed="testing", releasenotes="Faster.", updatetime=3600)


def check(maintd, unit, *args, **kw):
    return tool(maintd, unit, "--checkforupdate", *args, **kw)


def test_manual_check_with_an_update(maintd, unit, update_server):
    update_server.set_check_answer(json=OFFER)
    r = check(maintd, unit)
    assert (r.status, r.stdout) == (0, OFFER_LINE), r.err
    assert NEXT_VERSION.read_bytes() == b"2.0"
    # by hand: no alert, nothing recorded about alerts; no temporary files left behind
    assert flash_names() == ["qz7nextversion"]
    assert [r["kind"] for r in update_server.requests()] == ["check"]  # no probe: no download
    defs = tool(maintd, unit, "--defs", level=0)
    assert "STATUS_NEXT_FIRMWARE='2.0'\n" in defs.out


def test_next_version_is_only_rewritten_when_it_changes(maintd, unit, update_server):
    update_server.set_check_answer(json=OFFER)
    NEXT_VERSION.write_bytes(b"  2.0\n")  # the same version, as a line
    assert check(maintd, unit).status == 0
    assert NEXT_VERSION.read_bytes() == b"  2.0\n"
    NEXT_VERSION.write_bytes(b"1.9\n")
    assert check(maintd, unit).status == 0
    assert NEXT_VERSION.read_bytes() == b"2.0"
    assert mode_of(NEXT_VERSION) == 0o644


@pytest.mark.parametrize("answer", [
    {"response": None},
    offer(fwkey=0),
    offer(fwkey=-5),  # a key with the top bit set offers nothing to remember
])
def test_no_update_removes_next_version(maintd, unit, update_server, answer):
    update_server.set_check_answer(json=answer)
    NEXT_VERSION.write_bytes(b"1.9")
    r = check(maintd, unit)
    assert r.status == 0, r.err
    if answer["response"] and answer["response"]["fwkey"]:
        assert r.stdout == b'{"result":{"version":"2.0","feed":"","releasenotes":"","updatetime":0}}\n'
    else:
        assert r.stdout == NO_NEW_VERSION
    assert flash_names() == []
    assert tool(maintd, unit, "--defs", level=0).out.count("STATUS_NEXT_FIRMWARE=''\n") == 1


def test_automatic_check_alerts_once_per_version(maintd, unit, update_server):
    update_server.set_check_answer(json=OFFER)
    r = check(maintd, unit, "--autocheck")
    assert (r.status, r.stdout) == (0, OFFER_LINE), r.err
    assert (ALERTS / "alert_newversion").read_bytes() == (
        b'{"type":"updateavailable","checkresponse":' + OFFER_LINE.rstrip(b"\n") + b',"id":"newversion"}')
    assert LAST_ALERTED.read_bytes() == b"2.0"
    assert NEXT_VERSION.read_bytes() == b"2.0"
    assert update_server.requests()[0]["json"]["autocheck"] is True

    # The user confirms the alert; the next nightly checks see the same version: no new alert.
    (ALERTS / "alert_newversion").unlink()
    for _ in range(2):
        assert check(maintd, unit, "--autocheck").stdout == OFFER_LINE
    assert alert_file() is None
    assert LAST_ALERTED.read_bytes() == b"2.0"

    # A newer version is alerted again.
    update_server.set_check_answer(json=offer(version="2.1"))
    assert check(maintd, unit, "--autocheck").status == 0
    assert alert_file()["checkresponse"]["result"]["version"] == "2.1"
    assert LAST_ALERTED.read_bytes() == b"2.1"
    assert sorted(n for n in flash_names() if n.startswith(".") or "/." in n) == []


def test_manual_check_never_alerts_even_for_a_new_version(maintd, unit, update_server):
    update_server.set_check_answer(json=OFFER)
    LAST_ALERTED.write_bytes(b"1.0")
    assert check(maintd, unit).status == 0
    assert alert_file() is None and LAST_ALERTED.read_bytes() == b"1.0"


def test_failed_check_changes_nothing(maintd, unit, update_server):
    update_server.set_check_answer(status=502)
    NEXT_VERSION.write_bytes(b"1.9")
    r = check(maintd, unit, "--autocheck")
    assert (r.status, r.stdout) == (1, b"")
    assert NEXT_VERSION.read_bytes() == b"1.9" and alert_file() is None


# ---- the JSON command "updateinfo"

def test_updateinfo_marks_the_check_and_answers_with_it(json_command, unit, update_server):
    update_server.set_check_answer(json=OFFER)
    r = json_command({"cmd": "updateinfo"}, defs=unit)
    assert (r.status, r.stdout) == (0, OFFER_LINE), r.err
    assert Path("/tmp/qz7-webui-checked-update").read_bytes() == b"ok"
    assert update_server.requests()[0]["json"]["autocheck"] is False
    assert alert_file() is None


def test_updateinfo_without_update(json_command, unit, update_server):
    r = json_command({"cmd": "updateinfo", "data": {"ignored": 1}}, defs=unit)
    assert (r.status, r.stdout) == (0, NO_NEW_VERSION), r.err


def test_updateinfo_with_a_failed_check_exits_1_without_answer(json_command, unit, update_server):
    update_server.set_check_answer(json={"error": "no service"})
    r = json_command({"cmd": "updateinfo"}, defs=unit)
    assert (r.status, r.stdout) == (1, b""), r.err
    assert Path("/tmp/qz7-webui-checked-update").read_bytes() == b"ok"


def test_updateinfo_that_cannot_mark_its_check_says_so(json_command, maintd, unit, update_server, mount_point):
    # Unmarked, the upgrade the user would then ask for is refused as a replay: fail now instead.
    update_server.set_check_answer(json=OFFER)
    mount_point("/tmp/qz7-webui-checked-update")
    r = json_command({"cmd": "updateinfo"}, defs=unit)
    busy = maintd.strerror(errno.EBUSY).encode()
    assert (r.status, r.stdout) == (0, b'{"error":{"code":1,"message":"Cannot mark the update check: ' + busy +
                                       b'"}}\n')
    assert update_server.requests() == []


# ---- probing with the update script

PROBE_OFFER = offer(fwkey=4711, version="2.0", feed="testing", releasenotes="Faster.", updatetime=3600, probe=True)


def probe_with(update_server, body, exit_status=0, answers=None, **knobs):
    update_server.set_check_answers(*[update_server.answer(json=a) for a in (answers or [PROBE_OFFER])])
    update_server.register_component("udscript", script_text(body, exit_status), **knobs)


def test_probe_sees_the_answer_and_its_output_is_logged(maintd, unit, update_server):
    probe_with(update_server, "cp /tmp/qz7udr.json /tmp/qz7test-seen\necho line one\necho line two")
    old = os.umask(0)
    try:
        r = check(maintd, unit)
    finally:
        os.umask(old)
    assert (r.status, r.stdout) == (0, OFFER_LINE), r.err
    assert script_runs() == ["probe"]
    # the answer went to the script as compact JSON without newline
    assert Path("/tmp/qz7test-seen").read_bytes() == OFFER_LINE.rstrip(b"\n")
    assert NEXT_VERSION.read_bytes() == b"2.0"
    assert mode_of(SCRIPT) == 0o770
    assert [q["kind"] for q in update_server.requests()] == ["check", "download"]
    download = update_server.requests()[1]["json"]
    assert (download["operation"], download["fwkey"], download["component"]) == ("download", 4711, "udscript")
    log = r.err
    assert "N] Successfully downloaded update check script" in log
    assert "N] forking maintainance script with arg='probe'" in log
    at = log.index("N] maintainance script returned on stdout: line one")
    assert "line two" in log[at:]
    assert log.index("N] Successfully executed update script in probing mode") > at


def test_probe_runs_sh_with_the_command_text_and_the_environment(maintd, unit, update_server, gateway):
    probe_with(update_server, "")
    env = dict(os.environ, QZ7_VERSION="inherited", QZ7_FWKEY="1", QZ7_UNRELATED="kept")
    with gateway.watch_shell() as shell_calls:
        r = check(maintd, unit, env=env)
        calls = shell_calls.environments()
    assert r.status == 0, r.err
    runs = [(args, e) for args, e in calls if args[:1] == ["-c"] and "qz7uds" in args[1]]
    assert len(runs) == 1, calls
    args, seen = runs[0]
    assert args == ["-c", "/tmp/qz7uds.sh probe"]
    ours = ["QZ7_FWKEY=4711", "QZ7_VERSION=", "QZ7_OLD_VERSION=1.6.2.41", "QZ7_FEED=", "QZ7_OLD_FEED=prod",
            "QZ7_GTIN=2007124000020", "QZ7_MODEL=Home Controller 2 Wi-Fi", "QZ7_VARIANT=1",
            "QZ7_PRODUCER=QZ7 Systems", "QZ7_PLATFORM=QZ7 GW2 (ARMv7, 512 MB)", "QZ7_PLATFORM_ID=gw2x",
            "QZ7_PRODUCT_ID=hc2"]
    # the tool's own environment first, less the inherited variables of the same names, then ours
    # (the order of the tool's own environment is its C library's, or an emulator's: not compared)
    names = {e.split("=", 1)[0] for e in ours}
    inherited = [f"{k}={v}" for k, v in env.items() if k not in names]
    assert seen[-len(ours):] == ours
    assert sorted(seen[:-len(ours)]) == sorted(inherited)
    assert "QZ7_UNRELATED=kept" in seen


def test_probe_can_withdraw_the_offer(maintd, unit, update_server):
    probe_with(update_server, "echo '{\"withdrawn\": true}' >/tmp/qz7udr.json")
    NEXT_VERSION.write_bytes(b"1.9")
    r = check(maintd, unit, "--autocheck")
    assert (r.status, r.stdout) == (0, b'{"withdrawn":true}\n'), r.err
    assert not NEXT_VERSION.exists()
    assert alert_file() is None


def test_probe_can_change_the_answer(maintd, unit, update_server):
    probe_with(update_server, "sed -i 's/Faster./Faster and safer./' /tmp/qz7udr.json")
    r = check(maintd, unit, "--autocheck")
    line = OFFER_LINE.replace(b"Faster.", b"Faster and safer.")
    assert (r.status, r.stdout) == (0, line), r.err
    assert NEXT_VERSION.read_bytes() == b"2.0"
    assert alert_file()["checkresponse"] == json.loads(line)


@pytest.mark.parametrize("body", ["echo 'not json' >/tmp/qz7udr.json", "rm /tmp/qz7udr.json",
                                  "echo '{\"result\": null}' >/tmp/qz7udr.json"])
def test_unreadable_probe_result_means_no_update(maintd, unit, update_server, body):
    probe_with(update_server, body)
    NEXT_VERSION.write_bytes(b"1.9")
    r = check(maintd, unit)
    assert r.status == 0, r.err
    assert r.stdout == (b'{"result":null}\n' if "null" in body else b"")
    assert not NEXT_VERSION.exists()


def test_probe_exit_2_identifies_the_unit_again_and_checks_again(maintd, unit, update_server, gateway):
    # The first probe restraps the board to another product and asks to be identified anew.
    probe_with(update_server,
               "if [ ! -e /tmp/qz7test-once ]; then : >/tmp/qz7test-once;"
               ' echo hc3 >"$QZ7_SIM_STATE/board-product"; exit 2; fi')
    r = check(maintd, unit)
    assert (r.status, r.stdout) == (0, OFFER_LINE), r.err
    assert script_runs() == ["probe", "probe"]
    seen = update_server.requests()
    assert [q["kind"] for q in seen] == ["check", "download", "check", "download"]
    assert [q["json"]["gtin"] for q in seen] == ["2007124000020"] * 2 + ["2007124000037"] * 2
    assert r.err.count("N] probe exitcode==2 -> re-identify and re-run update check") == 1


def test_probe_exit_2_then_no_update(maintd, unit, update_server):
    probe_with(update_server, "", exit_status=2, answers=[PROBE_OFFER, {"response": None}])
    r = check(maintd, unit)
    assert (r.status, r.stdout) == (0, NO_NEW_VERSION), r.err
    assert script_runs() == ["probe"]


KILL_CHILD = ('if [ "$(cat /proc/$PPID/comm)" = sh ]; then kill -{sig} $PPID; sleep 0.2; '
              'else kill -{sig} $$; fi')


@pytest.mark.parametrize("body, exit_status", [
    ("", 1),
    ("", 3),
    ("", 126),
    # The tool's own child (the shell running the script, or the script when the shell
    # replaced itself by it) killed by a signal: not a success.
    (KILL_CHILD.format(sig="KILL"), 0),
    (KILL_CHILD.format(sig="TERM"), 0),
])
def test_probe_failures_end_the_check_with_1(maintd, unit, update_server, body, exit_status):
    probe_with(update_server, body, exit_status)
    NEXT_VERSION.write_bytes(b"1.9")
    r = check(maintd, unit, "--autocheck")
    assert (r.status, r.stdout) == (1, b""), r.err
    assert script_runs() == ["probe"]
    assert NEXT_VERSION.read_bytes() == b"1.9" and alert_file() is None


@pytest.mark.parametrize("knobs", [dict(signature="foreign"), dict(crc32="wrong"), dict(status=404)])
def test_probe_script_that_fails_verification_never_runs(maintd, unit, update_server, knobs):
    probe_with(update_server, ": >/tmp/qz7test-ran", **knobs)
    NEXT_VERSION.write_bytes(b"1.9")
    r = check(maintd, unit)
    assert (r.status, r.stdout) == (1, b""), r.err
    assert script_runs() == [] and not Path("/tmp/qz7test-ran").exists()
    assert "maintainance script" not in r.err
    assert NEXT_VERSION.read_bytes() == b"1.9"


def test_probe_result_that_cannot_be_written_fails_the_check(maintd, unit, update_server, mount_point):
    # The script could not see the offer, nor we read back its verdict: no "no new version".
    probe_with(update_server, ": >/tmp/qz7test-ran")
    mount_point(PROBE_RESULT)
    NEXT_VERSION.write_bytes(b"1.9")
    r = check(maintd, unit)
    assert (r.status, r.stdout) == (1, b""), r.err
    assert f"E] Cannot write the probe result file /tmp/qz7udr.json: {maintd.strerror(errno.EBUSY)}" in r.err
    assert script_runs() == [] and not Path("/tmp/qz7test-ran").exists()
    assert [q["kind"] for q in update_server.requests()] == ["check"]
    assert NEXT_VERSION.read_bytes() == b"1.9"


def test_probe_result_file_is_written_before_the_download(maintd, unit, update_server):
    # Even when the script never arrives, the answer was handed over first.
    probe_with(update_server, "", status=500)
    r = check(maintd, unit)
    assert r.status == 1
    assert PROBE_RESULT.read_bytes() == OFFER_LINE.rstrip(b"\n")
