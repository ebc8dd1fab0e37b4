"""Burning in simulation: a data CD with the exact client lines, the disc
holding the uploaded files and the statistics lines; three copies on two
writers in parallel; the wait for a medium (timeout and cancel)."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import burnenv
import harness

ISOINFO = shutil.which("isoinfo")
MISSING = burnenv.missing_programs()

FILES = {
    "a.txt": b"hello disc\n",
    "dir/b.bin": bytes(range(256)) * 33,
    "dir/sub/c.txt": b"c" * 5000,
}


def upload(tc, c):
    tc.assertEqual(c.command("newSession")[1], "OK ")
    for path, data in FILES.items():
        c.send("putFile %s %d 644 1100000000\n" % (path, len(data)))
        c.send(data)
        tc.assertEqual(c.read_reply()[1], "OK file stored", path)


def read_until_final(c, timeout=120):
    lines = []
    while True:
        line = c.read_line(timeout)
        if line is None:
            raise AssertionError("connection ended after %r" % lines[-20:])
        lines.append(line)
        if line.startswith("OK ") or line.startswith("ERR "):
            return lines


def assert_in_order(tc, lines, expected):
    """Each expected line (exact text or compiled pattern) appears in order."""
    pos = 0
    for e in expected:
        while pos < len(lines):
            line = lines[pos]
            pos += 1
            if (e.match(line) if hasattr(e, "match") else line == e):
                break
        else:
            tc.fail("%r not found in order in %r" % (getattr(e, "pattern", e), lines))


def statistics(daemon, name):
    path = daemon.path("log", name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class DataCD(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "ejectOnReservation": "off"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def connect(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        return c

    @unittest.skipUnless(ISOINFO, "isoinfo is not installed")
    def test_data_cd(self):
        self.inst.simdrive("insert", "cd0", "CD-R", "--blank")
        c = self.connect()
        upload(self, c)
        c.send("burnSession\n")
        lines = read_until_final(c)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        assert_in_order(self, lines, [
            re.compile(r"^INFO .*No\. 1 \(VIDISIM CD-RW CW-4824 1\.00\).* 10 minutes"),
            "HINT writer reserved",
            "HINT CD detected",
            "HINT making image",
            "HINT image ready",
            "HINT cdrecord started",
            re.compile(r"^HINT (percentDone \d+|Track 01: \d+ of \d+)"),
            "OK cdrecord success",
        ])
        # The reservation message comes before the writer-reserved hint.
        first_info = next(i for i, l in enumerate(lines) if l.startswith("INFO "))
        self.assertLess(first_info, lines.index("HINT writer reserved"))

        # The disc holds an ISO 9660 volume with the uploaded files.
        image = self.inst.disc_image("cd0")
        listed = subprocess.run([ISOINFO, "-R", "-f", "-i", image], stdout=subprocess.PIPE,
                                check=True).stdout.decode().split()
        for path, data in FILES.items():
            self.assertIn("/" + path, listed)
            got = subprocess.run([ISOINFO, "-R", "-i", image, "-x", "/" + path],
                                 stdout=subprocess.PIPE, check=True).stdout
            self.assertEqual(got, data, path)

        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(len(sessions), 1, sessions)
        words = sessions[0].split()
        self.assertRegex(" ".join(words[:2]), r"^\d{8} \d\d:\d\d:\d\d$")
        self.assertEqual(words[2], "unknown")
        self.assertRegex(words[3], r"^\d\d:\d\d:\d\d$")
        self.assertRegex(words[4], r"^\d\d:\d\d:\d\d$")
        state = self.inst.drive_state("cd0")
        sectors = int(state["track1"].split(",")[1])
        # the written size from the medium counters: at least the track
        self.assertGreaterEqual(int(words[5]), sectors * 2048)
        self.assertEqual(int(words[5]) % 2048, 0)
        self.assertEqual(words[6:], ["S", "OK"])
        cdinfos = statistics(self.daemon, "CDinfos")
        self.assertEqual(len(cdinfos), 1, cdinfos)
        self.assertRegex(cdinfos[0], r"^-?\d+ +-1 +-1 +unknown +R +\d+ +\d+ +\d+ +\d+ OK$")
        # The writer is free again: the next command is answered.
        self.assertEqual(c.command("noop")[1], "OK ")
        self.assertEqual(state["closed"], "1")
        self.assertEqual(state["tray"], "open")  # ejected on done

    def test_empty_session_and_no_session(self):
        c = self.connect()
        self.assertEqual(c.command("burnSession")[1], "ERR no open session")
        self.assertEqual(c.command("newSession")[1], "OK ")
        self.assertEqual(c.command("burnSession")[1], "ERR empty session")
        self.assertEqual(c.command("setSpeed 8")[1], "OK ")
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile x 1 644 0\nx")
        self.assertEqual(c.read_reply()[1], "OK file stored")
        self.assertEqual(c.command("setMedium DVD+RW")[1], "ERR No DVD+RW writer available!")


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class ParallelCopies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd", "--writer", "cd"))
        for drive in ("cd0", "cd1"):
            cls.inst.simdrive("autoload", drive, "CD-R")
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def test_three_copies_on_two_writers(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        upload(self, c)
        self.assertEqual(c.command("setCopies 3")[1], "OK ")
        c.send("burnSession\n")
        lines = read_until_final(c, timeout=300)
        self.assertEqual(lines[-1], "OK cdrecord success", lines[-30:])
        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(len(sessions), 3, sessions)
        for s in sessions:
            self.assertEqual(s.split()[6:], ["S", "OK"])
        self.assertEqual(len(statistics(self.daemon, "CDinfos")), 3)
        out = self.daemon.output()
        for n in (1, 2, 3):
            self.assertIn("cdrecord success (copy %d)" % n, out)
        # Both writers wrote: the handler's share and one worker's.
        workers = re.findall(r"worker (\d+) ready", out)
        self.assertEqual(len(workers), 1, workers)
        self.assertEqual(int(workers[0]) % 100, 1)
        devices = set(re.findall(r'"dev=([^"]+)"', out))
        self.assertGreaterEqual(len(devices), 2, devices)


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class MediumWait(unittest.TestCase):
    """No medium arrives: the tray stays open and empty."""

    WAIT_FOR_CD = "10"

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "waitForCD": cls.WAIT_FOR_CD})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def session(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        upload(self, c)
        return c


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class MediumWaitTimeout(MediumWait):
    WAIT_FOR_CD = "0"  # the deadline is the moment of the reservation

    def test_reservation_timeout(self):
        c = self.session()
        start = time.time()
        c.send("burnSession\n")
        lines = read_until_final(c, timeout=60)
        self.assertEqual(lines[-1], "ERR reservation timeout", lines)
        self.assertIn("HINT writer reserved", lines)
        self.assertNotIn("HINT CD detected", lines)
        self.assertLess(time.time() - start, 30)
        self.assertEqual(statistics(self.daemon, "sessions"), [])
        # The writer was released and the ID left the queue: a new job
        # reserves it at once (and times out again).
        upload(self, c)
        c.send("burnSession\n")
        lines = read_until_final(c, timeout=60)
        self.assertFalse([l for l in lines if l.startswith("HINT rank")], lines)
        self.assertEqual(lines[-1], "ERR reservation timeout")
        self.assertEqual(c.command("noop")[1], "OK ")


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class MediumWaitCancel(MediumWait):
    def test_cancel_while_waiting(self):
        c = self.session()
        c.send("burnSession\n")
        lines = []
        while "HINT writer reserved" not in lines:
            line = c.read_line(60)
            self.assertIsNotNone(line)
            self.assertFalse(line.startswith("OK ") or line.startswith("ERR "), line)
            lines.append(line)
        c.send("cancel\n")
        lines = read_until_final(c, timeout=60)
        self.assertEqual(lines[-1], "ERR reservation cancelled", lines)
        # The cancel line itself gets no reply; the next command does.
        self.assertEqual(c.command("noop")[1], "OK ")
        self.assertEqual(statistics(self.daemon, "sessions"), [])
        self.assertEqual(self.inst.drive_state("cd0")["tray"], "closed")  # closed again


if __name__ == "__main__":
    unittest.main()
