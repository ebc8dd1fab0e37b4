"""The account tools write the accounts file of the daemon's configuration
directory (VIDivovadConfig, as the daemon reads it), name the file when
they cannot write it, and print their usage for -h."""

import os
import subprocess
import tempfile
import unittest

import harness


def tool(test, name):
    path = os.path.join(os.path.dirname(harness.binary()), name)
    if not os.path.exists(path):
        d = tempfile.mkdtemp(prefix="vd-e2e-tool-")
        test.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
        path = os.path.join(d, name)
        os.symlink(os.path.abspath(harness.binary()), path)
    return path


def run(path, args, password, config):
    env = dict(os.environ)
    env.pop("VIDivovadConfig", None)
    if config is not None:
        env["VIDivovadConfig"] = config
    return subprocess.run([path] + args, input=password, capture_output=True, text=True,
                          timeout=20, env=env)


class ToolsAndDaemon(harness.DaemonTestCase):
    ACCOUNTS = ""
    CONFIG = {"PAM": "off"}

    def login(self, user, password):
        c = self.connect()
        c.command("setProtocol 4")
        return c.command("login %s %s" % (user, password))[1]

    def test_what_the_tools_write_is_what_the_daemon_reads(self):
        config = self.daemon.config_file
        r = run(tool(self, "ZIZaroruvo"), ["dora"], "firstPw1\n", config)
        self.assertEqual((r.returncode, r.stdout), (0, "Enter password for dora: "), r.stderr)
        self.assertEqual(self.login("dora", "firstPw1"), "OK LOGIN completed")
        r = run(tool(self, "VUDavazar"), ["dora"], "secondPw2\n", config)
        self.assertEqual((r.returncode, r.stdout), (0, "Enter new password for dora: "))
        self.assertEqual(self.login("dora", "firstPw1"), "ERR Invalid password.")
        self.assertEqual(self.login("dora", "secondPw2"), "OK LOGIN completed")
        with open(os.path.join(self.daemon.conf_dir, "accounts")) as f:
            line = f.read()
        self.assertRegex(line, r"^dora:\$[^:\n]+:\n$")


class ToolMessages(unittest.TestCase):
    def test_help_prints_the_usage(self):
        d = tempfile.mkdtemp(prefix="vd-e2e-tools-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
        for name in ("VUDavazar", "ZIZaroruvo"):
            path = tool(self, name)
            for flag in ("-h", "--help"):
                r = run(path, [flag], "pw\n", os.path.join(d, "config"))
                self.assertEqual(r.returncode, 0, (name, flag))
                self.assertEqual(r.stdout, "Usage: %s <userid>\n" % path)
        self.assertEqual(os.listdir(d), [], "a help request made an accounts file")

    def test_a_failure_to_write_names_the_file(self):
        d = tempfile.mkdtemp(prefix="vd-e2e-tools-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
        config = os.path.join(d, "missing", "config")
        r = run(tool(self, "ZIZaroruvo"), ["bob"], "pw\n", config)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Enter password for bob: Cannot write to the accounts file.\n"
                         "%s/missing/accounts: No such file or directory\n" % d)
        r = run(tool(self, "VUDavazar"), ["bob"], "pw\n", config)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Enter new password for bob: Cannot open %s/missing/accounts.\n"
                         % d)


if __name__ == "__main__":
    unittest.main()
