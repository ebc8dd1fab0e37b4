"""Uploads of a client on the server machine that names the local file.

putFileStart with a second argument (the file's path on this machine)
makes the handler compare the upload with that file instead of storing
it; only an upload that turned out to be the whole file, of a file any
local user may read, becomes a symbolic link (to the file's real path).
Everything else ends as a normal stored file holding exactly the bytes
sent.
"""

import os
import shutil
import tempfile
import unittest

import burnenv
import harness

MISSING = burnenv.missing_programs()
MiB = 1024 * 1024


def pattern(n, seed=0):
    return bytes(((i * 131 + seed) >> 3) % 251 for i in range(n))


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class LocalLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on", "maxMBytesPerSession": "50"})
        # A directory every local user may search, reached also through a
        # symbolic link (the link in the session must name the real path).
        cls.local = tempfile.mkdtemp(prefix="vd-local-")
        os.chmod(cls.local, 0o755)
        cls.real = os.path.join(cls.local, "real")
        os.mkdir(cls.real, 0o755)
        os.chmod(cls.real, 0o755)
        os.symlink(cls.real, os.path.join(cls.local, "alias"))
        cls.big = pattern(3 * MiB + 17)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        shutil.rmtree(cls.local, ignore_errors=True)

    def local_file(self, name, data, mode=0o644):
        path = os.path.join(self.real, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def session(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected", self.daemon.output()[-3000:])
        self.assertEqual(c.command("newSession")[1], "OK ")
        return c

    def upload(self, c, name, local_path, data, chunk):
        """putFileStart with the local path, the data in pieces, putFileEnd;
        the replies of the pieces."""
        self.assertEqual(c.command("putFileStart %s %s" % (name, local_path))[1], "OK file created")
        replies = []
        for start in range(0, len(data), chunk):
            piece = data[start:start + chunk]
            c.send("putFileContinue %d\n" % len(piece))
            c.send(piece)
            replies.append(c.read_reply()[1])
        self.assertEqual(c.command("putFileEnd 640 1150000000")[1], "OK file closed")
        self.assertEqual(c.command("noop")[1], "OK ")
        return replies

    def in_session(self, name):
        found = []
        spool = self.daemon.path("spool")
        for root, dirs, files in os.walk(spool):
            for entry in files + dirs:
                if entry == name:
                    found.append(os.path.join(root, entry))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def assert_stored(self, name, data):
        path = self.in_session(name)
        self.assertFalse(os.path.islink(path), "%s was linked" % name)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data, name)
        st = os.stat(path)
        self.assertEqual((st.st_mode & 0o7777, int(st.st_mtime)), (0o640, 1150000000))

    def test_whole_file_is_linked_to_its_real_path(self):
        path = self.local_file("whole.bin", self.big)
        c = self.session()
        given = os.path.join(self.local, "alias", "whole.bin")
        replies = self.upload(c, "whole.bin", given, self.big, 700000)
        # Linked only once the whole file has matched: the last piece.
        self.assertEqual(replies, ["OK file continued"] * (len(replies) - 1) + ["OK file linked"])
        link = self.in_session("whole.bin")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), path)

    def test_uploads_that_are_not_the_whole_public_file_are_stored(self):
        differing = bytearray(self.big[:200000])
        differing[70000] ^= 0xFF
        cases = [
            # (name, local file data, mode, uploaded data, piece size)
            ("partial.bin", self.big, 0o644, self.big[:MiB], MiB),
            ("partial-pieces.bin", self.big, 0o644, self.big[:MiB + 5], 300000),
            ("differs.bin", self.big[:200000], 0o644, bytes(differing), 100000),
            ("longer.bin", self.big[:MiB], 0o644, self.big[:MiB] + b"more", MiB),
            ("private.bin", self.big[:300000], 0o600, self.big[:300000], 100000),
            ("shorter-local.bin", self.big[:1000], 0o644, self.big[:5000], 4096),
        ]
        c = self.session()
        for name, local_data, mode, sent, chunk in cases:
            with self.subTest(name):
                path = self.local_file(name, local_data, mode)
                replies = self.upload(c, name, path, sent, chunk)
                if name == "longer.bin":
                    # The first piece was the whole file; the next one is not
                    # part of it, and all is stored.
                    self.assertEqual(replies, ["OK file linked", "OK file continued"])
                else:
                    self.assertEqual(replies, ["OK file continued"] * len(replies))
                self.assert_stored(name, sent)
        self.assertIn(os.path.join(self.real, "differs.bin") + " does not match", self.daemon.output())

    def test_no_local_path_and_missing_file_are_normal_uploads(self):
        c = self.session()
        data = pattern(5000, 7)
        self.assertEqual(c.command("putFileStart plain.bin")[1], "OK file created")
        c.send("putFileContinue %d\n" % len(data))
        c.send(data)
        self.assertEqual(c.read_reply()[1], "OK file continued")
        self.assertEqual(c.command("putFileEnd 640 1150000000")[1], "OK file closed")
        self.assert_stored("plain.bin", data)
        replies = self.upload(c, "missing.bin", os.path.join(self.real, "nothing-here"), data, 2000)
        self.assertEqual(replies, ["OK file continued"] * 3)
        self.assert_stored("missing.bin", data)


if __name__ == "__main__":
    unittest.main()
