# SPDX-License-Identifier: ISC
"""Shared pieces of the firmware update tests: a unit that holds the vendor's public key, the
update script components, and waiting for what the tool leaves running."""

import json
import os
import shutil
import stat
import time
from pathlib import Path

import pytest

from support.paths import (ALERTS, CRONTAB, DOWNLOAD, FLASH, LAST_ALERTED, NEXT_VERSION,  # noqa: F401 (the tests
                           PROBE_RESULT, SCRIPT)  # take them from here too)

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


def wait_until_gone(marker, timeout=10.0, forked_by_tool=False):
    """Waits until no process of the gateway has `marker` in its command line. The tool starts
    some children without waiting for them (the cron restart); once none is left, everything
    they record has been recorded. A process in the middle of an exec shows no command line
    at all (the kernel sets it up after the new image): such a process counts as busy until its
    exec is done. A child the tool forks carries the tool's command line until its exec, after
    the tool itself may have ended: with `forked_by_tool` a process of the tool counts too."""
    deadline = time.monotonic() + timeout
    me = os.getpid()
    while True:
        busy = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me:
                continue
            try:
                cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
                # A zombie has no command line either, and is no work in progress.
                in_exec = not cmdline and Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
            except OSError:
                continue
            tool = forked_by_tool and any(arg.endswith(b"/qz7maintd") for arg in cmdline.split(b"\0"))
            if in_exec or tool or marker.encode() in cmdline:
                busy = True
                break
        if not busy:
            return
        if time.monotonic() > deadline:
            pytest.fail(f"a process with {marker!r} is still running after {timeout} s")
        time.sleep(0.02)


def alert_file():
    try:
        return json.loads((ALERTS / "alert_newversion").read_text())
    except FileNotFoundError:
        return None
