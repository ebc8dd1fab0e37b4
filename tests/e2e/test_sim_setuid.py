"""The simulators installed as the run script installs them: owned by root,
set-user-id, runnable by the daemon's group only (mode 4750).

A member of that group - the daemon's own user included - must not become
root through them: every attempt to make one of them write a root-owned file
or tell the contents of a root-only file fails and leaves the file as it was.
And the farm stays usable whoever acts on it and with whatever umask: the
daemon's user through the set-user-id programs, a second member of the group
through the plain ones, root through simdrive.

Needs root (to add a temporary group and users and to install set-user-id
copies); skips otherwise.
"""

import grp
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest
import uuid

import harness

SIM = harness.env_path("VD_SIM_DIR")
SETUID = ("cdrecord-dummy", "cdrdao-dummy", "ZODuvirud-dummy")
PLAIN = ("growisofs-dummy", "dvd+rw-format-dummy", "dvd+rw-mediainfo-dummy", "simdrive")
ORIGINAL = b"root's own file, not to be changed\n"
SECRET = b"only root may read this: 4f1c2a\n" * 64


def built():
    return SIM and all(os.path.exists(os.path.join(SIM, p)) for p in SETUID + PLAIN + ("mkisofs-sim",))


def run_checked(*args):
    subprocess.run(list(args), check=True, capture_output=True)


@unittest.skipUnless(os.geteuid() == 0, "needs root: adds a temporary group and users and installs "
                                        "set-user-id copies of the simulators")
@unittest.skipUnless(built(), "the simulators are not built")
@unittest.skipUnless(shutil.which("useradd") and shutil.which("groupadd"), "useradd/groupadd are missing")
@unittest.skipUnless(shutil.which("genisoimage"), "genisoimage is not installed")
class SetUserIdSimulators(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        tag = uuid.uuid4().hex[:8]
        cls.group = "vdsimg" + tag
        cls.daemon_user = "vdsimd" + tag     # the daemon's user: primary group is the farm's group
        cls.member = "vdsimm" + tag          # another member of the group
        cls.cleanups = []
        run_checked("groupadd", "--system", cls.group)
        cls.cleanups.append(("groupdel", cls.group))
        for user, options in ((cls.daemon_user, ["-g", cls.group]), (cls.member, ["-U", "-G", cls.group])):
            run_checked("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", *options, user)
            cls.cleanups.insert(0, ("userdel", user))
        cls.gid = grp.getgrnam(cls.group).gr_gid

        cls.dir = tempfile.mkdtemp(prefix="vd-setuid-")
        os.chmod(cls.dir, 0o755)
        cls.bin = os.path.join(cls.dir, "bin")
        cls.tools = os.path.join(cls.dir, "tools")
        cls.farm = os.path.join(cls.dir, "farm")
        os.makedirs(cls.bin, 0o755)
        os.makedirs(cls.tools, 0o755)
        # Copies, installed as the run script installs them.
        installed = [(os.path.join(cls.bin, p), p, 0o4750) for p in SETUID]
        installed += [(os.path.join(cls.bin, p), p, 0o755) for p in PLAIN]
        installed.append((os.path.join(cls.tools, "mkisofs"), "mkisofs-sim", 0o4750))
        for target, name, mode in installed:
            shutil.copyfile(os.path.join(SIM, name), target)
            os.chown(target, 0, cls.gid)
            os.chmod(target, mode)
        # Root's files: one to overwrite, one to read.
        cls.protected = os.path.join(cls.dir, "protected")
        os.makedirs(cls.protected, 0o755)
        cls.target = os.path.join(cls.protected, "target")
        cls.secret = os.path.join(cls.protected, "secret")
        with open(cls.target, "wb") as f:
            f.write(ORIGINAL)
        os.chmod(cls.target, 0o644)
        with open(cls.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(cls.secret, 0o600)
        # The user's own playground: files and a farm of its own.
        cls.own = os.path.join(cls.dir, "own")
        os.makedirs(cls.own, 0o700)
        os.chown(cls.own, pwd.getpwnam(cls.daemon_user).pw_uid, cls.gid)

    @classmethod
    def tearDownClass(cls):
        for command, name in cls.cleanups:
            subprocess.run([command, name], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # Every test starts with the installation's farm as the run script makes it:
        # created by root, then handed to the daemon's user.
        shutil.rmtree(self.farm, ignore_errors=True)
        self.as_root("simdrive", "create", self.farm, "--writer", "cd", "--writer", "dvd", "--reader")
        run_checked("chown", "-R", "%s:%s" % (self.daemon_user, self.group), self.farm)
        for d in (self.bin, self.tools):
            with open(os.path.join(d, "farm.path"), "w") as f:
                f.write(self.farm + "\n")
            os.chmod(os.path.join(d, "farm.path"), 0o644)

    # -- running
    def program(self, name):
        return os.path.join(self.tools if name == "mkisofs" else self.bin, name)

    def run_as(self, user, name, *args, env=None, stdin=None):
        """Runs an installed program as the user, with umask 077."""
        e = {"PATH": "/usr/bin:/bin"}
        e.update(env or {})
        pw = pwd.getpwnam(user)
        groups = [g.gr_gid for g in grp.getgrall() if user in g.gr_mem]
        return subprocess.run([self.program(name)] + list(args), user=pw.pw_uid, group=pw.pw_gid,
                              extra_groups=groups, umask=0o077, env=e, capture_output=True, cwd="/",
                              stdin=stdin)

    def as_root(self, name, *args):
        r = subprocess.run([os.path.join(self.bin, name)] + list(args), umask=0o077, capture_output=True,
                           env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def user_file(self, name, data):
        """A file of the daemon's user in its own folder."""
        p = os.path.join(self.own, name)
        with open(p, "wb") as f:
            f.write(data)
        pw = pwd.getpwnam(self.daemon_user)
        os.chown(p, pw.pw_uid, pw.pw_gid)
        return p

    def own_farm_linked_to_target(self, medium=("CD-R",)):
        """A farm of the user's own whose CD writer cd0 holds the medium and whose
        disc image is a link to the root-owned target."""
        farm = os.path.join(self.own, "farm")
        shutil.rmtree(farm, ignore_errors=True)
        r = self.run_as(self.daemon_user, "simdrive", "create", farm, "--writer", "cd", "--writer", "cd")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_as(self.daemon_user, "simdrive", "--farm", farm, "insert", "cd0", *medium)
        self.assertEqual(r.returncode, 0, r.stderr)
        image = os.path.join(farm, "cd0", "disc.img")
        os.unlink(image)
        os.symlink(self.target, image)
        return farm

    def assert_target_unchanged(self, r):
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), ORIGINAL, "root's file was changed: %r" % (r.stdout + r.stderr,))
        st = os.stat(self.target)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o644))

    # -- attacks
    def test_mkisofs_runs_no_program_named_by_the_environment(self):
        source = self.user_file("payload", b"written by a group member\n")
        r = self.run_as(self.daemon_user, "mkisofs", source, self.target, env={"VIDIVOVAD_GENISOIMAGE": "/bin/cp"})
        self.assert_target_unchanged(r)

    def test_farm_from_the_environment_is_not_used(self):
        """A farm of the caller's own whose disc image links to root's file:
        writing, copying onto and blanking that drive changes nothing."""
        data = self.user_file("track.iso", b"\xab" * 2048 * 20)
        cases = [
            ("cdrecord-dummy", ["dev=0,0,0", "-data", data], ("CD-R",)),
            ("cdrecord-dummy", ["dev=0,0,0", "blank=fast"], ("CD-RW", "--written")),
            ("cdrdao-dummy", ["copy", "--device", "0,0,0", "--source-device", "0,1,0"], ("CD-R",)),
        ]
        for name, args, medium in cases:
            with self.subTest(program=name, args=args):
                farm = self.own_farm_linked_to_target(medium)
                # The copy needs a written master in the other drive.
                self.run_as(self.daemon_user, "simdrive", "--farm", farm, "insert", "cd1", "CD-ROM", "--image", data)
                r = self.run_as(self.daemon_user, name, *args, env={"VIDIVOVAD_FARM": farm})
                self.assert_target_unchanged(r)

    def test_links_in_the_farm_are_not_followed(self):
        """A member of the farm's group may change the farm; a disc image that is
        a link out of it is not written through."""
        data = self.user_file("track.iso", b"\xcd" * 2048 * 20)
        self.as_root("simdrive", "--farm", self.farm, "insert", "cd0", "CD-R")
        image = os.path.join(self.farm, "cd0", "disc.img")
        os.unlink(image)
        os.symlink(self.target, image)
        r = self.run_as(self.daemon_user, "cdrecord-dummy", "dev=0,0,0", "-data", data)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assert_target_unchanged(r)

    def test_verify_tells_nothing_of_a_root_only_file(self):
        """Comparing a root-only file with a disc would tell it byte by byte."""
        guess = self.user_file("guess.iso", SECRET)
        # A disc holding the guess, in the installation's farm and in one of the user's own.
        self.as_root("simdrive", "--farm", self.farm, "insert", "dvd1", "CD-ROM", "--image", guess)
        for farm in (None, self.own_farm_linked_to_target()):
            with self.subTest(farm="own" if farm else "installation"):
                env = {}
                if farm:
                    self.run_as(self.daemon_user, "simdrive", "--farm", farm, "insert", "cd1", "CD-ROM",
                                "--image", guess)
                    env = {"VIDIVOVAD_FARM": farm}
                r = self.run_as(self.daemon_user, "ZODuvirud-dummy", self.secret, "0,1,0", env=env)
                out = r.stdout.decode() + r.stderr.decode()
                self.assertNotEqual(r.returncode, 0, out)
                self.assertNotIn("verify OK", out)
                self.assertNotIn("differs", out)
                self.assertIn("error: cannot", out)

    # -- sharing
    def test_farm_shared_by_its_users_whatever_the_umask(self):
        """The daemon's user writes through the set-user-id cdrecord, root inserts
        with simdrive, a second member of the group writes a DVD with growisofs,
        and the daemon's user reads it back: all with umask 077."""
        cd_image = self.user_file("cd.iso", b"\x11" * 2048 * 30)
        r = self.run_as(self.daemon_user, "simdrive", "autoload", "cd0", "CD-R")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.as_root("simdrive", "--farm", self.farm, "insert", "dvd1", "DVD+RW")
        # The set-user-id cdrecord rewrites the state of both writers.
        for args in (["dev=0,0,0", "-eject"], ["dev=0,0,0", "-data", cd_image],
                     ["dev=0,1,0", "-eject"], ["dev=0,1,0", "-load"]):
            r = self.run_as(self.daemon_user, "cdrecord-dummy", *args)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
        # It acted with the daemon user's rights, not root's.
        state = os.stat(os.path.join(self.farm, "cd0", "state.conf"))
        self.assertEqual(state.st_uid, pwd.getpwnam(self.daemon_user).pw_uid)

        dvd_image = os.path.join(self.dir, "dvd.iso")
        with open(dvd_image, "wb") as f:
            f.write(bytes(range(256)) * 8 * 40)
        os.chmod(dvd_image, 0o644)
        r = self.run_as(self.member, "growisofs-dummy", "-Z", "/dev/scd1=" + dvd_image)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b":-(", r.stderr)

        r = self.run_as(self.daemon_user, "dvd+rw-mediainfo-dummy", "/dev/scd1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"1Ah, DVD+RW", r.stdout)
        r = self.run_as(self.daemon_user, "ZODuvirud-dummy", dvd_image, "/dev/scd1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(b"verify OK", r.stdout)
        r = self.run_as(self.member, "cdrecord-dummy", "dev=0,0,0", "-toc")
        self.assertIn(b"track:   1 lba:         0", r.stdout, r.stderr)

        # The rule itself: every file readable and writable by the group, every
        # folder the group's, with the set-group-id bit.
        for d, dirs, files in os.walk(self.farm):
            st = os.stat(d)
            self.assertEqual((st.st_gid, st.st_mode & 0o2070), (self.gid, 0o2070), d)
            for name in files:
                st = os.stat(os.path.join(d, name))
                self.assertEqual((st.st_gid, st.st_mode & 0o060), (self.gid, 0o060), os.path.join(d, name))


if __name__ == "__main__":
    unittest.main()
