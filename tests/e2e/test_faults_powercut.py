# SPDX-License-Identifier: ISC
"""Power cuts: the tool is killed (SIGKILL) at random moments while it replaces state files. Every
state file afterwards holds its old or its new content, and what a cut left behind (temporary
files) is never taken for state."""

import random
import signal
import subprocess
import statistics
import time

import pytest

from conftest import env_without_leak_check
from support.faults import FLASH, flash_tree, json_line, leftovers
from support.update import offer, unit  # noqa: F401

RUNS = 200
NEW_VALUE = "v" * 60000     # a long write: a cut often lands inside it

OLD_ALERT = b'{"type":"note","text":"old","id":"a1"}'
NEW_ALERT_DATA = {"type": "note", "text": "n" * 60000, "id": "a1"}
NEW_ALERT = json_line(NEW_ALERT_DATA).encode()
OLD_LINK = b"KITE_DOMAIN=kite.qz7.example\nKITE_SECRET=old\nKITE_NAME=old\nINSTALL_SERVICE=22:raw:22\n"


def request(cmd, **data):
    return json_line({"cmd": cmd, "data": data})


class Scenario:
    """old: the state files before; args: the interrupted run; allowed: for every state file the
    contents it may hold afterwards (None: absent); reads: (request, allowed answers)."""

    def __init__(self, name, old, args, allowed, reads=(), check=None):
        self.name, self.old, self.args, self.allowed, self.reads, self.check = name, old, args, allowed, reads, check
        self.durations = []
        self.outcomes = {"old": 0, "new": 0, "finished": 0}


def scenarios(unit_arg):
    defs = f"--defsdir={unit_arg}"
    new_property = ('"%s"\n' % NEW_VALUE).encode()
    offered = b'{"result":{"version":"2.0","feed":"","releasenotes":"Faster.","updatetime":0}}'
    new_version_alert = b'{"type":"updateavailable","checkresponse":' + offered + b',"id":"newversion"}'

    def alert_before_record(tree):
        # The version counts as alerted only once its alert is stored.
        if tree.get("qz7lastalertedversion") == b"2.0":
            assert tree.get("qz7alerts/alert_newversion") == new_version_alert

    return [
        Scenario("property", {"qz7_property_state": b'"old"\n'},
                 [defs, "--json", request("property", key="state", value=NEW_VALUE)],
                 {"qz7_property_state": {b'"old"\n', new_property}},
                 reads=[(request("property", key="state"),
                         {b'{"result":"old"}\n', b'{"result":"%s"}\n' % NEW_VALUE.encode()})]),
        Scenario("alert", {"qz7alerts/alert_a1": OLD_ALERT},
                 [defs, "--json", request("alert", new=NEW_ALERT_DATA)],
                 {"qz7alerts/alert_a1": {OLD_ALERT, NEW_ALERT}},
                 reads=[(request("alert"), {b'{"result":%s}\n' % OLD_ALERT, b'{"result":%s}\n' % NEW_ALERT})]),
        Scenario("userlevel", {"qz7userlevel": b"2"},
                 [defs, "--json", request("userlevel", level=7)],
                 {"qz7userlevel": {b"2", b"7"}},
                 reads=[(request("userlevel"), {b'{"result":"2"}\n', b'{"result":"7"}\n'})]),
        Scenario("link", {"kite.cfg": OLD_LINK},
                 [defs, "--json", request("remoteaccess", expires=0, website=False, ssh=True)],
                 {"kite.cfg": {OLD_LINK, "NEW"}}),
        Scenario("check", {"qz7nextversion": b"1.0", "qz7lastalertedversion": b"1.0"},
                 [defs, "--checkforupdate", "--autocheck"],
                 {"qz7nextversion": {b"1.0", b"2.0"}, "qz7lastalertedversion": {b"1.0", b"2.0"},
                  "qz7alerts/alert_newversion": {None, new_version_alert}},
                 check=alert_before_record),
    ]


def plant(files):
    for p in FLASH.rglob("*"):
        if p.is_file() and not p.name.startswith("."):
            p.unlink()
    for name, content in files.items():
        path = FLASH / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(content)


def new_link_text(maintd, unit):
    """The link file an uninterrupted run writes."""
    plant({})
    r = maintd.run(f"--defsdir={unit.arg}", "--json", request("remoteaccess", expires=0, website=False, ssh=True))
    assert r.status == 0, r.err
    return (FLASH / "kite.cfg").read_bytes()


@pytest.fixture
def cases(maintd, unit, update_server, gateway):
    """The scenarios, with the link file of an uncut run and the median time of three uncut runs."""
    update_server.set_check_answer(json=offer(version="2.0", releasenotes="Faster."))
    found = scenarios(unit.arg)
    link_text = new_link_text(maintd, unit)
    for s in found:
        s.allowed = {f: {link_text if c == "NEW" else c for c in allowed} for f, allowed in s.allowed.items()}
        for _ in range(3):
            plant(s.old)
            t0 = time.monotonic()
            assert maintd.run(*s.args).status == 0
            s.durations.append(time.monotonic() - t0)
    return found


def assert_old_or_new(maintd, unit, s, what):
    """Every state file holds its old or its new content, and reading through the tool agrees.
    Returns how many state files were looked at."""
    tree = {n: c for n, c in flash_tree().items() if not n.rsplit("/", 1)[-1].startswith(".")}
    assert set(tree) <= set(s.allowed), (s.name, what, sorted(tree))
    for name, allowed in s.allowed.items():
        content = tree.get(name)
        assert content in allowed, (s.name, what, name, content[:80] if content else content)
    if s.check:
        s.check(tree)
    for req, answers in s.reads:
        r = maintd.run(f"--defsdir={unit.arg}", "--json", req)
        assert r.stdout in answers, (s.name, what, r.stdout[:80])
    return len(s.allowed)


def outcome(s, status):
    if status == 0:
        return "finished"
    tree = flash_tree()
    return "old" if all(tree.get(n) == s.old.get(n) for n in s.allowed) else "new"


def report(title, runs, checked, cases):
    print(f"\n{title}: {runs} runs, {checked} state files checked, {len(leftovers())} temporary files left")
    for s in cases:
        print(f"  {s.name:9} uncut run {statistics.median(s.durations) * 1000:5.1f} ms; "
              + ", ".join(f"{k} {v}" for k, v in s.outcomes.items()))


def test_state_files_survive_cuts_at_random_moments(maintd, unit, cases):
    rng = random.Random(0x9E3779B9)
    checked = 0
    for i in range(RUNS):
        s = cases[i % len(cases)]
        plant(s.old)
        # A random moment of the whole run: start-up, the work, or just after the end.
        delay = rng.uniform(0, 1.2 * statistics.median(s.durations))
        p = maintd.start(*s.args, env=env_without_leak_check())
        time.sleep(delay)
        p.kill()
        status = p.wait()
        checked += assert_old_or_new(maintd, unit, s, f"cut after {delay * 1000:.2f} ms")
        s.outcomes[outcome(s, status)] += 1
    report("power cuts at random moments", RUNS, checked, cases)
    assert sum(s.outcomes["old"] + s.outcomes["new"] for s in cases) > 0, "no run was cut at all"
    assert_leftovers_are_no_state(maintd, unit)


def assert_leftovers_are_no_state(maintd, unit):
    """With only what the cuts left behind, every read answers "nothing"."""
    plant({})
    for req in (request("alert"), request("property", key="state")):
        r = maintd.run(f"--defsdir={unit.arg}", "--json", req)
        assert r.stdout == b'{"result":null}\n', (req, r.stdout[:80])
    r = maintd.run(f"--defsdir={unit.arg}", "--json", request("userlevel"))
    assert r.stdout == b'{"result":"0"}\n'


# The steps of a replacement on the main thread: write the temporary file, set its mode, sync it,
# rename it, sync the directory.
STEPS = ("write", "fchmod", "fsync", "rename")


def step_counts(maintd, s, tmp_path):
    """How often the uncut run makes each step's system call on its main thread."""
    plant(s.old)
    log = tmp_path / f"{s.name}.strace"
    subprocess.run(["strace", "-qq", "-o", str(log), "-e", "trace=" + ",".join(STEPS), str(maintd.path), *s.args],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, env=env_without_leak_check())
    calls = [line.split("(", 1)[0] for line in log.read_text().splitlines() if "(" in line]
    return {step: calls.count(step) for step in STEPS}


def test_state_files_survive_a_cut_at_every_step_of_a_replacement(maintd, unit, cases, tmp_path):
    # strace delivers SIGKILL on entry to the n-th call of one kind: the call never happens. Every
    # call of each kind is cut in turn, so every step of every replacement is hit.
    runs = checked = 0
    for s in cases:
        s.outcomes = {"old": 0, "new": 0, "finished": 0}
        for step, count in step_counts(maintd, s, tmp_path).items():
            for n in range(1, count + 1):
                plant(s.old)
                r = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + step,
                                    "-e", f"inject={step}:signal=KILL:when={n}", str(maintd.path), *s.args],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30,
                                   env=env_without_leak_check())
                # strace ends the way its tracee ended
                assert r.returncode == -signal.SIGKILL, (s.name, step, n, r.returncode)
                checked += assert_old_or_new(maintd, unit, s, f"cut at {step} #{n}")
                s.outcomes[outcome(s, 1)] += 1
                runs += 1
    report("power cuts at every step", runs, checked, cases)
    for s in cases:
        # each replacement was seen cut before its rename (old) and after it (new)
        assert s.outcomes["old"] > 0 and s.outcomes["new"] > 0, (s.name, s.outcomes)
    # the cuts before a rename left temporary files, among them in the alert directory
    assert any(n.startswith("qz7alerts/.alert_a1.") for n in leftovers()), leftovers()
    assert_leftovers_are_no_state(maintd, unit)
