# SPDX-License-Identifier: ISC
"""A unit whose image lacks libcrypto: the tool loads it only where a command needs it (kite
names, signatures, HTTP(S)), so everything else runs as on a full unit, and what needs it fails
with the loader's reason. The library is hidden from the loader by sim/lib/without-lib."""

import json
import os
import re
import subprocess

import pytest

from conftest import Program

LIB = "libcrypto.so.3"
# The reason is the dynamic loader's own, in its C library's words.
LOADER_REASON = {"glibc": f"{LIB}: cannot open shared object file: No such file or directory",
                 "musl": f"Error loading shared library {LIB}: No such file or directory"}


@pytest.fixture
def missing(maintd):
    return f"cannot load {LIB}: {LOADER_REASON[maintd.c_library]}"


@pytest.fixture
def bare(sim, maintd):
    """The tool on a unit without libcrypto."""
    class WithoutLibcrypto(Program):
        def _argv(self, args):
            return [str(sim.lib / "without-lib"), LIB, *super()._argv(args)]
    return WithoutLibcrypto(maintd.path)


def test_the_loader_finds_no_libcrypto(sim):
    r = subprocess.run([str(sim.lib / "without-lib"), LIB, "/usr/bin/python3", "-c",
                        f"import ctypes; ctypes.CDLL('{LIB}')"], capture_output=True, text=True)
    assert r.returncode == 1 and f"{LIB}: cannot open shared object file" in r.stderr, r.stderr


# The times in the answers move on between two runs.
CLOCK = re.compile(r"""(STATUS_TIME='[^']*'|"STATUS_TIME":"[^"]*"|"(timetick|localtimetick|uptime)":\d+)""")


@pytest.mark.parametrize("args", [
    ["--defs"],
    ["--deviceinfo"],
    ["--json", '{"cmd":"devinfo"}'],
    ["--json", '{"cmd":"userlevel","data":{"level":2}}'],
    ["--json", '{"cmd":"property","data":{"key":"betatest","value":{"publicbeta":true}}}'],
    ["--json", '{"cmd":"property","data":{"key":"betatest"}}'],
    ["--json", '{"cmd":"remoteaccess"}'],
])
def test_other_modes_answer_as_on_a_full_unit(maintd, bare, defsdir, args):
    full = maintd.run("--defsdir", defsdir.arg, *args)
    without = bare.run("--defsdir", defsdir.arg, *args)
    assert (without.status, without.err) == (full.status, full.err)
    assert CLOCK.sub("", without.out) == CLOCK.sub("", full.out)
    assert without.out


@pytest.mark.parametrize("args", [["--kitename", "0"], ["--kitename", "1"], ["--kitefor", "16777217"]])
def test_kite_names_fail_with_the_reason(bare, defsdir, missing, args):
    r = bare.run("--defsdir", defsdir.arg, *args)
    assert (r.status, r.out) == (1, "")
    assert r.err == f"Error: {missing} (Error_baseClass:1)\n"


def test_a_new_link_is_refused_and_nothing_written(bare, defsdir, gateway, missing):
    r = bare.run("--defsdir", defsdir.arg, "--json",
                 json.dumps({"cmd": "remoteaccess", "data": {"expires": 0, "website": False, "ssh": True}}))
    assert r.status == 0
    assert json.loads(r.out) == {"error": {"code": 1, "message": missing}}
    assert not os.path.exists("/flash/kite.cfg")


def test_a_web_request_fails_with_the_loader_reason(bare):
    # libcurl runs on OpenSSL: without libcrypto it cannot be loaded either.
    r = bare.run("--loglevel", "3", "--webreq", "http://127.0.0.1:9/")
    assert (r.status, r.out) == (1, "")
    assert re.search(r"geturl failed: cannot load libcurl\.so\.4: .*libcrypto\.so\.3.*\(HttpComm:20000\)$", r.err, re.M), r.err
