"""Data CDs written by the daemon on the virtual drive farm.

A session is uploaded, burned with burnSession onto the CD-R put into the
writer when it is reserved, and the disc is read back from the farm with
isoinfo. Covered: a verified write; a disc with a weak sector that only the
verify run finds ("N verify errors", the error mail and the statistics line);
a write error; a second session that starts at the next writable address and
imports the first; write protection by the key in the preparer field.
"""

import os
import re
import unittest

import burnfarm
from burnfarm import BurnTestCase

MAIL = """#!/bin/sh
# Records the mail the daemon sends: one argument a line, then the text.
d=$(dirname "$0")/..
n=$(ls "$d" | grep -c '^mail[0-9]*[.]args$')
{ for a in "$@"; do printf '%s\\n' "$a"; done; } > "$d/mail$n.args"
cat > "$d/mail$n.text"
"""

ADDRESS = "burner-admin@example.org"

FILES_A = {
    "readme.txt": b"first session\n" * 50,
    "data/numbers.bin": bytes(range(256)) * 64,
}
FILES_B = {
    "second/notes.txt": b"the second session\n" * 30,
}
# A file large enough that sector 200 of the disc lies inside its data.
BIG = {"big.bin": bytes((i * 13 + 7) % 256 for i in range(1 << 20))}


class DataCD(BurnTestCase):
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "verify": "on", "eMailOnError": ADDRESS}
    FAKE_BIN = {"mail": MAIL}

    def mails(self):
        out = []
        for n in range(10):
            base = self.daemon.path("mail%d" % n)
            if not os.path.exists(base + ".args"):
                break
            with open(base + ".args") as f:
                args = f.read().splitlines()
            with open(base + ".text") as f:
                out.append((args, f.read()))
        return out

    def blank_cd(self):
        self.sim("eject", "cd0")

    def burn(self, files, options, command="burnSession", on_line=None, answer=None):
        c = self.data_session(files, "setMedium CD-R", *options)
        lines, final = self.job(c, command, on_line or self.inserting("cd0", "CD-R"), answer=answer)
        return c, lines, final

    def check_files(self, image, files, *args):
        listed = burnfarm.iso_files(image, *args)
        for path, data in files.items():
            self.assertEqual(listed.get("/" + path), len(data), (path, sorted(listed)))
            self.assertEqual(burnfarm.iso_extract(image, "/" + path, *args), data, path)
        return listed

    def last_session_line(self):
        lines = self.stat_lines("sessions")
        self.assertTrue(lines, "no sessions line")
        m = re.match(r"^(\d{8} \d\d:\d\d:\d\d) (.{20}) (\d\d:\d\d:\d\d) (\d\d:\d\d:\d\d) (\d+) ([A-Z]+) (\S+)\n$",
                     lines[-1])
        self.assertIsNotNone(m, lines[-1])
        return m

    @unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
    def test_verified_write(self):
        self.blank_cd()
        c, lines, final = self.burn(FILES_A, ["setVerify", "setVolumeID VERIFIED"])
        self.assertEqual(final, "OK cdrecord success", lines)
        state = self.state("cd0")
        bytes_written = int(self.last_session_line().group(5))
        sectors = bytes_written // 2048
        cap = int(state["capacity"])
        self.assertEqual(self.steps(lines), burnfarm.reservation_lines(1, state, 2) + [
            "HINT writer reserved",
            "HINT Medium detected. Reading TOC...",
            "HINT CD detected",
            "HINT making image",
            "HINT image ready",
            "HINT cdrecord started",
            "HINT capacity %d %d %d" % (cap * 2, cap * 2, (cap - sectors - 11250) * 2),
            "HINT fixating",
            "HINT CD was closed",
            "HINT verifying",
        ])
        self.assertIn("ZODuvirud verify OK", lines)
        self.assertFalse([l for l in lines if l.startswith("ZODuvirud error:")], lines)
        self.assertEqual(lines.count("HINT percentDone 100"), 1, lines)
        # The disc: one closed data session holding the files, ejected.
        self.assertEqual(state["medium"], "CD-R")
        self.assertEqual(state["closed"], "1")
        self.assertEqual(state["tray"], "open")
        t = burnfarm.tracks(state)
        self.assertEqual(len(t), 1, t)
        self.assertEqual((t[0][0], t[0][2], t[0][3]), (0, "data", 1))
        image = self.image("cd0")
        self.check_files(image, FILES_A)
        self.assertIn("Volume id: VERIFIED", burnfarm.isoinfo(image, "-d").decode("latin-1"))
        self.assertTrue(self.stat_lines("sessions")[-1].endswith(" S OK\n"))
        self.assertEqual(self.mails(), [], "a successful copy sends no mail")

    @unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
    def test_weak_sector_fails_verify(self):
        self.blank_cd()
        self.sim("weak", "cd0", "200")
        mails_before = len(self.mails())
        c, lines, final = self.burn(BIG, ["setVerify"])
        self.assertEqual(final, "ERR 1 verify errors", lines[-20:])
        errors = [l for l in lines if l.startswith("ZODuvirud error:")]
        self.assertEqual(len(errors), 1, lines)
        self.assertIn("big.bin", errors[0])
        steps = self.steps(lines)
        self.assertEqual(steps[-3:], ["HINT fixating", "HINT CD was closed", "HINT verifying"])
        # The disc really holds the damage: the file reads back different.
        state = self.state("cd0")
        self.assertEqual(state["weakAt"], "-1", "the weak spot is used once")
        got = burnfarm.iso_extract(self.image("cd0"), "/big.bin")
        self.assertEqual(len(got), len(BIG["big.bin"]))
        self.assertNotEqual(got, BIG["big.bin"])
        # Statistics and mail record the failure.
        m = self.last_session_line()
        self.assertEqual((m.group(6), m.group(7)), ("S", "1_verify_errors"))
        self.assertTrue(self.stat_lines("CDinfos")[-1].endswith(" 1_verify_errors\n"))
        mails = self.mails()
        self.assertEqual(len(mails), mails_before + 1, mails)
        args, text = mails[-1]
        self.assertIn("CD-Writer-Error", args)
        self.assertEqual(args[-1], ADDRESS)
        self.assertRegex(text, r"^\d{8} \d\d:\d\d:\d\d unknown S 1 verify errors\n$")

    @unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
    def test_write_error(self):
        self.blank_cd()
        self.sim("fail", "cd0", "100")
        mails_before = len(self.mails())
        c, lines, final = self.burn(BIG, [])
        self.assertTrue(final.startswith("ERR "), final)
        message = final[4:]
        self.assertTrue(message, final)
        self.assertNotIn("HINT CD was closed", lines)
        m = self.last_session_line()
        self.assertEqual((m.group(6), m.group(7)), ("S", message.replace(" ", "_")))
        args, text = self.mails()[mails_before]
        self.assertEqual(args[-1], ADDRESS)
        self.assertTrue(text.endswith(" unknown S %s\n" % message), text)
        # The drive wrote up to the failing sector only.
        state = self.state("cd0")
        self.assertEqual(state["failAt"], "-1")
        t = burnfarm.tracks(state)
        self.assertTrue(t and t[0][1] <= 100, t)
        # The writer is free again: the next job gets it and succeeds.
        c2, lines2, final2 = self.burn(FILES_A, [])
        self.assertEqual(final2, "OK cdrecord success", lines2[-20:])

    @unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
    def test_second_session_imports_first(self):
        self.blank_cd()
        c, lines, final = self.burn(FILES_A, ["setVolumeID FIRST"], command="burnSession multi")
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        self.assertNotIn("HINT CD was closed", lines)
        first = self.state("cd0")
        self.assertEqual(first["closed"], "0")
        (start1, length1, _, s1), = burnfarm.tracks(first)
        # The same disc goes back into the writer for the second session.
        c, lines, final = self.burn(FILES_B, ["setVolumeID SECOND"], command="burnSession multi",
                                    on_line=self.closing("cd0"))
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        second = self.state("cd0")
        t = burnfarm.tracks(second)
        self.assertEqual(len(t), 2, t)
        self.assertEqual(t[0], (start1, length1, "data", 1))
        # A CD's next session starts 11400 sectors after the end of the first.
        next_start = t[1][0]
        self.assertEqual(t[1][2:], ("data", 2))
        self.assertGreaterEqual(next_start, start1 + length1 + 11400)
        self.assertLessEqual(next_start, start1 + length1 + 11400 + 2)
        steps = self.steps(lines)
        self.assertIn("HINT Medium not empty. Reading user ID...", steps)
        self.assertIn("HINT msinfo %d %d" % (start1 * 2, next_start * 2), steps)
        self.assertLess(steps.index("HINT making image"), steps.index("HINT msinfo %d %d" % (start1 * 2, next_start * 2)))
        # The image tool appended to the first session (-C last,next and -M the writer).
        out = self.daemon.output()
        self.assertIn('"-C"', out)
        self.assertIn('"%d,%d"' % (start1, next_start), out)
        self.assertIn('"-M"', out)
        # The last session's volume holds both sessions' files.
        image = self.image("cd0")
        both = dict(FILES_A)
        both.update(FILES_B)
        self.check_files(image, both, "-T", str(next_start))
        self.assertIn("Volume id: SECOND", burnfarm.isoinfo(image, "-d", "-T", str(next_start)).decode("latin-1"))
        # The first session alone is unchanged.
        listed = self.check_files(image, FILES_A)
        self.assertNotIn("/second/notes.txt", listed)

    @unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
    def test_write_protection_key(self):
        self.blank_cd()
        c, lines, final = self.burn(FILES_A, ["setWriteProtection alice"], command="burnSession multi")
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        image = self.image("cd0")
        self.assertTrue(burnfarm.preparer(image).startswith("Key: alice, "), burnfarm.preparer(image))
        (start1, length1, _, _), = burnfarm.tracks(self.state("cd0"))

        # A job expecting bob refuses the disc, ejects it and waits; the user cancels.
        def cancel_after_refusal(line):
            return "cancel" if line.startswith("905 ") else None
        c, lines, final = self.burn(FILES_B, ["setAcceptKey bob"], command="burnSession multi",
                                    on_line=self.closing("cd0"), answer=cancel_after_refusal)
        steps = self.steps(lines)
        self.assertEqual(final, "ERR reservation cancelled", steps)
        self.assertEqual(steps[-5:], [
            "HINT writer reserved",
            "HINT Medium detected. Reading TOC...",
            "HINT Medium not empty. Reading user ID...",
            "903 alice",
            '905 invalid user ID "alice" -> eject',
        ])
        state = self.state("cd0")
        self.assertEqual(state["tray"], "open", "the job's end ejects the disc that is in the writer")
        self.assertEqual(len(burnfarm.tracks(state)), 1, "nothing was written")
        self.assertIn('user ID "alice" != "bob"', self.daemon.output())

        # The owner's job accepts it (the key in any letter case) and appends.
        c, lines, final = self.burn(FILES_B, ["setAcceptKey ALICE"], command="burnSession multi",
                                    on_line=self.closing("cd0"))
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        steps = self.steps(lines)
        self.assertIn("903 alice", steps)
        self.assertFalse([l for l in steps if l.startswith("905 ")], steps)
        t = burnfarm.tracks(self.state("cd0"))
        self.assertEqual(len(t), 2, t)
        self.assertTrue(burnfarm.preparer(image, "-T", str(t[1][0])).startswith("Key: ALICE, "))


if __name__ == "__main__":
    unittest.main()
