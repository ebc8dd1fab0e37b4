"""The accounts file of a daemon that runs as its own (non-root) user, in
both layouts the configuration check accepts: a configuration directory
the daemon user owns, and a root-owned 0755 directory in which only the
accounts file was given to the daemon user (chown <user> <accounts>)."""

import os
import pwd
import shutil
import subprocess
import time
import unittest
import uuid

import harness

MAIL_FAIL = """#!/bin/sh
cat > /dev/null
exit 1
"""


def add_user(name):
    """A temporary system user with its own group; retried while another
    test holds the password file's lock."""
    for _ in range(20):
        r = subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                            "--shell", "/usr/sbin/nologin", name], capture_output=True, text=True)
        if r.returncode == 0:
            return pwd.getpwnam(name)
        time.sleep(0.5)
    raise AssertionError("useradd %s failed: %s" % (name, r.stderr))


def remove_user(name):
    for _ in range(20):
        if subprocess.run(["userdel", name], capture_output=True).returncode in (0, 6):
            return
        time.sleep(0.5)


class UserDaemon(harness.Daemon):
    """A daemon whose root file names `user`; its directories are the
    user's, the configuration directory as the layout says."""

    def __init__(self, user, conf_owned_by_user, **kw):
        super().__init__(**kw)
        self.user = user
        self.conf_owned_by_user = conf_owned_by_user

    def make_tools_and_farm(self, env):
        super().make_tools_and_farm(env)
        uid, gid = self.user.pw_uid, self.user.pw_gid
        os.chmod(self.dir, 0o755)
        for top, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                os.lchown(os.path.join(top, name), uid, gid)
        # The tools the reload wants to run as root: set-user-id root
        # copies that only the daemon user's group may start.
        # (The harness links the rest of BINDIR later, beside these.)
        copies = [(self.path("tools", n), os.path.realpath(self.path("tools", n)))
                  for n in os.listdir(self.path("tools"))]
        for d in [harness.env_path("VD_SIM_DIR")] + harness.env_path("VD_TOOL_DIRS").split(":"):
            if d and os.path.isdir(d):
                copies += [(self.path("bin", n), os.path.join(d, n)) for n in os.listdir(d)
                           if not n.startswith("unit_")]
        for p, target in copies:
            if not os.path.isfile(target) or not os.access(target, os.X_OK):
                continue
            if os.path.lexists(p):
                if not os.path.islink(p):
                    continue
                os.unlink(p)
            shutil.copyfile(target, p)
            os.chown(p, 0, gid)
            os.chmod(p, 0o4750)
        # Started set-user-id, the simulators find their farm only here.
        if getattr(self, "farm", None):
            for sub in ("bin", "tools"):
                with open(self.path(sub, "farm.path"), "w") as f:
                    f.write(self.farm + "\n")
        conf = self.conf_dir
        with open(self.config_file + "-root", "w") as f:
            f.write("user = %s\ngroup = %s\n" % (self.user.pw_name, self.user.pw_name))
        os.chown(self.config_file + "-root", 0, 0)
        os.chmod(self.config_file + "-root", 0o644)
        if self.conf_owned_by_user:
            os.chown(conf, uid, gid)
            os.chmod(conf, 0o700)
        else:
            os.chown(conf, 0, 0)
            os.chmod(conf, 0o755)
        os.chmod(os.path.join(conf, "accounts"), 0o600)


class Layouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run the daemon as a separate user")
        cls.name = "vdacc" + uuid.uuid4().hex[:8]
        cls.user = add_user(cls.name)

    @classmethod
    def tearDownClass(cls):
        remove_user(cls.name)

    def start(self, conf_owned_by_user):
        accounts = ("al:%s:a@x\n" % harness.password_hash("alpha") +
                    "bob:%s:b@x\n" % harness.password_hash("old"))
        d = UserDaemon(self.user, conf_owned_by_user, accounts=accounts,
                       config={"PAM": "off", "managedAccounts": "off"},
                       fake_bin={"mail": MAIL_FAIL})
        d.start()
        self.addCleanup(d.stop)
        c = d.client()
        _, final = c.greeting()
        self.assertEqual(final, "OK connected", d.config_error() or d.output()[-3000:])
        self.addCleanup(c.close)
        self.assertIn("uid = %d, euid = %d" % (self.user.pw_uid, self.user.pw_uid), d.output())
        c.command("setProtocol 4")
        return d, c

    def accounts(self, d):
        with open(os.path.join(d.conf_dir, "accounts")) as f:
            return f.read()

    def check_layout(self, conf_owned_by_user):
        d, c = self.start(conf_owned_by_user)
        al = "al:%s:a@x\n" % harness.password_hash("alpha")
        # A login stores bob's old entry in the new form.
        self.assertEqual(c.command("login bob old"), ([], "OK LOGIN completed"))
        text = self.accounts(d)
        self.assertTrue(text.startswith(al + "bob:$"), text)
        # changePassword.
        self.assertEqual(c.command("changePassword n3w"), ([], "OK "))
        text = self.accounts(d)
        self.assertTrue(text.startswith(al + "bob:$"), text)
        stored = text[len(al):].split(":")[1]
        self.assertEqual(harness.crypt_text("n3w", stored), stored)
        # newAccount whose mail fails: the account is taken back.
        self.assertEqual(c.command("newAccount erin e@example.org"),
                         ([], "ERR Sending an eMail to e@example.org failed."))
        self.assertEqual(self.accounts(d), text)
        st = os.stat(os.path.join(d.conf_dir, "accounts"))
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (self.user.pw_uid, 0o600))
        self.assertNotIn("Cannot write", d.output())

    def test_configuration_directory_of_the_daemon_user(self):
        self.check_layout(True)

    def test_root_directory_with_the_accounts_file_given_to_the_user(self):
        self.check_layout(False)


if __name__ == "__main__":
    unittest.main()
