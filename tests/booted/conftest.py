"""Fixtures of the booted gateway's tests: one armhf unit on the real kernel (sim/booted), booted
once for the session and booted again only where a test reset, powered off or cut it. They run
inside the simulated gateway (sim/run), whose network namespace holds the test servers the
unit's restricted network reaches."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SRC / "sim" / "booted"), str(SRC / "tests" / "e2e")]

from gateway import HOST_ADDRESS, Gateway, make_flash  # noqa: E402
from simservers import UPDATE_HOST, sim_pki, sim_update_server_session, update_server  # noqa: E402,F401

NBSP = "\u00a0"
WATCHDOG_SYS = "/sys/class/watchdog/watchdog0"


def pytest_collection_modifyitems(config, items):
    if os.environ.get("QZ7_SIM") == "1":
        return
    skip = pytest.mark.skip(reason="run the booted suite through sim/run (make test-booted)")
    for item in items:
        item.add_marker(skip)


def messages(stderr):
    """The tool's log messages as (mark, text), continuation lines joined to their message."""
    out = []
    for line in stderr.decode("utf-8").splitlines():
        m = re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ([*!CEWNID])\] (.*)$", line)
        if m:
            out.append((m.group(1), m.group(2)))
        elif out and line.startswith(" "):
            out[-1] = (out[-1][0], out[-1][1] + "\n" + line.strip())
    return out


class Unit(Gateway):
    """The gateway with what a booted unit needs from the tests: the update server's name on
    the host, only the test CA trusted, the vendor's key beside the definitions. The guest's
    /etc is in memory: every boot gets them anew."""

    def __init__(self, *args, pki, **kw):
        super().__init__(*args, **kw)
        self.pki = pki

    def provision(self):
        self.put("/etc/hosts", f"127.0.0.1 localhost\n{HOST_ADDRESS} {UPDATE_HOST}\n")
        self.check("mkdir -p /etc/ssl/certs")
        self.put("/etc/ssl/certs/ca-certificates.crt", Path(self.pki.ca_cert).read_bytes())
        self.put("/etc/qz7fwkey.pem", Path(self.pki.public_key).read_bytes())
        # runit has brought up the stand-in daemons (rcS waited for them)
        self.check("sv status /etc/service/* | grep -v '^run:' && exit 1 || exit 0")

    def start(self):
        boot = super().start()
        self.provision()
        return boot

    def wait_ready(self, *args, **kw):
        boot = super().wait_ready(*args, **kw)
        return boot

    def rebooted(self, since, timeout=None):
        """Waits for the boot that follows console line `since`, then provisions it."""
        boot = self.wait_ready(since=since, **({"timeout": timeout} if timeout else {}))
        self.provision()
        return boot

    def tool(self, *args, stdin=None):
        """One run of the tool in the guest: Result with its status, stdout and stderr."""
        line = " ".join(quote(a) for a in ("qz7maintd", *args))
        return self.sh(line)

    def watchdog(self):
        """(state, timeout) the driver reports."""
        state, timeout = self.check(f"cat {WATCHDOG_SYS}/state {WATCHDOG_SYS}/timeout").split()
        return state, int(timeout)

    def disarm(self):
        """The magic close: 'V' written, then closed; the driver stops."""
        self.check("printf V >/dev/watchdog")


def quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"


@pytest.fixture(scope="session")
def images():
    build = os.environ["QZ7_BUILD_DIR"]
    out = subprocess.run([str(SRC / "sim/booted/mkimages"), build], check=True, capture_output=True, text=True)
    return Path(out.stdout.strip())


@pytest.fixture(scope="session")
def booted(images, sim_pki, sim_update_server_session, tmp_path_factory):
    work = tmp_path_factory.mktemp("booted")
    make_flash(work / "flash.img")
    unit = Unit(images, os.environ["QZ7_BUILD_DIR"], work / "flash.img", work,
                forwards=[(443, sim_update_server_session.https_port)], pki=sim_pki)
    yield unit
    unit.close()
    log = Path(os.environ.get("QZ7_BOOTED_LOG", work / "console.log"))
    sys.stderr.write(f"\nbooted gateway console: {log}\n")


@pytest.fixture
def unit(booted):
    """The unit, up; after the test its watchdog is stopped so that it resets no later test."""
    if not booted.running():
        booted.start()
    yield booted
    if booted.running():
        booted.disarm()
