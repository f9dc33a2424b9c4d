"""busdemo end to end, on the compat bus daemon and call tool.

The server answers "hello" a second late and then streams one line per
second through a pipe it hands to the caller. Each test brings up its own
bus on a socket under its tmp_path. The call tool takes the device's bus
client's commands and prints its texts and exit statuses; reading the
handed-over pipe is an option of its own (-f, -n, -k).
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

# Generous bound for anything that should happen within a second or two.
WAIT = 10.0
# A server that cannot take its greeting within this long gives up (the bus layer's bound) ...
HELLO_BOUND = 5.0
# ... and one that lost its bus tries again this often.
RETRY = 1.0


def find_binary(name):
    for path in (BUILD / "busdemo" / name, BUILD / name):
        if path.is_file() and os.access(path, os.X_OK):
            return str(path)
    return None


BUSDEMO = find_binary("busdemo")
BUSD = find_binary("busdemo-busd")
CALL = find_binary("busdemo-call")

# Built against the real bus libraries there is no compat daemon to test with.
pytestmark = pytest.mark.skipif(
    BUSDEMO is not None and (BUSD is None or CALL is None),
    reason="busdemo is built against the system bus libraries",
)


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    pytest.fail("timed out waiting for " + what)


class Proc:
    """A started program whose standard output is read line by line, with arrival times."""

    def __init__(self, args, stderr_path):
        self.args = args
        self.stderr_path = stderr_path
        self.lines = queue.Queue()
        with open(stderr_path, "wb") as err:
            self.popen = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        self.pid = self.popen.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.popen.stdout:
            self.lines.put((time.monotonic(), raw.decode()))
        self.lines.put((time.monotonic(), None))

    def line(self):
        """The next output line and when it arrived; None at end of output."""
        try:
            return self.lines.get(timeout=WAIT)
        except queue.Empty:
            pytest.fail("no output from %s within %.0f s" % (self.args, WAIT))

    def rest(self):
        """All further output, once the program has ended."""
        out = []
        while True:
            line = self.line()[1]
            if line is None:
                return "".join(out)
            out.append(line)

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


class Bus:
    """The compat bus daemon and the programs started against it."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.sock = str(tmp_path / "ubus.sock")
        self.procs = []
        self.daemons = []
        self.start_daemon()

    def start_daemon(self):
        """A (new) daemon on the bus socket; the log of the last one started is log()."""
        self.daemon = self.start([BUSD, "-s", self.sock], "busd")
        self.daemons.append(self.daemon)
        wait_for(lambda: "listening" in self.daemon.stderr(), "the bus socket")
        return self.daemon

    def start(self, args, name):
        proc = Proc(args, str(self.tmp / ("%s-%d.err" % (name, len(self.procs)))))
        self.procs.append(proc)
        return proc

    def tool(self, *args):
        return subprocess.run([CALL, "-s", self.sock, *args], capture_output=True, text=True, timeout=WAIT)

    def objects(self):
        return self.tool("list").stdout.split()

    def server(self, *options):
        proc = self.start([BUSDEMO, *options, "-s", self.sock], "busdemo")
        wait_for(lambda: self.objects().count("test") == 1, 'object "test" on the bus')
        return proc

    def call(self, args=None, lines=None, follow=False, keep=False):
        """A call of test.hello; lines/follow/keep: read that many lines, all of them, or none."""
        cmd = [CALL, "-s", self.sock]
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

    def log(self):
        return self.daemon.stderr()

    def close(self):
        for proc in reversed(self.procs):
            proc.stop()


@pytest.fixture
def bus(tmp_path):
    assert BUSDEMO, "busdemo is not built in %s" % BUILD
    b = Bus(tmp_path)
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


def handed_pipe(pid):
    """The path in /proc of the pipe a caller got handed: its only pipe beyond stdin, stdout and stderr."""
    fd_dir = "/proc/%d/fd" % pid
    found = [fd for fd in os.listdir(fd_dir)
             if int(fd) > 2 and os.readlink(os.path.join(fd_dir, fd)).startswith("pipe:")]
    return os.path.join(fd_dir, found[0]) if len(found) == 1 else None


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
    replies = bus.log().count("replied to call")
    calls = bus.log().count('called "test"')
    stop(pid)
    held = [bus.call(json.dumps({"msg": text}), follow=True) for text in texts]
    wait_for(lambda: bus.log().count('called "test"') == calls + len(texts), "the calls to reach the server")
    os.kill(pid, signal.SIGCONT)
    deadline = time.monotonic() + WAIT
    while unread_bus_bytes(pid) > 0:
        if time.monotonic() > deadline:
            pytest.fail("the server did not read the calls")
    stop(pid)
    if stream_pipes(pid) != idle or bus.log().count("replied to call") != replies:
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
    ],
)
def test_call_tool_failures(bus, args, stderr, status):
    bus.server()
    out = bus.tool(*args)
    assert (out.stderr, out.returncode, out.stdout) == (stderr, status, "")


def test_list_shows_ids_and_signature(bus):
    bus.server()
    assert bus.tool("list").stdout == "test\n"
    ident = re.search(r'added object (\w+) "test"', bus.log()).group(1)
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
    wait_for(lambda: handed_pipe(stalled.pid), "the stalled caller's pipe")
    pipe = handed_pipe(stalled.pid)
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
def test_no_bus_at_socket_path(tmp_path, make):
    assert BUSDEMO, "busdemo is not built in %s" % BUILD
    path = str(tmp_path / "ubus.sock")
    make(path)
    out = subprocess.run([BUSDEMO, "-s", path], capture_output=True, text=True, timeout=WAIT)
    assert out.returncode == 255
    assert out.stderr == "Failed to connect to ubus\n"
    assert out.stdout == ""


@pytest.mark.parametrize(
    "greeting",
    [
        # Some other daemon's short greeting, then it waits for the client to speak.
        pytest.param(b"\0\0\0\0\x12\x34\x56\x78\0\0\0\0", id="short-greeting"),
        pytest.param(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n", id="other-protocol"),
    ],
)
def test_a_daemon_that_is_not_this_bus(tmp_path, greeting):
    assert BUSDEMO, "busdemo is not built in %s" % BUILD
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
        out = subprocess.run([BUSDEMO, "-s", path], capture_output=True, text=True,
                             timeout=HELLO_BOUND + WAIT)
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
    wait_for(lambda: "added anonymous object" in bus.log(), "the subscriber")
    log = bus.log()
    ids = re.findall(r"client (\d+) added object \w+ \"test\"", log)
    anonymous = re.findall(r"client (\d+) added anonymous object", log)
    assert ids and ids == anonymous

    # A second server cannot take the name, says so and keeps running with its subscriber.
    second = bus.start([BUSDEMO, "-s", bus.sock], "second")
    wait_for(lambda: "Failed to add object: " in second.stderr(), "the second server's complaint")
    wait_for(lambda: len(re.findall(r"added anonymous object", bus.log())) == 2, "the second subscriber")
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


def server_added(log):
    return (len(re.findall(r'added object \w+ "test"', log)), len(re.findall(r"added anonymous object", log)))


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
    wait_for(lambda: server_added(bus.log()) == (1, 1), "the object and subscriber again",
             timeout=WAIT + RETRY)
    assert bus.objects() == ["test"]
    call = bus.call('{"msg":"back"}', lines=1)
    expect_reply(call, "back")
    expect_stream_line(call, 1, "back")
    assert call.wait() == 0
    expect_stream_line(streaming, 4, "on")
    assert server.popen.poll() is None
    assert server.stderr() == ""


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
    wait_for(lambda: server_added(bus.log()) == (1, 1), "the object and subscriber again")

    call = bus.call('{"msg":"next"}', lines=1)
    expect_reply(call, "next")
    assert call.wait() == 0
    # The held call's second ran out long ago: an answer to it would have come before this one's.
    log = bus.log()
    caller = re.search(r'client (\d+) called "test"', log).group(1)
    answered = re.findall(r"(?:replied to|completed) call \d+ of client (\d+)", log)
    assert answered == [caller, caller] and "which is gone" not in log, log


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
    wait_for(lambda: server_added(bus.log()) == (1, 2), "both subscribers")
    assert first.popen.poll() is None
    call = bus.call('{"msg":"second"}', lines=1)
    expect_reply(call, "second")
    assert call.wait() == 0
    assert second.popen.poll() is None
