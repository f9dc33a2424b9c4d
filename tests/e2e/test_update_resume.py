# SPDX-License-Identifier: ISC
"""A component body cut on the wire is asked for again from the bytes in the file: resumed where
the server answers the range with a 206 that continues the first answer, started over where it
sends the whole body again, failed where the answer does not fit; HTTP errors never retried."""

import os
import re
import zlib

import pytest

from support.update import DOWNLOAD, tool, unit  # noqa: F401

FWKEY = "1234"
# Several of the client's write blocks, and not a multiple of any.
COMPONENT = bytes((i * 2654435761 >> 13) & 0xFF for i in range(700_001))
SIZE = len(COMPONENT)
CRC = zlib.crc32(COMPONENT)
HALF = SIZE // 2


def download(maintd, defs, *args, **kw):
    return tool(maintd, defs, "--download", "udscript", "--firmwarekey", FWKEY, *args, **kw)


def retry_lines(err):
    return re.findall(r"W\] Download of 'udscript' broke off at (\d+) of (\d+) bytes: (.*); retry (\d) of 3 in "
                      r"(\d+\.\d) s$", err, re.M)


def failure(r):
    lines = [line.split("Download failed, error = ", 1)[1] for line in r.err.splitlines()
             if "Download failed, error = " in line]
    assert (r.status, r.stdout, len(lines)) == (1, b"", 1), r.err[-3000:]
    return lines[0]


def cut_reason(remaining):
    return f"HTTP read error: transfer closed with {remaining} bytes remaining to read (HttpComm:10002)"


@pytest.mark.parametrize("ranges, drop_mode", [("answer", "fin"), ("answer", "rst"), ("ignore", "fin")])
def test_a_cut_body_ends_verified(maintd, unit, update_server, ranges, drop_mode):
    update_server.register_component("udscript", COMPONENT, cuts=[HALF], ranges=ranges, drop_mode=drop_mode)
    r = download(maintd, unit)
    assert (r.status, r.stdout) == (0, str(CRC).encode()), r.err[-3000:]
    assert DOWNLOAD.read_bytes() == COMPONENT
    [(at, total, reason, n, wait)] = retry_lines(r.err)
    at = int(at)
    assert (int(total), n) == (SIZE, "1"), r.err
    assert 0.5 <= float(wait) <= 2.0
    if drop_mode == "fin":
        # Everything that came before the cut was kept.
        assert at == HALF and reason == cut_reason(SIZE - HALF)
    else:
        # A reset throws away what the client had not read yet.
        assert 0 < at <= HALF
    first, again = update_server.requests("download")
    assert "range" not in first and again["range"] == f"bytes={at}-"
    assert first["json"] == again["json"]  # the same request body
    if ranges == "answer":
        # Not a byte more than the missing ones was sent again.
        assert (again["served"]["status"], again["served"]["start"]) == (206, at)
        assert ("Content-Range", f"bytes {at}-{SIZE - 1}/{SIZE}") in map(tuple, again["served"]["headers"])
        assert "sent 'udscript' whole again" not in r.err
    else:
        assert (again["served"]["status"], again["served"]["start"]) == (200, 0)
        assert "N] The server sent 'udscript' whole again" in r.err
    assert f"N] Downloaded component file, size={SIZE}, (verified) CRC32={CRC}" in r.err


# Another body of the same name, as a server has it once the file was replaced between attempts.
REPLACEMENT = bytes((i * 40503 >> 7) & 0xFF for i in range(SIZE + 1000))


@pytest.mark.parametrize("validator, replaced, if_range, retry_status", [
    ("etag", False, "first", 206),           # the same file: the range continues it
    ("etag", True, "first", 200),            # a file replaced since: it comes whole and anew
    ("last-modified", False, "first", 206),  # no ETag: the date ties the range to the body
    ("last-modified", True, "first", 200),
    ("weak-etag", False, None, 206),         # a weak tag may not be sent, nor a date beside it
])
def test_a_retry_asks_for_the_rest_of_the_same_file_only(maintd, unit, update_server, validator, replaced, if_range,
                                                        retry_status):
    knobs = dict(cuts=[HALF], ranges="answer", validator=validator)
    expected = COMPONENT
    if replaced:
        replacement = update_server.data_dir / "udscript-replaced.bin"
        replacement.write_bytes(REPLACEMENT)
        # A later modification time, as a replaced file has.
        stamp = os.stat(update_server.data_dir).st_mtime
        os.utime(replacement, (stamp + 3600, stamp + 3600))
        knobs["replaced_by"] = str(replacement)
        expected = REPLACEMENT
    update_server.register_component("udscript", COMPONENT, **knobs)
    r = download(maintd, unit)
    assert (r.status, r.stdout) == (0, str(zlib.crc32(expected)).encode()), r.err[-3000:]
    assert DOWNLOAD.read_bytes() == expected
    first, again = update_server.requests("download")
    name = "Last-Modified" if validator == "last-modified" else "ETag"
    sent = dict(map(tuple, first["served"]["headers"]))[name]
    assert "if_range" not in first and again.get("if_range") == (sent if if_range == "first" else None)
    assert (again["range"], again["served"]["status"]) == (f"bytes={HALF}-", retry_status)
    assert ("N] The server sent 'udscript' whole again" in r.err) == (retry_status == 200)


# An answer to the range that does not continue the first body: the download fails at once.
NOT_CONTINUING = [
    pytest.param(dict(range_headers={"X-Content-CRC32": "1"}), "X-Content-CRC32 changed", id="other-crc"),
    pytest.param(dict(range_headers={"X-Content-Signature": "AAAA"}), "X-Content-Signature changed",
                 id="other-signature"),
    pytest.param(dict(range_headers={"Content-Range": f"bytes {HALF}-{SIZE}/{SIZE + 1}"}),
                 f"expected bytes {HALF}-{SIZE - 1}/{SIZE}, got bytes {HALF}-{SIZE}/{SIZE + 1}",
                 id="other-total"),
    pytest.param(dict(range_headers={"Content-Range": f"bytes 0-{SIZE - 1}/{SIZE}"}),
                 f"expected bytes {HALF}-{SIZE - 1}/{SIZE}, got bytes 0-{SIZE - 1}/{SIZE}",
                 id="other-start"),
    pytest.param(dict(drop_headers=["Content-Range"]), f"expected bytes {HALF}-{SIZE - 1}/{SIZE}, got no Content-Range",
                 id="no-content-range"),
]


@pytest.mark.parametrize("knobs, why", NOT_CONTINUING)
def test_a_partial_answer_that_does_not_continue_the_body_fails(maintd, unit, update_server, knobs, why):
    update_server.register_component("udscript", COMPONENT, cuts=[HALF], ranges="answer", **knobs)
    r = download(maintd, unit)
    assert failure(r) == f"Resume refused: {why} (HttpComm:10004)"
    assert len(retry_lines(r.err)) == 1 and len(update_server.requests("download")) == 2
    assert "Downloaded component file" not in r.err
    assert not DOWNLOAD.exists()


def test_a_refused_resume_of_the_largest_component_says_what_was_expected(maintd, unit, update_server):
    # 64 MiB, the ceiling of a component: the longest ranges there are, whole in the 99 characters.
    size = 64 * 1024 * 1024
    half = size // 2
    update_server.register_component("udscript", bytes(range(256)) * (size // 256), cuts=[half], ranges="answer",
                                     range_headers={"Content-Range": f"bytes 0-{size - 1}/{size}"})
    r = download(maintd, unit, timeout=60)
    assert failure(r) == (f"Resume refused: expected bytes {half}-{size - 1}/{size}, got bytes 0-{size - 1}/{size}"
                          " (HttpComm:10004)")
    assert not DOWNLOAD.exists()


@pytest.mark.parametrize("cut, knobs", [
    (HALF, dict(ranges=503)),                              # the retry meets an HTTP error: never retried
    (SIZE - 16, dict(ranges=500)),                         # its error page is no part of the body
    (HALF, dict(ranges="answer", corrupt=HALF + 10)),      # a verification failure is never retried
])
def test_errors_after_a_retry_are_not_retried_and_leave_no_file(maintd, unit, update_server, cut, knobs):
    update_server.register_component("udscript", COMPONENT, cuts=[cut], **knobs)
    r = download(maintd, unit)
    description = failure(r)
    if "corrupt" in knobs:
        assert description.startswith(f"download CRC does not match, expected: {CRC}, found: ")
    else:
        assert description == f"HTTP non-ok status (WebError:{knobs['ranges']})"
    assert len(retry_lines(r.err)) == 1 and len(update_server.requests("download")) == 2
    # Pieces of two answers are neither a component nor the first answer's error page.
    assert not DOWNLOAD.exists()


def test_a_body_without_a_declared_length_is_not_retried(maintd, unit, update_server):
    # Nobody could tell such a body complete: it fails as it always did.
    update_server.register_component("udscript", COMPONENT, length="none", cuts=[HALF], ranges="answer")
    r = download(maintd, unit)
    assert failure(r).endswith("(HttpComm:10002)")
    assert retry_lines(r.err) == [] and len(update_server.requests("download")) == 1


@pytest.mark.slow
def test_four_cuts_in_a_row_fail_with_the_last_one(maintd, unit, update_server):
    cuts = [100_000, 200_000, 300_000, 400_000]
    update_server.register_component("udscript", COMPONENT, cuts=cuts, ranges="answer")
    r = download(maintd, unit, timeout=60)
    assert failure(r) == cut_reason(SIZE - cuts[-1])
    lines = retry_lines(r.err)
    assert [(int(at), n) for at, _, _, n, _ in lines] == [(100_000, "1"), (200_000, "2"), (300_000, "3")]
    assert [reason for _, _, reason, _, _ in lines] == [cut_reason(SIZE - c) for c in cuts[:3]]
    for (_, _, _, _, wait), base in zip(lines, (1, 4, 15)):
        assert base / 2 <= float(wait) <= base * 2
    ranges = [q.get("range") for q in update_server.requests("download")]
    assert ranges == [None, "bytes=100000-", "bytes=200000-", "bytes=300000-"]
