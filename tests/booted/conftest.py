# SPDX-License-Identifier: ISC
"""Fixtures of the booted gateway's tests: one armhf unit on the real kernel (sim/booted), booted
once for the session and booted again only where a test reset, powered off or cut it. They run
inside the simulated gateway (sim/run), whose network namespace holds the test servers the
unit's restricted network reaches."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SRC / "sim" / "booted"), str(SRC / "tests" / "e2e")]

from bootedunit import NBSP, Unit, messages  # noqa: E402,F401
from gateway import make_flash  # noqa: E402
from support.simservers import UPDATE_HOST, UpdateServer, sim_pki, sim_update_server_session, update_server  # noqa: E402,F401

FATAL_TIMEOUT = 30    # what the fatal state arms the watchdog with


def pytest_collection_modifyitems(config, items):
    # The fatal state's test judges what its own unit did meanwhile: it comes last.
    items.sort(key=lambda item: item.module.__name__ == "test_fatal")
    if os.environ.get("QZ7_SIM") == "1":
        return
    skip = pytest.mark.skip(reason="run the booted suite through sim/run (make test-booted)")
    for item in items:
        item.add_marker(skip)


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
                forwards=[(443, sim_update_server_session.https_port)], pki=sim_pki,
                update_host=UPDATE_HOST)
    yield unit
    unit.close()
    # Beside the images, where the host sees it after the run.
    log = images.parent / "console.log"
    shutil.copyfile(work / "console.log", log)
    sys.stderr.write(f"\nbooted gateway console: {log}\n")


@pytest.fixture
def unit(booted):
    """The unit, up; after the test its watchdog is stopped so that it resets no later test."""
    if not booted.running():
        booted.start()
    yield booted
    if booted.running():
        booted.disarm()


class FatalRun:
    """A second unit, with an update server of its own, driven into the fatal state."""

    def __init__(self, images, pki, work):
        self.server = UpdateServer(work / "server", pki, port=0).start()
        make_flash(work / "flash.img")
        self.unit = Unit(images, os.environ["QZ7_BUILD_DIR"], work / "flash.img", work,
                         forwards=[(443, self.server.https_port)], pki=pki, update_host=UPDATE_HOST)

    def begin(self):
        self.server.set_check_answer(json={"response": dict(fwkey=4711, version="2.0", filesize=100, crc32=5)})
        self.server.register_component("udscript", data=b"#!/bin/sh\nexit 99\n")
        self.unit.start()
        self.line, self.event = self.unit.marks()
        self.leds = self.unit.leds().__enter__()
        self.pid = self.unit.check("setsid qz7maintd -l 2 --firmwareupgrade </dev/null >/dev/null "
                                   "2>/tmp/qz7test-fatal & echo $!").strip()
        self.unit.until("grep -q 'Fatal: upgrade failed' /tmp/qz7test-fatal", timeout=60)
        self.armed = time.monotonic()

    def close(self):
        self.unit.close()
        self.server.stop()
        shutil.copyfile(self.unit.workdir / "console.log", self.unit.images.parent / "console-fatal.log")


@pytest.fixture(scope="session", autouse=True)
def fatal(request, images, sim_pki, tmp_path_factory):
    """Started with the session when the fatal state's test is among those collected."""
    if not any(item.module.__name__ == "test_fatal" for item in request.session.items):
        yield None
        return
    run = FatalRun(images, sim_pki, tmp_path_factory.mktemp("fatal"))
    try:
        run.begin()
        yield run
    finally:
        run.close()
