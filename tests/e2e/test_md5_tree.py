"""MD5 sums of a linked export directory with links back up the tree.

linkFile with "md5" lists a digest (710) for every file below the linked
directory. Like the tree size it goes at most ten directory levels deep,
and a link to a directory it is already in is not entered: a loop of
links in the export directory ends quickly instead of tying up the
handler.
"""

import hashlib
import os
import time
import unittest

import burnenv

MISSING = burnenv.missing_programs()


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class MD5OfTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on"})
        tree = os.path.join(cls.daemon.path("export"), "tree")
        cls.files = {}

        def put(rel, data):
            path = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            cls.files[rel] = data

        put("a.txt", b"top\n")
        put("sub/b.txt", b"below\n" * 1000)
        deep = ""
        for level in range(1, 13):
            deep = os.path.join(deep, "d%d" % level)
            put(os.path.join(deep, "f.txt"), b"level %d\n" % level)
        # Loops: the tree itself, its parent from below, and two of them
        # side by side (each doubling the work at every level).
        os.symlink(".", os.path.join(tree, "loop"))
        os.symlink(".", os.path.join(tree, "loop2"))
        os.symlink("..", os.path.join(tree, "sub", "up"))
        # A link to a directory that is no loop is followed as before.
        os.symlink("sub", os.path.join(tree, "alias"))

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def test_sums_stop_at_loops_and_ten_levels(self):
        c = self.daemon.client(timeout=30)
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("newSession")[1], "OK ")
        started = time.time()
        messages, final = c.command("linkFile tree x md5", timeout=30)
        self.assertEqual(final, "OK file linked")
        self.assertLess(time.time() - started, 20)
        sums = sorted(m[4:] for m in messages if m.startswith("710 "))
        # Directory levels d1 .. d9 lie within ten levels of the top; d10
        # and below are left out.
        listed = {rel: data for rel, data in self.files.items() if rel.count("/") < 10 or
                  not rel.startswith("d1/")}
        listed["alias/b.txt"] = self.files["sub/b.txt"]
        self.assertIn("d1/d2/d3/d4/d5/d6/d7/d8/d9/f.txt", listed)
        self.assertNotIn("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/f.txt", listed)
        expected = sorted("%s  x/%s" % (hashlib.md5(data).hexdigest(), rel) for rel, data in listed.items())
        self.assertEqual(sums, expected)
        self.assertIn("directory loop, not listed", self.daemon.output())
        self.assertIn("too many directory levels, not listed", self.daemon.output())
        self.assertEqual(c.command("noop")[1], "OK ")


if __name__ == "__main__":
    unittest.main()
