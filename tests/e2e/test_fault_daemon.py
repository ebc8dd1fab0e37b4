"""The daemon under faults of its own surroundings.

SIGKILL in the middle of an upload: after a restart on the same
directories each named session reopens with the counters of its last
close, the store accounts for what the closed sessions hold (not the
half-received file), and the files of the other sessions are intact.
The log file deleted and SIGHUP: logging goes on in a new file.
The spool's file system full (a small tmpfs, mounted when the test runs as
root): the oldest inactive session is evicted, then the upload is refused
with "out of disk space"; the sessions left are intact.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import webtools

ACCOUNTS = "alice:%s:alice@example.org\n" % harness.password_hash("secret")
MB = bytes(range(256)) * 4096
INFO_FILE = "VIDivovad.info"


def spool_status(daemon):
    status, _, body = webtools.get(daemon.port, "/status.json")
    if status != "HTTP/1.0 200 OK":
        raise AssertionError(status)
    return json.loads(body.decode("utf-8"))["spool"]


def session_files(spool, name):
    """{path below the session: bytes} of one session directory."""
    found = {}
    top = os.path.join(spool, name)
    for root, _, names in os.walk(top):
        for n in names:
            with open(os.path.join(root, n), "rb") as f:
                found[os.path.relpath(os.path.join(root, n), top)] = f.read()
    return found


def disk_kb(spool):
    """What the session directories hold, measured as the store does: each
    regular file rounded up to whole KB, the info files left out."""
    total = 0
    for name in os.listdir(spool):
        top = os.path.join(spool, name)
        if not os.path.isdir(top):
            continue
        for root, _, names in os.walk(top):
            for n in names:
                if root == top and n == INFO_FILE:
                    continue
                size = os.lstat(os.path.join(root, n)).st_size
                total += (size + 1023) // 1024
    return total


class LoggedIn:
    """A protocol-4 connection of alice."""

    def __init__(self, test, daemon):
        self.test = test
        self.c = daemon.client()
        test.addCleanup(self.c.close)
        final = self.c.greeting()[1]
        if harness.CONFIG_ERROR.match(final):
            test.skipTest("configuration error: %s" % daemon.config_error())
        test.assertEqual(final, "OK connected")
        self.ok("setProtocol 4")
        test.assertEqual(self.c.command("login alice secret")[1], "OK LOGIN completed")

    def ok(self, line):
        messages, final = self.c.command(line)
        self.test.assertEqual(final, "OK ", (line, messages))
        return messages

    def put(self, path, data):
        self.c.send("putFile %s %d 644 1100000000\n" % (path, len(data)))
        self.c.send(data)
        return self.c.read_reply(timeout=60)

    def closed_session(self, name, files):
        self.ok("newSession " + name)
        for path, data in files.items():
            self.test.assertEqual(self.put(path, data)[1], "OK file stored", path)
        self.ok("closeSession")


class KilledDuringUpload(unittest.TestCase):
    def start(self, dirs=None):
        d = harness.Daemon(config=dict({"anonymousUse": "on"}, **(dirs or {})),
                           accounts=ACCOUNTS).start()
        self.addCleanup(d.stop)
        return d

    def test_closed_sessions_survive_a_kill_in_the_middle_of_an_upload(self):
        first = self.start()
        a = LoggedIn(self, first)
        kept = {"one.txt": b"first session\n", "dir/two.bin": MB}
        a.closed_session("kept", kept)
        a.closed_session("growing", {"early.txt": b"before the kill\n"})
        counters = {name: a.c.command("getSessionInfo " + name) for name in ("kept", "growing")}
        used = spool_status(first)["usedKB"]
        # the second session again, and a large file that never arrives whole
        a.ok("openSession growing")
        a.c.send("putFile late.bin %d 644 1100000000\n" % (8 * len(MB)))
        for _ in range(4):
            a.c.send(MB)
        deadline = time.time() + 20
        while spool_status(first)["usedKB"] < used + 1024 and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(spool_status(first)["usedKB"], used + 1024)
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(10)
        a.c.close()

        second = self.start({"spoolDir": first.path("spool"), "logDir": first.log_dir,
                             "projectsDir": first.path("projects"),
                             "exportDir": first.path("export")})
        self.assertEqual(spool_status(second)["usedKB"], disk_kb(first.path("spool")))
        self.assertLessEqual(abs(spool_status(second)["usedKB"] - used), 1)
        b = LoggedIn(self, second)
        for name, expected in counters.items():
            with self.subTest(session=name):
                self.assertEqual(b.c.command("openSession " + name), expected)
                b.ok("closeSession")
        spool = first.path("spool")
        files = session_files(spool, "alice-kept")
        for path, data in kept.items():
            self.assertEqual(files.get("track001/" + path), data, sorted(files))
        growing = session_files(spool, "alice-growing")
        self.assertEqual(growing.get("track001/early.txt"), b"before the kill\n")
        self.assertNotIn("track001/late.bin", growing)


class LogFileDeleted(unittest.TestCase):
    def test_logging_goes_on_in_a_new_file_after_sighup(self):
        d = harness.Daemon(config={"anonymousUse": "on"}, to_stdout=False).start()
        self.addCleanup(d.stop)
        log = os.path.join(d.log_dir, "log")
        self.assertTrue(d.wait_for_output("waiting for request..."))
        os.unlink(log)
        d.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while not os.path.exists(log) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(log), os.listdir(d.log_dir))
        c = d.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("noop")[1], "OK ")
        c.close()
        # the new file has the lines written after the signal
        self.assertTrue(d.wait_for_output("Connection 1 accepted"), d.output())
        self.assertIsNone(d.proc.poll())


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "mounting a tmpfs needs root")
class SpoolFull(unittest.TestCase):
    SIZE_MB = 8

    def setUp(self):
        self.spool = tempfile.mkdtemp(prefix="vd-spool-tmpfs-")
        self.addCleanup(shutil.rmtree, self.spool, True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % self.SIZE_MB, "tmpfs",
                            self.spool], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.spool])

    def test_oldest_inactive_session_goes_then_out_of_disk_space(self):
        d = harness.Daemon(config={"anonymousUse": "on", "spoolDir": self.spool,
                                   "maxMBytesInSpoolDir": "1000", "reservedMBytes": "0"},
                           accounts=ACCOUNTS).start()
        self.addCleanup(d.stop)
        a = LoggedIn(self, d)
        oldest = {"old.bin": MB * 3}
        newer = {"new.bin": MB * 3}
        a.closed_session("oldest", oldest)
        time.sleep(1.1)  # a later time: the eviction order
        a.closed_session("newer", newer)
        # more than is left: the oldest inactive session makes room
        a.ok("newSession big")
        self.assertEqual(a.put("b1.bin", MB * 3)[1], "OK file stored")
        self.assertFalse(os.path.exists(os.path.join(self.spool, "alice-oldest")),
                         os.listdir(self.spool))
        self.assertEqual(session_files(self.spool, "alice-newer").get("track001/new.bin"),
                         newer["new.bin"])
        # and once only the open session and its neighbour are left ...
        messages, final = a.put("b2.bin", MB * 6)
        self.assertEqual(final, "ERR out of disk space", messages)
        # ... the daemon goes on, and what it stored before is whole
        self.assertEqual(a.c.command("noop")[1], "OK ")
        big = session_files(self.spool, "alice-big")
        self.assertEqual(len(big.get("track001/b1.bin", b"")), len(MB) * 3, sorted(big))
        self.assertEqual(big.get("track001/b1.bin"), MB * 3)
        self.assertIsNone(d.proc.poll())


if __name__ == "__main__":
    unittest.main()
