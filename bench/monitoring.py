#!/usr/bin/env python3
"""Cost of the monitoring targets against the status page, in one run.

  VD_BINARY_DIR=build-x python3 bench/monitoring.py [REQUESTS]

Starts the daemon with the real web pages and a farm of two writers and a
reader, then times REQUESTS (default 200) GETs each of /metrics,
/status.json and /status.html, one after the other over loopback, and
prints the mean and the 95th percentile per target.
"""
import os
import shutil
import statistics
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

import burnfarm  # noqa: E402
import harness  # noqa: E402
import webtools  # noqa: E402


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    farm_dir = burnfarm.tempfile.mkdtemp(prefix="vd-bench-")
    farm = os.path.join(farm_dir, "farm")
    burnfarm.simdrive(farm, "create", farm, "--writer", "cd", "--writer", "dvd", "--reader")
    daemon = harness.Daemon(config={"anonymousUse": "on"}, env={"VIDIVOVAD_FARM": farm}).start()
    try:
        http = daemon.path("http")
        shutil.rmtree(http)
        shutil.copytree(os.path.join(webtools.source_dir(), "http"), http)
        print("%-14s %8s %8s %8s" % ("target", "mean ms", "p95 ms", "bytes"))
        for target in ("/metrics", "/status.json", "/status.html"):
            times = []
            size = 0
            for _ in range(n):
                t0 = time.perf_counter()
                status, _, body = webtools.get(daemon.port, target)
                times.append((time.perf_counter() - t0) * 1000)
                if " 200 " not in status:
                    raise SystemExit("%s: %s" % (target, status))
                size = len(body)
            times.sort()
            print("%-14s %8.2f %8.2f %8d" % (target, statistics.mean(times),
                                              times[int(len(times) * 0.95) - 1], size))
    finally:
        daemon.stop()
        shutil.rmtree(farm_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
