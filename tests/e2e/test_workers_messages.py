"""Two copies written at once on two writers: the client hears both
writers. The handler's own writer speaks in plain lines; the writer of the
other share speaks through the handler's connection with its index after
the name ("INFO W1 ..."), and while the handler waits it reports every
writer's state (the 199 lines). A client of protocol 4 gets the plain lines
of its own writer only, and vidivovad-burn shows both medium requests."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import burnenv
import webtools
from test_client_burn import client_path

MISSING = burnenv.missing_programs()
CLIENT = client_path()
FILES = {"w.txt": b"two writers\n" * 40}
DRIVES = ("cd0", "cd1")
REQUEST = re.compile(r"^INFO (?:W(\d+) )?The CD-writer No\. (\d+) \(.*\) was reserved for 3 minutes\.$")
MARKED = re.compile(r"^(?:INFO|HINT|CDRECORD|MKISOFS|ZODuvirud|\d{3}) W(\d+) ")


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class WorkersMessages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd", "--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "anonymousUse": "on", "waitForCD": "3", "ejectOnReservation": "off", "ejectOnDone": "off",
            "writeProtection": "off", "maxCopies": "2"})
        cls.dir = tempfile.mkdtemp(prefix="vd-workers-")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        for d in DRIVES:
            self.inst.simdrive("autoload", d, "off")
            self.inst.simdrive("eject", d)
            self.inst.simdrive("close", d)

    def written(self):
        return [d for d in DRIVES if self.inst.drive_state(d).get("tracks", "0") != "0"]

    def start_job(self, protocol):
        c = self.daemon.client(timeout=120)
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        self.assertEqual(c.command("setProtocol %d" % protocol)[1], "OK ")
        self.assertEqual(c.command("newSession")[1], "OK ")
        for path, data in FILES.items():
            c.send("putFile %s %d 644 1100000000\n" % (path, len(data)))
            c.send(data)
            self.assertEqual(c.read_reply()[1], "OK file stored")
        self.assertEqual(c.command("setCopies 2")[1], "OK ")
        c.send("burnSession\n")
        return c

    def read_until(self, c, lines, done, seconds=60):
        deadline = time.time() + seconds
        while not done():
            self.assertLess(time.time(), deadline, lines[-30:])
            line = c.read_line(seconds)
            self.assertIsNotNone(line, lines[-30:])
            lines.append(line)
            self.assertFalse(line.startswith("ERR "), lines[-30:])
        return lines

    def test_both_writers_reach_a_protocol_5_client(self):
        c = self.start_job(5)
        lines = []

        def requests():
            return [REQUEST.match(l) for l in lines if REQUEST.match(l)]

        def reported_reserved(no):
            return any(re.match(r"^199 W\d+ %d .* reserved .*\d\d:\d\d:\d\d$" % no, l) for l in lines)

        def both_waiting():
            marked = [m for m in requests() if m.group(1) is not None]
            return (len(requests()) == 2 and len(marked) == 1 and "HINT writer reserved" in lines
                    and any(re.match(r"^HINT W\d+ writer reserved$", l) for l in lines)
                    and reported_reserved(1) and reported_reserved(2))

        # Neither writer has a medium: both shares ask for one and wait.
        self.read_until(c, lines, both_waiting)
        own = [m for m in requests() if m.group(1) is None][0]
        other = [m for m in requests() if m.group(1) is not None][0]
        own_no, other_index, other_no = int(own.group(2)), int(other.group(1)), int(other.group(2))
        self.assertEqual(other_no, other_index + 1, "the mark names the writer of the request")
        self.assertEqual({own_no, other_no}, {1, 2})
        self.assertIn("INFO W%d Please insert a CD-R(W) and wait until it is ejected!" % other_index, lines)
        self.assertIn("HINT W%d writer reserved" % other_index, lines)
        # Every marked line speaks for the other share's writer only.
        self.assertEqual({int(MARKED.match(l).group(1)) for l in lines if MARKED.match(l)
                          and not l.startswith("199 ")}, {other_index})
        # The medium wait reports every writer, marked with the handler's own.
        reports = [l for l in lines if l.startswith("199 ")]
        for no in (1, 2):
            self.assertTrue(any(re.match(r"^199 W%d %d .* reserved .*\d\d:\d\d:\d\d$" % (own_no - 1, no), l)
                                for l in reports), reports)
        for d in DRIVES:
            self.inst.simdrive("insert", d, "CD-R")
        self.read_until(c, lines, lambda: lines[-1].startswith("OK "), 120)
        self.assertEqual(lines[-1], "OK cdrecord success", lines[-30:])
        self.assertIn("HINT W%d cdrecord started" % other_index, lines)
        self.assertLess(lines.index("HINT W%d cdrecord started" % other_index), len(lines) - 1,
                        "the other writer's lines come before the final reply")
        self.assertEqual(self.written(), list(DRIVES))

    def insert_when_both_wait(self):
        """Both shares must hold their writer before any medium comes, or one
        share could write every copy on its own."""
        deadline = time.time() + 60
        while True:
            status, _, body = webtools.get(self.daemon.port, "/status.json")
            self.assertIn(" 200 ", status)
            activities = [w["activity"] for w in json.loads(body.decode("utf-8"))["writers"]]
            if activities == ["waiting for medium"] * 2:
                break
            self.assertLess(time.time(), deadline, activities)
            time.sleep(0.2)
        for d in DRIVES:
            self.inst.simdrive("insert", d, "CD-R")

    def test_protocol_4_client_gets_its_own_writer_only(self):
        c = self.start_job(4)
        self.insert_when_both_wait()
        lines = []
        self.read_until(c, lines, lambda: bool(lines) and lines[-1].startswith("OK "), 120)
        self.assertEqual(lines[-1], "OK cdrecord success", lines[-30:])
        self.assertEqual([l for l in lines if MARKED.match(l)], [])
        self.assertEqual(len([l for l in lines if REQUEST.match(l)]), 1, lines)
        self.assertEqual(self.written(), list(DRIVES))

    @unittest.skipIf(not CLIENT, "vidivovad-burn not built")
    def test_vidivovad_burn_shows_both_medium_requests(self):
        src = os.path.join(self.dir, "src")
        os.makedirs(src, exist_ok=True)
        with open(os.path.join(src, "a.txt"), "wb") as f:
            f.write(b"both writers\n" * 100)
        with subprocess.Popen([CLIENT, "-P", str(self.daemon.port), "burn", src, "--medium", "CD-R",
                               "--copies", "2"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, stdin=subprocess.DEVNULL) as p:
            try:
                self.insert_when_both_wait()
                out = p.communicate(timeout=180)[0]
            finally:
                if p.poll() is None:
                    p.kill()
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("Done: 2 discs written.", out)
        own = re.findall(r"(?m)^The CD-writer No\. (\d) .* was reserved for 3 minutes\.$", out)
        other = re.findall(r"(?m)^writer (\d): The CD-writer No\. (\d) .* was reserved for 3 minutes\.$", out)
        self.assertEqual(len(own), 1, out)
        self.assertEqual(len(other), 1, out)
        self.assertEqual(other[0][0], other[0][1], out)
        self.assertEqual({own[0], other[0][1]}, {"1", "2"}, out)
        self.assertEqual(self.written(), list(DRIVES))


if __name__ == "__main__":
    unittest.main()
