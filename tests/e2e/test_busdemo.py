"""busdemo end to end, on the compat bus daemon and call tool.

The server answers "hello" a second late and then streams one line per
second through a pipe it hands to the caller. Each test brings up its own
bus on a socket under its tmp_path.
"""

import json
import os
import pathlib
import queue
import re
import resource
import signal
import socket
import subprocess
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QZ7_BUILD_DIR", REPO / "build"))

# Generous bound for anything that should happen within a second or two.
WAIT = 10.0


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


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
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

    def wait(self):
        try:
            return self.popen.wait(timeout=WAIT)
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
        self.daemon = self.start([BUSD, "-s", self.sock], "busd")
        wait_for(lambda: os.path.exists(self.sock), "the bus socket")

    def start(self, args, name):
        proc = Proc(args, str(self.tmp / ("%s-%d.err" % (name, len(self.procs)))))
        self.procs.append(proc)
        return proc

    def objects(self):
        out = subprocess.run([CALL, "-s", self.sock, "list"], capture_output=True, text=True, timeout=WAIT)
        return out.stdout.split()

    def server(self, *options):
        proc = self.start([BUSDEMO, *options, "-s", self.sock], "busdemo")
        wait_for(lambda: self.objects().count("test") == 1, 'object "test" on the bus')
        return proc

    def call(self, args=None, lines=None):
        cmd = [CALL, "-s", self.sock]
        if lines is not None:
            cmd += ["-n", str(lines)]
        cmd += ["test", "hello"]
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


def expect_reply(call, text):
    when, line = call.line()
    assert line is not None, "call ended without a reply: " + call.stderr()
    assert json.loads(line) == {"message": "test received a message: " + text}
    return when


def expect_stream_line(call, n, text):
    when, line = call.line()
    assert line == "msg%d: test received a message: %s\n" % (n, text)
    return when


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


@pytest.mark.parametrize(
    "args, text",
    [
        (None, "(unknown)"),
        ("{}", "(unknown)"),
        ('{"id":7}', "(unknown)"),
        ('{"msg":5}', "(unknown)"),  # wrong type: the policy drops it
        ('{"id":3,"msg":"two words"}', "two words"),
        ('{"msg":""}', ""),
    ],
)
def test_hello_message_text(bus, args, text):
    bus.server()
    call = bus.call(args, lines=1)
    expect_reply(call, text)
    expect_stream_line(call, 1, text)
    assert call.wait() == 0


def test_caller_closing_its_pipe_ends_only_its_own_stream(bus):
    server = bus.server()
    idle = stream_pipes(server.popen.pid)

    keeps = bus.call('{"msg":"B"}')
    leaves = bus.call('{"msg":"A"}', lines=2)
    expect_reply(keeps, "B")
    expect_reply(leaves, "A")
    expect_stream_line(keeps, 1, "B")
    expect_stream_line(leaves, 1, "A")
    wait_for(lambda: stream_pipes(server.popen.pid) == idle + 2, "two streams")

    expect_stream_line(leaves, 2, "A")
    assert leaves.wait() == 0
    wait_for(lambda: stream_pipes(server.popen.pid) == idle + 1, "the closed stream to be dropped")

    for n in (2, 3, 4):
        expect_stream_line(keeps, n, "B")
    assert server.popen.poll() is None

    keeps.stop()
    wait_for(lambda: stream_pipes(server.popen.pid) == idle, "the second stream to be dropped")
    assert server.popen.poll() is None


def test_pipe_failure_completes_the_call_with_an_error(bus):
    server = bus.server()
    pid = server.popen.pid
    fds = [int(fd) for fd in os.listdir("/proc/%d/fd" % pid)]
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # No descriptor left for a pipe: the reply goes out, the completion reports the failure.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (max(fds) + 1, limits[1]))

    call = bus.call('{"msg":"nopipe"}')
    expect_reply(call, "nopipe")
    assert call.line()[1] is None
    assert call.wait() == 9
    assert call.stderr() == "Command failed: Unknown error\n"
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


def test_option_c_and_unknown_options_do_not_stop_the_server(bus):
    server = bus.server("-c", "-x")
    call = bus.call('{"msg":"opts"}', lines=1)
    expect_reply(call, "opts")
    expect_stream_line(call, 1, "opts")
    assert call.wait() == 0
    assert re.search(r"option.*x", server.stderr())


def test_object_and_subscriber_are_registered(bus):
    first = bus.server()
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
    call = bus.call('{"msg":"bye"}')
    expect_reply(call, "bye")
    expect_stream_line(call, 1, "bye")

    server.popen.send_signal(signo)
    assert server.wait() == 0
    assert call.line()[1] is None
    assert call.wait() == 0


def test_server_ends_when_the_bus_goes_away(bus):
    server = bus.server()
    bus.daemon.popen.terminate()
    assert bus.daemon.wait() == 0
    assert server.wait() == 0
