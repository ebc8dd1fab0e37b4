"""Offline burning and the statistics files.

burnSession --reserveWriterOffline answers at once and then sends nothing,
while the burn goes on and the statistics record its outcome. The lines of
"connects", "sessions" and "CDinfos" are checked field by field: the padded
user name (never cut), the durations, the byte counts, the type letters,
the result and the project texts (askForProjectInfo on).
"""

import os
import re
import time
import unittest

import burnfarm
from burnfarm import BurnTestCase

FILES = {
    "photos/one.jpg": bytes(range(256)) * 40,
    "photos/two.jpg": b"\xff\xd8" + b"x" * 30000,
}
PROJECT = ("Alice Smith", "Bob", "My Label", "holiday photos 2026")

CONNECTS = re.compile(r"^(\d{8} \d\d:\d\d:\d\d) (.{20,}) (\d\d:\d\d:\d\d) (.{10})\n$")
SESSIONS = re.compile(r"^(\d{8} \d\d:\d\d:\d\d) (.{20}) (\d\d:\d\d:\d\d) (\d\d:\d\d:\d\d) (\d+) ([A-Z]+) (\S+)"
                      r"((?: \S+)*)\n$")


def parse_stamp(text):
    return time.mktime(time.strptime(text, "%Y%m%d %H:%M:%S"))


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class OfflineAndStatistics(BurnTestCase):
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "askForProjectInfo": "on"}

    def wait_for_lines(self, name, count, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.stat_lines(name)) >= count:
                return self.stat_lines(name)
            time.sleep(0.2)
        self.fail("%s has fewer than %d lines: %r\n%s" % (name, count, self.stat_lines(name),
                                                          self.daemon.output()[-3000:]))

    def reservations(self):
        return self.daemon.output().count("writer reserved - waiting for CD")

    def test_offline_burn_and_records(self):
        started = time.time() - 1
        self.sim("eject", "cd0")
        sessions_before = len(self.stat_lines("sessions"))
        cdinfos_before = len(self.stat_lines("CDinfos"))
        connects_before = len(self.stat_lines("connects"))
        c = self.connect()
        self.ok(c, "system Linux 6.1")
        self.ok(c, "user noID tester")
        self.ok(c, "newSession")
        for path, data in FILES.items():
            self.put_file(c, path, data)
        self.ok(c, "setMedium CD-R")
        self.ok(c, "setSpeed 4")
        self.ok(c, "setProjectInfo " + " ".join(burnfarm.encode(p) for p in PROJECT))
        reserved = self.reservations()
        c.send("burnSession --reserveWriterOffline\n")
        self.assertEqual(c.read_line(), "OK reserving and burning offline")
        # The user inserts the disc once the daemon waits for it; the client hears nothing.
        deadline = time.time() + 30
        while self.reservations() == reserved and time.time() < deadline:
            self.assertTrue(c.nothing_within(0.2))
        self.assertGreater(self.reservations(), reserved, self.daemon.output()[-2000:])
        self.sim("insert", "cd0", "CD-R")
        sessions = self.wait_for_lines("sessions", sessions_before + 1)
        self.assertTrue(c.nothing_within(2), "an offline job sends nothing, not even its final reply")
        self.assertIn("cdrecord success", self.daemon.output())

        # The disc holds the session.
        image = self.image("cd0")
        listed = burnfarm.iso_files(image)
        for path, data in FILES.items():
            self.assertEqual(listed.get("/" + path), len(data))

        # sessions: now, user, durations, bytes, letters, result, project texts.
        m = SESSIONS.match(sessions[-1])
        self.assertIsNotNone(m, sessions[-1])
        stamp, user, wait, write, nbytes, letters, result, project = m.groups()
        self.assertGreaterEqual(parse_stamp(stamp), started - 1)
        self.assertLessEqual(parse_stamp(stamp), time.time() + 1)
        self.assertEqual(user, "Linux-tester".ljust(20))
        self.assertRegex(wait, r"^00:00:\d\d$")
        self.assertRegex(write, r"^00:0[01]:\d\d$")
        self.assertEqual((letters, result), ("S", "OK"))
        self.assertEqual(project.split(" ")[1:], [p.replace(" ", "_") for p in PROJECT])
        sectors = int(nbytes) // 2048
        self.assertEqual(int(nbytes) % 2048, 0)
        (start, length, _, _), = burnfarm.tracks(self.state("cd0"))
        self.assertGreaterEqual(sectors, length)
        self.assertLessEqual(sectors, length + 2, "the track and its run-out")

        # CDinfos: the medium's details from the writer's record.
        cdinfos = self.wait_for_lines("CDinfos", cdinfos_before + 1)
        cap = int(self.state("cd0")["capacity"])
        manuf = re.findall(r"Manuf\. index: (\d+)", self.daemon.output())
        self.assertTrue(manuf)
        self.assertEqual(cdinfos[-1], "%-4d %4d %4d %14s %2s %6d %6d %6d %2d %s\n" % (
            int(manuf[-1]), -1, -1, "unknown", "R", cap, cap, cap - sectors, 4, "OK"))

        # connects: written when the connection ends, with the uploaded bytes.
        c.close()
        connects = self.wait_for_lines("connects", connects_before + 1, timeout=20)
        m = CONNECTS.match(connects[-1])
        self.assertIsNotNone(m, connects[-1])
        stamp, user, duration, uploaded = m.groups()
        self.assertEqual(user, "Linux-tester".ljust(20))
        self.assertGreaterEqual(parse_stamp(stamp), started - 1)
        self.assertRegex(duration, r"^00:0[01]:\d\d$")
        self.assertEqual(uploaded, "%10u" % sum(len(d) for d in FILES.values()))

    def test_connects_long_name_is_not_cut(self):
        before = len(self.stat_lines("connects"))
        c = self.connect()
        self.ok(c, "system AVeryLongSystemName")
        self.ok(c, "user 4711 somebody-with-a-long-name")
        self.ok(c, "quit")
        c.close()
        lines = self.wait_for_lines("connects", before + 1, timeout=20)
        name = "AVeryLongSystemName-4711-somebody-with-a-long-name"
        self.assertRegex(lines[-1], r"^\d{8} \d\d:\d\d:\d\d %s 00:00:\d\d          0\n$" % re.escape(name))


if __name__ == "__main__":
    unittest.main()
