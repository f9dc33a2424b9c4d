"""What a local unprivileged account (uid 65534, a service user) can no longer do through the
tool's fixed names in the world-writable /tmp: redirect what root writes there, make root believe
a file it wrote, or hold the update script's lock."""

import fcntl
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from support.update import PROBE_RESULT, SCRIPT, offer, script_runs, script_text, tool, unit  # noqa: F401

from conftest import NOBODY
VICTIM = Path("/flash/qz7test-victim")
MARKER = Path("/tmp/qz7-webui-checked-update")
LOCK = Path("/tmp/qz7uds.lock")
OFFER = offer(version="2.0", feed="testing", releasenotes="Faster.", updatetime=3600)
OFFER_LINE = b'{"result":{"version":"2.0","feed":"testing","releasenotes":"Faster.","updatetime":3600}}\n'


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


def test_a_planted_link_at_the_time_zone_file_is_removed_first(json_command, gateway, nobody):
    VICTIM.write_bytes(b"precious")
    as_nobody(f"ln -s {VICTIM} /tmp/TZ")
    r = json_command({"cmd": "tzconfig", "data": {"timezonename": "Europe/Zurich"}}, "--loglevel", "3")
    assert r.stdout == b'{"result":null}\n'
    assert VICTIM.read_bytes() == b"precious"
    tz = Path("/tmp/TZ")
    assert not tz.is_symlink() and tz.stat().st_uid == 0
    assert "E] Removing /tmp/TZ: not a regular file owned by root" in r.err


# ---- names the tool reads and believes: only root's

@pytest.mark.parametrize("how", ["nobody", "writable"])
def test_a_mark_root_did_not_write_allows_no_upgrade(maintd, unit, update_server, how, nobody):
    if how == "nobody":
        as_nobody(f"echo ok >{MARKER}")
    else:
        MARKER.write_text("ok")
        MARKER.chmod(0o666)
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
    assert "Not trusting /tmp/qz7uds.lock: not a regular file owned by root and writable by root alone; " \
           "replacing it" in r.err
    assert "waiting for it" not in r.err
    assert LOCK.stat().st_uid == 0 and (LOCK.stat().st_mode & 0o077) == 0


def test_roots_own_lock_is_waited_for(maintd, unit, update_server):
    update_server.set_check_answers(update_server.answer(json=dict(OFFER, response=dict(OFFER["response"], probe=True))))
    update_server.register_component("udscript", script_text(""))
    fd = os.open(LOCK, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        p = maintd.start(f"--defsdir={unit.arg}", "-l", "5", "--checkforupdate")
        time.sleep(1)
        assert p.poll() is None and script_runs() == [], "another root process holds the lock"
        fcntl.flock(fd, fcntl.LOCK_UN)
        out, err = p.communicate(timeout=20)
    finally:
        os.close(fd)
    assert (p.returncode, out) == (0, OFFER_LINE), err
    assert b"update script in use by another process: waiting for it" in err
    assert script_runs() == ["probe"]
