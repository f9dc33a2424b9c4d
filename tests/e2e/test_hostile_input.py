# SPDX-License-Identifier: ISC
"""Hostile input: every text a JSON command or an option takes, given quotes, command
substitutions, line breaks, control and binary bytes, path parts, very long values and other
JSON types. No second command runs, nothing but the intended file changes, and the answer is
the one the command defines.

Covered elsewhere and not repeated here: Wi-Fi values and passwords with shell syntax
(test_network, test_config_commands), invalid addresses of ipconfig (test_network), time zone
names (test_config_commands), uploaded paths with shell syntax (test_backup), property keys and
alert ids of other types (test_config_commands), request texts that are no command
(test_json_gateway)."""

import hashlib
import json
import os
import re
import time
import uuid
from pathlib import Path

import pytest

from test_definitions import defs_of
from test_remoteaccess import KITE_NAMESPACE, kite_name
from support.update import unit, wait_until_gone  # noqa: F401

MARKER = Path("/tmp/qz7-hostile-ran")
M = str(MARKER)
NULL_RESULT = b'{"result":null}\n'
REALM = "Home Controller 2 Wi-Fi"    # PRODUCT_MODEL of the demo unit
UNIT_MAC = 0x00409D123456

# Texts as a web page or a script might pass them on. bytes: raw bytes in the JSON text, not
# UTF-8 (JSON strings carry them through unchanged).
TEXTS = {
    "quote": "it's",
    "double-quotes": 'say "hi"',
    "quote-breakout": f"x'\"'\"'; touch {M}; echo '",
    "substitution": f"$(touch {M})",
    "backticks": f"`touch {M}`",
    "semicolon": f"a; touch {M}",
    "and-or": f"a && touch {M} || touch {M}",
    "pipe": f"a | touch {M}",
    "newline": f"a\ntouch {M}\n",
    "carriage-return": f"a\rtouch {M}",
    "redirect": f"> {M}",
    "option": "--help",
    "variables": "$HOME ${PATH} $0",
    "glob": "* ? [a-z]",
    "backslashes": "\\'\\\\",
    "control": "\x01\x07\x1b[31m\x7f",
    "unicode": "\u00dcn\u00efc\u00f6d\u00e9 \U0001F600",
    "binary": b"\xff\xfe\xc0\xaf\x80bin",
    "long": "L" * 100_000,
    "empty": "",
    "parent": "../../etc/passwd",
    "absolute": "/etc/passwd",
    "dot": "a.b",
}
TEXT_IDS = list(TEXTS)


def raw(value):
    return value if isinstance(value, bytes) else value.encode()


def as_arg(value):
    """The argument a program receives for the value (fakecmd keeps bytes as surrogates)."""
    return os.fsdecode(raw(value))


def encode(request):
    """The request as JSON text; bytes values go in as raw bytes."""
    blobs = []

    def placeholder(o):
        if isinstance(o, bytes):
            blobs.append(o)
            return f"\u0000blob{len(blobs) - 1}\u0000"
        raise TypeError(o)

    def swap(o):
        if isinstance(o, dict):
            return {k: swap(v) for k, v in o.items()}
        if isinstance(o, list):
            return [swap(v) for v in o]
        return placeholder(o) if isinstance(o, bytes) else o

    text = json.dumps(swap(request), ensure_ascii=False, separators=(",", ":")).encode()
    for i, b in enumerate(blobs):
        text = text.replace(f"\\u0000blob{i}\\u0000".encode(), b)
    return text


def jsonc(value):
    """A string as the tool's JSON writer puts it: "/" escaped, control characters as \\uXXXX
    (the usual ones as short escapes), every other byte as it is."""
    out = bytearray(b'"')
    short = {0x22: b'\\"', 0x5C: b"\\\\", 0x2F: b"\\/", 0x08: b"\\b", 0x0C: b"\\f", 0x0A: b"\\n", 0x0D: b"\\r",
             0x09: b"\\t"}
    for c in raw(value):
        if c in short:
            out += short[c]
        elif c < 0x20:
            out += b"\\u%04x" % c
        else:
            out.append(c)
    return bytes(out + b'"')


def result(value_json):
    return b'{"result":' + value_json + b"}\n"


# ---- what changed, and what ran

ROOTS = [b"/flash", b"/tmp", b"/etc/crontabs"]


def snapshot():
    files = {}
    for root in ROOTS:
        for dirpath, dirnames, filenames in os.walk(root):
            if dirpath == b"/tmp":
                dirnames[:] = [d for d in dirnames if not d.startswith(b"pytest-of-")]
            for f in filenames:
                p = os.path.join(dirpath, f)
                files[p] = os.readlink(p) if os.path.islink(p) else Path(os.fsdecode(p)).read_bytes()
    return files


def changes_of(before, after):
    return {p: after.get(p) for p in before.keys() | after.keys() if before.get(p) != after.get(p)}


@pytest.fixture
def hostile(json_command, gateway):
    """hostile(request, answer, changes={path: bytes or None}, calls=[(name, argv)]): runs one
    request and checks the answer, every changed file below /flash, /tmp and /etc/crontabs, the
    firmware commands started, and that no injected command ran."""
    def run(request, answer, changes=None, calls=None):
        before = snapshot()
        gateway.clear_calls()
        r = json_command(encode(request))
        assert (r.stdout[:300], r.status) == (answer[:300], 0), r.err[-2000:]
        assert r.stdout == answer
        assert changes_of(before, snapshot()) == (changes or {})
        assert [(c.name, c.argv) for c in gateway.calls()] == (calls or [])
        assert not MARKER.exists()
        return r
    return run


def cmd(name, **data):
    return {"cmd": name, "data": data}


def unsafe(value):
    return b"/" in raw(value) or b"." in raw(value)


def too_long(file_name):
    return len(file_name) > 255


# ---- property

@pytest.mark.parametrize("key", TEXTS.values(), ids=TEXT_IDS)
def test_property_key(hostile, key):
    name = b"qz7_property_" + raw(key).lower()
    stored = not unsafe(key) and not too_long(name)
    hostile(cmd("property", key=key, value="v"), NULL_RESULT, {b"/flash/" + name: b'"v"\n'} if stored else {})
    hostile(cmd("property", key=key), result(b'"v"') if stored else NULL_RESULT)
    hostile(cmd("property", key=key, value=None), NULL_RESULT, {b"/flash/" + name: None} if stored else {})


@pytest.mark.parametrize("value", TEXTS.values(), ids=TEXT_IDS)
def test_property_value(hostile, value):
    hostile(cmd("property", key="k", value=value), NULL_RESULT, {b"/flash/qz7_property_k": jsonc(value) + b"\n"})
    hostile(cmd("property", key="k"), result(jsonc(value)))
    # and inside a structure
    hostile(cmd("property", key="k", value={"a": [value]}), NULL_RESULT,
            {b"/flash/qz7_property_k": b'{"a":[' + jsonc(value) + b"]}\n"})


# ---- alert

@pytest.mark.parametrize("alert_id", TEXTS.values(), ids=TEXT_IDS)
def test_alert_id(hostile, alert_id):
    path = b"/flash/qz7alerts/alert_" + raw(alert_id)
    if unsafe(alert_id):
        hostile(cmd("alert", new={"id": alert_id, "text": "t"}), NULL_RESULT)
        return
    content = b'{"id":' + jsonc(alert_id) + b',"text":"t"}'
    # a name too long for the file system: a failed write, which the command does not report
    hostile(cmd("alert", new={"id": alert_id, "text": "t"}), result(jsonc(alert_id)),
            {} if too_long(path.rsplit(b"/", 1)[1]) else {path: content})
    if not too_long(path.rsplit(b"/", 1)[1]):
        hostile(cmd("alert"), result(content))
        hostile(cmd("alert", confirm=alert_id), NULL_RESULT, {path: None})


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXT_IDS)
def test_alert_member(hostile, text):
    content = b'{"id":"x","text":' + jsonc(text) + b"}"
    hostile(cmd("alert", new={"id": "x", "text": text}), result(b'"x"'), {b"/flash/qz7alerts/alert_x": content})
    hostile(cmd("alert"), result(content))


@pytest.mark.parametrize("alert_id", TEXTS.values(), ids=TEXT_IDS)
def test_alert_confirm_removes_nothing_else(hostile, alert_id):
    alerts = Path("/flash/qz7alerts")
    alerts.mkdir()
    (alerts / "alert_keep").write_bytes(b'{"id":"keep"}')
    Path("/flash/qz7userlevel").write_bytes(b"2")
    hostile(cmd("alert", confirm=alert_id), NULL_RESULT)


# ---- commands that pass the text to a program

@pytest.mark.parametrize("field", ["username", "password"])
@pytest.mark.parametrize("value", TEXTS.values(), ids=TEXT_IDS)
def test_setpassword_texts_reach_the_program_as_one_argument(hostile, field, value):
    data = {"username": "admin", "password": "pw", field: value}
    hostile(cmd("setpassword", **data), NULL_RESULT,
            calls=[("qz7web", ["-A", "/flash/webui_authfile", REALM, as_arg(data["username"]),
                               as_arg(data["password"])])])


@pytest.fixture
def restore_answer(json_command, gateway):
    """The answer of a restore preparation; it does not depend on the uploaded path."""
    r = json_command({"cmd": "configrestoreprep", "uploadedfile": "/tmp/upload.qz7cfg"})
    assert r.status == 0 and r.stdout.startswith(b'{"result":{'), r.stdout
    return r.stdout


@pytest.mark.parametrize("path", TEXTS.values(), ids=TEXT_IDS)
def test_uploaded_file_reaches_the_script_as_one_argument(hostile, restore_answer, path):
    hostile({"cmd": "configrestoreprep", "uploadedfile": path}, restore_answer,
            calls=[("qz7configrestore", ["--prepare", as_arg(path)])])


@pytest.mark.parametrize("path, argument", [
    (5, "5"), (True, "true"), ([f"$(touch {M})"], '[ "$(touch \\/tmp\\/qz7-hostile-ran)" ]'),
    ({"p": f"`touch {M}`"}, '{ "p": "`touch \\/tmp\\/qz7-hostile-ran`" }'),
])
def test_uploaded_file_of_another_type_is_its_json_text(hostile, restore_answer, path, argument):
    hostile({"cmd": "configrestoreprep", "uploadedfile": path}, restore_answer,
            calls=[("qz7configrestore", ["--prepare", argument])])


@pytest.mark.parametrize("key", ["binary", "control", "carriage-return", "long"])
def test_wifi_values_beyond_shell_syntax_arrive_as_sent(hostile, key):
    value = TEXTS[key]
    hostile(cmd("wificonfig", cli={"ssid": value}), NULL_RESULT,
            calls=[("qz7wificonf", ["cli_ssid", as_arg(value)]), ("qz7wificonf", ["commit", "now"])])


# ---- numbers and switches given as text: only the number the text starts with counts

@pytest.mark.parametrize("level, stored", [
    (f"$(touch {M})", b"0"), (f"3; touch {M}", b"3"), (f"`touch {M}`", b"0"), ("7\ntouch", b"7"),
    ("9" * 30, b"2147483647"), ("-" + "9" * 30, b"-2147483648"), (TEXTS["long"], b"0"), (TEXTS["binary"], b"0"),
])
def test_userlevel_from_text(hostile, level, stored):
    hostile(cmd("userlevel", level=level), NULL_RESULT, {b"/flash/qz7userlevel": stored})


@pytest.mark.parametrize("mode, passed", [(f"1; touch {M}", "1"), (f"3`touch {M}`", "3"), ("2\n", "2")])
def test_factory_reset_mode_from_text(maintd, sim, gateway, mode, passed):
    r = maintd.run(f"--defsdir={sim.defs}/", "--json", json.dumps(cmd("factoryreset", mode=mode)))
    assert (r.status, r.stdout) == (1, b"")     # a unit still running after the reset shows red
    assert [c.argv for c in gateway.calls("qz7factoryreset")] == [[passed]]
    assert not MARKER.exists()


@pytest.mark.parametrize("mode", [f"$(touch {M})", f"`touch {M}`", TEXTS["long"], "9" * 30, "-1; touch"])
def test_factory_reset_mode_texts_without_a_valid_number_are_refused(hostile, mode):
    hostile(cmd("factoryreset", mode=mode), b'{"error":{"code":1,"message":"Invalid or missing \'mode\'"}}\n')


@pytest.mark.parametrize("mode, passed", [(f"$(touch {M})", "0"), (f"2; touch {M}", "2"), (TEXTS["binary"], "0")])
def test_restore_apply_mode_from_text(maintd, sim, gateway, mode, passed):
    # The process becomes the restore script, with the number alone on its command line.
    gateway.fake("qz7configrestore", script='echo "applied $*"')
    r = maintd.run(f"--defsdir={sim.defs}/", "--json", encode(cmd("configrestoreapply", mode=mode)))
    assert (r.status, r.stdout) == (0, f"applied --apply {passed}\n".encode()), r.err
    assert [c.argv for c in gateway.calls("qz7configrestore")] == [["--apply", passed]]
    assert not MARKER.exists()


@pytest.mark.parametrize("mode", ["9" * 30, f"-1; touch {M}", f"4`touch {M}`"])
def test_restore_apply_mode_texts_out_of_range_are_refused(hostile, mode):
    hostile(cmd("configrestoreapply", mode=mode), b'{"error":{"code":1,"message":"missing or wrong \'mode\'"}}\n')


@pytest.mark.parametrize("expires, temporary", [
    (f"$(touch {M})", False), (f"`touch {M}`", False), (TEXTS["long"], False), (TEXTS["binary"], False),
    (f"3600; touch {M}", True), ({"expires": 3600}, False), ([3600], False),
])
def test_remoteaccess_expires_from_text(maintd, sim, gateway, expires, temporary):
    before = snapshot()
    r = maintd.run(f"--defsdir={sim.defs}/", "--json", encode(cmd("remoteaccess", expires=expires, ssh=True)))
    assert r.status == 0, r.err
    answer = json.loads(r.stdout)["result"]
    assert list(answer) == ["temporary" if temporary else "permanent"]
    changed = changes_of(before, snapshot())
    assert list(changed) == [b"/flash/tempkite.cfg" if temporary else b"/flash/kite.cfg"]
    assert [(c.name, c.argv) for c in gateway.calls()] == [("qz7pwchk", []), ("sv", ["restart", "pagekite"])]
    assert not MARKER.exists()


INT64_MAX = 2**63 - 1


@pytest.mark.parametrize("expires, written", [
    (INT64_MAX, INT64_MAX), (1e300, INT64_MAX), (float("inf"), INT64_MAX), ("0x7fffffffffffffff", INT64_MAX),
    # the lowest lifetime fits: now plus it is a time long past
    (-INT64_MAX - 1, "past"), (float("-inf"), "past"),
    (float("nan"), None),       # no number at all: 0, the permanent link
])
def test_remoteaccess_expires_beyond_the_range_saturates(maintd, sim, expires, written):
    t0 = int(time.time())
    r = maintd.run(f"--defsdir={sim.defs}/", "--json", json.dumps(cmd("remoteaccess", expires=expires, ssh=True)))
    t1 = int(time.time())
    assert r.status == 0, r.err
    answer = json.loads(r.stdout)["result"]
    if written is None:
        assert list(answer) == ["permanent"]
        return
    kept = int(re.search(r"^KITE_EXPIRES=(-?\d+)$", Path("/flash/tempkite.cfg").read_text(), re.M).group(1))
    if written == "past":       # not reported
        assert t0 - 2**63 <= kept <= t1 - 2**63 and answer == {}
    else:                       # for ever: reported, the time left counted without wrapping
        assert kept == written
        link = answer["temporary"]
        assert link["expires"] == INT64_MAX and t0 <= INT64_MAX - link["expires_in"] <= t1


@pytest.mark.parametrize("level, stored", [(float("nan"), b"0"), (float("inf"), b"2147483647"),
                                           (float("-inf"), b"-2147483648")])
def test_userlevel_beyond_numbers(json_command, level, stored):
    r = json_command(json.dumps(cmd("userlevel", level=level)))
    assert (r.stdout, r.status) == (NULL_RESULT, 0)
    assert Path("/flash/qz7userlevel").read_bytes() == stored


@pytest.mark.parametrize("enabled", [f"$(touch {M})", "false", "0", TEXTS["long"], {"x": 1}, [0]])
def test_autocheck_switch_from_text_is_on(json_command, gateway, enabled):
    # A text or a structure is "true"; the cron entry is our own fixed line whatever came.
    before = snapshot()
    r = json_command(encode(cmd("autocheck", enabled=enabled)))
    assert (r.stdout, r.status) == (NULL_RESULT, 0)
    assert changes_of(before, snapshot()) == {
        b"/etc/crontabs/root": b"56 1 * * * qz7maintd --checkforupdate --autocheck\n"}
    wait_until_gone("/etc/init.d/cron", forked_by_tool=True)  # the restart is not waited for by the tool
    assert gateway.calls() == [] and gateway.cron_starts() == 1
    assert not MARKER.exists()


@pytest.mark.parametrize("name", [f"$(touch {M})", f"devinfo; touch {M}", "devinfo\n", TEXTS["long"],
                                  TEXTS["binary"], "../devinfo", "Devinfo"])
def test_command_names(hostile, name):
    hostile({"cmd": name}, b'{"error":{"code":1,"message":"Unknown \'cmd\'"}}\n')


# ---- options that take text

REPORTABLE = {k: v for k, v in TEXTS.items() if isinstance(v, str)}


@pytest.mark.parametrize("text", REPORTABLE.values(), ids=list(REPORTABLE))
def test_reporterror_text_is_sent_as_it_is(maintd, unit, update_server, text):
    before = snapshot()
    r = maintd.run(f"--defsdir={unit.arg}", "--reporterror", text)
    assert (r.status, r.stdout) == (0, b""), r.err
    [report] = update_server.requests("report")
    assert report["json"]["error"] == text
    assert changes_of(before, snapshot()) == {}
    assert not MARKER.exists()


@pytest.mark.parametrize("component", TEXTS.values(), ids=TEXT_IDS)
def test_download_component_name_is_only_a_request_member(maintd, unit, update_server, component):
    before = snapshot()
    r = maintd.run(f"--defsdir={unit.arg}", "--download", component, "--firmwarekey", "7")
    assert (r.status, r.stdout) == (1, b""), r.err       # the server knows no such component
    [request] = update_server.requests()
    # one member of the request document, escaped as the JSON writer does
    assert b'"component": ' + jsonc(component) + b', "MAC"' in request.body_bytes
    # only the download file, which holds the server's error page
    assert list(changes_of(before, snapshot())) == [b"/tmp/qz7download"]
    assert not MARKER.exists()


def kite_for(product, mac):
    """The kite name of a product identifier given as bytes (kite_name takes text)."""
    text = raw(product) + b":%12X:%d" % (mac, 0)
    digest = bytearray(hashlib.sha1(uuid.UUID(KITE_NAMESPACE).bytes + text).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x50
    digest[8] = (digest[8] & 0x40) | 0x80
    return (bytes(digest) + b"\0").hex()


@pytest.mark.parametrize("product", TEXTS.values(), ids=TEXT_IDS)
def test_prodid_only_names_the_kite(maintd, sim, product):
    before = snapshot()
    r = maintd.run(f"--defsdir={sim.defs}/", "--prodid", product, "--kitefor", "00:40:9d:12:34:56")
    assert (r.status, r.stdout) == (0, kite_for(product, UNIT_MAC).encode()), r.err
    if not isinstance(product, bytes):
        assert kite_for(product, UNIT_MAC) == kite_name(product, UNIT_MAC, 0)
    assert changes_of(before, snapshot()) == {}
    assert not MARKER.exists()


# ---- texts from the update server

SERVER_TEXT = f"2.0'; touch {M}; '$(touch {M})`touch {M}`\\\"/ \u00e4"


def test_update_server_texts_stay_data(maintd, unit, update_server, tmp_path):
    # The version lands in /flash, in --defs (which scripts evaluate) and in the update
    # script's environment; the feed and notes in the answer and the environment.
    update_server.set_check_answer(json={"response": {"fwkey": 9, "version": SERVER_TEXT, "filesize": 1, "crc32": 1,
                                                      "feed": SERVER_TEXT, "releasenotes": SERVER_TEXT}})
    r = maintd.run(f"--defsdir={unit.arg}", "--checkforupdate", "--autocheck")
    assert r.status == 0, r.err
    answer = {"version": SERVER_TEXT, "feed": SERVER_TEXT, "releasenotes": SERVER_TEXT, "updatetime": 0}
    assert json.loads(r.stdout) == {"result": answer}
    assert Path("/flash/qz7nextversion").read_bytes() == SERVER_TEXT.encode()
    assert json.loads(Path("/flash/qz7alerts/alert_newversion").read_bytes())["checkresponse"]["result"] == answer
    assert defs_of(maintd, unit)["STATUS_NEXT_FIRMWARE"] == SERVER_TEXT

    seen = tmp_path / "seen"
    update_server.register_component("udscript", f'#!/bin/sh\nprintf "%s|%s" "$QZ7_VERSION" "$QZ7_FEED" >{seen}\n')
    r = maintd.run(f"--defsdir={unit.arg}", "--firmwareupgrade")
    assert r.status == 0, r.err
    assert seen.read_text() == f"{SERVER_TEXT}|{SERVER_TEXT}"
    assert not MARKER.exists()
