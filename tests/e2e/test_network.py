# SPDX-License-Identifier: ISC
"""ipconfig and wificonfig: status answers read from the scripts' output, the command lines the
set forms run, address validation, quoting of Wi-Fi values and the masked passphrase."""

import json
import os

import pytest

from conftest import UNIT_IPV4

MARKER = "/tmp/qz7-injected"  # what an injected command would create


def command(maintd, defsdir, cmd, data=None, *extra):
    request = {"cmd": cmd} if data is None else {"cmd": cmd, "data": data}
    r = maintd.run("--defsdir", defsdir.arg, *extra, "--json", json.dumps(request))
    assert r.status == 0, r.err
    assert r.out.endswith("\n") and r.out.count("\n") == 1, r.out
    return json.loads(r.out), r


def argvs(gateway, name):
    return [c.argv for c in gateway.calls(name)]


def log_line(stderr, marker):
    lines = [line for line in stderr.splitlines() if marker in line]
    assert len(lines) == 1, stderr
    return lines[0].split(marker, 1)[1]


# ---- ipconfig, status form

IP_DEFAULTS = {"dhcp": False, "ipv6": False, "ipaddr": "0.0.0.0", "ipv6_link": "", "ipv6_global": "",
               "netmask": "0.0.0.0", "gatewayip": "0.0.0.0", "dnsip": "0.0.0.0", "dnsip2": "0.0.0.0"}


@pytest.mark.parametrize("output, status, expected", [
    ("dhcp=on\nipv6=1\nipaddr=10.0.0.2\nipv6_link=fe80::240:9dff:fe12:3456\nipv6_global=2001:db8::2\n"
     "netmask=255.255.255.0\ngatewayip=10.0.0.1\ndnsip=10.0.0.1\ndnsip2=8.8.8.8\n", 0,
     {"dhcp": True, "ipv6": True, "ipaddr": "10.0.0.2", "ipv6_link": "fe80::240:9dff:fe12:3456",
      "ipv6_global": "2001:db8::2", "netmask": "255.255.255.0", "gatewayip": "10.0.0.1",
      "dnsip": "10.0.0.1", "dnsip2": "8.8.8.8"}),
    ("dhcp=off\n", 0, {}),
    ("", 0, {}),
    ("dhcp=on\nipaddr=10.0.0.2\n", 3, {"dhcp": True, "ipaddr": "10.0.0.2"}),   # exit status not looked at
    ("", 1, {}),
    # exact comparisons: only "on" and "1" count
    ("dhcp=ON\nipv6=yes\n", 0, {}),
    ("dhcp=on\r\nipv6=1 \n", 0, {}),
    # the lookup is a plain substring search, first occurrence, not anchored to a line start
    ("nodhcp=on\n", 0, {"dhcp": True}),
    ("ipv6_ipaddr=1.1.1.1\nipaddr=2.2.2.2\n", 0, {"ipaddr": "1.1.1.1"}),
    ("x=1 netmask=255.0.0.0\n", 0, {"netmask": "255.0.0.0"}),
    ("dnsip2=8.8.4.4\n", 0, {"dnsip2": "8.8.4.4"}),     # "dnsip=" is not inside "dnsip2="
    ("dnsip=\ngatewayip=\n", 0, {}),                    # empty addresses become 0.0.0.0
    # values are not trimmed; the last one may end without a newline
    ("ipaddr= 10.0.0.2 \nipv6_global=2001:db8::9", 0, {"ipaddr": " 10.0.0.2 ", "ipv6_global": "2001:db8::9"}),
    ("ipaddr=10.0.0.2=x\n", 0, {"ipaddr": "10.0.0.2=x"}),
])
def test_ipconfig_status_from_script_output(maintd, defsdir, gateway, output, status, expected):
    gateway.fake("qz7ipconf", stdout=output, status=status)
    answer, _ = command(maintd, defsdir, "ipconfig", {})
    result = answer["result"]
    assert list(result) == ["currentip", "dhcp", "ipv6", "ipaddr", "ipv6_link", "ipv6_global", "netmask",
                            "gatewayip", "dnsip", "dnsip2"]
    assert result == {"currentip": UNIT_IPV4, **IP_DEFAULTS, **expected}
    assert argvs(gateway, "qz7ipconf") == [[]]


@pytest.mark.parametrize("request_text", [
    '{"cmd":"ipconfig"}',                                  # no parameter object at all
    '{"cmd":"ipconfig","data":{"dhcp":null,"ipaddr":"1.2.3.4"}}',   # null counts as missing
])
def test_ipconfig_without_dhcp_is_the_status_form(maintd, defsdir, gateway, request_text):
    gateway.fake("qz7ipconf", stdout="dhcp=on\n")
    r = maintd.run("--defsdir", defsdir.arg, "--json", request_text)
    assert json.loads(r.out)["result"]["dhcp"] is True
    assert argvs(gateway, "qz7ipconf") == [[]]


# ---- ipconfig, set form

COMMIT = ["commit", "now"]


@pytest.mark.parametrize("data, calls", [
    ({"dhcp": True}, [["dhcp", "1"], COMMIT]),
    ({"dhcp": False}, [["dhcp", "0"], COMMIT]),
    # fixed order, whatever the order of the request's members
    ({"ipv6": False, "dnsip2": "8.8.4.4", "dnsip": "192.168.1.1", "gatewayip": "192.168.1.1",
      "netmask": "255.255.255.0", "ipaddr": "192.168.1.20", "dhcp": False},
     [["dhcp", "0"], ["ipaddr", "192.168.1.20"], ["netmask", "255.255.255.0"], ["gatewayip", "192.168.1.1"],
      ["dnsip", "192.168.1.1"], ["dnsip2", "8.8.4.4"], ["ipv6", "0"], COMMIT]),
    # with DHCP the static parameters are not looked at, valid or not
    ({"dhcp": True, "ipaddr": "not an address", "netmask": "1.2.3", "gatewayip": "$(id)", "dnsip": "9.9.9.9"},
     [["dhcp", "1"], ["dnsip", "9.9.9.9"], COMMIT]),
    ({"dhcp": True, "ipv6": True, "dnsip2": "1.0.0.1"}, [["dhcp", "1"], ["dnsip2", "1.0.0.1"], ["ipv6", "1"], COMMIT]),
    ({"dhcp": False, "gatewayip": "10.0.0.1", "ipaddr": None}, [["dhcp", "0"], ["gatewayip", "10.0.0.1"], COMMIT]),
    ({"dhcp": 0, "ipv6": 1, "netmask": "0.0.0.0"}, [["dhcp", "0"], ["netmask", "0.0.0.0"], ["ipv6", "1"], COMMIT]),
])
def test_ipconfig_set_runs_the_calls_in_order(maintd, defsdir, gateway, data, calls):
    answer, _ = command(maintd, defsdir, "ipconfig", data)
    assert answer == {"result": None}
    assert argvs(gateway, "qz7ipconf") == calls


def test_ipconfig_command_line_is_exact(maintd, defsdir, gateway):
    _, r = command(maintd, defsdir, "ipconfig",
                   {"dhcp": False, "ipaddr": "192.168.1.20", "netmask": "255.255.255.0"}, "--loglevel", "7")
    assert log_line(r.err, "Executing IP config commands: ") == (
        "qz7ipconf dhcp 0;qz7ipconf ipaddr 192.168.1.20;qz7ipconf netmask 255.255.255.0;qz7ipconf commit now")


def test_ipconfig_set_answers_ok_when_the_script_fails(maintd, defsdir, gateway):
    gateway.fake("qz7ipconf", stdout="error: busy\n", status=1)
    answer, _ = command(maintd, defsdir, "ipconfig", {"dhcp": True, "ipv6": False})
    assert answer == {"result": None}
    # the calls are joined with ";", not "&&": a failing call does not stop the others
    assert argvs(gateway, "qz7ipconf") == [["dhcp", "1"], ["ipv6", "0"], COMMIT]


@pytest.mark.parametrize("data", [
    {"dhcp": False, "ipaddr": "192.168.1.256"},
    {"dhcp": False, "ipaddr": "192.168.1", "dnsip": "bad"},          # DNS not even looked at
    {"dhcp": False, "ipaddr": "10.0.0.2", "netmask": "255.255.255.0", "gatewayip": "10.0.0.1.1"},
    {"dhcp": True, "dnsip": "1.2.3"},
    {"dhcp": True, "dnsip": "1.1.1.1", "dnsip2": "1.1.1.1 "},
    {"dhcp": True, "dnsip": ""},
    {"dhcp": False, "ipaddr": 3232235796},        # a number: its JSON text is no dotted address
    {"dhcp": False, "ipaddr": "0x7f.1.1.1"},      # inet_aton would take it, inet_pton does not
    {"dhcp": False, "ipaddr": "fe80::1"},
    # hostile texts never reach the shell: they are no addresses
    {"dhcp": False, "ipaddr": "10.0.0.2;touch " + MARKER},
    {"dhcp": True, "dnsip": "$(touch " + MARKER + ")"},
    {"dhcp": True, "dnsip": "`touch " + MARKER + "`"},
    {"dhcp": True, "dnsip2": "1.1.1.1\ntouch " + MARKER},
    {"dhcp": True, "dnsip": "1.1.1.1\u0000;touch " + MARKER},   # inet_pton would stop at the NUL
])
def test_ipconfig_invalid_address_runs_nothing(maintd, defsdir, gateway, data):
    answer, _ = command(maintd, defsdir, "ipconfig", data)
    assert answer == {"error": {"code": 415, "message": "Invalid IP address parameters"}}
    assert gateway.calls() == []
    assert not os.path.exists(MARKER)


# ---- wificonfig, set form

@pytest.mark.parametrize("data, calls", [
    ({"ap": {"enabled": False}}, [["ap", "0"], COMMIT]),
    # "cli" first, members in fixed order, whatever the request's order
    ({"ap": {"ssid": "QZ7-Setup", "enabled": True},
      "cli": {"key": "pass phrase", "encryption": "psk2", "ssid": "Home Net", "enabled": True}},
     [["cli", "1"], ["cli_ssid", "Home Net"], ["cli_encryption", "psk2"], ["cli_key", "pass phrase"],
      ["ap", "1"], ["ap_ssid", "QZ7-Setup"], COMMIT]),
    ({"cli": {}}, [COMMIT]),
    ({"cli": {"ssid": None, "key": ""}, "ap": None}, [["cli_key", ""], COMMIT]),
    ({"cli": {"ssid": 42, "enabled": 0}}, [["cli", "0"], ["cli_ssid", "42"], COMMIT]),
])
def test_wificonfig_set_runs_the_calls_in_order(maintd, defsdir, gateway, data, calls):
    answer, _ = command(maintd, defsdir, "wificonfig", data)
    assert answer == {"result": None}
    assert argvs(gateway, "qz7wificonf") == calls


def test_wificonfig_command_line_is_exact(maintd, defsdir, gateway):
    _, r = command(maintd, defsdir, "wificonfig", {"ap": {"enabled": False}}, "--loglevel", "7")
    assert log_line(r.err, "Executing Wifi config commands:") == "  qz7wificonf ap 0; qz7wificonf commit now"


def test_wificonfig_set_answers_ok_when_the_script_fails(maintd, defsdir, gateway):
    gateway.fake("qz7wificonf", status=2)
    answer, _ = command(maintd, defsdir, "wificonfig", {"cli": {"enabled": True}})
    assert answer == {"result": None}
    assert argvs(gateway, "qz7wificonf") == [["cli", "1"], COMMIT]


def test_passphrase_never_reaches_the_log(maintd, defsdir, gateway):
    secret = "Top'Secret 9"
    _, r = command(maintd, defsdir, "wificonfig",
                   {"cli": {"ssid": "Home", "key": secret}, "ap": {"key": secret}}, "--loglevel", "7")
    assert argvs(gateway, "qz7wificonf") == [["cli_ssid", "Home"], ["cli_key", secret], ["ap_key", secret], COMMIT]
    logged = log_line(r.err, "Executing Wifi config commands:")
    assert logged.startswith("  qz7wificonf cli_ssid 'Home'; qz7wificonf cli_key ")
    assert logged.endswith("; qz7wificonf commit now")
    assert "Top" not in r.err and "Secret" not in r.err


def test_script_output_of_a_set_with_a_passphrase_stays_out_of_the_log(maintd, defsdir, gateway):
    # Whatever the script says about what it was given is not logged either.
    gateway.fake("qz7wificonf", script='echo "set $*"')
    _, r = command(maintd, defsdir, "wificonfig", {"ap": {"key": "Unseen-Word-5"}}, "--loglevel", "7")
    assert "Unseen-Word-5" not in r.err
    assert "not shown" in r.err


@pytest.mark.parametrize("data", [
    {"cli": {"ssid": "Home\u0000Other"}},
    {"ap": {"key": "half\u0000rest"}},
    {"cli": {"encryption": "psk2\u0000"}},
])
def test_wificonfig_refuses_a_nul_character(maintd, defsdir, gateway, data):
    # The shell would see the text only up to the NUL, and the answer would still say success.
    r = maintd.run("--defsdir", defsdir.arg, "--json", json.dumps({"cmd": "wificonfig", "data": data}))
    assert r.stdout == b'{"error":{"code":1,"message":"Wi-Fi setting holds a NUL character"}}\n'
    assert argvs(gateway, "qz7wificonf") == []


def test_status_passphrase_never_reaches_the_log(maintd, defsdir, gateway):
    gateway.fake("qz7wificonf", stdout="cli=1\ncli_ssid=Home\ncli_key=HiddenWord77\n")
    answer, r = command(maintd, defsdir, "wificonfig", {}, "--loglevel", "7")
    assert answer["result"]["cli"]["key"] == "HiddenWord77"   # the web UI gets it
    assert "Replying with JSON answer" in r.err
    assert "HiddenWord77" not in r.err


# ---- wificonfig, status form

WIFI_EMPTY = {"enabled": False, "ssid": "", "encryption": "", "key": ""}


@pytest.mark.parametrize("output, status, cli, ap", [
    ("cli=1\ncli_ssid=Home Net\ncli_encryption=psk2\ncli_key=pa ss\nap=0\nap_ssid=QZ7-Setup\n"
     "ap_encryption=none\n", 0,
     {"enabled": True, "ssid": "Home Net", "encryption": "psk2", "key": "pa ss"},
     {"enabled": False, "ssid": "QZ7-Setup", "encryption": "none", "key": ""}),
    ("", 0, {}, {}),
    ("cli=1\n", 1, {"enabled": True}, {}),          # exit status not looked at
    ("ap=yes\ncli=true\n", 0, {}, {}),                # only "1" means enabled
    # first occurrence anywhere: "cli=" inside "ap_cli=1" comes first
    ("ap_cli=1\ncli=0\n", 0, {"enabled": True}, {}),
    ("ap_ssid= spaced \nap=1", 0, {}, {"enabled": True, "ssid": " spaced "}),
])
def test_wificonfig_status_from_script_output(maintd, defsdir, gateway, output, status, cli, ap):
    gateway.fake("qz7wificonf", stdout=output, status=status)
    answer, _ = command(maintd, defsdir, "wificonfig", {})
    assert list(answer["result"]) == ["cli", "ap"]
    assert list(answer["result"]["cli"]) == ["enabled", "ssid", "encryption", "key"]
    assert answer["result"] == {"cli": {**WIFI_EMPTY, **cli}, "ap": {**WIFI_EMPTY, **ap}}
    assert argvs(gateway, "qz7wificonf") == [[]]


@pytest.mark.parametrize("data", [None, {}, {"cli": None}, {"cli": "on", "ap": 1}, {"other": {"enabled": True}}])
def test_wificonfig_without_interface_objects_is_the_status_form(maintd, defsdir, gateway, data):
    gateway.fake("qz7wificonf", stdout="ap=1\n")
    answer, _ = command(maintd, defsdir, "wificonfig", data)
    assert answer["result"]["ap"]["enabled"] is True
    assert argvs(gateway, "qz7wificonf") == [[]]


# ---- hostile values

HOSTILE = [
    "it's",
    "''",
    '"double" quotes',
    "$(touch " + MARKER + ")",
    "`touch " + MARKER + "`",
    "x; touch " + MARKER,
    "x' ; touch " + MARKER + "; echo '",
    "x'\"'\"'$(touch " + MARKER + ")",
    "a && touch " + MARKER + " || b",
    "a | touch " + MARKER,
    "line1\ntouch " + MARKER + "\nline3",
    "-n",
    "--help",
    "-",
    "\\'\\",
    "$HOME ${PATH} $0 $1",
    "* ? [a-z]",
    "~root",
    "#comment",
    " leading and trailing ",
    "tab\there",
    "> " + MARKER,
    "< /etc/passwd",
    "Ünïcödé 😀",
    "",
]


@pytest.mark.parametrize("value", HOSTILE)
def test_hostile_wifi_values_arrive_as_sent(maintd, defsdir, gateway, value):
    answer, _ = command(maintd, defsdir, "wificonfig",
                        {"cli": {"ssid": value, "encryption": value, "key": value}, "ap": {"ssid": value}})
    assert answer == {"result": None}
    assert [(c.name, c.argv) for c in gateway.calls()] == [
        ("qz7wificonf", ["cli_ssid", value]), ("qz7wificonf", ["cli_encryption", value]),
        ("qz7wificonf", ["cli_key", value]), ("qz7wificonf", ["ap_ssid", value]),
        ("qz7wificonf", COMMIT)]
    assert not os.path.exists(MARKER)


def test_nul_in_a_wifi_value_runs_no_injected_command(maintd, defsdir, gateway):
    # Refused before any command line is made of it.
    answer, _ = command(maintd, defsdir, "wificonfig", {"cli": {"ssid": "a\u0000'; touch " + MARKER + "; '"}})
    assert answer == {"error": {"code": 1, "message": "Wi-Fi setting holds a NUL character"}}
    assert not os.path.exists(MARKER)
    assert gateway.calls() == []
