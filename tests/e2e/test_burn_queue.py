"""Two jobs for one writer: the second waits in the queue, is told its rank
and the state of the writers, and gets the writer when the first job ends
(here: its user cancels the wait for a medium)."""

import re
import time
import unittest

import burnfarm
from burnfarm import BurnTestCase

FILES = {"q.txt": b"queued\n" * 20}
STATUS = re.compile(r"^199 1 \S.* reserved by .*@127\.0\.0\.1 00:0[0-2]:\d\d$")


class QueueForOneWriter(BurnTestCase):
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2"}

    def scenario(self):
        """Returns (first job's final, second job's lines before its writer
        was reserved, second job's lines and final)."""
        self.sim("eject", "cd0")
        first = self.data_session(FILES, "setMedium CD-R")
        first.send("burnSession\n")
        for _ in range(100):
            line = first.read_line(timeout=30)
            self.assertIsNotNone(line)
            self.assertFalse(line.startswith("ERR "), line)
            if line == "HINT writer reserved":
                break
        second = self.data_session(FILES, "setMedium CD-R")
        second.send("burnSession\n")
        queued = []
        for _ in range(100):
            line = second.read_line(timeout=30)
            self.assertIsNotNone(line)
            queued.append(line)
            if line == "HINT rank 1":
                break
        # A few seconds in the queue, then the first user gives up.
        deadline = time.time() + 3
        while time.time() < deadline:
            if not second.nothing_within(max(0.05, deadline - time.time())):
                while b"\n" in second.buffer:
                    queued.append(second.read_line())
        first.send("cancel\n")
        messages, final = first.read_reply(timeout=30)
        # The second job goes on by itself; read it to its end.
        rest = []
        for _ in range(100000):
            line = second.read_line(timeout=60)
            self.assertIsNotNone(line, rest)
            if line == "HINT writer reserved":
                self.sim("insert", "cd0", "CD-R")
            if line.startswith("OK ") or line.startswith("ERR "):
                return final, queued, rest, line
            rest.append(line)

    def test_second_job_waits_and_takes_over(self):
        final, queued, rest, final2 = self.scenario()
        self.assertEqual(final, "ERR reservation cancelled")
        self.assertIn("HINT rank 1", queued)
        self.assertNotIn("HINT writer reserved", queued)
        steps = self.steps(rest)
        waiting = [l for l in steps if l.startswith("199 ")]
        steps = [l for l in steps if not l.startswith("199 ")]
        self.assertEqual(steps[:3], burnfarm.reservation_lines(1, self.state("cd0"), 2) + ["HINT writer reserved"])
        self.assertIn("HINT CD detected", steps)
        self.assertEqual(final2, "OK cdrecord success", rest[-20:])
        self.assertEqual(self.stat_lines("sessions")[-1].split(" ")[-2:], ["S", "OK\n"])

    def test_writer_status_while_queued(self):
        final, queued, rest, final2 = self.scenario()
        status = [l for l in queued + rest if l.startswith("199 ")]
        self.assertTrue(status, "a queued job got no 199 lines")
        for line in status:
            self.assertRegex(line, STATUS)
        self.assertEqual(final2, "OK cdrecord success")


if __name__ == "__main__":
    unittest.main()
