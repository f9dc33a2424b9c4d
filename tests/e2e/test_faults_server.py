# SPDX-License-Identifier: ISC
"""A broken update server: connections dropped mid-body, bodies longer or shorter than declared,
stalls, garbage and enormous heads. Each download fails with its own message, in --download, in
the upgrade (which reports it) and in the check with probing, and the update script that would
leave a marker file never runs."""

import re
import time
import zlib
from pathlib import Path

import pytest

from support.faults import reaping
from support.update import DOWNLOAD, offer, tool, unit  # noqa: F401

MARKER = Path("/tmp/qz7test-unverified-ran")
# An update script that leaves the marker the moment any shell runs it, long enough to be cut.
SCRIPT = (b"#!/bin/sh\ntouch " + bytes(MARKER) + b"\nexit 0\n"
          + b"".join(b"# padding line %06d of the update script\n" % i for i in range(2500)))
SIZE = len(SCRIPT)
CRC = zlib.crc32(SCRIPT)
PROBE_OFFER = offer(fwkey=4711, version="2.0", probe=True)


class Retried:
    """A body cut on the wire: retried once, where the server answers the range with a 503 (a
    server that ignores ranges would cut it again, three times over). The cut's own message is
    in the retry's warning; the 503 ends the download."""

    def __init__(self, cut):
        self.cut = cut


RETRY_REFUSED = "HTTP non-ok status (WebError:503)"

# knobs of the served component -> description of the download's error (text, or a pattern)
BROKEN = [
    pytest.param(dict(drop_after=1000, ranges=503),
                 Retried(f"HTTP read error: transfer closed with {SIZE - 1000} bytes remaining to read (HttpComm:10002)"),
                 id="dropped-mid-body"),
    pytest.param(dict(drop_after=0, ranges=503),
                 Retried(f"HTTP read error: transfer closed with {SIZE} bytes remaining to read (HttpComm:10002)"),
                 id="dropped-before-the-body"),
    pytest.param(dict(drop_after=SIZE // 2, drop_mode="rst", ranges=503),
                 Retried(re.compile(r"HTTP read error: .+ \(HttpComm:10002\)")), id="reset-mid-body"),
    pytest.param(dict(length=SIZE + 100, framing="raw", ranges=503),
                 Retried("HTTP read error: transfer closed with 100 bytes remaining to read (HttpComm:10002)"),
                 id="body-shorter-than-declared"),
    pytest.param(dict(length=SIZE - 100, framing="raw"),
                 f"download CRC does not match, expected: {CRC}, found: {zlib.crc32(SCRIPT[:SIZE - 100])} "
                 "(Error_baseClass:1)", id="body-longer-than-declared"),
    # A chunked body brings its own framing: what its head declared still bounds it.
    pytest.param(dict(length=SIZE - 100, framing="chunked"),
                 f"HTTP read error: body longer than its declared length of {SIZE - 100} bytes (HttpComm:10003)",
                 id="chunked-body-longer-than-declared"),
    pytest.param(dict(head_lines=["Content-Length: 7"]), "Content-Length headers disagree (HttpComm:20000)",
                 id="two-lengths-that-disagree"),
    pytest.param(dict(headers={"Content-Length": "abc"}), "Invalid Content-Length: value (HttpComm:20000)",
                 id="content-length-not-a-number"),
    pytest.param(dict(headers={"X-Content-CRC32": "garbage"}),
                 f"download CRC does not match, expected: 0, found: {CRC} (Error_baseClass:1)", id="crc-not-a-number"),
    pytest.param(dict(head_lines=["no colon in this line"]), "Header without colon (HttpComm:20000)",
                 id="header-without-colon"),
    pytest.param(dict(head_lines=["X-Odd: a\x00b"]), "Nul byte in header (HttpComm:20000)", id="nul-in-a-header"),
    pytest.param(dict(status_line="HTTP/1.1 abc"), "Unsupported HTTP version in response (HttpComm:20000)",
                 id="status-not-a-number"),
    pytest.param(dict(status_line="HTTP/1.1 2000 OK"), "Unsupported response code in HTTP response (HttpComm:20000)",
                 id="status-out-of-range"),
    pytest.param(dict(status_line="\x16\x03\x01 garbage"), "Received HTTP/0.9 when not allowed (HttpComm:20000)",
                 id="no-http-at-all"),
    pytest.param(dict(head_padding=2_000_000), re.compile(r"Too large response headers: \d+ > \d+ \(HttpComm:20000\)"),
                 id="2-MB-head"),
    pytest.param(dict(head_lines=["X-Long: " + "l" * 200_000]), re.compile(r".+ \(HttpComm:20000\)"),
                 id="200-kB-header-line"),
]


def matches(description, expected):
    if isinstance(expected, Retried):
        return description == RETRY_REFUSED
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(description) is not None
    return description == expected


def failure_line(err, prefix):
    found = [line.split(prefix, 1)[1] for line in err.splitlines() if prefix in line]
    assert len(found) == 1, err[-3000:]
    return found[0]


def retry_reasons(err):
    return re.findall(r"W\] Download of 'udscript' broke off at \d+ of \d+ bytes: (.*); retry 1 of 3 in [\d.]+ s$",
                      err, re.M)


def assert_retried(err, expected):
    """One retry, after the cut the case expects; none for the other cases."""
    reasons = retry_reasons(err)
    if isinstance(expected, Retried):
        assert len(reasons) == 1 and matches(reasons[0], expected.cut), err[-3000:]
    else:
        assert reasons == [], err[-3000:]


@pytest.mark.parametrize("knobs, expected", BROKEN)
def test_broken_download_fails_with_its_message_and_nothing_runs(maintd, unit, update_server, knobs, expected):
    update_server.set_check_answer(json=PROBE_OFFER)
    update_server.register_component("udscript", SCRIPT, **knobs)

    r = tool(maintd, unit, "--download", "udscript", "--firmwarekey", "4711")
    assert (r.status, r.stdout) == (1, b""), r.err
    description = failure_line(r.err, "N] Download failed, error = ")
    assert matches(description, expected), description
    assert_retried(r.err, expected)

    # The upgrade fails with the same error and reports it (the last one, after a retry); the
    # script never ran.
    r = tool(maintd, unit, "--firmwareupgrade")
    assert r.status == 0, r.err
    assert failure_line(r.err, "E] Application: Upgrade failed: ") == description
    assert_retried(r.err, expected)
    reports = update_server.requests("report")
    assert [q["json"]["error"] for q in reports] == [description]

    # The check with probing ends with status 1 and prints nothing.
    r = tool(maintd, unit, "--checkforupdate", "--autocheck")
    assert (r.status, r.stdout) == (1, b""), r.err
    assert_retried(r.err, expected)
    assert "maintainance script" not in r.err
    assert not MARKER.exists()


# Odd heads that leave the three declared values alone: the download is verified and used.
HARMLESS = [
    pytest.param(dict(head_lines=["X-Odd: \x01\x02\u00ff\u00fe"]), id="binary-bytes-in-another-header"),
    pytest.param(dict(head_lines=[": no name"]), id="header-without-name"),
    pytest.param(dict(head_padding=200_000), id="200-kB-head"),
    pytest.param(dict(drop_headers=["Content-Length", "X-Content-CRC32", "X-Content-Signature"],
                      head_lines=[f"content-length: {SIZE}", f"x-content-crc32: {CRC}", "SIG"]),
                 id="lower-case-names"),
]


@pytest.mark.parametrize("knobs", HARMLESS)
def test_odd_heads_that_declare_the_right_values_pass(maintd, unit, update_server, knobs):
    update_server.set_check_answer(json=PROBE_OFFER)
    comp = update_server.register_component("udscript", SCRIPT)
    knobs = dict(knobs, head_lines=[line if line != "SIG" else "x-content-signature: " + comp.signature()
                                    for line in knobs.get("head_lines", [])])
    update_server.register_component("udscript", SCRIPT, **knobs)
    r = tool(maintd, unit, "--download", "udscript", "--firmwarekey", "4711")
    assert (r.status, r.stdout) == (0, str(CRC).encode()), r.err
    assert DOWNLOAD.read_bytes() == SCRIPT
    # verified, so the probe runs it
    r = tool(maintd, unit, "--checkforupdate")
    assert r.status == 0, r.err
    assert MARKER.exists()


@pytest.mark.slow
def test_stalled_server_is_given_up_after_the_wait_limit(maintd, unit, update_server, tmp_path):
    # The tool sets no read timeout for update traffic: the HTTP client's own limit of 30 s for
    # each wait (connecting, the head, every pause in the body) ends a stall. All stalls run at once.
    update_server.set_check_answer(json=PROBE_OFFER)
    # A body that stalls is retried: the retry meets a 503, which ends it.
    update_server.register_component("udscript", SCRIPT, stall_after=SIZE // 2, stall_seconds=45, ranges=503)
    update_server.register_component("headonly", SCRIPT, stall_after=0, stall_seconds=45, ranges=503)
    # The first report is held until the test ends (a server that never answers in time); later
    # ones are answered at once.
    release = tmp_path / "release"
    update_server.set_report_answers(update_server.answer(json={"result": "ok"}, hold_until=str(release)),
                                     update_server.answer(json={"result": "ok"}))
    t0 = time.monotonic()
    # Its report is the first one the server sees: the upgrade's comes only after its own 30 s wait.
    report = maintd.start(f"--defsdir={unit.arg}", "-l", "7", "--reporterror", "stalled")
    runs = {
        "report": report,
        # Targets of their own: two downloads to one path would race for it.
        "body": maintd.start(f"--defsdir={unit.arg}", "-l", "7", "--download", "udscript", "--firmwarekey", "1",
                             "--file", "/tmp/qz7test-body"),
        "head": maintd.start(f"--defsdir={unit.arg}", "-l", "7", "--download", "headonly", "--firmwarekey", "1",
                             "--file", "/tmp/qz7test-head"),
        "upgrade": maintd.start(f"--defsdir={unit.arg}", "-l", "7", "--firmwareupgrade"),
    }
    results = {}
    for name, p in runs.items():
        with reaping(p):
            out, err = p.communicate(timeout=120)
            results[name] = (p.returncode, out, err.decode("utf-8", "replace"))
    elapsed = time.monotonic() - t0
    assert results["report"][:2] == (1, b""), results["report"][2]
    assert "Timeout waiting for the response (HttpComm:20000)" in results["report"][2]
    for name in ("body", "head"):
        status, out, err = results[name]
        assert (status, out) == (1, b""), err
        assert failure_line(err, "N] Download failed, error = ") == RETRY_REFUSED
        assert f"broke off at {0 if name == 'head' else SIZE // 2} of {SIZE} bytes: " \
               "HTTP read error: timeout (HttpComm:10002); retry 1 of 3" in err
    status, _, err = results["upgrade"]
    assert status == 0, err
    assert failure_line(err, "E] Application: Upgrade failed: ") == RETRY_REFUSED
    assert retry_reasons(err) == ["HTTP read error: timeout (HttpComm:10002)"]
    assert not MARKER.exists()
    # Ended by the limit: had they waited out the server's 45 s, the bodies would have arrived whole.
    assert elapsed >= 30, elapsed
    release.touch()  # the held report goes out to nobody


def test_an_answer_beyond_a_mebibyte_is_not_taken(maintd, unit, update_server):
    update_server.set_check_answer(raw='{"response": null, "padding": "' + "p" * (2 << 20) + '"}')
    r = tool(maintd, unit, "--checkforupdate")
    assert (r.status, r.stdout) == (1, b""), r.err[-2000:]
    assert "E] ud service request error: HTTP read error: body longer than 1048576 bytes (HttpComm:10003)" in r.err


def test_a_script_beyond_its_announced_size_is_cut_off_and_removed(maintd, unit, update_server):
    # No length in its head: the size the check answer announced is its bound.
    update_server.set_check_answer(json=offer(fwkey=4711, version="2.0", filesize=100, probe=True))
    update_server.register_component("udscript", SCRIPT + b"#" * 5000, length="none")
    r = tool(maintd, unit, "--checkforupdate")
    assert (r.status, r.stdout) == (1, b""), r.err
    assert "HTTP read error: body longer than 100 bytes (HttpComm:10003)" in r.err
    assert not Path("/tmp/qz7uds.sh").exists()
    assert not MARKER.exists()


# ---- the ceiling holds for every body, and what was cut off is gone

CEILING = 64 * 1024 * 1024


@pytest.fixture
def big_component(update_server):
    """A component 4 KiB beyond the ceiling (sparse: it costs the server's tmpfs nothing)."""
    path = update_server.data_dir / "big.bin"
    with open(path, "wb") as f:
        f.truncate(CEILING + 4096)
    return path


# An honest Content-Length, and one beyond 32 bits (which a 32-bit size_t would take for the
# short body's own length) before a chunked body.
@pytest.mark.parametrize("honest", [True, False], ids=["honest", "beyond-32-bits"])
def test_a_declared_length_beyond_the_ceiling_is_refused_at_the_head(maintd, unit, update_server, big_component,
                                                                    honest):
    if honest:
        update_server.register_component("udscript", path=big_component)
    else:
        update_server.register_component("udscript", SCRIPT, length=SIZE + 2 ** 32)
    r = tool(maintd, unit, "--download", "udscript", "--firmwarekey", "4711")
    assert (r.status, r.stdout) == (1, b""), r.err
    assert failure_line(r.err, "N] Download failed, error = ") == \
        f"HTTP read error: body longer than {CEILING} bytes (HttpComm:10003)"
    assert not DOWNLOAD.exists()


@pytest.mark.parametrize("filesize", [-1, 0, CEILING + 1])
def test_an_unusable_announced_size_leaves_the_ceiling_as_the_bound(maintd, unit, update_server, big_component,
                                                                   filesize):
    update_server.set_check_answer(json=offer(fwkey=4711, version="2.0", filesize=filesize, probe=True))
    update_server.register_component("udscript", path=big_component, length="none")
    r = tool(maintd, unit, "--checkforupdate", level=5)
    assert (r.status, r.stdout) == (1, b""), r.err[-2000:]
    assert f"HTTP read error: body longer than {CEILING} bytes (HttpComm:10003)" in r.err
    assert not Path("/tmp/qz7uds.sh").exists()


@pytest.mark.parametrize("knobs", [dict(drop_after=1000), dict(drop_after=SIZE // 2, drop_mode="rst")],
                         ids=["dropped", "reset"])
def test_a_body_cut_off_in_transfer_is_removed(maintd, unit, update_server, knobs):
    # The cut is retried once; the answer to the range does not continue the body, which ends it.
    update_server.register_component("udscript", SCRIPT, ranges="answer", range_headers={"X-Content-CRC32": "1"},
                                     **knobs)
    r = tool(maintd, unit, "--download", "udscript", "--firmwarekey", "4711")
    assert (r.status, r.stdout) == (1, b""), r.err
    assert [reason[-len("(HttpComm:10002)"):] for reason in retry_reasons(r.err)] == ["(HttpComm:10002)"]
    assert failure_line(r.err, "N] Download failed, error = ") == \
        "Resume refused: X-Content-CRC32 changed (HttpComm:10004)"
    assert not DOWNLOAD.exists()


def test_a_declared_length_stays_the_servers_word_for_its_body(maintd, unit, update_server):
    # The check answer announced less; the download's own head is what frames its body.
    update_server.set_check_answer(json=offer(fwkey=4711, version="2.0", filesize=100, probe=True))
    update_server.register_component("udscript", SCRIPT)
    r = tool(maintd, unit, "--checkforupdate")
    assert r.status == 0, r.err
    assert MARKER.exists()
