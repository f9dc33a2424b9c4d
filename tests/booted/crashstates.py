# SPDX-License-Identifier: ISC
"""Every crash state of /flash that a write of the tool can leave, from the log of the booted
unit's block writes (qemu's blklogwrites, sim/booted/writelog.py).

One boot records every writer: the unit starts on a fresh /flash whose writes are logged, and
for each writer its earlier state is written and synced, then a mark, its operation, a mark once
the tool has exited ("done"), a sync and a mark. Marks are sectors written beyond the file
system's end without a flush (tests/e2e/helpers/logmark.c), so each lies in the log after every
write that completed before it.

A crash state is what the disk holds after a power cut: everything up to a flush, and of the
writes logged after it (up to the next flush) any subset, since a disk may lose or reorder what
it was not told to flush (qemu logs a write when the disk has it and a flush when it has ended,
so a write that completed while a flush ran counts as flushed by it). Each epoch's subsets are
enumerated whole up to `full` writes; a larger epoch gives every prefix and every state with one
write lost. Each state is a copy of the image at the writer's first mark with the writes
applied, e2fsck's journal replay, then `e2fsck -fy`, which must find nothing to repair but the
superblock's free counts, and the writer's files read with debugfs.

Judged per state: each file holds its content before the operation or after it (torn: any
other, an empty or a partial one); from the last flush before "done" on, the content after it
(lost after done: any other). Files a writer writes together may mix old and new where the
next run of the same operation, on those contents, leaves what an uncut run leaves.
"""
import itertools
import json
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from writelog import WriteLog

FLASH_MB = 16
SPARE = 64                                   # sectors for marks, beyond the file system
MARKS_FROM = FLASH_MB << 11                  # the first of them
SUPER_COUNTS = re.compile(r"Free (blocks|inodes) count wrong \(\d+, counted=\d+\)\.")
LOGMARK = "/qz7/build/tests/e2e/helpers/qz7logmark"
# A value over two blocks of the file system: a torn write shows as one block of it.
VALUE = "V=$(head -c 6000 /dev/zero | tr '\\0' v)"


def _json(value):
    return json.dumps(value, separators=(",", ":"))


def json_cmd(cmd, data):
    """The tool's --json call as a guest shell command; "@V@" in a text stands for the big value."""
    text = _json({"cmd": cmd, "data": data})
    return f'{VALUE}; qz7maintd --json "' + text.replace('"', '\\"').replace("@V@", "${V}") + '"'


def offer(version):
    return {"response": dict(fwkey=4711, version=version, filesize=100, crc32=5, feed="prod",
                             releasenotes="Faster.")}


@dataclass
class Writer:
    files: list          # what it writes, below /flash
    prepare: str         # the state before: a command run (and synced) before the log's part for it
    run: str             # the operation
    answers: tuple = (None, None)   # the update server's check answer for prepare and for run
    full_flash: bool = True         # it writes content (a removal needs no free block)
    after: str = ":"                # back to the unit the next writer expects


# Every file the tool writes below /flash, by the operation that writes it (the call sites are
# held against the sources by test_crashstates.py).
WRITERS = {
    "property": Writer(["qz7_property_cut"],
                       json_cmd("property", {"key": "Cut", "value": "@V@a"}),
                       json_cmd("property", {"key": "Cut", "value": "@V@b"})),
    "property-remove": Writer(["qz7_property_gone"],
                              json_cmd("property", {"key": "gone", "value": "@V@"}),
                              json_cmd("property", {"key": "gone", "value": None}), full_flash=False),
    "alert-first": Writer(["qz7alerts/alert_first"],
                          "rm -rf /flash/qz7alerts",
                          json_cmd("alert", {"new": {"type": "note", "text": "@V@", "id": "first"}})),
    "alert": Writer(["qz7alerts/alert_a1"],
                    json_cmd("alert", {"new": {"type": "note", "text": "@V@a", "id": "a1"}}),
                    json_cmd("alert", {"new": {"type": "note", "text": "@V@b", "id": "a1"}})),
    "alert-confirm": Writer(["qz7alerts/alert_seen"],
                            json_cmd("alert", {"new": {"type": "note", "text": "@V@", "id": "seen"}}),
                            json_cmd("alert", {"confirm": "seen"}), full_flash=False),
    "userlevel": Writer(["qz7userlevel"],
                        json_cmd("userlevel", {"level": 2}), json_cmd("userlevel", {"level": 7})),
    "link": Writer(["kite.cfg"],
                   json_cmd("remoteaccess", {"expires": 0, "website": False, "ssh": False}),
                   json_cmd("remoteaccess", {"expires": 0, "website": False, "ssh": True})),
    "link-temporary": Writer(["tempkite.cfg"],
                             json_cmd("remoteaccess", {"expires": 3600, "website": False, "ssh": True}),
                             json_cmd("remoteaccess", {"expires": 7200, "website": False, "ssh": True})),
    "link-disable": Writer(["kite.cfg"],
                           json_cmd("remoteaccess", {"expires": 0, "website": False, "ssh": True}),
                           json_cmd("remoteaccess", {"expires": 0, "disable": True}), full_flash=False),
    # the next version, the new-version alert and the last alerted version, in that order
    "check": Writer(["qz7nextversion", "qz7alerts/alert_newversion", "qz7lastalertedversion"],
                    "qz7maintd --checkforupdate --autocheck", "qz7maintd --checkforupdate --autocheck",
                    answers=(offer("1.9"), offer("2.0"))),
    "check-none": Writer(["qz7nextversion"],
                         "qz7maintd --checkforupdate", "qz7maintd --checkforupdate",
                         answers=(offer("2.0"), {"response": None}), full_flash=False),
    "upgrade": Writer(["qz7nextversion"],
                      "qz7maintd --checkforupdate", "qz7maintd --firmwareupgrade",
                      answers=(offer("2.0"), {"response": None}), full_flash=False,
                      after="sv -w 30 start /etc/service/* >/dev/null"),
}


@dataclass
class Counts:
    entries: int = 0        # log entries between the writer's first and last mark
    epochs: int = 0         # flushes there, plus the epoch the writer began in
    largest: int = 0        # writes in its largest epoch
    states: int = 0
    torn: int = 0
    lost: int = 0           # after "done"
    repaired: int = 0
    leftovers: int = 0      # states with a temporary file of the writer's left beside its files
    mixes: int = 0          # mixed old/new sets of files, each run again
    findings: list = field(default_factory=list)


def mark(unit, text):
    n = unit.next_mark = getattr(unit, "next_mark", 0) + 1
    assert n < SPARE, "more marks than spare sectors"
    return f"{LOGMARK} /dev/vda {MARKS_FROM + n} '{text}'"


def record(unit, server, names):
    """Runs every writer of `names` on the logging unit; {name: (status, stdout)} of its run."""
    results = {}
    for name in names:
        w = WRITERS[name]
        if w.answers[0] is not None:
            server.set_check_answer(json=w.answers[0])
        unit.check(f"{w.prepare} >/dev/null; sync; {mark(unit, f'begin {name}')}")
        if w.answers[1] is not None:
            server.set_check_answer(json=w.answers[1])
        r = unit.sh(f"{w.run} 2>/dev/null; s=$?; {mark(unit, f'done {name}')} || exit 99; exit $s")
        assert r.status != 99, f"{name}: no mark"
        results[name] = (r.status, r.stdout)
        unit.check(f"sync; {mark(unit, f'end {name}')}; {w.after}")
    return results


def subsets(n, full):
    if n <= full:
        for k in range(n + 1):
            yield from itertools.combinations(range(n), k)
        return
    for k in range(n + 1):
        yield tuple(range(k))
    for lost in range(n):
        yield tuple(i for i in range(n) if i != lost)


class Enumeration:
    def __init__(self, flash_start, logpath, workdir, full=6):
        self.log = WriteLog(logpath)
        self.start = Path(flash_start)
        self.work = Path(tempfile.mkdtemp(dir=workdir, prefix="states-"))
        self.full = full
        self.marks = {}
        for e in self.log.entries:
            if e.sector >= MARKS_FROM:
                self.marks[self.log.payload(e)[:512].rstrip(b"\0").decode()] = e.index

    def _image(self, name, applied):
        img = self.work / name
        shutil.copyfile(self.base, img)
        with open(img, "r+b") as f:
            self.log.apply(f, [self.log.entries[i] for i in applied])
        return img

    def _check(self, img):
        """(repaired, fsck output): journal replay alone, then a forced check that may fix only the
        superblock's free block and inode counts (ext4 keeps those in the group descriptors and
        writes the superblock's only now and then; a mount recounts them, and e2fsck -p fixes
        them without a word)."""
        subprocess.run(["e2fsck", "-E", "journal_only", "-y", str(img)], capture_output=True)
        r = subprocess.run(["e2fsck", "-fy", str(img)], capture_output=True, text=True)
        output = r.stdout + r.stderr
        lines = [line.strip() for line in output.splitlines() if line.strip()]
        fixes = [lines[i - 1] if i else "" for i, line in enumerate(lines) if line.endswith("? yes")]
        allowed = fixes and all(SUPER_COUNTS.fullmatch(f) for f in fixes)
        return r.returncode != 0 and not (r.returncode == 1 and allowed), output

    def _read(self, img, files):
        """{file: bytes or None} read by debugfs, and the names in their directories."""
        out = self.work / "read"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        dirs = sorted({str(Path("/" + f).parent) for f in files})
        cmds = "".join(f"dump /{f} {out}/{i}\n" for i, f in enumerate(files))
        cmds += "".join(f"ls -p {d}\n" for d in dirs)
        r = subprocess.run(["debugfs", "-f", "-", str(img)], input=cmds, capture_output=True, text=True)
        names = [line.split("/")[5] for line in r.stdout.splitlines() if line.startswith("/") and line.count("/") >= 6]
        contents = {}
        for i, f in enumerate(files):
            p = out / str(i)
            contents[f] = p.read_bytes() if p.exists() else None
        return contents, names

    def writer(self, name):
        """Counts and the mixed sets of contents (for `converges`) of one writer's crash states."""
        w = WRITERS[name]
        begin, done, end = (self.marks[f"{m} {name}"] for m in ("begin", "done", "end"))
        entries = self.log.entries
        # The image at the first mark: everything before it was synced.
        self.base = self.work / "base"
        shutil.copyfile(self.start, self.base)
        with open(self.base, "r+b") as f:
            self.log.apply(f, [e for e in entries[:begin] if e.sector < MARKS_FROM])
        span = [e for e in entries[begin + 1:end] if e.sector < MARKS_FROM]
        c = Counts(entries=len(span))
        # Epochs: [first mark or flush, writes up to the next flush)
        epochs, current = [], (begin, [])
        for e in span:
            if e.flush:
                epochs.append(current)
                current = (e.index, [])
            elif e.sectors:
                current[1].append(e.index)
        epochs.append(current)
        c.epochs = len(epochs)
        c.largest = max(len(writes) for _, writes in epochs)
        durable_from = max([begin] + [e.index for e in span if e.flush and e.index < done])
        old = self._state_files(w, [])
        new = self._state_files(w, [e.index for e in span if e.sectors])
        seen, mixes = set(), set()
        before = []
        for start, writes in epochs:
            for subset in subsets(len(writes), self.full):
                applied = tuple(before + [writes[i] for i in subset])
                if applied in seen:
                    continue
                seen.add(applied)
                c.states += 1
                img = self._image("state", applied)
                repaired, output = self._check(img)
                contents, names = self._read(img, w.files)
                if repaired:
                    c.repaired += 1
                    c.findings.append(f"{name}: state {c.states} needed repair:\n{output}")
                torn = [f for f in w.files if contents[f] not in (old[f], new[f])]
                if torn:
                    c.torn += 1
                    c.findings.append(f"{name}: state {c.states} torn: " +
                                      ", ".join(f"{f} {(contents[f] or b'')[:40]!r}" for f in torn))
                if start >= durable_from and any(contents[f] != new[f] for f in w.files):
                    c.lost += 1
                    c.findings.append(f"{name}: state {c.states} (epoch from entry {start}, done at {done}) "
                                      f"lost after done: " + ", ".join(f for f in w.files if contents[f] != new[f]))
                bases = {Path(f).name for f in w.files}
                if any(n.startswith(".") and n not in (".", "..") and any(n[1:].startswith(b) for b in bases)
                       for n in names):
                    c.leftovers += 1
                mix = tuple(contents[f] for f in w.files)
                if not torn and mix not in (tuple(old.values()), tuple(new.values())):
                    mixes.add(mix)
            before += writes
        c.mixes = len(mixes)
        return c, old, new, sorted(mixes, key=repr)

    def _state_files(self, w, applied):
        img = self._image("edge", applied)
        self._check(img)
        return self._read(img, w.files)[0]

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def put_files(unit, files, contents):
    """Puts the contents (None: absent) at the files below /flash of the running unit."""
    for f, data in zip(files, contents):
        if data is None:
            unit.check(f"rm -f /flash/{f}")
        else:
            unit.check(f"mkdir -p $(dirname /flash/{f})")
            unit.put(f"/flash/{f}", data)


def converges(unit, server, name, mix, new):
    """Whether the writer's operation, run on the files of a mixed crash state, leaves the files
    an uncut run leaves. Returns the contents it left."""
    w = WRITERS[name]
    put_files(unit, w.files, mix)
    if w.answers[1] is not None:
        server.set_check_answer(json=w.answers[1])
    unit.check(f"{w.run} >/dev/null 2>&1; sync")
    got = tuple(unit.sh(f"cat /flash/{f}").stdout if unit.sh(f"[ -e /flash/{f} ]").status == 0 else None
                for f in w.files)
    return got == tuple(new[f] for f in w.files), got


def full_flash(unit, server, name):
    """The writer on a /flash without a free block: (its files before, after, the run's result)."""
    w = WRITERS[name]
    if w.answers[0] is not None:
        server.set_check_answer(json=w.answers[0])
    unit.check(f"{w.prepare} >/dev/null 2>&1; sync")
    before = read_files(unit, w.files)
    # root's reserved blocks too: the tool runs as root
    unit.sh("dd if=/dev/zero of=/flash/qz7test-fill bs=4096 2>/dev/null; sync; "
            "dd if=/dev/zero of=/flash/qz7test-fill2 bs=1024 2>/dev/null; sync")
    if w.answers[1] is not None:
        server.set_check_answer(json=w.answers[1])
    r = unit.sh(f"{w.run}")
    after = read_files(unit, w.files)
    unit.check("rm -f /flash/qz7test-fill /flash/qz7test-fill2; sync")
    return before, after, r


def read_files(unit, files):
    out = {}
    for f in files:
        r = unit.sh(f"cat /flash/{f}")
        out[f] = r.stdout if r.status == 0 else None
    return out
