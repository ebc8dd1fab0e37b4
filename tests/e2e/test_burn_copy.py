"""CD copies from the reader of the farm onto a CD-R in the writer, with
cdrecord (the reader's raw device as an ISO image) and with cdrdao (the
cdrdao setting on). The master is a real ISO 9660 image made here with
genisoimage; afterwards the copy holds the master's sectors. A copy that
fails sends the error mail and records its message."""

import os
import shutil
import subprocess
import tempfile
import unittest

import burnfarm
from burnfarm import BurnTestCase

GENISOIMAGE = shutil.which("genisoimage") or shutil.which("mkisofs")

MAIL = """#!/bin/sh
d=$(dirname "$0")/..
n=$(ls "$d" | grep -c '^mail[0-9]*[.]args$')
{ for a in "$@"; do printf '%s\\n' "$a"; done; } > "$d/mail$n.args"
cat > "$d/mail$n.text"
"""
ADDRESS = "copy-admin@example.org"

MASTER_FILES = {
    "master/readme.txt": b"the master CD\n" * 100,
    "master/blob.bin": bytes((i * 31) % 256 for i in range(3 << 20)),
}


def make_master(directory):
    tree = os.path.join(directory, "tree")
    for path, data in MASTER_FILES.items():
        p = os.path.join(tree, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    iso = os.path.join(directory, "master.iso")
    subprocess.run([GENISOIMAGE, "-quiet", "-R", "-V", "MASTER", "-o", iso, tree], check=True,
                   capture_output=True)
    return iso


@unittest.skipUnless(GENISOIMAGE and burnfarm.ISOINFO, "genisoimage or isoinfo is not installed")
class CopyWithCdrecord(BurnTestCase):
    # The reader comes first, so that the copy's reader reservation takes it.
    FARM = ("--reader", "--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "verify": "on", "eMailOnError": ADDRESS}
    FAKE_BIN = {"mail": MAIL}
    TOOL = "cdrecord"

    @classmethod
    def setUpClass(cls):
        cls.master_dir = tempfile.mkdtemp(prefix="vd-master-")
        cls.master = make_master(cls.master_dir)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.master_dir, ignore_errors=True)

    def copy(self, options=()):
        self.sim("eject", "reader0")
        self.sim("eject", "cd1")
        c = self.connect()
        self.ok(c, "setMedium CD-R")
        for line in options:
            self.ok(c, line)
        reader = self.state("reader0")
        master_line = "INFO Please insert the master CD into the drive No. 1 (%s %s %s)!" % (
            reader["vendor"], reader["product"], reader["revision"])

        def on_line(line):
            if line == master_line:
                self.sim("insert", "reader0", "CD-ROM", "--image", self.master)
            elif line == "HINT writer reserved":
                self.sim("insert", "cd1", "CD-R")
        lines, final = self.job(c, "burnCopy", on_line)
        return lines, final, master_line

    def check_copy(self):
        image = self.image("cd1")
        with open(self.master, "rb") as f:
            master = f.read()
        with open(image, "rb") as f:
            copied = f.read(len(master))
        self.assertEqual(copied, master, "the copy holds the master's sectors")
        listed = burnfarm.iso_files(image)
        for path, data in MASTER_FILES.items():
            self.assertEqual(listed.get("/" + path), len(data))
        self.assertIn("Volume id: MASTER", burnfarm.isoinfo(image, "-d").decode("latin-1"))

    def expected_steps(self, master_line):
        return [master_line] + burnfarm.reservation_lines(2, self.state("cd1"), 2) + [
            "HINT writer reserved",
            "HINT Medium detected. Reading TOC...",
            "HINT CD detected",
            "HINT cdrecord started",
        ]

    def test_copy(self):
        lines, final, master_line = self.copy(["setVerify"])
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        steps = self.steps(lines)
        self.assertEqual(steps[:7], self.expected_steps(master_line))
        self.assertEqual(steps[-3:], ["HINT fixating", "HINT CD was closed", "HINT verifying"])
        self.assertRegex(steps[7], r"^HINT capacity \d+ \d+ \d+$")
        self.assertIn("ZODuvirud verify OK", lines)
        self.assertIn('"-isosize"', self.daemon.output())
        self.check_copy()
        self.assertTrue(self.stat_lines("sessions")[-1].endswith(" C OK\n"))
        # Both trays are open at the end: the copy and the master are ejected.
        self.assertEqual(self.state("cd1")["tray"], "open")
        self.assertEqual(self.state("reader0")["tray"], "open")

    def test_failed_copy_mails(self):
        self.sim("fail", "cd1", "60")
        lines, final, _ = self.copy()
        self.assertTrue(final.startswith("ERR "), final)
        message = final[4:]
        words = self.stat_lines("sessions")[-1].rstrip("\n").split(" ")
        self.assertEqual(words[-2:], ["C", message.replace(" ", "_")])
        self.assertTrue(self.stat_lines("CDinfos")[-1].endswith(" %s\n" % message.replace(" ", "_")))
        mails = []
        for n in range(5):
            base = self.daemon.path("mail%d" % n)
            if os.path.exists(base + ".args"):
                with open(base + ".args") as f, open(base + ".text") as g:
                    mails.append((f.read().splitlines(), g.read()))
        self.assertEqual(len(mails), 1, mails)
        args, text = mails[0]
        self.assertIn("CD-Writer-Error", args)
        self.assertEqual(args[-1], ADDRESS)
        self.assertRegex(text, r"^\d{8} \d\d:\d\d:\d\d unknown C %s\n$" % message.replace("(", r"\(").replace(")", r"\)"))
        # The reader and the writer are free again.
        lines, final, _ = self.copy()
        self.assertEqual(final, "OK cdrecord success", lines[-20:])


@unittest.skipUnless(GENISOIMAGE and burnfarm.ISOINFO, "genisoimage or isoinfo is not installed")
class CopyWithCdrdao(CopyWithCdrecord):
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "verify": "on", "cdrdao": "on"}
    FAKE_BIN = None

    def test_copy(self):
        lines, final, master_line = self.copy(["setVerify"])
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        steps = self.steps(lines)
        self.assertEqual(steps[:7], self.expected_steps(master_line))
        # The master begins with a data track, so the copy is verified.
        self.assertEqual(steps[7:], ["HINT verifying"])
        progress = [l for l in lines if l.startswith("HINT Track 01: ")]
        self.assertTrue(progress, lines)
        total = progress[-1].split()[-1]
        self.assertGreaterEqual(int(total), 3)
        self.assertEqual(progress[-1], "HINT Track 01: %s of %s" % (total, total))
        self.assertIn("ZODuvirud verify OK", lines)
        out = self.daemon.output()
        self.assertIn('"copy"', out)
        self.assertIn('"--on-the-fly"', out)
        self.check_copy()
        self.assertTrue(self.stat_lines("sessions")[-1].endswith(" C OK\n"))

    test_failed_copy_mails = None


if __name__ == "__main__":
    unittest.main()
