"""vidivovad-burn through a job's life on the real daemon: --offline hands
the job over and returns, a queued job shows how many are ahead, and a
simulation says that nothing was written, in the client and in the
station's records."""

import os
import subprocess
import tempfile
import time
import unittest

import burnenv
import burnfarm
import harness
from test_client_burn import CLIENT, MISSING


@unittest.skipIf(MISSING or not CLIENT or not burnfarm.ISOINFO,
                 "missing: %s" % " ".join(MISSING + ([] if CLIENT else ["vidivovad-burn"]) +
                                          ([] if burnfarm.ISOINFO else ["isoinfo"])))
class ClientJobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "anonymousUse": "on", "waitForCD": "2", "ejectOnDone": "off"})
        cls.src = tempfile.mkdtemp(prefix="vd-client-jobs-")
        with open(os.path.join(cls.src, "note.txt"), "wb") as f:
            f.write(b"offline and queued\n" * 50)

    def setUp(self):
        # A written disc stays in its drive until it is taken out: the user
        # takes out what the test before burnt and closes the empty tray.
        self.inst.simdrive("eject", "cd0")
        self.inst.simdrive("close", "cd0")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        subprocess.run(["rm", "-rf", cls.src])

    def client(self, *args, **kw):
        e = dict(os.environ)
        e.pop("VIDIVOVAD_PASSWORD", None)
        return subprocess.Popen([CLIENT, "-P", str(self.daemon.port)] + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=e, stdin=subprocess.DEVNULL, **kw)

    def hold_writer(self):
        """A protocol client whose job holds the writer, waiting for a medium."""
        c = self.daemon.client()
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile x 1 644 1100000000\nx")
        self.assertEqual(c.read_reply()[1], "OK file stored")
        c.send("burnSession\n")
        for _ in range(1000):
            line = c.read_line(timeout=30)
            if line == "HINT writer reserved":
                return c
        self.fail("the holder never got the writer")

    def release(self, c):
        c.send("cancel\n")
        final = c.read_reply(timeout=60)[1]
        self.assertTrue(final.startswith("ERR"), final)
        c.close()

    def test_offline_returns_at_once_while_the_writer_is_busy_and_the_job_is_burnt_later(self):
        holder = self.hold_writer()
        started = time.monotonic()
        p = self.client("burn", self.src, "--offline", "--plain")
        out, err = p.communicate(timeout=30)
        took = time.monotonic() - started
        self.assertEqual(p.returncode, 0, out + err)
        self.assertLess(took, 2.0, out + err)
        self.assertIn("The station burns the disc on its own", out)
        # The station has the job: once the writer is free, it is burnt.
        self.inst.simdrive("autoload", "cd0", "CD-R")
        self.addCleanup(self.inst.simdrive, "autoload", "cd0", "off")
        self.release(holder)
        for _ in range(300):
            if self.inst.drive_state("cd0").get("tracks", "0") != "0":
                break
            time.sleep(0.2)
        image = self.inst.disc_image("cd0")
        self.assertEqual(burnfarm.iso_extract(image, "/note.txt"), b"offline and queued\n" * 50)

    def test_a_queued_job_shows_how_many_are_ahead(self):
        holder = self.hold_writer()
        p = self.client("burn", self.src, "--plain", "--yes")
        seen = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            seen.append(line.rstrip("\n"))
            if "jobs ahead" in line or "job ahead" in line:
                break
        self.assertIn("waiting: 1 job ahead", seen)
        self.release(holder)
        self.inst.simdrive("autoload", "cd0", "CD-R")
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, out + err)
        self.inst.simdrive("autoload", "cd0", "off")

    def test_simulate_says_nothing_was_written_and_the_history_agrees(self):
        self.inst.simdrive("autoload", "cd0", "CD-R")
        self.addCleanup(self.inst.simdrive, "autoload", "cd0", "off")
        p = self.client("burn", self.src, "--simulate", "--yes", "--plain")
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, out + err)
        self.assertIn("Simulated: nothing was written.", out)
        self.assertNotIn("Done: disc written", out)
        last = harness.statistics(self.daemon, "sessions")[-1]
        self.assertTrue(last.endswith(" simulation"), last)

    def test_a_written_cd_rw_that_the_user_accepts_is_blanked_and_written(self):
        old = os.path.join(self.src, "..", os.path.basename(self.src) + "-old.iso")
        subprocess.run(["genisoimage", "-quiet", "-V", "OLD_DISC", "-o", old, "/etc/hostname"], check=True)
        self.addCleanup(os.unlink, old)
        self.inst.simdrive("autoload", "cd0", "CD-RW", "--image", old)
        self.addCleanup(self.inst.simdrive, "autoload", "cd0", "off")
        p = self.client("burn", self.src, "--medium", "CD-RW", "--yes", "--plain")
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, out + err)
        self.assertIn("the disc will be overwritten", out)
        self.assertIn("blanking", out)
        image = self.inst.disc_image("cd0")
        self.assertEqual(burnfarm.iso_extract(image, "/note.txt"), b"offline and queued\n" * 50)
        self.assertNotIn("OLD_DISC", harness.isoinfo(image, "-d").decode("latin-1"))


if __name__ == "__main__":
    unittest.main()
