# SPDX-License-Identifier: ISC
"""Command line: usage text, option errors, mode precedence, exit statuses, logging, signals."""

import os
import re
import signal
import subprocess

import pytest

from conftest import wait_for_child_of

# The tool's option table as the usage text must show it: (short, long, value name, description).
OPTIONS = [
    ("", "checkforupdate", None, "check for update"),
    ("", "autocheck", None, "if used, indicates automatically triggered check/update"),
    ("", "reporterror", "error message", "report error message to update server"),
    ("", "firmwareupgrade", None, "upgrade firmware to newest version if possible"),
    ("", "download", "component", "download component, also needs --firmwarekey"),
    ("", "firmwarekey", "firmware key", "specify key for download"),
    ("", "file", "path", "specify path where to store download"),
    ("", "hexsum", None, "if specified with --download, checksum returned will be 8 hex chars"),
    ("", "kitename", "temp",
     "return a hex string for creating permanent (temp=0) or temporary (temp=1) pagekite links"),
    ("", "kitefor", "macaddress", "kite for given MAC (use --prodid if not for this product)"),
    ("", "prodid", "prodid", " product identifier for --kitefor"),
    ("", "networktime", "time server",
     "get real time from network in YYYY-mm-dd hh:mm:ss format suitable for date -s"),
    ("", "webreq", "url", "perform web request (GET or POST with --postdata)"),
    ("", "method", "method", "use specified method for webreq"),
    ("", "postdata", "data", "data to send with POST (for --webreq) or specific other method"),
    ("", "contenttype", "content type", "type to use with POST (for --webreq)"),
    ("", "certpath", "path", "CA certificate checking path, or * for default, or empty string for no checking"),
    ("", "watchdog", "timeout in seconds", "arm watchdog with given timeout. 0=disable, T=just retrigger/keepalive"),
    ("", "json", "jsonquery", "process JSON config/maintainance command"),
    ("", "factoryreset", "mode", "factory reset, mode: 1=reset dS settings, 2=reset network settings, 3=reset both"),
    ("", "defs", None, "output all platform, product and unit defs as shell var assignments"),
    ("", "defsdir", "dir", "directory where to read .defs files and pubkey from, defaults to /etc/"),
    ("i", "deviceinfo", None, "human readable device info"),
    ("l", "loglevel", "level", "set max level of log message detail to show on stderr"),
    ("", "deltatstamps", None, "show timestamp delta between log lines"),
    ("V", "version", None, "show version"),
    ("h", "help", None, "show this text"),
]
COLUMN = 39  # widest name part "--watchdog <timeout in seconds>" is 31, +4 for short names, +4


def wrap(text, first_limit, limit):
    """Word wrap as the usage text does it: break at the last space within the limit
    (not a space in the first position), else cut the word at the limit."""
    lines, lim = [], first_limit
    while len(text) > lim:
        br = text.rfind(" ", 0, lim + 1)
        if br > 0:
            lines.append(text[:br])
            text = text[br + 1:]
        else:
            lines.append(text[:lim])
            text = text[lim:]
        lim = limit
    lines.append(text)
    return lines


def expected_usage(invocation):
    out = f"Usage: {invocation} [options]\nOptions:\n"
    for short, long, value, desc in OPTIONS:
        name = "  " + (f"-{short}, " if short else "    ") + "--" + long
        if value is not None:
            name += f" <{value}>"
        assert len(name) < COLUMN
        lines = wrap(desc, 98 - COLUMN, 99 - COLUMN)
        out += name.ljust(COLUMN) + lines[0] + "\n"
        out += "".join(" " * COLUMN + line + "\n" for line in lines[1:])
    return out + "\n"


def test_usage_text_is_exact(maintd):
    r = maintd.run("--help")
    assert r.status == 0
    assert r.stdout == b""
    assert r.err == expected_usage(str(maintd.path))
    # every line fits the terminal width the layout was made for
    assert max(len(line) for line in r.err.splitlines()) <= 98


@pytest.mark.parametrize("args, status, stdout, stderr_start", [
    ([], 0, b"", "Usage: "),
    (["-h"], 0, b"", "Usage: "),
    (["--help", "--bogus"], 0, b"", "Usage: "),
    (["plain", "words"], 0, b"", "Usage: "),
    (["--version"], 0, b"4.5.1\n", ""),
    (["-V"], 0, b"4.5.1\n", ""),
    (["--loglevel"], 1, b"", "Option 'loglevel' requires an argument\nUsage: "),
    (["--defs=1"], 1, b"", "Option 'defs' does not expect an argument\nUsage: "),
    (["-hV"], 1, b"", "Option 'h' does not expect an argument\nUsage: "),
    (["--Help"], 1, b"", "Unknown Option 'Help'\nUsage: "),
    (["--"], 1, b"", "Unknown Option ''\nUsage: "),
    (["-x5"], 1, b"", "Unknown Option 'x'\nUsage: "),
    (["--defs", "--nosuch=3"], 1, b"", "Unknown Option 'nosuch'\nUsage: "),
])
def test_options_and_errors(maintd, args, status, stdout, stderr_start):
    r = maintd.run(*args)
    assert (r.status, r.stdout) == (status, stdout), r.err
    assert r.err.startswith(stderr_start)
    if "Usage" in stderr_start:
        assert r.err.endswith(expected_usage(str(maintd.path)).split("\n", 1)[1])
    if "--bogus" in args:
        assert "bogus" not in r.err, "elements after --help are not examined"


@pytest.mark.parametrize("args, status", [
    (["--loglevel", "5"], 1),            # options but no mode
    (["--kitename", "x"], 1),            # not an integer: not this mode
    (["--factoryreset", "two"], 1),
    (["--hexsum", "--autocheck"], 1),
])
def test_no_mode_selected_exits_1_silently(maintd, defsdir, args, status):
    r = maintd.run("--defsdir", defsdir.arg, *args)
    assert (r.status, r.stdout, r.stderr) == (status, b"", b"")


def test_mode_precedence(maintd, defsdir):
    both = maintd.run("--defsdir", defsdir.arg, "--defs", "--json", '{"cmd":"devinfo"}', "--deviceinfo")
    assert both.status == 0
    assert both.stdout.startswith(b'{"result":{') and both.stdout.count(b"\n") == 1, "only the JSON command runs"
    info = maintd.run("--defsdir", defsdir.arg, "--defs", "-i")
    assert info.out.startswith("Model       : ") and "=" not in info.out, "device info wins over defs"


def test_log_levels_and_line_format(maintd, defsdir):
    quiet = maintd.run("--defsdir", defsdir.arg, "--loglevel", "9", "--json", '{"cmd":"devinfo"}')
    assert quiet.stderr == b""
    loud = maintd.run("--defsdir", defsdir.arg, "-l7", "--json", '{"cmd":"devinfo"}')
    lines = loud.err.splitlines()
    assert lines, "level 7 shows the debug lines"
    prefix = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [*!CEWNID]\] ")
    for line in lines:
        assert prefix.match(line) or line.startswith(" " * 28), line
    assert any(" D] Application: Replying with JSON answer: '{\"result\":{" in l for l in lines)
    assert any(" I] Application: Terminated: Mainloop statistics:" in l for l in lines)
    assert "- pending timers right now      : " in loud.err
    delta = maintd.run("--defsdir", defsdir.arg, "-l", "7", "--deltatstamps", "--json", '{"cmd":"devinfo"}')
    assert re.match(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}[ \d]{5}\dmS D\] ", delta.err), delta.err[:80]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_termination_signal_gives_status_1(maintd, defsdir, sig):
    # A getter that takes long keeps the tool in its main loop.
    defsdir.write("qz7platform.defs", "PLATFORM_IDENTIFIER_GETTER='sleep 30; echo x'\n")
    p = maintd.start("--defsdir", defsdir.arg, "-l", "3", "--defs")
    wait_for_child_of(p.pid)  # the getter runs: the tool is in its main loop
    p.send_signal(sig)
    out, err = p.communicate(timeout=20)
    assert p.returncode == 1
    assert out == b""
    assert f"Terminating because pid ".encode() in err and f"sent signal {int(sig)}".encode() in err


def test_usr1_logs_statistics_and_keeps_running(maintd, defsdir):
    defsdir.write("qz7platform.defs", "PLATFORM_IDENTIFIER_GETTER='sleep 1; echo gw2x'\n")
    p = maintd.start("--defsdir", defsdir.arg, "-l", "5", "--defs")
    wait_for_child_of(p.pid)
    p.send_signal(signal.SIGUSR1)
    out, err = p.communicate(timeout=20)
    assert p.returncode == 0
    assert b" N] Application: SIGUSR1 requests Mainloop statistics:" in err
    assert b"PLATFORM_IDENTIFIER='gw2x'" in out


@pytest.mark.parametrize("closed", [(0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)],
                         ids=lambda c: "closed-" + "-".join(map(str, c)))
@pytest.mark.parametrize("mode", ["webreq", "networktime", "json"])
def test_closed_standard_descriptors_are_no_place_for_ours(maintd, defsdir, web_server, ntp_server, mode, closed):
    # Started with some of 0, 1 and 2 closed, the tool must not hand them to its own pipes and
    # sockets: a body written to "standard output" would then be read back as signals.
    args = {"webreq": ["--webreq", web_server.url("/big?size=300000")],
            "networktime": ["--networktime", ntp_server.address],
            "json": ["--defsdir", defsdir.arg, "--json", '{"cmd":"devinfo"}']}[mode]
    p = subprocess.Popen([str(maintd.path), "-l", "3", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=lambda: [os.close(fd) for fd in closed],
                         env=dict(os.environ, TZ="UTC"))
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert err == b"", err  # nothing at error level: no signals read from a body, no failure
