# SPDX-License-Identifier: ISC
"""Verified downloads (--download): the body goes into a fresh file, which passes only when
size, CRC-32 and the vendor's signature all match what the server declared."""

import os
import re
import time
import zlib
from pathlib import Path

import pytest

from support.faults import mount_point  # noqa: F401
from support.update import DOWNLOAD, mode_of, tool, unit  # noqa: F401

FWKEY = "1234"
# Every byte value, several read blocks, and not a multiple of any block size.
COMPONENT = bytes(range(256)) * 3000 + b"tail"
CRC = zlib.crc32(COMPONENT)


def download(maintd, defs, *args, **kw):
    return tool(maintd, defs, "--download", "udscript", "--firmwarekey", FWKEY, *args, **kw)


def failed_with(r, description):
    """Status 1, nothing on standard output, and the one failure line names the error."""
    assert (r.status, r.stdout) == (1, b""), r.err
    lines = [line for line in r.err.splitlines() if "Download failed, error = " in line]
    assert len(lines) == 1, r.err
    assert lines[0].endswith("N] Download failed, error = " + description), lines[0]


def test_good_component(maintd, unit, update_server):
    comp = update_server.register_component("udscript", COMPONENT)
    r = download(maintd, unit)
    assert (r.status, r.stdout) == (0, str(CRC).encode()), r.err
    assert DOWNLOAD.read_bytes() == COMPONENT
    sig = comp.signature()
    assert (f"N] Downloaded component file, size={len(COMPONENT)}, (verified) CRC32={CRC}, "
            f"(verified, b64) Signature={sig[:20]}...") in r.err
    assert f"N] Download completed successfully, size={len(COMPONENT)}, CRC={CRC}" in r.err
    assert f"N] downloading component 'udscript' for fwkey=1234 to {DOWNLOAD}" in r.err
    assert " W] " not in r.err


@pytest.mark.parametrize("args, path, prefix", [
    (["--hexsum"], DOWNLOAD, ""),
    (["--file", "/tmp/qz7-elsewhere.bin", "--autocheck"], Path("/tmp/qz7-elsewhere.bin"), "auto-"),
])
def test_hexsum_and_target_file(maintd, unit, update_server, args, path, prefix):
    update_server.register_component("udscript", COMPONENT)
    r = download(maintd, unit, *args)
    assert r.status == 0, r.err
    if "--hexsum" in args:
        assert re.fullmatch(rb"[0-9A-F]{8}", r.stdout), r.stdout
        assert r.stdout == b"%08X" % CRC
    else:
        assert r.stdout == str(CRC).encode()
    assert path.read_bytes() == COMPONENT
    assert f"N] {prefix}downloading component 'udscript' for fwkey=1234 to {path}" in r.err


def test_hexsum_keeps_leading_zeros(maintd, unit, update_server):
    # A body whose CRC-32 is below 0x10000000: found by trying, once.
    data = next(d for d in (b"qz7-%d" % i for i in range(10000)) if zlib.crc32(d) < 0x01000000)
    update_server.register_component("udscript", data)
    r = download(maintd, unit, "--hexsum")
    assert r.stdout == b"%08X" % zlib.crc32(data) and r.stdout.startswith(b"00"), r.stdout


def sig20(comp, role):
    if role == "good":
        return comp.signature()[:20]
    return role


@pytest.mark.parametrize("knobs, description", [
    (dict(length=len(COMPONENT) + 1),
     f"file size does not match, expected: {len(COMPONENT) + 1}, actual: {len(COMPONENT)} (Error_baseClass:1)"),
    (dict(length="none"), f"file size does not match, expected: 0, actual: {len(COMPONENT)} (Error_baseClass:1)"),
    (dict(length="eof"), f"file size does not match, expected: 0, actual: {len(COMPONENT)} (Error_baseClass:1)"),
    (dict(crc32="wrong"), f"download CRC does not match, expected: {CRC ^ 1}, found: {CRC} (Error_baseClass:1)"),
    (dict(crc32=CRC + 2 ** 32), f"download CRC does not match, expected: {CRC + 2 ** 32}, found: {CRC} (Error_baseClass:1)"),
    (dict(drop_headers=["X-Content-CRC32"]), f"download CRC does not match, expected: 0, found: {CRC} (Error_baseClass:1)"),
    (dict(corrupt=True), "download CRC does not match, expected: %d, found: %d (Error_baseClass:1)"
     % (CRC, zlib.crc32(COMPONENT[:len(COMPONENT) // 2] + bytes([COMPONENT[len(COMPONENT) // 2] ^ 0xFF])
                        + COMPONENT[len(COMPONENT) // 2 + 1:]))),
    (dict(signature="bad"), None),
    (dict(signature="foreign"), None),
    (dict(signature="long"), None),
    (dict(signature="garbage"), "download signature (b64) !!not*base64!!... is invalid (Error_baseClass:1)"),
    (dict(signature="empty"), "download signature (b64) ... is invalid (Error_baseClass:1)"),
    (dict(signature="missing"), "download signature (b64) ... is invalid (Error_baseClass:1)"),
])
def test_verification_failures(maintd, unit, update_server, knobs, description):
    comp = update_server.register_component("udscript", COMPONENT, **knobs)
    r = download(maintd, unit)
    if description is None:
        served = dict(update_server.requests("download")[-1]["served"]["headers"])["X-Content-Signature"]
        if knobs["signature"] == "long":
            assert len(served) == 771
        assert served != comp.signature()
        description = f"download signature (b64) {served[:20]}... is invalid (Error_baseClass:1)"
    failed_with(r, description)
    # the file stays, with whatever arrived; the key was there, so no warning
    assert DOWNLOAD.exists()
    assert " W] " not in r.err


def test_zero_size(maintd, unit, update_server):
    update_server.register_component("udscript", b"")
    r = download(maintd, unit)
    failed_with(r, "File does not exist (zero size returned) (Error_baseClass:1)")


@pytest.mark.parametrize("key, warning", [
    (None, "W] Could not open public key PEM '{defs}qz7fwkey.pem'"),
    (b"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "W] Could not read public key from PEM"),
    (b"", "W] Could not read public key from PEM"),
    ("foreign", None),  # a valid key, but not the one that signed: no warning, just a bad signature
])
def test_key_problems_are_told_apart_from_bad_signatures(maintd, unit, update_server, sim_pki, key, warning):
    comp = update_server.register_component("udscript", COMPONENT)
    if key is None:
        unit.remove("qz7fwkey.pem")
    elif key == "foreign":
        unit.write("qz7fwkey.pem", Path(sim_pki.foreign_public_key).read_bytes())
    else:
        unit.write("qz7fwkey.pem", key)
    r = download(maintd, unit)
    failed_with(r, f"download signature (b64) {comp.signature()[:20]}... is invalid (Error_baseClass:1)")
    warnings = [line for line in r.err.splitlines() if " W] " in line]
    if warning is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and warnings[0].endswith(warning.format(defs=unit.arg)), warnings


def test_key_file_comes_from_the_definitions_directory(maintd, unit, update_server, sim_pki, tmp_path):
    comp = update_server.register_component("udscript", COMPONENT)
    # The default directory /etc/ holds no key on the gateway: the key beside the definitions counts.
    r = maintd.run(f"--defsdir={unit.arg}", "-l", "7", "--download", "udscript", "--firmwarekey", FWKEY)
    assert r.status == 0, r.err
    other = tmp_path / "other"
    other.mkdir()
    for p in unit.path.iterdir():
        if p.name != "qz7fwkey.pem":
            (other / p.name).write_bytes(p.read_bytes())
    r = maintd.run(f"--defsdir={other}", "-l", "7", "--download", "udscript", "--firmwarekey", FWKEY)
    failed_with(r, f"download signature (b64) {comp.signature()[:20]}... is invalid (Error_baseClass:1)")
    assert f"Could not open public key PEM '{other}/qz7fwkey.pem'" in r.err


@pytest.mark.parametrize("knobs, page", [
    (dict(status=503, error_body="down for maintenance\n"), b"down for maintenance\n"),
    (dict(fwkey=99), b"unknown firmware\n"),  # the server knows no such key
])
def test_error_status_leaves_the_page_in_the_file(maintd, unit, update_server, knobs, page):
    update_server.register_component("udscript", COMPONENT, **knobs)
    r = download(maintd, unit)
    status = knobs.get("status", 404)
    failed_with(r, f"HTTP non-ok status (WebError:{status})")
    assert DOWNLOAD.read_bytes() == page
    assert "Downloaded component file" not in r.err


def test_connection_lost_mid_body(maintd, unit, update_server):
    # Retried from the bytes in the file; the server answers that with an error page.
    update_server.register_component("udscript", COMPONENT, drop_after=1000, ranges=404)
    r = download(maintd, unit)
    assert (r.status, r.stdout) == (1, b"")
    assert re.search(r"W\] Download of 'udscript' broke off at 1000 of \d+ bytes: .*\(HttpComm:10002\); retry 1 of 3",
                     r.err, re.M), r.err
    failed_with(r, "HTTP non-ok status (WebError:404)")


def test_chunked_body_with_a_correct_length_header_passes(maintd, unit, update_server):
    update_server.register_component("udscript", COMPONENT, length=len(COMPONENT), framing="chunked")
    r = download(maintd, unit)
    assert (r.status, r.stdout) == (0, str(CRC).encode()), r.err


@pytest.fixture
def umask0():
    old = os.umask(0)
    yield
    os.umask(old)


def test_file_is_created_before_anything_arrives(maintd, unit, update_server, umask0):
    update_server.register_component("udscript", COMPONENT, stall_after=0, stall_seconds=3)
    DOWNLOAD.write_bytes(b"left over from before")
    p = maintd.start(f"--defsdir={unit.arg}", "--download", "udscript", "--firmwarekey", FWKEY)
    try:
        deadline = time.monotonic() + 10
        # The stale file is replaced by a new, empty one while the server still stalls.
        while not (DOWNLOAD.exists() and DOWNLOAD.stat().st_size == 0):
            assert time.monotonic() < deadline and p.poll() is None, "no fresh download file"
            time.sleep(0.01)
        assert mode_of(DOWNLOAD) == 0o660
        assert p.poll() is None
        out, err = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (p.returncode, out) == (0, str(CRC).encode()), err
    assert DOWNLOAD.read_bytes() == COMPONENT
    assert mode_of(DOWNLOAD) == 0o660


def test_mode_follows_the_umask(maintd, unit, update_server):
    update_server.register_component("udscript", COMPONENT)
    old = os.umask(0o027)
    try:
        r = download(maintd, unit)
    finally:
        os.umask(old)
    assert r.status == 0, r.err
    assert mode_of(DOWNLOAD) == 0o640


def test_planted_symlink_is_not_followed(maintd, unit, update_server):
    update_server.register_component("udscript", COMPONENT)
    victim = Path("/tmp/qz7-victim")
    victim.write_bytes(b"precious")
    DOWNLOAD.symlink_to(victim)
    r = download(maintd, unit)
    assert r.status == 0, r.err
    assert victim.read_bytes() == b"precious"
    assert not DOWNLOAD.is_symlink() and DOWNLOAD.read_bytes() == COMPONENT


@pytest.mark.parametrize("how", ["mount-point", "parent-missing"])
def test_target_that_cannot_be_created(maintd, unit, update_server, mount_point, how):
    update_server.register_component("udscript", COMPONENT)
    target = Path("/tmp/qz7-target")
    if how == "mount-point":
        mount_point(target)  # nothing can be renamed over it
    path = target if how == "mount-point" else target / "sub" / "file"
    r = download(maintd, unit, "--file", str(path))
    failed_with(r, "Cannot create download file for write (Error_baseClass:1)")
    assert "E] Cannot create download file for write" in r.err
    assert update_server.requests() == []  # nothing was asked for


def test_download_without_logging_prints_only_the_checksum(maintd, unit, update_server):
    update_server.register_component("udscript", COMPONENT)
    r = maintd.run(f"--defsdir={unit.arg}", "--download", "udscript", "--firmwarekey", FWKEY)
    assert (r.status, r.stdout, r.stderr) == (0, str(CRC).encode(), b"")
    update_server.register_component("udscript", COMPONENT, crc32="wrong")
    r = maintd.run(f"--defsdir={unit.arg}", "--download", "udscript", "--firmwarekey", FWKEY, "--hexsum")
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"")


# A key file during a key roll-over: PEM blocks one after another, any of them may verify.
BROKEN_BLOCK = b"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"


@pytest.mark.parametrize("blocks, verified, skipped", [
    (["foreign", "good"], True, []),             # old key first, firmware signed with the new one
    (["good", "foreign"], True, []),
    (["broken", "good"], True, [1]),             # an unreadable block is skipped; the others count
    (["good", "broken", "foreign"], True, [2]),
    (["foreign", "broken"], False, [2]),         # no key that verifies: the signature message
    (["broken", "broken"], False, [1, 2]),       # no readable key: fails as with one bad key
])
def test_key_file_with_several_keys(maintd, unit, update_server, sim_pki, blocks, verified, skipped):
    comp = update_server.register_component("udscript", COMPONENT)
    pem = {"good": Path(sim_pki.public_key).read_bytes(), "foreign": Path(sim_pki.foreign_public_key).read_bytes(),
           "broken": BROKEN_BLOCK}
    # Text between the blocks is no part of any.
    key = unit.write("qz7fwkey.pem", b"# maker key file\n".join(pem[b] for b in blocks))
    r = download(maintd, unit)
    warnings = [line.split(" W] ", 1)[1] for line in r.err.splitlines() if " W] " in line]
    expected = [f"Skipping public key {i} of {len(blocks)} in '{key}': not readable" for i in skipped]
    if len(skipped) == len(blocks):
        expected.append("Could not read public key from PEM")
    assert warnings == expected
    if verified:
        assert (r.status, r.stdout) == (0, str(CRC).encode()), r.err
    else:
        failed_with(r, f"download signature (b64) {comp.signature()[:20]}... is invalid (Error_baseClass:1)")
