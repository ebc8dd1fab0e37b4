#!/usr/bin/env python3
"""Upload rate through the browser API against the protocol's own, in one run.

  VD_BINARY_DIR=build python3 bench/api_upload.py [MB] [rounds]

The same MB megabytes go into a session twice per round: once with
putFileStart/putFileContinue (1 MiB pieces, each answered, as the
command-line client sends them) on a protocol connection, once as one PUT
/api/jobs/{id}/files/... of a logged-in browser session, alternated. Prints
both rates and the daemon's CPU seconds per GiB (user + system of the
daemon process, from /proc) as min / median / max of the rounds, and the
ratios of the medians. Only 127.0.0.1 is used.
"""
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("VD_SOURCE_DIR", os.path.join(HERE, ".."))
os.environ.setdefault("VD_BINARY_DIR", os.path.join(HERE, "..", "build"))
os.environ.setdefault("VD_BIN", os.path.join(os.environ["VD_BINARY_DIR"], "VIDivovad"))
os.environ.setdefault("VD_SIM_DIR", os.path.join(os.environ["VD_BINARY_DIR"], "tools", "sim"))

import apitools  # noqa: E402
import burnenv  # noqa: E402
import harness  # noqa: E402

PASSWORD = "bench-pass"


def protocol_upload(d, chunk, mb):
    c = d.client(timeout=120)
    c.greeting()
    c.command("login bench " + PASSWORD)
    c.command("newSession")
    c.command("putFileStart big.bin")
    t = time.time()
    for _ in range(mb):
        c.send("putFileContinue %d\n" % len(chunk))
        c.send(chunk)
        if c.read_reply(timeout=120)[1] != "OK file continued":
            raise SystemExit("upload refused")
    c.command("putFileEnd 644 0")
    took = time.time() - t
    c.command("quit")
    c.close()
    return took


def api_upload(d, chunk, mb):
    a = apitools.Api(d.port)
    if a.login("bench", PASSWORD).status != 200:
        raise SystemExit("login refused")
    job = a.new_job("data")
    s = socket.create_connection(("127.0.0.1", d.port), timeout=120)
    head = ("PUT /api/jobs/%s/files/big.bin HTTP/1.1\r\nHost: x\r\nCookie: vdsid=%s\r\n"
            "X-CSRF-Token: %s\r\nContent-Length: %d\r\n\r\n" % (job, a.cookie, a.csrf, mb * len(chunk)))
    t = time.time()
    s.sendall(head.encode())
    for _ in range(mb):
        s.sendall(chunk)
    reply = s.recv(4096)
    took = time.time() - t
    s.close()
    if b" 201 " not in reply.split(b"\r\n")[0]:
        raise SystemExit("PUT refused: %r" % reply)
    a.request("POST", "/api/logout")
    return took


def daemon_cpu(d):
    """User + system seconds of the daemon process so far."""
    pid = d.child_pid or d.proc.pid
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measured(d, upload, chunk, mb):
    """(MB/s, daemon CPU seconds per GiB) of one upload."""
    cpu = daemon_cpu(d)
    took = upload(d, chunk, mb)
    return mb / took, (daemon_cpu(d) - cpu) * 1024.0 / mb


def spread(values):
    return "%.2f / %.2f / %.2f" % (min(values), statistics.median(values), max(values))


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    chunk = os.urandom(1 << 20)
    inst = burnenv.Installation(drives=("--writer", "cd"))
    accounts = "bench:%s:bench@example.org\n" % harness.salted_hash(PASSWORD)
    d = burnenv.start_daemon(inst, {"maxMBytesPerSession": str(mb + 100),
                                    "maxMBytesInSpoolDir": str(4 * mb + 400),
                                    "removeSessions": "true"}, accounts=accounts)
    try:
        proto, api = [], []
        for _ in range(rounds):
            proto.append(measured(d, protocol_upload, chunk, mb))
            api.append(measured(d, api_upload, chunk, mb))
        rate_p, rate_a = [r for r, _ in proto], [r for r, _ in api]
        cpu_p, cpu_a = [c for _, c in proto], [c for _, c in api]
        print("protocol putFileContinue MB/s %s   CPU s/GiB %s" % (spread(rate_p), spread(cpu_p)))
        print("browser API PUT          MB/s %s   CPU s/GiB %s" % (spread(rate_a), spread(cpu_a)))
        print("ratio of medians: rate %.2f (goal >= 0.9), CPU %.2f (goal <= 1.2); %d MB, %d rounds"
              % (statistics.median(rate_a) / statistics.median(rate_p),
                 statistics.median(cpu_a) / max(statistics.median(cpu_p), 1e-9), mb, rounds))
    finally:
        d.stop()
        inst.remove()


if __name__ == "__main__":
    main()
