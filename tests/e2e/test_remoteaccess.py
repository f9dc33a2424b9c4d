# SPDX-License-Identifier: ISC
"""Remote access: kite names (--kitename, --kitefor, --prodid), the link files under /flash and
the "remoteaccess" command that writes, removes and reports them."""

import hashlib
import json
import os
import re
import stat
import time
import uuid

import pytest

from conftest import SERVICES

# The kite namespace. Repeated here on purpose: the names of links already in use depend on it,
# so a change of the product's constant must fail this suite.
KITE_NAMESPACE = "75ba85c1-6050-48bf-98cc-4e9ca97e1383"
UNIT_MAC = 0x00409D123456
PRODUCT = "hc2"                     # what the demo board's straps report
DOMAIN = "kite.qz7.example"
SECRET = "d8e1f04b7c2a95e36b1f0ac4"
PERMANENT = "/flash/kite.cfg"
TEMPORARY = "/flash/tempkite.cfg"


def name_text(product, mac, expiry):
    return "%s:%12X:%d" % (product, mac, expiry)


def kite_name(product, mac, expiry):
    digest = bytearray(hashlib.sha1(uuid.UUID(KITE_NAMESPACE).bytes + name_text(product, mac, expiry).encode())
                       .digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x50
    digest[8] = (digest[8] & 0x40) | 0x80
    return (bytes(digest) + b"\0").hex()


def kite_names(product, mac, t0, t1):
    return {kite_name(product, mac, t): t for t in range(t0, t1 + 1)}


def test_namespace_constant_is_fixed(sim):
    source = (sim.src / "src" / "config" / "remoteaccess.cpp").read_text()
    found = re.findall(r'kiteNamespaceUuid\[\]\s*=\s*"([^"]*)"', source)
    assert found == [KITE_NAMESPACE]
    assert str(uuid.UUID(KITE_NAMESPACE)) == KITE_NAMESPACE and uuid.UUID(KITE_NAMESPACE).version == 4


def test_name_rule_reference_values():
    # the rule itself, on the cases where a slip would show
    assert name_text("hc2", 0xB827EB000001, 0) == "hc2:B827EB000001:0"
    assert name_text("hc2", 0xABCDEF, 0) == "hc2:      ABCDEF:0"
    assert name_text("generic", 0, 2**64 - 1) == "generic:           0:18446744073709551615"
    n = kite_name("hc2", UNIT_MAC, 0)
    assert len(n) == 34 and n.endswith("00") and n == n.lower()
    assert int(n[12], 16) == 5 and int(n[16], 16) & 0b1011 == 0b1000


def kite(maintd, defsdir, *args):
    r = maintd.run("--defsdir", defsdir.arg, *args)
    assert r.status == 0, r.err
    assert re.fullmatch(rb"[0-9a-f]{32}00", r.stdout), r.stdout   # no newline
    return r.out


# ---- --kitename

def test_kitename_permanent_is_stable(maintd, defsdir):
    first = kite(maintd, defsdir, "--kitename", "0")
    assert first == kite(maintd, defsdir, "--kitename", "0")
    assert first == kite_name(PRODUCT, UNIT_MAC, 0)


@pytest.mark.parametrize("temp", ["1", "7", "-1"])
def test_kitename_temporary_uses_the_current_time(maintd, defsdir, temp):
    t0 = int(time.time())
    name = kite(maintd, defsdir, "--kitename", temp)
    assert name in kite_names(PRODUCT, UNIT_MAC, t0, int(time.time()))


def test_kitename_without_interface_uses_mac_0(maintd, defsdir, no_interface):
    assert kite(maintd, defsdir, "--kitename", "0") == kite_name(PRODUCT, 0, 0)


def test_kitename_follows_the_product_and_ignores_prodid(maintd, defsdir, gateway):
    gateway.restrap("hc3")
    assert kite(maintd, defsdir, "--kitename", "0", "--prodid", "other") == kite_name("hc3", UNIT_MAC, 0)


def test_kitename_without_product_identifier_is_generic(maintd, defsdir):
    defsdir.clear()
    defsdir.write("qz7platform.defs", "PLATFORM_IDENTIFIER=gw2x\n")
    assert kite(maintd, defsdir, "--kitename", "0") == kite_name("generic", UNIT_MAC, 0)


# ---- --kitefor

@pytest.mark.parametrize("argument, mac", [
    ("00:40:9d:12:34:56", UNIT_MAC),
    ("00409D123456", UNIT_MAC),
    ("00-40-9D-12-34-56", UNIT_MAC),
    (str(1 * 2**24 + 0x123456), UNIT_MAC),          # the unit's serial number
    ("16777217", 0x00409D000001),
    ("00:40:9d:00:00:01", 0x00409D000001),
    (str(2 * 2**24 + 1), 0xB827EB000001),
    ("b8:27:eb:00:00:01", 0xB827EB000001),
    (str(3 * 2**24 + 5), 0x40A36B000005),
    (str(42 * 2**24 + 0xABCDEF), 0xABCDEF),         # other prefix index: no vendor prefix
    ("0", 0),
    ("123456789012", 0x123456789012),               # 12 characters: a MAC, even when all digits
    ("12345678901", 12345678901 % 2**24),           # 11 characters: a serial number (index 735)
    ("00:40:9d:12:34", 0),                          # five bytes
    ("zz:zz:zz:zz:zz:zz", 0),
])
def test_kitefor_reads_mac_or_serial(maintd, defsdir, argument, mac):
    assert kite(maintd, defsdir, "--kitefor", argument) == kite_name(PRODUCT, mac, 0)


def test_kitefor_with_prodid(maintd, defsdir):
    assert kite(maintd, defsdir, "--kitefor", "b8:27:eb:00:00:01", "--prodid", "hc9") == \
        kite_name("hc9", 0xB827EB000001, 0)
    assert kite(maintd, defsdir, "--prodid", "", "--kitefor", "16777217") == kite_name("", 0x00409D000001, 0)


@pytest.mark.parametrize("args, expected", [
    (["--kitename", "0", "--kitefor", "b8:27:eb:00:00:01"], kite_name(PRODUCT, UNIT_MAC, 0)),
    (["--kitename", "x", "--kitefor", "b8:27:eb:00:00:01"], kite_name(PRODUCT, 0xB827EB000001, 0)),
    (["--kitefor", "16777217", "--json", '{"cmd":"devinfo"}', "--defs"], kite_name(PRODUCT, 0x00409D000001, 0)),
])
def test_kite_mode_precedence(maintd, defsdir, args, expected):
    assert kite(maintd, defsdir, *args) == expected


# ---- "remoteaccess"

def remoteaccess(maintd, defsdir, data=None, *extra):
    request = {"cmd": "remoteaccess"} if data is None else {"cmd": "remoteaccess", "data": data}
    r = maintd.run("--defsdir", defsdir.arg, *extra, "--json", json.dumps(request))
    assert r.status == 0, r.err
    assert r.out.count("\n") == 1 and r.out.endswith("\n"), r.out
    return json.loads(r.out), r


def read(path):
    with open(path) as f:
        return f.read()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def link_lines(name, expires=None, website=True, ssh=False, domain=DOMAIN, secret=SECRET, port="443"):
    lines = [f"KITE_DOMAIN={domain}", f"KITE_SECRET={secret}", f"KITE_NAME={name}"]
    if expires is not None:
        lines.append(f"KITE_EXPIRES={expires}")
    if website:
        lines += [f"KITE_FPORT={port}", f"INSTALL_SERVICE=443:https:{port}"]
    if ssh:
        lines.append("INSTALL_SERVICE=22:raw:22")
    return "".join(line + "\n" for line in lines)


def calls(gateway):
    return [(c.name, c.argv) for c in gateway.calls()]


CHECK = ("qz7pwchk", [])
RESTART = ("sv", ["restart", "pagekite"])


@pytest.mark.parametrize("data, website, ssh", [
    ({"expires": 0}, True, False),
    ({"expires": 0, "website": True, "ssh": True}, True, True),
    ({"expires": 0, "website": None, "ssh": None, "disable": None}, True, False),   # nulls take the defaults
    ({"expires": "0x0", "ssh": 1}, True, True),
])
def test_permanent_link(maintd, defsdir, gateway, data, website, ssh):
    name = kite_name(PRODUCT, UNIT_MAC, 0)
    answer, _ = remoteaccess(maintd, defsdir, data)
    assert read(PERMANENT) == link_lines(name, website=website, ssh=ssh)
    assert mode_of(PERMANENT) == 0o600
    assert not os.path.exists(TEMPORARY)
    assert answer == {"result": {"permanent": {"link": f"https://{name}.{DOMAIN}:443"}}}
    assert calls(gateway) == [CHECK, RESTART]


@pytest.mark.parametrize("expires", [3600, "0xE10"])
def test_temporary_link(maintd, defsdir, gateway, expires):
    t0 = int(time.time())
    answer, _ = remoteaccess(maintd, defsdir, {"expires": expires, "ssh": True})
    t1 = int(time.time())
    text = read(TEMPORARY)
    expiry = int(re.search(r"^KITE_EXPIRES=(\d+)$", text, re.M).group(1))
    assert t0 + 3600 <= expiry <= t1 + 3600
    name = kite_name(PRODUCT, UNIT_MAC, expiry)
    assert text == link_lines(name, expires=expiry, ssh=True)
    assert mode_of(TEMPORARY) == 0o600
    assert not os.path.exists(PERMANENT)
    temporary = answer["result"]["temporary"]
    assert list(answer["result"]) == ["temporary"] and list(temporary) == ["link", "expires", "expires_in"]
    assert temporary["link"] == f"https://{name}.{DOMAIN}:443"
    # counted when the answer is made, after the tunnel's restart (runit may take a second or more)
    assert temporary["expires"] == expiry and expiry - t1 <= temporary["expires_in"] <= expiry - t0
    assert calls(gateway) == [CHECK, RESTART]


def test_each_temporary_link_gets_its_own_name(maintd, defsdir):
    remoteaccess(maintd, defsdir, {"expires": 600})
    first = read(TEMPORARY)
    remoteaccess(maintd, defsdir, {"expires": 1200})
    second = read(TEMPORARY)
    e1, e2 = (int(re.search(r"KITE_EXPIRES=(\d+)", t).group(1)) for t in (first, second))
    assert e2 >= e1 + 600
    assert f"KITE_NAME={kite_name(PRODUCT, UNIT_MAC, e2)}\n" in second and first != second


def test_ssh_only_link_needs_no_password_check(maintd, defsdir, gateway):
    gateway.fake("qz7pwchk", status=1)
    name = kite_name(PRODUCT, UNIT_MAC, 0)
    answer, r = remoteaccess(maintd, defsdir, {"expires": 0, "website": False, "ssh": True}, "--loglevel", "5")
    assert read(PERMANENT) == link_lines(name, website=False, ssh=True)
    assert answer == {"result": {"permanent": {"link": f"https://{name}.{DOMAIN}:"}}}
    assert calls(gateway) == [CHECK, RESTART]
    assert re.search(r"qz7pwchk status: .*\(ExecError:1\)$", r.err, re.M), r.err


@pytest.mark.parametrize("data", [
    {"expires": 0},
    {"expires": 0, "website": True, "ssh": True},
    {"expires": 3600, "website": "no"},          # a non-empty string is true
])
@pytest.mark.parametrize("check", ["exit 1", "exit 127"])
def test_web_access_refused_without_unique_password(maintd, defsdir, gateway, data, check):
    gateway.fake("qz7pwchk", script=check)
    with open(PERMANENT, "w") as f:
        f.write("KITE_NAME=old\n")
    answer, _ = remoteaccess(maintd, defsdir, data)
    assert answer == {"error": {"code": 403, "message": "Remote web access denied, set unique password first"}}
    assert read(PERMANENT) == "KITE_NAME=old\n"
    assert not os.path.exists(TEMPORARY)
    assert calls(gateway) == [CHECK]


def test_password_check_is_logged(maintd, defsdir, gateway):
    _, r = remoteaccess(maintd, defsdir, {}, "--loglevel", "5")
    assert re.search(r" N\] .*qz7pwchk status: <none>$", r.err, re.M), r.err


@pytest.mark.parametrize("data, removed, kept", [
    ({"expires": 0, "disable": True}, PERMANENT, TEMPORARY),
    ({"expires": 60, "disable": True, "website": True}, TEMPORARY, PERMANENT),
])
@pytest.mark.parametrize("check_status", [0, 1])
def test_disable_removes_the_selected_link(maintd, defsdir, gateway, data, removed, kept, check_status):
    gateway.fake("qz7pwchk", status=check_status)
    future = int(time.time()) + 86400
    with open(PERMANENT, "w") as f:
        f.write("KITE_NAME=perm\nKITE_DOMAIN=d\nKITE_FPORT=1\n")
    with open(TEMPORARY, "w") as f:
        f.write(f"KITE_NAME=temp\nKITE_DOMAIN=d\nKITE_FPORT=2\nKITE_EXPIRES={future}\n")
    answer, _ = remoteaccess(maintd, defsdir, data)
    assert not os.path.exists(removed) and os.path.exists(kept)
    assert list(answer["result"]) == ["temporary" if kept == TEMPORARY else "permanent"]
    assert calls(gateway) == [CHECK, RESTART]


def test_disable_of_a_missing_link_is_no_error(maintd, defsdir, gateway, services):
    before = services.status()["pagekite"]
    answer, _ = remoteaccess(maintd, defsdir, {"expires": 0, "disable": True})
    assert answer == {"result": {}}
    assert calls(gateway) == [CHECK, RESTART]
    # runit restarts the tunnel (sv may report before runsv has done it): a new process, and
    # only that service
    services.wait_for_restart("pagekite", before[1])
    assert services.running() == set(SERVICES)


def test_failed_restart_still_reports(maintd, defsdir, gateway, services):
    # a tunnel that ignores SIGTERM: sv restart gives up after SVWAIT seconds with status 1
    services.deafen("pagekite")
    request = json.dumps({"cmd": "remoteaccess", "data": {"expires": 0}})
    r = maintd.run("--defsdir", defsdir.arg, "--json", request, env=dict(os.environ, SVWAIT="1"))
    assert r.status == 0, r.err
    assert "permanent" in json.loads(r.out)["result"]
    assert calls(gateway) == [CHECK, RESTART]


def test_link_file_that_cannot_be_written(maintd, defsdir, gateway):
    os.mkdir(PERMANENT)       # nothing can replace a directory
    answer, _ = remoteaccess(maintd, defsdir, {"expires": 0})
    assert answer == {"error": {"code": 500, "message": "Cannot enable remote access"}}
    assert calls(gateway) == [CHECK]
    assert os.listdir("/flash") == ["kite.cfg"], "no temporary file left behind"


def test_link_file_is_replaced_atomically_and_private(maintd, defsdir, gateway):
    with open(PERMANENT, "w") as f:
        f.write("KITE_NAME=old\n")
    os.chmod(PERMANENT, 0o644)
    os.link(PERMANENT, "/flash/old-link")
    old_inode = os.stat(PERMANENT).st_ino
    remoteaccess(maintd, defsdir, {"expires": 0})
    # a new file renamed over the old one: the old content was never truncated in place
    assert os.stat(PERMANENT).st_ino != old_inode
    assert read("/flash/old-link") == "KITE_NAME=old\n"
    assert read(PERMANENT) == link_lines(kite_name(PRODUCT, UNIT_MAC, 0))
    assert mode_of(PERMANENT) == 0o600
    assert sorted(os.listdir("/flash")) == ["kite.cfg", "old-link"]


def test_link_file_stays_private_under_a_permissive_umask(maintd, defsdir, gateway):
    old = os.umask(0)
    try:
        remoteaccess(maintd, defsdir, {"expires": 120})
    finally:
        os.umask(old)
    assert mode_of(TEMPORARY) == 0o600


def test_link_without_kite_definitions(maintd, defsdir, gateway):
    defsdir.write("qz7product.defs", "PRODUCT_HOSTPREFIX=qz7gw\n")
    answer, _ = remoteaccess(maintd, defsdir, {"expires": 0, "ssh": True})
    name = kite_name(PRODUCT, UNIT_MAC, 0)
    assert read(PERMANENT) == link_lines(name, ssh=True, domain="", secret="", port="0")
    assert answer == {"result": {"permanent": {"link": f"https://{name}.:0"}}}


def test_link_port_is_read_as_an_integer(maintd, defsdir, gateway):
    defsdir.write("qz7product.defs", f"PRODUCT_KITE_DOMAIN={DOMAIN}\nPRODUCT_KITE_PORT=8443xyz\n")
    remoteaccess(maintd, defsdir, {"expires": 0})
    assert "KITE_FPORT=8443\nINSTALL_SERVICE=443:https:8443\n" in read(PERMANENT)


# ---- the status report

def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def test_report_only_changes_nothing(maintd, defsdir, gateway):
    write(PERMANENT, f"# written by hand\nKITE_DOMAIN={DOMAIN}\nKITE_NAME=\"abc\"\nKITE_FPORT='443'\n")
    answer, _ = remoteaccess(maintd, defsdir, {"website": True, "disable": True})
    assert answer == {"result": {"permanent": {"link": f"https://abc.{DOMAIN}:443"}}}
    assert os.path.exists(PERMANENT)
    assert calls(gateway) == [CHECK]


@pytest.mark.parametrize("data", [None, {}, {"expires": None}])
def test_report_without_links_is_empty(maintd, defsdir, gateway, data):
    answer, _ = remoteaccess(maintd, defsdir, data)
    assert answer == {"result": {}}
    assert calls(gateway) == [CHECK]


@pytest.mark.parametrize("offset, reported", [(-3600, False), (-1, False), (90, True)])
def test_report_leaves_out_expired_links(maintd, defsdir, offset, reported):
    expires = int(time.time()) + offset
    write(TEMPORARY, f"KITE_NAME=t\nKITE_DOMAIN=d\nKITE_FPORT=443\nKITE_EXPIRES={expires}\n")
    write(PERMANENT, f"KITE_NAME=p\nKITE_DOMAIN=d\nKITE_EXPIRES={expires}\n")
    answer, _ = remoteaccess(maintd, defsdir, {})
    if reported:
        result = answer["result"]
        assert list(result) == ["permanent", "temporary"]
        assert result["permanent"]["link"] == "https://p.d:"
        assert result["temporary"]["link"] == "https://t.d:443"
        for link in result.values():
            assert link["expires"] == expires and offset - 2 <= link["expires_in"] <= offset
    else:
        assert answer == {"result": {}}


def test_report_of_a_link_expiring_now(maintd, defsdir):
    # Retried until one run starts and ends within the same second; "now" is not yet expired.
    for _ in range(20):
        now = int(time.time())
        write(TEMPORARY, f"KITE_NAME=t\nKITE_DOMAIN=d\nKITE_FPORT=1\nKITE_EXPIRES={now}\n")
        answer, _ = remoteaccess(maintd, defsdir, {})
        if int(time.time()) == now:
            assert answer == {"result": {"temporary": {"link": "https://t.d:1", "expires": now, "expires_in": 0}}}
            return
    pytest.fail("no run finished within the second it started")


@pytest.mark.parametrize("text", ["", "# only a comment\n", "no assignment here\n"])
def test_file_without_assignments_counts_as_absent(maintd, defsdir, text):
    write(PERMANENT, text)
    answer, _ = remoteaccess(maintd, defsdir, {})
    assert answer == {"result": {}}


def test_report_with_missing_members(maintd, defsdir):
    write(PERMANENT, "KITE_SECRET=s\n")
    write(TEMPORARY, "KITE_EXPIRES=0\nKITE_NAME=n\n")
    answer, _ = remoteaccess(maintd, defsdir, {})
    assert answer == {"result": {"permanent": {"link": "https://.:"}, "temporary": {"link": "https://n.:"}}}
