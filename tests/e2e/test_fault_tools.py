"""A writing tool that crashes (kill -9) or hangs (SIGSTOP) in the middle of
a write: cdrecord writing a CD-R and growisofs writing a DVD-R.

The job ends with an ERR line within a bounded time (a hung tool is given
up after the tools' silence limit, lowered here through the environment so
the test stays short; a silent blanking too), the stopped or killed child is reaped, the writer is
free again, no queue holds an entry, the sessions statistics file gets a
line with a failure result, and the next job on the same writer succeeds.
"""

import json
import os
import re
import shutil
import signal
import tempfile
import time
import unittest

import burnenv
import burnfarm
import harness
import test_robustness as rb
import webtools

MISSING = burnenv.missing_programs()
SILENCE = 4          # seconds a writing tool may stay silent (through the environment)
BOUND = SILENCE + 30  # from the signal to the ERR line, grace times included
WRITING = re.compile(r"^HINT (percentDone \d+|Track 01: +\d+ of +\d+)")
MB = bytes(range(256)) * 4096  # a few seconds of writing at the real pace: 6 of them on
# a CD, 96 on a DVD


def status_json(daemon):
    status, _, body = webtools.get(daemon.port, "/status.json")
    if status != "HTTP/1.0 200 OK":
        raise AssertionError(status)
    return json.loads(body.decode("utf-8"))


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class ToolFaults(unittest.TestCase):
    # (writer, medium, tool that writes, its setMedium line, MB to write)
    WRITERS = [
        ("dvd0", "CD-R", "cdrecord", None, 6),
        ("dvd0", "DVD-R", "growisofs", "setMedium DVD-R", 96),
    ]
    SIGNALS = [signal.SIGKILL, signal.SIGSTOP]

    @classmethod
    def setUpClass(cls):
        cls.farm_dir = tempfile.mkdtemp(prefix="vd-farm-")
        cls.addClassCleanup(shutil.rmtree, cls.farm_dir, True)
        cls.farm = os.path.join(cls.farm_dir, "farm")
        burnfarm.simdrive(cls.farm, "create", cls.farm, "--writer", "dvd")
        # the daemon does not learn in simulation that a DVD is blank and
        # appends a session: the farm writes it as a first one
        burnfarm.simdrive(cls.farm, "blank-append", "write")
        config = {"anonymousUse": "on", "ejectOnReservation": "off"}
        env = {"VIDIVOVAD_FARM": cls.farm, "VIDivovadToolSilence": str(SILENCE)}
        cls.daemon = harness.Daemon(config=config, env=env).start()
        cls.addClassCleanup(cls.daemon.stop)

    def sim(self, *args):
        return burnfarm.simdrive(self.farm, *args)

    def setUp(self):
        self.sim("eject", "dvd0")

    def insert_on_reservation(self, c, drive, medium, until, state="--blank"):
        """Lines up to `until`; a blank medium goes in once the writer is
        reserved, as the user would put it."""
        def seen(line):
            if line == "HINT writer reserved":
                self.sim("insert", drive, medium, state)
            return until(line)
        return rb.read_until(c, seen, timeout=120)

    def connect(self):
        c, final = rb.greeted(self.daemon)
        self.addCleanup(c.close)
        self.assertEqual(final, "OK connected")
        return c

    def start_write(self, drive, medium, tool, medium_line, megabytes):
        """A job on this writer, in the middle of its writing; the tool's pids."""
        self.sim("pace", "real")
        c = self.connect()
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile big.bin %d 644 1100000000\n" % (len(MB) * megabytes))
        for _ in range(megabytes):
            c.send(MB)
        self.assertEqual(c.read_reply(timeout=60)[1], "OK file stored")
        if medium_line:
            self.assertEqual(c.command(medium_line)[1], "OK ")
        c.send("burnSession\n")
        lines = self.insert_on_reservation(
            c, drive, medium, lambda l: l == "HINT %s started" % tool or rb.is_final(l))
        self.assertEqual(lines[-1], "HINT %s started" % tool, lines[-20:])
        # on to the middle of the writing
        lines += rb.read_until(c, lambda l: WRITING.match(l) or rb.is_final(l))
        self.assertFalse(rb.is_final(lines[-1]), lines[-20:])
        deadline = time.time() + 20
        while not rb.tool_children(self.daemon, tool) and time.time() < deadline:
            time.sleep(0.05)
        pids = rb.tool_children(self.daemon, tool)
        self.assertTrue(pids, [(p, rb.cmdline(p)) for p in rb.descendants(self.daemon.proc.pid)])
        return c, lines, pids

    def wait_all_free(self, timeout=30):
        deadline = time.time() + timeout
        while True:
            s = status_json(self.daemon)
            busy = [w for w in s["writers"] if w["activity"] != "free"]
            queued = [q for q in s["queues"] if q["jobs"]]
            if not busy and not queued:
                return s
            if time.time() > deadline:
                self.fail("writers %r, queues %r" % (busy, queued))
            time.sleep(0.2)

    def burn_succeeds(self, drive, medium, medium_line):
        self.sim("pace", "instant")
        c = self.connect()
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile f 5 644 0\nhello")
        self.assertEqual(c.read_reply()[1], "OK file stored")
        if medium_line:
            self.assertEqual(c.command(medium_line)[1], "OK ")
        c.send("burnSession\n")
        final = self.insert_on_reservation(c, drive, medium, rb.is_final)[-1]
        self.assertTrue(final.startswith("OK "), final)

    def test_a_crashed_or_hung_tool_fails_its_job_and_frees_the_writer(self):
        for drive, medium, tool, medium_line, megabytes in self.WRITERS:
            for sig in self.SIGNALS:
                with self.subTest(tool=tool, signal=sig.name):
                    before = rb.statistics(self.daemon, "sessions")
                    c, lines, pids = self.start_write(drive, medium, tool, medium_line, megabytes)
                    signalled = time.time()
                    for pid in pids:
                        os.kill(pid, sig)
                    lines += rb.read_until(c, rb.is_final, timeout=BOUND + 30)
                    took = time.time() - signalled
                    final = lines[-1]
                    self.assertTrue(final.startswith("ERR ") and tool in final, lines[-20:])
                    self.assertLess(took, BOUND, final)
                    # the connection goes on; the child is gone, stopped or not
                    self.assertEqual(c.command("noop")[1], "OK ")
                    self.assertEqual(rb.wait_no_descendants(self.daemon), [])
                    self.wait_all_free()
                    sessions = rb.statistics(self.daemon, "sessions")
                    self.assertEqual(len(sessions), len(before) + 1, sessions[-3:])
                    self.assertNotEqual(sessions[-1].split()[-1], "OK", sessions[-1])
                    self.assertEqual(c.command("quit")[1], "OK ")
                    self.burn_succeeds(drive, medium, medium_line)

    def test_a_hung_blanking_fails_and_frees_the_writer(self):
        # blanking prints nothing until it is done: the silence limit is
        # the only sign of a hang
        self.sim("pace", "real")
        c = self.connect()
        c.send("blank all\n")
        lines = self.insert_on_reservation(
            c, "dvd0", "CD-RW", lambda l: l == "HINT cdrecord started" or rb.is_final(l),
            state="--written")
        self.assertEqual(lines[-1], "HINT cdrecord started", lines[-20:])
        deadline = time.time() + 20
        while not rb.tool_children(self.daemon, "cdrecord") and time.time() < deadline:
            time.sleep(0.05)
        pids = rb.tool_children(self.daemon, "cdrecord")
        self.assertTrue(pids)
        signalled = time.time()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        lines += rb.read_until(c, rb.is_final, timeout=BOUND + 30)
        self.assertTrue(lines[-1].startswith("ERR ") and "cdrecord" in lines[-1], lines[-20:])
        self.assertLess(time.time() - signalled, BOUND)
        self.assertEqual(rb.wait_no_descendants(self.daemon), [])
        self.wait_all_free()


if __name__ == "__main__":
    unittest.main()
