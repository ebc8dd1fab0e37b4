"""Audio tracks uploaded with putTrack and linked with linkTrack.

MP3 and Ogg files made here with lame and oggenc, and a 48 kHz WAV, are
uploaded; the session must then hold CD-format WAV files (44 100 Hz, 16 bit,
stereo) whose headers give the true lengths. A WAV that already has the CD
format and is linked from the export directory stays a symbolic link.
"""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import burnenv
import harness

TOOLS = ("sox", "lame", "oggenc", "mpg123", "ogg123", "soxi")
MISSING = [t for t in TOOLS if not shutil.which(t)] + burnenv.missing_programs()


def make_fixtures(d):
    wav44 = os.path.join(d, "cd.wav")
    wav48 = os.path.join(d, "dat.wav")
    mp3 = os.path.join(d, "a.mp3")
    ogg = os.path.join(d, "b.ogg")
    subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav44, "synth", "2", "sine", "440"],
                   check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-b", "16", "-c", "2", wav48, "synth", "1.5", "sine", "660"],
                   check=True)
    subprocess.run(["lame", "--quiet", "-b", "128", wav44, mp3], check=True)
    subprocess.run(["oggenc", "--quiet", "-o", ogg, wav44], check=True)
    return wav44, wav48, mp3, ogg


def wav_header(path):
    with open(path, "rb") as f:
        h = f.read(44)
    riff, riff_len, wave, fmt, fmt_len, tag, channels, rate, byte_rate, align, bits, data, data_len = \
        struct.unpack("<4sI4s4sIHHIIHH4sI", h)
    return {"riff": riff, "riff_len": riff_len, "wave": wave, "channels": channels, "rate": rate,
            "bits": bits, "data": data, "data_len": data_len}


def soxi(path, flag):
    return subprocess.run(["soxi", flag, path], check=True, capture_output=True, text=True).stdout.strip()


@unittest.skipIf(MISSING, "tools missing: %s" % " ".join(MISSING))
class Tracks(harness.DaemonTestCase):
    CONFIG = {"anonymousUse": "on", "audioCDSupport": "on", "MP3decoding": "on", "oggDecoding": "on"}

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, cls.CONFIG)
        cls.fixtures = tempfile.mkdtemp(prefix="vd-tracks-")
        cls.wav44, cls.wav48, cls.mp3, cls.ogg = make_fixtures(cls.fixtures)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        shutil.rmtree(cls.fixtures, ignore_errors=True)

    def session_dir(self, c):
        """The open session of client c: anonymous sessions are named by
        the connection number, so ask the daemon through openSession's
        counters and find the directory holding that many tracks."""
        spool = self.daemon.path("spool")
        dirs = [os.path.join(spool, e) for e in os.listdir(spool)]
        dirs = [d for d in dirs if os.path.isdir(d) and any(n.startswith("track") for n in os.listdir(d))]
        self.assertTrue(dirs, os.listdir(spool))
        return max(dirs, key=os.path.getmtime)

    def put_track(self, c, kind, path):
        with open(path, "rb") as f:
            data = f.read()
        c.send("putTrack %s %d\n" % (kind, len(data)))
        c.send(data)
        self.assertEqual(c.read_reply(timeout=120)[1], "OK file stored", kind)

    def assert_cd_wav(self, path):
        self.assertFalse(os.path.islink(path), path)
        h = wav_header(path)
        size = os.path.getsize(path)
        self.assertEqual((h["riff"], h["wave"], h["data"]), (b"RIFF", b"WAVE", b"data"))
        self.assertEqual((h["rate"], h["bits"], h["channels"]), (44100, 16, 2))
        self.assertEqual(h["data_len"], size - 44, path)
        self.assertEqual(h["riff_len"], size - 8, path)
        # sox reads it the same way.
        self.assertEqual(soxi(path, "-r"), "44100")
        self.assertEqual(soxi(path, "-b"), "16")
        self.assertEqual(soxi(path, "-c"), "2")
        return h

    def test_mp3_ogg_and_48k_wav_become_cd_wav(self):
        c = self.connect()
        self.assertEqual(c.command("newSession audio1")[1], "OK ")
        self.put_track(c, "mp3", self.mp3)
        self.put_track(c, "ogg", self.ogg)
        self.put_track(c, "wav", self.wav48)
        # A track's header is written when the next track starts.
        self.put_track(c, "wav", self.wav44)
        d = self.session_dir(c)
        names = sorted(n for n in os.listdir(d) if n.startswith("track"))
        self.assertEqual(names[:3], ["track001.wav", "track002.wav", "track003.wav"], names)
        for n in names[:3]:
            h = self.assert_cd_wav(os.path.join(d, n))
            self.assertGreater(h["data_len"], 44100 * 4)  # at least a second of sound
        # 1.5 s at 48 kHz become 1.5 s at 44.1 kHz (give the resampler a frame or two).
        frames = wav_header(os.path.join(d, "track003.wav"))["data_len"] // 4
        self.assertLess(abs(frames - 66150), 64, frames)

    def test_cd_format_wav_linked_stays_a_link(self):
        export = self.daemon.path("export")
        shutil.copy(self.wav44, os.path.join(export, "song.wav"))
        shutil.copy(self.wav48, os.path.join(export, "dat.wav"))
        c = self.connect()
        self.assertEqual(c.command("newSession audio2")[1], "OK ")
        self.assertEqual(c.command("linkTrack song.wav wav", timeout=60)[1], "OK track linked")
        self.assertEqual(c.command("linkTrack dat.wav wav", timeout=60)[1], "OK track linked")
        self.assertEqual(c.command("linkTrack missing.wav wav")[1],
                         "ERR Track missing.wav does not exist on the server")
        self.put_track(c, "wav", self.wav44)  # closes the conversion of dat.wav
        d = self.session_dir(c)
        tracks = sorted(n for n in os.listdir(d) if n.startswith("track"))
        linked = os.path.join(d, tracks[0])
        self.assertTrue(os.path.islink(linked), tracks)
        self.assertEqual(os.path.realpath(linked), os.path.realpath(os.path.join(export, "song.wav")))
        # A 48 kHz file cannot be linked as it is: it is converted instead.
        self.assert_cd_wav(os.path.join(d, tracks[1]))


if __name__ == "__main__":
    unittest.main()
