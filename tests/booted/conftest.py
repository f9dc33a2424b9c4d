"""Fixtures of the booted gateway's tests: one armhf unit on the real kernel (sim/booted), booted
once for the session and booted again only where a test reset, powered off or cut it. They run
inside the simulated gateway (sim/run), whose network namespace holds the test servers the
unit's restricted network reaches."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SRC / "sim" / "booted"), str(SRC / "tests" / "e2e")]

from bootedunit import NBSP, Unit, messages  # noqa: E402,F401
from gateway import make_flash  # noqa: E402
from simservers import UPDATE_HOST, sim_pki, sim_update_server_session, update_server  # noqa: E402,F401


def pytest_collection_modifyitems(config, items):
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
