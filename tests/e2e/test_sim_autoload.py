"""A demo without hands: the farm of the run script (a CD writer, a DVD writer
and a reader holding a written CD-ROM), every drive in "auto" autoload.

One daemon runs a data CD, an audio CD with CD-TEXT, a DVD, the blanking of a
CD-RW and of a DVD+RW and a CD copy, one after the other, and nobody touches
the farm in between: each writer's opened tray is filled by the autoload user
with the medium the job's tools look for.
"""

import os
import re
import struct
import subprocess
import unittest

import burnfarm
from burnfarm import BurnTestCase

FILES = {
    "demo/readme.txt": b"burnt without hands\n" * 50,
    "demo/table.bin": bytes(range(256)) * 200,
}
TITLES = [("Morning", "The Farm Band"), ("Evening", "The Farm Band")]
ALBUM = ("Virtual Days", "The Farm Band")


def wav(seconds, freq):
    """A CD-quality WAV file (44.1 kHz, 16 bit, stereo) of a square wave."""
    frames = int(44100 * seconds)
    half = max(1, 44100 // (2 * freq))
    samples = b"".join(struct.pack("<hh", v, v) for v in
                       (8000 if (i // half) % 2 == 0 else -8000 for i in range(frames)))
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(samples)) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


def inf(number, title, performer):
    """The track information file cdda2wav writes and cdrecord -useinfo reads."""
    return ("# created for the demo\nAlbumperformer=\t'%s'\nPerformer=\t'%s'\nAlbumtitle=\t'%s'\n"
            "Tracktitle=\t'%s'\nTracknumber=\t%d\nTrackstart=\t0\n" % (ALBUM[1], performer, ALBUM[0], title,
                                                                     number)).encode()


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class HandsFreeDemo(BurnTestCase):
    FARM = ("--writer", "cd", "--writer", "dvd", "--reader")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "verify": "on", "audioCDSupport": "on"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # As the run script sets the farm up. At the real pace the autoload user
        # waits a moment before swapping the disc the daemon ejected when done, so
        # the written disc can be looked at between the jobs.
        burnfarm.simdrive(cls.farm, "pace", "real")
        burnfarm.simdrive(cls.farm, "blank-append", "write")
        for drive in ("cd0", "dvd1", "reader2"):
            burnfarm.simdrive(cls.farm, "autoload", drive, "auto")
        burnfarm.simdrive(cls.farm, "insert", "reader2", "CD-ROM", "--written")

    def drive_of(self, lines):
        """The farm drive the job was given, from the reservation message."""
        names = {self.state(d)["product"]: d for d in ("cd0", "dvd1", "reader2")}
        for line in lines:
            m = re.match(r"^INFO Writer \d+: VIDISIM (.*) \S+, \d+ min$", line)
            if m:
                return names[m.group(1)]
        self.fail("no reservation message in %r" % lines[:20])

    def run_job(self, c, command):
        lines, final = self.job(c, command)   # no hands: nothing acts on the farm
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        return lines, self.drive_of(lines)

    def toc(self, drive):
        """cdrecord -toc of the disc the daemon ejected: the tray is pushed back in
        first (-load keeps the disc in it)."""
        address = self.state(drive)["bus"]
        cdrecord = os.path.join(os.path.dirname(burnfarm.simdrive_path()), "cdrecord-dummy")
        env = dict(os.environ, VIDIVOVAD_FARM=self.farm)
        subprocess.run([cdrecord, "dev=" + address, "-load"], capture_output=True, env=env, check=True)
        return subprocess.run([cdrecord, "dev=" + address, "-toc"], capture_output=True, text=True, env=env).stdout

    def check_data_disc(self, drive):
        image = self.image(drive)
        listed = burnfarm.iso_files(image)
        for path, data in FILES.items():
            self.assertEqual(listed.get("/" + path), len(data), sorted(listed))
            self.assertEqual(burnfarm.iso_extract(image, "/" + path), data)

    def test_every_kind_of_job_in_a_row(self):
        used = []
        with self.subTest(job="data CD"):
            c = self.data_session(FILES, "setMedium CD-R")
            lines, drive = self.run_job(c, "burnSession")
            state = self.state(drive)
            self.assertEqual((state["medium"], state["closed"]), ("CD-R", "1"))
            self.check_data_disc(drive)
            used.append(drive)

        with self.subTest(job="audio CD with CD-TEXT"):
            c = self.connect()
            self.ok(c, "newSession")
            for n, (title, performer) in enumerate(TITLES, start=1):
                self.put_track(c, "wav", wav(1.5, 300 * n))
                self.put_track(c, "inf", inf(n, title, performer))
            self.ok(c, "setMedium CD-R")
            self.ok(c, "setDAO")
            lines, drive = self.run_job(c, "burnSession")
            state = self.state(drive)
            self.assertEqual(state["medium"], "CD-R")
            self.assertEqual([k for _, _, k, _ in burnfarm.tracks(state)], ["audio", "audio"])
            toc = self.toc(drive)
            self.assertIn("CD-Text: detected\nAlbum title: '%s'\t[from %s]\n" % ALBUM, toc)
            for n, (title, performer) in enumerate(TITLES, start=1):
                self.assertIn("Track %2d: '%s'\t[from %s]\n" % (n, title, performer), toc)
            used.append(drive)

        with self.subTest(job="DVD"):
            c = self.data_session(FILES, "setMedium DVD+R")
            lines, drive = self.run_job(c, "burnSession")
            self.assertEqual(drive, "dvd1")
            self.assertEqual(self.state(drive)["medium"], "DVD+R")
            self.check_data_disc(drive)

        with self.subTest(job="a CD after the DVD"):
            # The DVD writer's tray holds the DVD: whichever writer takes the job,
            # its tray gets a CD.
            c = self.data_session(FILES, "setMedium CD-R")
            lines, drive = self.run_job(c, "burnSession")
            self.assertEqual(self.state(drive)["medium"], "CD-R")
            self.check_data_disc(drive)

        for medium in ("CD-RW", "DVD+RW"):
            with self.subTest(job="blank " + medium):
                c = self.connect()
                self.ok(c, "setMedium " + medium)
                lines, drive = self.run_job(c, "blank fast")
                state = self.state(drive)
                self.assertEqual(state["medium"], medium)
                if medium == "CD-RW":
                    self.assertEqual(burnfarm.tracks(state), [], "the disc is blank")
                else:
                    # Blanking a DVD+RW writes an empty file system over it.
                    self.assertEqual(burnfarm.iso_files(self.image(drive)), {})
        self.assertIn('"blank=fast"', self.daemon.output())

        with self.subTest(job="CD copy"):
            master = self.image("reader2")
            c = self.connect()
            self.ok(c, "setMedium CD-R")
            lines, drive = self.run_job(c, "burnCopy")
            self.assertIn(drive, ("cd0", "dvd1"))
            state = self.state(drive)
            self.assertEqual(state["medium"], "CD-R")
            with open(master, "rb") as f:
                want = f.read()
            with open(self.image(drive), "rb") as f:
                self.assertEqual(f.read(len(want)), want, "the copy holds the master's sectors")
        # Nothing but the autoload user filled the trays.
        self.assertNotIn("simdrive", self.daemon.output())


if __name__ == "__main__":
    unittest.main()
