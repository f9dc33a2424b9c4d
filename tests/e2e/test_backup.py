# SPDX-License-Identifier: ISC
"""Configuration backup and restore: the download stream of configbackup, the checks of
configrestoreprep against the archive's definitions, and configrestoreapply."""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import _mount_types, inside_gateway

# What the web front end reads before the archive: two marker bytes with their header lines.
HEADER = re.compile(rb"\A\x03application/octet-stream\r\n"
                    rb"\x08Content-Disposition: attachment;filename=([^\r\n]*)\r\n")
ARCHIVE = b"\x1f\x8b\x08\x00QZ7CFG\x00\xff\xfe\r\n\x03\x08binary tail\n\x00"

DEVICE_GTIN = "2007124000020"        # the demo unit is a Home Controller 2 ...
DEVICE_SERIAL = "17970262"           # ... with the MAC 00:40:9d:12:34:56


def cmd(name, **data):
    return {"cmd": name, "data": data}


def error(code, message):
    return json.dumps({"error": {"code": code, "message": message}}, separators=(",", ":")).encode() + b"\n"


def answer_of(result):
    assert result.status == 0, result.err
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and result.stdout.endswith(b"\n"), result.stdout
    return json.loads(lines[0])


def unit_hostname(maintd, sim):
    r = maintd.run(f"--defsdir={sim.defs}/", "--defs")
    return re.search(r"^UNIT_HOSTNAME='(.*)'$", r.out, re.M).group(1)


def minutes(start, end):
    """The local times "%Y-%m-%d_%H.%M" of a run between the two Unix times (shorter than a minute)."""
    return {time.strftime("%Y-%m-%d_%H.%M", time.localtime(t)) for t in (start, end)}


@contextlib.contextmanager
def shell_unavailable(gateway):
    """While inside, /bin/sh is a file that cannot be executed (in the gateway's /usr/bin overlay)."""
    sh = Path("/usr/bin/sh")
    usrbin = next((fs for mp, fs in _mount_types() if mp == "/usr/bin"), None)
    if not inside_gateway() or usrbin != "overlay":
        pytest.fail("shell_unavailable: /usr/bin is not the gateway's overlay; refusing to touch it")
    target = os.readlink(sh)
    dud = gateway.state / "not-a-shell"
    dud.write_text("no shell here\n")
    dud.chmod(0o644)
    sh.unlink()
    sh.symlink_to(dud)
    try:
        yield
    finally:
        sh.unlink()
        sh.symlink_to(target)


# A fake script that prints "<pid> <comm>" for itself and each ancestor: the tool's pid must be
# among them without running the tool any more, or the tool did not replace itself.
ANCESTRY = r'''p=$$
while [ "$p" -gt 1 ]; do
  echo "$p $(cat /proc/$p/comm)"
  p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)
done
'''


def ancestry(text):
    return {int(pid): comm for pid, comm in (line.split(" ", 1) for line in text.splitlines())}


# ---- configbackup

def test_backup_stream_is_markers_headers_and_the_archive_byte_for_byte(json_command, maintd, sim, gateway):
    gateway.fake("qz7configbackup", stdout=ARCHIVE)
    host = unit_hostname(maintd, sim)
    start = time.time()
    r = json_command({"cmd": "configbackup"})
    end = time.time()
    assert r.status == 0, r.err
    m = HEADER.match(r.stdout)
    assert m, r.stdout
    assert r.stdout[m.end():] == ARCHIVE
    name = m.group(1).decode()
    assert name in {f"{host}_{t}.qz7cfg" for t in minutes(start, end)}
    assert re.fullmatch(r"hc2_17970262_\d{4}-\d\d-\d\d_\d\d\.\d\d\.qz7cfg", name)
    assert [c.argv for c in gateway.calls("qz7configbackup")] == [[]]


def test_backup_script_inherits_no_descriptor_above_2_and_sets_the_exit_status(maintd, sim, gateway, tmp_path):
    flag = tmp_path / "fd-state"
    read_end, write_end = os.pipe()
    inherited = os.dup2(write_end, 17)     # a descriptor the tool was started with
    os.close(write_end)
    gateway.fake("qz7configbackup", script=f"""
if [ -e /proc/$$/fd/{inherited} ]; then echo open >{flag}; else echo closed >{flag}; fi
printf archive
exit 3
""")
    try:
        p = maintd.start(f"--defsdir={sim.defs}/", "--json", '{"cmd":"configbackup"}', pass_fds=(inherited,))
    finally:
        os.close(inherited)
    out, err = p.communicate(timeout=30)
    os.close(read_end)
    assert flag.read_text() == "closed\n"
    assert HEADER.match(out) and out.endswith(b"\r\narchive"), out
    assert p.returncode == 3, err


def test_backup_that_cannot_start_the_shell_answers_with_an_error_after_the_headers(json_command, gateway):
    gateway.fake("qz7configbackup", stdout=ARCHIVE)
    with shell_unavailable(gateway):
        r = json_command({"cmd": "configbackup"})
    assert r.status == 0
    m = HEADER.match(r.stdout)
    assert m, r.stdout
    assert r.stdout[m.end():] == error(1, "Cannot exec backup script")
    assert gateway.calls("qz7configbackup") == []


# ---- configrestoreprep

@pytest.fixture
def archive(gateway, tmp_path):
    """The restore script's preparation phase: prints an extraction directory (with white space
    around it) whose qz7defs the test writes with archive.defs(text)."""
    class Archive:
        dir = tmp_path / "extracted"

        def defs(self, text):
            (self.dir / "qz7defs").write_text(text)

    a = Archive()
    a.dir.mkdir()
    gateway.fake("qz7configrestore", stdout=f"\n  {a.dir}\t\n")
    return a


def prepare(json_command, defs, path="/tmp/upload.qz7cfg"):
    return json_command({"cmd": "configrestoreprep", "uploadedfile": path}, defs=defs)


def archive_defs(gtin=DEVICE_GTIN, serial=DEVICE_SERIAL, version="1.6.2.41", model="Home Controller 2",
                 time_="2024-03-03 14:05:00"):
    lines = ["# written by the backup script"]
    for name, value in (("PRODUCT_GTIN", gtin), ("PRODUCT_MODEL", f'"{model}"'), ("UNIT_SERIALNO", serial),
                        ("FIRMWARE_VERSION", version), ("STATUS_TIME", f"'{time_}'")):
        if value is not None:
            lines.append(f"{name}={value}")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("device_version,defs,different_model,different_serial,old_firmware", [
    ("1.6.2.41", archive_defs(), False, False, False),
    ("1.6.2.41", archive_defs(gtin="2007124000037"), True, False, False),
    ("1.6.2.41", archive_defs(gtin=DEVICE_GTIN + " "), True, False, False),     # exact comparison
    ("1.6.2.41", archive_defs(gtin=None), True, False, False),                   # missing counts as empty
    ("1.6.2.41", archive_defs(serial="17970263"), False, True, False),
    ("1.6.2.41", archive_defs(gtin="1", serial="2", version="9"), True, True, True),
    # firmware: the archive's newer, older or the same
    ("1.6.2.41", archive_defs(version="1.6.2.42"), False, False, True),
    ("1.6.2.41", archive_defs(version="1.6.2.40"), False, False, False),
    ("1.6.2.41", archive_defs(version="1.6.2.41"), False, False, False),
    # places do not carry: 1.10 is 11,000,000 and newer than 1.9.99.999 (10,999,999) ...
    ("1.9.99.999", archive_defs(version="1.10"), False, False, True),
    ("1.10", archive_defs(version="1.9.99.999"), False, False, False),
    # ... and 1.100 gives the same number as 2.0
    ("1.100", archive_defs(version="2.0"), False, False, False),
    ("2.0", archive_defs(version="1.100"), False, False, False),
    ("1.0.1.0", archive_defs(version="1.0.0.1500"), False, False, True),
    # only the first four parts count
    ("1.2.3.4", archive_defs(version="1.2.3.4.9"), False, False, False),
    ("1.2.3.4.9", archive_defs(version="1.2.3.5.0"), False, False, True),
    # parts read by atoi: a non-numeric part is 0, a numeric prefix counts
    ("1.6.2.41", archive_defs(version="1.6.2rc.50"), False, False, True),
    ("1.6.x.41", archive_defs(version="1.6.0.40"), False, False, False),
    ("1.6.2.41", archive_defs(version=None), False, False, False),
    # a part beyond int is the nearest int on every C library, not wrapped (4294967297 as 1)
    ("1.6.2.41", archive_defs(version="4294967297.0"), False, False, True),
    ("4294967296", archive_defs(version="0.1"), False, False, False),
])
def test_restore_preparation_compares_the_archive_with_the_unit(json_command, defsdir, archive, gateway,
                                                                device_version, defs, different_model,
                                                                different_serial, old_firmware):
    defsdir.write("qz7version", device_version + "\n")
    archive.defs(defs)
    result = answer_of(prepare(json_command, defsdir))["result"]
    assert list(result) == ["gtin", "model", "serial", "version", "time", "oldarchive", "differentmodel",
                            "differentserial", "oldfirmware"]
    stored = dict(re.findall(r"^(\w+)=(.*)$", defs, re.M))
    assert result["gtin"] == stored.get("PRODUCT_GTIN", "")
    assert result["model"] == "Home Controller 2"
    assert result["serial"] == stored.get("UNIT_SERIALNO", "")
    assert result["version"] == stored.get("FIRMWARE_VERSION", "")
    assert result["time"] == "2024-03-03 14:05:00"
    assert (result["oldarchive"], result["differentmodel"], result["differentserial"], result["oldfirmware"]) == \
        (False, different_model, different_serial, old_firmware)
    assert [c.argv for c in gateway.calls("qz7configrestore")] == [["--prepare", "/tmp/upload.qz7cfg"]]


@pytest.mark.parametrize("defs", [None, "", "# only a comment\n\n", "no assignment here\n"])
def test_an_archive_without_usable_qz7defs_is_an_old_archive(json_command, defsdir, archive, defs):
    defsdir.write("qz7version", "0.1\n")    # older than anything: still no comparison
    if defs is not None:
        archive.defs(defs)
    r = prepare(json_command, defsdir, "/tmp/old.tgz")
    assert r.stdout == (b'{"result":{"gtin":"","model":"","serial":"","version":"","time":"",'
                        b'"oldarchive":true,"differentmodel":false,"differentserial":false,"oldfirmware":false}}\n')
    assert r.status == 0


def test_restore_preparation_logs_its_steps(json_command, defsdir, archive):
    r = json_command({"cmd": "configrestoreprep", "uploadedfile": "/tmp/old.tgz"}, "--loglevel=5", defs=defsdir)
    assert re.search(r"^\[[^]]+ N\] .*calling config restore script \(preparation phase\)$", r.err, re.M), r.err
    assert re.search(r"^\[[^]]+ W\] .*old config archive, does not have qz7defs$", r.err, re.M), r.err
    assert answer_of(r)["result"]["oldarchive"] is True


def huge_defs(path):
    with open(path, "wb") as f:  # valid lines, but more than any unit's definitions
        f.write(archive_defs().encode() + b"# " + b"x" * (256 << 10) + b"\n")


@pytest.mark.parametrize("plant, reason", [
    (os.mkfifo, "not a regular file"),                              # would hang the reader
    (lambda p: p.symlink_to("/dev/zero"), "not a regular file"),    # would fill the memory
    (lambda p: p.mkdir(), "not a regular file"),
    (huge_defs, "larger than 262144 bytes"),
], ids=["fifo", "link-to-dev-zero", "directory", "too-large"])
def test_restore_preparation_takes_only_a_bounded_regular_qz7defs(json_command, defsdir, archive, plant, reason):
    plant(archive.dir / "qz7defs")
    r = json_command({"cmd": "configrestoreprep", "uploadedfile": "/tmp/x.qz7cfg"}, "-l", "3", defs=defsdir)
    assert (r.stdout, r.status) == (error(1, f"Cannot read qz7defs of the archive: {reason}"), 0), r.err
    assert f"E] Application: config preparation failed: Cannot read qz7defs of the archive: {reason}" in r.err


@contextlib.contextmanager
def bound_over(node, path):
    """While inside, the device node `node` is bind-mounted over the file `path` below the gateway's /tmp."""
    path = Path(path)
    if not inside_gateway() or next((fs for mp, fs in _mount_types() if mp == "/tmp"), None) != "tmpfs" \
            or Path("/tmp") not in path.parents:
        pytest.fail(f"bound_over: {path} is not below the gateway's /tmp; refusing to mount anything")
    path.touch()
    subprocess.run(["mount", "--bind", node, str(path)], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", str(path)], check=True)


# Stays in the tool's session, in the tool's process group, and notes the signals it gets.
STAYER = """import os, signal, sys, time
def note(name):
    with open(sys.argv[1], "a") as f:
        f.write(name + "\\n")
signal.signal(signal.SIGHUP, lambda *_: note("HUP"))
signal.signal(signal.SIGTERM, lambda *_: (note("TERM"), sys.exit(0)))
os.setpgid(0, os.getsid(0))
with open(sys.argv[2], "w") as f:
    f.write(str(os.getpid()))
while True:
    time.sleep(1)
"""


def test_a_terminal_as_qz7defs_does_not_become_the_tools_terminal(maintd, defsdir, archive, gateway, tmp_path):
    # A session leader without a terminal that opens one without O_NOCTTY makes it its own: when
    # it ends, the kernel hangs up the terminal's process group (the tool's, which the stayer
    # joined), as it would the web server's or a script's there.
    stayer, signals, ready = tmp_path / "stayer.py", tmp_path / "signals", tmp_path / "stayer.pid"
    stayer.write_text(STAYER)
    gateway.fake("qz7configrestore", stdout="", script=(
        f"{sys.executable} {stayer} {signals} {ready} </dev/null >/dev/null 2>&1 &\n"
        f"i=0; while [ ! -s {ready} ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i + 1)); done\n"
        f"echo {archive.dir}\n"))
    master, slave = os.openpty()
    try:
        with bound_over(os.ttyname(slave), archive.dir / "qz7defs"):
            p = maintd.start(f"--defsdir={defsdir.arg}", "--json",
                             json.dumps({"cmd": "configrestoreprep", "uploadedfile": "/tmp/x.qz7cfg"}),
                             start_new_session=True)
            out, err = p.communicate(timeout=30)
        assert (p.returncode, out) == (0, error(1, "Cannot read qz7defs of the archive: not a regular file")), err
        # Every signal the tool's end brought is there before a later one.
        os.kill(int(ready.read_text()), signal.SIGTERM)
        deadline = time.monotonic() + 10
        while "TERM" not in (signals.read_text() if signals.exists() else ""):
            assert time.monotonic() < deadline, "the stayer noted no SIGTERM"
            time.sleep(0.01)
        assert signals.read_text() == "TERM\n"
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("path", [
    "/tmp/up\0load.qz7cfg",
    "\0",
    "/tmp/x\0'; touch /tmp/qz7-injected; echo '",
])
def test_an_uploaded_path_with_a_nul_reaches_no_shell(json_command, defsdir, archive, gateway, path):
    archive.defs(archive_defs())
    r = prepare(json_command, defsdir, path)
    assert (r.stdout, r.status) == (error(1, "'uploadedfile' holds a NUL character"), 0)
    assert r.stderr == b""
    assert gateway.calls("qz7configrestore") == []
    assert not Path("/tmp/qz7-injected").exists()


@pytest.mark.parametrize("path", [
    "/tmp/up load/it's a backup.qz7cfg",
    "/tmp/x'; touch /tmp/qz7-injected; echo '",
    "/tmp/$(touch /tmp/qz7-injected)`touch /tmp/qz7-injected`\"\\*",
    "-n",
    "",
])
def test_uploaded_path_reaches_the_script_as_one_argument(json_command, defsdir, archive, gateway, path):
    archive.defs(archive_defs())
    answer_of(prepare(json_command, defsdir, path))
    assert [c.argv for c in gateway.calls("qz7configrestore")] == [["--prepare", path]]
    assert not Path("/tmp/qz7-injected").exists()


@pytest.mark.parametrize("request_", [
    {"cmd": "configrestoreprep"},
    {"cmd": "configrestoreprep", "uploadedfile": None},
    # read from the request itself, never from the parameters
    {"cmd": "configrestoreprep", "data": {"uploadedfile": "/tmp/upload.qz7cfg"}},
    {"cmd": "configrestoreprep", "uri_params": {"uploadedfile": "/tmp/upload.qz7cfg"}},
])
def test_restore_preparation_needs_the_uploaded_file(json_command, gateway, request_):
    r = json_command(request_)
    assert (r.stdout, r.status) == (error(1, "missing 'uploadedfile' param"), 0)
    assert gateway.calls("qz7configrestore") == []


@pytest.mark.parametrize("status,stdout,answer,logged", [
    # status 1: the script explains why, and that is the message
    (1, "\n  archive is damaged: bad checksum \n\n", error(1, "archive is damaged: bad checksum"),
     "archive is damaged: bad checksum (Error_baseClass:1)"),
    (1, "", error(1, ""), "Error (Error_baseClass:1)"),
    # any other status is passed on as the exit status error; the output is not the message
    (2, "unpacking failed\n", error(2, ""), "Error (ExecError:2)"),
    (127, "", error(127, ""), "Error (ExecError:127)"),
])
def test_failed_restore_preparation(json_command, gateway, status, stdout, answer, logged):
    gateway.fake("qz7configrestore", stdout=stdout, status=status)
    r = json_command({"cmd": "configrestoreprep", "uploadedfile": "/tmp/upload.qz7cfg"}, "--loglevel=3")
    assert (r.stdout, r.status) == (answer, 0)
    assert re.search(r"^\[[^]]+ E\] .*config preparation failed: " + re.escape(logged) + "$", r.err, re.M), r.err


# ---- configrestoreapply

@pytest.mark.parametrize("mode,passed", [(0, "0"), (3, "3"), ("2", "2"), ("0x1", "1"), (1.9, "1")])
def test_restore_apply_replaces_the_tool_by_the_script(maintd, sim, gateway, mode, passed):
    gateway.fake("qz7configrestore", script=ANCESTRY + 'echo "applied $*"\nexit 4\n')
    p = maintd.start(f"--defsdir={sim.defs}/", "--json", json.dumps(cmd("configrestoreapply", mode=mode)))
    out, err = p.communicate(timeout=30)
    text = out.decode()
    assert text.endswith(f"applied --apply {passed}\n"), text
    chain = ancestry(text[:text.rindex("applied")])
    assert p.pid in chain and chain[p.pid] != "qz7maintd", chain
    assert "qz7maintd" not in chain.values()
    assert p.returncode == 4, err
    assert [c.argv for c in gateway.calls("qz7configrestore")] == [["--apply", passed]]


@pytest.mark.parametrize("data", [{"mode": 4}, {"mode": -1}, {"mode": None}, {}, {"mode": "0x10"},
                                  {"mode": 2**32}])
def test_restore_apply_refuses_a_missing_or_wrong_mode(json_command, gateway, data):
    r = json_command({"cmd": "configrestoreapply", "data": data})
    assert (r.stdout, r.status) == (error(1, "missing or wrong 'mode'"), 0)
    assert gateway.calls("qz7configrestore") == []


def test_restore_apply_that_cannot_start_the_shell_answers_with_an_error(json_command, gateway):
    with shell_unavailable(gateway):
        r = json_command(cmd("configrestoreapply", mode=1))
    assert (r.stdout, r.status) == (error(1, "Cannot exec restore apply script"), 0)
    assert gateway.calls("qz7configrestore") == []
