"""Blanking rewritable media: a CD-RW with blank fast and blank all
(cdrecord), a DVD+RW with blank fast (an empty file system written by
growisofs) and blank all (the disc overwritten with zeros)."""

import os
import unittest

import burnfarm
from burnfarm import BurnTestCase


class BlankCDRW(BurnTestCase):
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2"}

    def blank(self, line):
        self.sim("eject", "cd0")
        c = self.connect()
        self.ok(c, "setMedium CD-RW")
        lines, final = self.job(c, line, self.inserting("cd0", "CD-RW", "--written"))
        return lines, final

    def test_fast_and_all(self):
        sessions_before = self.stat_lines("sessions")
        for mode in ("fast", "all"):
            with self.subTest(mode=mode):
                lines, final = self.blank("blank " + mode)
                self.assertEqual(final, "OK cdrecord success", lines[-20:])
                state = self.state("cd0")
                self.assertEqual(self.steps(lines), burnfarm.reservation_lines(1, state, 2) + [
                    "HINT writer reserved",
                    "HINT Medium detected. Reading TOC...",
                    "HINT Medium not empty. Reading user ID...",
                    "HINT CD detected",
                    "HINT cdrecord started",
                ])
                self.assertEqual(lines[-1], "HINT percentDone 100.000000")
                self.assertEqual(state["medium"], "CD-RW")
                self.assertEqual(burnfarm.tracks(state), [], "the disc is blank")
                self.assertEqual(state["tray"], "open", "ejected when done")
                self.assertIn('"blank=%s"' % mode, self.daemon.output())
        # Blanking writes no statistics line.
        self.assertEqual(self.stat_lines("sessions"), sessions_before)

    @unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
    def test_blank_toc_before_writing(self):
        """setBlankTOC blanks a written CD-RW before the session is written; on
        a CD-R the blanking fails and is ignored."""
        files = {"fresh/new.txt": b"written after blanking\n" * 10}
        for medium, erasable in (("CD-RW", True), ("CD-R", False)):
            with self.subTest(medium=medium):
                self.sim("eject", "cd0")
                c = self.data_session(files, "setMedium " + medium, "setBlankTOC")
                lines, final = self.job(c, "burnSession", self.inserting("cd0", medium, "--written"
                                                                         if erasable else "--blank"))
                self.assertEqual(final, "OK cdrecord success", lines[-20:])
                steps = self.steps(lines)
                at = steps.index("HINT CD detected")
                self.assertEqual(steps[at + 1:at + 5], ["HINT blanking TOC", "HINT making image", "HINT image ready",
                                                         "HINT cdrecord started"], steps)
                self.assertEqual(steps[-2:], ["HINT fixating", "HINT CD was closed"])
                state = self.state("cd0")
                t = burnfarm.tracks(state)
                self.assertEqual([(start, session) for start, _, _, session in t], [(0, 1)], t)
                listed = burnfarm.iso_files(self.image("cd0"))
                self.assertEqual(sorted(listed), ["/fresh/new.txt"], "only the new session is on the disc")
        self.assertIn("Server::run_cdrecordBlank", self.daemon.output())

    def test_blank_fails_on_cd_r(self):
        """A CD-R cannot be blanked: the job fails with the drive's message and
        the writer is free for the next job."""
        self.sim("eject", "cd0")
        c = self.connect()
        self.ok(c, "setMedium CD-R")
        lines, final = self.job(c, "blank fast", self.inserting("cd0", "CD-R", "--written"))
        self.assertTrue(final.startswith("ERR "), final)
        self.assertNotEqual(burnfarm.tracks(self.state("cd0")), [], "the disc is unchanged")
        lines, final = self.blank("blank fast")
        self.assertEqual(final, "OK cdrecord success", lines[-20:])


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class BlankDVDPlusRW(BurnTestCase):
    FARM = ("--writer", "dvd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2"}

    def blank(self, line):
        self.sim("eject", "dvd0")
        c = self.connect()
        self.ok(c, "setMedium DVD+RW")
        lines, final = self.job(c, line, self.inserting("dvd0", "DVD+RW", "--written"))
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        state = self.state("dvd0")
        steps = self.steps(lines)
        self.assertEqual(steps[:3], burnfarm.reservation_lines(1, state, 2, "DVD+RW") + ["HINT writer reserved"])
        self.assertEqual(steps[-3:], ["HINT CD detected", "HINT cdrecord started", "HINT growisofs started"])
        return state

    def test_fast_writes_an_empty_file_system(self):
        state = self.blank("blank fast")
        image = self.image("dvd0")
        self.assertEqual(burnfarm.iso_files(image), {}, "no files on the disc")
        self.assertIn("CD-ROM is in ISO 9660 format", burnfarm.isoinfo(image, "-d").decode("latin-1"))
        self.assertRegex(self.daemon.output(), r'"-Z"\s*\n.*"/dev/scd0"\s*\n.*"/tmp/VIDivovad/blank"')
        self.assertEqual(state["formatted"], "1")

    def test_all_overwrites_with_zeros(self):
        state = self.blank("blank all")
        self.assertIn('"/dev/scd0=/dev/zero"', self.daemon.output())
        self.assertEqual(burnfarm.tracks(state), [])
        image = self.image("dvd0")
        with open(image, "rb") as f:
            head = f.read(64 * 2048)
        self.assertEqual(head.strip(b"\0"), b"", "the old volume is gone")


if __name__ == "__main__":
    unittest.main()
