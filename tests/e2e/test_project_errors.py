"""Project lists that cannot be opened, on the protocol and through the
browser API: the client is told "no such project" and never the station's
paths; the log keeps the path for the administrator."""

import os
import unittest

import apitools
import harness

PASSWORD = "proj-pass"
ACCOUNTS = "".join("%s:%s:%s@example.org\n" % (u, harness.salted_hash(PASSWORD), u)
                   for u in ("alice", "carol"))


class ProjectErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = harness.Daemon(accounts=ACCOUNTS).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def client(self, user):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("setProtocol 5")[1], "OK ")
        self.assertEqual(c.command("login %s %s" % (user, PASSWORD))[1], "OK LOGIN completed")
        return c

    def test_protocol_answers_no_such_project_and_logs_the_path(self):
        projects = self.daemon.path("projects")
        c = self.client("alice")
        # alice never saved a project: no folder of hers yet.
        self.assertEqual(c.command("listProjects"), ([], "ERR no such project"))
        self.assertEqual(c.command("loadProject missing"), ([], "ERR no such project"))
        self.assertEqual(c.command("saveProject kept")[1], "OK ")
        self.assertEqual(c.command("noop")[1], "OK ")
        self.assertEqual(c.command("loadProject other/missing"), ([], "ERR no such project"))
        self.assertEqual(c.command("loadProject kept"), ([], "OK "))
        # carol's folder is in the way as a plain file: neither her list nor
        # a new project can be made there.
        with open(os.path.join(projects, "carol"), "w") as f:
            f.write("not a folder\n")
        d = self.client("carol")
        for line in ("listProjects", "saveProject a", "saveProject sub/b", "loadProject a"):
            self.assertEqual(d.command(line), ([], "ERR no such project"), line)
        self.assertEqual(d.command("noop")[1], "OK ")
        self.daemon.wait_for_output("Server::loadProject: Cannot open %s/carol/a" % projects)
        out = self.daemon.output()
        for text in ("Server::listProjects: Cannot open %s/alice: No such file or directory" % projects,
                     "Server::loadProject: Cannot open %s/alice/missing: No such file or directory" % projects,
                     "Server::saveProject: Cannot open %s/carol" % projects,
                     "Server::listProjects: Cannot open %s/carol: Not a directory" % projects):
            self.assertIn(text, out)

    def test_api_answers_no_such_project_without_paths(self):
        a = apitools.Api(self.daemon.port)
        self.assertEqual(a.login("alice", PASSWORD).status, 200)
        self.addCleanup(a.request, "POST", "/api/logout")
        r = a.request("POST", "/api/projects/load", {"name": "never-saved"})
        self.assertEqual((r.status, r.json), (404, {"error": "no such project"}), r)
        self.assertNotIn(self.daemon.path().encode(), r.body)
        r = a.request("GET", "/api/projects")
        self.assertEqual(r.status, 200, r)
        self.assertNotIn("never-saved", r.json["projects"])


if __name__ == "__main__":
    unittest.main()
