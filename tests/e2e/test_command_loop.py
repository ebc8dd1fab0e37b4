"""The command loop's own rules: control characters, empty lines, unknown
commands, cancel, argument decoding, the connection limit and anonymous use."""

import glob
import os
import time
import unittest

import harness


class CommandLoop(harness.DaemonTestCase):
    CONFIG = {"maxOpenConnections": "2", "anonymousUse": "on"}

    def test_control_character_closes_the_connection(self):
        c = self.connect()
        c.send("noop\textra\n")
        self.assertEqual(c.read_reply(), ([], "ERR command contains control-characters"))
        self.assertTrue(c.at_end())

    def test_empty_line(self):
        c = self.connect()
        self.assertEqual(c.command(""), ([], "ERR empty command"))
        self.assertEqual(c.command("   "), ([], "ERR empty command"))
        self.assertEqual(c.command("noop"), ([], "OK "))

    def test_carriage_return_ends_the_line(self):
        c = self.connect()
        c.send("noop\r\n")
        self.assertEqual(c.read_reply(), ([], "OK "))
        c.send("noop\rfrobnicate\n")  # the rest after CR is ignored
        self.assertEqual(c.read_reply(), ([], "OK "))

    def test_unknown_command_saves_the_line(self):
        pattern = os.path.join(self.daemon.log_dir, "lineStr", "pid*.*")
        before = set(glob.glob(pattern))
        c = self.connect()
        self.assertEqual(c.command("frobnicate now"), ([], "ERR unknown command"))
        self.assertEqual(c.command("noop"), ([], "OK "))
        new = set(glob.glob(pattern)) - before
        self.assertEqual(len(new), 1, new)
        path = new.pop()
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 1024)
        self.assertTrue(data.startswith(b"frobnicate now\n"), data[:40])
        self.assertEqual(oct(os.stat(os.path.dirname(path)).st_mode & 0o777), "0o700")
        self.assertRegex(os.path.basename(path), r"^pid\d{4,}\.\d{3,}$")

    def test_cancel_outside_a_wait_gets_no_reply(self):
        c = self.connect()
        c.send("cancel\n")
        self.assertTrue(c.nothing_within(1.0))
        self.assertEqual(c.command("noop"), ([], "OK "))

    def test_log_lines_of_commands(self):
        c = self.connect()
        c.command("noop")
        self.assertTrue(self.daemon.wait_for_output("L3 command: <noop>"))

    def test_connection_limit(self):
        first = self.connect()
        second = self.connect()
        third = self.daemon.client()
        messages, final = third.greeting()
        self.assertEqual(final, "ERR 2 users (the maximum) are already connected")
        self.assertTrue(third.at_end())
        third.close()
        # A free place again once a client leaves.
        first.command("quit")
        first.close()
        self.assertTrue(self.daemon.wait_for_output("Server::~Server terminated"))
        deadline = time.time() + 10
        while True:
            c = self.daemon.client()
            _, final = c.greeting()
            c.close()
            if final == "OK connected" or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(final, "OK connected")
        second.command("noop")


class AnonymousUseOff(harness.DaemonTestCase):
    CONFIG = {"anonymousUse": "off"}

    def test_only_identification_commands_pass(self):
        c = self.connect()
        for line in ("listSessions", "noop", "quit", "frobnicate", ""):
            self.assertEqual(c.command(line), ([], "ERR Anonymous use is not permitted."), line)
        for line in ("setProtocol 5", "client Pelorin", "vm java", "system Linux 6.1",
                     "user noID tester"):
            self.assertEqual(c.command(line), ([], "OK "), line)
        # newAccount and login pass the rule and reach their own checks.
        self.assertEqual(c.command("login nobody pw"), ([], "ERR Cannot open %s." %
                                                        os.path.join(self.daemon.conf_dir, "accounts")))
        self.assertEqual(c.command("newAccount bin a@example.org"), ([], "ERR reserved user name"))


if __name__ == "__main__":
    unittest.main()
