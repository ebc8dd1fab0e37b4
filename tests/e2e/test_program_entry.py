"""The executable's entry: usage text, account tools by program name."""

import os
import subprocess
import tempfile
import time
import unittest

import harness

USAGE_TAIL = ["\t--config=FILE\tthe configuration file to use",
              "\t--fg\t\tdo not go to the background",
              "\t--stdout\twrite the log to stdout",
              ""]


class ProgramEntry(unittest.TestCase):
    def tool(self, name):
        """The account tool's link beside the binary (made by the build)."""
        path = os.path.join(os.path.dirname(harness.binary()), name)
        if not os.path.exists(path):
            d = tempfile.mkdtemp(prefix="vd-e2e-tool-")
            self.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
            path = os.path.join(d, name)
            os.symlink(os.path.abspath(harness.binary()), path)
        return path

    def test_help_prints_usage_and_exits_zero(self):
        started = time.time()
        r = subprocess.run([harness.binary(), "-h"], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], harness.banner())
        self.assertTrue(lines[1].strip())
        self.assertEqual(lines[2], "Usage: %s [options]" % harness.binary())
        self.assertEqual(lines[3:], USAGE_TAIL + [""])
        self.assertLess(time.time() - started, 10)

    def test_unknown_option_after_good_ones(self):
        r = subprocess.run([harness.binary(), "--fg", "--bogus"], capture_output=True, text=True,
                           timeout=20)
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usage: ", r.stdout)

    def test_account_tools_need_a_user_id(self):
        for name in ("VUDavazar", "ZIZaroruvo"):
            path = self.tool(name)
            r = subprocess.run([path], capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 1, name)
            self.assertEqual(r.stdout, "Usage: %s <userid>\n" % path)

    def test_account_tools_with_piped_input(self):
        # Without VIDivovadConfig the tools use /etc/VIDivovad/accounts;
        # only the failing paths can be shown without touching the system's
        # files.
        if os.path.exists("/etc/VIDivovad") or "VIDivovadConfig" in os.environ:
            self.skipTest("/etc/VIDivovad exists on this machine; not touching it")
        r = subprocess.run([self.tool("VUDavazar"), "bob"], input="secret\n", capture_output=True,
                           text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Enter new password for bob: "
                         "Cannot open /etc/VIDivovad/accounts.\n")
        r = subprocess.run([self.tool("ZIZaroruvo"), "bob"], input="secret\n", capture_output=True,
                           text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Enter password for bob: Cannot write to the accounts file.\n"
                         "/etc/VIDivovad/accounts: No such file or directory\n")
        self.assertFalse(os.path.exists("/etc/VIDivovad"))


class PidFileAndSignals(unittest.TestCase):
    def test_pid_file_and_sighup(self):
        with harness.Daemon() as d:
            with open(d.path("VIDivovad.pid")) as f:
                self.assertEqual(f.read(), "%d\n" % d.proc.pid)
            d.proc.send_signal(1)  # SIGHUP
            self.assertTrue(d.wait_for_output("L1 sigHupHandler: reopening the log file"))
            self.assertIsNone(d.proc.poll())
            c = d.client()
            _, final = c.greeting()
            c.close()
            self.assertTrue(final.startswith("OK ") or harness.CONFIG_ERROR.match(final), final)
            d.proc.send_signal(15)  # SIGTERM
            self.assertEqual(d.proc.wait(10), 0)
            self.assertIn("L1 sigTermHandler: preparing for termination", d.output())

    def test_start_lines(self):
        with harness.Daemon() as d:
            out = d.output()
            self.assertRegex(out, r"L1 \*\*\* %s, \d{4}-\d\d-\d\d \d\d:\d\d\n" % harness.banner())
            self.assertRegex(out, r"L1 uid = %d, euid = %d, gid = %d, egid = %d\n" %
                             (os.getuid(), os.geteuid(), os.getgid(), os.getegid()))
            with open("/proc/%d/status" % d.proc.pid) as f:
                umask = [l for l in f if l.startswith("Umask:")]
            if umask:
                self.assertEqual(umask[0].split()[1], "0077")


class Background(unittest.TestCase):
    def test_background_daemon_writes_the_childs_pid(self):
        with harness.Daemon(foreground=False) as d:
            self.assertNotEqual(d.child_pid, d.proc.pid)
            self.assertTrue(d.alive())
            c = d.client()
            _, final = c.greeting()
            c.close()
            self.assertTrue(final == "OK connected" or harness.CONFIG_ERROR.match(final), final)
        self.assertFalse(d.alive())

    def test_missing_pid_file_directory_is_no_obstacle(self):
        with harness.Daemon(env={"pidFile": "/nonexistent-dir-vd/VIDivovad.pid"}) as d:
            self.assertTrue(d.alive())


class Signals(unittest.TestCase):
    def test_sigterm_in_a_connection_thread(self):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        if not hasattr(libc, "tgkill"):
            self.skipTest("no tgkill in this C library")
        with harness.Daemon() as d:
            tasks = set(os.listdir("/proc/%d/task" % d.proc.pid))
            c = d.client(zktp=False)  # its thread waits 10 s for the peer
            deadline = time.time() + 5
            new = set()
            while not new and time.time() < deadline:
                new = set(os.listdir("/proc/%d/task" % d.proc.pid)) - tasks
                time.sleep(0.05)
            self.assertTrue(new, "no connection thread")
            self.assertEqual(libc.tgkill(d.proc.pid, int(new.pop()), 15), 0)
            self.assertEqual(d.proc.wait(10), 0)
            c.close()
            self.assertIn("L1 sigTermHandler: not main thread", d.output())
            self.assertNotIn("preparing for termination", d.output())

    def test_sighup_recreates_a_moved_log_file(self):
        with harness.Daemon(to_stdout=False) as d:
            log = os.path.join(d.log_dir, "log")
            os.rename(log, log + ".old")
            d.proc.send_signal(1)
            deadline = time.time() + 10
            while not os.path.exists(log) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(log), "log file not opened again")
            c = d.client()
            c.greeting()
            c.close()
            self.assertTrue(d.wait_for_output("Server::Server started"))
            with open(log + ".old") as f:
                self.assertNotIn("Server::Server started", f.read())


if __name__ == "__main__":
    unittest.main()
