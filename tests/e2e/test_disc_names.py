"""Names with "." or empty components inside a session's disc tree, on the
protocol and through the browser API: every command and PUT that takes a
name refuses them, and the data track with its files stays as it was
(before, "putFileStart ." or "PUT …/files/." deleted the whole track)."""

import os
import unittest

import apitools
import harness

PASSWORD = "names-pass"
ACCOUNTS = "alice:%s:alice@example.org\n" % harness.salted_hash(PASSWORD)

BAD = [
    (".", "ERR file name contains /./"),
    ("./", "ERR file name ends with /"),
    ("keep/.", "ERR file name contains /./"),
    ("keep/./file.txt", "ERR file name contains /./"),
    ("keep//file.txt", "ERR file name contains //"),
    ("keep/", "ERR file name ends with /"),
    ("/", "ERR file name ends with /"),
]


def tree(daemon):
    """{relative path: contents or None for a folder} below the spool."""
    spool = daemon.path("spool")
    out = {}
    for root, dirs, files in os.walk(spool):
        for d in dirs:
            out[os.path.relpath(os.path.join(root, d), spool)] = None
        for f in files:
            if f.startswith("VIDivovad."):
                continue
            with open(os.path.join(root, f), "rb") as fh:
                out[os.path.relpath(os.path.join(root, f), spool)] = fh.read()
    return out


class DiscNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = harness.Daemon(accounts=ACCOUNTS).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_protocol_commands_refuse_dot_and_empty_components(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("setProtocol 4")[1], "OK ")
        self.assertEqual(c.command("login alice %s" % PASSWORD)[1], "OK LOGIN completed")
        self.assertEqual(c.command("newSession names")[1], "OK ")
        c.send("putFile keep/file.txt 5 644 1100000000\nkept\n")
        self.assertEqual(c.read_reply()[1], "OK file stored")
        self.assertEqual(c.command("mkdir folder 755 1100000000")[1], "OK directory created")
        before = tree(self.daemon)
        self.assertEqual(before["alice-names/track001/keep/file.txt"], b"kept\n", before)
        for name, refusal in BAD:
            with self.subTest(name=name):
                commands = [
                    "putFileStart %s" % name,
                    "mkdir %s 755 1100000000" % name,
                    "remove %s" % name,
                    "putDummy %s 100 644 1100000000 x.iso" % name,
                    "linkFile anything %s" % name,
                ]
                for line in commands:
                    self.assertEqual(c.command(line)[1], refusal, line)
                # putFile still takes its bytes: the next line is a command.
                c.send("putFile %s 4 644 1100000000\ndata" % name)
                self.assertEqual(c.read_reply()[1], refusal)
                self.assertEqual(c.command("noop")[1], "OK ")
                self.assertEqual(c.command("setBootImage %s" % name)[1], refusal)
                self.assertEqual(tree(self.daemon), before)
        self.assertEqual(c.command("closeSession")[1], "OK ")
        self.assertEqual(c.command("getSessionInfo names"), (["HINT files 1", "HINT tracks 1"], "OK "))

    def test_api_puts_refuse_dot_and_empty_components(self):
        a = apitools.Api(self.daemon.port)
        self.assertEqual(a.login("alice", PASSWORD).status, 200)
        self.addCleanup(a.request, "POST", "/api/logout")
        job = a.new_job("data")
        self.assertEqual(a.put_file(job, "keep/file.txt", b"kept\n").status, 201)
        self.assertEqual(a.put_file(job, "folder/", b"").status, 201)
        before = tree(self.daemon)
        self.assertIn("keep/file.txt", "\n".join(before), before)
        cases = [
            (".", "file name contains /./"),
            ("./", "file name contains /./"),
            ("keep/.", "file name contains /./"),
            ("keep/./file.txt", "file name contains /./"),
            ("keep//file.txt", "file name contains //"),
            ("keep//", "file name ends with /"),
            ("folder//", "file name ends with /"),
            ("%2E", "file name contains /./"),
        ]
        for raw, text in cases:
            with self.subTest(name=raw):
                body = b"" if raw.endswith("/") else b"new\n"
                r = a.request("PUT", "/api/jobs/%s/files/%s" % (job, raw), body)
                self.assertEqual(r.status, 400, r)
                self.assertEqual(r.json["error"], text)
                self.assertEqual(tree(self.daemon), before)
        r = a.request("GET", "/api/jobs/%s" % job)
        self.assertEqual(r.json["files"], 1, r)


if __name__ == "__main__":
    unittest.main()
