"""A browser and a protocol client burn at once on a station with a single
client place: the browser's job takes no place of maxOpenConnections, both
discs are written, and the job's connection is given back after its end."""

import threading
import time
import unittest

import apitools
import burnenv
import burnfarm
import harness

MISSING = burnenv.missing_programs()
PASSWORD = "side-by-side-9"


@unittest.skipIf(MISSING or not burnfarm.ISOINFO,
                 "missing: %s" % " ".join(MISSING + ([] if burnfarm.ISOINFO else ["isoinfo"])))
class SideBySide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd", "--writer", "cd"))
        cls.addClassCleanup(cls.inst.remove)
        accounts = "alice:%s:alice@example.org\n" % harness.salted_hash(PASSWORD)
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "waitForCD": "5", "maxOpenConnections": "1", "ejectOnDone": "off",
            "anonymousUse": "on"}, accounts=accounts)
        cls.addClassCleanup(cls.daemon.stop)

    def test_a_browser_and_a_client_burn_at_once(self):
        for d in ("cd0", "cd1"):
            self.inst.simdrive("autoload", d, "CD-R")
            self.addCleanup(self.inst.simdrive, "autoload", d, "off")
        a = apitools.Api(self.daemon.port)
        self.assertEqual(a.login("alice", PASSWORD).status, 200)
        job = a.new_job("data")
        self.assertEqual(a.put_file(job, "browser.txt", b"from the browser\n" * 1000).status, 201)
        self.assertEqual(a.request("POST", "/api/jobs/%s/burn" % job, {"medium": "CD-R"}).status, 202)
        events = []
        watcher = threading.Thread(target=lambda: events.extend(a.events(job, timeout=120)))
        watcher.start()

        # The single client place is still free for a client program.
        c = self.daemon.client(timeout=120)
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("setProtocol 4")[1], "OK ")
        self.assertEqual(c.command("login alice %s" % PASSWORD)[1], "OK LOGIN completed")
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile client.txt 7 644 1100000000\nclient\n")
        self.assertEqual(c.read_reply()[1], "OK file stored")
        c.send("burnSession\n")
        final = None
        deadline = time.time() + 120
        while time.time() < deadline and final is None:
            line = c.read_line(timeout=120)
            self.assertIsNotNone(line, "the client's connection ended while burning")
            if line.startswith("OK") or line.startswith("ERR"):
                final = line
        self.assertTrue(final and final.startswith("OK"), final)
        watcher.join(130)
        self.assertTrue(events and events[-1][0] == "done", events[-3:])
        self.assertTrue(events[-1][1]["ok"], events[-1])

        # Both discs are written: one by each (the client's without Rock
        # Ridge names).
        names = set()
        for d in ("cd0", "cd1"):
            names |= {n.split(";")[0].lower() for n in burnfarm.iso_files(self.inst.disc_image(d))}
        self.assertTrue({"/browser.txt", "/client.txt"} <= names, (final, names))
        self.assertEqual(a.request("GET", "/api/jobs/%s" % job).json["state"], "done")
        # The job over, its connection is given back: only the client remains.
        def connections():
            return apitools.Api(self.daemon.port).request(
                "GET", "/status.json").json["statistics"]["connections"]
        deadline = time.time() + 10
        while time.time() < deadline and connections() != 1:
            time.sleep(0.2)
        self.assertEqual(connections(), 1)


if __name__ == "__main__":
    unittest.main()
