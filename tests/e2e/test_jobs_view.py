"""The jobs view, /status.json and /metrics while two burns run in parallel
on two writers and a third job waits in the queue; afterwards a failed and
a cancelled job stay listed with their reasons."""

import json
import os
import re
import shutil
import threading
import time
import unittest

import webtools
from burnfarm import BurnTestCase



def schema():
    """The JSON schema block of docs/status-json.md."""
    with open(os.path.join(webtools.source_dir(), "docs", "status-json.md")) as f:
        text = f.read()
    return json.loads(re.search(r"```json\n(.*?)\n```", text, re.S).group(1))


def who(job):
    """The test's user name in a job's user text (the user command's name
    sits between the other fields the client gives)."""
    for name in ("alice", "bob", "carol", "dave"):
        if name in job["user"]:
            return name
    return job["user"]


def validate(document):
    try:
        import jsonschema
    except ImportError:
        raise unittest.SkipTest("python3-jsonschema is not installed (scripts/deps.sh installs it)")
    jsonschema.validate(document, schema())


class JobsDuringParallelBurns(BurnTestCase):
    FARM = ("--writer", "cd", "--writer", "dvd", "--reader")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "showUsers": "on"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # the real pages, served from the daemon's own web directory
        http = cls.daemon.path("http")
        shutil.rmtree(http)
        shutil.copytree(os.path.join(webtools.source_dir(), "http"), http)

    def get(self, target):
        status, headers, body = webtools.get(self.daemon.port, target)
        self.assertIn(" 200 ", status, target)
        return headers, body.decode("utf-8")

    def status(self):
        headers, body = self.get("/status.json")
        document = json.loads(body)
        validate(document)
        return document

    def test_parallel_queued_failed_and_cancelled(self):
        for drive in ("cd0", "dvd1"):
            self.sim("eject", drive)
            self.sim("autoload", drive, "CD-R")
        self.sim("pace", "real")
        self.addCleanup(self.sim, "pace", "instant")
        data = os.urandom(6 << 20)
        results = {}
        threads = []
        for user in ("alice", "bob"):
            t = threading.Thread(target=self.burn_autoloaded, args=(user, data, results, user))
            t.start()
            threads.append(t)
        # both writers busy with their own job
        deadline = time.time() + 60
        busy = None
        while time.time() < deadline:
            doc = self.status()
            phases = {who(j): (j["phase"], j["percent"]) for j in doc["jobs"] if j["end"] is None}
            # well into the write, so that the screens show progress
            if all(phases.get(u, ("", 0))[0] == "writing" and phases[u][1] >= 10
                   for u in ("alice", "bob")):
                busy = doc
                break
            time.sleep(0.2)
        self.assertIsNotNone(busy, "never saw both jobs writing: %r" % phases)
        writers = {who(j): j["writers"] for j in busy["jobs"] if j["end"] is None}
        self.assertEqual(len(writers["alice"]), 1)
        self.assertEqual(len(writers["bob"]), 1)
        self.assertNotEqual(writers["alice"], writers["bob"])
        # the reader is listed as a drive that does not write
        reader = [w for w in busy["writers"] if not w["writes"]]
        self.assertEqual([w["type"] for w in reader], ["-"])
        self.assertNotIn(reader[0]["number"], writers["alice"] + writers["bob"])

        # a third job waits for either writer
        carol = self.connect()
        self.ok(carol, "user carol")
        self.ok(carol, "newSession")
        self.put_file(carol, "carol.bin", b"c" * 4096)
        self.ok(carol, "setMedium CD-R")
        carol.send("burnSession\n")
        while True:
            line = carol.read_line(timeout=30)
            self.assertIsNotNone(line)
            if line.startswith("HINT rank"):
                break
        doc = self.status()
        queued = [j for j in doc["jobs"] if who(j) == "carol" and j["end"] is None]
        self.assertEqual(len(queued), 1, doc["jobs"])
        self.assertEqual(queued[0]["phase"], "queued")
        self.assertEqual(queued[0]["rank"], int(line.split()[-1]))
        for q in doc["queues"]:
            if q["writer"] in writers["alice"] + writers["bob"]:
                self.assertIn(queued[0]["id"], q["jobs"])
            else:
                self.assertNotIn(queued[0]["id"], q["jobs"])  # the reader
        _, view = self.get("/jobs.html")
        self.assertRegex(view, r"carol.*queued</i18n>, <i18n>rank</i18n> %d|carol.*queued, rank %d"
                         % (queued[0]["rank"], queued[0]["rank"]))
        _, page = self.get("/status.html")
        self.assertIn('id="jobs"', page)
        self.assertIn('id="writers"', page)
        self.screens()

        carol.send("cancel\n")
        final = None
        while final is None:
            line = carol.read_line(timeout=60)
            self.assertIsNotNone(line)
            if line.startswith("OK ") or line.startswith("ERR "):
                final = line
        self.assertEqual(final, "ERR waiting for writer cancelled")
        for t in threads:
            t.join(120)
        self.assertEqual(results["alice"][1], "OK cdrecord success")
        self.assertEqual(results["bob"][1], "OK cdrecord success")

        # a job no writer can take fails at once
        dave = self.data_session({"d.bin": b"d" * 10000}, "user dave", "setMedium DVD+R", "setSpeed 8")
        _, failed = self.job(dave, "burnSession")
        self.assertEqual(failed, "ERR No 8x DVD+R writer available!")

        doc = self.status()
        ended = {who(j): j for j in doc["jobs"] if j["end"] is not None}
        self.assertEqual(ended["alice"]["phase"], "done")
        self.assertEqual(ended["carol"]["phase"], "cancelled")
        self.assertEqual(ended["carol"]["reason"], "waiting for writer cancelled")
        self.assertEqual(ended["dave"]["phase"], "failed")
        self.assertEqual(ended["dave"]["reason"], "No 8x DVD+R writer available!")
        self.assertEqual(ended["dave"]["totalKB"], 10000 // 1024)
        self.assertEqual(doc["statistics"]["jobsCancelled"], 1)
        self.assertEqual(doc["statistics"]["jobsFailed"], 1)
        self.assertEqual(doc["statistics"]["jobsDone"], 2)
        _, view = self.get("/jobs.html")
        self.assertIn("waiting for writer cancelled", view)
        self.assertIn("No 8x DVD+R writer available!", view)
        self.metrics(doc, len(data))

    def burn_autoloaded(self, user, data, results, key):
        c = self.connect()
        self.ok(c, "user %s" % user)
        self.ok(c, "newSession")
        self.put_file(c, "%s.bin" % user, data)
        self.ok(c, "setMedium CD-R")
        results[key] = self.job(c, "burnSession", timeout=120)

    def metrics(self, doc, size):
        try:
            from prometheus_client.parser import text_string_to_metric_families
        except ImportError:
            self.skipTest("python3-prometheus-client is not installed (scripts/deps.sh installs it)")
        headers, text = self.get("/metrics")
        self.assertTrue(headers.get("Content-Type", "").startswith("text/plain"), headers)
        samples = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        self.assertEqual(samples[("vidivovad_jobs_total", (("result", "done"),))], 2)
        self.assertEqual(samples[("vidivovad_jobs_total", (("result", "failed"),))], 1)
        self.assertEqual(samples[("vidivovad_jobs_total", (("result", "cancelled"),))], 1)
        # two discs of the file's size at least (the image adds its tables)
        self.assertGreaterEqual(samples[("vidivovad_written_bytes_total", ())], 2 * size)
        self.assertEqual(samples[("vidivovad_written_bytes_total", ())], doc["statistics"]["bytesWritten"])
        for q in doc["queues"]:
            self.assertEqual(samples[("vidivovad_queue_length", (("writer", str(q["writer"])),))], 0)
        self.assertIn(("vidivovad_reload_errors_total", ()), samples)

    def screens(self):
        if webtools.chromium_path() is None:
            return
        screens = webtools.artifact_dir("jobs-screenshots")
        for page, name in (("/status.html", "status-parallel.png"), ("/jobs.html", "jobs-parallel.png")):
            webtools.run_browser("http://127.0.0.1:%d%s" % (self.daemon.port, page),
                                 screenshot=os.path.join(screens, name), timeout=60)


if __name__ == "__main__":
    unittest.main()
