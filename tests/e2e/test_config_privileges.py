"""The daemon's files when it starts as root and then runs as its own user.

Started as root, the daemon writes into directories its user may own (the
log directory, and the configuration directory of older set-ups): links
planted there by that user must not make root give away or create files
elsewhere. Running as its user, a configuration or web directory it cannot
read is reported with the path and the system's reason, not as a failed
creation or a bare 404.

The daemon runs as the user "nobody"; the tests need root to start it so.
"""

import grp
import os
import pwd
import unittest

import harness


def daemon_user():
    """(uid, gid, user name, group name) of the unprivileged user, or None."""
    try:
        p = pwd.getpwnam("nobody")
        return p.pw_uid, p.pw_gid, p.pw_name, grp.getgrgid(p.pw_gid).gr_name
    except KeyError:
        return None


NEEDS_ROOT = "needs root: the daemon starts as root and gives up root for the user nobody"


class UserDaemon(harness.Daemon):
    """A daemon started by root that runs as nobody. Its directories belong
    to nobody; `prepare(daemon)` changes them before the start."""

    def __init__(self, prepare, **kw):
        super().__init__(**kw)
        self.prepare = prepare

    def make_tools_and_farm(self, env):
        super().make_tools_and_farm(env)
        uid, gid, user, group = daemon_user()
        os.chmod(self.dir, 0o755)
        with open(self.config_file + "-root", "w") as f:
            f.write("user = %s\ngroup = %s\n" % (user, group))
        for d in ("conf", "spool", "log", "projects", "export", "http"):
            os.chown(self.path(d), uid, gid)
        self.prepare(self)


@unittest.skipUnless(os.geteuid() == 0 and daemon_user(), NEEDS_ROOT)
class PlantedLinks(unittest.TestCase):
    """The daemon's user owns the log and configuration directories and
    has planted links to files only root may write."""

    @classmethod
    def setUpClass(cls):
        def plant(d):
            uid, gid = daemon_user()[:2]
            os.makedirs(d.path("rootonly"), mode=0o700)
            cls.victim = d.path("rootonly", "victim")
            with open(cls.victim, "w") as f:
                f.write("root's own\n")
            os.chmod(cls.victim, 0o600)
            cls.made_by_root = d.path("rootonly", "made")
            links = {
                d.path("log", "connects"): cls.victim,
                d.path("log", "log"): cls.victim,
                d.path("conf", "password"): cls.made_by_root,
            }
            for link, target in links.items():
                os.symlink(target, link)
                os.lchown(link, uid, gid)

        cls.daemon = UserDaemon(plant)
        cls.addClassCleanup(cls.daemon.stop)
        cls.daemon.start()

    def test_root_files_stay_roots(self):
        st = os.stat(self.victim)
        self.assertEqual((st.st_uid, st.st_gid), (0, 0))
        with open(self.victim) as f:
            self.assertEqual(f.read(), "root's own\n")
        self.assertFalse(os.path.lexists(self.made_by_root),
                         "root followed a planted link and made a file")

    def test_refusals_name_the_path(self):
        out = self.daemon.output()
        for name in ("connects", "log"):
            self.assertIn("chownLogFiles: %s is a symbolic link, owner not changed"
                          % self.daemon.path("log", name), out)
        password = self.daemon.path("conf", "password")
        self.assertIn("Cannot write password to %s: %s: is a symbolic link" % (password, password),
                      out)

    def test_the_daemon_runs_as_its_user(self):
        self.assertIn("uid = %d, euid = %d" % (daemon_user()[0], daemon_user()[0]),
                      self.daemon.output())


@unittest.skipUnless(os.geteuid() == 0 and daemon_user(), NEEDS_ROOT)
class UnreadableDirectories(unittest.TestCase):
    """The configuration and web directories belong to root with mode 0700
    (a project cloned under root's home): the daemon reads its
    configuration at the start as root, then runs as nobody."""

    @classmethod
    def setUpClass(cls):
        def lock(d):
            for name in ("conf", "http"):
                os.chown(d.path(name), 0, 0)
                os.chmod(d.path(name), 0o700)

        cls.daemon = UserDaemon(lock)
        cls.addClassCleanup(cls.daemon.stop)
        cls.daemon.start()

    def test_reload_names_the_reason(self):
        config = self.daemon.config_file
        self.assertTrue(self.daemon.wait_for_output("reload(): "), self.daemon.output())
        out = self.daemon.output()
        self.assertEqual(self.daemon.config_error(), "Cannot open the config file " + config)
        self.assertIn("Config: %s: Permission denied" % config, out)
        # The file is there: no attempt to make it again.
        self.assertNotIn("Cannot create configFile", out)

    def test_web_directory_page_names_the_reason(self):
        for target in ("/", "/status.html", "/config/index.html"):
            status, _, body = self.get(target)
            self.assertEqual(status, "HTTP/1.0 500 Internal Server Error", target)
            self.assertIn("The web directory %s cannot be read: Permission denied"
                          % self.daemon.path("http"), body)
        self.assertIn("HTTPServer: the web directory %s cannot be read: Permission denied"
                      % self.daemon.path("http"), self.daemon.output())

    def get(self, target):
        import socket
        with socket.create_connection((harness.HOST, self.daemon.port), timeout=20) as s:
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % target).encode())
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        head, _, body = data.decode("utf-8", "replace").partition("\r\n\r\n")
        lines = head.split("\r\n")
        return lines[0], lines[1:], body


@unittest.skipUnless(os.geteuid() == 0 and daemon_user(), NEEDS_ROOT)
class RootOwnedConfigurationDirectory(unittest.TestCase):
    """The configuration directory and the root file belong to root; only
    the files the daemon writes belong to its user. The editor still saves:
    the daemon cannot make a file in the directory, so it rewrites its own
    files in place."""

    @classmethod
    def setUpClass(cls):
        def hand_over(d):
            uid, gid = daemon_user()[:2]
            os.chown(d.conf_dir, 0, 0)
            os.chmod(d.conf_dir, 0o755)
            os.chown(d.config_file + "-root", 0, 0)
            with open(d.config_file, "a") as f:
                f.write("# kept by hand\nhistoryLength = 10\n")
            os.chown(d.config_file, uid, gid)
            os.makedirs(d.path("http", "config"), exist_ok=True)
            with open(d.path("http", "config", "f.html"), "w") as f:
                f.write("<html>[@historyLength@][<!-- passwordError -->]</html>")

        cls.daemon = UserDaemon(hand_over)
        cls.addClassCleanup(cls.daemon.stop)
        cls.daemon.start()

    def post(self, fields):
        import socket
        import urllib.parse
        body = urllib.parse.urlencode(fields)
        with socket.create_connection((harness.HOST, self.daemon.port), timeout=20) as s:
            s.sendall(("POST /config/f.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(body), body)).encode())
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        head, _, page = data.decode("utf-8", "replace").partition("\r\n\r\n")
        return head.split("\r\n")[0], page

    def test_editor_saves_in_place(self):
        with open(os.path.join(self.daemon.conf_dir, "password")) as f:
            password = f.read().strip()
        before = set(os.listdir(self.daemon.conf_dir))
        status, page = self.post([("password", password), ("historyLength", "20"),
                                  ("newPassword", "Chosen 1"), ("newPassword2", "Chosen 1")])
        self.assertEqual(status, "HTTP/1.0 200 OK", page)
        self.assertEqual(page, "<html>[20][]</html>")
        with open(self.daemon.config_file) as f:
            text = f.read()
        self.assertIn("# kept by hand\nhistoryLength=20\n", text)
        uid, gid = daemon_user()[:2]
        for name in ("config", "password"):
            st = os.stat(os.path.join(self.daemon.conf_dir, name))
            self.assertEqual((st.st_uid, st.st_gid), (uid, gid), name)
        with open(os.path.join(self.daemon.conf_dir, "password")) as f:
            self.assertTrue(f.read().startswith("$6$"))
        self.assertEqual(set(os.listdir(self.daemon.conf_dir)), before)


if __name__ == "__main__":
    unittest.main()
