"""DVDs written with growisofs on the DVD writer of the farm.

In simulation the daemon does not ask dvd+rw-mediainfo about the disc, so it
never learns that a DVD is blank: a DVD+RW is formatted because the job asks
for it (setFormat, which also starts the disc anew with -Z), and a blank
DVD-R gets a first session through growisofs -M (the farm is told to write
the first session then, rather than refuse as the real tool does).
"""

import re
import unittest

import burnfarm
from burnfarm import BurnTestCase

FILES = {
    "dvd/readme.txt": b"a DVD session\n" * 40,
    "dvd/table.bin": bytes(range(256)) * 300,
}


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class DVDWriting(BurnTestCase):
    FARM = ("--writer", "dvd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "verify": "on"}

    def write(self, medium, options=(), command="burnSession", insert=("--blank",), files=FILES):
        self.sim("eject", "dvd0")
        c = self.data_session(files, "setMedium " + medium, *options)
        lines, final = self.job(c, command, self.inserting("dvd0", medium, *insert))
        return lines, final

    @staticmethod
    def waiting(state, medium):
        """The lines up to the accepted medium. The daemon does not learn in
        simulation that a DVD is blank, so it looks for a user ID on it."""
        return burnfarm.reservation_lines(1, state, 2, medium) + [
            "HINT writer reserved",
            "HINT Medium detected. Reading TOC...",
            "HINT Medium not empty. Reading user ID...",
            "HINT CD detected",
        ]

    def check_disc(self, lines, medium):
        state = self.state("dvd0")
        self.assertEqual(state["medium"], medium)
        image = self.image("dvd0")
        listed = burnfarm.iso_files(image)
        for path, data in FILES.items():
            self.assertEqual(listed.get("/" + path), len(data), sorted(listed))
            self.assertEqual(burnfarm.iso_extract(image, "/" + path), data)
        # growisofs reports the image tool's extents; the capacity line ends the write.
        steps = self.steps(lines)
        self.assertRegex(steps[-1], r"^HINT capacity 4590208 4590208 \d+$")
        self.assertEqual(lines.count("HINT percentDone 100"), 1, lines)
        self.assertTrue(self.stat_lines("sessions")[-1].endswith(" SD OK\n"), self.stat_lines("sessions")[-1:])
        return state

    def test_dvd_plus_rw_formatted_and_written(self):
        lines, final = self.write("DVD+RW", ["setFormat"])
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        state = self.check_disc(lines, "DVD+RW")
        self.assertEqual(state["formatted"], "1")
        steps = self.steps(lines)
        self.assertEqual(steps[:-1], self.waiting(state, "DVD+RW") + [
            "HINT dvd-format started", "HINT growisofs started", "HINT fixating"])
        # dvd+rw-format was forced and growisofs started the disc anew.
        out = self.daemon.output()
        self.assertIn('"-force"', out)
        self.assertRegex(out, r'"-Z"\s*\n.*"/dev/scd0"\s*\n.*"-use-the-force-luke=notray,tty"')
        t = burnfarm.tracks(state)
        self.assertEqual(len(t), 1)
        self.assertEqual(t[0][0], 0, "a DVD+RW is one track from sector 0")

    def test_verify_finds_weak_sector(self):
        big = {"video/big.bin": bytes((i * 7 + 3) % 256 for i in range(1 << 20))}
        self.sim("weak", "dvd0", "200")
        self.addCleanup(self.sim, "weak", "dvd0", "off")
        lines, final = self.write("DVD+RW", ["setFormat", "setVerify"], files=big)
        self.assertEqual(final, "ERR 1 verify errors", lines[-20:])
        steps = self.steps(lines)
        self.assertEqual((steps[-3], steps[-1]), ("HINT fixating", "HINT verifying"), steps)
        self.assertRegex(steps[-2], r"^HINT capacity 4590208 4590208 \d+$")
        errors = [l for l in lines if l.startswith("ZODuvirud error:")]
        self.assertEqual(len(errors), 1, lines)
        self.assertIn("big.bin", errors[0])
        got = burnfarm.iso_extract(self.image("dvd0"), "/video/big.bin")
        self.assertNotEqual(got, big["video/big.bin"])
        self.assertEqual(self.stat_lines("sessions")[-1].split(" ")[-2:], ["SD", "1_verify_errors\n"])

    def test_dvd_minus_r_first_session(self):
        self.sim("blank-append", "write")
        self.addCleanup(self.sim, "blank-append", "refuse")
        lines, final = self.write("DVD-R")
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        state = self.check_disc(lines, "DVD-R")
        steps = self.steps(lines)
        self.assertEqual(steps[:-1], self.waiting(state, "DVD-R") + ["HINT growisofs started", "HINT fixating"])
        self.assertRegex(self.daemon.output(), r'"-M"\s*\n.*"/dev/scd0"\s*\n.*"-use-the-force-luke=notray"\s*\n')
        t = burnfarm.tracks(state)
        self.assertEqual([(start, session) for start, _, _, session in t], [(0, 1)], t)

    def test_greeting_announces_dvd_media(self):
        c = self.daemon.client()
        messages, final = c.greeting()
        c.close()
        self.assertEqual(final, "OK connected")
        last = [i for i, m in enumerate(messages) if m.startswith("HINT maxMBTransferPerProject ")]
        self.assertTrue(last, messages)
        # The options report ends with mp3/ogg/overburnSupport/verify; the
        # medium identity lines follow.
        base_end = ("HINT mp3", "HINT ogg", "HINT overburnSupport", "HINT verify")
        tail = [m for m in messages[last[0] + 1:] if m.startswith("HINT ") and m not in base_end]
        self.assertEqual(tail, ["HINT DVD-R DVD-RW DVD+R DVD+RW", "HINT saveImageAs", "HINT writeProtection"])

    def test_dvd_minus_r_refused_by_growisofs(self):
        """Without the farm's leave, growisofs -M refuses the blank DVD-R as the
        real tool does, and the job fails with the tool's line."""
        lines, final = self.write("DVD-R")
        self.assertTrue(final.startswith("ERR "), final)
        self.assertTrue(re.search(r"-Z|growisofs|aborting", final), final)
        words = self.stat_lines("sessions")[-1].split(" ")
        # The D is appended once the DVD was written; this one was not.
        self.assertEqual(words[-2:], ["S", final[4:].replace(" ", "_") + "\n"])
        self.assertEqual(burnfarm.tracks(self.state("dvd0")), [])


if __name__ == "__main__":
    unittest.main()
