"""SIGHUP while the log folder cannot take a new log file: lines are lost
while it is gone, and a later SIGHUP, once the folder is back, opens the
log file again (it is retried at every SIGHUP, not given up after the
first failure)."""

import os
import shutil
import signal
import time
import unittest

import harness


class LogReopen(unittest.TestCase):
    def test_every_sighup_retries_the_log_file(self):
        d = harness.Daemon(to_stdout=False).start()
        self.addCleanup(d.stop)
        log = os.path.join(d.log_dir, "log")
        self.assertTrue(d.wait_for_output("waiting for request..."))
        aside = d.log_dir + ".gone"
        os.rename(d.log_dir, aside)
        self.addCleanup(shutil.rmtree, aside, True)
        # two signals while the folder is gone: both reopens fail; the
        # first one's line still reaches the old file, closed by the reopen
        d.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(os.path.join(aside, "log")) as f:
                if "sigHupHandler: reopening the log file" in f.read():
                    break
            time.sleep(0.05)
        time.sleep(0.3)
        d.proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        self.assertFalse(os.path.exists(log))
        os.mkdir(d.log_dir)
        d.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while not os.path.exists(log) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(log), os.listdir(d.log_dir))
        c = d.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("noop")[1], "OK ")
        c.close()
        self.assertTrue(d.wait_for_output("Connection 1 accepted"), d.output())
        self.assertIsNone(d.proc.poll())


if __name__ == "__main__":
    unittest.main()
