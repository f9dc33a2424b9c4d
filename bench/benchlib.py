# SPDX-License-Identifier: ISC
"""What the transfer benchmarks share: the two libcurls the tool and curl run on, peak RSS and
medians. Runs inside the simulated gateway."""
import os
import re
import statistics
import subprocess
import sys

SRC, BUILD = os.environ["QZ7_SRC_DIR"], os.environ["QZ7_BUILD_DIR"]
TOOL = BUILD + "/src/qz7maintd"


class Libcurl:
    """One libcurl with the curl program of the same build: the tool and curl both load it."""

    def __init__(self, label, curl, libdir=None):
        self.label, self.curl, self.libdir = label, curl, libdir
        self.env = dict(os.environ)
        if libdir:
            self.env["LD_LIBRARY_PATH"] = libdir

    def check(self):
        """The tool and curl really load this library (the dynamic loader's own word)."""
        for argv in ([TOOL, "--webreq", "http://127.0.0.1:1/"], [self.curl, "-s", "http://127.0.0.1:1/"]):
            r = subprocess.run(argv, env=dict(self.env, LD_DEBUG="files"), capture_output=True, text=True)
            loaded = {os.path.realpath(p) for p in re.findall(r"calling init: (\S*/libcurl\.so[.\d]*)$", r.stderr, re.M)}
            if self.libdir and loaded != {os.path.realpath(self.libdir + "/libcurl.so.4")}:
                sys.exit("%s loads %s, not the library in %s" % (argv[0], loaded or "no libcurl", self.libdir))


def libcurls():
    """Debian's libcurl (the system's curl), then the device-like one when bench/run built it."""
    found = [Libcurl("Debian's libcurl", "/usr/bin/curl")]
    rel = os.environ.get("QZ7_DEVICECURL")
    if rel:
        prefix = os.path.join(BUILD, rel)
        found.append(Libcurl("device libcurl", prefix + "/bin/curl", prefix + "/lib"))
    for lib in found:
        lib.check()
    return found


def peak_rss_kib(argv, env=None, stdout=subprocess.DEVNULL):
    """Maximum resident set size of argv (for a shell: of its largest process)."""
    r = subprocess.run(["/usr/bin/time", "-v", *argv], stdout=stdout, stderr=subprocess.PIPE, text=True, env=env)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), r.stderr[-3000:]))
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))


def median_rss(argv, env=None, runs=5):
    return statistics.median(peak_rss_kib(argv, env) for _ in range(runs))


def mib(kib):
    return "%.2f MiB" % (kib / 1024)
