# SPDX-License-Identifier: ISC
"""Where things are: the checkout, the build and the servers of sim/ (inside the gateway the
runner names them; outside, the checkout this file is in), and the unit's state files the
tests look at."""

import os
import sys
from pathlib import Path

SRC = Path(os.environ.get("QZ7_SRC_DIR") or Path(__file__).resolve().parents[3])
BUILD = Path(os.environ.get("QZ7_BUILD_DIR") or SRC / "build")
SERVERS = SRC / "sim" / "servers"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

FLASH = Path("/flash")
NEXT_VERSION = FLASH / "qz7nextversion"
LAST_ALERTED = FLASH / "qz7lastalertedversion"
ALERTS = FLASH / "qz7alerts"
PROBE_RESULT = Path("/tmp/qz7udr.json")
SCRIPT = Path("/tmp/qz7uds.sh")
DOWNLOAD = Path("/tmp/qz7download")
CRONTAB = Path("/etc/crontabs/root")
