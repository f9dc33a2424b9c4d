# SPDX-License-Identifier: ISC
"""Power cuts on the booted unit: every state file the tool keeps on /flash is rewritten in a loop
by its own writer in the guest, all at once, while the host kills qemu (the guest's page cache
is lost, as at a real cut). After each cut the file system is checked and the unit booted from
the same disk: each file must hold one of the contents an uncut run writes, and, where the
writer's variants differ, not the one it wrote before the run the guest reported done (each
run ends with a line on the console).
Shared by tests/booted/test_powercut.py (a few cuts) and bench/booted-powercut (many)."""

import json
import random
import re
import time

# Big values: a cut often lands inside the write.
SIZE = 60000


def _json(value):
    return json.dumps(value, separators=(",", ":"))


def _arg(template):
    """A --json argument for the guest's shell: ${V} is the big value, made in the guest."""
    return '"' + _json(template).replace('"', '\\"').replace("@V@", '${V}') + '"'


# name -> (files under /flash it writes, the shell commands of its variants)
WRITERS = {
    "property": (["qz7_property_cut"],
                 [f"qz7maintd --json {_arg({'cmd': 'property', 'data': {'key': 'cut', 'value': '@V@' + s}})}"
                  for s in "abcd"]),
    "alert": (["qz7alerts/alert_a1"],
              [f"qz7maintd --json {_arg({'cmd': 'alert', 'data': {'new': {'type': 'note', 'text': '@V@' + s, 'id': 'a1'}}})}"
               for s in "abcd"]),
    "userlevel": (["qz7userlevel"],
                  [f"qz7maintd --json '{_json({'cmd': 'userlevel', 'data': {'level': n}})}'" for n in (2, 7, 3, 5)]),
    "link": (["kite.cfg"],
             [f"qz7maintd --json '{_json({'cmd': 'remoteaccess', 'data': {'expires': 0, 'website': w, 'ssh': True}})}'"
              for w in (False, True)]),
    # the next version, the last alerted one and the new-version alert, from the update server
    "check": (["qz7nextversion", "qz7lastalertedversion", "qz7alerts/alert_newversion"],
              ["qz7maintd --checkforupdate --autocheck", "qz7maintd --checkforupdate --autocheck"]),
}
VALUE = f"V=$(head -c {SIZE} /dev/zero | tr '\\0' v)"


def offer():
    return {"response": dict(fwkey=4711, version="2.0", filesize=100, crc32=5, feed="prod",
                             releasenotes="Faster.")}


def read_files(unit, names):
    """{name: content or None} of files under /flash, read in the guest."""
    out = {}
    for name in names:
        r = unit.sh(f"cat /flash/{name}")
        out[name] = r.stdout if r.status == 0 else None
    return out


def allowed_contents(unit):
    """For every writer, what each of its variants leaves in its files when not cut: run each once.
    {writer: [{file: content}, ...]}"""
    unit.check(VALUE)
    allowed = {}
    for name, (files, variants) in WRITERS.items():
        allowed[name] = []
        for v in variants:
            unit.check(f"{VALUE}; {v} >/dev/null")
            allowed[name].append(read_files(unit, files))
    return allowed


def start_writers(unit):
    """Each writer runs its variants in turn without end, in the background, and after each run
    writes "@@D <writer> <variant>" to the console. Returns at once."""
    for name, (_, variants) in WRITERS.items():
        loop = f"{VALUE}\nwhile :; do\n" + "".join(f"  {v} >/dev/null 2>&1\n  echo '@@D {name} {k}' >/dev/console\n"
                                                  for k, v in enumerate(variants)) + \
            f"  echo >>/tmp/qz7test-writes-{name}\ndone\n"
        unit.put(f"/tmp/qz7test-writer-{name}", loop, 0o755)
        unit.check(f"setsid sh /tmp/qz7test-writer-{name} </dev/null >/dev/null 2>&1 &")


def cut_once(unit, rng, fsck):
    """One cycle: writers started, cut at a random moment after each has gone round once, fsck,
    boot. Returns (fsck status and output, {file: content}, {writer: last variant done}) for the
    caller to judge."""
    line, _ = unit.marks()
    start_writers(unit)
    unit.until(" && ".join(f"[ -s /tmp/qz7test-writes-{n} ]" for n in WRITERS), timeout=120)
    time.sleep(rng.uniform(0, 2.0))
    unit.cut()
    done = {}
    for l in unit.lines[line:]:
        m = re.search(r"@@D (\S+) (\d+)$", l)
        if m:
            done[m.group(1)] = int(m.group(2))
    checked = fsck(unit.flash)
    unit.start()
    return checked, read_files(unit, [f for files, _ in WRITERS.values() for f in files]), done


def judge(allowed, contents, done):
    """(torn, lost): the files whose content no uncut run writes (torn, empty or gone), and those
    that hold what their writer left the run before the last one reported done. That is told
    only where four variants differ: the run after the last one done may have been cut or its
    line lost with the cut, so the two after it are allowed too."""
    torn, lost = [], []
    for name, (files, _) in WRITERS.items():
        variants = allowed[name]
        for f in files:
            if contents[f] not in [v[f] for v in variants]:
                torn.append(f)
            elif len({v[f] for v in variants}) >= 4 and name in done:
                k = done[name]
                if contents[f] == variants[(k - 1) % len(variants)][f]:
                    lost.append(f)
    return sorted(torn), sorted(lost)


def seeded(seed=0x9E3779B9):
    return random.Random(seed)
