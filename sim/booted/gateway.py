# SPDX-License-Identifier: ISC
"""The booted gateway: the armhf build on Debian's armmp kernel in qemu-system-arm (virt board).

One `Gateway` is one unit: its /flash is an ext4 disk image that outlives each qemu process,
so a unit can be rebooted, powered off or cut from power and booted again from the same disk.
The host talks to the guest's agent (sim/booted/rootfs/sbin/qz7agent) on the serial console and
watches qemu's own events (reset, shutdown) on its QMP socket.

The guest reaches the network only through the forwards given: qemu's user network is
restricted, and each forward leads a guest address to a port on the host's loopback (run it in
a network namespace of its own, such as the simulated gateway's).
"""
import base64
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

MACHINE = ["-nodefaults", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "1", "-m", "256"]
# Every wait has a bound: a boot that hangs fails the test instead of the suite.
BOOT_TIMEOUT = float(os.environ.get("QZ7_BOOT_TIMEOUT", "120"))
COMMAND_TIMEOUT = 120.0
# Where the guest finds the host: qemu's user network, its gateway address's neighbour.
HOST_ADDRESS = "10.0.2.100"


# How often an answer broken by another writer on the console is asked for again.
RESENDS = 8


class GatewayError(AssertionError):
    pass


WRAP = 76     # base64's line length


class _Answer:
    """An answer pieced together from its numbered lines, over one or more sendings."""

    def __init__(self, rid):
        self.rid = rid
        self.got = {"o": {}, "e": {}}
        # from the tag to the line's end: what another writer left before the tag is no matter
        self.line = re.compile(rf"@@([oe]) {rid} (\d+) ([A-Za-z0-9+/=]*)$")

    def take(self, lines):
        """Takes the whole lines of a sending, the last one its end; returns the lines still
        missing as the agent names them (["o3", "e1"]), or None when the end came through broken."""
        end = lines[-1]
        fields = end[end.index(f"@@S {self.rid} "):].split()[2:]
        if len(fields) != 5 or not all(f.isdigit() for f in fields[:3]) or \
                not all(re.fullmatch(r"[0-9a-f]{32}", f) for f in fields[3:]):
            return None
        self.status = int(fields[0])
        self.sizes = {"o": int(fields[1]), "e": int(fields[2])}
        self.sums = {"o": fields[3], "e": fields[4]}
        for line in lines[:-1]:
            m = self.line.search(line)
            if m and len(m.group(3)) == self._length(m.group(1), int(m.group(2))):
                self.got[m.group(1)][int(m.group(2))] = m.group(3)
        return [f"{s}{n}" for s in "oe" for n in range(1, self._count(s) + 1) if n not in self.got[s]]

    def _count(self, s):
        return -(-4 * -(-self.sizes[s] // 3) // WRAP)

    def _length(self, s, n):
        count = self._count(s)
        if not 1 <= n <= count:
            return -1
        return WRAP if n < count else 4 * -(-self.sizes[s] // 3) - WRAP * (count - 1)

    def result(self):
        """Result once the sums match; None (and nothing kept) otherwise."""
        data = {s: base64.b64decode("".join(self.got[s][n] for n in sorted(self.got[s]))) for s in "oe"}
        if any(hashlib.md5(data[s]).hexdigest() != self.sums[s] for s in "oe"):
            self.got = {"o": {}, "e": {}}
            return None
        return Result(self.status, data["o"], data["e"])


class Result:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def make_flash(path, size_mb=32, spare_sectors=0):
    """A fresh, empty ext4 /flash of `size_mb`; `spare_sectors` of 512 bytes beyond it on the disk
    take the marks of a write log (tests/booted/crashstates.py). Inode tables and journal are
    written in full here: the kernel's lazy initialisation would otherwise keep writing them in
    the background after each mount."""
    with open(path, "wb") as f:
        f.truncate((size_mb << 20) + spare_sectors * 512)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "flash", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                    str(path), f"{size_mb << 10}k"], check=True)


def fsck(path):
    """e2fsck's forced check after a cut: the journal replayed, then nothing may need repair.
    Returns (status, output); status 0 is a clean file system."""
    replay = subprocess.run(["e2fsck", "-p", str(path)], capture_output=True, text=True)
    check = subprocess.run(["e2fsck", "-fn", str(path)], capture_output=True, text=True)
    return max(replay.returncode, check.returncode), replay.stdout + replay.stderr + check.stdout + check.stderr


class Gateway:
    def __init__(self, images, build, flash, workdir, forwards=(), writelog=None):
        self.images, self.build, self.flash = Path(images), Path(build), Path(flash)
        # Where qemu's blklogwrites driver logs every write to /flash (sim/booted/writelog.py),
        # started anew at each start; None: no log.
        self.writelog = writelog
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.forwards = list(forwards)   # (guest port, host port) on HOST_ADDRESS / 127.0.0.1
        self.proc = None
        self.log = open(self.workdir / "console.log", "ab")
        self.cond = threading.Condition()
        self.lines = []        # console lines of the running qemu
        self.events = []       # (monotonic time, QMP event) of the running qemu
        self.boot = 0          # the guest's boot counter at its last start
        self.next_id = 1

    # ---- qemu's life ------------------------------------------------------------------------------

    def start(self):
        """Starts qemu and waits for the agent; returns the boot counter on /flash."""
        assert self.proc is None or self.proc.poll() is not None, "qemu is running already"
        qmp = self.workdir / "qmp.sock"
        qmp.unlink(missing_ok=True)
        # A forward to a program runs it for each connection (one to a socket takes one connection only).
        relay = Path(__file__).resolve().parent / "relay"
        fwd = "".join(f",guestfwd=tcp:{HOST_ADDRESS}:{g}-cmd:{relay} {h}" for g, h in self.forwards)
        cmd = ["qemu-system-arm", *MACHINE, "-display", "none", "-serial", "stdio",
               "-qmp", f"unix:{qmp},server=on,wait=off",
               "-kernel", str(self.images / "vmlinuz"), "-initrd", str(self.images / "initrd"),
               "-dtb", str(self.images / "gateway.dtb"),
               "-append", "console=ttyAMA0 quiet loglevel=3 panic=-1",
               *self._flash_drive(),
               "-fsdev", f"local,id=build,path={self.build},security_model=none,readonly=on",
               "-device", "virtio-9p-device,fsdev=build,mount_tag=qz7build",
               "-fsdev", "local,id=armlib,path=/usr/lib/arm-linux-gnueabihf,security_model=none,readonly=on",
               "-device", "virtio-9p-device,fsdev=armlib,mount_tag=qz7armlib",
               "-netdev", f"user,id=net,restrict=on,ipv6=off{fwd}",
               "-device", "virtio-net-device,netdev=net,mac=00:40:9d:12:34:56"]
        with self.cond:
            self.lines, self.events = [], []
        self.log.write(f"==== qemu starts at {time.strftime('%H:%M:%S')}\n".encode())
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.reader = threading.Thread(target=self._read_console, args=(self.proc,), daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 10
        while not qmp.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise GatewayError(f"qemu did not start: {self.console_tail()}")
            time.sleep(0.02)
        s = socket.socket(socket.AF_UNIX)
        s.connect(str(qmp))
        s.sendall(b'{"execute":"qmp_capabilities"}\n')
        threading.Thread(target=self._read_qmp, args=(s,), daemon=True).start()
        return self.wait_ready()

    def wait_ready(self, timeout=BOOT_TIMEOUT, since=0):
        """Waits for the agent's first line after console line `since`; the boot counter."""
        line = self.wait_line(lambda l: re.search(r"@@READY \d+$", l), timeout, since=since, what="the boot")
        self.boot = int(line.split()[-1])
        return self.boot

    def _flash_drive(self):
        if self.writelog is None:
            return ["-drive", f"if=none,id=flash,file={self.flash},format=raw,cache=writeback",
                    "-device", "virtio-blk-device,drive=flash"]
        Path(self.writelog).unlink(missing_ok=True)
        Path(self.writelog).touch()
        return ["-blockdev", f"driver=file,filename={self.flash},node-name=flashfile",
                "-blockdev", f"driver=file,filename={self.writelog},node-name=flashlog",
                "-blockdev", "driver=blklogwrites,node-name=flash,file=flashfile,log=flashlog,log-sector-size=512",
                "-device", "virtio-blk-device,drive=flash"]

    def _read_console(self, proc):
        buf = b""
        while True:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            self.log.write(chunk)
            self.log.flush()
            buf += chunk
            *done, buf = buf.split(b"\n")
            if done:
                with self.cond:
                    self.lines += [l.rstrip(b"\r").decode("utf-8", "replace") for l in done]
                    self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _read_qmp(self, s):
        f = s.makefile("rb")
        for raw in f:
            msg = json.loads(raw)
            if "event" in msg:
                with self.cond:
                    self.events.append((time.monotonic(), msg))
                    self.cond.notify_all()
                self.log.write(f"==== qmp {msg['event']} {json.dumps(msg.get('data'))}\n".encode())

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def cut(self):
        """A power cut: qemu ends at once; what the guest had not yet written is gone."""
        if self.running():
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        # every console line qemu passed on before it ended is in `lines` from here on
        self.reader.join(10)
        self.log.write(b"\n==== power cut\n")

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise GatewayError(f"qemu still runs after {timeout} s: {self.console_tail()}")

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.cut()
        self.log.close()

    # ---- waiting ---------------------------------------------------------------------------------

    def wait_line(self, match, timeout, since=0, what="a console line"):
        """The first console line from index `since` on that `match` accepts."""
        return self.lines[self.wait_index(match, timeout, since, what)]

    def wait_index(self, match, timeout, since=0, what="a console line"):
        """The index of the first console line from `since` on that `match` accepts."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = since
            while True:
                while i < len(self.lines):
                    if match(self.lines[i]):
                        return i
                    i += 1
                if self.proc.poll() is not None and i >= len(self.lines):
                    raise GatewayError(f"qemu ended ({self.proc.returncode}) waiting for {what}: {self.console_tail()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise GatewayError(f"no {what} within {timeout} s: {self.console_tail()}")
                self.cond.wait(min(left, 0.5))

    def wait_event(self, names, timeout, since=0):
        """The first QMP event named in `names` from index `since` on: (monotonic time, event)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, e in self.events[since:]:
                    if e["event"] in names:
                        return t, e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise GatewayError(f"no {'/'.join(names)} within {timeout} s: {self.console_tail()}")
                self.cond.wait(min(left, 0.5))

    def marks(self):
        """Where the console and the event list stand now, for waits on what follows."""
        with self.cond:
            return len(self.lines), len(self.events)

    def console_tail(self, n=30):
        with self.cond:
            return "\n".join(self.lines[-n:])

    # ---- the agent ------------------------------------------------------------------------------

    def send(self, script):
        """Hands the agent a script without waiting; returns its id and the console mark."""
        data = base64.b64encode(script.encode()).decode()
        assert len(data) < 4000, "the console takes lines below 4 KiB: split the script"
        rid = self.next_id
        self.next_id += 1
        mark, _ = self.marks()
        self.proc.stdin.write(f"{rid} {data}\n".encode())
        self.proc.stdin.flush()
        return rid, mark

    def collect(self, rid, mark, timeout=COMMAND_TIMEOUT):
        """The answer to request `rid`, from console line `mark` on. Lines of others (the kernel's,
        a script's on /dev/console) are passed over; lines that one of them broke are asked for
        again."""
        answer = _Answer(rid)
        for attempt in range(RESENDS + 1):
            end = self.wait_index(lambda l: f"@@S {rid} " in l, timeout, since=mark,
                                  what=f"the end of request {rid}")
            with self.cond:
                lines = self.lines[mark:end + 1]
            missing = answer.take(lines)
            if missing == []:
                result = answer.result()
                if result is not None:
                    return result
            # a broken end, or sums that do not match: all of it again
            wanted = " ".join(missing[:200]) if missing else ""
            self.log.write(f"\n==== request {rid}: asked again for {wanted or 'all of it'}\n".encode())
            mark = end + 1
            self.proc.stdin.write(f"R {rid} {wanted}\n".encode())
            self.proc.stdin.flush()
        raise GatewayError(f"request {rid}: no whole answer in {RESENDS + 1} sendings: {self.console_tail()}")

    def sh(self, script, timeout=COMMAND_TIMEOUT):
        """Runs a shell script in the guest: Result(status, stdout, stderr)."""
        return self.collect(*self.send(script), timeout=timeout)

    def check(self, script, timeout=COMMAND_TIMEOUT):
        """Runs a script that must succeed; its standard output as text."""
        r = self.sh(script, timeout)
        if r.status != 0:
            raise GatewayError(f"guest script failed ({r.status}): {script}\n{r.stderr.decode(errors='replace')}")
        return r.stdout.decode()

    def until(self, condition, timeout=30):
        """Waits in the guest until the shell condition holds; fails after `timeout` seconds."""
        r = self.sh(f"i=0; until {condition}; do [ $i -ge {int(timeout * 10)} ] && exit 1; "
                    f"i=$((i + 1)); sleep 0.1; done", timeout=timeout + COMMAND_TIMEOUT)
        if r.status != 0:
            raise GatewayError(f"not within {timeout} s in the guest: {condition}")

    def put(self, path, data, mode=0o644):
        """Writes a file in the guest, in pieces the console takes."""
        if isinstance(data, str):
            data = data.encode()
        chunks = [data[i:i + 2000] for i in range(0, len(data), 2000)] or [b""]
        for i, chunk in enumerate(chunks):
            op = ">" if i == 0 else ">>"
            self.check(f"printf %s '{base64.b64encode(chunk).decode()}' | base64 -d {op}'{path}'")
        self.check(f"chmod {mode:o} '{path}'")
