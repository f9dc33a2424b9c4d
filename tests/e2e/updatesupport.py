"""Shared pieces of the firmware update tests: a unit that holds the vendor's public key, the
update script components, and waiting for what the tool leaves running."""

import json
import os
import shutil
import stat
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import _mount_types, inside_gateway

FLASH = Path("/flash")
NEXT_VERSION = FLASH / "qz7nextversion"
LAST_ALERTED = FLASH / "qz7lastalertedversion"
ALERTS = FLASH / "qz7alerts"
PROBE_RESULT = Path("/tmp/qz7udr.json")
SCRIPT = Path("/tmp/qz7uds.sh")
DOWNLOAD = Path("/tmp/qz7download")
CRONTAB = Path("/etc/crontabs/root")

# The demo unit (sim/defs on the gateway's tap0).
UNIT_SERIAL = 17970262
UNIT_MAC = 0x00409D123456
UNIT_IP = (192 << 24) | (168 << 16) | (7 << 8) | 2
NO_INTERFACE_SERIAL = 704643072

NO_NEW_VERSION = b'{"error":{"code":204,"message":"no new version"}}\n'


@pytest.fixture
def unit(defsdir, sim_pki):
    """The demo definitions with the vendor's public key beside them."""
    shutil.copy(sim_pki.public_key, defsdir.path / "qz7fwkey.pem")
    return defsdir


def tool(maintd, defs, *args, level=7, **kw):
    """One run of the tool on the unit's definitions, logging at `level` to stderr."""
    return maintd.run(f"--defsdir={defs.arg}", "-l", str(level), *args, **kw)


def offer(fwkey=4711, version="2.0", filesize=100, crc32=5, **more):
    """A check answer that offers an update."""
    return {"response": dict(fwkey=fwkey, version=version, filesize=filesize, crc32=crc32, **more)}


def script_text(body, exit_status=0):
    """An update script: records its arguments, then runs `body` (shell), then exits."""
    return ("#!/bin/sh\n"
            'printf "%s\\n" "$*" >>/tmp/qz7test-script-runs\n'
            f"{body}\n"
            f"exit {exit_status}\n")


def script_runs():
    """The argument lines of every update script run so far."""
    try:
        return Path("/tmp/qz7test-script-runs").read_text().splitlines()
    except FileNotFoundError:
        return []


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def flash_names():
    """Every name below /flash, temporary dot files included."""
    return sorted(str(p.relative_to(FLASH)) for p in FLASH.rglob("*"))


def wait_until_gone(marker, timeout=10.0):
    """Waits until no process of the gateway has `marker` in its command line. The tool starts
    some children without waiting for them (the cron restart); they exist from the fork on, so
    once none is left, everything they record has been recorded."""
    deadline = time.monotonic() + timeout
    me = os.getpid()
    while True:
        busy = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me:
                continue
            try:
                cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
            except OSError:
                continue
            if marker.encode() in cmdline:
                busy = True
                break
        if not busy:
            return
        if time.monotonic() > deadline:
            pytest.fail(f"a process with {marker!r} is still running after {timeout} s")
        time.sleep(0.02)


@contextmanager
def record_shell_environments(state):
    """While inside, every start of /bin/sh records its arguments and the environment exactly as
    the kernel passed it (order and duplicates kept) before the real shell runs. Yields a
    function returning [(args, [env entries])] in start order."""
    sh = Path("/usr/bin/sh")
    usrbin = next((fs for mp, fs in _mount_types() if mp == "/usr/bin"), None)
    if not inside_gateway() or usrbin != "overlay":
        pytest.fail("record_shell_environments: /usr/bin is not the gateway's overlay; refusing to touch it")
    target = os.readlink(sh)
    real = (sh.parent / target).resolve()
    logdir = state / "sh-env"
    shutil.rmtree(logdir, ignore_errors=True)
    logdir.mkdir()
    wrapper = state / "sh-env-recorder"
    # The wrapper is a script of the real shell: /proc/$$/environ is still the caller's vector.
    wrapper.write_text(f"#!{real}\n"
                       f"d={logdir}/$(date +%s%N)-$$\n"
                       'mkdir "$d"\n'
                       'printf "%s\\0" "$@" >"$d/args"\n'
                       'cat /proc/$$/environ >"$d/environ"\n'
                       f'exec {real} "$@"\n')
    wrapper.chmod(0o755)

    def recorded():
        calls = []
        for d in sorted(logdir.iterdir()):
            args = [os.fsdecode(a) for a in (d / "args").read_bytes().split(b"\0")[:-1]]
            env = [os.fsdecode(e) for e in (d / "environ").read_bytes().split(b"\0")[:-1]]
            calls.append((args, env))
        return calls

    sh.unlink()
    sh.symlink_to(wrapper)
    try:
        yield recorded
    finally:
        sh.unlink()
        sh.symlink_to(target)


def alert_file():
    try:
        return json.loads((ALERTS / "alert_newversion").read_text())
    except FileNotFoundError:
        return None
