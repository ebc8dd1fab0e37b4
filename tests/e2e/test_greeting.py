"""The greeting of both kinds of client, noop and quit."""

import re
import time
import unittest

import harness


class Greeting(harness.DaemonTestCase):
    CONFIG = {
        "anonymousUse": "on",
        "askForProjectInfo": "on",
        "audioCDSupport": "off",
        "copySupport": "off",
        "defaultSpeed": "6",
        "defaultSpeedAudio": "2",
        "defaultSpeedCD-RW": "3",
        "maxMBytesPerSession": "123",
        "MP3decoding": "off",
        "oggDecoding": "off",
        "overburnSupport": "on",
        "verify": "off",
        "PAM": "off",
    }
    # The unterminated last line is not sent.
    GREETING = "Welcome to the burner.\n\n  indented line\nno line end"

    def expected_start(self):
        return ["INFO " + harness.banner(), "HINT anonymousUse", "HINT askForProjectInfo",
                "HINT defaultSpeed 6 2 3", "HINT maxCopies 10"]

    def check_greeting(self, messages):
        start = self.expected_start()
        self.assertEqual(messages[:len(start)], start)
        self.assertRegex(messages[len(start)], r"^HINT maxSpeed \d+$")
        rest = messages[len(start) + 1:]
        self.assertEqual(rest[0], "HINT maxMBTransferPerProject 123")
        self.assertEqual(rest[1], "HINT overburnSupport")
        # Lines a derived handler adds come after the options report and
        # before the greeting file.
        self.assertEqual(rest[-3:], ["INFO Welcome to the burner.", "INFO ", "INFO   indented line"])

    def test_zktp_client_is_greeted_at_once(self):
        started = time.time()
        c = self.connect()
        self.assertLess(time.time() - started, 8, "greeting took the silent path")
        c.send("noop\n")
        _, final = c.read_reply()
        self.assertEqual(final, "OK ")

    def test_greeting_lines(self):
        c = self.daemon.client()
        messages, final = c.greeting()
        c.close()
        if harness.CONFIG_ERROR.match(final):
            self.assertIsNotNone(self.daemon.config_error(), self.daemon.output())
            self.skipTest("configuration error: " + self.daemon.config_error())
        self.assertEqual(final, "OK connected")
        self.check_greeting(messages)
        for line in messages:
            self.assertNotIn("\r", line)

    def test_silent_client_is_greeted_after_ten_seconds(self):
        c = self.daemon.client(zktp=False)
        started = time.time()
        messages, final = c.greeting(timeout=30)
        waited = time.time() - started
        c.close()
        self.assertGreaterEqual(waited, 9.5)
        self.assertLess(waited, 20)
        if harness.CONFIG_ERROR.match(final):
            self.skipTest("configuration error: " + str(self.daemon.config_error()))
        self.assertEqual(final, "OK connected")
        self.check_greeting(messages)

    def test_noop_then_quit(self):
        c = self.connect()
        self.assertEqual(c.command("noop"), ([], "OK "))
        self.assertEqual(c.command("NOOP"), ([], "OK "))  # words ignore case
        self.assertEqual(c.command("quit"), ([], "OK "))
        self.assertTrue(c.at_end(), "connection still open after quit")
        self.assertTrue(self.daemon.wait_for_output("L3 connection terminated by client"))
        self.assertTrue(self.daemon.wait_for_output("Server::~Server terminated "))

    def test_client_going_away_ends_the_handler(self):
        c = self.connect()
        c.close()
        self.assertTrue(self.daemon.wait_for_output("L3 fgets(..., inStream) == NULL"))


if __name__ == "__main__":
    unittest.main()
