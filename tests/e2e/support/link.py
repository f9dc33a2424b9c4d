# SPDX-License-Identifier: ISC
"""The unit's uplink as the field has it: the update, web and NTP servers in a network namespace of
their own ("the far end"), reached from the gateway's tap0 through a VDE hub and a wirefilter that
delays, throttles and loses packets; nftables in the far end for partitions, drops and resets.

    gateway ns:  tap0 (unit) -- vde_switch hub -- wirefilter -- tap qz7tapb -- bridge qz7br -- veth
    far end ns:                                                              veth qz7far0 (FAR_IP)

Everything lives in the gateway's namespaces and goes away with them; the tests start and stop
every switch, filter and server themselves. Only FAR_IP and the unit's own address are used."""

import os
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from support.paths import PYTHON, SERVERS
from support.simservers import UPDATE_HOST, NtpServer, UpdateServer, WebServer, hosts_text

UNIT_DEV = "tap0"
UNIT_IP = "192.168.7.2"
FAR_IP = "192.168.7.1"
NS = "qz7far"
NFT_TABLE = "qz7link"


@dataclass(frozen=True)
class Profile:
    """A link: bandwidth in bytes/s towards the unit (down) and from it (up, 0: the same),
    round trip in ms with its jitter (half of each on either way), loss in percent each way,
    mean length of a loss burst (0: independent losses)."""
    name: str
    down: int
    rtt: int
    jitter: int
    loss: float
    burst: float = 0
    up: int = 0
    extra: tuple = ()   # more wirefilter options (-D duplicates, -N reordering)

    def wirefilter_args(self):
        # L is the hub (the unit's side), R the far end: RL is down, LR up.
        one_way = f"{self.rtt // 2}+{self.jitter // 2}U" if self.jitter else f"{self.rtt // 2}"
        a = ["-d", one_way, "-b", f"RL{self.down}", "-b", f"LR{self.up or self.down}"]
        if self.loss:
            a += ["-l", f"{self.loss}"]
        if self.burst:
            a += ["-L", f"{self.burst}"]
        return a + list(self.extra)


PROFILES = [
    Profile("dsl", down=2_000_000 // 8, up=1_000_000 // 8, rtt=40, jitter=20, loss=0.5),
    Profile("cellular", down=384_000 // 8, rtt=300, jitter=200, loss=3),
    # wirefilter's bursts count packets, not time: a burst outlasts TCP's silence before each
    # retransmission, and with bursts of 3 on average the back-off stalls a connection for a
    # minute and more. Bursts of 2 on average keep it to seconds.
    Profile("repeater", down=1_000_000 // 8, rtt=80, jitter=0, loss=10, burst=2),
]
CLEAN = Profile("clean", down=10_000_000, rtt=2, jitter=0, loss=0)


def sh(*argv, ns=False, check=True, input=None):
    """Runs a command (in the far end with ns=True); returns its output."""
    cmd = ["nsenter", f"--net=/run/netns/{NS}", *argv] if ns else list(argv)
    p = subprocess.run(cmd, input=input, capture_output=True, text=True, timeout=30)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: status {p.returncode}: {p.stderr.strip()}")
    return p.stdout


def _quiet_ipv6(dev, ns=False):
    sh("sysctl", "-q", "-w", f"net.ipv6.conf.{dev}.disable_ipv6=1", ns=ns, check=False)


def _mac(dev, ns=False):
    # (sysfs shows the gateway's own interfaces only)
    return sh("ip", "-o", "link", "show", "dev", dev, ns=ns).split("link/ether ", 1)[1].split()[0]


class Link:
    """The far end and the filtered wire to it. set(profile) (re)starts the wirefilter;
    nft(rules) loads rules into the far end's own table; heal() removes them."""

    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.filter = None
        self.switch_pid = None
        self.profile = None

    # -- set up and tear down
    def up(self):
        if not Path("/dev/net/tun").exists():
            pytest.skip("no /dev/net/tun in this gateway: no tap for the link")
        if sh("ip", "-o", "link", "show", "dev", UNIT_DEV).find("link/ether") < 0 or \
                "veth" in sh("ip", "-d", "-o", "link", "show", "dev", UNIT_DEV):
            pytest.skip("tap0 is no tap here (a user namespace): no hub can take it")
        sh("ip", "netns", "add", NS)
        sh("ip", "link", "set", "lo", "up", ns=True)
        sh("ip", "link", "add", "qz7peer", "type", "veth", "peer", "name", "qz7far0")
        sh("ip", "link", "set", "qz7far0", "netns", NS)
        _quiet_ipv6("qz7far0", ns=True)
        sh("ip", "addr", "add", f"{FAR_IP}/24", "dev", "qz7far0", ns=True)
        sh("ip", "link", "set", "qz7far0", "up", ns=True)
        sh("ip", "link", "add", "qz7br", "type", "bridge")
        sh("ip", "tuntap", "add", "dev", "qz7tapb", "mode", "tap")
        for dev in ("qz7br", "qz7peer", "qz7tapb"):
            _quiet_ipv6(dev)
        sh("ip", "link", "set", "qz7peer", "master", "qz7br")
        sh("ip", "link", "set", "qz7tapb", "master", "qz7br")
        for dev in ("qz7peer", "qz7tapb", "qz7br"):
            sh("ip", "link", "set", dev, "up")
        # Neither end asks for the other's address: an ARP lost on the wire is no TCP figure.
        sh("ip", "neigh", "replace", FAR_IP, "lladdr", _mac("qz7far0", ns=True), "dev", UNIT_DEV, "nud", "permanent")
        sh("ip", "neigh", "replace", UNIT_IP, "lladdr", _mac(UNIT_DEV), "dev", "qz7far0", "nud", "permanent", ns=True)
        sock = self.dir / "hub"
        pidfile = self.dir / "hub.pid"
        with open(os.devnull) as devnull, open(self.dir / "hub.log", "ab") as log:
            subprocess.run(["vde_switch", "--daemon", "--hub", "--tap", UNIT_DEV, "--sock", str(sock),
                            "--pidfile", str(pidfile)], stdin=devnull, stdout=log, stderr=log, check=True, timeout=30)
        # The daemon writes its pid file after the fork the command returns from.
        deadline = time.monotonic() + 10
        while not pidfile.exists() or not pidfile.read_text().strip():
            if time.monotonic() > deadline:
                raise RuntimeError("vde_switch wrote no pid file: " + (self.dir / "hub.log").read_text()[-2000:])
            time.sleep(0.01)
        self.switch_pid = int(pidfile.read_text())
        sh("nft", "-f", "-", ns=True, input=f"table inet {NFT_TABLE} {{}}\n")

    def set(self, profile):
        """The wire with this profile from now on (a new wirefilter: the queued packets go)."""
        self._stop_filter()
        argv = ["wirefilter", "-v", f"{self.dir / 'hub'}:tap://qz7tapb", *profile.wirefilter_args()]
        # Its console stays open on a pipe nobody writes; a session of its own to end it whole.
        with open(os.devnull) as devnull, open(self.dir / "wirefilter.log", "ab") as log:
            self.filter = subprocess.Popen(["sh", "-c", 'sleep infinity | exec "$@"', "sh", *argv],
                                           stdin=devnull, stdout=log, stderr=log, start_new_session=True)
        self.profile = profile
        self.wait_for_wire()
        return self

    def wait_for_wire(self, timeout=30):
        """Until a TCP connect to the far end's sshless port answers (refused is an answer)."""
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket()
            s.settimeout(1)
            try:
                s.connect((FAR_IP, 9))
                return
            except ConnectionRefusedError:
                return
            except OSError:
                if self.filter.poll() is not None:
                    raise RuntimeError("wirefilter ended: " + (self.dir / "wirefilter.log").read_text()[-2000:])
                if time.monotonic() > deadline:
                    raise RuntimeError(f"no answer from {FAR_IP} within {timeout} s")
            finally:
                s.close()

    def _stop_filter(self):
        if self.filter and self.filter.poll() is None:
            os.killpg(self.filter.pid, signal.SIGTERM)
            try:
                self.filter.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.filter.pid, signal.SIGKILL)
                self.filter.wait()
        self.filter = None

    def down(self):
        self._stop_filter()
        if self.switch_pid:
            try:
                os.kill(self.switch_pid, signal.SIGTERM)
                for _ in range(500):
                    os.kill(self.switch_pid, 0)
                    time.sleep(0.01)
            except ProcessLookupError:
                pass
            self.switch_pid = None
        sh("ip", "neigh", "del", FAR_IP, "dev", UNIT_DEV, check=False)
        for dev in ("qz7br", "qz7tapb", "qz7peer"):
            sh("ip", "link", "del", dev, check=False)
        sh("ip", "netns", "del", NS, check=False)

    # -- faults in the far end
    def nft(self, rules):
        """Adds rules (nft syntax, one chain each) to the far end's table."""
        sh("nft", "-f", "-", ns=True, input=f"table inet {NFT_TABLE} {{\n{rules}\n}}\n")

    def partition(self):
        """Every packet to and from the unit is dropped, silently, until heal()."""
        self.nft("chain partin { type filter hook input priority 0; ip saddr %s drop; }\n"
                 "chain partout { type filter hook output priority 0; ip daddr %s drop; }" % (UNIT_IP, UNIT_IP))

    def heal(self):
        sh("nft", "-f", "-", ns=True, input=f"delete table inet {NFT_TABLE}\ntable inet {NFT_TABLE} {{}}\n")

    def counter(self, name):
        """Packets a named counter in the table has seen."""
        out = sh("nft", "list", "counter", "inet", NFT_TABLE, name, ns=True)
        return int(out.split("packets", 1)[1].split()[0])


class FarEnd:
    """A sim server started in the far end, bound to FAR_IP (its ready check goes over the wire)."""

    address = FAR_IP

    def command(self):
        return ["nsenter", f"--net=/run/netns/{NS}", *super().command()]

    def env(self):
        return dict(os.environ, QZ7_SIM_SERVER_ADDRESS=FAR_IP)


class FarUpdateServer(FarEnd, UpdateServer):
    pass


class FarWebServer(FarEnd, WebServer):
    pass


class FarNtpServer(FarEnd, NtpServer):
    pass


def far_hosts(path=Path("/etc/hosts")):
    """The update host at the far end: /etc/hosts rewritten (the gateway's overlay)."""
    text = hosts_text().replace(f" {UPDATE_HOST}", "")
    path.write_text(text + f"{FAR_IP}\t{UPDATE_HOST}\n")


__all__ = ["Link", "Profile", "PROFILES", "CLEAN", "FarUpdateServer", "FarWebServer", "FarNtpServer",
           "far_hosts", "FAR_IP", "UNIT_IP", "PYTHON", "SERVERS"]
