"""An audio CD from a WAV, an MP3 and an Ogg track.

The fixtures are made here with sox, lame and oggenc; the daemon decodes the
MP3 and Ogg tracks to WAV (MP3decoding and oggDecoding on) and writes the
three tracks onto a CD-R of the farm. The disc then holds three audio tracks
in one session; the WAV track's samples are on the disc unchanged, and each
decoded track plays about as long as its source.
"""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import burnfarm
from burnfarm import BurnTestCase

TOOLS = ("sox", "lame", "oggenc", "mpg123", "ogg123")
MISSING = [t for t in TOOLS if not shutil.which(t)]

SECONDS = {"wav": 3, "mp3": 4, "ogg": 5}
RATE = 44100


def make_fixtures(directory):
    """{kind: (file bytes, pcm bytes of the source)}."""
    out = {}
    for kind, seconds in SECONDS.items():
        wav = os.path.join(directory, "%s-source.wav" % kind)
        # A different tone per track, 16-bit stereo at 44.1 kHz.
        freq = {"wav": 440, "mp3": 660, "ogg": 880}[kind]
        subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "2", wav, "synth", str(seconds), "sine",
                        str(freq), "vol", "0.5"], check=True, capture_output=True)
        if kind == "mp3":
            path = os.path.join(directory, "track.mp3")
            subprocess.run(["lame", "--quiet", "-b", "128", wav, path], check=True, capture_output=True)
        elif kind == "ogg":
            path = os.path.join(directory, "track.ogg")
            subprocess.run(["oggenc", "--quiet", "-q", "4", "-o", path, wav], check=True, capture_output=True)
        else:
            path = wav
        with open(path, "rb") as f:
            data = f.read()
        with open(wav, "rb") as f:
            pcm = wav_samples(f.read())
        out[kind] = (data, pcm)
    return out


def wav_samples(data):
    """The sample bytes of a canonical WAV file (its data chunk)."""
    pos = 12
    while pos + 8 <= len(data):
        ident, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if ident == b"data":
            return data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


@unittest.skipIf(MISSING, "missing audio tools: %s" % " ".join(MISSING))
class AudioCD(BurnTestCase):
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "audioCDSupport": "on", "MP3decoding": "on",
              "oggDecoding": "on"}

    @classmethod
    def setUpClass(cls):
        cls.fixture_dir = tempfile.mkdtemp(prefix="vd-audio-")
        cls.fixtures = make_fixtures(cls.fixture_dir)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.fixture_dir, ignore_errors=True)

    def test_three_formats(self):
        c = self.connect()
        self.ok(c, "newSession")
        for kind in ("wav", "mp3", "ogg"):
            self.put_track(c, kind, self.fixtures[kind][0])
        self.ok(c, "setMedium CD-R")
        self.ok(c, "setDAO")
        self.sim("eject", "cd0")
        lines, final = self.job(c, "burnSession", self.inserting("cd0", "CD-R"))
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        state = self.state("cd0")
        steps = self.steps(lines)
        cap = int(state["capacity"])
        self.assertEqual(steps[:5], burnfarm.reservation_lines(1, state, 2) + [
            "HINT writer reserved", "HINT Medium detected. Reading TOC...", "HINT CD detected"])
        rest = steps[5:]
        self.assertEqual(rest[0], "HINT cdrecord started", steps)
        self.assertRegex(rest[1], r"^HINT capacity %d %d \d+$" % (cap * 2, cap * 2))
        self.assertEqual(rest[2:], ["HINT fixating", "HINT CD was closed"])
        self.assertNotIn("HINT making image", steps)
        self.assertTrue(self.stat_lines("sessions")[-1].endswith(" A OK\n"), self.stat_lines("sessions"))

        # The disc: three audio tracks in one closed session.
        t = burnfarm.tracks(state)
        self.assertEqual([(kind, session) for _, _, kind, session in t], [("audio", 1)] * 3, t)
        self.assertEqual(state["closed"], "1")
        farm_drive = os.path.dirname(self.image("cd0"))
        for n, kind in enumerate(("wav", "mp3", "ogg"), start=1):
            with open(os.path.join(farm_drive, "track%02d.cdda" % n), "rb") as f:
                samples = f.read()
            pcm = self.fixtures[kind][1]
            self.assertEqual(len(samples) % 2352, 0, "whole CD sectors (-pad)")
            # Sectors on the disc as the tool announced them: 2352 bytes each.
            self.assertEqual(t[n - 1][1] * 2352, len(samples), (kind, t[n - 1]))
            if kind == "wav":
                self.assertEqual(samples[:len(pcm)], pcm, "the WAV samples are written unchanged")
                self.assertEqual(samples[len(pcm):], b"\0" * (len(samples) - len(pcm)))
            else:
                # A decoder adds at most a frame or two of padding.
                seconds = len(samples) / (RATE * 4)
                self.assertAlmostEqual(seconds, SECONDS[kind], delta=0.3, msg=kind)
                self.assertGreater(max(samples[RATE * 4:RATE * 4 + 4096]), 0, "%s decoded to silence" % kind)


if __name__ == "__main__":
    unittest.main()
