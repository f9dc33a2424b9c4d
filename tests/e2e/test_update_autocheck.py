# SPDX-License-Identifier: ISC
"""The nightly automatic check: its cron entry, the switch ("autocheck") and STATUS_AUTOCHECK, with
busybox crond behind /etc/init.d/cron; crond itself starting the check at the unit's minute."""

import contextlib
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import UNIT_MAC, inside_gateway

from support.update import CRONTAB, LAST_ALERTED, alert_file, offer, tool, unit, wait_until_gone  # noqa: F401

ENTRY_17970262 = "56 1 * * * qz7maintd --checkforupdate --autocheck\n"
ENTRY_704643072 = "15 12 * * * qz7maintd --checkforupdate --autocheck\n"
NULL_RESULT = b'{"result":null}\n'


def switch(json_command, unit, data):
    r = json_command({"cmd": "autocheck", "data": data}, defs=unit)
    # the cron restart runs on after the answer; everything it records is in once it is gone
    wait_until_gone("/etc/init.d/cron", forked_by_tool=True)
    return r


def cron_restarts(gateway):
    """The (re)starts of crond since the test began, as crond logged them."""
    return [["restart"]] * gateway.cron_starts()


def test_enabling_writes_the_entry_for_the_serial_number(json_command, unit, gateway):
    r = switch(json_command, unit, {"enabled": True})
    assert (r.status, r.stdout) == (0, NULL_RESULT), r.err
    assert CRONTAB.read_text() == ENTRY_17970262
    assert cron_restarts(gateway) == [["restart"]]
    assert gateway.crond_running(), "the init script left crond running on the new table"
    assert json_command({"cmd": "autocheck"}, defs=unit).stdout == b'{"result":true}\n'


def test_entry_of_a_unit_without_network_interface(json_command, unit, no_interface):
    switch(json_command, unit, {"enabled": True})
    assert CRONTAB.read_text() == ENTRY_704643072


def test_enabling_twice_restarts_cron_once(json_command, unit, gateway):
    CRONTAB.write_text("0 3 * * * /usr/sbin/logrotate\n")
    switch(json_command, unit, {"enabled": True})
    switch(json_command, unit, {"enabled": 1})
    assert CRONTAB.read_text() == "0 3 * * * /usr/sbin/logrotate\n" + ENTRY_17970262
    assert cron_restarts(gateway) == [["restart"]]
    # disabling when already disabled: nothing either
    switch(json_command, unit, {"enabled": False})
    switch(json_command, unit, {"enabled": False})
    assert cron_restarts(gateway) == [["restart"], ["restart"]]


def test_disabling_drops_every_entry_and_empty_lines(json_command, unit, gateway):
    CRONTAB.write_text("\n# nightly jobs\n\n0 3 * * * /usr/sbin/logrotate\n"
                       "7 4 * * * qz7maintd --checkforupdate --autocheck\n\n"
                       "1 2 * * * /usr/bin/qz7maintd --checkforupdate >/dev/null\n"
                       "*/5 * * * * /usr/bin/uptime-report")  # last line without line end
    r = switch(json_command, unit, {"enabled": False})
    assert r.stdout == NULL_RESULT
    assert CRONTAB.read_text() == "# nightly jobs\n0 3 * * * /usr/sbin/logrotate\n*/5 * * * * /usr/bin/uptime-report\n"
    assert cron_restarts(gateway) == [["restart"]]
    assert json_command({"cmd": "autocheck"}, defs=unit).stdout == b'{"result":false}\n'


def test_an_entry_of_another_time_counts_as_enabled(json_command, unit, gateway):
    # an entry of another time counts as "enabled": nothing changes
    CRONTAB.write_text("7 4 * * * qz7maintd --checkforupdate --autocheck\n")
    switch(json_command, unit, {"enabled": True})
    assert CRONTAB.read_text() == "7 4 * * * qz7maintd --checkforupdate --autocheck\n"
    assert cron_restarts(gateway) == []


# A NUL is just another byte of a line to the switch: it must neither end the table there nor
# change the line that holds it.
@pytest.mark.parametrize("enable", [True, False])
@pytest.mark.parametrize("kept", [
    b"0 3 * * * /usr/sbin/logrotate # \0 note\n*/5 * * * * /usr/bin/uptime-report\n",
    b"\0\n0 3 * * * /usr/sbin/logrotate\n",
    b"0 3 * * * /usr/sbin/logrotate\n\0\0\0\n",
], ids=["inside-a-line", "a-line-of-its-own", "trailing"])
def test_a_nul_in_the_table_keeps_every_other_line(json_command, unit, gateway, enable, kept):
    first = kept.index(b"\n") + 1
    # disabling: an entry and an empty line to drop after the first line
    CRONTAB.write_bytes(kept if enable else
                        kept[:first] + b"\n7 4 * * * qz7maintd --checkforupdate --autocheck\n" + kept[first:])
    r = switch(json_command, unit, {"enabled": enable})
    assert r.stdout == NULL_RESULT, r.err
    assert CRONTAB.read_bytes() == kept + (ENTRY_17970262.encode() if enable else b"")
    assert cron_restarts(gateway) == [["restart"]]


@pytest.mark.parametrize("data", [{}, {"enabled": None}, {"other": True}])
def test_reading_the_state(json_command, unit, gateway, data):
    assert json_command({"cmd": "autocheck", "data": data}, defs=unit).stdout == b'{"result":false}\n'
    CRONTAB.write_text(ENTRY_17970262)
    assert json_command({"cmd": "autocheck", "data": data}, defs=unit).stdout == b'{"result":true}\n'
    assert CRONTAB.read_text() == ENTRY_17970262
    wait_until_gone("/etc/init.d/cron", forked_by_tool=True)
    assert cron_restarts(gateway) == []


def test_status_autocheck_definition(maintd, json_command, unit):
    assert "STATUS_AUTOCHECK='0'\n" in tool(maintd, unit, "--defs", level=0).out
    switch(json_command, unit, {"enabled": True})
    assert "STATUS_AUTOCHECK='1'\n" in tool(maintd, unit, "--defs", level=0).out


def test_unwritable_table_changes_nothing(json_command, unit, gateway):
    # Root passes permission bits: a read-only bind of the directory is what stops the write.
    if not inside_gateway():
        pytest.fail("refusing to mount outside the simulated gateway")
    subprocess.run(["mount", "--bind", "-o", "ro", str(CRONTAB.parent), str(CRONTAB.parent)], check=True)
    try:
        r = switch(json_command, unit, {"enabled": True})
    finally:
        subprocess.run(["umount", str(CRONTAB.parent)], check=True)
    assert r.stdout == NULL_RESULT
    assert not CRONTAB.exists()
    assert cron_restarts(gateway) == []


# ---- crond itself, on the clock

def fnv1a32(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def unit_with_minute(minute, hour):
    """(MAC text, serial number) of a unit of prefix 00:40:9D whose derived time is hour:minute."""
    for low in range(1, 1 << 24):
        serial = (1 << 24) | low
        m = fnv1a32(serial.to_bytes(4, "big")) % 1440
        if (m % 60, m // 60) == (minute, hour):
            return "00:40:9d:%02x:%02x:%02x" % (low >> 16, (low >> 8) & 0xFF, low & 0xFF), serial
    raise AssertionError(f"no serial number gives {hour}:{minute:02d}")


def coming_minute(margin):
    """The next minute boundary at least `margin` seconds ahead: (epoch seconds, local minute, hour)."""
    boundary = (int(time.time()) + margin) // 60 * 60 + 60
    t = time.localtime(boundary)
    return boundary, t.tm_min, t.tm_hour


@contextlib.contextmanager
def unit_due_at_the_coming_minute(prepare):
    """A unit whose derived cron time is the coming minute, with `prepare()` done before that
    minute begins (on a slow machine the minute after, and so on); yields the minute's boundary
    (epoch seconds) and the unit's serial number."""
    margin = 8
    while True:
        boundary, minute, hour = coming_minute(margin)
        mac, serial = unit_with_minute(minute, hour)
        with unit_mac(mac):
            prepare(minute, hour)
            if time.time() < boundary - 1:
                yield boundary, serial
                return
        margin += 30


@contextlib.contextmanager
def unit_mac(mac):
    """tap0 with another MAC while inside (the unit's serial number and cron minute follow it)."""
    if not inside_gateway():
        pytest.fail("refusing to change an interface outside the simulated gateway")
    subprocess.run(["ip", "link", "set", "dev", "tap0", "address", mac], check=True)
    try:
        yield
    finally:
        subprocess.run(["ip", "link", "set", "dev", "tap0", "address", UNIT_MAC], check=True)


@pytest.fixture
def unit_in_etc(unit):
    """The unit's definitions where the firmware has them, /etc/: crond's job runs the tool
    without --defsdir (reset removes them again)."""
    if not inside_gateway():
        pytest.fail("refusing to write to /etc outside the simulated gateway")
    for f in unit.path.iterdir():
        shutil.copy(f, Path("/etc") / f.name)
    return unit


def switch_in_etc(maintd, enabled):
    r = maintd.run("--json", f'{{"cmd":"autocheck","data":{{"enabled":{"true" if enabled else "false"}}}}}')
    wait_until_gone("/etc/init.d/cron", forked_by_tool=True)
    assert (r.status, r.stdout) == (0, NULL_RESULT), r.err
    return r


def wait_for(condition, deadline, what):
    while not condition():
        if time.time() > deadline:
            pytest.fail(f"{what} did not happen by {time.strftime('%H:%M:%S', time.localtime(deadline))}")
        time.sleep(0.2)


@pytest.mark.crontime
def test_crond_starts_the_check_at_the_units_minute_and_none_once_disabled(maintd, unit_in_etc, update_server,
                                                                        gateway):
    update_server.set_check_answer(json=offer(version="2.0"))
    sentinel = Path("/tmp/qz7test-cron-minute")

    # Enabled: at the coming minute crond starts the check, which reaches the server and
    # raises the alert of an automatic check.
    def enable(minute, hour):
        switch_in_etc(maintd, True)
        assert CRONTAB.read_text() == f"{minute} {hour} * * * qz7maintd --checkforupdate --autocheck\n"

    with unit_due_at_the_coming_minute(enable) as (boundary, serial):
        wait_for(lambda: alert_file() is not None, boundary + 120, "the automatic check from crond")
        wait_until_gone("--checkforupdate --autocheck")
    [check] = update_server.requests("check")
    assert check["json"]["autocheck"] is True and check["json"]["serial"] == serial
    assert alert_file()["checkresponse"]["result"]["version"] == "2.0"
    assert LAST_ALERTED.read_text() == "2.0"
    assert "cmd qz7maintd --checkforupdate --autocheck" in gateway.cron_log()

    # Disabled: crond gets the table without the entry; at the unit's minute it runs the lines
    # the switch kept and nothing else. crond starts a minute's jobs in the table's order: a job
    # put after the entry, once started, shows that a check left in the table would have been too.
    update_server.clear_log()
    after = Path(f"{sentinel}-after")

    def enable_and_disable(minute, hour):
        CRONTAB.write_text(f"{minute} {hour} * * * touch {sentinel}\n")
        switch_in_etc(maintd, True)
        with CRONTAB.open("a") as table:
            table.write(f"{minute} {hour} * * * touch {after}\n")
        switch_in_etc(maintd, False)
        assert CRONTAB.read_text() == f"{minute} {hour} * * * touch {sentinel}\n{minute} {hour} * * * touch {after}\n"
        assert gateway.crond_running()

    with unit_due_at_the_coming_minute(enable_and_disable) as (boundary, _):
        wait_for(lambda: f"cmd touch {after}" in gateway.cron_log(), boundary + 120, "crond's run of the minute")
    assert f"cmd touch {sentinel}" in gateway.cron_log()
    assert gateway.cron_log().count("cmd qz7maintd") == 1, "only the enabled minute started a check"
    assert update_server.requests("check") == []
    wait_for(after.exists, time.time() + 10, "the last job of the minute")
    sentinel.unlink()
    after.unlink()
