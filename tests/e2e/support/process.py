# SPDX-License-Identifier: ISC
"""A server program run for the tests: started in the foreground in a work directory of its
own, waited for until it serves, stopped with the test or session. Our own servers
(simservers) and the real ones (realservers) are both of this kind."""

import subprocess
import time
from pathlib import Path

READY_TIMEOUT = 30.0


def _die_with_parent():
    # A test run killed hard must not leave servers holding the ports.
    try:
        import ctypes
        import signal
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class ServerProcess:
    """start() returns once ready() holds; a server that exits first or is not ready within
    READY_TIMEOUT fails the start with the end of its standard error."""

    name = "server"
    poll_interval = 0.02

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.stderr_file = self.workdir / "stderr.log"
        self.proc = None

    def command(self):
        return self.argv()

    def argv(self):
        raise NotImplementedError

    def env(self):
        return None

    def prepare(self):
        """Runs before each start."""

    def ready(self):
        raise NotImplementedError

    def log_tail(self):
        return ""

    def failed(self, what):
        text = self.stderr_file.read_text(errors="replace")[-4000:] + self.log_tail()
        return RuntimeError(f"{self.name} {what}:\n{text}")

    def start(self):
        self.prepare()
        with open(self.stderr_file, "ab") as err:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                         cwd=str(self.workdir), env=self.env(), preexec_fn=_die_with_parent)
        deadline = time.monotonic() + READY_TIMEOUT
        try:
            while not self.ready():
                if self.proc.poll() is not None:
                    raise self.failed(f"exited with status {self.proc.returncode} before it was ready")
                if time.monotonic() > deadline:
                    raise self.failed("did not come up")
                time.sleep(self.poll_interval)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
