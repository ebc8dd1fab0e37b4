"""vidivovad-burn's listings and messages against the real daemon: projects
and sessions in columns or as JSON, a user without projects, named
sessions kept across connections, and local errors with their reason."""

import json
import os
import re
import subprocess
import tempfile
import unittest

import burnenv
import burnfarm
import harness
from test_client_burn import CLIENT, MISSING

DATE = r"\d{4}-\d\d-\d\d \d\d:\d\d"


@unittest.skipIf(MISSING or not CLIENT or not burnfarm.ISOINFO,
                 "missing: %s" % " ".join(MISSING + ([] if CLIENT else ["vidivovad-burn"]) +
                                          ([] if burnfarm.ISOINFO else ["isoinfo"])))
class ClientListings(unittest.TestCase):
    PASSWORD = "list-pass-1"

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        accounts = "".join("%s:%s:%s@example.org\n" % (u, harness.salted_hash(cls.PASSWORD), u)
                           for u in ("alice", "newbie"))
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "anonymousUse": "on", "waitForCD": "2", "ejectOnDone": "off"}, accounts=accounts)
        cls.src = tempfile.mkdtemp(prefix="vd-client-list-")
        with open(os.path.join(cls.src, "one.txt"), "w") as f:
            f.write("one\n")

    def setUp(self):
        # A written disc stays in its drive until it is taken out: the user
        # takes out what the test before burnt and closes the empty tray.
        self.inst.simdrive("eject", "cd0")
        self.inst.simdrive("close", "cd0")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        subprocess.run(["rm", "-rf", cls.src])

    def run_client(self, *args, user=None):
        e = dict(os.environ)
        e["VIDIVOVAD_PASSWORD"] = self.PASSWORD
        extra = ["-u", user] if user else []
        r = subprocess.run([CLIENT, "-P", str(self.daemon.port)] + extra + list(args), capture_output=True,
                           text=True, timeout=120, env=e, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def test_a_user_without_projects_gets_an_empty_list(self):
        rc, out, err = self.run_client("projects", "list", user="newbie")
        self.assertEqual((rc, out, err), (0, "", ""))
        rc, out, err = self.run_client("projects", "list", "--json", user="newbie")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"projects": []})

    def test_projects_in_columns_with_dates_and_as_json(self):
        rc, out, err = self.run_client("projects", "save", "Urlaub 2027", self.src, user="alice")
        self.assertEqual(rc, 0, err)
        rc, out, err = self.run_client("projects", "list", user="alice")
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["NAME", "FILES", "TRACKS", "KB", "SAVED"])
        row = next(l for l in lines[1:] if l.startswith("Urlaub 2027 "))
        self.assertRegex(row, DATE + "$")
        rc, out, err = self.run_client("projects", "list", "--json", user="alice")
        self.assertEqual(rc, 0, err)
        projects = json.loads(out)["projects"]
        mine = next(p for p in projects if p["name"] == "Urlaub 2027")
        self.assertRegex(mine["saved"], "^" + DATE + "$")
        self.assertEqual(set(mine), {"name", "files", "tracks", "kilobytes", "saved"})

    def test_status_as_one_json_object(self):
        rc, out, err = self.run_client("status", "--json")
        self.assertEqual(rc, 0, err)
        status = json.loads(out)
        self.assertTrue(status["banner"].startswith("VIDivovad"))
        self.assertIn("CD-R", status["media"])
        self.assertIn("anonymousUse", status["offers"])

    def test_a_named_session_is_kept_and_listed(self):
        self.inst.simdrive("autoload", "cd0", "CD-R")
        self.addCleanup(self.inst.simdrive, "autoload", "cd0", "off")
        rc, out, err = self.run_client("burn", self.src, "--session", "weekly", "--yes", "--json", user="alice")
        self.assertEqual(rc, 0, out + err)
        result = json.loads(out)
        self.assertEqual((result["command"], result["exit"], result["result"]), ("burn", 0, "done"))
        self.assertIn("megabytes", result)
        self.assertIn("command: <openSession weekly>", self.daemon.output())
        rc, out, err = self.run_client("sessions", user="alice")
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["NAME", "FILES", "TRACKS"])
        self.assertTrue([l for l in lines[1:] if l.split()[0] == "weekly"], out)
        rc, out, err = self.run_client("sessions", "--json", user="alice")
        names = [s["name"] for s in json.loads(out)["sessions"]]
        self.assertIn("weekly", names)

    def test_local_errors_name_the_file_and_the_reason(self):
        missing = os.path.join(self.src, "not-there")
        rc, out, err = self.run_client("burn", missing)
        self.assertEqual((rc, err.strip()), (8, "vidivovad-burn: %s: No such file or directory" % missing))
        rc, out, err = self.run_client("burn", missing, "--json")
        self.assertEqual(rc, 8)
        self.assertEqual(json.loads(out), {"command": "burn", "exit": 8, "result": "failed",
                                           "message": "%s: No such file or directory" % missing})
        rc, out, err = self.run_client("image", self.src, "-o", "/nonexistent-dir/x.iso")
        self.assertEqual((rc, err.strip()), (8, "vidivovad-burn: /nonexistent-dir/x.iso: No such file or directory"))

    def test_quiet_prints_only_errors(self):
        self.inst.simdrive("autoload", "cd0", "CD-R")
        self.addCleanup(self.inst.simdrive, "autoload", "cd0", "off")
        rc, out, err = self.run_client("burn", self.src, "-qy")
        self.assertEqual((rc, out, err), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
