# SPDX-License-Identifier: ISC
"""The update server protocol: the request documents the server sees, how check answers are
decoded, and error reports."""

import json

import pytest

from support.update import (NO_INTERFACE_SERIAL, NO_NEW_VERSION, UNIT_IP, UNIT_MAC, UNIT_SERIAL, offer, tool,
                           unit)  # noqa: F401

CHECK_TYPE = "application/json; charset=UTF-8"


def document(operation="check", component="udscript", autocheck=False, fwkey=None, feed="prod", wantsfeed="prod",
             gtin="2007124000020", variant="1", serial=UNIT_SERIAL, mac=UNIT_MAC, ip=UNIT_IP, module="",
             error=None):
    """The request document of the demo unit, members in their order."""
    doc = {"operation": operation}
    if fwkey is not None:
        doc["fwkey"] = fwkey
    doc.update({"gtin": gtin, "variant": variant, "producer": "QZ7 Systems", "serial": serial,
                "version": "1.6.2.41", "feed": feed, "wantsfeed": wantsfeed, "component": component,
                "MAC": mac, "localip": ip, "autocheck": autocheck, "computingmodule": module})
    if error is not None:
        doc["error"] = error
    return doc


def only_request(server, kind):
    seen = server.requests()
    assert [r["kind"] for r in seen] == [kind], seen
    return seen[0]


def assert_document(record, expected, content_type, spaced):
    # The parsed document keeps the order of the members as sent.
    assert list(record["json"].items()) == list(expected.items())
    separators = (", ", ": ") if spaced else (",", ":")
    body = json.dumps(expected, separators=separators)
    if spaced:
        body = "{ " + body[1:-1] + " }"
    assert record.body_bytes == body.encode()
    assert record["method"] == "POST" and record["target"] == "/ud.php"
    assert record.header("Content-Type") == content_type
    assert [n for n, _ in record["headers"]] == ["Host", "Content-Type", "Content-Length"]
    assert record.header("Host") == "updates.qz7.example"


@pytest.mark.parametrize("args, expected", [
    (["--checkforupdate"], document()),
    (["--checkforupdate", "--autocheck"], document(autocheck=True)),
])
def test_check_request(maintd, unit, update_server, args, expected):
    r = tool(maintd, unit, *args)
    assert (r.status, r.stdout) == (0, NO_NEW_VERSION), r.err
    seen = only_request(update_server, "check")
    assert_document(seen, expected, CHECK_TYPE, spaced=False)
    # the document is logged as sent, in the spaced form
    assert "N] Request: { \"operation\": \"check\", \"gtin\": \"2007124000020\"" in r.err


@pytest.mark.parametrize("args, expected", [
    (["--download", "udscript", "--firmwarekey", "1234"], document("download", fwkey=1234)),
    # 64 bits, not 32
    (["--download", "fw.img", "--firmwarekey", "1099511627777", "--autocheck"],
     document("download", "fw.img", fwkey=1099511627777, autocheck=True)),
    # no key: asked as a check of the component
    (["--download", "udscript"], document("check")),
    (["--download", "udscript", "--firmwarekey", "12ab"], document("check")),
])
def test_download_request(maintd, unit, update_server, args, expected):
    r = tool(maintd, unit, *args)
    assert r.status == 1  # nothing registered: the server answers 404
    seen = update_server.requests()
    assert len(seen) == 1
    assert_document(seen[0], expected, "application/json", spaced=True)


def test_error_report_request(maintd, unit, update_server):
    r = tool(maintd, unit, "--reporterror", 'flash failed: "bad block" /dev/mtd3', "--autocheck")
    assert r.status == 0, r.err
    seen = only_request(update_server, "report")
    # a report never counts as automatic; "/" is escaped the way json-c writes it
    expected = document(error='flash failed: "bad block" /dev/mtd3')
    assert list(seen["json"].items()) == list(expected.items())
    assert b'"error":"flash failed: \\"bad block\\" \\/dev\\/mtd3"}' in seen.body_bytes
    assert seen.header("Content-Type") == CHECK_TYPE
    assert 'E] Update Error, reporting error to server: flash failed: "bad block" /dev/mtd3' in r.err


@pytest.mark.parametrize("feed_file, betatest, feed, wantsfeed", [
    ("prod\n", None, "prod", "prod"),
    ("prod\n", '{"publicbeta":true}\n', "prod", "testing"),
    ("testing\n", '{"publicbeta":false}\n', "testing", "prod"),
    ("testing\n", '{"publicbeta":null}\n', "testing", "prod"),
    ("testing\n", '{"other":true}\n', "testing", "testing"),
    ("beta\n", "not json\n", "beta", "beta"),
    (None, None, "", ""),
    (None, '{"publicbeta":1}\n', "", "testing"),
])
def test_feed_and_betatest_property(maintd, unit, update_server, feed_file, betatest, feed, wantsfeed):
    if feed_file is None:
        unit.remove("qz7feed")
    else:
        unit.write("qz7feed", feed_file)
    if betatest is not None:
        with open("/flash/qz7_property_betatest", "w") as f:
            f.write(betatest)
    r = tool(maintd, unit, "--checkforupdate")
    assert r.status == 0, r.err
    doc = only_request(update_server, "check")["json"]
    assert (doc["feed"], doc["wantsfeed"]) == (feed, wantsfeed)


def test_betatest_property_set_through_the_json_command(maintd, unit, update_server, json_command):
    assert json_command({"cmd": "property", "data": {"key": "BetaTest", "value": {"publicbeta": True}}},
                        defs=unit).status == 0
    tool(maintd, unit, "--checkforupdate")
    assert only_request(update_server, "check")["json"]["wantsfeed"] == "testing"


def test_absent_definitions_are_sent_as_empty_texts(maintd, unit, update_server):
    for name in ("qz7product-hc2.defs", "qz7variant-hc2-1.defs", "qz7producer", "qz7version"):
        unit.remove(name)
    with open("/tmp/qz7-computing-module", "w") as f:
        f.write("  cm4-lite \n")
    tool(maintd, unit, "--checkforupdate")
    doc = only_request(update_server, "check")["json"]
    assert (doc["gtin"], doc["variant"], doc["producer"], doc["version"], doc["computingmodule"]) == \
        ("", "", "unknown", "", "cm4-lite")


def test_unit_without_network_interface(maintd, unit, update_server, no_interface):
    tool(maintd, unit, "--checkforupdate")
    doc = only_request(update_server, "check")["json"]
    assert (doc["serial"], doc["MAC"], doc["localip"]) == (NO_INTERFACE_SERIAL, 0, 0)


# ---- decoding the check answer

def check(maintd, unit, update_server, **answer):
    update_server.set_check_answer(**answer)
    return tool(maintd, unit, "--checkforupdate")


@pytest.mark.parametrize("answer, line, logged", [
    (dict(json={"response": None}), NO_NEW_VERSION, None),
    (dict(json=offer(fwkey="0x10")),
     b'{"result":{"version":"2.0","feed":"","releasenotes":"","updatetime":0}}\n',
     "update check answer: fwkey=16, version=2.0, feed=, update script filesize=100, CRC32=5/0x00000005, "
     "updatetime[S]=0, probe=<not sent>0"),
    (dict(json=offer(fwkey=7, version="3.1-rc2", filesize="0x20", crc32=4294967297 + 0xABC, releasenotes="Faster.",
                     feed="testing", updatetime="0x100", probe=False)),
     b'{"result":{"version":"3.1-rc2","feed":"testing","releasenotes":"Faster.","updatetime":256}}\n',
     # crc32 above 2^32 keeps its low 32 bits; "probe": false is still a "probe" member
     "update check answer: fwkey=7, version=3.1-rc2, feed=testing, update script filesize=32, "
     "CRC32=2749/0x00000ABD, updatetime[S]=256, probe=0"),
    (dict(json=offer(fwkey=1099511627777, probe=None)),
     b'{"result":{"version":"2.0","feed":"","releasenotes":"","updatetime":0}}\n',
     "fwkey=1099511627777, version=2.0, feed=, update script filesize=100, CRC32=5/0x00000005, "
     "updatetime[S]=0, probe=0"),
    # a "response" object whose key is 0 offers nothing
    (dict(json=offer(fwkey=0)), NO_NEW_VERSION, "update check answer: fwkey=0,"),
])
def test_answers_that_decode(maintd, unit, update_server, answer, line, logged):
    r = check(maintd, unit, update_server, **answer)
    assert (r.status, r.stdout) == (0, line), r.err
    assert "N] Result of checking for update: { \"response\": " in r.err
    if logged:
        assert logged in r.err


@pytest.mark.parametrize("answer, description", [
    (dict(json={"response": {"fwkey": 7, "version": "2.0", "filesize": 100}}), "missing crc32 (Error_baseClass:1)"),
    (dict(json={"response": {"version": "2.0", "filesize": 100, "crc32": 5}}), "missing fwkey (Error_baseClass:1)"),
    (dict(json={"response": {"fwkey": None, "version": "2.0", "filesize": 100, "crc32": 5}}),
     "missing fwkey (Error_baseClass:1)"),
    (dict(json={"response": {"fwkey": 7, "filesize": 100}}), "missing version (Error_baseClass:1)"),
    (dict(json={"response": {"fwkey": 7, "version": "2", "crc32": 1}}), "missing filesize (Error_baseClass:1)"),
    (dict(json={"error": "unit not registered"}), "unit not registered (Error_baseClass:1)"),
    (dict(json={"result": "ok"}), "unexpected result (Error_baseClass:1)"),
    (dict(json=[1, 2]), "unexpected result (Error_baseClass:1)"),
    (dict(raw=""), "no JSON returned (Error_baseClass:1)"),
    (dict(raw="42"), "no JSON returned (Error_baseClass:1)"),  # a number never completes without a final NUL
    (dict(raw="<html>maintenance</html>"), "(JsonObject:"),
    (dict(status=500), "JSON cannot be decoded, probably due to: HTTP non-ok status (WebError:500)"),
    # a JSON body of an error status does not count as an answer
    (dict(status=404, json={"response": None}), "HTTP non-ok status (WebError:404)"),
    (dict(status=204), "HTTP non-ok status (WebError:204)"),
    (dict(drop=True), "(HttpComm:20000)"),
])
def test_answers_that_fail(maintd, unit, update_server, answer, description):
    NEXT = "/flash/qz7nextversion"
    with open(NEXT, "w") as f:
        f.write("1.9")
    r = check(maintd, unit, update_server, **answer)
    assert (r.status, r.stdout) == (1, b""), r.err
    errors = [line for line in r.err.splitlines() if "ud service request error: " in line]
    assert len(errors) == 1 and description in errors[0], r.err
    assert " E] ud service request error: " in errors[0]
    # a failed check changes nothing
    assert open(NEXT).read() == "1.9"


def test_failure_without_logging_names_the_error(maintd, unit, update_server):
    update_server.set_check_answer(json={"error": "try later"})
    r = maintd.run(f"--defsdir={unit.arg}", "--checkforupdate")
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"Error: try later (Error_baseClass:1)\n")


# ---- error reports

@pytest.mark.parametrize("answer, status", [
    (dict(json={"result": "ok"}), 0),
    (dict(json={"error": "not interested"}), 0),  # the answer document is not looked at
    (dict(raw="thanks"), 0),
    (dict(raw=""), 0),
    (dict(status=204), 0),
    (dict(status=500), 1),
    (dict(status=404, json={"result": "ok"}), 1),
    (dict(drop=True), 1),
])
def test_report_status(maintd, unit, update_server, answer, status):
    update_server.set_report_answer(**answer)
    r = tool(maintd, unit, "--reporterror", "boom")
    assert (r.status, r.stdout) == (status, b""), r.err
    assert only_request(update_server, "report")["json"]["error"] == "boom"


def test_report_with_the_server_unreachable(maintd, unit, update_server):
    update_server.stop()
    try:
        r = tool(maintd, unit, "--reporterror", "boom")
    finally:
        update_server.start()
    assert (r.status, r.stdout) == (1, b""), r.err
