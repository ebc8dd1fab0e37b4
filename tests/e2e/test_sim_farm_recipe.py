"""The README's farm for trying a station without drives: a CD writer and a
reader, `autoload cd0 CD-R`, the pace instant, the daemon's settings as
installed (it ejects a disc when done).

A written disc stays in its drive until it is taken out: the daemon's own
looks after its eject, an administrator's look and the next job's wait
leave it as it is; once it is taken out (`simdrive eject`), the autoload
user gives the empty tray a fresh blank and the waiting job burns on it.
"""

import os
import subprocess
import unittest

import burnfarm
from burnfarm import BurnTestCase

FIRST = {"first/notes.txt": b"the first disc\n" * 40}
SECOND = {"second/notes.txt": b"the second disc\n" * 40}


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class ReadmeFarm(BurnTestCase):
    FARM = ("--writer", "cd", "--reader")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        burnfarm.simdrive(cls.farm, "autoload", "cd0", "CD-R")

    def holds(self, files):
        image = self.image("cd0")
        listed = burnfarm.iso_files(image)
        return all(listed.get("/" + p) == len(d) and burnfarm.iso_extract(image, "/" + p) == d
                   for p, d in files.items())

    def look(self):
        """What an administrator runs to see the drive (the daemon's look too)."""
        cdrecord = os.path.join(os.path.dirname(burnfarm.simdrive_path()), "cdrecord-dummy")
        return subprocess.run([cdrecord, "dev=0,0,0", "-inq", "-V"], capture_output=True, text=True,
                              env=dict(os.environ, VIDIVOVAD_FARM=self.farm))

    def test_written_discs_stay_until_taken_out(self):
        c = self.data_session(FIRST, "setMedium CD-R")
        lines, final = self.job(c, "burnSession")
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        state = self.state("cd0")
        self.assertEqual((state["tray"], state["medium"], state["closed"]), ("open", "CD-R", "1"))
        self.assertTrue(self.holds(FIRST), "the written disc is gone")
        self.assertIn("tray open", self.look().stderr)
        self.assertTrue(self.holds(FIRST), "a look took the written disc")

        # The next job waits; the disc is still the first one until it is taken out.
        seen = []

        def take_out(line):
            if line == "HINT writer reserved":
                seen.append(self.holds(FIRST))
                self.sim("eject", "cd0")

        c = self.data_session(SECOND, "setMedium CD-R")
        lines, final = self.job(c, "burnSession", on_line=take_out)
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        self.assertEqual(seen, [True])
        self.assertTrue(self.holds(SECOND))
        self.assertEqual(burnfarm.tracks(self.state("cd0"))[0][2], "data")


if __name__ == "__main__":
    unittest.main()
