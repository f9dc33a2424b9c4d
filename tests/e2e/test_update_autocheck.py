"""The nightly automatic check: its cron entry, the switch ("autocheck") and STATUS_AUTOCHECK."""

import subprocess

import pytest

from conftest import inside_gateway

from updatesupport import CRONTAB, tool, unit, wait_until_gone  # noqa: F401

ENTRY_17970262 = "56 1 * * * qz7maintd --checkforupdate --autocheck\n"
ENTRY_704643072 = "15 12 * * * qz7maintd --checkforupdate --autocheck\n"
NULL_RESULT = b'{"result":null}\n'


def switch(json_command, unit, data):
    r = json_command({"cmd": "autocheck", "data": data}, defs=unit)
    # the cron restart runs on after the answer; everything it records is in once it is gone
    wait_until_gone("/etc/init.d/cron")
    return r


def cron_restarts(gateway):
    return [c.argv for c in gateway.calls("cron")]


def test_enabling_writes_the_entry_for_the_serial_number(json_command, unit, gateway):
    r = switch(json_command, unit, {"enabled": True})
    assert (r.status, r.stdout) == (0, NULL_RESULT), r.err
    assert CRONTAB.read_text() == ENTRY_17970262
    assert cron_restarts(gateway) == [["restart"]]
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


@pytest.mark.parametrize("data", [{}, {"enabled": None}, {"other": True}])
def test_reading_the_state(json_command, unit, gateway, data):
    assert json_command({"cmd": "autocheck", "data": data}, defs=unit).stdout == b'{"result":false}\n'
    CRONTAB.write_text(ENTRY_17970262)
    assert json_command({"cmd": "autocheck", "data": data}, defs=unit).stdout == b'{"result":true}\n'
    assert CRONTAB.read_text() == ENTRY_17970262
    wait_until_gone("/etc/init.d/cron")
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
