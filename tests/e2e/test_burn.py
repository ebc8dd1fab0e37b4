"""Burning in simulation: a data CD with the exact client lines, the disc
holding the uploaded files and the statistics lines; three copies on two
writers in parallel; the wait for a medium (timeout and cancel)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import burnenv
import harness
from harness import statistics
import webtools

ISOINFO = shutil.which("isoinfo")
MISSING = burnenv.missing_programs()

FILES = {
    "a.txt": b"hello disc\n",
    "dir/b.bin": bytes(range(256)) * 33,
    "dir/sub/c.txt": b"c" * 5000,
}


def upload(tc, c):
    tc.assertEqual(c.command("newSession")[1], "OK ")
    for path, data in FILES.items():
        c.send("putFile %s %d 644 1100000000\n" % (path, len(data)))
        c.send(data)
        tc.assertEqual(c.read_reply()[1], "OK file stored", path)


def read_until_final(c, timeout=120):
    lines = []
    while True:
        line = c.read_line(timeout)
        if line is None:
            raise AssertionError("connection ended after %r" % lines[-20:])
        lines.append(line)
        if line.startswith("OK ") or line.startswith("ERR "):
            return lines


def assert_in_order(tc, lines, expected):
    """Each expected line (exact text or compiled pattern) appears in order."""
    pos = 0
    for e in expected:
        while pos < len(lines):
            line = lines[pos]
            pos += 1
            if (e.match(line) if hasattr(e, "match") else line == e):
                break
        else:
            tc.fail("%r not found in order in %r" % (getattr(e, "pattern", e), lines))


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class DataCD(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "ejectOnReservation": "off"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def connect(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        return c

    @unittest.skipUnless(ISOINFO, "isoinfo is not installed")
    def test_data_cd(self):
        self.inst.simdrive("insert", "cd0", "CD-R", "--blank")
        c = self.connect()
        upload(self, c)
        before = len(statistics(self.daemon, "sessions"))
        c.send("burnSession\n")
        lines = read_until_final(c)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        assert_in_order(self, lines, [
            re.compile(r"^INFO .*No\. 1 \(VIDISIM CD-RW CW-4824 1\.00\).* 10 minutes"),
            "HINT writer reserved",
            "HINT CD detected",
            "HINT making image",
            "HINT image ready",
            "HINT cdrecord started",
            re.compile(r"^HINT (percentDone \d+|Track 01: \d+ of \d+)"),
            "OK cdrecord success",
        ])
        # The reservation message comes before the writer-reserved hint.
        first_info = next(i for i, l in enumerate(lines) if l.startswith("INFO "))
        self.assertLess(first_info, lines.index("HINT writer reserved"))

        # The disc holds an ISO 9660 volume with the uploaded files.
        image = self.inst.disc_image("cd0")
        listed = subprocess.run([ISOINFO, "-R", "-f", "-i", image], stdout=subprocess.PIPE,
                                check=True).stdout.decode().split()
        for path, data in FILES.items():
            self.assertIn("/" + path, listed)
            got = subprocess.run([ISOINFO, "-R", "-i", image, "-x", "/" + path],
                                 stdout=subprocess.PIPE, check=True).stdout
            self.assertEqual(got, data, path)

        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(len(sessions), before + 1, sessions)
        words = sessions[-1].split()
        self.assertRegex(" ".join(words[:2]), r"^\d{8} \d\d:\d\d:\d\d$")
        self.assertEqual(words[2], "unknown")
        self.assertRegex(words[3], r"^\d\d:\d\d:\d\d$")
        self.assertRegex(words[4], r"^\d\d:\d\d:\d\d$")
        state = self.inst.drive_state("cd0")
        sectors = int(state["track1"].split(",")[1])
        # the written size from the medium counters: at least the track
        self.assertGreaterEqual(int(words[5]), sectors * 2048)
        self.assertEqual(int(words[5]) % 2048, 0)
        self.assertEqual(words[6:], ["S", "OK"])
        cdinfos = statistics(self.daemon, "CDinfos")
        self.assertEqual(len(cdinfos), before + 1, cdinfos)
        self.assertRegex(cdinfos[-1], r"^-?\d+ +-1 +-1 +unknown +R +\d+ +\d+ +\d+ +\d+ OK$")
        # The writer is free again: the next command is answered.
        self.assertEqual(c.command("noop")[1], "OK ")
        self.assertEqual(state["closed"], "1")
        self.assertEqual(state["tray"], "open")  # ejected on done

    def test_empty_session_and_no_session(self):
        c = self.connect()
        self.assertEqual(c.command("burnSession")[1], "ERR no open session")
        self.assertEqual(c.command("newSession")[1], "OK ")
        self.assertEqual(c.command("burnSession")[1], "ERR empty session")
        self.assertEqual(c.command("setSpeed 8")[1], "OK ")
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile x 1 644 0\nx")
        self.assertEqual(c.read_reply()[1], "OK file stored")
        self.assertEqual(c.command("setMedium DVD+RW")[1], "ERR No DVD+RW writer available!")

    def test_accept_empty_cd_during_the_wait(self):
        self.inst.simdrive("insert", "cd0", "CD-R", "--blank")
        c = self.connect()
        upload(self, c)
        self.assertEqual(c.command("setRejectEmptyCD")[1], "OK ")
        c.send("burnSession\n")
        lines = []
        while "HINT writer reserved" not in lines:
            line = c.read_line(60)
            self.assertIsNotNone(line)
            lines.append(line)
        # The blank medium is refused and ejected; the answer closes the
        # tray, the medium is examined again and the burn goes on.
        deadline = time.time() + 20
        while self.inst.drive_state("cd0")["tray"] != "open" and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.inst.drive_state("cd0")["tray"], "open")
        c.send("setAcceptEmptyCD\n")
        lines += read_until_final(c)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertIn("HINT CD detected", lines)
        self.assertEqual(c.command("noop")[1], "OK ")


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class ParallelCopies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd", "--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def test_three_copies_on_two_writers(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        upload(self, c)
        self.assertEqual(c.command("setCopies 3")[1], "OK ")
        c.send("burnSession\n")
        # Both shares hold their writer before any medium comes; with blanks
        # at hand at once the handler's share could write every copy before
        # the worker had its writer.
        deadline = time.time() + 60
        while True:
            status, _, body = webtools.get(self.daemon.port, "/status.json")
            self.assertIn(" 200 ", status)
            activities = [w["activity"] for w in json.loads(body.decode("utf-8"))["writers"]]
            if activities == ["waiting for medium"] * 2:
                break
            self.assertLess(time.time(), deadline, activities)
            time.sleep(0.2)
        for drive in ("cd0", "cd1"):
            self.inst.simdrive("insert", drive, "CD-R")
            self.inst.simdrive("autoload", drive, "CD-R")  # the third copy's blank
        # A written disc stays in its drive until it is taken out: once two copies
        # are done, the user takes the written discs out of the open trays, and the
        # autoload user puts the third copy's blank in.
        deadline = time.time() + 120
        while True:
            states = [self.inst.drive_state(d) for d in ("cd0", "cd1")]
            done = [d for d, st in zip(("cd0", "cd1"), states)
                    if st["tray"] == "open" and st.get("tracks", "0") != "0"]
            if len(statistics(self.daemon, "sessions")) >= 2 and done:
                break
            self.assertLess(time.time(), deadline, (states, statistics(self.daemon, "sessions")))
            time.sleep(0.2)
        for drive in done:
            self.inst.simdrive("eject", drive)
        lines = read_until_final(c, timeout=300)
        self.assertEqual(lines[-1], "OK cdrecord success", lines[-30:])
        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(len(sessions), 3, sessions)
        for s in sessions:
            self.assertEqual(s.split()[6:], ["S", "OK"])
        self.assertEqual(len(statistics(self.daemon, "CDinfos")), 3)
        out = self.daemon.output()
        for n in (1, 2, 3):
            self.assertIn("cdrecord success (copy %d)" % n, out)
        # Both writers wrote: the handler's share and one worker's.
        workers = re.findall(r"worker (\d+) ready", out)
        self.assertEqual(len(workers), 1, workers)
        self.assertEqual(int(workers[0]) % 100, 1)
        devices = set(re.findall(r'"dev=([^"]+)"', out))
        self.assertGreaterEqual(len(devices), 2, devices)


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class DVDCopies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "dvd"))
        cls.inst.simdrive("blank-append", "write")
        cls.inst.simdrive("autoload", "dvd0", "DVD+R")
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def test_two_copies_in_one_writer(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        upload(self, c)
        self.assertEqual(c.command("setMedium DVD+R")[1], "OK ")
        self.assertEqual(c.command("setCopies 2")[1], "OK ")
        c.send("burnSession\n")
        # A written disc stays in its drive until it is taken out: the user takes
        # the first copy out when the second asks for its medium.
        lines, reserved = [], 0
        while not lines or not lines[-1].startswith(("OK ", "ERR ")):
            line = c.read_line(300)
            if line is None:
                raise AssertionError("connection ended after %r" % lines[-20:])
            lines.append(line)
            if line == "HINT writer reserved":
                reserved += 1
                if reserved == 2:
                    self.assertNotEqual(self.inst.drive_state("dvd0").get("tracks", "0"), "0")
                    self.inst.simdrive("eject", "dvd0")
        self.assertEqual(lines[-1], "OK cdrecord success", lines[-30:])
        # Each copy asks for its own medium.
        self.assertEqual(lines.count("HINT writer reserved"), 2, lines)
        self.assertEqual(lines.count("HINT CD detected"), 2, lines)
        # Every DVD copy of the writer's share appends a D.
        sessions = statistics(self.daemon, "sessions")
        self.assertEqual([s.split()[6:] for s in sessions], [["SD", "OK"], ["SDD", "OK"]])
        out = self.daemon.output()
        for n in (1, 2):
            self.assertIn("cdrecord success (copy %d)" % n, out)
        self.assertIn("growisofs", out)


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class MediumWait(unittest.TestCase):
    """No medium arrives: the tray stays open and empty."""

    WAIT_FOR_CD = "10"

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "waitForCD": cls.WAIT_FOR_CD})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def session(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        upload(self, c)
        return c


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class MediumWaitTimeout(MediumWait):
    WAIT_FOR_CD = "0"  # the deadline is the moment of the reservation

    def test_reservation_timeout(self):
        c = self.session()
        start = time.time()
        c.send("burnSession\n")
        lines = read_until_final(c, timeout=60)
        self.assertEqual(lines[-1], "ERR reservation timeout", lines)
        self.assertIn("HINT writer reserved", lines)
        self.assertNotIn("HINT CD detected", lines)
        self.assertLess(time.time() - start, 30)
        self.assertEqual(statistics(self.daemon, "sessions"), [])
        # The writer was released and the ID left the queue: a new job
        # reserves it at once (and times out again).
        upload(self, c)
        c.send("burnSession\n")
        lines = read_until_final(c, timeout=60)
        self.assertFalse([l for l in lines if l.startswith("HINT rank")], lines)
        self.assertEqual(lines[-1], "ERR reservation timeout")
        self.assertEqual(c.command("noop")[1], "OK ")


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class MediumWaitCancel(MediumWait):
    def test_cancel_while_waiting(self):
        c = self.session()
        c.send("burnSession\n")
        lines = []
        while "HINT writer reserved" not in lines:
            line = c.read_line(60)
            self.assertIsNotNone(line)
            self.assertFalse(line.startswith("OK ") or line.startswith("ERR "), line)
            lines.append(line)
        c.send("cancel\n")
        lines = read_until_final(c, timeout=60)
        self.assertEqual(lines[-1], "ERR reservation cancelled", lines)
        # The cancel line itself gets no reply; the next command does.
        self.assertEqual(c.command("noop")[1], "OK ")
        self.assertEqual(statistics(self.daemon, "sessions"), [])
        self.assertEqual(self.inst.drive_state("cd0")["tray"], "closed")  # closed again


# Records its arguments and standard input, one file per run.
FAKE_MAIL = """#!/bin/sh
n=$(ls "$MAIL_RECORD" | wc -l)
printf '%s\\n' "$@" > "$MAIL_RECORD/args.$n"
cat > "$MAIL_RECORD/body.$n"
"""


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class FailedWrite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.mails = tempfile.mkdtemp(prefix="vd-mail-")
        cls.inst.add_program("mail", FAKE_MAIL)
        os.environ["MAIL_RECORD"] = cls.mails  # inherited by the daemon
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "anonymousUse": "on", "ejectOnReservation": "off", "askForProjectInfo": "on",
            "eMailOnError": "-oQ/tmp/evil owner@example.org"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        shutil.rmtree(cls.mails, ignore_errors=True)

    def test_failed_write_is_recorded_and_mailed(self):
        self.inst.simdrive("insert", "cd0", "CD-R", "--blank")
        self.inst.simdrive("fail", "cd0", "20")
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        upload(self, c)
        self.assertEqual(c.command(r"setProjectInfo me\_too you label contents")[1], "OK ")
        c.send("burnSession\n")
        lines = read_until_final(c)
        final = lines[-1]
        self.assertTrue(final.startswith("ERR "), lines)
        message = final[4:]
        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(len(sessions), 1, sessions)
        self.assertEqual(sessions[0].split()[6:], ["S", message.replace(" ", "_"),
                                                   "me_too", "you", "label", "contents"])
        cdinfos = statistics(self.daemon, "CDinfos")
        self.assertEqual(len(cdinfos), 1)
        self.assertTrue(cdinfos[0].endswith(" " + message.replace(" ", "_")), cdinfos)
        # One mail, without a shell, the address after the end of options.
        deadline = time.time() + 10
        while not os.listdir(self.mails) and time.time() < deadline:
            time.sleep(0.1)
        with open(os.path.join(self.mails, "args.0")) as f:
            args = f.read().splitlines()
        self.assertEqual(args, ["-s", "CD-Writer-Error", "--", "-oQ/tmp/evil owner@example.org"])
        with open(os.path.join(self.mails, "body.0")) as f:
            body = f.read()
        self.assertRegex(body, r"^\d{8} \d\d:\d\d:\d\d unknown S " + re.escape(message) + "\n$")
        self.assertEqual(c.command("noop")[1], "OK ")


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class OfflineAndBlank(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "ejectOnReservation": "off"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def connect(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        return c

    def test_reserve_writer_offline(self):
        self.inst.simdrive("insert", "cd0", "CD-R", "--blank")
        c = self.connect()
        upload(self, c)
        before = len(statistics(self.daemon, "sessions"))
        c.send("burnSession --reserveWriterOffline\n")
        self.assertEqual(c.read_line(30), "OK reserving and burning offline")
        # Nothing more comes, while the burn goes on and is recorded.
        self.assertTrue(c.nothing_within(3))
        deadline = time.time() + 60
        while len(statistics(self.daemon, "sessions")) == before and time.time() < deadline:
            time.sleep(0.2)
        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(len(sessions), before + 1)
        self.assertEqual(sessions[-1].split()[6:], ["S", "OK"])
        self.assertTrue(c.nothing_within(1))

    def test_blank_rewritable(self):
        self.inst.simdrive("insert", "cd0", "CD-RW", "--written")
        c = self.connect()
        self.assertEqual(c.command("setMedium CD-RW")[1], "OK ")
        before = len(statistics(self.daemon, "sessions"))
        c.send("blank all\n")
        lines = read_until_final(c)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        assert_in_order(self, lines, ["HINT writer reserved", "HINT CD detected",
                                      "HINT cdrecord started", "OK cdrecord success"])
        self.assertIn("blank=all", self.daemon.output())
        self.assertEqual(len(statistics(self.daemon, "sessions")), before)  # no line for blanking
        self.assertEqual(c.command("noop")[1], "OK ")


def wav_bytes(seconds, rate=44100, channels=2):
    import io
    import wave
    buf = io.BytesIO()
    w = wave.open(buf, "wb")
    w.setnchannels(channels)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(bytes((i * 13) % 256 for i in range(rate * channels * 2 * seconds)))
    w.close()
    return buf.getvalue()


@unittest.skipIf(MISSING or not shutil.which("sox"), "simulation programs or sox missing")
class AudioCD(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "ejectOnReservation": "off"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def test_two_tracks(self):
        self.inst.simdrive("insert", "cd0", "CD-R", "--blank")
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        self.assertEqual(c.command("newSession")[1], "OK ")
        for data in (wav_bytes(2), wav_bytes(1, rate=22050, channels=1)):
            c.send("putTrack wav %d\n" % len(data))
            c.send(data)
            self.assertEqual(c.read_reply(timeout=60)[1], "OK file stored")
        c.send("burnSession\n")
        lines = read_until_final(c)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertNotIn("HINT making image", lines)
        self.assertIn("HINT cdrecord started", lines)
        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(sessions[-1].split()[6:], ["A", "OK"])
        state = self.inst.drive_state("cd0")
        self.assertEqual(state["tracks"], "2", state)
        # 2 s of CD audio and 1 s of converted mono 22 kHz: 150 and 75 sectors
        self.assertEqual(state["track1"].split(",")[1:3], ["150", "audio"], state)
        self.assertEqual(state["track2"].split(",")[1:3], ["75", "audio"], state)


@unittest.skipIf(MISSING or not shutil.which("genisoimage"), "simulation programs missing")
class CDCopy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd", "--reader"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "ejectOnReservation": "off"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def test_copy_from_the_reader(self):
        src = os.path.join(self.inst.dir, "master")
        os.makedirs(src)
        with open(os.path.join(src, "m.txt"), "w") as f:
            f.write("master disc\n")
        iso = os.path.join(self.inst.dir, "master.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", iso, src], check=True)
        c = self.daemon.client()
        self.addCleanup(c.close)
        messages, final = c.greeting()
        self.assertEqual(final, "OK connected")
        self.assertIn("HINT copySupport", messages)
        c.send("burnCopy\n")
        lines = []
        while "HINT writer reserved" not in lines:
            line = c.read_line(60)
            self.assertIsNotNone(line)
            self.assertFalse(line.startswith("OK ") or line.startswith("ERR "), lines + [line])
            lines.append(line)
        # The reader is drive No. 1, the writer No. 2 (table order).
        self.assertEqual(lines[0], "INFO Please insert the master CD into the drive No. 1 "
                                   "(VIDISIM DVD-ROM DR-1648 1.00)!")
        self.assertEqual(self.inst.drive_state("reader1")["tray"], "open")
        self.inst.simdrive("insert", "reader1", "CD-ROM", "--image", iso)
        self.inst.simdrive("insert", "cd0", "CD-R", "--blank")
        lines += read_until_final(c)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        assert_in_order(self, lines, ["HINT CD detected", "HINT cdrecord started", "OK cdrecord success"])
        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(sessions[-1].split()[6:], ["C", "OK"])
        with open(self.inst.disc_image("cd0"), "rb") as f, open(iso, "rb") as g:
            master = g.read()
            self.assertEqual(f.read(len(master)), master)
        # The master is ejected at the end.
        self.assertEqual(self.inst.drive_state("reader1")["tray"], "open")
        # Both drives left the queues: another client gets them without
        # waiting for its rank, and can cancel the medium wait.
        d = self.daemon.client()
        self.addCleanup(d.close)
        self.assertEqual(d.greeting()[1], "OK connected")
        d.send("burnCopy\n")
        seen = []
        while "HINT writer reserved" not in seen:
            line = d.read_line(60)
            self.assertIsNotNone(line)
            self.assertFalse(line.startswith("HINT rank") or line.startswith("OK ") or
                             line.startswith("ERR "), seen + [line])
            seen.append(line)
        d.send("cancel\n")
        self.assertEqual(read_until_final(d)[-1], "ERR reservation cancelled")
        self.assertEqual(d.command("noop")[1], "OK ")


if __name__ == "__main__":
    unittest.main()
