"""The editor saves a tool path only when it names a program that nobody but
root can change.

Whoever knows the editor password must not make the daemon run a program of
their own (the reload runs the tools for their versions): through HTTP on a
running daemon, a script of another user, and a root-owned script in a
folder that everybody may change, are refused next to their field; the
configuration file keeps every byte and the script never runs. A program of
root's in root's folders is saved.

Needs root (the fixture's files belong to root and to nobody).
"""

import os
import time
import unittest

import webtools

NOBODY = 65534

SCRIPT = """#!/bin/sh
echo ran > %s
echo 'mpg123 1.25.10'
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root: the fixture's programs belong to root and to nobody")
class ToolOwner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon().start_for(cls)
        cls.marker = cls.daemon.path("script-ran")

    def page(self, target):
        status, _, body = webtools.get(self.daemon.port, target)
        self.assertIn(" 200 ", status)
        return body.decode("utf-8")

    def save(self, target, overrides):
        fields = webtools.form_fields(self.page(target), dict(overrides, password=self.daemon.password()))
        status, _, body = webtools.post(self.daemon.port, target, fields)
        return status, body.decode("utf-8")

    def script(self, folder, name, owner, folder_mode=0o755):
        d = self.daemon.path(folder)
        os.makedirs(d, exist_ok=True)
        os.chmod(d, folder_mode)
        p = os.path.join(d, name)
        with open(p, "w") as f:
            f.write(SCRIPT % self.marker)
        os.chown(p, owner, 0)
        os.chmod(p, 0o755)
        return p

    def test_a_program_others_can_change_is_refused_beside_its_field(self):
        users = self.script("bin", "users-mpg123", NOBODY)
        shared = self.script("shared", "mpg123", 0, folder_mode=0o777)
        cases = [
            (users, "The tool mpg123 (%s) is not owned by root" % users),
            (shared, "The tool mpg123 (%s) lies in %s, which others than root may change"
             % (shared, os.path.dirname(shared))),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                before = self.daemon.read_config()
                status, answer = self.save("/config/tools.html", {"mpg123Path": path})
                self.assertIn(" 200 ", status)
                self.assertFalse('class="saved"' in answer, "the value was saved")
                self.assertEqual(self.daemon.read_config(), before)
                # The refusal stands in the field's own row, as for a missing tool.
                at = answer.find('id="f-mpg123Path"')
                self.assertGreater(at, 0, answer)
                row = answer[at:answer.find("</tr>", at)]
                self.assertIn('<font color="#FF0000">%s</font>' % message, row)
        time.sleep(1)
        self.assertFalse(os.path.exists(self.marker), "a refused program was run")
        self.assertNotIn("Server Configuration Error", self.page("/status.html"))

    def test_a_program_of_roots_is_saved(self):
        # Another name of the daemon's own setScheduler, a link of root's.
        program = self.daemon.path("bin", "setScheduler")
        self.assertTrue(os.access(program, os.X_OK), program)
        alias = self.daemon.path("bin", "setScheduler-for-editor")
        if not os.path.lexists(alias):
            os.symlink(os.path.realpath(program), alias)
        status, answer = self.save("/config/tools.html", {"setSchedulerPath": alias})
        self.assertIn(" 200 ", status)
        self.assertIn('class="saved"', answer, answer[-2000:])
        self.assertIn("setSchedulerPath=" + alias, self.daemon.read_config().splitlines())


if __name__ == "__main__":
    unittest.main()
