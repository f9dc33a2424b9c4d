# SPDX-License-Identifier: ISC
"""The simulated gateway itself: what the tool's tests rely on must hold."""

import fcntl
import os
import re
import shlex
import socket
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import FRESH_SYSTEM, FIRMWARE_COMMANDS, UNIT_IPV4, UNIT_MAC, current_namespaces

SIOCGIFADDR = 0x8915
SIOCGIFHWADDR = 0x8927


def mounts():
    """{mount point: (fstype, optional fields)} of the topmost mount at each point."""
    found = {}
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        sep = fields.index("-")
        found[fields[4].replace("\\040", " ")] = (fields[sep + 1], fields[6:sep])
    return found


def interface_by_ioctl(name, request):
    """What the tool sees: the interface's hardware or IPv4 address by ioctl."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        return fcntl.ioctl(s, request, struct.pack("256s", name.encode()))


def sh(command, **kw):
    return subprocess.run(["/bin/sh", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def test_gateway_namespaces_are_not_the_hosts():
    host = os.environ["QZ7_SIM_HOST_NS"].split()
    mnt, net = current_namespaces()
    assert mnt.startswith("mnt:") and net.startswith("net:")
    assert mnt not in host and net not in host


def test_no_mount_propagates_to_the_host():
    shared = {mp: opt for mp, (_, opt) in mounts().items() if any(o.startswith("shared:") for o in opt)}
    assert shared == {}


@pytest.mark.parametrize("path,fstype", [
    ("/", "tmpfs"), ("/flash", "tmpfs"), ("/tmp", "tmpfs"), ("/run", "tmpfs"), ("/dev", "tmpfs"),
    ("/dev/shm", "tmpfs"), ("/etc/crontabs", "tmpfs"), ("/etc/init.d", "tmpfs"),
    (os.path.realpath("/etc/service"), "tmpfs"), ("/sys/class", "tmpfs"),
    ("/etc", "overlay"), ("/usr/bin", "overlay"), ("/proc", "proc"),
])
def test_device_paths_are_private_mounts(path, fstype):
    assert mounts()[path][0] == fstype


@pytest.mark.parametrize("path", ["/var/tmp/qz7sim-probe", "/usr/lib/qz7sim-probe", "/opt/qz7sim-probe"])
def test_host_directories_are_read_only(path):
    with pytest.raises(OSError) as e:
        open(path, "w").close()
    assert e.value.errno == 30  # EROFS


@pytest.mark.parametrize("directory", ["/etc", "/usr/bin"])
def test_overlays_take_writes_in_memory(directory):
    probe = Path(directory, "qz7sim-probe")
    probe.write_text("x")
    try:
        assert probe.read_text() == "x"
    finally:
        probe.unlink()


def test_flash_starts_empty_and_is_writable():
    flash = Path("/flash")
    assert list(flash.iterdir()) == []
    tmp = flash / "qz7nextversion.tmp"
    tmp.write_text("1.7.0.1\n")
    os.rename(tmp, flash / "qz7nextversion")
    assert (flash / "qz7nextversion").read_text() == "1.7.0.1\n"


def test_checkout_and_build_paths_stay_reachable(sim):
    for p in (sim.src, sim.build, sim.dir):
        assert p.is_absolute()
        assert not str(p).startswith(("/tmp/", "/flash/", "/run/"))
    assert (sim.src / "sim" / "run").is_file()
    assert os.environ["PATH"].split(":")[0] == str(sim.dir / "firmware")


def test_dev_holds_the_usual_nodes_but_no_watchdog():
    for node in ("null", "zero", "full", "random", "urandom", "tty", "net/tun"):
        assert Path("/dev", node).is_char_device(), node
    assert not Path("/dev/watchdog").exists()
    with open("/dev/null", "wb") as f:
        f.write(b"x")
    assert len(Path("/dev/urandom").open("rb").read(16)) == 16


def test_sys_class_holds_empty_gpio_and_led_files():
    gpio = Path("/sys/class/gpio")
    assert (gpio / "export").read_bytes() == b""
    for n in (0, 17, 40):
        for f in ("direction", "value"):
            assert (gpio / f"gpio{n}" / f).read_bytes() == b""
    assert not (gpio / "gpio41").exists()
    for led in ("red", "green", "led1", "led2", "status"):
        assert Path("/sys/class/leds", led, "brightness").read_bytes() == b""


def test_tap0_is_the_first_interface_after_lo():
    names = [name for _, name in sorted(socket.if_nameindex())]
    assert names[0] == "lo"
    assert names[1] == "tap0"
    hw = interface_by_ioctl("tap0", SIOCGIFHWADDR)[18:24]
    assert ":".join(f"{b:02x}" for b in hw) == UNIT_MAC
    ip = interface_by_ioctl("tap0", SIOCGIFADDR)[20:24]
    assert socket.inet_ntoa(ip) == UNIT_IPV4
    addr = sh("ip -4 -o addr show dev tap0").stdout.decode()
    assert f"inet {UNIT_IPV4}/24" in addr


def test_without_interface_leaves_only_lo_and_restores_tap0(gateway):
    with gateway.without_interface():
        assert [name for _, name in socket.if_nameindex()] == ["lo"]
        with pytest.raises(OSError):
            interface_by_ioctl("tap0", SIOCGIFHWADDR)
    names = [name for _, name in sorted(socket.if_nameindex())]
    assert names[1] == "tap0"
    assert ":".join(f"{b:02x}" for b in interface_by_ioctl("tap0", SIOCGIFHWADDR)[18:24]) == UNIT_MAC
    assert socket.inet_ntoa(interface_by_ioctl("tap0", SIOCGIFADDR)[20:24]) == UNIT_IPV4


@pytest.mark.parametrize("name", FIRMWARE_COMMANDS)
def test_firmware_commands_resolve_to_the_fakes(sim, name):
    assert sh(f"command -v {name}").stdout.decode().strip() == str(sim.dir / "firmware" / name)


@pytest.mark.parametrize("path,name", [
    ("qz7ipconf", "qz7ipconf"), ("reboot", "reboot"), ("/usr/bin/qz7web", "qz7web"),
])
def test_fake_records_a_shell_hostile_argument_as_one_word(gateway, path, name):
    hostile = "it's a \"test\"; $(touch /tmp/qz7pwned) `id` \\ \n\t* ~"
    r = sh(f"{path} first {shlex.quote(hostile)} ''")
    assert r.returncode == 0 and r.stdout == b""
    [call] = gateway.calls()
    assert call.name == name
    assert call.argv == ["first", hostile, ""]
    assert not Path("/tmp/qz7pwned").exists()


def test_fake_keeps_bytes_that_are_not_utf8(gateway):
    subprocess.run([b"qz7wificonf", b"wlan0_key", b"\xff\xfe-\xc3"], check=True)
    [call] = gateway.calls("qz7wificonf")
    assert [os.fsencode(a) for a in call.argv] == [b"wlan0_key", b"\xff\xfe-\xc3"]


@pytest.mark.parametrize("stdout,stderr,status", [
    (None, None, None),
    (b"dhcp=1\nipaddr=192.168.7.2\n", None, None),
    (b"no newline", b"warning\n", 3),
    (None, b"", 255),
])
def test_fake_prints_and_exits_as_configured(gateway, stdout, stderr, status):
    gateway.fake("qz7ipconf", stdout=stdout, stderr=stderr, status=status)
    r = sh("qz7ipconf")
    assert (r.stdout, r.stderr, r.returncode) == (stdout or b"", stderr or b"", status or 0)


def test_fake_script_gets_the_arguments_and_decides_the_status(gateway, tmp_path):
    gateway.fake("qz7configrestore", stdout=b"first\n",
                 script=f'printf "%s|" "$@" >{tmp_path}/args; echo "$2"; exit 4')
    r = sh("qz7configrestore --prepare '/tmp/up load.qz7cfg'")
    assert (r.stdout, r.returncode) == (b"first\n/tmp/up load.qz7cfg\n", 4)
    assert (tmp_path / "args").read_text() == "--prepare|/tmp/up load.qz7cfg|"
    assert [c.argv for c in gateway.calls()] == [["--prepare", "/tmp/up load.qz7cfg"]]


def test_sv_is_runits_own_behind_the_recorder(gateway, services):
    r = sh("sv stop qz7mbrd devhubd; sv status pagekite")
    assert r.returncode == 0
    lines = [re.sub(r"(pid |: |\) )\d+", r"\1N", line) for line in r.stdout.decode().splitlines()]
    # sv reports each service as it goes down, in whichever order they finish; the status comes after
    assert sorted(lines[:2]) == ["ok: down: devhubd: Ns, normally up", "ok: down: qz7mbrd: Ns, normally up"]
    assert lines[2:] == ["run: pagekite: (pid N) Ns"]
    assert [c.argv for c in gateway.calls("sv")] == [["stop", "qz7mbrd", "devhubd"], ["status", "pagekite"]]
    assert services.states() == {"qz7mbrd": "down", "devhubd": "down", "qz7web": "run", "pagekite": "run"}
    assert services.running() == {"qz7web", "pagekite"}
    # nothing to configure: a test that tries is told so
    (gateway.state / "sv.rc").write_text("5\n")
    r = sh("sv stop qz7web")
    assert r.returncode == 127 and b"the real /usr/bin/sv runs here" in r.stderr
    assert services.states()["qz7web"] == "run"


@pytest.mark.parametrize("deaf, missing, status", [
    ((), (), 0),
    (("qz7web",), (), 1),
    (("qz7mbrd", "qz7web"), (), 2),
    ((), ("nosuchd",), 1),
])
def test_sv_stop_counts_the_services_it_could_not_stop(services, deaf, missing, status):
    # what the upgrade relies on: 1 to 99 is the number of services that failed, 100 is sv's own
    for name in deaf:
        services.deafen(name)
    p = subprocess.run(["sv", "stop", "qz7mbrd", "devhubd", "qz7web", *missing], env=dict(os.environ, SVWAIT="1"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert p.returncode == status, p.stdout + p.stderr
    assert services.running() == {"pagekite", *deaf}
    assert subprocess.run(["sv", "frobnicate", "qz7web"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 100


def test_real_daemons_run_inside_the_gateway(gateway, services, chrony, lighttpd):
    subprocess.run(["/etc/init.d/cron", "start"], check=True)
    mine = current_namespaces()
    seen = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            comm = Path(f"/proc/{entry}/comm").read_text().strip()
            ns = [os.readlink(f"/proc/{entry}/ns/{kind}") for kind in ("mnt", "net")]
        except OSError:
            continue
        if comm in ("runsvdir", "runsv", "crond", "chronyd", "lighttpd"):
            seen.setdefault(comm, []).append(ns)
    assert {comm: len(found) for comm, found in seen.items()} == {
        "runsvdir": 1, "runsv": 4, "crond": 1, "chronyd": 1, "lighttpd": 2}
    assert all(ns == mine for found in seen.values() for ns in found)
    assert sh("/etc/init.d/cron status").returncode == 0


def test_fakes_record_calls_in_order(gateway):
    sh("sv stop qz7mbrd devhubd qz7web; sync; reboot")
    assert [(c.name, c.argv) for c in gateway.calls()] == [
        ("sv", ["stop", "qz7mbrd", "devhubd", "qz7web"]), ("reboot", [])]
    assert [c.argv for c in gateway.calls("reboot")] == [[]]


def test_uci_is_the_real_one_behind_the_recorder(real_uci):
    key = "system.@system[0].zonename"
    r = sh(f"uci set {key}='America/Argentina/Buenos Aires';uci set system.@system[0].timezone='<-03>3';"
           f"uci -q get {key}")
    assert (r.stdout, r.returncode) == (b"America/Argentina/Buenos Aires\n", 0)
    assert real_uci.uci_config() == FRESH_SYSTEM
    sh("uci commit system")
    assert real_uci.uci_config() == ("\nconfig system\n\toption hostname 'qz7gw'\n"
                                     "\toption zonename 'America/Argentina/Buenos Aires'\n"
                                     "\toption timezone '<-03>3'\n\n")
    assert real_uci.uci_changes() == ""
    r = sh("echo $(uci -q get system.@system[0].timezone)")
    assert r.stdout == b"<-03>3\n"
    assert [c.argv[0] for c in real_uci.calls("uci")] == ["set", "set", "-q", "commit", "-q"]


@pytest.mark.parametrize("command,stdout,stderr,status", [
    ("uci -q get system.@system[0].zonename", b"", b"", 1),
    ("uci get system.@system[0].zonename", b"", b"uci: Entry not found\n", 1),
    ("uci -q get system.@system[0].hostname", b"qz7gw\n", b"", 0),
    ("uci show system", b"system.@system[0]=system\nsystem.@system[0].hostname='qz7gw'\n", b"", 0),
])
def test_uci_passes_the_real_ones_output_and_status(real_uci, command, stdout, stderr, status):
    r = sh(command)
    assert (r.stdout, r.stderr, r.returncode) == (stdout, stderr, status)


def test_uci_failure_can_be_configured(real_uci):
    real_uci.fake("uci", stderr=b"uci: I/O error\n", status=1)
    r = sh("uci set system.@system[0].zonename=UTC")
    assert (r.stderr, r.returncode) == (b"uci: I/O error\n", 1)
    assert real_uci.uci_changes() == ""


def test_reset_returns_to_a_fresh_unit(gateway):
    Path("/flash/qz7userlevel").write_text("2\n")
    Path("/flash/qz7alerts").mkdir()
    Path("/tmp/qz7download").write_text("x")
    Path("/tmp/TZ").write_text("UTC\n")
    Path("/tmp/keep-me").write_text("not the tool's")
    Path("/etc/crontabs/root").write_text("0 3 * * * qz7maintd --checkforupdate --autocheck\n")
    Path("/dev/watchdog").write_text("")
    Path("/sys/class/gpio/gpio17/value").write_text("1")
    subprocess.run(["/etc/init.d/cron", "start"], check=True)
    Path("/etc/qz7product.defs").write_text("PRODUCT_MODEL=x\n")
    Path("/etc/init.d/cron").unlink()
    gateway.fake("qz7ipconf", stdout=b"dhcp=0\n", status=2)
    sh("uci set system.@system[0].zonename=UTC")
    Path("/etc/config/system").write_text("config foo\n")
    sh("qz7ipconf")

    gateway.reset()

    assert list(Path("/flash").iterdir()) == []
    assert list(Path("/etc/crontabs").iterdir()) == []
    assert not Path("/tmp/qz7download").exists() and not Path("/tmp/TZ").exists()
    assert Path("/tmp/keep-me").exists()
    assert not Path("/dev/watchdog").exists()
    assert Path("/sys/class/gpio/gpio17/value").read_bytes() == b""
    assert os.access("/etc/init.d/cron", os.X_OK)
    assert sh("/etc/init.d/cron status").returncode == 3, "crond is stopped"
    assert not Path("/etc/qz7product.defs").exists()
    assert gateway.calls() == []
    assert Path("/etc/config/system").read_text() == FRESH_SYSTEM and not Path("/tmp/.uci").exists()
    r = sh("qz7ipconf")
    assert (r.stdout, r.returncode) == (b"", 0)
    Path("/tmp/keep-me").unlink()


@pytest.mark.parametrize("script", ["reset", "net-up", "setup"])
def test_scripts_refuse_to_run_in_the_hosts_namespaces(sim, script):
    """Pretend the current namespaces are the host's: nothing may be touched."""
    Path("/flash/marker").write_text("x")
    before = Path("/proc/self/mountinfo").read_text()
    env = dict(os.environ, QZ7_SIM_HOST_NS=" ".join(current_namespaces()), QZ7_SIM_HOST_SRC=str(sim.src))
    r = subprocess.run([str(sim.lib / script)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert r.returncode == 125
    assert b"refusing" in r.stderr
    assert Path("/flash/marker").exists()
    assert Path("/proc/self/mountinfo").read_text() == before


def test_fake_refuses_outside_the_gateway(tmp_path):
    r = subprocess.run(["qz7pwchk"], env=dict(os.environ, QZ7_SIM_STATE=str(tmp_path)),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert r.returncode == 127 and b"outside the simulated gateway" in r.stderr
    assert list(tmp_path.iterdir()) == []


def test_product_getter_follows_the_board_straps(gateway, sim):
    getter = next(line.split("=", 1)[1].strip().strip("'")
                  for line in (sim.defs / "qz7platform.defs").read_text().splitlines()
                  if line.startswith("PLATFORM_PRODUCT_IDENTIFIER_GETTER="))
    assert sh(getter, cwd="/").stdout == b"hc2\n"
    gateway.restrap("hc3")
    assert sh(getter, cwd="/").stdout == b"hc3\n"
    assert (sim.defs / "qz7product-hc2.defs").is_file() and (sim.defs / "qz7product-hc3.defs").is_file()


def test_defsdir_is_a_private_copy_of_the_demo_definitions(defsdir, sim):
    assert sorted(p.name for p in defsdir.path.iterdir()) == sorted(p.name for p in sim.defs.iterdir())
    defsdir.write("qz7feed", "testing\n")
    defsdir.remove("qz7version")
    assert (sim.defs / "qz7feed").read_text() == "prod\n"
    assert (sim.defs / "qz7version").is_file()
