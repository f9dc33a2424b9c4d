# SPDX-License-Identifier: ISC
"""The booted unit as the tests and the power-cut bench use it (sim/booted/gateway.py plus what
a unit needs from the tests: names, trust, the vendor's key, an LED sampler)."""

import re
from pathlib import Path

from gateway import BOOT_TIMEOUT, HOST_ADDRESS, Gateway

NBSP = "\u00a0"
WATCHDOG_SYS = "/sys/class/watchdog/watchdog0"


def messages(stderr):
    """The tool's log messages as (mark, text), continuation lines joined to their message."""
    out = []
    for line in stderr.decode("utf-8").splitlines():
        m = re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ([*!CEWNID])\] (.*)$", line)
        if m:
            out.append((m.group(1), m.group(2)))
        elif out and line.startswith(" "):
            out[-1] = (out[-1][0], out[-1][1] + "\n" + line.strip())
    return out


class Unit(Gateway):
    """The gateway with what a booted unit needs from the tests: the update server's name on
    the host, only the test CA trusted, the vendor's key beside the definitions. The guest's
    /etc is in memory: every boot gets them anew."""

    def __init__(self, *args, pki, update_host, **kw):
        super().__init__(*args, **kw)
        self.pki, self.update_host = pki, update_host

    def provision(self):
        self.put("/etc/hosts", f"127.0.0.1 localhost\n{HOST_ADDRESS} {self.update_host}\n")
        self.put("/etc/ssl/certs/ca-certificates.crt", Path(self.pki.ca_cert).read_bytes())
        self.put("/etc/qz7fwkey.pem", Path(self.pki.public_key).read_bytes())
        # runit has brought up the stand-in daemons (rcS waited for them)
        self.check("sv status /etc/service/* | grep -v '^run:' && exit 1 || exit 0")

    def start(self):
        boot = super().start()
        self.provision()
        return boot

    def rebooted(self, since, timeout=BOOT_TIMEOUT):
        """Waits for the boot that follows console line `since`, then provisions it."""
        boot = self.wait_ready(timeout, since=since)
        self.provision()
        return boot

    def tool(self, *args):
        """One run of the tool in the guest: Result with its status, stdout and stderr."""
        line = " ".join(quote(a) for a in ("qz7maintd", *args))
        return self.sh(line)

    def leds(self):
        return Leds(self)

    def watchdog(self):
        """(state, timeout) the driver reports."""
        state, timeout = self.check(f"cat {WATCHDOG_SYS}/state {WATCHDOG_SYS}/timeout").split()
        return state, int(timeout)

    def disarm(self):
        """The magic close: 'V' written, then closed; the driver stops."""
        self.check("printf V >/dev/watchdog")


# Samples both LEDs with shell builtins only (no fork between two reads): a line
# "<uptime> <red> <green>" for every change, into /tmp/qz7test-leds.
LED_SAMPLER = r"""
p=; : >/tmp/qz7test-leds
while :; do
    read r </sys/class/leds/red/brightness; read g </sys/class/leds/green/brightness
    if [ "$r $g" != "$p" ]; then read t x </proc/uptime; echo "$t $r $g" >>/tmp/qz7test-leds; p="$r $g"; fi
done
"""


class Leds:
    """The LED sampler in the guest, for the length of a `with` block."""

    def __init__(self, unit):
        self.unit = unit

    def __enter__(self):
        self.event = self.unit.marks()[1]
        self.unit.put("/tmp/qz7test-ledsampler", LED_SAMPLER, 0o755)
        self.pid = self.unit.check("setsid sh /tmp/qz7test-ledsampler </dev/null >/dev/null 2>&1 & echo $!").strip()
        self.unit.until("[ -s /tmp/qz7test-leds ]")
        return self

    def samples(self):
        """[(uptime, red, green)] so far, the first one the state when sampling began."""
        out = []
        for line in self.unit.check("cat /tmp/qz7test-leds").splitlines():
            t, r, g = line.split()
            out.append((float(t), int(r), int(g)))
        return out

    def __exit__(self, *exc):
        # a reset or a cut inside the block has ended it already
        with self.unit.cond:
            went_down = any(e["event"] in ("RESET", "SHUTDOWN") for _, e in self.unit.events[self.event:])
        if self.unit.running() and not went_down:
            self.unit.sh(f"kill {self.pid}")


def quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"
