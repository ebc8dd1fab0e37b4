"""Login, password changes and new accounts over the protocol."""

import os
import unittest

import harness

MAIL_OK = """#!/bin/sh
# Records its arguments and message, then succeeds.
printf '%s\\n' "$@" > "$(dirname "$0")/../mail.args"
cat > "$(dirname "$0")/../mail.body"
exit 0
"""

MAIL_FAIL = """#!/bin/sh
cat > /dev/null
exit 1
"""


def accounts_text():
    return ("bob:%s:bob@example.org\n" % harness.password_hash("secret") +
            "my name:%s:\n" % harness.password_hash("blank"))


class Login(harness.DaemonTestCase):
    ACCOUNTS = accounts_text()
    CONFIG = {"PAM": "off", "managedAccounts": "off"}
    FAKE_BIN = {"mail": MAIL_OK}

    def accounts_file(self):
        with open(os.path.join(self.daemon.conf_dir, "accounts")) as f:
            return f.read()

    def test_login_and_failures(self):
        c = self.connect()
        self.assertEqual(c.command("setProtocol 4"), ([], "OK "))
        self.assertEqual(c.command("login bob wrong"), ([], "ERR Invalid password."))
        self.assertEqual(c.command("login bobby secret"), ([], "ERR Unknown user."))
        self.assertEqual(c.command("login bob"), ([], "ERR error in command"))
        self.assertEqual(c.command("login bob secret"), ([], "OK LOGIN completed"))
        self.assertEqual(c.command("LOGIN my%20name blank"), ([], "OK LOGIN completed"))
        out = self.daemon.output()
        self.assertIn("L2 login bob xxxx", out)
        self.assertIn("L2 LOGIN my name xxxx", out)
        for secret in ("secret", "wrong", "blank", harness.password_hash("secret")):
            self.assertNotIn(secret, out)

    def test_old_protocol_stays_anonymous(self):
        c = self.connect()
        self.assertEqual(c.command("login nobody whatever"), ([], "OK LOGIN completed"))
        self.assertEqual(c.command("changePassword new"), ([], "ERR Not logged in."))

    def test_change_password(self):
        with open(os.path.join(self.daemon.conf_dir, "accounts"), "a") as f:
            f.write("carol:%s:c@example.org\n" % harness.password_hash("old"))
        before = self.accounts_file()
        c = self.connect()
        c.command("setProtocol 4")
        self.assertEqual(c.command("changePassword new"), ([], "ERR Not logged in."))
        self.assertEqual(c.command("login carol old"), ([], "OK LOGIN completed"))
        self.assertEqual(c.command("changePassword new"), ([], "OK "))
        # Only carol's line changed: its hash is now a salted one of "new".
        lines = self.accounts_file().splitlines(True)
        carol = [l for l in lines if l.startswith("carol:")]
        self.assertEqual(len(carol), 1, lines)
        self.assertEqual([l for l in lines if not l.startswith("carol:")],
                         [l for l in before.splitlines(True) if not l.startswith("carol:")])
        _, stored, mail = carol[0].rstrip("\n").split(":")
        self.assertEqual(mail, "c@example.org")
        self.assertTrue(stored.startswith("$"), stored)
        self.assertEqual(harness.crypt_text("new", stored), stored)
        d = self.daemon.client()
        d.greeting()
        d.command("setProtocol 4")
        self.assertEqual(d.command("login carol old"), ([], "ERR Invalid password."))
        self.assertEqual(d.command("login carol new"), ([], "OK LOGIN completed"))
        d.close()
        self.assertNotIn(" new", self.daemon.output().replace("changePassword xxxx", ""))
        self.assertIn("L2 changePassword xxxx", self.daemon.output())

    def test_new_account_rules(self):
        c = self.connect()
        c.command("setProtocol 4")
        for line, reply in (("newAccount bin a@x", "ERR reserved user name"),
                            ("newAccount x.log a@x", "ERR reserved user name"),
                            ("newAccount my-name a@x", "ERR invalid user name"),
                            ("newAccount a.b..c a@x", "ERR invalid user name"),
                            ("newAccount ev/il a@x", "ERR invalid user name"),
                            ("newAccount onlyone", "ERR error in command"),
                            ("newAccount bob b@x", "ERR ID already in use.")):
            self.assertEqual(c.command(line), ([], reply), line)

    def test_new_account_mails_the_password(self):
        c = self.connect()
        c.command("setProtocol 4")
        self.assertEqual(c.command("newAccount dave -x@example.org"), ([], "OK added"))
        with open(self.daemon.path("mail.args")) as f:
            args = f.read().splitlines()
        self.assertEqual(args, ["-s", "Zentoria Account", "--", "-x@example.org"])
        with open(self.daemon.path("mail.body")) as f:
            body = f.read()
        self.assertRegex(body, r"^User: dave, Password: [A-Z]{8}\n$")
        password = body.split("Password: ")[1].strip()
        dave = [l for l in self.accounts_file().splitlines() if l.startswith("dave:")]
        self.assertEqual(len(dave), 1)
        _, stored, mail = dave[0].split(":")
        self.assertEqual(mail, "-x@example.org")
        self.assertTrue(stored.startswith("$"), stored)
        self.assertEqual(harness.crypt_text(password, stored), stored)
        self.assertEqual(c.command("login dave " + password), ([], "OK LOGIN completed"))
        self.assertNotIn(password, self.daemon.output())


class NewAccountMailFails(harness.DaemonTestCase):
    FAKE_BIN = {"mail": MAIL_FAIL}
    ACCOUNTS = "bob:%s:b@x\n" % harness.password_hash("secret")

    def test_account_is_removed_again(self):
        c = self.connect()
        c.command("setProtocol 4")
        self.assertEqual(c.command("newAccount erin e@example.org"),
                         ([], "ERR Sending an eMail to e@example.org failed."))
        with open(os.path.join(self.daemon.conf_dir, "accounts")) as f:
            self.assertEqual(f.read(), self.ACCOUNTS)


class ManagedAccounts(harness.DaemonTestCase):
    CONFIG = {"managedAccounts": "on"}

    def test_new_account_is_refused(self):
        c = self.connect()
        self.assertEqual(c.command("newAccount frank f@example.org"),
                         ([], "ERR Ask the admin for an account!"))


if __name__ == "__main__":
    unittest.main()
