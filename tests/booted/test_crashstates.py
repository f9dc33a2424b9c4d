# SPDX-License-Identifier: ISC
"""Every crash state of /flash that a few of the tool's writes can leave (tests/booted/crashstates.py;
bench/booted-crashstates takes every writer): old or new content, whole; the new one from the
last flush before the tool was done; mixed sets that the next run mends; a full /flash that keeps
the old content. And the table of writers held against the sources."""

import os
import re
from pathlib import Path

import pytest

from bootedunit import Unit
from crashstates import FLASH_MB, SPARE, WRITERS, Enumeration, converges, full_flash, record
from gateway import make_flash
from support.simservers import UPDATE_HOST

SRC = Path(__file__).resolve().parents[2]
# In CI: a replacement, a removal, and the update check's three files. Epochs of up to 4 writes
# are enumerated whole, larger ones by their prefixes and single lost writes.
CI_WRITERS = ["property", "alert-confirm", "check"]
CI_FULL = 4

# Every call in the tool's sources that writes, creates or removes a file, by its first argument:
# the writer of crashstates.WRITERS that covers it, or why none needs to.
CALL_SITES = {
    ("src/config/password.cpp", "replaceFile", "device::flash::userLevel"): "userlevel",
    ("src/config/remoteaccess.cpp", "removeFile", "path"): "link-disable",
    ("src/config/remoteaccess.cpp", "replaceFile", "path"): "link link-temporary",
    ("src/device/store.cpp", "replaceFile", "propertyPath(key)"): "property",
    ("src/device/store.cpp", "removeFile", "propertyPath(key)"): "property-remove",
    ("src/device/store.cpp", "mkdir", "alertDir_.c_str()"): "alert-first",
    ("src/device/store.cpp", "replaceFile", "alertPath(id)"): "alert alert-first",
    ("src/device/store.cpp", "removeFile", "alertPath(id)"): "alert-confirm",
    ("src/update/check.cpp", "replaceFile", "flash::lastAlertedVersion"): "check",
    ("src/update/check.cpp", "removeFile", "flash::nextVersion"): "check-none",
    ("src/update/check.cpp", "replaceFile", "flash::nextVersion"): "check",
    ("src/update/upgrade.cpp", "removeFile", "device::flash::nextVersion"): "upgrade",
    ("src/config/timezone.cpp", "writeFileAnew", "device::tmp::timeZone"): "/tmp",
    ("src/update/check.cpp", "createFileAnew", "tmp::probeResult"): "/tmp",
    ("src/update/check.cpp", "writeFileAnew", "tmp::webUiCheckedUpdate"): "/tmp",
    ("src/update/download.cpp", "createFileAnew", "what.path"): "/tmp (the downloads' paths are below /tmp or given)",
    ("src/device/scriptlock.cpp", "open", "path"): "/tmp (the script lock)",
    ("src/device/scriptlock.cpp", "createFileAnew", "path"): "/tmp (the script lock)",
    ("src/device/crontable.cpp", "replaceFile", "path"): "/etc/crontabs (the device's cron table, given by autocheck)",
    ("src/core/jsongateway.cpp", "open", '"/dev/null"'): "/dev/null",
    ("src/qz7utils/childprocess.cpp", "open", '"/dev/null"'): "/dev/null",
    ("src/device/watchdog.cpp", "open", "path_.c_str()"): "/dev/watchdog",
    ("src/qz7utils/digitalio.cpp", "open", "path.c_str()"): "/sys/class (pins)",
    ("src/definitions/definitions.cpp", "fopen", "path.c_str()"): "reads",
    ("src/update/signature.cpp", "fopen", "keyPath.c_str()"): "reads",
    ("src/qz7utils/jsonobject.cpp", "open", "path.c_str()"): "reads (parseFile); writeToFile has no caller in the tool",
}
# The /flash paths of device/paths.hpp that no writer of the table writes, and why.
NOT_WRITTEN = {
    "customDefinitions": "read only",
    "webUiAuthFile": "written by the firmware's web server program (qz7web -A), not by the tool",
}
CALL = re.compile(r"(?<![\w:.>])(?:::)?(replaceFile|writeFile|writeFileAnew|createFileAnew|unlink|removeFile|rename|"
                  r"renameat2?|mkdir|rmdir|mkostemp|fopen|open|creat|truncate|writeToFile)\s*\(")


def call_sites():
    """(source, call, first argument) of every file-writing call outside the file helpers."""
    found = set()
    for path in sorted((SRC / "src").rglob("*.cpp")):
        rel = path.relative_to(SRC).as_posix()
        if rel == "src/qz7utils/files.cpp":
            continue
        text = re.sub(r"//[^\n]*", "", path.read_text())
        for m in CALL.finditer(text):
            depth, j = 0, m.end()
            while j < len(text) and not (depth == 0 and text[j] in ",)"):
                depth += text[j] in "([" and 1 or text[j] in ")]" and -1 or 0
                j += 1
            found.add((rel, m.group(1), text[m.end():j].strip()))
    return found


def test_every_call_that_writes_a_file_is_in_the_table_of_writers():
    found = call_sites()
    assert found - CALL_SITES.keys() == set(), "a new writer: add it to CALL_SITES (and to crashstates.WRITERS if below /flash)"
    assert CALL_SITES.keys() - found == set(), "stale entries"
    for site, writers in CALL_SITES.items():
        if not writers.startswith("/") and writers != "reads" and not writers.startswith("reads "):
            assert all(w in WRITERS for w in writers.split()), site
    paths = (SRC / "src/device/paths.hpp").read_text()
    flash = re.search(r"namespace flash \{(.*?)\}", paths, re.S).group(1)
    written = {f for w in WRITERS.values() for f in w.files}
    for name, value in re.findall(r'constexpr const char\* (\w+) = "([^"]*)"', flash):
        if name in NOT_WRITTEN:
            continue
        rel = value.removeprefix("/flash/")
        assert any(f.startswith(rel) for f in written), f"flash::{name} ({value}) has no writer in WRITERS"


@pytest.fixture(scope="module")
def recorded(images, sim_pki, sim_update_server_session, tmp_path_factory):
    """One logging unit that ran CI_WRITERS; (unit, server, enumeration, run results)."""
    work = tmp_path_factory.mktemp("crashstates")
    make_flash(work / "flash.img", FLASH_MB, SPARE)
    (work / "flash.start").write_bytes((work / "flash.img").read_bytes())
    server = sim_update_server_session
    server.reset()
    unit = Unit(images, os.environ["QZ7_BUILD_DIR"], work / "flash.img", work,
                forwards=[(443, server.https_port)], pki=sim_pki, update_host=UPDATE_HOST,
                writelog=work / "flash.log")
    try:
        unit.start()
        results = record(unit, server, CI_WRITERS)
        enum = Enumeration(work / "flash.start", work / "flash.log", work, full=CI_FULL)
        yield unit, server, enum, results
        enum.close()
    finally:
        unit.close()
        server.reset()


@pytest.mark.parametrize("name", CI_WRITERS)
def test_every_crash_state_holds_the_old_or_the_new_content_and_the_new_one_after_done(recorded, name):
    unit, server, enum, results = recorded
    assert results[name][0] == 0, results[name]
    counts, old, new, mixes = enum.writer(name)
    assert old != new, "the operation changed nothing"
    assert counts.states > counts.epochs > 1, counts
    assert (counts.torn, counts.lost, counts.repaired) == (0, 0, 0), "\n".join(counts.findings)
    for mix in mixes:
        ok, got = converges(unit, server, name, mix, new)
        assert ok, f"{name}: from {mix!r} the next run leaves {got!r}"


# (writer, what its answer holds on a full /flash: the write error where the command reports one)
FULL = [
    ("property", b'{"result":null}'),      # write failures of properties and alerts are silent
    ("alert", b'{"result":"a1"}'),
    ("userlevel", b'"error"'),
    ("link", b'"Cannot enable remote access"'),
    ("check", b'"version":"2.0"'),        # the answer; the state files stay as they were
]


@pytest.mark.parametrize("name, answer", FULL, ids=[n for n, _ in FULL])
def test_a_full_flash_keeps_the_old_content(recorded, name, answer):
    unit, server, _, _ = recorded
    assert WRITERS[name].full_flash
    before, after, r = full_flash(unit, server, name)
    assert all(v is not None for v in before.values()), before
    assert after == before
    assert r.status == 0 and answer in r.stdout, r
