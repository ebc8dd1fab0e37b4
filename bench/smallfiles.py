#!/usr/bin/env python3
"""Small files: an upload of many small files through the protocol
(putFile, sent by one thread while another reads the replies, so the
client is not the limit) against
a C loop creating the same files with mode and times in the same file
system, in one run.

  VD_BINARY_DIR=build python3 bench/smallfiles.py [FILES [SIZE [DIRS]]]
  ... --strace   also counts the daemon's system calls per file (slow)

Only 127.0.0.1 is used. Needs a built tree and a C compiler (cc).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("VD_SOURCE_DIR", os.path.join(HERE, ".."))
os.environ.setdefault("VD_BINARY_DIR", os.path.join(HERE, "..", "build"))
os.environ.setdefault("VD_BIN", os.path.join(os.environ["VD_BINARY_DIR"], "VIDivovad"))
os.environ.setdefault("VD_SIM_DIR", os.path.join(os.environ["VD_BINARY_DIR"], "tools", "sim"))

import burnenv  # noqa: E402

BATCH = 200


def upload(client, files, size, dirs):
    """Files per second. A second thread sends while this one reads the
    replies, so that neither side waits for the other (nor for a delayed
    ACK at the end of a batch)."""
    data = b"x" * size
    failure = []

    def sender():
        try:
            for start in range(0, files, BATCH):
                end = min(files, start + BATCH)
                client.send(b"".join(b"putFile d%03d/f%05d %d 644 1000000000\n" % (i % dirs, i, size)
                                     + data for i in range(start, end)))
        except OSError as e:
            failure.append(e)

    t = time.time()
    thread = threading.Thread(target=sender)
    thread.start()
    try:
        for _ in range(files):
            final = client.read_reply(timeout=120)[1]
            if final != "OK file stored":
                raise SystemExit("upload refused: " + final)
    finally:
        thread.join()
    if failure:
        raise SystemExit("upload failed: %s" % failure[0])
    return files / (time.time() - t)


def c_loop(root, files, size, dirs):
    build = tempfile.mkdtemp(prefix="vd-bench-cc-")
    try:
        program = os.path.join(build, "createfiles")
        subprocess.run(["cc", "-O2", "-o", program, os.path.join(HERE, "createfiles.c")], check=True)
        out = subprocess.run([program, root, str(files), str(size), str(dirs)], check=True,
                             capture_output=True, text=True).stdout
        return float(out)
    finally:
        shutil.rmtree(build, ignore_errors=True)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    files = int(args[0]) if len(args) > 0 else 20000
    size = int(args[1]) if len(args) > 1 else 4096
    dirs = int(args[2]) if len(args) > 2 else 100
    trace = "--strace" in sys.argv
    inst = burnenv.Installation(drives=("--writer", "cd"))
    mb = files * (size + 4096) // 1000000 + 100
    d = burnenv.start_daemon(inst, {"anonymousUse": "on", "maxMBytesPerSession": str(mb),
                                    "maxMBytesInSpoolDir": str(2 * mb)})
    strace = None
    try:
        c = d.client(timeout=120)
        c.greeting()
        c.command("newSession bench")
        if trace:
            pid = d.child_pid or d.proc.pid
            counts = os.path.join(inst.dir, "strace.txt")
            strace = subprocess.Popen(["strace", "-f", "-c", "-o", counts, "-p", str(pid)],
                                      stderr=subprocess.DEVNULL)
            time.sleep(1)
        rate = upload(c, files, size, dirs)
        if strace:
            strace.terminate()
            strace.wait()
            strace = None
            with open(counts) as f:
                lines = f.read().splitlines()
            total = [l for l in lines if l.rstrip().endswith("total")]
            calls = int(total[0].split()[3]) if total else 0
            print("\n".join(lines))
            print("system calls per file: %.1f" % (calls / files))
        c.command("closeSession")
        c.close()
        root = os.path.join(inst.dir, "loop")
        os.makedirs(root)
        limit = c_loop(root, files, size, dirs)
        print("small files %8.0f files/s   C loop %8.0f files/s   ratio %.2f   (%d files of %d bytes)"
              % (rate, limit, rate / limit, files, size))
    finally:
        if strace:
            strace.terminate()
        d.stop()
        inst.remove()


if __name__ == "__main__":
    main()
