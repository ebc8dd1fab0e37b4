#!/usr/bin/env python3
"""Throughput of the daemon against the raw limit, in one run.

  VD_BINARY_DIR=build python3 bench/throughput.py [MB]

1. Upload: MB megabytes sent with putFileStart/putFileContinue (1 MiB
   pieces) into a session, against the same bytes copied over a plain
   loopback TCP connection into a file.
2. The same bytes as one putFile stream (one command, data after it).
3. Image: createImage of that session streamed to the client (701 lines
   and sectors), against genisoimage writing the same tree into a pipe.
4. Replies: a three-line reply (getSessionInfo) against a one-line one
   (noop), median and 99th percentile of 200 over one connection with the
   client's delayed ACK on.

Only 127.0.0.1 is used. Needs a built tree (the simulators and helper
programs of tools/ are used by the daemon's reload).
"""
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("VD_SOURCE_DIR", os.path.join(HERE, ".."))
os.environ.setdefault("VD_BINARY_DIR", os.path.join(HERE, "..", "build"))
os.environ.setdefault("VD_BIN", os.path.join(os.environ["VD_BINARY_DIR"], "VIDivovad"))
os.environ.setdefault("VD_SIM_DIR", os.path.join(os.environ["VD_BINARY_DIR"], "tools", "sim"))

import burnenv  # noqa: E402


def raw_copy(chunk, count, target):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def sink():
        s, _ = srv.accept()
        with open(target, "wb") as f:
            while True:
                b = s.recv(1 << 20)
                if not b:
                    break
                f.write(b)
        s.close()

    th = threading.Thread(target=sink)
    th.start()
    t = time.time()
    c = socket.create_connection(srv.getsockname())
    for _ in range(count):
        c.sendall(chunk)
    c.close()
    th.join()
    srv.close()
    return time.time() - t


def image_transfer(c):
    """Reads 701 lines with their sectors up to the final reply; returns the
    number of sectors. Parses in place so the client is not the limit."""
    buf = bytearray(c.buffer)
    pos = 0
    sectors = 0
    while True:
        nl = buf.find(b"\n", pos)
        if nl < 0 or (buf.startswith(b"701 ", pos) and len(buf) < nl + 1 + 2048):
            chunk = c.sock.recv(1 << 22)
            if not chunk:
                raise SystemExit("connection closed")
            del buf[:pos]
            pos = 0
            buf += chunk
            continue
        line = bytes(buf[pos:nl])
        pos = nl + 1
        if line.startswith(b"701 "):
            pos += 2048
            sectors += 1
        elif line.startswith(b"OK") or line.startswith(b"ERR"):
            return sectors


def reply_times(c, line, count=200):
    """Median and 99th percentile in ms of a command's whole reply."""
    samples = []
    for _ in range(count):
        t = time.perf_counter()
        c.command(line)
        samples.append((time.perf_counter() - t) * 1000)
    samples.sort()
    return samples[count // 2], samples[int(count * 0.99) - 1]


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    chunk = os.urandom(1 << 20)
    inst = burnenv.Installation(drives=("--writer", "cd"))
    d = burnenv.start_daemon(inst, {"anonymousUse": "on", "maxMBytesPerSession": str(mb + 100),
                                    "maxMBytesInSpoolDir": str(2 * mb + 200)})
    try:
        c = d.client(timeout=120)
        c.greeting()
        c.command("newSession bench")
        c.command("putFileStart big.bin")
        t = time.time()
        for _ in range(mb):
            c.send("putFileContinue %d\n" % len(chunk))
            c.send(chunk)
            if c.read_reply(timeout=120)[1] != "OK file continued":
                raise SystemExit("upload refused")
        upload = time.time() - t
        c.command("putFileEnd 644 0")
        raw = raw_copy(chunk, mb, os.path.join(inst.dir, "raw.bin"))
        print("upload   %7.1f MB/s   raw loopback copy %7.1f MB/s   (%d MB)" % (mb / upload, mb / raw, mb))
        # A fresh session in place of the first (an anonymous client has
        # one session ID): the image below is made of this upload.
        c.command("newSession stream")
        t = time.time()
        c.send("putFile big.bin %d 644 0\n" % (mb * len(chunk)))
        for _ in range(mb):
            c.sock.sendall(chunk)
        if c.read_reply(timeout=300)[1] != "OK file stored":
            raise SystemExit("upload refused")
        stream = time.time() - t
        os.unlink(os.path.join(inst.dir, "raw.bin"))
        raw = raw_copy(chunk, mb, os.path.join(inst.dir, "raw.bin"))
        print("putFile  %7.1f MB/s   raw loopback copy %7.1f MB/s   (%d MB)" % (mb / stream, mb / raw, mb))
        os.unlink(os.path.join(inst.dir, "raw.bin"))

        session = [os.path.join(d.path("spool"), e) for e in os.listdir(d.path("spool"))][0]
        t = time.time()
        # genisoimage writing into a pipe, drained by a reader: what the
        # daemon gets from it at best.
        iso_proc = subprocess.Popen(["genisoimage", "-quiet", "-r", session], stdout=subprocess.PIPE)
        while iso_proc.stdout.read(1 << 20):
            pass
        iso_proc.wait()
        iso = time.time() - t
        c.send("createImage\n")
        t = time.time()
        sectors = image_transfer(c)
        image = time.time() - t
        print("image    %7.1f MB/s   genisoimage into a pipe %7.1f MB/s   (%d sectors)"
              % (sectors * 2048 / 1048576 / image, mb / iso, sectors))
        multi, single = reply_times(c, "getSessionInfo bench"), reply_times(c, "noop")
        print("reply    median %.2f ms p99 %.2f ms   one line: median %.2f ms p99 %.2f ms"
              % (multi[0], multi[1], single[0], single[1]))
    finally:
        d.stop()
        inst.remove()


if __name__ == "__main__":
    main()
