# SPDX-License-Identifier: ISC
"""The JSON command gateway: one request in, exactly one compact answer line out, exit status 0."""

import json
import re
import shlex
import time
from pathlib import Path

import pytest

CANNOT_DECODE = b'{"error":{"code":1,"message":"Cannot decode JSON"}}\n'
MISSING_CMD = b'{"error":{"code":1,"message":"Missing \'cmd\'"}}\n'
UNKNOWN_CMD = b'{"error":{"code":1,"message":"Unknown \'cmd\'"}}\n'
NULL_RESULT = b'{"result":null}\n'

FLASH = Path("/flash")
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} D\] Application: "
                      r"Received command line JSON call: '(.*)'$")


def flash_files():
    """Every file below /flash with its bytes, dot files included."""
    return {str(p.relative_to(FLASH)): p.read_bytes() for p in FLASH.rglob("*") if p.is_file()}


def answered(result, line):
    assert (result.stdout, result.status, result.stderr) == (line, 0, b"")


@pytest.mark.parametrize("request_text,answer", [
    # not JSON at all, or cut short
    ("not json", CANNOT_DECODE),
    ("", CANNOT_DECODE),
    ("{", CANNOT_DECODE),
    ('{"cmd":"devinfo"', CANNOT_DECODE),
    ('{"cmd":"property","data":{"key":"k","value":1}', CANNOT_DECODE),
    ("[1,2", CANNOT_DECODE),
    # JSON, but no command in it
    ("{}", MISSING_CMD),
    ('{"data":{}}', MISSING_CMD),
    ('{"cmd":null}', MISSING_CMD),
    ('{"cmd":null,"data":{"key":"k","value":1}}', MISSING_CMD),
    ("null", MISSING_CMD),
    ("42", MISSING_CMD),
    ("true", MISSING_CMD),
    ('"devinfo"', MISSING_CMD),
    ('[{"cmd":"devinfo"}]', MISSING_CMD),
    # names are compared exactly
    ('{"cmd":"Restart"}', UNKNOWN_CMD),
    ('{"cmd":"DEVINFO"}', UNKNOWN_CMD),
    ('{"cmd":"devInfo"}', UNKNOWN_CMD),
    ('{"cmd":" devinfo"}', UNKNOWN_CMD),
    ('{"cmd":"devinfo "}', UNKNOWN_CMD),
    ('{"cmd":"devinfo\\u0000"}', UNKNOWN_CMD),
    ('{"cmd":"Property","data":{"key":"k","value":1}}', UNKNOWN_CMD),
    ('{"cmd":""}', UNKNOWN_CMD),
    ('{"cmd":"nosuchcommand"}', UNKNOWN_CMD),
    # a command name of another type is read as its JSON text
    ('{"cmd":5}', UNKNOWN_CMD),
    ('{"cmd":["devinfo"]}', UNKNOWN_CMD),
    ('{"cmd":{"devinfo":1}}', UNKNOWN_CMD),
])
def test_requests_that_name_no_known_command(json_command, request_text, answer):
    answered(json_command(request_text), answer)
    assert flash_files() == {}


@pytest.mark.parametrize("request_obj,written", [
    ({"cmd": "property", "uri_params": {"key": "u", "value": 1}}, {"qz7_property_u": b"1\n"}),
    ({"cmd": "property", "data": None, "uri_params": {"key": "u", "value": 1}}, {"qz7_property_u": b"1\n"}),
    ({"cmd": "property", "data": {"key": "d", "value": 2}, "uri_params": {"key": "u", "value": 1, "more": 3}},
     {"qz7_property_d": b"2\n"}),
    ({"cmd": "property", "uri_params": {"key": "u", "value": 1}, "data": {"key": "d", "value": 2}},
     {"qz7_property_d": b"2\n"}),
    # an empty "data" is still "data": the command sees no key and writes nothing
    ({"cmd": "property", "data": {}, "uri_params": {"key": "u", "value": 1}}, {}),
    ({"cmd": "property", "data": {"key": "d", "value": 2}, "uri_params": None}, {"qz7_property_d": b"2\n"}),
    ({"cmd": "property", "data": None, "uri_params": None}, {}),
    ({"cmd": "property"}, {}),
    # parameters at the top level are not parameters
    ({"cmd": "property", "key": "t", "value": 1}, {}),
])
def test_parameters_come_from_data_else_uri_params(json_command, request_obj, written):
    answered(json_command(request_obj), NULL_RESULT)
    assert flash_files() == written


def test_uri_params_serve_a_read_as_well(json_command):
    (FLASH / "qz7_property_colour").write_bytes(b'"teal"\n')
    answered(json_command({"cmd": "property", "data": None, "uri_params": {"key": "Colour"}}),
             b'{"result":"teal"}\n')


@pytest.mark.parametrize("request_obj,answer", [
    # "data" that is not an object holds no parameters
    ({"cmd": "property", "data": 5}, NULL_RESULT),
    ({"cmd": "property", "data": "key"}, NULL_RESULT),
    ({"cmd": "property", "data": [{"key": "k", "value": 1}]}, NULL_RESULT),
    ({"cmd": "alert", "data": "x"}, NULL_RESULT),
    ({"cmd": "setpassword", "data": ["secret"]}, b'{"error":{"code":1,"message":"missing password"}}\n'),
    ({"cmd": "userlevel", "data": True}, b'{"result":"0"}\n'),
])
def test_data_of_another_type_is_no_parameter_object(json_command, request_obj, answer):
    answered(json_command(request_obj), answer)
    assert flash_files() == {}


def defs_of(maintd, defs_arg):
    r = maintd.run(f"--defsdir={defs_arg}", "--defs")
    assert r.status == 0
    return dict(line.split("=", 1) for line in shlex.split(r.out))


def test_devinfo_lists_the_definitions_in_byte_order_then_the_times(maintd, json_command, defsdir):
    # "_" sorts after the letters in byte order, before them when case is ignored.
    defsdir.write("qz7product.defs", (defsdir.path / "qz7product.defs").read_text()
                  + "PRODUCT_A_B=under\nPRODUCT_AB=plain\nPRODUCT_URL=http://x.example/a\n")
    before_time, before_up = time.time(), float(Path("/proc/uptime").read_text().split()[0])
    r = json_command({"cmd": "devinfo"}, defs=defsdir)
    after_time, after_up = time.time(), float(Path("/proc/uptime").read_text().split()[0])
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout.startswith(b'{"result":{') and r.stdout.count(b"\n") == 1
    assert re.search(rb',"timetick":\d+,"localtimetick":-?\d+,"uptime":\d+\}\}\n$', r.stdout)
    # json-c's default form: every "/" written as "\/"
    assert b"/" not in r.stdout.replace(b"\\/", b"")
    assert b'"PRODUCT_URL":"http:\\/\\/x.example\\/a"' in r.stdout

    members = json.loads(r.stdout, object_pairs_hook=list)[0][1]
    names = [n for n, _ in members]
    assert names[-3:] == ["timetick", "localtimetick", "uptime"]
    definitions = members[:-3]
    assert [n for n, _ in definitions] == sorted(n for n, _ in definitions)
    assert names.index("PRODUCT_AB") < names.index("PRODUCT_A_B")
    # The --defs run comes later, so its STATUS_TIME may be a second on (more often under
    # qemu); devinfo's own must lie within the command's run.
    listed, defs = dict(definitions), defs_of(maintd, defsdir.arg)
    status_time = listed.pop("STATUS_TIME")
    defs.pop("STATUS_TIME")
    assert listed == defs
    assert time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(before_time))) <= status_time \
        <= time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(after_time)))
    assert all(isinstance(v, str) for _, v in definitions)

    times = dict(members[-3:])
    assert int(before_time) <= times["timetick"] <= int(after_time)
    offset = time.localtime(times["timetick"]).tm_gmtoff
    assert times["localtimetick"] == times["timetick"] + offset
    # the kernel rounds the uptime up to the next second
    assert int(before_up) <= times["uptime"] <= int(after_up) + 1


def test_devinfo_answer_keeps_the_secrets_and_its_log_line_masks_them(json_command, defsdir):
    defsdir.write("qz7product.defs", (defsdir.path / "qz7product.defs").read_text()
                  + "PRODUCT_API_KEY=api-77\nWEB_PASSWORD=pw-88\nsecret_lower=kept-99\n")
    r = json_command({"cmd": "devinfo"}, "--loglevel", "7", defs=defsdir)
    answer = json.loads(r.stdout)["result"]
    # the web UI relies on them
    assert (answer["PRODUCT_KITE_DOMAIN_SECRET"], answer["PRODUCT_API_KEY"], answer["WEB_PASSWORD"]) == \
        ("d8e1f04b7c2a95e36b1f0ac4", "api-77", "pw-88")
    for secret in ("d8e1f04b7c2a95e36b1f0ac4", "api-77", "pw-88"):
        assert secret not in r.err
    assert '"PRODUCT_KITE_DOMAIN_SECRET":"***"' in r.err
    assert "kept-99" in r.err, "names are case-sensitive: only the upper-case words mark a secret"


def test_devinfo_ignores_parameters(json_command):
    r = json_command({"cmd": "devinfo", "data": {"key": "x", "value": 1}})
    assert r.status == 0 and r.stdout.startswith(b'{"result":{"FIRMWARE_FEED":"prod",')
    assert flash_files() == {}


def test_very_long_strings_round_trip_or_are_refused_whole(json_command):
    long_value = "x" * 100000 + "/end"
    answered(json_command({"cmd": "property", "data": {"key": "big", "value": long_value}}), NULL_RESULT)
    assert (FLASH / "qz7_property_big").read_bytes() == b'"' + b"x" * 100000 + b'\\/end"\n'
    answered(json_command({"cmd": "property", "data": {"key": "big"}}),
             b'{"result":"' + b"x" * 100000 + b'\\/end"}\n')

    answered(json_command({"cmd": "devinfo" * 15000}), UNKNOWN_CMD)
    # a key far beyond a file name's length: the write fails and that is not reported
    answered(json_command({"cmd": "property", "data": {"key": "k" * 100000, "value": 1}}), NULL_RESULT)
    answered(json_command({"cmd": "property", "data": {"key": "k" * 100000}}), NULL_RESULT)
    answered(json_command({"cmd": "tzconfig", "data": {"timezonename": "Europe/" * 10000}}),
             b'{"error":{"code":1,"message":"Unknown time zone name"}}\n')
    assert flash_files() == {"qz7_property_big": b'"' + b"x" * 100000 + b'\\/end"\n'}


def nested(depth):
    return "[" * depth + "]" * depth


def test_nesting_within_the_parsers_limit_round_trips(json_command):
    # request and "data" are two levels; json-c takes 32 in all
    value = nested(30)
    answered(json_command(f'{{"cmd":"property","data":{{"key":"deep","value":{value}}}}}'), NULL_RESULT)
    assert (FLASH / "qz7_property_deep").read_bytes() == value.encode() + b"\n"
    answered(json_command({"cmd": "property", "data": {"key": "deep"}}), b'{"result":' + value.encode() + b"}\n")


@pytest.mark.parametrize("request_text", [
    f'{{"cmd":"property","data":{{"key":"deep","value":{nested(31)}}}}}',
    f'{{"cmd":"property","data":{{"key":"deep","value":{nested(50000)}}}}}',
    nested(60000),
    '{"a":' * 20000 + "1" + "}" * 20000,
])
def test_nesting_beyond_the_limit_is_refused_whole(json_command, request_text):
    answered(json_command(request_text), CANNOT_DECODE)
    assert flash_files() == {}


def logged_requests(stderr):
    return [m.group(1) for m in map(LOG_LINE.match, stderr.decode().splitlines()) if m]


def test_request_log_masks_passwords_and_keys_at_any_depth(json_command):
    value = {"a": [{"password": "pw-deep-1", "x": 1}, {"key": "key-deep-2"}], "password": None,
             "keys": {"key": {"password": "pw-3"}}, "note": "a/b"}
    r = json_command({"cmd": "property", "data": {"key": "Secret", "value": value}}, "--loglevel", "7")
    assert (r.stdout, r.status) == (NULL_RESULT, 0)
    assert logged_requests(r.stderr) == [
        '{"cmd":"property","data":{"key":"***","value":{"a":[{"password":"***","x":1},{"key":"***"}],'
        '"password":"***","keys":{"key":"***"},"note":"a\\/b"}}}']
    for secret in ("pw-deep-1", "key-deep-2", "pw-3", "Secret"):
        assert secret not in r.err
    # only the log line is masked: the command got the request as it was sent
    assert (FLASH / "qz7_property_secret").read_bytes() == (
        b'{"a":[{"password":"pw-deep-1","x":1},{"key":"key-deep-2"}],"password":null,'
        b'"keys":{"key":{"password":"pw-3"}},"note":"a\\/b"}\n')


def test_request_log_stays_silent_without_loglevel_and_never_shows_undecodable_text(json_command):
    r = json_command({"cmd": "property", "data": {"key": "k", "value": {"password": "pw"}}})
    assert (r.stdout, r.stderr) == (NULL_RESULT, b"")
    r = json_command('{"cmd":"setpassword","data":{"password":"half-sent', "--loglevel", "7")
    assert r.stdout == CANNOT_DECODE
    assert "half-sent" not in r.err
    assert len(logged_requests(r.stderr)) == 1
