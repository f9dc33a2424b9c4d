# SPDX-License-Identifier: ISC
"""The configuration commands of the JSON gateway: property, alert, setpassword, userlevel, tzconfig."""

import json
import re
import stat
from pathlib import Path

import pytest

from conftest import UCI_SYSTEM

NULL_RESULT = b'{"result":null}\n'
UNKNOWN_ZONE = b'{"error":{"code":1,"message":"Unknown time zone name"}}\n'
MISSING_PASSWORD = b'{"error":{"code":1,"message":"missing password"}}\n'

FLASH = Path("/flash")
ALERTS = FLASH / "qz7alerts"
TZ_FILE = Path("/tmp/TZ")
ZONENAME = "system.@system[0].zonename"
TIMEZONE = "system.@system[0].timezone"


def flash_files():
    """Every file below /flash with its bytes, dot files (temporary files) included."""
    return {str(p.relative_to(FLASH)): p.read_bytes() for p in FLASH.rglob("*") if p.is_file()}


def mode_of(path):
    return stat.S_IMODE(path.stat().st_mode)


def answered(result, line):
    assert (result.stdout, result.status, result.stderr) == (line, 0, b"")


def cmd(name, **data):
    return {"cmd": name, "data": data}


# ---- property

@pytest.mark.parametrize("key,value,read_key,file,content,answer", [
    ("Colour", "abc", "colour", "qz7_property_colour", b'"abc"\n', b'{"result":"abc"}\n'),
    ("colour", "abc", "COLOUR", "qz7_property_colour", b'"abc"\n', b'{"result":"abc"}\n'),
    ("MiXeD_Key-1", {"a": [1, 2.5, True, None], "b": "x/y", "c": {}},
     "mixed_key-1", "qz7_property_mixed_key-1",
     b'{"a":[1,2.5,true,null],"b":"x\\/y","c":{}}\n', b'{"result":{"a":[1,2.5,true,null],"b":"x\\/y","c":{}}}\n'),
    ("list", [], "list", "qz7_property_list", b"[]\n", b'{"result":[]}\n'),
    ("off", False, "off", "qz7_property_off", b"false\n", b'{"result":false}\n'),
    ("zero", 0, "zero", "qz7_property_zero", b"0\n", b'{"result":0}\n'),
    ("empty", "", "empty", "qz7_property_empty", b'""\n', b'{"result":""}\n'),
    ("text", 'a "q" \\ \u00e9\u0000/', "text", "qz7_property_text",
     b'"a \\"q\\" \\\\ \xc3\xa9\\u0000\\/"\n', b'{"result":"a \\"q\\" \\\\ \xc3\xa9\\u0000\\/"}\n'),
    ("", 1, "", "qz7_property_", b"1\n", b'{"result":1}\n'),
    # keys of another type are read as their JSON text
    (7, "seven", "7", "qz7_property_7", b'"seven"\n', b'{"result":"seven"}\n'),
    (True, 1, "true", "qz7_property_true", b"1\n", b'{"result":1}\n'),
])
def test_property_round_trip(json_command, key, value, read_key, file, content, answer):
    answered(json_command(cmd("property", key=key, value=value)), NULL_RESULT)
    assert flash_files() == {file: content}
    assert mode_of(FLASH / file) == 0o644
    answered(json_command(cmd("property", key=read_key)), answer)
    answered(json_command(cmd("property", key=read_key, value=None)), NULL_RESULT)
    assert flash_files() == {}
    answered(json_command(cmd("property", key=key)), NULL_RESULT)


def test_property_is_replaced_atomically_and_leaves_no_temporary_file(json_command):
    for v in ("first", {"second": [1, 2]}, 3):
        answered(json_command(cmd("property", key="State", value=v)), NULL_RESULT)
    assert flash_files() == {"qz7_property_state": b"3\n"}
    assert [p.name for p in FLASH.iterdir()] == ["qz7_property_state"]


def test_property_delete_of_a_missing_property_is_quiet(json_command):
    answered(json_command(cmd("property", key="never", value=None)), NULL_RESULT)
    assert flash_files() == {}


@pytest.mark.parametrize("key", ["a.b", "a/b", "../qz7userlevel", ".hidden", "x.", "/", ".",
                                 1.5, {"k": "a/b"}])
def test_property_keys_with_slash_or_dot_touch_nothing(json_command, key):
    planted = {"qz7userlevel": b"2", "qz7_property_a.b": b'"planted"\n', "qz7_property_.hidden": b'"h"\n',
               "qz7_property_x.": b"1\n"}
    for name, content in planted.items():
        (FLASH / name).write_bytes(content)
    answered(json_command(cmd("property", key=key)), NULL_RESULT)
    answered(json_command(cmd("property", key=key, value="new")), NULL_RESULT)
    answered(json_command(cmd("property", key=key, value=None)), NULL_RESULT)
    assert flash_files() == planted


@pytest.mark.parametrize("data", [{}, {"value": 1}, {"key": None, "value": 1}, {"Key": "k", "value": 1}])
def test_property_without_key_does_nothing(json_command, data):
    answered(json_command({"cmd": "property", "data": data}), NULL_RESULT)
    assert flash_files() == {}


@pytest.mark.parametrize("content", [b"", b"not json", b"{\"a\":", b"\xff\xfe"])
def test_property_that_is_not_json_reads_as_null(json_command, content):
    (FLASH / "qz7_property_bad").write_bytes(content)
    answered(json_command(cmd("property", key="bad")), NULL_RESULT)
    assert (FLASH / "qz7_property_bad").read_bytes() == content


def test_property_read_ignores_a_leftover_of_an_interrupted_write(json_command):
    (FLASH / ".qz7_property_state.tmpAbC123").write_bytes(b'"half')
    (FLASH / "qz7_property_state").write_bytes(b'"whole"\n')
    answered(json_command(cmd("property", key="state")), b'{"result":"whole"}\n')


# ---- alert

GENERATED_ID = re.compile(rb'^\{"result":"(\d+_\d+)"\}\n$')


def test_alert_without_id_gets_a_generated_one(json_command):
    r = json_command(cmd("alert", new={"text": "Update ready", "level": 2}))
    m = GENERATED_ID.match(r.stdout)
    assert m and (r.status, r.stderr) == (0, b"")
    alert_id = m.group(1)
    assert flash_files() == {
        f"qz7alerts/alert_{alert_id.decode()}": b'{"text":"Update ready","level":2,"id":"' + alert_id + b'"}'}
    assert mode_of(ALERTS) == 0o775
    assert mode_of(ALERTS / f"alert_{alert_id.decode()}") == 0o644

    r2 = json_command(cmd("alert", new={"text": "second", "id": None}))
    second = GENERATED_ID.match(r2.stdout).group(1)
    assert second != alert_id
    assert len(flash_files()) == 2


def test_alert_with_an_id_replaces_the_earlier_one(json_command):
    answered(json_command(cmd("alert", new={"id": "newversion", "version": "1.7.0"})), b'{"result":"newversion"}\n')
    answered(json_command(cmd("alert", new={"version": "1.8.0", "id": "newversion"})), b'{"result":"newversion"}\n')
    assert flash_files() == {"qz7alerts/alert_newversion": b'{"version":"1.8.0","id":"newversion"}'}
    answered(json_command(cmd("alert")), b'{"result":{"version":"1.8.0","id":"newversion"}}\n')


@pytest.mark.parametrize("new,answer,files", [
    # an id of another type is used as its JSON text; the object keeps it as it came
    ({"id": 7, "t": "x"}, b'{"result":"7"}\n', {"qz7alerts/alert_7": b'{"id":7,"t":"x"}'}),
    ({"id": "", "t": "x"}, b'{"result":""}\n', {"qz7alerts/alert_": b'{"id":"","t":"x"}'}),
    # ids that would leave the directory or clash with a temporary file: nothing is stored
    ({"id": "a.b"}, NULL_RESULT, {}),
    ({"id": "../qz7userlevel"}, NULL_RESULT, {}),
    ({"id": "a/b"}, NULL_RESULT, {}),
    ({"id": ".x"}, NULL_RESULT, {}),
    ({"id": 1.5}, NULL_RESULT, {}),
    # an alert is an object
    ("text", NULL_RESULT, {}),
    ([{"id": "x"}], NULL_RESULT, {}),
    (5, NULL_RESULT, {}),
    (True, NULL_RESULT, {}),
])
def test_alert_store_of_odd_alerts(json_command, new, answer, files):
    answered(json_command(cmd("alert", new=new)), answer)
    assert flash_files() == files


def test_alert_fetch_and_confirm_until_none_is_left(json_command):
    answered(json_command(cmd("alert")), NULL_RESULT)
    stored = {}
    for alert_id in ("one", "two"):
        answered(json_command(cmd("alert", new={"id": alert_id, "text": alert_id.upper()})),
                 f'{{"result":"{alert_id}"}}\n'.encode())
        stored[alert_id] = {"id": alert_id, "text": alert_id.upper()}
    seen = []
    while True:
        r = json_command({"cmd": "alert"})
        assert (r.status, r.stderr) == (0, b"")
        alert = json.loads(r.stdout)["result"]
        if alert is None:
            break
        assert alert == stored[alert["id"]] and alert["id"] not in seen
        seen.append(alert["id"])
        answered(json_command(cmd("alert", confirm=alert["id"])), NULL_RESULT)
    assert sorted(seen) == ["one", "two"]
    assert flash_files() == {}
    assert ALERTS.is_dir()


def test_alert_fetch_skips_dot_files(json_command):
    ALERTS.mkdir()
    (ALERTS / ".alert_x.tmp1a2b3c").write_bytes(b'{"id":"x","te')
    (ALERTS / ".keep").write_bytes(b"{}")
    answered(json_command(cmd("alert")), NULL_RESULT)
    (ALERTS / "alert_real").write_bytes(b'{"id":"real"}')
    answered(json_command(cmd("alert")), b'{"result":{"id":"real"}}\n')


@pytest.mark.parametrize("content", [b"", b"not json", b'{"id":'])
def test_alert_fetch_of_a_broken_file_answers_null(json_command, content):
    ALERTS.mkdir()
    (ALERTS / "alert_broken").write_bytes(content)
    answered(json_command(cmd("alert")), NULL_RESULT)


@pytest.mark.parametrize("confirm,removed", [
    ("b", {"alert_b"}),
    ("missing", set()),
    (5, {"alert_5"}),
    ("a.b", set()),
    ("../qz7alerts/alert_b", set()),
    ("/flash/qz7alerts/alert_b", set()),
    (None, set()),     # null: no confirm, a fetch
])
def test_alert_confirm_deletes_only_a_safe_id(json_command, confirm, removed):
    ALERTS.mkdir()
    names = {"alert_b", "alert_5", "alert_a.b"}
    for n in names:
        (ALERTS / n).write_bytes(b'{"id":"%s"}' % n[6:].encode())
    r = json_command(cmd("alert", confirm=confirm))
    assert (r.status, r.stderr) == (0, b"")
    if confirm is not None:
        assert r.stdout == NULL_RESULT
    assert {p.name for p in ALERTS.iterdir()} == names - removed


def test_alert_new_wins_over_confirm(json_command):
    answered(json_command(cmd("alert", new={"id": "y"})), b'{"result":"y"}\n')
    answered(json_command(cmd("alert", new={"id": "x"}, confirm="y")), b'{"result":"x"}\n')
    assert set(flash_files()) == {"qz7alerts/alert_x", "qz7alerts/alert_y"}
    # a null "new" is no "new"
    answered(json_command(cmd("alert", new=None, confirm="y")), NULL_RESULT)
    assert set(flash_files()) == {"qz7alerts/alert_x"}


def test_alert_store_leaves_no_temporary_file(json_command):
    for i in range(3):
        answered(json_command(cmd("alert", new={"id": "newversion", "n": i})), b'{"result":"newversion"}\n')
    assert [p.name for p in ALERTS.iterdir()] == ["alert_newversion"]
    assert (ALERTS / "alert_newversion").read_bytes() == b'{"id":"newversion","n":2}'


# ---- setpassword

def defs_without_model(defsdir):
    for p in defsdir.path.glob("*.defs"):
        p.write_text("".join(l for l in p.read_text().splitlines(True) if not l.startswith("PRODUCT_MODEL=")))


HOSTILE = "it's a \"test\"; $(touch /tmp/qz7pwned) `touch /tmp/qz7pwned` \\ \n\t* ~ ${HOME} | > /tmp/qz7pwned &"


@pytest.mark.parametrize("prepare,data,realm,user,password", [
    (None, {"password": "s3cret"}, "Home Controller 2 Wi-Fi", "devhubadmin", "s3cret"),
    ("admin", {"password": "s3cret"}, "Home Controller 2 Wi-Fi", "siteadmin", "s3cret"),
    ("admin", {"username": "operator", "password": "pw"}, "Home Controller 2 Wi-Fi", "operator", "pw"),
    (None, {"username": None, "password": "pw"}, "Home Controller 2 Wi-Fi", "devhubadmin", "pw"),
    ("nomodel", {"password": "pw"}, "", "devhubadmin", "pw"),
    (None, {"password": HOSTILE, "username": "a b;c"}, "Home Controller 2 Wi-Fi", "a b;c", HOSTILE),
    (None, {"password": ""}, "Home Controller 2 Wi-Fi", "devhubadmin", ""),
    (None, {"password": "p\u00e4ss w\u00f6rd"}, "Home Controller 2 Wi-Fi", "devhubadmin", "p\u00e4ss w\u00f6rd"),
    # wrong types: read as their JSON text
    (None, {"password": 1234}, "Home Controller 2 Wi-Fi", "devhubadmin", "1234"),
    (None, {"password": "pw", "username": 42}, "Home Controller 2 Wi-Fi", "42", "pw"),
])
def test_setpassword_runs_the_web_server_program(json_command, gateway, defsdir, prepare, data, realm, user,
                                                 password):
    if prepare == "admin":
        defsdir.write("qz7product.defs", (defsdir.path / "qz7product.defs").read_text()
                      + "PRODUCT_WEBADMIN_USER=siteadmin\n")
    elif prepare == "nomodel":
        defs_without_model(defsdir)
    answered(json_command({"cmd": "setpassword", "data": data}, defs=defsdir), NULL_RESULT)
    [call] = gateway.calls()
    assert (call.name, call.path) == ("qz7web", "/usr/bin/qz7web")
    assert call.argv == ["-A", "/flash/webui_authfile", realm, user, password]
    assert not Path("/tmp/qz7pwned").exists()


@pytest.mark.parametrize("data", [{}, {"password": None}, {"username": "admin"}, {"Password": "pw"}])
def test_setpassword_without_password(json_command, gateway, data):
    answered(json_command(cmd("setpassword", **data)), MISSING_PASSWORD)
    assert gateway.calls() == []


@pytest.mark.parametrize("data", [{"password": "ab\u0000cd"}, {"password": "pw", "username": "devhubadmin\u0000x"}])
def test_setpassword_refuses_what_an_argument_cannot_carry(json_command, gateway, data):
    answered(json_command(cmd("setpassword", **data)),
             b'{"error":{"code":1,"message":"password or user name holds a NUL character"}}\n')
    assert gateway.calls() == []


@pytest.mark.parametrize("status", [1, 3, 255])
def test_setpassword_reports_the_programs_failure(json_command, gateway, status):
    gateway.fake("qz7web", stdout=b"cannot write /flash/webui_authfile\n", status=status)
    answered(json_command(cmd("setpassword", password="pw")),
             b'{"error":{"code":%d,"message":""}}\n' % status)
    assert len(gateway.calls("qz7web")) == 1


def test_setpassword_starts_no_shell_and_logs_no_password(json_command, gateway):
    with gateway.watch_shell() as shell_calls:
        r = json_command(cmd("setpassword", password="Pw-" + HOSTILE), "--loglevel", "7")
        pw_shells = shell_calls()
        # the recorder does see the shell: tzconfig runs its command line through it
        json_command(cmd("tzconfig", timezonename="Europe/Zurich"))
        tz_shells = shell_calls()[len(pw_shells):]
    assert (r.stdout, r.status) == (NULL_RESULT, 0)
    assert [c.argv[-1] for c in gateway.calls("qz7web")] == ["Pw-" + HOSTILE]
    assert not any("Pw-" in arg for c in pw_shells for arg in c)
    assert any(c[:1] == ["-c"] and "uci commit system" in c[1] for c in tz_shells)
    assert "Received command line JSON call" in r.err
    assert "Pw-" not in r.err and "qz7pwned" not in r.err


# ---- userlevel

@pytest.mark.parametrize("level,content", [
    (3, b"3"),
    (12, b"12"),
    (0, b"0"),
    (-1, b"-1"),
    ("0x10", b"16"),
    ("7", b"7"),
    # never a crash for another type: the lenient reading stands
    (2.9, b"2"),
    (True, b"1"),
    ("abc", b"0"),
    ({"level": 3}, b"0"),
])
def test_userlevel_set_writes_the_number_alone(json_command, level, content):
    (FLASH / "qz7userlevel").write_bytes(b"5")
    answered(json_command(cmd("userlevel", level=level)), NULL_RESULT)
    assert flash_files() == {"qz7userlevel": content}
    assert mode_of(FLASH / "qz7userlevel") == 0o644
    # the new level shows in later runs
    answered(json_command(cmd("userlevel")), b'{"result":"%s"}\n' % content)


@pytest.mark.parametrize("tmp,flash,answer", [
    (None, None, b'{"result":"0"}\n'),
    (None, b"2", b'{"result":"2"}\n'),
    (b"4\n", b"2", b'{"result":"4"}\n'),
    (None, b"12abc", b'{"result":"12"}\n'),
    (None, b" 3", b'{"result":"3"}\n'),
    (None, b"abc", b'{"result":"0"}\n'),
    (None, b"-2", b'{"result":"-2"}\n'),
])
def test_userlevel_read(json_command, tmp, flash, answer):
    if tmp is not None:
        Path("/tmp/qz7userlevel").write_bytes(tmp)
    if flash is not None:
        (FLASH / "qz7userlevel").write_bytes(flash)
    answered(json_command(cmd("userlevel")), answer)
    answered(json_command(cmd("userlevel", level=None)), answer)
    answered(json_command({"cmd": "userlevel"}), answer)
    if flash is not None:
        assert (FLASH / "qz7userlevel").read_bytes() == flash


def test_userlevel_read_follows_the_default_level_of_the_definitions(json_command, defsdir):
    defsdir.write("qz7product.defs", (defsdir.path / "qz7product.defs").read_text()
                  + "PRODUCT_DEFAULT_USER_LEVEL=3\n")
    answered(json_command(cmd("userlevel"), defs=defsdir), b'{"result":"3"}\n')
    defsdir.remove("qz7product.defs")
    defsdir.write("qz7feed", "testing\n")
    answered(json_command(cmd("userlevel"), defs=defsdir), b'{"result":"1"}\n')


def test_userlevel_write_failure_is_the_system_error(json_command):
    (FLASH / "qz7userlevel").mkdir()
    answered(json_command(cmd("userlevel", level=3)), b'{"error":{"code":21,"message":"Is a directory"}}\n')
    assert (FLASH / "qz7userlevel").is_dir()
    assert [p.name for p in FLASH.iterdir()] == ["qz7userlevel"]


# ---- tzconfig (through OpenWrt's real uci; a configured uci only where it fails on purpose)

def system_config(*options, section="config system\n\toption hostname 'qz7gw'\n"):
    """/etc/config/system as uci writes it: a fresh unit's section with OPTIONS (name, value) added."""
    return "\n" + section + "".join(f"\toption {k} '{v}'\n" for k, v in options) + "\n"


@pytest.mark.parametrize("name,tz", [
    ("Europe/Zurich", "CET-1CEST,M3.5.0,M10.5.0/3"),
    ("America/New York", "EST5EDT,M3.2.0,M11.1.0"),
    ("Africa/Dar es Salaam", "EAT-3"),
    ("Asia/Kathmandu", "<+0545>-5:45"),
    ("Australia/Lord Howe", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"),
    ("Etc/GMT+1", "<-01>1"),
    ("Etc/GMT-14", "<+14>-14"),
    ("Pacific/Apia", "<+13>-13<+14>,M9.5.0/3,M4.1.0/4"),
    ("Africa/Abidjan", "GMT0"),
    ("Pacific/Wallis", "<+12>-12"),
])
@pytest.mark.parametrize("before", [{}, {ZONENAME: "Asia/Tokyo", TIMEZONE: "JST-9"}], ids=["fresh", "over-a-zone"])
def test_tzconfig_sets_zone_name_and_tz_string(json_command, real_uci, name, tz, before):
    real_uci.uci_preset(before)
    answered(json_command(cmd("tzconfig", timezonename=name)), NULL_RESULT)
    assert real_uci.uci_config() == system_config(("zonename", name), ("timezone", tz))
    assert real_uci.uci_changes() == ""
    assert real_uci.uci("-q", "get", TIMEZONE).stdout == tz.encode() + b"\n"
    assert TZ_FILE.read_bytes() == tz.encode() + b"\n"
    assert [c.argv for c in real_uci.calls("uci")] == [
        ["set", f"{ZONENAME}={name}"], ["set", f"{TIMEZONE}={tz}"], ["commit", "system"], ["-q", "get", TIMEZONE]]
    answered(json_command(cmd("tzconfig")),
             b'{"result":{"timezonename":"%s"}}\n' % name.replace("/", "\\/").encode())


@pytest.mark.parametrize("name", [
    "America/New_York", "europe/zurich", "Europe/zurich", "EUROPE/ZURICH", " Europe/Zurich", "Europe/Zurich ",
    "Europe/Zurich\n", "Europe/Zurich\u0000", "Zurich", "Europe", "Europe/", "", "UTC", "Europe/Zurich';reboot;'",
    5, True, ["Europe/Zurich"], {"Europe/Zurich": 1},
])
def test_tzconfig_refuses_names_not_in_the_table(json_command, real_uci, name):
    real_uci.uci_preset({ZONENAME: "Asia/Tokyo", TIMEZONE: "JST-9"})
    answered(json_command(cmd("tzconfig", timezonename=name)), UNKNOWN_ZONE)
    assert real_uci.calls() == []
    assert not TZ_FILE.exists()
    assert real_uci.uci_config() == system_config(("zonename", "Asia/Tokyo"), ("timezone", "JST-9"))


# What another writer of the configuration may have stored: uci keeps it as it was given, and the
# report hands it on as one JSON string, trimmed, without a shell ever reading it.
@pytest.mark.parametrize("stored,answer", [
    (None, ""),
    ("Europe/Zurich", "Europe/Zurich"),
    ("America/Argentina/Buenos Aires", "America/Argentina/Buenos Aires"),
    ("it's 'quoted'", "it's 'quoted'"),
    ('say "hi"', 'say "hi"'),
    ("a;reboot;b", "a;reboot;b"),
    ("$(reboot)`reboot`", "$(reboot)`reboot`"),
    ("line one\nline two\n", "line one\nline two"),
    ("Zürich/Genève 東京", "Zürich/Genève 東京"),
    ("  \tpadded \n", "padded"),
])
def test_tzconfig_reports_the_zone_name_uci_holds(json_command, real_uci, stored, answer):
    if stored is not None:
        real_uci.uci_preset({ZONENAME: stored})
        assert real_uci.uci("-q", "get", ZONENAME).stdout == stored.encode() + b"\n"
    expected = json.dumps({"result": {"timezonename": answer}}, ensure_ascii=False, separators=(",", ":"))
    for request in (cmd("tzconfig"), cmd("tzconfig", timezonename=None), {"cmd": "tzconfig"}):
        r = json_command(request)
        assert (r.status, r.stderr) == (0, b"")
        assert json.loads(r.stdout) == json.loads(expected)
    assert {tuple(c.argv) for c in real_uci.calls()} == {("-q", "get", ZONENAME)}


# A uci that answers as configured: output around the name, a failure with or without output.
@pytest.mark.parametrize("fake,answer", [
    ({"stdout": b"  \tAsia/Tokyo \n\n"}, b'{"result":{"timezonename":"Asia\\/Tokyo"}}\n'),
    ({"stdout": b"", "status": 1}, b'{"result":{"timezonename":""}}\n'),
    ({"stdout": b"Europe/Zurich\n", "status": 1}, b'{"result":{"timezonename":"Europe\\/Zurich"}}\n'),
])
def test_tzconfig_reports_what_a_failing_uci_printed(json_command, gateway, fake, answer):
    gateway.fake("uci", **fake)
    answered(json_command(cmd("tzconfig")), answer)
    assert [c.argv for c in gateway.calls()] == [["-q", "get", ZONENAME]]


def test_tzconfig_set_answers_null_even_when_uci_fails(json_command, gateway):
    TZ_FILE.write_text("JST-9\n")
    gateway.fake("uci", stderr=b"uci: I/O error\n", status=1)
    r = json_command(cmd("tzconfig", timezonename="Europe/Zurich"))
    assert (r.stdout, r.status) == (NULL_RESULT, 0)
    assert len(gateway.calls("uci")) == 4
    assert TZ_FILE.read_bytes() == b"JST-9\n"


def no_system_config():
    UCI_SYSTEM.unlink()


def system_config_unreadable():
    # root reads a file whatever its mode: a directory at the name is what uci cannot read
    UCI_SYSTEM.unlink()
    UCI_SYSTEM.mkdir()


def no_system_section():
    UCI_SYSTEM.write_text(system_config(section="config timeserver 'ntp'\n"))


# The real uci without the section the command addresses: every call fails, the shell line still
# ends well. The answer stays null, the zone in force (/tmp/TZ) stays, nothing is staged or made.
@pytest.mark.parametrize("break_config", [no_system_config, system_config_unreadable, no_system_section])
def test_tzconfig_without_the_system_section(json_command, real_uci, break_config):
    break_config()
    before = UCI_SYSTEM.read_text() if UCI_SYSTEM.is_file() else None
    TZ_FILE.write_text("JST-9\n")
    r = json_command(cmd("tzconfig", timezonename="Europe/Zurich"), "--loglevel", "4")
    assert (r.stdout, r.status) == (NULL_RESULT, 0)
    assert "uci holds no time zone: /tmp/TZ left as it was" in r.err
    assert TZ_FILE.read_bytes() == b"JST-9\n"
    assert [c.argv[0] for c in real_uci.calls("uci")] == ["set", "set", "commit", "-q"]
    assert (UCI_SYSTEM.read_text() if UCI_SYSTEM.is_file() else None) == before
    assert real_uci.uci("changes", check=False).stdout == b""
    got = real_uci.uci("-q", "get", ZONENAME, check=False)
    assert (got.stdout, got.stderr, got.returncode) == (b"", b"", 1)
    answered(json_command(cmd("tzconfig")), b'{"result":{"timezonename":""}}\n')


def test_tzconfig_command_lines_through_the_shell(json_command, real_uci, gateway):
    with gateway.watch_shell() as shell_calls:
        answered(json_command(cmd("tzconfig", timezonename="Asia/Kathmandu")), NULL_RESULT)
        answered(json_command(cmd("tzconfig")), b'{"result":{"timezonename":"Asia\\/Kathmandu"}}\n')
        lines = [c[1] for c in shell_calls() if c[:1] == ["-c"] and "uci" in c[1]]
    assert lines == [
        "uci set system.@system[0].zonename='Asia/Kathmandu';"
        "uci set system.@system[0].timezone='<+0545>-5:45';uci commit system;"
        "echo $(uci -q get system.@system[0].timezone)",
        "uci -q get system.@system[0].zonename",
    ]
