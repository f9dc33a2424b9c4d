# SPDX-License-Identifier: ISC
"""Shared pieces of the fault tests: a small flash file system that can be filled, the state
files and how to tell a good one from a damaged one, and a look at the gateway's processes."""

import contextlib
import errno
import json
import os
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import _mount_types, inside_gateway
from support.paths import ALERTS, FLASH  # noqa: F401 (the tests take them from here too)

PAGE = os.sysconf("SC_PAGE_SIZE")


def flash_tree():
    """Every file below /flash with its bytes, temporary dot files included (the filler not)."""
    return {str(p.relative_to(FLASH)): p.read_bytes() for p in FLASH.rglob("*")
            if p.is_file() and p.name != FILLER.name}


def leftovers():
    """Names of temporary files the atomic replacement leaves when it is cut short."""
    return sorted(n for n in flash_tree() if Path(n).name.startswith("."))


# ---- a small /flash ------------------------------------------------------------------

FILLER = FLASH / "zz-filler"


class SmallFlash:
    """A tmpfs of a few pages mounted over the gateway's /flash for one test."""

    source = "qz7test-smallflash"

    def free_bytes(self):
        st = os.statvfs(FLASH)
        return st.f_bavail * st.f_frsize

    def fill(self, leave_pages=0):
        """Fills the file system, then gives back `leave_pages` pages."""
        fd = os.open(FILLER, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            block = b"\xa5" * PAGE
            while True:
                try:
                    if os.write(fd, block) < len(block):
                        break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
        finally:
            os.close(fd)
        size = FILLER.stat().st_size
        os.truncate(FILLER, max(0, (size // PAGE - leave_pages) * PAGE))
        assert self.free_bytes() == leave_pages * PAGE, self.free_bytes()


@pytest.fixture
def small_flash():
    """/flash is a 64 KiB tmpfs for the test; the gateway's own /flash comes back afterwards."""
    if not inside_gateway() or next((fs for mp, fs in _mount_types() if mp == "/flash"), None) != "tmpfs":
        pytest.fail("small_flash: /flash is not the gateway's tmpfs; refusing to mount anything")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=755", SmallFlash.source, str(FLASH)], check=True)
    try:
        yield SmallFlash()
    finally:
        # Only our own mount comes off: the topmost /flash must be the one made above.
        if _top_mount_source(str(FLASH)) == SmallFlash.source:
            subprocess.run(["umount", str(FLASH)], check=True)


def _top_mount_source(point):
    source = None
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        if fields[4] == point:
            source = fields[fields.index("-") + 2]
    return source


# ---- processes of the gateway --------------------------------------------------------

def processes():
    """{pid: (ppid, argv)} of every process in the gateway's PID namespace, but this one."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            argv = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")[:-1]
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields follow the last ")".
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z":
            continue
        found[int(entry)] = (int(fields[1]), [os.fsdecode(a) for a in argv])
    return found


def running_with(marker):
    """Processes whose command line holds `marker` (zombies not counted)."""
    return {pid: argv for pid, (_, argv) in processes().items() if any(marker in a for a in argv)}


def wait_for(condition, timeout=15.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen within {timeout} s")
        time.sleep(0.01)


def read_until(stream, text, timeout=20.0):
    """What a started program wrote to the pipe `stream` up to the first `text` and perhaps a
    little past it (the rest stays for communicate()); fails when the stream ends or `timeout`
    passes first. The positive signal a test waits for before asserting that something has not
    happened."""
    data = b""
    deadline = time.monotonic() + timeout
    while text not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            pytest.fail(f"{text!r} not written within {timeout} s; so far {data!r}")
        piece = os.read(stream.fileno(), 65536)
        if not piece:
            pytest.fail(f"the stream ended without {text!r}; it held {data!r}")
        data += piece
    return data


@contextlib.contextmanager
def reaping(proc):
    """Kills a started tool that a failed test left running."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait()


def json_line(data):
    return json.dumps(data, separators=(",", ":"))


# ---- a name root cannot take ----------------------------------------------------------

@pytest.fixture
def mount_point():
    """mount_point(path): a small tmpfs mounted at `path` below the gateway's /tmp for the test.
    Nothing can be renamed over a mount point or removed: a name even root cannot take."""
    made = []

    def mount(path):
        path = Path(path)
        if not inside_gateway() or next((fs for mp, fs in _mount_types() if mp == "/tmp"), None) != "tmpfs" \
                or path.parent != Path("/tmp"):
            pytest.fail(f"mount_point: {path} is not below the gateway's /tmp; refusing to mount anything")
        path.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "qz7test-mountpoint", str(path)], check=True)
        made.append(str(path))

    yield mount
    for point in reversed(made):
        if _top_mount_source(point) == "qz7test-mountpoint":
            subprocess.run(["umount", point], check=True)
