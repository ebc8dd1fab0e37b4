"""Two copies burnt in parallel on two writers, each share of the job on
its own copy of the job options.

An answer the user gives while both shares wait for an acceptable medium
(here setAcceptEmptyCD after both refused their blank discs) reaches the
share of the other writer too, and both discs of a session without a
name get the same volume ID.
"""

import re
import time
import unittest

import burnenv

MISSING = burnenv.missing_programs()
FILES = {"p.txt": b"parallel\n" * 50}


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class ParallelAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd", "--writer", "cd"))
        for drive in ("cd0", "cd1"):
            cls.inst.simdrive("insert", drive, "CD-R")
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "waitForCD": "5",
                                                       "ejectOnReservation": "off"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def wait_for(self, what, predicate, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.2)
        self.fail("timed out waiting for " + what + ":\n" + self.daemon.output()[-3000:])

    def test_answer_reaches_both_shares(self):
        c = self.daemon.client(timeout=120)
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        self.assertEqual(c.command("newSession")[1], "OK ")
        for path, data in FILES.items():
            c.send("putFile %s %d 644 1100000000\n" % (path, len(data)))
            c.send(data)
            self.assertEqual(c.read_reply()[1], "OK file stored")
        for line in ("setRejectEmptyCD", "setCopies 2"):
            self.assertEqual(c.command(line)[1], "OK ", line)
        c.send("burnSession\n")
        # Both shares find a blank disc, refuse it and open the tray.
        self.wait_for("both trays open", lambda: all(
            self.inst.drive_state(d)["tray"] == "open" for d in ("cd0", "cd1")))
        c.send("setAcceptEmptyCD\n")
        self.wait_for("the answer", lambda: "Server::filterCancel: setAcceptEmptyCD" in self.daemon.output())
        # The user puts the discs back (the handler's own tray was closed by
        # the answer already).
        for d in ("cd0", "cd1"):
            state = self.inst.drive_state(d)
            if state["medium"] == "none":
                self.inst.simdrive("insert", d, "CD-R")
            elif state["tray"] == "open":
                self.inst.simdrive("close", d)
        lines = []
        while True:
            line = c.read_line(120)
            self.assertIsNotNone(line, lines[-20:])
            lines.append(line)
            if line.startswith("OK ") or line.startswith("ERR "):
                break
        self.assertEqual(lines[-1], "OK cdrecord success", lines[-20:])
        out = self.daemon.output()
        for n in (1, 2):
            self.assertIn("cdrecord success (copy %d)" % n, out)
        with open(self.daemon.path("log", "sessions")) as f:
            sessions = f.read().splitlines()
        self.assertEqual([s.split()[6:] for s in sessions], [["S", "OK"], ["S", "OK"]])
        # Both images carry one volume ID: the time stamp of the job.
        volids = re.findall(r'"-volid"\s*\n[^\n]*?"([^"]*)"', out)
        # (each image tool run of both copies: size and image)
        self.assertGreaterEqual(len(volids), 2, volids)
        self.assertEqual(len(set(volids)), 1, volids)
        self.assertRegex(volids[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d$")
        for d in ("cd0", "cd1"):
            self.assertNotEqual(self.inst.drive_state(d)["tracks"], "0", d)


if __name__ == "__main__":
    unittest.main()
