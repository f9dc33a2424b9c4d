# SPDX-License-Identifier: ISC
"""Fixtures for the end-to-end tests. They run only inside the simulated gateway (sim/run),
against the built binaries, with the gateway reset to a fresh unit before every test."""

import contextlib
import errno
import json
import os
import re
import shlex
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

STATE = Path(os.environ.get("QZ7_SIM_STATE", "/run/qz7sim"))
FIRMWARE_COMMANDS = ("qz7ipconf", "qz7wificonf", "sv", "uci", "qz7configbackup", "qz7configrestore",
                     "qz7factoryreset", "qz7pwchk", "reboot", "poweroff")
UNIT_MAC = "00:40:9d:12:34:56"
UNIT_IPV4 = "192.168.7.2"
# The firmware's daemons under runit in the gateway (sim/lib/services), stand-ins all.
SERVICES = ("qz7mbrd", "devhubd", "qz7web", "pagekite")
SV = "/usr/bin/sv"      # runit's own, not the recording one on PATH
UCI_SYSTEM = Path("/etc/config/system")
UCI_IN_BUILD = Path("realbus/prefix/bin/uci")
# /etc/config/system of a fresh unit (sim/lib/reset), as uci writes it.
FRESH_SYSTEM = "\nconfig system\n\toption hostname 'qz7gw'\n\n"


def current_namespaces():
    return [os.readlink("/proc/self/ns/mnt"), os.readlink("/proc/self/ns/net")]


def _mount_types():
    """(mount point, fstype) of every mount, in mount order."""
    found = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        found.append((fields[4].replace("\\040", " "), fields[fields.index("-") + 1]))
    return found[::-1]   # the topmost mount at a point comes first


def inside_gateway():
    """The runner's marker is there and both namespaces differ from the host's."""
    if os.environ.get("QZ7_SIM") != "1" or not (STATE / "gateway").is_file():
        return False
    host = os.environ.get("QZ7_SIM_HOST_NS", "").split()
    try:
        ours = current_namespaces()
    except OSError:
        return False
    return len(host) == 2 and all(o not in host for o in ours)


INSIDE = inside_gateway()

# Checked runs (make test-asan, make valgrind): every report a sanitizer or valgrind writes goes
# to a file of its own here, one per process, whatever the test did with the program's stderr;
# a test during which one appeared fails. The directory lies outside the state the gateway
# resets before every test.
REPORTS = Path(os.environ.get("QZ7_REPORT_DIR", "/run/qz7sim-reports"))
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS")
# What a sanitizer report starts with, should one reach stderr anyway (log_path set otherwise).
SANITIZER_REPORT = re.compile(rb"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:")
VALGRIND_FINDING = re.compile(r"^==\d+==", re.M)
# QZ7_EXEC_WRAPPER: a command line the tool is run under (valgrind), split like a shell would.
EXEC_WRAPPER = shlex.split(os.environ.get("QZ7_EXEC_WRAPPER", ""))


def _route_reports():
    REPORTS.mkdir(parents=True, exist_ok=True)
    os.environ["QZ7_REPORT_DIR"] = str(REPORTS)  # valgrind's --log-file=%q{QZ7_REPORT_DIR}/...
    for name in SANITIZER_OPTIONS:
        options = os.environ.get(name)
        if options is not None and "log_path=" not in options:
            tool = name.split("_")[0].lower()
            os.environ[name] = f"{options}:log_path={REPORTS / tool}" if options else f"log_path={REPORTS / tool}"


if INSIDE:
    _route_reports()


def env_without_leak_check():
    """The environment for a run under strace or one killed at a random moment: LeakSanitizer
    cannot work under ptrace, and a kill while its exit check runs leaves that check's helper
    reporting the killed thread. Everything else stays checked."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def take_reports():
    """The reports written since the last call, as (file name, text); the files are removed."""
    found = []
    try:
        paths = sorted(REPORTS.iterdir())
    except FileNotFoundError:
        return found
    for path in paths:
        if not path.is_file():
            continue
        text = path.read_text(errors="replace")
        path.unlink()
        # valgrind -q leaves an empty file for a clean run; its own notes ("--pid-- WARNING:
        # unhandled syscall", for the pidfd the loop then does without) are no finding.
        if path.name.startswith("valgrind") and not VALGRIND_FINDING.search(text):
            continue
        if text.strip():
            found.append((path.name, text))
    return found


def pytest_sessionfinish(session, exitstatus):
    """Reports of programs still running when the last test ended fail the run as well."""
    found = take_reports() if INSIDE else []
    if found:
        for name, text in found:
            print(f"\nchecked run: report after the last test\n--- {name}\n{text}")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(autouse=True)
def checked_run_reports():
    """Fails the test when a program it ran wrote a sanitizer or valgrind report. Set up before
    (and so torn down after) the other fixtures: programs they stop have ended by then."""
    stale = take_reports()
    yield
    found = take_reports()
    if stale:
        found = [(name + " (before this test)", text) for name, text in stale] + found
    if found:
        pytest.fail("checked run: report from a program the test ran\n" +
                    "\n".join(f"--- {name}\n{text}" for name, text in found), pytrace=False)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for a real timeout (seconds); kept in the suite")
    config.addinivalue_line("markers", "crontime: waits for crond's own minute (up to two minutes); make test "
                                       "runs it, the sanitizer and armhf runs leave it out")


def pytest_collection_modifyitems(config, items):
    if INSIDE:
        return
    skip = pytest.mark.skip(reason="not inside the simulated gateway: run the suite through "
                                   "sim/run (make e2e), e.g. sim/run --build build -- "
                                   "/usr/bin/python3 -m pytest tests/e2e")
    for item in items:
        item.add_marker(skip)


@dataclass(frozen=True)
class Sim:
    src: Path      # the checkout, as the gateway sees it
    build: Path    # the build directory
    dir: Path      # sim/
    state: Path    # the sim state directory: recorded calls, configured outputs
    defs: Path     # the demo definitions

    @property
    def lib(self):
        return self.dir / "lib"


@pytest.fixture(scope="session")
def sim():
    src = Path(os.environ["QZ7_SRC_DIR"])
    return Sim(src=src, build=Path(os.environ["QZ7_BUILD_DIR"]), dir=Path(os.environ["QZ7_SIM_DIR"]),
               state=STATE, defs=Path(os.environ["QZ7_SIM_DIR"]) / "defs")


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")


# musl's texts that differ from glibc's, for the errno values the tests provoke.
MUSL_STRERROR = {errno.EBUSY: "Resource busy"}


class Program:
    """A built binary: run() to completion with captured bytes, start() to drive it."""

    def __init__(self, path):
        self.path = Path(path)

    @property
    def c_library(self):
        """"musl" or "glibc": the C library whose dynamic loader runs the program."""
        r = subprocess.run(["readelf", "-l", str(self.path)], capture_output=True, text=True, check=True)
        return "musl" if "/ld-musl-" in r.stdout else "glibc"

    def strerror(self, code):
        """The system's text for an errno as the program's C library gives it: glibc's is
        Python's own; musl's where it differs, for the codes the tests meet."""
        if self.c_library == "musl":
            return MUSL_STRERROR.get(code, os.strerror(code))
        return os.strerror(code)

    def _argv(self, args):
        if not os.access(self.path, os.X_OK):
            pytest.fail(f"{self.path} is not built (build first: make build)")
        return [*EXEC_WRAPPER, str(self.path), *[a if isinstance(a, bytes) else str(a) for a in args]]

    def run(self, *args, input=None, timeout=30, cwd=None, env=None):
        argv = self._argv(args)
        try:
            p = subprocess.run(argv, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=None if input is not None else subprocess.DEVNULL,
                               timeout=timeout, cwd=cwd, env=env)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"{' '.join(map(str, argv))} still running after {timeout} s; "
                        f"stdout {e.stdout!r}, stderr {e.stderr!r}")
        if any(name in os.environ for name in SANITIZER_OPTIONS) and SANITIZER_REPORT.search(p.stderr):
            pytest.fail(f"sanitizer report from {' '.join(map(str, argv))}:\n"
                        f"{p.stderr.decode('utf-8', 'replace')}", pytrace=False)
        return Result(p.returncode, p.stdout, p.stderr)

    def start(self, *args, **popen_args):
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        popen_args.setdefault("stdout", subprocess.PIPE)
        popen_args.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(self._argv(args), **popen_args)


NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


def _uid_mapped(uid):
    for line in Path("/proc/self/uid_map").read_text().splitlines():
        inner, _, count = map(int, line.split())
        if inner <= uid < inner + count:
            return True
    return False


@pytest.fixture
def nobody():
    """The unprivileged account of the attack tests: the command prefix that runs as uid 65534.
    Skipped where that account does not exist (the armhf runs' user namespace maps root alone)."""
    if not _uid_mapped(65534):
        pytest.skip("no uid 65534 in this user namespace")
    return NOBODY


def wait_for_child_of(pid, timeout=20.0):
    """Waits until process `pid` has a child: a tool that has started one is in its main loop,
    with its signal handlers in place (under an emulator too, where the signal dispositions in
    /proc are the emulator's). Returns the child's pid."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # "pid (comm) state ppid ...": comm may hold blanks and parentheses
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                return int(entry.name)
        time.sleep(0.02)
    pytest.fail(f"process {pid} started no child within {timeout} s")


@pytest.fixture(scope="session")
def maintd(sim):
    """The tool: maintd.run("--defs") -> Result(status, stdout, stderr)."""
    return Program(sim.build / "src" / "qz7maintd")


class DefsDir:
    """An editable definitions directory; pass `arg` to --defsdir."""

    def __init__(self, path):
        self.path = Path(path)

    @property
    def arg(self):
        return str(self.path) + "/"

    def write(self, name, text):
        (self.path / name).write_bytes(text if isinstance(text, bytes) else text.encode())
        return self.path / name

    def remove(self, name):
        (self.path / name).unlink(missing_ok=True)

    def clear(self):
        for p in self.path.iterdir():
            p.unlink()


@pytest.fixture
def json_command(maintd, sim):
    """One --json run: json_command(request, *options, defs=None) -> Result. A request that is
    not str or bytes is sent as compact JSON; `defs` is a DefsDir (default: the demo definitions)."""
    def run(request, *options, defs=None):
        text = request if isinstance(request, (str, bytes)) else json.dumps(request, separators=(",", ":"))
        return maintd.run(f"--defsdir={defs.arg if defs else str(sim.defs) + '/'}", *options, "--json", text)
    return run


@pytest.fixture
def defsdir(sim, tmp_path):
    """A fresh copy of the demo definitions (sim/defs) in the test's own directory."""
    d = tmp_path / "defs"
    shutil.copytree(sim.defs, d)
    return DefsDir(d)


@dataclass(frozen=True)
class Call:
    name: str
    argv: list
    path: str
    cwd: str


class Gateway:
    """The gateway's device state and its fake firmware commands."""

    def __init__(self, sim):
        self.sim = sim
        self.state = sim.state

    def reset(self):
        subprocess.run([str(self.sim.lib / "reset")], check=True)

    def fake(self, name, stdout=None, status=None, stderr=None, script=None):
        """Configure what the fake command NAME prints and how it exits. `script` is shell
        code run with the call's arguments; its exit status then is the result."""
        if name == "sv":
            pytest.fail("sv is runit's own in the gateway: make a service fail for real "
                        "(the services fixture: services.deafen) instead of configuring sv")
        for suffix, value in ((".out", stdout), (".err", stderr), (".sh", script)):
            if value is not None:
                (self.state / (name + suffix)).write_bytes(value if isinstance(value, bytes) else value.encode())
        if status is not None:
            (self.state / (name + ".rc")).write_text(f"{status}\n")

    def calls(self, name=None):
        """Recorded calls, oldest first (of one command when NAME is given)."""
        try:
            lines = (self.state / "calls.jsonl").read_text().splitlines()
        except FileNotFoundError:
            return []
        calls = [Call(**json.loads(line)) for line in lines]
        return [c for c in calls if name is None or c.name == name]

    def clear_calls(self):
        (self.state / "calls.jsonl").unlink(missing_ok=True)

    def cron_log(self):
        """What busybox crond logged since the test began: its starts, the jobs it started and
        what they wrote to standard error."""
        try:
            return (self.state / "crond.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def cron_starts(self):
        """How often crond was started (by /etc/init.d/cron) since the test began."""
        return len(re.findall(r"^crond: crond \(busybox [^)]*\) started", self.cron_log(), re.M))

    def crond_running(self):
        return subprocess.run(["/etc/init.d/cron", "status"], stdout=subprocess.DEVNULL).returncode == 0

    # OpenWrt's real uci runs behind the recorder; these helpers call it directly, unrecorded.
    def uci(self, *args, check=True):
        # The build's, else the native build's (as sim/lib/fakecmd takes it).
        found = [p for p in (self.sim.build / UCI_IN_BUILD, self.sim.src / "build" / UCI_IN_BUILD)
                 if os.access(p, os.X_OK)]
        if not found:
            pytest.skip("the real uci is not built (no uci snapshot in ../shared/deps, or no native build)")
        return subprocess.run([str(found[0]), *args], capture_output=True, check=check)

    def uci_config(self):
        """/etc/config/system as uci committed it (what the unit keeps across a reboot)."""
        return UCI_SYSTEM.read_text()

    def uci_changes(self):
        """What is staged in /tmp/.uci and not committed."""
        return self.uci("changes").stdout.decode()

    def uci_preset(self, values):
        """Committed uci settings as the unit would have them before the test."""
        for key, value in values.items():
            self.uci("set", f"{key}={value}")
        self.uci("commit", "system")

    def restrap(self, product_id):
        """Make the board's product getter report another product."""
        (self.state / "board-product").write_text(product_id + "\n")

    @contextlib.contextmanager
    def watch_shell(self, prelude=""):
        """While inside, every start of /bin/sh records its arguments (without argv[0]) and its
        environment exactly as the kernel passed it (order and duplicates kept) before the real
        shell runs. Yields a function returning the argument lists, oldest first; its
        `environments()` returns [(arguments, environment entries)] in the same order.
        `prelude`: shell code run first (the arguments in "$@"), to make a shell slow, say."""
        sh = Path("/usr/bin/sh")
        usrbin = next((fs for mp, fs in _mount_types() if mp == "/usr/bin"), None)
        if not inside_gateway() or usrbin != "overlay":
            pytest.fail("watch_shell: /usr/bin is not the gateway's overlay; refusing to touch it")
        target = os.readlink(sh)
        real = (sh.parent / target).resolve()
        logdir = self.state / "sh-calls"
        shutil.rmtree(logdir, ignore_errors=True)
        logdir.mkdir()
        wrapper = self.state / "sh-recorder"
        # A script of the real shell: /proc/$$/environ is still the caller's vector. One directory
        # per start, named to sort by time; arguments NUL-terminated, as they may hold anything.
        wrapper.write_text(f"#!{real}\n"
                           f"d={logdir}/$(date +%s%N)-$$\n"
                           'mkdir "$d"\n'
                           'printf "%s\\0" "$@" >"$d/args"\n'
                           'cat /proc/$$/environ >"$d/environ"\n'
                           f"{prelude}\n"
                           f'exec {real} "$@"\n')
        wrapper.chmod(0o755)

        def fields(path):
            return [os.fsdecode(f) for f in path.read_bytes().split(b"\0")[:-1]]

        def environments():
            return [(fields(d / "args"), fields(d / "environ")) for d in sorted(logdir.iterdir())]

        def recorded():
            return [args for args, _ in environments()]

        recorded.environments = environments
        sh.unlink()
        sh.symlink_to(wrapper)
        try:
            yield recorded
        finally:
            sh.unlink()
            sh.symlink_to(target)

    @contextlib.contextmanager
    def without_interface(self):
        """No network interface but lo while inside; tap0 comes back afterwards (with a new index)."""
        if os.environ.get("QZ7_SIM_NET") != "1":
            yield
            return
        subprocess.run(["ip", "link", "del", "dev", "tap0"], check=True)
        try:
            yield
        finally:
            subprocess.run([str(self.sim.lib / "net-up")], check=True)


class Services:
    """The runit services of the gateway, through runit's own sv."""

    STATUS = re.compile(r"^(run|down|finish): ([^:]+): (?:\(pid (\d+)\) )?(\d+)s(.*)$")

    def __init__(self, state):
        self.state = state
        self.deaf = set()

    def status(self):
        """{name: (state, pid or None)} of every service, as `sv status` reports it."""
        p = subprocess.run([SV, "status", *SERVICES], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        found = {}
        for line in p.stdout.splitlines():
            m = self.STATUS.match(line)
            if m:
                found[m.group(2)] = (m.group(1), int(m.group(3)) if m.group(3) else None)
        if sorted(found) != sorted(SERVICES):
            pytest.fail(f"sv status does not report every service:\n{p.stdout}{p.stderr}")
        return found

    def uptime(self, name):
        """Seconds since NAME's last change of state, as sv status reports them."""
        p = subprocess.run([SV, "status", name], stdout=subprocess.PIPE, text=True)
        m = self.STATUS.match(p.stdout.strip())
        return int(m.group(4)) if m else 0

    def states(self):
        return {name: state for name, (state, _) in self.status().items()}

    @staticmethod
    def _is_program(pid, name):
        try:
            return bool(pid) and Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0] == name.encode()
        except FileNotFoundError:
            return False

    def running(self):
        """The services whose stand-in daemon process exists, by its command line."""
        return {name for name, (_, pid) in self.status().items() if self._is_program(pid, name)}

    def sv(self, *args, check=True):
        p = subprocess.run([SV, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        if check and p.returncode != 0:
            pytest.fail(f"sv {' '.join(args)}: status {p.returncode}\n{p.stdout}{p.stderr}")
        return p

    def up(self, *names):
        """Brings the services up and waits until each runs."""
        self.wait_until({name: "run" for name in (names or SERVICES)}, again=("up", *(names or SERVICES)))

    def wait_until(self, expected, timeout=60, again=None):
        """Waits until the services named in `expected` ({name: state}) are in those states;
        `again`: an sv command sent anew on every look (runsv takes no command while it holds
        back the restart of a service that ran for less than a second)."""
        deadline = time.monotonic() + timeout
        while True:
            if again:
                self.sv(*again, check=False)
            states = self.states()
            if all(states[n] == st for n, st in expected.items()):
                return states
            if time.monotonic() > deadline:
                pytest.fail(f"services did not reach {expected} within {timeout} s: {states}")
            time.sleep(0.05)

    def wait_for_restart(self, name, old_pid, timeout=60):
        """Waits until NAME runs as another process than `old_pid`; returns its pid. runsv
        reports the new pid from its fork on: until the exec that process is still runsv's
        copy, so the wait goes on until it is the service's own program."""
        deadline = time.monotonic() + timeout
        while True:
            state, pid = self.status()[name]
            if state == "run" and pid != old_pid and self._is_program(pid, name):
                return pid
            if time.monotonic() > deadline:
                pytest.fail(f"{name} did not run anew within {timeout} s: {state}, pid {pid}")
            time.sleep(0.02)

    @staticmethod
    def ignores_term(pid):
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("SigIgn:"):
                    return bool(int(line.split()[1], 16) & (1 << (15 - 1)))
        except FileNotFoundError:
            pass
        return False

    def deafen(self, name):
        """Restarts NAME as a daemon that ignores SIGTERM: `sv stop` then times out on it.
        Returns once that daemon runs (sv restart may report before runsv has restarted)."""
        (self.state / f"sv-{name}.deaf").touch()
        self.deaf.add(name)
        self.sv("restart", name, check=False)
        deadline = time.monotonic() + 60
        while True:
            state, pid = self.status()[name]
            if state == "run" and self.ignores_term(pid):
                # runit counts in whole seconds: a command within the second of the start
                # would take this start for its own (sv restart reports success at once)
                while self.uptime(name) < 1 and time.monotonic() < deadline:
                    time.sleep(0.05)
                return
            if state == "down":
                self.sv("up", name, check=False)
            if time.monotonic() > deadline:
                pytest.fail(f"{name} did not run as a daemon that ignores SIGTERM: {state}, pid {pid}")
            time.sleep(0.02)

    def heal(self):
        """Every deafened service killed and up again as a normal one."""
        for name in sorted(self.deaf):
            (self.state / f"sv-{name}.deaf").unlink(missing_ok=True)
            self.sv("kill", name, check=False)
        for name in sorted(self.deaf):
            deadline = time.monotonic() + 60
            while True:
                self.sv("up", name, check=False)
                state, pid = self.status()[name]
                if state == "run" and self._is_program(pid, name) and not self.ignores_term(pid):
                    break
                if state == "run" and self.ignores_term(pid):
                    self.sv("kill", name, check=False)
                if time.monotonic() > deadline:
                    pytest.fail(f"{name} did not come back as a normal service: {state}, pid {pid}")
                time.sleep(0.05)
        self.deaf.clear()


@pytest.fixture
def services(gateway):
    """The four runit services, each up, when the test starts; a service the test deafened
    is a normal one again afterwards."""
    s = Services(gateway.state)
    s.up()
    try:
        yield s
    finally:
        s.heal()


@pytest.fixture(autouse=True)
def gateway(sim):
    """Every test starts on a fresh unit: empty /flash, no state files, no recorded calls."""
    gw = Gateway(sim)
    gw.reset()
    return gw


@pytest.fixture
def real_uci(gateway):
    """The test goes through OpenWrt's real uci: skipped where the snapshots did not build it."""
    gateway.uci("-q", "show", "system", check=False)
    return gateway


@pytest.fixture
def no_interface(gateway):
    """The unit has no network interface (only lo) for the test."""
    with gateway.without_interface():
        yield

# The test servers (web, update, NTP) and their fixtures.
from support.simservers import *  # noqa: E402,F401,F403
# The real servers (chrony, lighttpd) and theirs.
from support.realservers import *  # noqa: E402,F401,F403
