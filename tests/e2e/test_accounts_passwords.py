"""The account tools against the daemon: every character of the password
line counts, and run as root they never write through a link planted in
the configuration directory (which belongs to the daemon's user)."""

import os
import subprocess
import tempfile
import unittest

import harness
from test_accounts_tools import run, tool


class WholeLine(harness.DaemonTestCase):
    ACCOUNTS = ""
    CONFIG = {"PAM": "off"}

    def login(self, user, password):
        c = self.connect()
        c.command("setProtocol 4")
        return c.command("login %s %s" % (user, password))[1]

    def test_the_password_typed_is_the_password(self):
        config = self.daemon.config_file
        password = "Correct-Horse-Battery-Staple"  # 28 characters
        r = run(tool(self, "ZIZaroruvo"), ["gina"], password + "\n", config)
        self.assertEqual((r.returncode, r.stdout), (0, "Enter password for gina: "), r.stderr)
        self.assertEqual(self.login("gina", password), "OK LOGIN completed")
        for cut in (password[:8], password[:18], password[:-1]):
            self.assertEqual(self.login("gina", cut), "ERR Invalid password.", cut)
        longer = password + "-and-then-some-more"
        r = run(tool(self, "VUDavazar"), ["gina"], longer + "\n", config)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.login("gina", longer), "OK LOGIN completed")
        self.assertEqual(self.login("gina", password), "ERR Invalid password.")


class NoLinkAsRoot(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the tools refuse links only while root")
        self.dir = tempfile.mkdtemp(prefix="vd-e2e-toollink-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))
        self.conf = os.path.join(self.dir, "conf")
        os.mkdir(self.conf)
        self.target = os.path.join(self.dir, "root-only")
        with open(self.target, "w") as f:
            f.write("root:x:0:0::/root:/bin/sh\n")
        self.accounts = os.path.join(self.conf, "accounts")

    def check_refused(self, name, user, tail):
        r = run(tool(self, name), [user], "pw\n", os.path.join(self.conf, "config"))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertTrue(r.stdout.endswith(tail), r.stdout)
        with open(self.target) as f:
            self.assertEqual(f.read(), "root:x:0:0::/root:/bin/sh\n", "written through the link")

    def test_a_planted_symbolic_link_is_refused(self):
        os.symlink(self.target, self.accounts)
        self.check_refused("ZIZaroruvo", "eve", "Cannot write to the accounts file.\n%s: is a symbolic link\n"
                           % self.accounts)
        # The target's line reads as an account "root": the rewrite refuses too.
        self.check_refused("VUDavazar", "root", "Cannot write %s\n" % self.accounts)

    def test_a_dangling_link_makes_no_file(self):
        made = os.path.join(self.dir, "made-by-root")
        os.symlink(made, self.accounts)
        r = run(tool(self, "ZIZaroruvo"), ["eve"], "pw\n", os.path.join(self.conf, "config"))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("is a symbolic link", r.stdout)
        self.assertFalse(os.path.exists(made), "root made the file the link names")

    def test_a_hard_link_is_refused(self):
        os.link(self.target, self.accounts)
        self.check_refused("ZIZaroruvo", "eve", "Cannot write to the accounts file.\n%s: has other hard links\n"
                           % self.accounts)


if __name__ == "__main__":
    unittest.main()
