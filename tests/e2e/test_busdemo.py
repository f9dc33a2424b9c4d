# SPDX-License-Identifier: ISC
"""busdemo end to end, on two buses: the compat daemon and call tool, and the
real ubusd, ubus CLI and libubus built from the source snapshots beside the
checkout (tests/realbus; skipped where they are absent).

The server answers "hello" a second late and then streams one line per
second through a pipe it hands to the caller. Each test brings up its own
bus on a socket under its tmp_path, and watches the daemon's traffic with
the bus client's `monitor`. The call tool takes the device's bus client's
commands and prints its texts and exit statuses; the device's client closes
a handed-over pipe on receipt, so a caller that reads it (-f, -n, -k) is the
compat tool on the compat bus and busdemo-fdcall, a libubus program of ours,
on the real one.
"""

import fcntl
import json
import os
import pathlib
import queue
import re
import resource
import select
import signal
import socket
import subprocess
import termios
import threading
import time

import pytest

from support.paths import BUILD

REAL = BUILD / "realbus"

# Generous bound for anything that should happen within a second or two.
WAIT = 10.0
# A server that cannot get onto the bus within this long gives up (busdemo's start-up bound) ...
START_BOUND = 5.0
# ... and one that lost its bus tries again this often.
RETRY = 1.0


def find_binary(*candidates):
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return str(path)
    return None


class Kind:
    """One bus: its daemon, client, reading caller and the busdemo linked against its library."""

    def __init__(self, name, busdemo, daemon, tool, reader, env=None, missing=None):
        self.name = name
        self.busdemo = busdemo
        self.daemon = daemon
        self.tool = tool
        self.reader = reader
        self.env = dict(os.environ, **(env or {}))
        self.missing = missing

    def daemon_args(self, sock, tmp):
        if self.name == "compat":
            return [self.daemon, "-s", sock]
        acl = tmp / "acl"
        acl.mkdir(exist_ok=True)
        return [self.daemon, "-s", sock, "-A", str(acl)]


def compat_kind():
    busdemo = find_binary(BUILD / "busdemo" / "busdemo", BUILD / "busdemo")
    busd = find_binary(BUILD / "busdemo" / "busdemo-busd", BUILD / "busdemo-busd")
    call = find_binary(BUILD / "busdemo" / "busdemo-call", BUILD / "busdemo-call")
    missing = None
    if not busdemo:
        missing = "busdemo is not built in %s" % BUILD
    elif not busd or not call:
        missing = "busdemo in %s is built against the system bus libraries" % BUILD
    return Kind("compat", busdemo, busd, call, call, missing=missing)


def real_kind():
    tools = [find_binary(REAL / "busdemo" / "busdemo"), find_binary(REAL / "prefix" / "sbin" / "ubusd"),
             find_binary(REAL / "prefix" / "bin" / "ubus"), find_binary(REAL / "caller" / "busdemo-fdcall")]
    missing = None
    if not all(tools):
        missing = ("no real bus in %s: it is built from the libubox and ubus snapshots in ../shared/deps "
                   "beside the checkout, which are absent here" % REAL)
    return Kind("real", *tools, env={"LD_LIBRARY_PATH": str(REAL / "prefix" / "lib")}, missing=missing)


KINDS = {"compat": compat_kind(), "real": real_kind()}


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    k = KINDS[request.param]
    if k.missing:
        pytest.skip(k.missing)
    return k


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    pytest.fail("timed out waiting for " + what)


def default_signals():
    for signo in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signo, signal.SIG_DFL)


class Proc:
    """A started program whose standard output is read line by line, with arrival times."""

    def __init__(self, args, stderr_path, env=None):
        self.args = args
        self.stderr_path = stderr_path
        self.lines = queue.Queue()
        self.seen = []
        with open(stderr_path, "wb") as err:
            # As a supervisor starts it: SIGINT and SIGTERM at their defaults, whatever this run
            # inherited (a background job of a shell without job control ignores SIGINT, and the
            # bus loop leaves an inherited ignore in place).
            self.popen = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                          env=env, preexec_fn=default_signals)
        self.pid = self.popen.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.popen.stdout:
            line = raw.decode()
            self.seen.append(line)
            self.lines.put((time.monotonic(), line))
        self.lines.put((time.monotonic(), None))

    def line(self, timeout=WAIT):
        """The next output line and when it arrived; None at end of output."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("no output from %s within %.0f s" % (self.args, timeout))

    def rest(self):
        """All further output, once the program has ended."""
        out = []
        while True:
            line = self.line()[1]
            if line is None:
                return "".join(out)
            out.append(line)

    def output(self):
        """Everything it has printed so far (whether or not taken with line())."""
        return "".join(self.seen)

    def wait(self, timeout=WAIT):
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("%s did not exit" % (self.args,))

    def stderr(self):
        return pathlib.Path(self.stderr_path).read_text()

    def stop(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()
        self.reader.join(timeout=WAIT)
        self.popen.stdout.close()


# A line of `monitor`: what the daemon received from (<-) or sent to (->) a client, the peer the
# message names, its type and content.
MONITOR_LINE = re.compile(r"^(->|<-) ([0-9a-f]{8}) #([0-9a-f]{8}) +(\w+): (.*)$")


class Traffic:
    """The daemon's traffic as the monitor printed it, in order."""

    def __init__(self, text):
        self.messages = []
        for line in text.splitlines():
            m = MONITOR_LINE.match(line)
            if m:
                try:
                    content = json.loads(m.group(5))
                except ValueError:
                    content = {}
                self.messages.append((m.group(1), m.group(2), m.group(3), m.group(4), content))

    def calls(self):
        """(server, caller) of each call the daemon passed on to a server."""
        return [(client, peer) for way, client, peer, kind, _ in self.messages if way == "->" and kind == "invoke"]

    def answers(self, kinds=("data", "status")):
        """(server, caller, type) of each reply and completion a server sent."""
        return [(client, peer, kind) for way, client, peer, kind, _ in self.messages
                if way == "<-" and kind in kinds and peer != "00000000"]

    def added(self):
        """(client, named, status, object id) of each object a client asked to add, with the daemon's answer."""
        out = []
        waiting = {}
        for way, client, peer, kind, content in self.messages:
            if way == "<-" and kind == "add_object":
                waiting[client] = [client, "objpath" in content, None, None]
                out.append(waiting[client])
            elif way == "->" and client in waiting:
                if "objid" in content:
                    waiting[client][3] = "%08x" % (content["objid"] & 0xFFFFFFFF)
                if kind == "status":
                    waiting.pop(client)[2] = content.get("status")
        return [tuple(a) for a in out]

    def server_added(self):
        """How many named objects and how many subscribers the daemon took."""
        ok = [named for _, named, status, _ in self.added() if status == 0]
        return ok.count(True), ok.count(False)


class Bus:
    """A bus daemon of one kind, a monitor of its traffic, and the programs started against it."""

    def __init__(self, kind, tmp_path):
        self.kind = kind
        self.tmp = tmp_path
        self.sock = str(tmp_path / "ubus.sock")
        self.procs = []
        self.daemons = []
        self.start_daemon()

    def start_daemon(self):
        """A (new) daemon on the bus socket, watched by a new monitor (traffic())."""
        self.daemon = self.start(self.kind.daemon_args(self.sock, self.tmp), "busd")
        self.daemons.append(self.daemon)
        wait_for(lambda: self.tool("list").returncode == 0, "the bus socket")
        self.monitor = self.start([self.kind.tool, "-s", self.sock, "monitor"], "monitor")
        # The monitor is in once it shows traffic; a lookup makes some.
        wait_for(lambda: self.tool("list") and "lookup" in self.monitor.output(), "the monitor")
        return self.daemon

    def start(self, args, name):
        proc = Proc(args, str(self.tmp / ("%s-%d.err" % (name, len(self.procs)))), env=self.kind.env)
        self.procs.append(proc)
        return proc

    def tool(self, *args):
        return subprocess.run([self.kind.tool, "-s", self.sock, *args], capture_output=True, text=True,
                              timeout=WAIT, env=self.kind.env)

    def objects(self):
        return self.tool("list").stdout.split()

    def server(self, *options):
        proc = self.start([self.kind.busdemo, *options, "-s", self.sock], "busdemo")
        wait_for(lambda: self.objects().count("test") == 1, 'object "test" on the bus')
        return proc

    def call(self, args=None, lines=None, follow=False, keep=False, timeout=None):
        """A call of test.hello; lines/follow/keep: read that many lines, all of them, or none."""
        reads = lines is not None or follow or keep
        cmd = [self.kind.reader if reads else self.kind.tool, "-s", self.sock]
        if timeout is not None:
            cmd += ["-t", str(timeout)]
        if lines is not None:
            cmd += ["-n", str(lines)]
        if follow:
            cmd.append("-f")
        if keep:
            cmd.append("-k")
        cmd += ["call", "test", "hello"]
        if args is not None:
            cmd.append(args)
        return self.start(cmd, "call")

    def traffic(self):
        return Traffic(self.monitor.output())

    def close(self):
        for proc in reversed(self.procs):
            proc.stop()


@pytest.fixture
def bus(kind, tmp_path):
    b = Bus(kind, tmp_path)
    yield b
    b.close()


def stream_pipes(pid):
    """Write ends of pipes held by the process (its loop's own wake-up pipe included)."""
    count = 0
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
            mode = os.stat(os.path.join(fd_dir, fd), follow_symlinks=False).st_mode
        except FileNotFoundError:
            continue
        if target.startswith("pipe:") and mode & 0o200:
            count += 1
    return count


def pipes(pid):
    """Descriptor paths in /proc of the pipes the process holds beyond stdin, stdout and stderr, by pipe."""
    fd_dir = "/proc/%d/fd" % pid
    found = {}
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            continue
        if int(fd) > 2 and target.startswith("pipe:"):
            found.setdefault(target, os.path.join(fd_dir, fd))
    return found


def handed_pipe(pid, server_pid):
    """The path in /proc of the pipe a caller got handed: the one it shares with the server.

    A caller on a bus library may hold pipes of its own, its loop's wake-up pipe for one.
    """
    shared = [path for target, path in pipes(pid).items() if target in pipes(server_pid)]
    return shared[0] if len(shared) == 1 else None


def unread_bus_bytes(pid):
    """Bytes waiting unread on the process's bus socket, the one Unix socket it holds."""
    fd_dir = "/proc/%d/fd" % pid
    inodes = set()
    for fd in os.listdir(fd_dir):
        m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(os.path.join(fd_dir, fd)))
        if m:
            inodes.add(m.group(1))
    assert len(inodes) == 1, "%d sockets in %s" % (len(inodes), fd_dir)
    out = subprocess.run(["ss", "-x", "-a", "-n", "-H"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        # Netid State Recv-Q Send-Q Local-Address Port Peer-Address Port
        if len(fields) >= 6 and fields[5] in inodes:
            return int(fields[2])
    pytest.fail("socket %s not listed by ss" % inodes)


def stop(pid):
    os.kill(pid, signal.SIGSTOP)
    wait_for(lambda: pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0] == "T",
             "the process to stop")


def cpu_seconds(pid):
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def hold_in_first_second(bus, server, texts):
    """Calls the server has taken but not answered, the server stopped so that their second cannot run out.

    The server is stopped before the calls reach it; it runs again only until it has read them from
    its socket. Returns the calls, or None when the server got as far as answering anyway (it was
    not stopped again within the second): the callers then stream, and the try is lost.
    """
    pid = server.pid
    idle = stream_pipes(pid)
    replies = len(bus.traffic().answers())
    calls = len(bus.traffic().calls())
    stop(pid)
    held = [bus.call(json.dumps({"msg": text}), follow=True) for text in texts]
    wait_for(lambda: len(bus.traffic().calls()) == calls + len(texts), "the calls to reach the server")
    os.kill(pid, signal.SIGCONT)
    deadline = time.monotonic() + WAIT
    while unread_bus_bytes(pid) > 0:
        if time.monotonic() > deadline:
            pytest.fail("the server did not read the calls")
    stop(pid)
    if stream_pipes(pid) != idle or len(bus.traffic().answers()) != replies:
        return None
    return held


def read_reply(call):
    """The reply as the device's client prints it: the members one per line, indented by a tab."""
    text = ""
    while not text.endswith("}\n"):
        when, line = call.line()
        assert line is not None, "call ended without a reply: %r, %s" % (text, call.stderr())
        text += line
    return when, text


def expect_reply(call, text):
    when, reply = read_reply(call)
    assert reply == '{\n\t"message": %s\n}\n' % json.dumps("test received a message: " + text)
    return when


def expect_stream_line(call, n, text):
    when, line = call.line()
    assert line == "msg%d: test received a message: %s\n" % (n, text)
    return when


def call_failed(text):
    return "Command failed: ubus call test hello %s (Unknown error)\n" % text


def test_hello_answers_after_a_second_then_streams_a_line_per_second(bus):
    bus.server()
    started = time.monotonic()
    call = bus.call('{"msg":"hi"}', lines=3)

    replied = expect_reply(call, "hi")
    assert replied - started >= 0.9
    times = [expect_stream_line(call, n, "hi") for n in (1, 2, 3)]
    # Arrival times carry the reader's scheduling noise; half a second still tells paced from bunched.
    assert times[1] - times[0] >= 0.5
    assert times[2] - times[1] >= 0.5
    assert call.line()[1] is None
    assert call.wait() == 0
    assert call.stderr() == ""


# msg as JSON gives; a msg that is no string is left out by the argument policy, as is an id
# that is no 32-bit integer (a large one goes as a 64-bit integer).
MESSAGE_CASES = [
    (None, "(unknown)"),
    ("{}", "(unknown)"),
    ('{"id":7}', "(unknown)"),
    ('{"msg":5}', "(unknown)"),
    ('{"msg":true}', "(unknown)"),
    ('{"msg":1.5}', "(unknown)"),
    ('{"msg":null}', "(unknown)"),
    ('{"msg":["hi"]}', "(unknown)"),
    ('{"msg":{"msg":"hi"}}', "(unknown)"),
    ('{"id":3,"msg":"two words"}', "two words"),
    ('{"id":5000000000,"msg":"big id"}', "big id"),
    ('{"id":"7","msg":"string id"}', "string id"),
    ('{"msg":""}', ""),
    ('{"msg":"quote \\" and \\\\ and tab\\t"}', 'quote " and \\ and tab\t'),
]


def test_hello_message_text(bus):
    bus.server()
    # All at once: the server keeps each call on its own timer.
    calls = [(args, text, bus.call(args, lines=1)) for args, text in MESSAGE_CASES]
    for args, text, call in calls:
        _, reply = read_reply(call)
        assert json.loads(reply) == {"message": "test received a message: " + text}, args
        assert call.line()[1] == "msg1: test received a message: %s\n" % text, args
        assert call.wait() == 0, args


def test_the_client_closes_the_handed_pipe_unless_told_to_read_it(bus):
    server = bus.server()
    idle = stream_pipes(server.pid)
    call = bus.call('{"msg":"once"}')
    expect_reply(call, "once")
    assert call.line()[1] is None
    assert call.wait() == 0
    # Its end went with the completion: the server's first or second line finds no reader.
    wait_for(lambda: stream_pipes(server.pid) == idle, "the stream to be dropped")
    assert server.popen.poll() is None


@pytest.mark.parametrize(
    "args, stderr, status",
    [
        (["call", "test", "nosuch", "{}"], "Command failed: ubus call test nosuch {} (Method not found)\n", 253),
        (["call", "test", "hello", "notjson"],
         "Command failed: ubus call test hello notjson (Parsing message data failed)\n", 244),
        (["call", "test", "hello", "[1]"], "Command failed: ubus call test hello [1] (Parsing message data failed)\n",
         244),
        (["call", "nosuch", "hello", "{}"], "Command failed: Not found\n", 4),
        (["list", "nosuch"], "Command failed: Not found\n", 4),
        # For scripts: no text, and the status itself.
        (["-S", "call", "test", "nosuch", "{}"], "", 3),
        (["-S", "call", "test", "hello", "notjson"], "", 12),
        (["-S", "call", "nosuch", "hello", "{}"], "", 4),
        (["-S", "list", "nosuch"], "", 4),
    ],
)
def test_call_tool_failures(bus, args, stderr, status):
    bus.server()
    out = bus.tool(*args)
    assert (out.stderr, out.returncode, out.stdout) == (stderr, status, "")


@pytest.mark.parametrize(
    "args, stderr, status",
    [
        (["call", "test", "nosuch", "{}"], "Command failed: Method not found\r\n", 3),
        (["call", "test", "hello", "notjson"], "Command failed: Parsing message data failed\r\n", 12),
        (["call", "nosuch", "hello", "{}"], "Command failed: Not found\r\n", 4),
        (["-S", "call", "test", "nosuch", "{}"], "", 3),
    ],
)
def test_call_tool_failures_on_a_terminal(bus, args, stderr, status):
    """With standard error on a terminal the texts are the short ones, and the status is the status itself."""
    bus.server()
    master, slave = os.openpty()
    try:
        code = subprocess.run([bus.kind.tool, "-s", bus.sock, *args], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=slave, timeout=WAIT, env=bus.kind.env).returncode
        os.close(slave)
        slave = None
        text = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the terminal's other side is closed and drained
                break
            if not chunk:
                break
            text += chunk
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert (text.decode(), code) == (stderr, status)


@pytest.mark.parametrize(
    "args, status",
    [
        ([], 1),
        (["-Z", "list"], 1),
        (["call", "test"], 254),
        (["call", "test", "hello", "{}", "extra"], 254),
        (["list", "a", "b"], 254),
        (["nosuch"], 254),
    ],
)
def test_call_tool_usage(bus, args, status):
    out = bus.tool(*args)
    usage = "Usage: %s [<options>] <command> [arguments...]\n" % bus.kind.tool
    assert (out.returncode, out.stdout) == (status, "")
    assert usage in out.stderr and " - call <path> <method> [<message>]" in out.stderr


def test_call_tool_without_a_bus(kind, tmp_path):
    sock = str(tmp_path / "ubus.sock")
    for options, stderr in (([], "Failed to connect to ubus\n"), (["-S"], "")):
        out = subprocess.run([kind.tool, "-s", sock, *options, "list"], capture_output=True, text=True,
                             timeout=WAIT, env=kind.env)
        assert (out.returncode, out.stderr, out.stdout) == (255, stderr, ""), options


def test_call_tool_time_limit_0_is_none(bus):
    bus.server()
    call = bus.call('{"msg":"no limit"}', timeout=0)
    expect_reply(call, "no limit")
    assert call.wait() == 0
    out = bus.tool("-S", "-t", "0", "call", "test", "hello", '{"msg":"simple"}')
    assert (out.returncode, out.stdout, out.stderr) == (0, '{"message":"test received a message: simple"}\n', "")


def test_list_shows_ids_and_signature(bus):
    bus.server()
    assert bus.tool("list").stdout == "test\n"
    wait_for(lambda: bus.traffic().server_added() == (1, 1), "the monitor's copy of the additions")
    [ident] = [ident for _, named, status, ident in bus.traffic().added() if named and status == 0]
    for args in (["-v", "list"], ["-v", "list", "test"], ["-v", "list", "te*"]):
        out = bus.tool(*args)
        assert out.stdout == "'test' @%s\n\t\"hello\":{\"id\":\"Integer\",\"msg\":\"String\"}\n" % ident, args
        assert out.returncode == 0


def test_caller_closing_its_pipe_ends_only_its_own_stream(bus):
    server = bus.server()
    idle = stream_pipes(server.pid)

    keeps = bus.call('{"msg":"B"}', follow=True)
    leaves = bus.call('{"msg":"A"}', lines=2)
    expect_reply(keeps, "B")
    expect_reply(leaves, "A")
    expect_stream_line(keeps, 1, "B")
    expect_stream_line(leaves, 1, "A")
    wait_for(lambda: stream_pipes(server.pid) == idle + 2, "two streams")

    expect_stream_line(leaves, 2, "A")
    assert leaves.wait() == 0
    wait_for(lambda: stream_pipes(server.pid) == idle + 1, "the closed stream to be dropped")

    for n in (2, 3, 4):
        expect_stream_line(keeps, n, "B")
    assert server.popen.poll() is None

    keeps.stop()
    wait_for(lambda: stream_pipes(server.pid) == idle, "the second stream to be dropped")
    assert server.popen.poll() is None


def read_pipe_lines(path, count):
    """The first count lines from a caller's pipe, read through /proc while the caller reads nothing."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    data = b""
    try:
        deadline = time.monotonic() + WAIT
        while data.count(b"\n") < count:
            if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                pytest.fail("%d lines from the pipe, not %d" % (data.count(b"\n"), count))
            chunk = os.read(fd, 65536)
            assert chunk, "the server closed the stream"
            data += chunk
    finally:
        os.close(fd)
    return data.decode().split("\n")[:count]


def test_a_caller_that_does_not_read_holds_up_only_its_own_stream(bus):
    server = bus.server()
    long_text = "x" * 30000
    stalled = bus.call(json.dumps({"msg": long_text}), keep=True)
    expect_reply(stalled, long_text)
    wait_for(lambda: handed_pipe(stalled.pid, server.pid), "the stalled caller's pipe")
    pipe = handed_pipe(stalled.pid, server.pid)
    line = "test received a message: " + long_text
    probe = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert fcntl.fcntl(probe, 1032) < 3 * len(line)  # F_GETPIPE_SZ: three lines never fit
        queued = lambda: int.from_bytes(fcntl.ioctl(probe, termios.FIONREAD, b"\0" * 4), "little")
        # Part of the third line is in: the rest of it waits in the server until the pipe drains.
        wait_for(lambda: queued() > 2 * len("msg1: %s\n" % line), "the stalled caller's pipe to fill")
    finally:
        os.close(probe)

    reading = bus.call('{"msg":"meanwhile"}', lines=3)
    expect_reply(reading, "meanwhile")
    times = [expect_stream_line(reading, n, "meanwhile") for n in (1, 2, 3)]
    assert times[1] - times[0] >= 0.5
    assert times[2] - times[1] >= 0.5
    assert reading.wait() == 0

    # Once the pipe drains, the third line goes out whole and the stream goes on.
    assert read_pipe_lines(pipe, 4) == ["msg%d: %s" % (n, line) for n in (1, 2, 3, 4)]
    assert server.popen.poll() is None
    assert server.stderr() == ""


def test_pipe_failure_completes_the_call_with_an_error(bus):
    server = bus.server()
    pid = server.pid
    fds = [int(fd) for fd in os.listdir("/proc/%d/fd" % pid)]
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # No descriptor left for a pipe: the reply goes out, the completion reports the failure.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (max(fds) + 1, limits[1]))

    call = bus.call('{"msg":"nopipe"}', follow=True)
    expect_reply(call, "nopipe")
    assert call.line()[1] is None
    assert call.wait() == 247
    assert call.stderr() == call_failed('{"msg":"nopipe"}')
    assert server.stderr() == "Failed to create pipe\n"

    resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
    call = bus.call('{"msg":"again"}', lines=1)
    expect_reply(call, "again")
    expect_stream_line(call, 1, "again")
    assert call.wait() == 0


def stale_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda path: None, id="missing"),
        pytest.param(stale_socket, id="stale-socket"),
        pytest.param(lambda path: pathlib.Path(path).write_text("x"), id="regular-file"),
        pytest.param(lambda path: os.mkdir(path), id="directory"),
    ],
)
def test_no_bus_at_socket_path(kind, tmp_path, make):
    path = str(tmp_path / "ubus.sock")
    make(path)
    out = subprocess.run([kind.busdemo, "-s", path], capture_output=True, text=True, timeout=WAIT, env=kind.env)
    assert out.returncode == 255
    assert out.stderr == "Failed to connect to ubus\n"
    assert out.stdout == ""


@pytest.mark.parametrize(
    "greeting",
    [
        # Some other daemon's short greeting, then it waits for the client to speak.
        pytest.param(b"\0\0\0\0\x12\x34\x56\x78\0\0\0\0", id="short-greeting"),
        pytest.param(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n", id="other-protocol"),
        # Accepts and says nothing, as a hung daemon would: the library waits for a greeting for ever.
        pytest.param(b"", id="silent"),
    ],
)
def test_a_daemon_that_is_not_this_bus(kind, tmp_path, greeting):
    path = str(tmp_path / "ubus.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    peers = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            peers.append(conn)
            conn.sendall(greeting)

    threading.Thread(target=serve, daemon=True).start()
    try:
        out = subprocess.run([kind.busdemo, "-s", path], capture_output=True, text=True,
                             timeout=START_BOUND + WAIT, env=kind.env)
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        for conn in peers:
            conn.close()
    assert (out.returncode, out.stderr, out.stdout) == (255, "Failed to connect to ubus\n", "")


def test_option_c_and_unknown_options_do_not_stop_the_server(bus):
    server = bus.server("-c", "-x")
    call = bus.call('{"msg":"opts"}', lines=1)
    expect_reply(call, "opts")
    expect_stream_line(call, 1, "opts")
    assert call.wait() == 0
    assert re.search(r"option.*x", server.stderr())


def test_object_and_subscriber_are_registered(bus):
    first = bus.server()
    # The subscriber comes right after the object.
    wait_for(lambda: bus.traffic().server_added() == (1, 1), "the subscriber")
    added = bus.traffic().added()
    assert [(named, status) for _, named, status, _ in added] == [(True, 0), (False, 0)]
    assert added[0][0] == added[1][0]

    # A second server cannot take the name, says so and keeps running with its subscriber.
    second = bus.start([bus.kind.busdemo, "-s", bus.sock], "second")
    wait_for(lambda: "Failed to add object: " in second.stderr(), "the second server's complaint")
    wait_for(lambda: bus.traffic().server_added() == (1, 2), "the second subscriber")
    assert second.popen.poll() is None
    assert first.popen.poll() is None

    call = bus.call('{"msg":"one"}', lines=1)
    expect_reply(call, "one")
    assert call.wait() == 0


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_the_server_with_status_0_and_closes_streams(bus, signo):
    server = bus.server()
    call = bus.call('{"msg":"bye"}', follow=True)
    expect_reply(call, "bye")
    expect_stream_line(call, 1, "bye")

    server.popen.send_signal(signo)
    assert server.wait() == 0
    assert call.line()[1] is None
    assert call.wait() == 0


def test_calls_in_their_first_second_at_the_end_get_an_error(bus):
    texts = ["late", "later"]
    for attempt in range(3):
        server = bus.server()
        held = hold_in_first_second(bus, server, texts)
        os.kill(server.pid, signal.SIGTERM)
        os.kill(server.pid, signal.SIGCONT)
        assert server.wait() == 0
        if held:
            break
    else:
        pytest.fail("the server answered before it could be stopped, three times")

    for call, text in zip(held, texts):
        # At once, not after the caller's own 30 s.
        assert call.wait() == 247
        assert call.rest() == ""
        assert call.stderr() == call_failed(json.dumps({"msg": text}))


def test_the_error_at_the_end_reaches_a_caller_of_a_running_server(bus):
    # The server ends while a call waits out its first second, and closes its bus socket right
    # after the completion: a daemon that sees the hang-up before it has read the completion
    # drops it. It does not always come to that, hence the rounds.
    rounds = 0
    while rounds < 5:
        server = bus.server()
        calls = len(bus.traffic().calls())
        call = bus.call('{"msg":"end"}')
        wait_for(lambda: len(bus.traffic().calls()) == calls + 1, "the call to reach the server")
        server.popen.send_signal(signal.SIGTERM)
        assert server.wait() == 0
        status = call.wait()
        if status == 0 and "test received a message: end" in call.rest():
            continue  # its second ran out first: the round does not count
        rounds += 1
        assert status == 247
        assert call.stderr() == call_failed('{"msg":"end"}')
        wait_for(lambda: "test" not in bus.objects(), "the object to leave the bus")


def process_state(pid):
    return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]


def test_a_call_the_server_has_not_read_yet_when_it_ends_gets_the_error_too(bus):
    # The daemon has passed the call on, but the server has not read it when SIGTERM lands
    # (held stopped here, as a busy machine may hold it): ending, it still takes and fails it.
    server = bus.server()
    calls = len(bus.traffic().calls())
    os.kill(server.pid, signal.SIGSTOP)
    wait_for(lambda: process_state(server.pid) == "T", "the server to stop")
    call = bus.call('{"msg":"unread"}')
    wait_for(lambda: len(bus.traffic().calls()) == calls + 1, "the call to reach the server")
    server.popen.send_signal(signal.SIGTERM)
    os.kill(server.pid, signal.SIGCONT)
    assert server.wait() == 0
    assert call.wait() == 247
    assert call.stderr() == call_failed('{"msg":"unread"}')


def test_the_server_comes_back_when_the_bus_daemon_does(bus):
    server = bus.server()
    streaming = bus.call('{"msg":"on"}', follow=True)
    expect_reply(streaming, "on")
    expect_stream_line(streaming, 1, "on")

    bus.daemon.popen.kill()
    bus.daemon.wait()
    gone = time.monotonic()
    busy = cpu_seconds(server.pid)
    # The stream does not need the bus.
    expect_stream_line(streaming, 2, "on")
    expect_stream_line(streaming, 3, "on")
    idle_for = time.monotonic() - gone
    # Tries at a bounded pace (a busy loop would take the better part of a CPU).
    assert cpu_seconds(server.pid) - busy < idle_for / 2

    bus.start_daemon()
    wait_for(lambda: bus.traffic().server_added() == (1, 1), "the object and subscriber again",
             timeout=WAIT + RETRY)
    assert bus.objects() == ["test"]
    call = bus.call('{"msg":"back"}', lines=1)
    expect_reply(call, "back")
    expect_stream_line(call, 1, "back")
    assert call.wait() == 0
    expect_stream_line(streaming, 4, "on")
    assert server.popen.poll() is None
    assert server.stderr() == ""


def test_a_daemon_that_takes_no_one_on_holds_up_no_stream(bus):
    server = bus.server()
    streaming = bus.call('{"msg":"on"}', follow=True)
    expect_reply(streaming, "on")
    expect_stream_line(streaming, 1, "on")

    # The server reconnects to a daemon that is stopped: its connect goes through (the kernel
    # queues it), the greeting never comes.
    stop(server.pid)
    bus.daemon.popen.kill()
    bus.daemon.wait()
    bus.start_daemon()
    stop(bus.daemon.pid)
    os.kill(server.pid, signal.SIGCONT)
    for n in (2, 3, 4, 5):
        expect_stream_line(streaming, n, "on")
    assert bus.traffic().server_added() == (0, 0)

    os.kill(bus.daemon.pid, signal.SIGCONT)
    wait_for(lambda: bus.traffic().server_added() == (1, 1), "the object and subscriber again",
             timeout=WAIT + RETRY)
    call = bus.call('{"msg":"back"}', lines=1)
    expect_reply(call, "back")
    assert call.wait() == 0
    assert server.popen.poll() is None


def test_calls_waiting_when_the_bus_goes_are_not_answered_on_the_next(bus):
    server = bus.server()
    for attempt in range(3):
        held = hold_in_first_second(bus, server, ["lost"])
        if held:
            break
        os.kill(server.pid, signal.SIGCONT)
    else:
        pytest.fail("the server answered before it could be stopped, three times")

    bus.daemon.popen.kill()
    bus.daemon.wait()
    assert held[0].wait() != 0  # its connection went with the daemon
    bus.start_daemon()
    os.kill(server.pid, signal.SIGCONT)
    wait_for(lambda: bus.traffic().server_added() == (1, 1), "the object and subscriber again")

    call = bus.call('{"msg":"next"}', lines=1)
    expect_reply(call, "next")
    assert call.wait() == 0
    # The held call's second ran out long ago: an answer to it would have come before this one's.
    # (The monitor gets its copies after the caller.)
    wait_for(lambda: len(bus.traffic().answers()) >= 2, "the monitor's copy of the answers")
    traffic = bus.traffic()
    [(server_id, caller)] = traffic.calls()
    assert traffic.answers() == [(server_id, caller, "data"), (server_id, caller, "status")], traffic.messages


def test_a_name_taken_while_the_bus_was_away_is_reported(bus):
    first = bus.server()
    stop(first.pid)
    bus.daemon.popen.kill()
    bus.daemon.wait()
    bus.start_daemon()
    second = bus.server()
    os.kill(first.pid, signal.SIGCONT)
    wait_for(lambda: "Failed to add object: " in first.stderr(), "the first server's complaint",
             timeout=WAIT + RETRY)
    assert first.stderr() == "Failed to add object: Invalid argument\n"
    wait_for(lambda: bus.traffic().server_added() == (1, 2), "both subscribers")
    assert first.popen.poll() is None
    call = bus.call('{"msg":"second"}', lines=1)
    expect_reply(call, "second")
    assert call.wait() == 0
    assert second.popen.poll() is None
