# SPDX-License-Identifier: ISC
"""The agent's answers share the serial console with the kernel and with anything else that
writes to /dev/console: lines of theirs, also in the middle of one of the answer's lines, must
leave every answer whole."""

# Kernel lines (through /dev/kmsg, at a level the console shows) and bare console writes
# without a line end, until told to stop: both land amid the answer's lines, the bare ones on
# the same line as one of them.
NOISE = r"""
i=0
: >/tmp/qz7test-noise-on
until [ -e /tmp/qz7test-noise-stop ] || [ $i -ge 20000 ]; do
    echo "<2>qz7test kernel line $i" >/dev/kmsg
    printf 'qz7test console %s' $i >/dev/console
    i=$((i + 1))
    usleep 2000
done
rm -f /tmp/qz7test-noise-on
"""


def test_answers_stay_whole_with_kernel_lines_and_console_writes_amid_them(unit):
    unit.put("/tmp/qz7test-noise", NOISE, 0o755)
    unit.check("rm -f /tmp/qz7test-noise-stop; setsid sh /tmp/qz7test-noise </dev/null >/dev/null 2>&1 &")
    try:
        unit.until("[ -e /tmp/qz7test-noise-on ]")
        line, _ = unit.marks()
        for n in (20000, 10):
            r = unit.sh(f"seq 1 {n}; seq 1 {n // 2} >&2; exit 3")
            assert (r.status, r.stdout, r.stderr) == (3, "".join(f"{i}\n" for i in range(1, n + 1)).encode(),
                                                      "".join(f"{i}\n" for i in range(1, n // 2 + 1)).encode())
    finally:
        unit.check("touch /tmp/qz7test-noise-stop")
        unit.until("[ ! -e /tmp/qz7test-noise-on ]")
    # The noise went out amid the big answer's lines, and on the same line as one of them.
    with unit.cond:
        console = unit.lines[line:]
    start = next(i for i, l in enumerate(console) if "@@o " in l)
    amid = console[start:next(i for i, l in enumerate(console) if "@@S " in l)]
    assert any("qz7test kernel line" in l for l in amid)
    assert any("qz7test console" in l and "@@o " in l for l in amid)
