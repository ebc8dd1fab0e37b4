"""With showUsers off, a job that waits for its medium shows neither its
user, nor the client's address, nor the disc's volume name on
/status.json, /status.html and /jobs.html (the real pages of http/)."""

import json
import os
import re
import shutil
import unittest

import burnfarm
import webtools

USER = "carol-the-client"
VOLUME = "TAXES_2027"


class HiddenUsers(burnfarm.BurnTestCase):
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "1", "showUsers": "off"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        http = cls.daemon.path("http")
        shutil.rmtree(http)
        shutil.copytree(os.path.join(webtools.source_dir(), "http"), http)

    def get(self, target):
        status, _, body = webtools.get(self.daemon.port, target)
        self.assertIn(" 200 ", status, target)
        return body.decode("utf-8")

    def test_waiting_job_shows_no_user_address_or_volume(self):
        c = self.connect()
        self.ok(c, "user %s" % USER)
        self.ok(c, "newSession")
        self.put_file(c, "a.txt", b"abc")
        self.ok(c, "setVolumeID " + VOLUME)
        c.send("burnSession\n")
        for _ in range(200):
            line = c.read_line(timeout=60)
            self.assertIsNotNone(line)
            if line == "HINT writer reserved":
                break
        self.addCleanup(c.send, "cancel\n")

        doc = json.loads(self.get("/status.json"))
        jobs = [j for j in doc["jobs"] if j["end"] is None]
        self.assertEqual(len(jobs), 1, doc["jobs"])
        self.assertEqual((jobs[0]["user"], jobs[0]["host"], jobs[0]["volume"]), ("anonymous", "", ""), jobs[0])
        for target in ("/status.json", "/status.html", "/jobs.html"):
            with self.subTest(page=target):
                body = self.get(target)
                self.assertNotIn(USER, body)
                self.assertNotIn(VOLUME, body)
                if target != "/status.json":
                    table = re.search(r'<table class="data" id="jobs">.*?</table>', body, re.S)
                    self.assertIsNotNone(table, body)
                    self.assertIn("anonymous", table.group(0))
                    self.assertNotIn("127.0.0.1", table.group(0))


if __name__ == "__main__":
    unittest.main()
