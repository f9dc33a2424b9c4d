# SPDX-License-Identifier: ISC
"""A small fleet cut off at once (bench/fleet.bench with a few units: each in namespaces of its
own behind its own DSL wirefilter, the update server restarting in the middle of the body): every
unit completes, verified, through the retries that find the server away and the one that meets
it again. The bench runs it with 100 units and gives the figures."""

import os
import re
import subprocess

import pytest

pytestmark = pytest.mark.slow

UNITS = 6


def test_a_fleet_cut_off_by_a_restarting_server_completes(sim):
    p = subprocess.run([str(sim.src / "bench" / "fleet.bench")], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, QZ7_FLEET_UNITS=str(UNITS)))
    assert p.returncode == 0, p.stderr[-3000:]
    print("\n" + p.stderr)
    m = re.search(r"^fleet: units completed after a 10 s cut\t(\d+)\t(\d+)\t", p.stdout, re.M)
    assert m and (int(m[1]), int(m[2])) == (UNITS, UNITS), p.stdout + p.stderr[-3000:]
    assert f"fleet: {UNITS} of {UNITS} completed; errors {{}}" in p.stderr
