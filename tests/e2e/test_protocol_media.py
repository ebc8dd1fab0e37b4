"""Jobs whose medium the client has a say in: a video DVD (setDVDVideo), the
last session of a CD-RW blanked (blank session), a disc without user ID
refused with 904 and then accepted (setAcceptWithoutUserID), and a medium
of another type accepted while the job waits (setAcceptMedium)."""

import os
import struct
import subprocess
import tempfile
import unittest

import burnfarm
from burnfarm import BurnTestCase


def video_ts():
    """The smallest VIDEO_TS that genisoimage -dvd-video accepts: a video
    manager with one title in one title set and that title set's files."""
    vmg = bytearray(2 * 2048)
    vmg[0:12] = b"DVDVIDEO-VMG"
    struct.pack_into(">I", vmg, 0x0C, 3)   # last sector of the video manager
    struct.pack_into(">I", vmg, 0x1C, 1)   # last sector of its information
    struct.pack_into(">H", vmg, 0x3E, 1)   # title sets
    struct.pack_into(">I", vmg, 0xC4, 1)   # sector of the title search pointers
    struct.pack_into(">HHI", vmg, 2048, 1, 0, 8 + 12 - 1)
    struct.pack_into(">BBHHBBI", vmg, 2056, 0, 1, 1, 0, 1, 1, 4)
    vts = bytearray(2 * 2048)
    vts[0:12] = b"DVDVIDEO-VTS"
    struct.pack_into(">I", vts, 0x0C, 5)
    struct.pack_into(">I", vts, 0x1C, 1)
    struct.pack_into(">I", vts, 0xC4, 2)
    vob = bytes((i * 13) % 251 for i in range(2 * 2048))
    return {"VIDEO_TS/VIDEO_TS.IFO": bytes(vmg), "VIDEO_TS/VIDEO_TS.BUP": bytes(vmg),
            "VIDEO_TS/VTS_01_0.IFO": bytes(vts), "VIDEO_TS/VTS_01_0.BUP": bytes(vts),
            "VIDEO_TS/VTS_01_1.VOB": vob}


def has_udf(image):
    """Whether the volume recognition area (sectors 16 to 31) names a UDF
    volume, as genisoimage writes one for -dvd-video."""
    with open(image, "rb") as f:
        f.seek(16 * 2048)
        area = f.read(16 * 2048)
    return any(area[s * 2048 + 1:s * 2048 + 6] == b"NSR02" for s in range(16))


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class VideoDVD(BurnTestCase):
    FARM = ("--writer", "dvd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2"}

    def test_dvd_video_option_of_the_job(self):
        other = {"notes/readme.txt": b"no video here\n" * 20}
        cases = [
            # (files, options, written as a video DVD)
            (video_ts(), ["setDVDVideo"], True),
            (video_ts(), [], False),
            (other, ["setDVDVideo"], False),   # no VIDEO_TS: an ordinary disc
        ]
        for files, options, video in cases:
            with self.subTest(files=sorted(files)[0], options=options):
                before = self.daemon.output().count('"-dvd-video"')
                self.sim("eject", "dvd0")
                c = self.data_session(files, "setMedium DVD+RW", "setFormat", *options)
                lines, final = self.job(c, "burnSession", self.inserting("dvd0", "DVD+RW", "--blank"))
                self.assertEqual(final, "OK cdrecord success", lines[-20:])
                self.assertIn("HINT growisofs started", lines)
                self.assertEqual(self.daemon.output().count('"-dvd-video"') - before, 1 if video else 0)
                image = self.image("dvd0")
                self.assertEqual(has_udf(image), video)
                listed = burnfarm.iso_files(image)
                for path, data in files.items():
                    self.assertEqual(burnfarm.iso_extract(image, "/" + path), data, (path, sorted(listed)))
                self.assertTrue(self.stat_lines("sessions")[-1].endswith(" SD OK\n"),
                                self.stat_lines("sessions")[-1:])


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class CDAnswers(BurnTestCase):
    """A CD writer; DVD support off, so that the medium type is the one the
    writer record starts with (CD-R) and a request for CD-RW differs."""
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "DVDSupport": "off", "writeProtection": "on"}

    def answering(self, trigger, reply):
        """An answer callback: sends `reply` once, at the first line that
        starts with `trigger`."""
        sent = []

        def answer(line):
            if line.startswith(trigger) and not sent:
                sent.append(line)
                return reply
            return None
        return answer

    def test_medium_of_another_type_accepted(self):
        self.sim("eject", "cd0")
        files = {"answer/medium.txt": b"accepted as found\n" * 30}
        c = self.data_session(files, "setMedium CD-RW")
        lines, final = self.job(c, "burnSession", self.inserting("cd0", "CD-RW", "--blank"),
                                answer=self.answering("901 CD-RW expected", "setAcceptMedium"))
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        steps = self.steps(lines)
        at = steps.index("901 CD-R")
        self.assertEqual(steps[at + 1], "901 CD-RW expected, CD-R found -> eject")
        self.assertIn("HINT CD detected", steps[at + 2:])
        self.assertEqual(steps.count("901 CD-R"), 1, "accepted after one refusal")
        self.assertIn("Server::filterCancel: setAcceptMedium", self.daemon.output())
        self.assertEqual(sorted(burnfarm.iso_files(self.image("cd0"))), ["/answer/medium.txt"])
        self.assertTrue(self.stat_lines("sessions")[-1].endswith(" S OK\n"), self.stat_lines("sessions")[-1:])

    def test_disc_without_user_id(self):
        """A written disc without user ID is refused with 904 while the job
        rejects such discs; setAcceptWithoutUserID takes it (also after a W
        word that names no writer), and setBlankTOC blanks it before
        writing. A cancel ends the job, and so does a W word without a
        number, whose line is then run as a command of its own."""
        files = {"answer/owner.txt": b"whose disc\n" * 30}
        cases = [
            # (answer to the 904, final reply of the job, replies owed to the answer)
            ("setAcceptWithoutUserID", "OK cdrecord success", []),
            ("W12345 setAcceptWithoutUserID", "OK cdrecord success", []),
            ("cancel", "ERR reservation cancelled", []),
            ("Wxyz", "ERR invalid integer <xyz>", ["ERR unknown command"]),
        ]
        for reply, expected, owed in cases:
            with self.subTest(reply=reply):
                self.sim("eject", "cd0")
                sessions_before = self.stat_lines("sessions")
                c = self.data_session(files, "setMedium CD-R", "setRejectWithoutUserID", "setBlankTOC")
                lines, final = self.job(c, "burnSession", self.inserting("cd0", "CD-RW", "--written"),
                                        answer=self.answering("904 ", reply))
                self.assertEqual(final, expected, lines[-20:])
                steps = self.steps(lines)
                at = steps.index("904 no user ID -> eject")
                self.assertEqual(steps[at - 2:at], ["HINT Medium detected. Reading TOC...",
                                                     "HINT Medium not empty. Reading user ID..."])
                self.assertEqual(steps.count("904 no user ID -> eject"), 1, steps)
                if expected.startswith("ERR "):
                    self.assertNotIn("HINT CD detected", steps)
                    self.assertEqual(self.stat_lines("sessions"), sessions_before)
                    for line in owed:
                        self.assertEqual(c.read_reply()[1], line)
                    # The connection goes on.
                    self.ok(c, "noop")
                else:
                    self.assertEqual(steps[at + 1:at + 4], ["HINT Medium detected. Reading TOC...",
                                                            "HINT Medium not empty. Reading user ID...",
                                                            "HINT CD detected"])
                    self.assertIn("HINT blanking TOC", steps)
                    self.assertEqual(sorted(burnfarm.iso_files(self.image("cd0"))), ["/answer/owner.txt"])
        self.assertIn("Server::filterCancel: setAcceptWithoutUserID", self.daemon.output())

    def test_blank_session_removes_the_last_session(self):
        first = tempfile.mkdtemp(prefix="vd-first-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", first]))
        os.makedirs(os.path.join(first, "one"))
        with open(os.path.join(first, "one", "first.txt"), "wb") as f:
            f.write(b"first session\n" * 50)
        iso = os.path.join(first, "first.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", iso, os.path.join(first, "one")], check=True)

        self.sim("eject", "cd0")
        self.sim("insert", "cd0", "CD-RW", "--image", iso, "--appendable")
        c = self.data_session({"two/second.txt": b"second session\n" * 50}, "setMedium CD-R")
        lines, final = self.job(c, "burnSession multi", self.closing("cd0"))
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        t = burnfarm.tracks(self.state("cd0"))
        self.assertEqual([s for _, _, _, s in t], [1, 2], t)
        self.assertIn("/two/second.txt", burnfarm.iso_files(self.image("cd0"), "-T", str(t[1][0])))

        c = self.connect()
        self.ok(c, "setMedium CD-R")
        lines, final = self.job(c, "blank session", self.closing("cd0"))
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        self.assertEqual(self.steps(lines)[-2:], ["HINT CD detected", "HINT cdrecord started"])
        self.assertIn('"blank=session"', self.daemon.output())
        state = self.state("cd0")
        self.assertEqual(sorted({t[3] for t in burnfarm.tracks(state)}), [1], burnfarm.tracks(state))
        self.assertEqual(sorted(burnfarm.iso_files(self.image("cd0"))), ["/first.txt"])


if __name__ == "__main__":
    unittest.main()
