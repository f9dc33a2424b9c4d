# SPDX-License-Identifier: ISC
"""Definitions: the .defs reader, stage order and precedence, getters, one-line files,
unit values, derived values, --defs output and --deviceinfo."""

import json
import os
import subprocess

import pytest


def defs_of(maintd, defsdir, *extra):
    """--defs, evaluated by a POSIX shell: the values the shell sees, by name."""
    r = maintd.run("--defsdir", defsdir if isinstance(defsdir, str) else defsdir.arg, "--defs", *extra)
    assert r.status == 0, r.err
    names = [line.split("=", 1)[0] for line in r.out.splitlines()]
    probe = subprocess.run(["/bin/sh", "-c", r.out + "".join(f'printf "%s\\0" "${n}"\n' for n in names)],
                           capture_output=True, check=True)
    return dict(zip(names, (v.decode() for v in probe.stdout.split(b"\0"))))


def only(defsdir, files):
    defsdir.clear()
    for name, text in files.items():
        defsdir.write(name, text)


def test_reader_rules(maintd, defsdir):
    only(defsdir, {"qz7platform.defs": (
        "  # indented comment\n"
        "A = x y  \n"
        'B="say \\"hi\\" now" trailing words\n'
        "C='it''s'\n"
        "=value\n"
        "no equals sign\n"
        "D=1 # note\n"
        "E='unterminated value  \n"
        "F=\r\n"
        "lower=case\n"
        "LAST=no newline")})
    d = defs_of(maintd, defsdir)
    assert d["A"] == "x y  "
    assert d["B"] == 'say "hi" now'
    assert d["C"] == "it"
    assert d["D"] == "1 # note"
    assert d["E"] == "unterminated value  "
    assert d["F"] == ""
    assert d["lower"] == "case"
    assert d["LAST"] == "no newline"
    assert "" not in d


def test_stage_order_and_precedence(maintd, defsdir, gateway):
    only(defsdir, {
        "qz7platform.defs": "PLATFORM_IDENTIFIER=pf\nX=platform\n",
        "qz7platform-pf.defs": "X=platform-pf\n",
        "qz7product.defs": "X=product\n",
        "qz7product-default_pf.defs": "PRODUCT_IDENTIFIER=prod1\nY=default_pf\n",
        "qz7product-default.defs": "Y=default\n",  # not read: the identifier is known by then
        "qz7product-prod1.defs": "X=prod1\nPRODUCT_VARIANT=7\nPRODUCT_HOSTPREFIX=box\n",
        "qz7variant-prod1-7.defs": "X=variant\nUNIT_SERIALNO=overridden\n",
        "qz7producer": "  Maker Inc  \nsecond line\n",
        "qz7feed": "beta\n",
        "qz7version": "2.0.1\n",
    })
    os.makedirs("/flash", exist_ok=True)
    with open("/flash/qz7custom.defs", "w") as f:
        f.write("Z=custom\nUNIT_HOSTNAME=custom\n")
    d = defs_of(maintd, defsdir)
    assert d["X"] == "variant"
    assert d["Y"] == "default_pf"
    assert d["Z"] == "custom"
    assert d["PRODUCER"] == "Maker Inc"
    assert (d["FIRMWARE_FEED"], d["FIRMWARE_VERSION"]) == ("beta", "2.0.1")
    # computed unit values come last and replace what the files said
    assert d["UNIT_SERIALNO"] == "17970262"
    assert d["UNIT_HOSTNAME"] == "box_17970262"


def test_getters(maintd, defsdir, gateway):
    only(defsdir, {
        "qz7platform.defs": "PLATFORM_IDENTIFIER_GETTER='echo \"  gw9  \"; echo noise >&2'\n"
                            "PLATFORM_PRODUCT_IDENTIFIER_GETTER='exit 3'\nPRODUCT_IDENTIFIER=kept\n",
        "qz7platform-gw9.defs": "FROM_PLATFORM_FILE=yes\n",
        "qz7product.defs": "PRODUCER_GETTER='printf \"Getter Maker\"'\nPRODUCT_VARIANT=2\n"
                           "PLATFORM_VARIANT_GETTER='true'\n",
        "qz7producer": "File Maker\n",
    })
    r = maintd.run("--defsdir", defsdir.arg, "--defs")
    assert r.stderr == b"", "a getter's stderr goes to /dev/null"
    d = defs_of(maintd, defsdir)
    assert d["PLATFORM_IDENTIFIER"] == "gw9"
    assert d["FROM_PLATFORM_FILE"] == "yes", "the platform file named by the getter's value is read"
    assert d["PRODUCT_IDENTIFIER"] == "kept", "a failing getter leaves its target unchanged"
    assert d["PRODUCER"] == "Getter Maker", "the producer getter wins over the qz7producer file"
    assert d["PRODUCT_VARIANT"] == "0", "an empty variant getter output gives 0"


@pytest.mark.parametrize("files, flash_level, tmp_level, expected", [
    ({}, None, None, "1"),
    ({"qz7feed": "prod\n"}, None, None, "0"),
    ({"qz7feed": "prod\n", "qz7product.defs": "PRODUCT_DEFAULT_USER_LEVEL=3\n"}, None, None, "3"),
    ({"qz7product.defs": "PRODUCT_DEFAULT_USER_LEVEL=3\n"}, " 2 \n", None, "2"),
    ({}, "2", "5\n", "5"),
])
def test_user_level_rule(maintd, defsdir, files, flash_level, tmp_level, expected):
    only(defsdir, files)
    for path, value in (("/flash/qz7userlevel", flash_level), ("/tmp/qz7userlevel", tmp_level)):
        if value is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "w") as f:
                f.write(value)
    try:
        assert defs_of(maintd, defsdir)["STATUS_USER_LEVEL"] == expected
    finally:
        if os.path.exists("/tmp/qz7userlevel"):
            os.unlink("/tmp/qz7userlevel")


def test_unit_values_from_the_interface(maintd, defsdir):
    d = defs_of(maintd, defsdir)
    assert d["UNIT_MACADDRESS"] == "00:40:9D:12:34:56"
    assert d["UNIT_MAC_DECIMAL"] == str(0x00409D123456)
    assert d["UNIT_SERIALNO"] == "17970262"
    assert d["STATUS_IPV4"] == "192.168.7.2"


def add_interface(name, mac, ipv4=None):
    """A tap (or, where a tap cannot be made, the end of a veth pair) named `name`."""
    if subprocess.run(["ip", "tuntap", "add", "dev", name, "mode", "tap"], capture_output=True).returncode != 0:
        subprocess.run(["ip", "link", "add", name + "p", "type", "veth", "peer", "name", name], check=True)
    subprocess.run(["ip", "link", "set", "dev", name, "address", mac], check=True)
    if ipv4:
        subprocess.run(["ip", "addr", "add", ipv4 + "/24", "dev", name], check=True)


@pytest.mark.skipif(os.environ.get("QZ7_SIM_NET") != "1", reason="needs the gateway's network")
def test_mac_and_ipv4_may_come_from_different_interfaces(maintd, defsdir, no_interface):
    # The address search goes on past the interface that gave the MAC when it has no IPv4
    # address; the MAC is the first interface's all the same.
    add_interface("qz7a", "00:40:9d:00:00:07")
    add_interface("qz7b", "b8:27:eb:00:00:01", "10.1.2.3")
    try:
        d = defs_of(maintd, defsdir)
        r = maintd.run("--defsdir", defsdir.arg, "--kitefor", "00:40:9d:00:00:07")
        kite = maintd.run("--defsdir", defsdir.arg, "--kitename", "0")
    finally:
        for name in ("qz7a", "qz7b"):
            subprocess.run(["ip", "link", "del", "dev", name], capture_output=True)
    assert (d["UNIT_MACADDRESS"], d["UNIT_SERIALNO"], d["STATUS_IPV4"]) == ("00:40:9D:00:00:07", "16777223", "10.1.2.3")
    assert kite.status == 0 and kite.out == r.out, "--kitename takes the same MAC"


def test_unit_values_without_interface(maintd, defsdir, no_interface):
    d = defs_of(maintd, defsdir)
    assert d["UNIT_MACADDRESS"] == "00:00:00:00:00:00"
    assert d["UNIT_MAC_DECIMAL"] == "0"
    assert d["UNIT_SERIALNO"] == "704643072"
    assert d["STATUS_IPV4"] == "0.0.0.0"


def test_derived_values_and_next_firmware(maintd, defsdir):
    only(defsdir, {"qz7product.defs": "PRODUCT_GTIN=123\n", "qz7feed": "prod\n", "qz7version": "1.2\n"})
    with open("/flash/qz7nextversion", "w") as f:
        f.write("1.3")
    d = defs_of(maintd, defsdir)
    assert d["PRODUCT_COPYRIGHT_YEARS"].startswith("2013-") and len(d["PRODUCT_COPYRIGHT_YEARS"]) == 9
    assert d["PRODUCT_INFORMATION_PAGE_LINK"].endswith("/automation?gtin=123&feed=prod")
    assert d["PRODUCT_COMPATIBILITY_PAGE_LINK"].endswith("/automation/info.php?gtin=123&feed=prod")
    assert d["PRODUCT_RELEASENOTES_PAGE_LINK"].endswith(
        "/automation/info.php/releasenotes?gtin=123&feed=prod&currentversion=1.2")
    assert d["PRODUCT_WEBADMIN_USER"] == "devhubadmin"
    assert d["STATUS_NEXT_FIRMWARE"] == "1.3"
    assert d["STATUS_AUTOCHECK"] == "0"
    with open("/flash/qz7nextversion", "w") as f:
        f.write("1.2\n")
    assert defs_of(maintd, defsdir)["STATUS_NEXT_FIRMWARE"] == "", "the running version is no next version"


def test_defs_output_quotes_for_the_shell(maintd, defsdir):
    hostile = ["it's", "$(touch /tmp/pwned)", "`id`", "a\\b", 'say "x"', "; rm -rf /", "-n"]
    only(defsdir, {"qz7platform.defs": "".join(f"V{i}={v}\n" for i, v in enumerate(hostile))})
    r = maintd.run("--defsdir", defsdir.arg, "--defs")
    assert "V0='it'\"'\"'s'\n" in r.out
    d = defs_of(maintd, defsdir)
    for i, v in enumerate(hostile):
        assert d[f"V{i}"] == v
    assert not os.path.exists("/tmp/pwned")
    assert r.out.splitlines() == sorted(r.out.splitlines(), key=lambda l: l.split("=", 1)[0].encode())


def test_defs_prints_only_shell_variable_names(maintd, defsdir):
    # A name is whatever stands before '='; only a shell variable name may reach `eval`.
    names = ["GOOD_1", "_lead", "mixedCase", "touch /tmp/qz7test-ran;X", "A-B", "9LIVES", "Ä", "a.b"]
    only(defsdir, {"qz7platform.defs": "".join(f"{n}=v\n" for n in names)})
    r = maintd.run("--defsdir", defsdir.arg, "--defs", "-l", "4")
    assert r.status == 0
    printed = {line.split("=", 1)[0] for line in r.out.splitlines()}
    assert {"GOOD_1", "_lead", "mixedCase"} <= printed
    assert not printed & set(names[3:])
    for name in names[3:]:
        assert f"W] definition name '{name}' is no shell variable name: left out" in r.err
    subprocess.run(["sh", "-c", r.out], check=True, cwd="/tmp")
    assert not os.path.exists("/tmp/qz7test-ran")
    # the definitions themselves are kept as read
    answer = json.loads(maintd.run("--defsdir", defsdir.arg, "--json", '{"cmd":"devinfo"}').stdout)["result"]
    assert answer["touch /tmp/qz7test-ran;X"] == "v"


def test_defsdir_forms(maintd, defsdir, tmp_path):
    only(defsdir, {"qz7platform.defs": "WHERE=given\n"})
    assert defs_of(maintd, str(defsdir.path))["WHERE"] == "given", "a missing trailing slash is added"
    (tmp_path / "qz7platform.defs").write_text("WHERE=cwd\n")
    r = maintd.run("--defsdir=", "--defs", cwd=tmp_path)
    assert "WHERE='cwd'\n" in r.out, "an empty --defsdir reads from the working directory"


def test_device_info(maintd, defsdir):
    r = maintd.run("--defsdir", defsdir.arg, "-i")
    assert r.status == 0
    lines = r.out.split("\n")
    assert lines == [
        "Model       : Home Controller 2 Wi-Fi",
        "Variant     : 1",
        "Producer    : QZ7 Systems",
        "GTIN        : 2007124000020",
        "Serial      : 17970262",
        "Platform    : QZ7 GW2 (ARMv7, 512 MB)",
        "OS          : qz7os 22.03.5 armhf",
        "Firmware    : 1.6.2.41_prod",
        "hostname    : hc2_17970262",
        "IPv4        : 192.168.7.2",
        "",
    ]


def test_device_info_of_a_bare_unit(maintd, defsdir, no_interface):
    only(defsdir, {"qz7version": "1.2.3\n"})
    r = maintd.run("--defsdir", defsdir.arg, "--deviceinfo")
    lines = r.out.splitlines()
    assert lines[0] == "Model       : "
    assert lines[4] == "Serial      : 704643072"
    assert lines[7] == "Firmware    : 1.2.3_"
    assert lines[9] == "IPv4        : 0.0.0.0"
