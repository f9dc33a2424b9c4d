# SPDX-License-Identifier: ISC
"""A download started at a terminal shows one updating progress line on standard error (a
pseudo-terminal here); without a terminal, with logging on, or for a JSON command nothing of it
appears."""

import os
import re
import subprocess
import threading
import time
import zlib

import pytest

from support.update import offer, script_text, unit  # noqa: F401

MiB = 1 << 20
SIZE = 4 * MiB
STALL_AT = 1 * MiB
NAME = r"[\w.?-]+"
AMOUNT = r"\d+(?:\.\d)? (?:B|KiB|MiB)"
# One state of the line: the bytes, once the head is there of the declared size with the
# percentage, then (once measured) the rate and the time left; at the end the time taken.
LINE = re.compile(rf"(?P<name>{NAME}): (?P<bytes>{AMOUNT})(?: of (?P<size>{AMOUNT}), (?P<percent>\d+)%)?"
                  rf"(?:, {AMOUNT}/s(?:, \d+:\d\d left)?)?")
FINAL = re.compile(rf"{NAME}: 4\.0 MiB of 4\.0 MiB, 100%(?:, {AMOUNT}/s)?, received in \d+:\d\d")


class Terminal:
    """The tool with standard error on a pseudo-terminal and standard output on a pipe."""

    def __init__(self, maintd, *args):
        master, slave = os.openpty()
        self.proc = maintd.start(*args, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        self.master = master
        self.text = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:  # EIO: the last writer has closed the terminal
                break
            if not data:
                break
            with self.lock:
                self.text += data.decode("utf-8", "replace")

    def seen(self):
        with self.lock:
            return self.text

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.seen()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"{pattern!r} did not appear on the terminal: {self.seen()!r}")
            time.sleep(0.02)

    def finish(self, timeout=60):
        stdout, _ = self.proc.communicate(timeout=timeout)
        self.reader.join(timeout)
        os.close(self.master)
        return self.proc.returncode, stdout, self.seen()


def states(text):
    """The states the line showed, in order: what lies between the carriage returns, without the
    blanks that cover a longer predecessor. The terminal writes the final newline as CR LF."""
    assert text.startswith("\r") and text.endswith("\r\n") and text.count("\n") == 1, repr(text)
    return [s.rstrip(" ") for s in text[1:-2].split("\r")]


@pytest.fixture
def component(update_server, tmp_path):
    """A 4 MiB component whose transfer waits after the first MiB until the gate file exists."""
    gate = tmp_path / "gate"
    data = script_text("exit 0").encode() + b"#" * (SIZE - len(script_text("exit 0")))
    update_server.register_component("udscript", data, stall_after=STALL_AT, stall_until=str(gate))
    update_server.set_check_answer(json=offer(fwkey=4711, filesize=SIZE, crc32=zlib.crc32(data)))
    return data, gate


@pytest.mark.parametrize("mode", [
    ["--download", "udscript", "--firmwarekey", "4711"],
    ["--firmwareupgrade"],  # the upgrade's script download
])
def test_a_download_at_a_terminal_shows_one_updating_line(maintd, unit, component, mode):
    data, gate = component
    term = Terminal(maintd, "--defsdir", unit.arg, *mode)
    # Held after the first MiB: the line shows the part, its share and the time left.
    term.wait_for(r"udscript: 1\.0 MiB of 4\.0 MiB, 25%, [^\r]*/s, \d+:\d\d left")
    gate.touch()
    status, stdout, text = term.finish()
    assert status == 0, text
    assert stdout == (str(zlib.crc32(data)).encode() if "--download" in mode else b"")
    shown = states(text)
    assert FINAL.fullmatch(shown[-1]), shown
    for state in shown[:-1]:
        m = LINE.fullmatch(state)
        assert m and m["name"] == "udscript", shown
        # before the head (a slow start, under qemu) only the bytes: none yet; all of them may
        # be there a moment before the transfer has ended
        assert (m["size"], m["percent"] and int(m["percent"]) <= 100) == ("4.0 MiB", True) or \
            (m["size"], m["bytes"]) == (None, "0 B"), shown


@pytest.mark.parametrize("case", ["no terminal", "logging on", "JSON command"])
def test_nothing_of_it_without_a_terminal_with_logging_or_for_a_json_command(maintd, unit, update_server, case):
    data = script_text("exit 0").encode() + b"#" * SIZE
    update_server.register_component("udscript", data)
    download = ["--defsdir", unit.arg, "--download", "udscript", "--firmwarekey", "4711"]
    if case == "no terminal":
        r = maintd.run(*download)
        assert (r.status, r.stdout, r.stderr) == (0, str(zlib.crc32(data)).encode(), b"")
        return
    if case == "logging on":
        status, stdout, text = Terminal(maintd, *download, "--loglevel", "5").finish()
        assert (status, stdout) == (0, str(zlib.crc32(data)).encode())
        lines = text.split("\r\n")
        assert lines[-1] == "" and all(line.startswith("[") for line in lines[:-1]), text
        assert "N] Download completed successfully" in text
        return
    # updateinfo with a probe downloads the update script as well
    update_server.set_check_answer(json=offer(fwkey=4711, version="2.0", probe=True))
    status, stdout, text = Terminal(maintd, "--defsdir", unit.arg, "--json", '{"cmd":"updateinfo"}').finish()
    assert (status, text) == (0, "")
    assert stdout.startswith(b'{"result":{"version":"2.0"'), stdout
