#!/usr/bin/env python3
"""Starts a daemon on a virtual drive farm and runs the benchmark client.

  VD_BINARY_DIR=build-bench python3 bench/launch.py [vd-bench options]

The installation is the end-to-end tests' own (tests/e2e/burnenv.py): the
simulators and helper programs of the build, a farm with one DVD writer at
instant pace, and the real web pages. The daemon runs at its default log
level, with limits large enough for the sizes asked for. Its process id,
port and spool go to vd-bench (bench/main.cpp), which prints the table;
the exit status is vd-bench's. Only 127.0.0.1 is used.
"""
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("VD_SOURCE_DIR", os.path.join(HERE, ".."))
os.environ.setdefault("VD_BINARY_DIR", os.path.join(HERE, "..", "build"))
os.environ.setdefault("VD_BIN", os.path.join(os.environ["VD_BINARY_DIR"], "VIDivovad"))
os.environ.setdefault("VD_SIM_DIR", os.path.join(os.environ["VD_BINARY_DIR"], "tools", "sim"))
_tools = os.path.join(os.environ["VD_BINARY_DIR"], "tools")
os.environ.setdefault("VD_TOOL_DIRS", ":".join(
    os.path.join(_tools, t) for t in ("rootgate", "verify", "setscheduler", "client")))

import burnenv  # noqa: E402
import harness  # noqa: E402
import webtools  # noqa: E402


def wait_for_greeting(self, timeout=60):
    """At the default log level the start is not logged: the daemon is up
    once a protocol client gets its greeting."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if self.proc.poll() is not None:
            raise AssertionError("daemon ended with %s:\n%s" % (self.proc.returncode, self.output()))
        try:
            with self.client(timeout=5) as c:
                if c.greeting()[1] == "OK connected":
                    return
        except (OSError, AssertionError):
            pass
        time.sleep(0.1)
    raise AssertionError("daemon did not start:\n" + self.output())


harness.Daemon.wait_for_port = wait_for_greeting


def option(args, name, default):
    """The value of --name in the client's arguments (sizes the limits)."""
    if name in args:
        return int(args[args.index(name) + 1])
    return default


def raise_open_files(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, need))
            return
        except (ValueError, OSError):
            pass  # not root: the hard limit stays
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    # A stop from outside (a test's time-out) still stops the daemon and
    # removes the installation.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args = sys.argv[1:]
    smoke = "--smoke" in args
    mb = option(args, "--upload-mb", 8 if smoke else 1024)
    idle = option(args, "--idle", 50 if smoke else 1000)
    raise_open_files(2 * idle + 1000)
    missing = burnenv.missing_programs()
    if missing:
        raise SystemExit("bench: not built or not installed: " + " ".join(missing))
    client = os.path.join(os.environ["VD_BINARY_DIR"], "bench", "vd-bench")
    inst = burnenv.Installation(drives=("--writer", "dvd"))
    daemon = None
    try:
        daemon = burnenv.start_daemon(inst, {
            "anonymousUse": "on",
            "logLevel": "1",
            "waitForCD": "2",
            "maxMBytesPerSession": str(mb + 100),
            "maxMBytesInSpoolDir": str(3 * mb + 1000),
            "maxOpenConnections": str(idle + 300),
            "maxOpenSessions": "50",
        })
        http = daemon.path("http")
        shutil.rmtree(http)
        shutil.copytree(os.path.join(webtools.source_dir(), "http"), http)
        cmd = [client, "--port", str(daemon.port), "--pid", str(daemon.proc.pid),
               "--spool", daemon.path("spool"), "--work", inst.dir,
               "--simdrive", os.path.join(inst.bin, "simdrive"), "--farm", inst.farm] + args
        status = subprocess.call(cmd)
        if status != 0:
            sys.stderr.write("bench: the daemon's log ends with:\n" + daemon.output()[-3000:])
        return status
    finally:
        if daemon:
            daemon.stop()
        inst.remove()


if __name__ == "__main__":
    sys.exit(main())
