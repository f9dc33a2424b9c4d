# SPDX-License-Identifier: ISC
"""What a local unprivileged account (uid 65534, a service user) can no longer do through the
tool's fixed names in the world-writable /tmp: redirect what root writes there, make root believe
a file it wrote, or hold the update script's lock. Where the kernel lets anyone link to root's files
(fs.protected_hardlinks=0, as on older images), a user can give them a second name; the gateway's
kernel refuses that, so root makes the second name in these tests."""

import fcntl
import json
import os
import socket
import stat
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from support.faults import mount_point, read_until  # noqa: F401
from support.update import (DOWNLOAD, NEXT_VERSION, PROBE_RESULT, SCRIPT, offer, script_runs, script_text, tool,  # noqa: F401
                            unit, wait_until_gone)

from conftest import NOBODY
VICTIM = Path("/flash/qz7test-victim")
MARKER = Path("/tmp/qz7-webui-checked-update")
LOCK = Path("/tmp/qz7uds.lock")
OFFER = offer(version="2.0", feed="testing", releasenotes="Faster.", updatetime=3600)
OFFER_LINE = b'{"result":{"version":"2.0","feed":"testing","releasenotes":"Faster.","updatetime":3600}}\n'
PROBE_OFFER = dict(OFFER, response=dict(OFFER["response"], probe=True))
ROOT_FILE = Path("/tmp/qz7test-roots-file")
SECOND_NAME = Path("/tmp/qz7test-second-name")  # what a user would keep in a directory of their own


def plant_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))  # the name stays after the close


def plant_directory(path):
    path.mkdir()
    (path / "kept").write_bytes(b"planted")


PLANT = {"socket": plant_socket, "directory": plant_directory, "fifo": os.mkfifo}


def is_roots_own(path):
    st = os.lstat(path)
    return stat.S_ISREG(st.st_mode) and st.st_uid == 0 and st.st_nlink == 1 and not st.st_mode & 0o022


def moved_aside(path):
    """The planted directories that were moved aside from `path`, each still holding its file."""
    return [p for p in path.parent.glob(f".{path.name}.*") if (p / "kept").read_bytes() == b"planted"]


def as_nobody(shell):
    subprocess.run([*NOBODY, "sh", "-c", shell], check=True, cwd="/tmp")


def untrusted(err, path):
    return f"E] Not trusting {path}: " in err


# ---- names the tool writes: made anew, never written through

def test_the_web_uis_mark_is_not_written_through_a_link(json_command, unit, update_server):
    VICTIM.write_bytes(b"precious")
    MARKER.symlink_to(VICTIM)
    update_server.set_check_answer(json=OFFER)
    r = json_command({"cmd": "updateinfo"}, defs=unit)
    assert (r.status, r.stdout) == (0, OFFER_LINE)
    assert VICTIM.read_bytes() == b"precious"
    assert not MARKER.is_symlink() and MARKER.read_bytes() == b"ok"


def test_the_probe_result_is_not_written_through_a_link(maintd, unit, update_server):
    VICTIM.write_bytes(b"precious")
    PROBE_RESULT.symlink_to(VICTIM)
    update_server.set_check_answers(update_server.answer(json=dict(OFFER, response=dict(OFFER["response"], probe=True))))
    update_server.register_component("udscript", script_text(""))
    r = tool(maintd, unit, "--checkforupdate")
    assert (r.status, r.stdout) == (0, OFFER_LINE), r.err
    assert VICTIM.read_bytes() == b"precious"
    assert not PROBE_RESULT.is_symlink()


# A planter that keeps putting its object at /tmp/TZ whenever the name is free, from before the
# command to its end: whatever the tool removed would be back before a later write by name.
# The link is planted by root, standing in for anyone where links in /tmp are followed; the
# world-writable file is the other account's own.
TZ_PLANTERS = {
    "link": (False, f"ln -s {VICTIM} /tmp/TZ 2>/dev/null"),
    "own-file": (True, "[ -e /tmp/TZ ] || { echo UTC0 >/tmp/TZ && chmod 666 /tmp/TZ; }"),
}


@pytest.mark.parametrize("planted", TZ_PLANTERS)
def test_the_time_zone_file_is_roots_whatever_is_planted_during_the_command(real_uci, json_command, request, planted):
    by_nobody, plant = TZ_PLANTERS[planted]
    prefix = request.getfixturevalue("nobody") if by_nobody else []
    VICTIM.write_bytes(b"precious")
    tz = Path("/tmp/TZ")
    planter = subprocess.Popen([*prefix, "sh", "-c", f"while :; do {plant}; done"], cwd="/tmp")
    try:
        deadline = time.monotonic() + 10
        while not tz.is_symlink() and not tz.exists():
            assert time.monotonic() < deadline and planter.poll() is None, "nothing planted"
            time.sleep(0.01)
        r = json_command({"cmd": "tzconfig", "data": {"timezonename": "Europe/Zurich"}}, "--loglevel", "3")
    finally:
        planter.kill()
        planter.wait()
    assert r.stdout == b'{"result":null}\n'
    assert VICTIM.read_bytes() == b"precious"
    assert is_roots_own(tz) and stat.S_IMODE(tz.stat().st_mode) == 0o644
    assert tz.read_bytes() == b"CET-1CEST,M3.5.0,M10.5.0/3\n"
    assert "E] Replacing /tmp/TZ: not a regular file of root's with one link" in r.err


@pytest.mark.parametrize("plant", ["directory", "socket"])
@pytest.mark.parametrize("name", [SCRIPT, PROBE_RESULT, MARKER, DOWNLOAD], ids=lambda p: p.name)
def test_whatever_stands_at_a_name_the_tool_writes_is_put_aside(maintd, unit, update_server, json_command, name,
                                                               plant):
    PLANT[plant](name)
    update_server.set_check_answer(json=PROBE_OFFER)
    script = script_text("").encode()
    update_server.register_component("udscript", script)
    if name == MARKER:
        r = json_command({"cmd": "updateinfo"}, "-l", "5", defs=unit)
        expected = OFFER_LINE
    elif name == DOWNLOAD:
        r = tool(maintd, unit, "--download", "udscript", "--firmwarekey", "4711")
        expected = str(zlib.crc32(script)).encode()
    else:
        r = tool(maintd, unit, "--checkforupdate")
        expected = OFFER_LINE
    assert (r.status, r.stdout) == (0, expected), r.err
    assert is_roots_own(name)
    if plant == "directory":
        assert len(moved_aside(name)) == 1
        assert f"E] Moved the directory at {name} aside to /tmp/.{name.name}." in r.err
    else:
        assert f"E] Replacing {name}: not a regular file of root's with one link" in r.err


# ---- names the tool reads and believes: only root's

@pytest.mark.parametrize("how", ["nobody", "writable", "readable"])
def test_a_mark_root_did_not_write_allows_no_upgrade(maintd, unit, update_server, how, request):
    if how == "nobody":
        request.getfixturevalue("nobody")  # skipped where there is no such account
        as_nobody(f"echo ok >{MARKER}")
    else:
        MARKER.write_text("1" if how == "readable" else "ok")
        # Others could write it; or read it: a file of root's like the user level ("1"), planted
        # by a second name whose first name has gone since, before the first check since start.
        MARKER.chmod(0o666 if how == "writable" else 0o644)
    update_server.set_check_answer(json=OFFER)
    r = maintd.run("--defsdir", unit.arg, "-l", "3", "--json", '{"cmd":"firmwareupgrade"}')
    assert r.stdout == (b'{"error":{"code":1,"message":"Must check for update before launching it '
                        b'(request replay prevention)"}}\n')
    assert untrusted(r.err, MARKER)
    assert update_server.requests() == []


def test_a_user_level_file_of_another_account_raises_nothing(maintd, defsdir, nobody):
    as_nobody("echo 9 >/tmp/qz7userlevel; echo evil-module >/tmp/qz7-computing-module")
    r = maintd.run("--defsdir", defsdir.arg, "-l", "3", "--defs")
    assert "STATUS_USER_LEVEL='0'\n" in r.out  # the demo unit's feed is prod
    assert "PLATFORM_COMPUTINGMODULE" not in r.out
    assert untrusted(r.err, "/tmp/qz7userlevel") and untrusted(r.err, "/tmp/qz7-computing-module")
    # root's own files still count
    Path("/tmp/qz7userlevel").unlink()
    Path("/tmp/qz7userlevel").write_text("9\n")
    assert "STATUS_USER_LEVEL='9'\n" in maintd.run("--defsdir", defsdir.arg, "--defs").out


def test_a_probe_result_put_there_by_another_account_is_no_offer(maintd, unit, update_server, nobody):
    # Between the script's end and our reading, the file is replaced by someone else's.
    update_server.set_check_answers(update_server.answer(json=dict(OFFER, response=dict(OFFER["response"], probe=True))))
    forged = Path("/tmp/qz7test-forged")
    as_nobody(f"echo '{json.dumps({'result': {'version': '6.6.6'}})}' >{forged}")
    update_server.register_component("udscript", script_text(f"mv -f {forged} {PROBE_RESULT}"))
    r = tool(maintd, unit, "--checkforupdate", level=3)
    assert (r.status, r.stdout) == (0, b""), r.err
    assert untrusted(r.err, PROBE_RESULT)


def test_a_second_name_for_roots_mark_still_allows_the_upgrade(maintd, unit, update_server, json_command):
    update_server.set_check_answer(json=OFFER)
    assert json_command({"cmd": "updateinfo"}, defs=unit).stdout == OFFER_LINE
    assert is_roots_own(MARKER) and stat.S_IMODE(MARKER.stat().st_mode) == 0o600
    os.link(MARKER, SECOND_NAME)
    update_server.set_check_answer(json={"response": None})  # the upgrade then finds nothing to do
    r = maintd.run("--defsdir", unit.arg, "-l", "3", "--json", '{"cmd":"firmwareupgrade"}')
    assert (r.status, r.stdout) == (0, b'{"result":null}\n'), r.err
    assert not untrusted(r.err, MARKER)
    wait_until_gone("--json", forked_by_tool=True)  # the detached upgrade
    assert len(update_server.requests("check")) == 2


# A second name for the file root wrote for the probe, given while the script runs, changes
# nothing about who could write it: its answer stands, edited in place or not.
EDITED_OFFER_LINE = OFFER_LINE.replace(b"Faster.", b"Faster and safer.")
EDIT_IN_PLACE = (f"sed 's/Faster./Faster and safer./' {PROBE_RESULT} >/tmp/qz7test-edit; "
                 f"cat /tmp/qz7test-edit >{PROBE_RESULT}")


@pytest.mark.parametrize("body, expected", [
    (f"ln {PROBE_RESULT} {SECOND_NAME}", OFFER_LINE),
    (f"ln {PROBE_RESULT} {SECOND_NAME}; {EDIT_IN_PLACE}", EDITED_OFFER_LINE),
], ids=["as-written", "edited-in-place"])
def test_a_second_name_for_the_probe_result_hides_no_offer(maintd, unit, update_server, body, expected):
    update_server.set_check_answer(json=PROBE_OFFER)
    update_server.register_component("udscript", script_text(body))
    r = tool(maintd, unit, "--checkforupdate", level=3)
    assert (r.status, r.stdout) == (0, expected), r.err
    assert NEXT_VERSION.read_bytes() == b"2.0"
    assert not untrusted(r.err, PROBE_RESULT)
    assert PROBE_RESULT.stat().st_nlink == 2 and PROBE_RESULT.samefile(SECOND_NAME)


def test_a_file_of_roots_linked_in_at_the_probe_results_name_is_no_offer(maintd, unit, update_server):
    # An answer of root's from elsewhere (an old one, say), put at the name by link once the
    # script had removed the file root wrote.
    ROOT_FILE.write_text(json.dumps({"result": {"version": "6.6.6"}}))
    update_server.set_check_answer(json=PROBE_OFFER)
    update_server.register_component("udscript", script_text(f"rm {PROBE_RESULT}; ln {ROOT_FILE} {PROBE_RESULT}"))
    r = tool(maintd, unit, "--checkforupdate", level=3)
    assert (r.status, r.stdout) == (0, b""), r.err
    assert untrusted(r.err, PROBE_RESULT)
    assert not NEXT_VERSION.exists()


# ---- the update script's lock: nobody else can hold it

def test_a_lock_held_by_another_account_is_replaced(maintd, unit, update_server, nobody):
    update_server.set_check_answers(update_server.answer(json=dict(OFFER, response=dict(OFFER["response"], probe=True))))
    update_server.register_component("udscript", script_text(""))
    holder = subprocess.Popen([*NOBODY, "flock", str(LOCK), "sleep", "60"], cwd="/tmp")
    try:
        deadline = time.monotonic() + 10
        while not (LOCK.exists() and LOCK.stat().st_uid == 65534):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        r = tool(maintd, unit, "--checkforupdate", level=5, timeout=20)
    finally:
        holder.kill()
        holder.wait()
    assert (r.status, r.stdout) == (0, OFFER_LINE), r.err
    assert script_runs() == ["probe"]
    assert "Not trusting /tmp/qz7uds.lock: not a regular file of root's that only root can open; replacing it" in r.err
    assert "waiting for it" not in r.err
    assert LOCK.stat().st_uid == 0 and (LOCK.stat().st_mode & 0o077) == 0


def test_roots_own_lock_is_waited_for(maintd, unit, update_server):
    update_server.set_check_answers(update_server.answer(json=dict(OFFER, response=dict(OFFER["response"], probe=True))))
    update_server.register_component("udscript", script_text(""))
    fd = os.open(LOCK, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        p = maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--checkforupdate")
        head = read_until(p.stderr, b"update script in use by another process: waiting for it")
        assert p.poll() is None and script_runs() == [], "another root process holds the lock"
        fcntl.flock(fd, fcntl.LOCK_UN)
        out, err = p.communicate(timeout=20)
        err = head + err
    finally:
        os.close(fd)
    assert (p.returncode, out) == (0, OFFER_LINE), err
    assert b"update script in use by another process: waiting for it" in err
    assert script_runs() == ["probe"]


# Files of root's that others can open, and so flock read-only: a second name for one (here the
# first name stays), or one whose only name is the lock's now (a user kept a second name for a
# file of root's, /tmp/TZ say, until root replaced the first, flocked it and renamed it to the
# free lock name), readable by all or by the group.
LOCK_PLANTS = {"second-name": (0o644, True), "readable-roots-file": (0o644, False),
               "group-readable-roots-file": (0o640, False)}


@pytest.mark.parametrize("plant", ["socket", "directory", *LOCK_PLANTS])
def test_nothing_planted_at_the_lock_switches_it_off(maintd, unit, update_server, plant):
    update_server.set_check_answer(json=PROBE_OFFER)
    update_server.register_component("udscript", script_text(""))
    held = None
    if plant in LOCK_PLANTS:
        mode, first_name_stays = LOCK_PLANTS[plant]
        ROOT_FILE.write_bytes(b"precious")
        ROOT_FILE.chmod(mode)
        held = os.open(ROOT_FILE, os.O_RDONLY)
        fcntl.flock(held, fcntl.LOCK_EX)  # from a read-only descriptor, as anyone who can read it could
        if first_name_stays:
            os.link(ROOT_FILE, LOCK)
        else:
            ROOT_FILE.rename(LOCK)
    else:
        PLANT[plant](LOCK)
    try:
        r = tool(maintd, unit, "--checkforupdate", level=5, timeout=20)
        if held is not None:
            assert os.fstat(held).st_nlink == (1 if first_name_stays else 0), "put aside, not written"
            assert os.pread(held, 100, 0) == b"precious"
    finally:
        if held is not None:
            os.close(held)
    assert (r.status, r.stdout) == (0, OFFER_LINE), r.err
    assert script_runs() == ["probe"]
    assert "not serialised" not in r.err and "waiting for it" not in r.err
    assert is_roots_own(LOCK) and stat.S_IMODE(LOCK.stat().st_mode) == 0o600


def test_a_lock_root_cannot_make_fails_the_upgrade_before_anything_stops(maintd, unit, update_server, gateway,
                                                                        mount_point):
    mount_point(LOCK)
    update_server.set_check_answer(json=OFFER)
    update_server.set_report_answer(json={"ok": True})
    update_server.register_component("udscript", script_text(""))
    r = tool(maintd, unit, "--firmwareupgrade", level=5)
    assert "E] Application: Upgrade failed: Cannot make the update script lock /tmp/qz7uds.lock: " in r.err
    assert gateway.calls("sv") == [] and script_runs() == []
    assert update_server.requests("download") == []
    assert len(update_server.requests("report")) == 1
