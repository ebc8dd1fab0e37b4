"""The burn history cannot be forged by a client: whatever text a client
gives as its system, user name or project texts, each is one field of its
line in the statistics files, and the status page of a daemon started on
these files shows the real burn only."""

import re
import unittest

import burnfarm
import webtools
from burnfarm import BurnTestCase

# Words that would read as a written session of a terabyte if they reached
# the "sessions" file as separate fields (and, after a line end, as a line).
FORGED = "x 00:00:00 00:00:00 1099511627776000 S OK forged by client"
FILES = {"real/data.bin": bytes(range(256)) * 64}


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class ForgedHistory(BurnTestCase):
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "askForProjectInfo": "on", "showUsers": "on"}

    def test_client_texts_stay_single_fields(self):
        cases = [
            # protocol, system, user, project texts (as sent)
            (1, burnfarm.encode(FORGED), "noID " + burnfarm.encode("tester"),
             " ".join(burnfarm.encode(p) for p in ("from me", FORGED, "label", "contents"))),
            (4, "a%0A20040307%2009:05:01%20" + FORGED.replace(" ", "%20"), "noID bob%0D%0Amore",
             "from to%0Ax%2000:00:00%201099511627776000 label %09tab"),
        ]
        before = len(self.stat_lines("sessions"))
        for protocol, system, user, project in cases:
            with self.subTest(protocol=protocol):
                self.sim("eject", "cd0")
                c = self.connect()
                self.ok(c, "setProtocol %d" % protocol)
                self.ok(c, "system " + system)
                self.ok(c, "user " + user)
                self.ok(c, "newSession")
                for path, data in FILES.items():
                    self.put_file(c, path, data)
                self.ok(c, "setMedium CD-R")
                self.ok(c, "setProjectInfo " + project)
                lines, final = self.job(c, "burnSession", self.inserting("cd0", "CD-R"))
                self.assertEqual(final, "OK cdrecord success", lines[-20:])
                c.close()

        sessions = self.stat_lines("sessions")[before:]
        self.assertEqual(len(sessions), len(cases), sessions)
        for line in sessions:
            words = line[:-1].split()
            # date, time, user, two durations, bytes, letters, result, four project texts
            self.assertEqual(len(words), 12, line)
            self.assertLess(int(words[5]), 10 * 1024 * 1024, line)
            self.assertEqual(words[6:8], ["S", "OK"], line)
            self.assertTrue(line.endswith("\n") and "\r" not in line, line)

        # A daemon started on this file rebuilds its history from it.
        web = webtools.WebDaemon(sessions="".join(self.stat_lines("sessions")),
                                 config={"askForProjectInfo": "on", "showUsers": "on"}, status_port=False)
        web.start_for(type(self))
        status, _, body = webtools.get(web.port, "/status.html")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        page = body.decode("utf-8", "replace")
        history = page[page.index('id="sessions"'):]
        rows = [re.findall(r"<td[^>]*>(.*?)</td>", row)
                for row in re.findall(r"<tr><td.*?</tr>", history, re.S)]
        self.assertEqual(len(rows), len(self.stat_lines("sessions")), rows)
        for cells in rows:
            # No, date, time, user, size, result and the four project texts
            self.assertEqual(len(cells), 10, cells)
            self.assertRegex(cells[4], r"^\d+ [KM]B$", cells)
            self.assertTrue(cells[4].endswith(" KB") or int(cells[4].split()[0]) < 10, cells)
            self.assertEqual(cells[5], "OK", cells)
        self.assertIsNotNone(re.search(r"GB written</td>\s*<td[^>]*>0</td>\s*<td[^>]*>0</td>", page),
                             page[page.find('id="statistics"'):][:2000])

if __name__ == "__main__":
    unittest.main()
