"""vidivovad-burn writing the other kinds of disc on the farm: a data DVD, a
CD copy from the reader, two copies on two writers at once and an audio CD
of WAV, MP3 and Ogg files. Each ends with the data on the virtual disc."""

import os
import shutil
import subprocess
import tempfile
import unittest

import burnenv
import burnfarm
import harness
from test_burn_audio import SECONDS, RATE, make_fixtures
from test_client_burn import client_path

CLIENT = client_path()
GENISOIMAGE = shutil.which("genisoimage") or shutil.which("mkisofs")
MISSING = burnenv.missing_programs() + [t for t in ("sox", "lame", "oggenc", "mpg123", "ogg123")
                                        if not shutil.which(t)]
if not CLIENT:
    MISSING.append("vidivovad-burn")
if not burnfarm.ISOINFO:
    MISSING.append("isoinfo")
if not GENISOIMAGE:
    MISSING.append("genisoimage")

FILES = {
    "Ordner mit Leerzeichen/Grüße an alle.txt": "Grüße\n".encode() * 100,
    "a_rather_long_file_name_beyond_iso_limits.data": bytes((i * 13) % 251 for i in range(700000)),
    "small.txt": b"x\n",
}
WRITERS = ("cd1", "dvd2")


@unittest.skipIf(MISSING, "missing: %s" % " ".join(MISSING))
class ClientMedia(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # The reader comes first, so that a copy's reader reservation takes it.
        cls.inst = burnenv.Installation(drives=("--reader", "--writer", "cd", "--writer", "dvd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "anonymousUse": "on", "waitForCD": "2", "audioCDSupport": "on", "MP3decoding": "on",
            "oggDecoding": "on", "maxCopies": "2", "ejectOnDone": "off", "writeProtection": "off"})
        cls.dir = tempfile.mkdtemp(prefix="vd-client-media-")
        cls.src = os.path.join(cls.dir, "src")
        for rel, data in FILES.items():
            p = os.path.join(cls.src, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # Every writer starts empty with its tray open.
        for d in WRITERS:
            self.inst.simdrive("autoload", d, "off")
            self.inst.simdrive("eject", d)

    def run_client(self, *args):
        r = subprocess.run([CLIENT, "-P", str(self.daemon.port)] + list(args), capture_output=True,
                           text=True, timeout=180, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def written(self):
        return [d for d in WRITERS if self.inst.drive_state(d).get("tracks", "0") != "0"]

    def assert_holds_source(self, image):
        files = burnfarm.iso_files(image)
        for rel, data in FILES.items():
            # (iso_files reads the Rock Ridge listing as Latin-1: the UTF-8 bytes of the name)
            self.assertEqual(files.get("/" + rel.encode().decode("latin-1")), len(data), sorted(files))
            self.assertEqual(burnfarm.iso_extract(image, "/" + rel), data, rel)
        joliet = subprocess.run([burnfarm.ISOINFO, "-i", image, "-J", "-l"], capture_output=True).stdout
        self.assertIn("Grüße an alle.txt".encode("latin-1"), joliet)
        self.assertIn(b"a_rather_long_file_name_beyond_iso_limits.data", joliet)

    def test_data_dvd_holds_the_folder(self):
        # In simulation the station never learns that a DVD is blank and adds
        # a session (growisofs -M): the farm writes it as the first one.
        self.inst.simdrive("blank-append", "write")
        self.addCleanup(self.inst.simdrive, "blank-append", "refuse")
        self.inst.simdrive("autoload", "dvd2", "DVD+R")
        rc, out, err = self.run_client("burn", self.src, "--medium", "DVD+R")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.written(), ["dvd2"])
        self.assert_holds_source(self.inst.disc_image("dvd2"))
        # growisofs' percentages became the writing phase with MB of the job's size.
        self.assertRegex(out, r"(?m)^(writer 3: )?writing +\d+\.\d% +[\d.]+ of [\d.]+ MB")
        self.assertIn("Done: disc written.", out)

    def test_cd_copy_from_the_reader(self):
        tree = os.path.join(self.dir, "master-tree")
        os.makedirs(tree, exist_ok=True)
        with open(os.path.join(tree, "blob.bin"), "wb") as f:
            f.write(bytes((i * 31) % 256 for i in range(1 << 20)))
        master = os.path.join(self.dir, "master.iso")
        subprocess.run([GENISOIMAGE, "-quiet", "-R", "-V", "MASTER", "-o", master, tree], check=True,
                       capture_output=True)
        self.inst.simdrive("autoload", "reader0", "CD-ROM", "--image", master)
        self.inst.simdrive("eject", "reader0")
        self.inst.simdrive("autoload", "cd1", "CD-R")
        rc, out, err = self.run_client("copy", "--medium", "CD-R")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("Please insert the master CD", out)
        self.assertIn("Done: the CD was copied.", out)
        self.assertEqual(self.written(), ["cd1"])
        with open(master, "rb") as m, open(self.inst.disc_image("cd1"), "rb") as c:
            data = m.read()
            self.assertEqual(c.read(len(data)), data)

    def test_two_copies_on_two_writers(self):
        for d in WRITERS:
            self.inst.simdrive("autoload", d, "CD-R")
        rc, out, err = self.run_client("burn", self.src, "--medium", "CD-R", "--copies", "2")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("Done: 2 discs written.", out)
        self.assertEqual(self.written(), list(WRITERS))
        for d in WRITERS:
            with self.subTest(d):
                self.assert_holds_source(self.inst.disc_image(d))
        # The medium request of the writer this connection waits on.
        self.assertRegex(out, r"was reserved for 2 minutes")

    def test_audio_cd_of_wav_mp3_and_ogg(self):
        fixtures = make_fixtures(self.dir)
        paths = [os.path.join(self.dir, "wav-source.wav"), os.path.join(self.dir, "track.mp3"),
                 os.path.join(self.dir, "track.ogg")]
        self.inst.simdrive("autoload", "cd1", "CD-R")
        rc, out, err = self.run_client("burn", *paths, "--title", "Three Kinds", "--track-title", "Wave")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.written(), ["cd1"])
        state = self.inst.drive_state("cd1")
        t = burnfarm.tracks(state)
        self.assertEqual([kind for _, _, kind, _ in t], ["audio"] * 3, t)
        self.assertEqual(state.get("closed"), "1", state)
        self.assertEqual((state.get("text.title.0"), state.get("text.title.1"), state.get("text.title.2")),
                         ("Three Kinds", "Wave", "track"), state)
        farm_drive = os.path.dirname(self.inst.disc_image("cd1"))
        for n, kind in enumerate(("wav", "mp3", "ogg"), start=1):
            with self.subTest(kind):
                with open(os.path.join(farm_drive, "track%02d.cdda" % n), "rb") as f:
                    samples = f.read()
                if kind == "wav":
                    pcm = fixtures[kind][1]
                    self.assertEqual(samples[:len(pcm)], pcm)
                else:
                    self.assertAlmostEqual(len(samples) / (RATE * 4), SECONDS[kind], delta=0.3)


if __name__ == "__main__":
    unittest.main()
