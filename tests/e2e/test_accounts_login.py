"""Password hashes over the protocol: old entries are still accepted and
stored in the salted form at their next login, every character of a new
password counts, and failed logins slow down their client address only."""

import os
import socket
import threading
import time
import unittest

import harness


class ClientFrom(harness.Client):
    """A protocol connection from another loopback source address."""

    def __init__(self, port, source, timeout=30):
        self.sock = socket.create_connection((harness.HOST, port), timeout=timeout,
                                             source_address=(source, 0))
        self.buffer = b""
        self.timeout = timeout
        self.sock.sendall(b"ZKTP\n")


def entry(text, user):
    lines = [l for l in text.splitlines() if l.startswith(user + ":")]
    assert len(lines) == 1, text
    return lines[0].split(":")


class OldEntries(harness.DaemonTestCase):
    OTHERS = "al:%s:a@x\n" % harness.password_hash("alpha")
    ACCOUNTS = ("bob:%s:b@x\n" % harness.password_hash("secret12XYZ") + OTHERS)
    CONFIG = {"PAM": "off"}

    def accounts(self):
        with open(os.path.join(self.daemon.conf_dir, "accounts")) as f:
            return f.read()

    def test_old_entry_is_upgraded_and_then_every_character_counts(self):
        c = self.connect()
        c.command("setProtocol 4")
        # The old form kept 8 characters: a longer password is neither
        # taken nor stored.
        old = self.accounts()
        self.assertEqual(c.command("login bob secret12XYZ"),
                         ([], "ERR The stored password has an old form; ask the administrator to reset it."))
        self.assertEqual(self.accounts(), old)
        self.assertEqual(c.command("login bob secret12"), ([], "OK LOGIN completed"))
        text = self.accounts()
        self.assertTrue(text.endswith(self.OTHERS), text)
        _, stored, mail = entry(text, "bob")
        self.assertEqual(mail, "b@x")
        self.assertTrue(stored.startswith("$"), stored)
        self.assertEqual(harness.crypt_text("secret12", stored), stored)
        self.assertNotIn(stored, self.daemon.output())
        # The old form took only 8 characters; the stored form takes all.
        d = self.connect()
        d.command("setProtocol 4")
        self.assertEqual(d.command("login bob secret12-anything"), ([], "ERR Invalid password."))
        self.assertEqual(d.command("login bob secret12"), ([], "OK LOGIN completed"))
        # changePassword stores a salted hash too: the same password twice
        # gives two different hashes.
        self.assertEqual(d.command("changePassword secret12XYZ"), ([], "OK "))
        _, again, _ = entry(self.accounts(), "bob")
        self.assertTrue(again.startswith("$"), again)
        self.assertNotEqual(again, stored)
        self.assertEqual(harness.crypt_text("secret12XYZ", again), again)


class FailedLoginDelay(harness.DaemonTestCase):
    ACCOUNTS = "carol:%s:c@x\n" % harness.password_hash("right")
    CONFIG = {"PAM": "off"}

    def login(self, client, password):
        started = time.time()
        reply = client.command("login carol " + password)
        return reply, time.time() - started

    def test_delay_grows_per_address_and_spares_other_addresses(self):
        try:
            probe = ClientFrom(self.daemon.port, "127.0.0.2")
            probe.close()
        except OSError as e:
            self.skipTest("no second loopback source address: %s" % e)
        c = self.connect()
        c.command("setProtocol 4")
        reply, took = self.login(c, "wrong")
        self.assertEqual(reply, ([], "ERR Invalid password."))
        reply, took = self.login(c, "wrong")
        self.assertEqual(reply, ([], "ERR Invalid password."))
        self.assertGreaterEqual(took, 0.9, "the second guess was answered at once")

        # The third guess waits longer; meanwhile a new connection of the
        # same address waits as well, and another address does not.
        third = {}

        def guess():
            third["reply"], third["took"] = self.login(c, "wrong")

        t = threading.Thread(target=guess)
        t.start()
        time.sleep(0.2)
        same = harness.Client(self.daemon.port)
        self.addCleanup(same.close)
        same.greeting()
        same.command("setProtocol 4")
        other = ClientFrom(self.daemon.port, "127.0.0.2")
        self.addCleanup(other.close)
        other.greeting()
        other.command("setProtocol 4")
        reply, took = self.login(other, "right")
        self.assertEqual(reply, ([], "OK LOGIN completed"))
        self.assertLess(took, 0.8, "another address was held up")
        reply, took_same = self.login(same, "right")
        self.assertEqual(reply, ([], "OK LOGIN completed"))
        t.join(30)
        self.assertEqual(third["reply"], ([], "ERR Invalid password."))
        self.assertGreaterEqual(third["took"], 1.7)
        self.assertGreaterEqual(took_same, 1.5, "a new connection escaped the delay")


if __name__ == "__main__":
    unittest.main()
