"""The export directory and the projects directory: list, stat, linkFile
with MD5 sums, linkTrack, and saved project lists that never leave the
user's directory."""

import hashlib
import os
import re
import time
import unittest
import wave

import burnenv
import harness

MISSING = burnenv.missing_programs()


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class ExportAndProjects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        accounts = "alice:%s:alice@example.org\n" % harness.password_hash("secret")
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on"}, accounts=accounts)
        export = cls.daemon.path("export")
        os.makedirs(os.path.join(export, "three"))
        for n in "abc":
            with open(os.path.join(export, "three", n), "wb") as f:
                f.write(b"1")
        os.makedirs(os.path.join(export, "tree", "sub"))
        cls.blobs = {
            "tree/a b.txt": b"blank in the name\n",
            "tree/sub/big.bin": bytes((i * 31) % 256 for i in range(3 * 1024 * 1024 + 5)),
        }
        for rel, data in cls.blobs.items():
            with open(os.path.join(export, rel), "wb") as f:
                f.write(data)
        w = wave.open(os.path.join(export, "tree", "song.wav"), "wb")
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"\0\0\0\0" * 44100 * 2)
        w.close()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def connect(self, login=False):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        if login:
            self.assertEqual(c.command("setProtocol 4")[1], "OK ")
            self.assertEqual(c.command("login alice secret")[1], "OK LOGIN completed")
        return c

    def test_list_and_stat(self):
        c = self.connect()
        messages, final = c.command("list tree")
        self.assertEqual(final, "OK list done")
        size = os.path.getsize(os.path.join(self.daemon.path("export"), "tree", "song.wav"))
        self.assertEqual(sorted(messages), sorted([
            "HINT f 18 a%20b.txt",
            "HINT d %d sub" % os.path.getsize(os.path.join(self.daemon.path("export"), "tree", "sub")),
            "HINT f %d song.wav WAV 2" % size,
        ]))
        three = os.path.getsize(os.path.join(self.daemon.path("export"), "three"))
        self.assertEqual(c.command("stat three"), (["HINT d %d treeSizeKB 31000000003" % three], "OK "))
        self.assertEqual(c.command("stat tree/song.wav"), (["HINT f %d WAV 2" % size], "OK "))
        for line, reply in [("list ../..", "ERR file name contains /../"),
                            ("stat tree/../../x", "ERR file name contains /../"),
                            ("list three/a", "ERR not a directory"),
                            ("stat nothing", "ERR does not exist"),
                            ("list", "ERR error in command"),
                            ("stat a b", "ERR error in command")]:
            self.assertEqual(c.command(line), ([], reply), line)

    def test_link_file_with_md5_sums(self):
        c = self.connect()
        self.assertEqual(c.command("newSession")[1], "OK ")
        messages, final = c.command("linkFile tree linked md5")
        self.assertEqual(final, "OK file linked")
        digests = [m for m in messages if m.startswith("710 ")]
        expected = sorted("710 %s  %s" % (hashlib.md5(data).hexdigest(),
                                          "linked/" + rel[len("tree/"):].replace(" ", "%20"))
                          for rel, data in self.blobs.items())
        with open(os.path.join(self.daemon.path("export"), "tree", "song.wav"), "rb") as f:
            expected.append("710 %s  linked/song.wav" % hashlib.md5(f.read()).hexdigest())
        self.assertEqual(sorted(digests), sorted(expected))
        # Progress: 1024 KB three times for the 3 MB file, then the rest.
        progress = [m for m in messages if m.startswith("711 ")]
        self.assertIn("711 1024 KB", progress)
        self.assertEqual(progress.count("711 1024 KB"), 3, progress)
        self.assertTrue(all(re.match(r"^711 \d+ KB$", m) for m in progress), progress)
        self.assertEqual(c.command("linkFile three/a one")[1], "OK file linked")
        self.assertEqual(c.command("linkFile missing x")[1],
                         "ERR The file missing does not exist on the server")
        self.assertEqual(c.command("linkFile three/a ../x")[1], "ERR file name contains /../")
        self.assertEqual(c.command("linkTrack nothing.wav wav")[1],
                         "ERR Track nothing.wav does not exist on the server")
        self.assertEqual(c.command("linkTrack tree/song.wav wav")[1], "OK track linked")

    def test_projects_stay_in_the_users_directory(self):
        c = self.connect()
        self.assertEqual(c.command("saveProject p1")[1], "ERR Not logged in.")
        c = self.connect(login=True)
        self.assertEqual(c.command("saveProject p1")[1], "OK ")
        for line in ("add a.txt", "mkdir d", "medium CD-R"):
            self.assertEqual(c.command(line)[1], "OK ", line)
        self.assertEqual(c.command("list tree")[1], "OK list done")  # list keeps recording
        self.assertEqual(c.command("type data")[1], "OK ")
        self.assertEqual(c.command("noop")[1], "OK ")  # ends the recording
        self.assertEqual(c.command("loadProject p1"),
                         (["HINT add a.txt", "HINT mkdir d", "HINT medium CD-R", "HINT type data"], "OK "))
        messages, final = c.command("listProjects")
        self.assertEqual(final, "OK ")
        self.assertEqual(len(messages), 1)
        self.assertRegex(messages[0], r"^HINT p1 0 0 0 \d+$")
        for line in ("saveProject ../escape", "saveProject a/../../b", "loadProject ../../conf/accounts"):
            self.assertEqual(c.command(line)[1], "ERR file name contains /../", line)
        self.assertFalse(os.path.exists(self.daemon.path("projects", "escape")))
        self.assertFalse(os.path.exists(self.daemon.path("escape")))
        self.assertTrue(os.path.isfile(self.daemon.path("projects", "alice", "p1")))
        # An anonymous client whose chosen name matches a user's directory
        # ("system jean", "user noID luc" make "jean-luc") sees none of it.
        os.makedirs(self.daemon.path("projects", "jean-luc"), exist_ok=True)
        with open(self.daemon.path("projects", "jean-luc", "secret"), "w") as f:
            f.write("add x\n")
        a = self.connect()
        self.assertEqual(a.command("system jean")[1], "OK ")
        self.assertEqual(a.command("user noID luc")[1], "OK ")
        self.assertEqual(a.command("listProjects"), ([], "OK "))

    def test_named_sessions_of_a_user(self):
        c = self.connect(login=True)
        self.assertEqual(c.command("newSession disc1")[1], "OK ")
        for name in ("one", "two"):
            c.send("putFile %s 3 644 0\n" % name)
            c.send(b"abc")
            self.assertEqual(c.read_reply()[1], "OK file stored")
        self.assertEqual(c.command("closeSession")[1], "OK ")
        messages, final = c.command("listSessions")
        self.assertEqual(final, "OK ")
        self.assertIn("HINT disc1", messages)
        self.assertEqual(c.command("getSessionInfo disc1"), (["HINT files 2", "HINT tracks 1"], "OK "))
        self.assertEqual(c.command("getSessionInfo"), ([], "ERR in command getSessionInfo"))
        self.assertEqual(c.command("openSession disc1"), (["HINT files 2", "HINT tracks 1"], "OK "))
        self.assertEqual(c.command("quit")[1], "OK ")
        self.assertTrue(c.at_end())
        # A named session of a user stays in the spool for later.
        spool = self.daemon.path("spool")
        deadline = time.time() + 10
        while time.time() < deadline and any(d.startswith("_3A") for d in os.listdir(spool)):
            time.sleep(0.1)
        self.assertIn("alice-disc1", os.listdir(spool))

    def test_anonymous_sessions_go_with_their_connection(self):
        spool = self.daemon.path("spool")
        deadline = time.time() + 10  # those of earlier tests' connections
        while time.time() < deadline and any(d.startswith("_3A") for d in os.listdir(spool)):
            time.sleep(0.1)
        c = self.connect()
        self.assertEqual(c.command("newSession mine")[1], "OK ")
        mine = [d for d in os.listdir(spool) if d.startswith("_3A")]
        # Named after the connection number, not after the name asked for.
        self.assertEqual(len(mine), 1, mine)
        self.assertRegex(mine[0], r"^_3Aunknown-\d{4}$")
        self.assertEqual(c.command("quit")[1], "OK ")
        self.assertTrue(c.at_end())
        deadline = time.time() + 10
        while time.time() < deadline and mine[0] in os.listdir(spool):
            time.sleep(0.1)
        self.assertNotIn(mine[0], os.listdir(spool))


if __name__ == "__main__":
    unittest.main()
