"""The command-line client vidivovad-burn against the real daemon and the
virtual drive farm: what it burns ends up on the disc, what it refuses is
never uploaded, and each failure ends with one line and its exit code."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import burnenv
import burnfarm
import harness

MISSING = burnenv.missing_programs()


def client_path():
    for d in harness.env_path("VD_TOOL_DIRS").split(":"):
        p = os.path.join(d, "vidivovad-burn")
        if d and os.access(p, os.X_OK):
            return p
    return None


CLIENT = client_path()


@unittest.skipIf(MISSING or not CLIENT or not burnfarm.ISOINFO,
                 "missing: %s" % " ".join(MISSING + ([] if CLIENT else ["vidivovad-burn"]) +
                                          ([] if burnfarm.ISOINFO else ["isoinfo"])))
class ClientBurn(unittest.TestCase):
    PASSWORD = "s3cret-word"

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd", "--writer", "dvd", "--reader"))
        accounts = "alice:%s:alice@example.org\n" % harness.salted_hash(cls.PASSWORD)
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "anonymousUse": "on", "waitForCD": "3", "audioCDSupport": "on", "verify": "on",
            "maxCopies": "2", "maxMBytesPerSession": "50", "ejectOnDone": "off"}, accounts=accounts)
        cls.src = tempfile.mkdtemp(prefix="vd-client-src-")
        os.makedirs(os.path.join(cls.src, "Ordner mit Leerzeichen"))
        cls.files = {
            "Ordner mit Leerzeichen/Grüße an alle.txt": "Grüße\n".encode() * 100,
            "a_rather_long_file_name_beyond_iso_limits.data": os.urandom(300000),
            "small.txt": b"x\n",
        }
        for rel, data in cls.files.items():
            with open(os.path.join(cls.src, rel), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        subprocess.run(["rm", "-rf", cls.src])

    def run_client(self, *args, env=None, timeout=120):
        e = dict(os.environ)
        e.pop("VIDIVOVAD_PASSWORD", None)
        e.update(env or {})
        r = subprocess.run([CLIENT, "-P", str(self.daemon.port)] + list(args), capture_output=True,
                           text=True, timeout=timeout, env=e, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def drive_free(self, drive="cd0"):
        """The farm's drive is ready for the next job (the tray closed again)."""
        return self.inst.drive_state(drive)

    def test_data_cd_holds_the_folder_with_joliet_and_rock_ridge_names(self):
        self.inst.simdrive("autoload", "cd0", "CD-R")
        self.inst.simdrive("autoload", "dvd1", "CD-R")
        rc, out, err = self.run_client("burn", self.src, "--medium", "CD-R", "--yes", "--close")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("Done", out)
        drive = next(d for d in ("cd0", "dvd1") if self.inst.drive_state(d).get("tracks", "0") != "0")
        image = self.inst.disc_image(drive)
        files = burnfarm.iso_files(image)
        for rel, data in self.files.items():
            # (iso_files reads the listing as Latin-1: the UTF-8 bytes of the name)
            self.assertEqual(files.get("/" + rel.encode().decode("latin-1")), len(data), sorted(files))
            self.assertEqual(burnfarm.iso_extract(image, "/" + rel), data, rel)
        joliet = subprocess.run([burnfarm.ISOINFO, "-i", image, "-J", "-l"], capture_output=True).stdout
        # (isoinfo shows the Joliet names in Latin-1)
        self.assertIn("Grüße an alle.txt".encode("latin-1"), joliet)

    def test_refusals_before_the_upload_send_no_file(self):
        before = self.daemon.output().count("putFileStart")
        rc, out, err = self.run_client("burn", self.src, "--copies", "3")
        self.assertEqual(rc, 3, out + err)
        self.assertIn("at most 2", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        rc, out, err = self.run_client("burn", self.src, "--medium", "DVD-RAM")
        self.assertEqual(rc, 2, err)
        big = tempfile.mkdtemp(prefix="vd-client-big-")
        self.addCleanup(subprocess.run, ["rm", "-rf", big])
        with open(os.path.join(big, "big.bin"), "wb") as f:
            f.truncate(60 * 1024 * 1024)
        rc, out, err = self.run_client("burn", big)
        self.assertEqual(rc, 3, out + err)
        self.assertIn("50 MB per session", err)
        self.assertEqual(self.daemon.output().count("putFileStart"), before)

    def test_a_name_too_long_for_one_line_is_refused_before_the_upload(self):
        d = tempfile.mkdtemp(prefix="vd-client-long-")
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        deep = d
        for _ in range(5):
            deep = os.path.join(deep, "x" * 200)
            os.mkdir(deep)
        with open(os.path.join(deep, "f"), "w") as f:
            f.write("f")
        before = self.daemon.output().count("mkdir")
        rc, out, err = self.run_client("burn", d)
        self.assertEqual(rc, 8, out + err)
        self.assertIn("too long", err)
        self.assertEqual(self.daemon.output().count("mkdir"), before)

    def test_wrong_password_and_server_down(self):
        rc, out, err = self.run_client("status", "-u", "alice", env={"VIDIVOVAD_PASSWORD": "wrong"})
        self.assertEqual((rc, err.strip()), (4, "vidivovad-burn: login refused: Invalid password."))
        rc, out, err = self.run_client("status", "-u", "alice", env={"VIDIVOVAD_PASSWORD": self.PASSWORD})
        self.assertEqual(rc, 0, err)
        # The password never reaches the daemon's log.
        self.assertNotIn(self.PASSWORD, self.daemon.output())
        port = harness.free_port()
        r = subprocess.run([CLIENT, "-P", str(port), "status"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 5)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertIn("cannot connect", r.stderr)

    def test_password_file_must_be_private(self):
        fd, path = tempfile.mkstemp()
        self.addCleanup(os.unlink, path)
        os.write(fd, (self.PASSWORD + "\n").encode())
        os.close(fd)
        os.chmod(path, 0o644)
        rc, out, err = self.run_client("status", "-u", "alice", "--password-file", path)
        self.assertEqual(rc, 8, err)
        os.chmod(path, 0o600)
        rc, out, err = self.run_client("status", "-u", "alice", "--password-file", path)
        self.assertEqual(rc, 0, err)

    def test_ctrl_c_while_waiting_for_the_medium_frees_the_writer(self):
        for d in ("cd0", "dvd1"):
            self.inst.simdrive("autoload", d, "off")
            self.inst.simdrive("eject", d)
        waits = self.daemon.output().count("writer reserved - waiting for CD")
        p = subprocess.Popen([CLIENT, "-P", str(self.daemon.port), "burn", self.src, "--plain"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 60
        while self.daemon.output().count("writer reserved - waiting for CD") == waits and time.time() < deadline:
            time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130, out + err)
        self.assertIn("reservation cancelled", err)
        self.assertIn("Cancelling", out)
        # Free again: the next job gets a writer at once.
        self.inst.simdrive("autoload", "cd0", "CD-RW")
        self.inst.simdrive("autoload", "dvd1", "CD-RW")
        rc, out, err = self.run_client("blank", "fast", "--medium", "CD-RW")
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn("rank", out)

    def test_audio_cd_with_cd_text(self):
        d = tempfile.mkdtemp(prefix="vd-client-audio-")
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        paths = []
        for n, frames in ((1, 44100), (2, 22050)):
            p = os.path.join(d, "song%d.wav" % n)
            with wave.open(p, "wb") as w:
                w.setnchannels(2)
                w.setsampwidth(2)
                w.setframerate(44100)
                w.writeframes(bytes((i * 7 + n) % 256 for i in range(frames * 4)))
            paths.append(p)
        for drv in ("cd0", "dvd1"):
            self.inst.simdrive("autoload", drv, "CD-R")
            self.inst.simdrive("eject", drv)
        rc, out, err = self.run_client("burn", *paths, "--title", "Blue Album", "--performer", "The Band",
                                       "--track-title", "First Song", "--yes")
        self.assertEqual(rc, 0, out + err)
        drive = max(("cd0", "dvd1"), key=lambda x: int(self.inst.drive_state(x).get("tracks", "0")))
        state = self.inst.drive_state(drive)
        kinds = [t[2] for t in burnfarm.tracks(state)]
        self.assertEqual(kinds, ["audio", "audio"], state)
        self.assertEqual(state.get("text.title.0"), "Blue Album", state)
        self.assertEqual(state.get("text.title.1"), "First Song", state)
        self.assertEqual(state.get("text.title.2"), "song2", state)
        self.assertEqual(state.get("text.performer.2"), "The Band", state)
        # The samples: the first track's raw data is the WAV's frames.
        with wave.open(paths[0]) as w:
            frames = w.readframes(w.getnframes())
        with open(os.path.join(self.inst.farm, drive, "track01.cdda"), "rb") as f:
            self.assertEqual(f.read()[:len(frames)], frames)

    def test_image_equals_the_folder_placeholders_included(self):
        out_iso = os.path.join(tempfile.mkdtemp(prefix="vd-client-iso-"), "x.iso")
        self.addCleanup(subprocess.run, ["rm", "-rf", os.path.dirname(out_iso)])
        rc, out, err = self.run_client("image", self.src, "-o", out_iso)
        self.assertEqual(rc, 0, out + err)
        files = burnfarm.iso_files(out_iso)
        for rel, data in self.files.items():
            # (iso_files reads the listing as Latin-1: the UTF-8 bytes of the name)
            self.assertEqual(files.get("/" + rel.encode().decode("latin-1")), len(data), sorted(files))
            self.assertEqual(burnfarm.iso_extract(out_iso, "/" + rel), data, rel)
        # The big file travelled as a placeholder, not as data.
        self.assertIn("putDummy", self.daemon.output())


if __name__ == "__main__":
    unittest.main()
