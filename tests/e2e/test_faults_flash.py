# SPDX-License-Identifier: ISC
"""A full flash file system: every writer of state under /flash reports or ignores the failure as
its command defines, and a good file that stood before is still there, whole, afterwards."""

import json

import pytest

from support.faults import ALERTS, FLASH, PAGE, flash_tree, json_line, leftovers, small_flash  # noqa: F401
from support.update import offer, tool, unit  # noqa: F401

NULL_RESULT = b'{"result":null}\n'
NO_SPACE = b'{"error":{"code":28,"message":"No space left on device"}}\n'
LINK_REFUSED = b'{"error":{"code":500,"message":"Cannot enable remote access"}}\n'

OLD_LINK = b"KITE_DOMAIN=kite.qz7.example\nKITE_SECRET=old\nKITE_NAME=old\nINSTALL_SERVICE=22:raw:22\n"
OLD_ALERT = b'{"type":"note","text":"old","id":"a1"}'
# Larger than the one page left in the tight case: its temporary file cannot be completed.
BIG = "x" * (2 * PAGE)


def request(cmd, **data):
    return json_line({"cmd": cmd, "data": data})


# Each writer: the good state that stands before, the request, the answer its command defines for a
# failed write, and what a read afterwards answers (the old state).
WRITERS = {
    "property": dict(
        old={"qz7_property_state": b'"old"\n'},
        write=lambda value: request("property", key="State", value=value),
        answer=NULL_RESULT,                     # a failed write is not reported
        read=request("property", key="state"), read_answer=b'{"result":"old"}\n'),
    "alert": dict(
        old={"qz7alerts/alert_a1": OLD_ALERT},
        write=lambda value: request("alert", new={"type": "note", "text": value, "id": "a1"}),
        answer=b'{"result":"a1"}\n',            # nor for an alert
        read=request("alert"), read_answer=b'{"result":' + OLD_ALERT + b'}\n'),
    "userlevel": dict(
        old={"qz7userlevel": b"2"},
        # the level is a number: the tight case cannot make it bigger than a page
        write=lambda value: request("userlevel", level=3),
        answer=NO_SPACE,                        # the write error is the answer
        read=request("userlevel"), read_answer=b'{"result":"2"}\n'),
    "link": dict(
        old={"kite.cfg": OLD_LINK},
        write=lambda value: request("remoteaccess", expires=0, website=False, ssh=True),
        answer=LINK_REFUSED,
        read=None, read_answer=None),
}


def plant(files):
    for name, content in files.items():
        path = FLASH / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(content)


# Full: not a page left. Tight: one page left, and a new value that needs more. A level or a link
# file always fits in one page, so those two only meet the full case.
CASES = [(w, 0, "new") for w in sorted(WRITERS)] + [(w, 1, BIG) for w in ("alert", "property")]


@pytest.mark.parametrize("writer, pages_left, value", CASES,
                         ids=[f"{w}-{'tight' if p else 'full'}" for w, p, _ in CASES])
def test_json_writers_on_a_full_flash(json_command, gateway, small_flash, writer, pages_left, value):
    w = WRITERS[writer]
    plant(w["old"])
    small_flash.fill(leave_pages=pages_left)
    before = flash_tree()
    r = json_command(w["write"](value))
    assert (r.stdout, r.status) == (w["answer"], 0), r.err
    # the good file is still there, whole; no temporary file was left
    assert flash_tree() == before
    assert leftovers() == []
    if w["read"]:
        r = json_command(w["read"])
        assert (r.stdout, r.status) == (w["read_answer"], 0)
    if writer == "link":
        # the tunnel is not restarted on a link that could not be written
        assert [c.name for c in gateway.calls()] == ["qz7pwchk"]


def test_writers_succeed_again_once_there_is_room(json_command, small_flash):
    plant({"qz7_property_state": b'"old"\n', "qz7userlevel": b"2"})
    small_flash.fill(leave_pages=0)
    assert json_command(request("property", key="state", value=BIG)).stdout == NULL_RESULT
    assert json_command(request("userlevel", level=3)).stdout == NO_SPACE
    # One page is enough for a small replacement: the new file takes it, the old one gives its own back.
    small_flash.fill(leave_pages=1)
    assert json_command(request("property", key="state", value="new")).stdout == NULL_RESULT
    assert json_command(request("userlevel", level=3)).stdout == NULL_RESULT
    assert flash_tree() == {"qz7_property_state": b'"new"\n', "qz7userlevel": b"3"}


# ---- the update check's notification state

OFFER_21 = offer(version="2.1", releasenotes="Faster.")
OFFER_21_LINE = b'{"result":{"version":"2.1","feed":"","releasenotes":"Faster.","updatetime":0}}\n'


def old_update_state():
    plant({"qz7nextversion": b"2.0", "qz7lastalertedversion": b"2.0",
           "qz7alerts/alert_newversion": b'{"type":"updateavailable","id":"newversion"}'})


@pytest.mark.parametrize("autocheck", [False, True], ids=["manual", "automatic"])
def test_check_on_a_full_flash_answers_and_keeps_the_old_state(maintd, unit, update_server, small_flash, autocheck):
    update_server.set_check_answer(json=OFFER_21)
    old_update_state()
    small_flash.fill(leave_pages=0)
    before = flash_tree()
    r = tool(maintd, unit, "--checkforupdate", *(["--autocheck"] if autocheck else []))
    # the state files cannot be written: ignored, the answer is the check's
    assert (r.status, r.stdout) == (0, OFFER_21_LINE), r.err
    assert flash_tree() == before and leftovers() == []


def test_an_alert_that_could_not_be_stored_is_raised_by_the_next_check(maintd, unit, update_server, small_flash):
    # Release notes longer than the page that is left: the alert cannot be written, while the
    # version file would still fit. The version must not count as alerted then, or the user
    # would never hear of it.
    notes = "n" * (2 * PAGE)
    update_server.set_check_answer(json=offer(version="2.1", releasenotes=notes))
    old_update_state()
    small_flash.fill(leave_pages=1)
    r = tool(maintd, unit, "--checkforupdate", "--autocheck")
    assert r.status == 0, r.err
    assert json.loads(r.stdout)["result"]["releasenotes"] == notes
    tree = flash_tree()
    assert tree["qz7alerts/alert_newversion"] == b'{"type":"updateavailable","id":"newversion"}'
    assert tree["qz7lastalertedversion"] == b"2.0"
    assert tree["qz7nextversion"] == b"2.1"          # small enough for the page that was left
    assert leftovers() == []

    # with room again, the next automatic check raises the alert and records the version
    small_flash.fill(leave_pages=4)
    r = tool(maintd, unit, "--checkforupdate", "--autocheck")
    assert r.status == 0, r.err
    alert = json.loads((ALERTS / "alert_newversion").read_bytes())
    assert alert["checkresponse"]["result"]["version"] == "2.1"
    assert (FLASH / "qz7lastalertedversion").read_bytes() == b"2.1"
