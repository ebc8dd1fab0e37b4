"""The farm's files against a member of the daemon's group.

The farm of an installation belongs to the daemon's user and group; the
daemon looks at its writers through the set-user-id copy of cdrecord-dummy,
which runs with the daemon user's rights. Another member of the group may
change every file of the farm, state.conf included: that must not make the
daemon's look copy a file of the daemon's user (its editor password) into a
disc image, and no disc image may be readable by users outside the group.

Needs root (to add a temporary group and users and to install a set-user-id
copy); skips otherwise.
"""

import grp
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import unittest
import uuid

import harness

SIM = harness.env_path("VD_SIM_DIR")
# The system's python: the member cannot run one under root's home.
MEMBER_PYTHON = "/usr/bin/python3"

# Run as the group member: rewrites keys of a drive's state.conf the way the
# farm's programs do (a new file renamed over the old one).
REWRITE_STATE = r"""
import os, sys
path, changes = sys.argv[1], dict(a.split("=", 1) for a in sys.argv[2:])
lines = []
with open(path) as f:
    for line in f.read().splitlines():
        k = line.split("=", 1)[0]
        if k in changes:
            line = k + "=" + changes.pop(k)
        lines.append(line)
lines += ["%s=%s" % kv for kv in changes.items()]
tmp = path + ".member"
with open(tmp, "w") as f:
    f.write("\n".join(lines) + "\n")
os.chmod(tmp, 0o660)
os.rename(tmp, path)
"""


def built():
    return SIM and all(os.path.exists(os.path.join(SIM, p)) for p in ("simdrive", "cdrecord-dummy"))


def run_checked(*args):
    subprocess.run(list(args), check=True, capture_output=True)


@unittest.skipUnless(os.geteuid() == 0, "needs root: adds a temporary group and users and installs "
                                        "a set-user-id copy of cdrecord-dummy")
@unittest.skipUnless(built(), "the simulators are not built")
@unittest.skipUnless(shutil.which("useradd") and shutil.which("groupadd"), "useradd/groupadd are missing")
@unittest.skipUnless(os.access(MEMBER_PYTHON, os.X_OK), "/usr/bin/python3 is missing")
class GroupMemberAndTheFarm(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        tag = uuid.uuid4().hex[:8]
        cls.group = "vdfarmg" + tag
        cls.daemon_user = "vdfarmd" + tag
        cls.member = "vdfarmm" + tag
        run_checked("groupadd", "--system", cls.group)
        cls.addClassCleanup(subprocess.run, ["groupdel", cls.group], capture_output=True)
        for user, options in ((cls.daemon_user, ["-g", cls.group]), (cls.member, ["-U", "-G", cls.group])):
            run_checked("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", *options, user)
            cls.addClassCleanup(subprocess.run, ["userdel", user], capture_output=True)
        cls.gid = grp.getgrnam(cls.group).gr_gid
        cls.uid = pwd.getpwnam(cls.daemon_user).pw_uid

        cls.dir = tempfile.mkdtemp(prefix="vd-farmfiles-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        os.chmod(cls.dir, 0o755)
        cls.bin = os.path.join(cls.dir, "bin")
        cls.farm = os.path.join(cls.dir, "farm")
        cls.conf = os.path.join(cls.dir, "conf")
        os.makedirs(cls.bin, 0o755)
        # The daemon's configuration folder with its editor password (mode 0600).
        os.makedirs(cls.conf, 0o700)
        os.chown(cls.conf, cls.uid, cls.gid)
        cls.password_file = os.path.join(cls.conf, "password")
        cls.secret = b"QWERTZUI"
        with open(cls.password_file, "wb") as f:
            f.write(cls.secret + b"\n")
        os.chmod(cls.password_file, 0o600)
        os.chown(cls.password_file, cls.uid, cls.gid)
        # The installation's copies: cdrecord set-user-id root for the group, simdrive plain.
        for name, mode in (("cdrecord-dummy", 0o4750), ("simdrive", 0o755)):
            target = os.path.join(cls.bin, name)
            shutil.copyfile(os.path.join(SIM, name), target)
            os.chown(target, 0, cls.gid)
            os.chmod(target, mode)
        with open(os.path.join(cls.bin, "farm.path"), "w") as f:
            f.write(cls.farm + "\n")
        os.chmod(os.path.join(cls.bin, "farm.path"), 0o644)

    def setUp(self):
        # The farm as the README makes it: by root, then given to the daemon's user.
        shutil.rmtree(self.farm, ignore_errors=True)
        r = subprocess.run([os.path.join(self.bin, "simdrive"), "create", self.farm, "--writer", "cd", "--reader"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        run_checked("chown", "-R", "%s:%s" % (self.daemon_user, self.group), self.farm)

    def as_user(self, user, *args):
        pw = pwd.getpwnam(user)
        groups = os.getgrouplist(user, pw.pw_gid)
        return subprocess.run(list(args), user=pw.pw_uid, group=pw.pw_gid, extra_groups=groups, umask=0o077,
                              capture_output=True, cwd="/", env={"PATH": "/usr/bin:/bin"})

    def state_file(self, drive):
        return os.path.join(self.farm, drive, "state.conf")

    def image(self, drive):
        return os.path.join(self.farm, drive, "disc.img")

    def read_image(self, drive):
        with open(self.image(drive), "rb") as f:
            return f.read()

    def test_the_password_file_is_not_read_into_a_disc(self):
        # The member asks for a disc "holding" the daemon user's password, with
        # the tray open, so that the daemon's next look fills it; for the reader
        # the same through its "auto" user.
        for drive, address, autoload in (("cd0", "0,0,0", "CD-R"), ("reader1", "0,1,0", "auto")):
            with self.subTest(drive=drive):
                r = self.as_user(self.member, MEMBER_PYTHON, "-c", REWRITE_STATE, self.state_file(drive),
                                 "autoload=" + autoload, "autoloadImage=" + self.password_file,
                                 "medium=none", "tray=open", "trayOpenedAt=0.000")
                self.assertEqual(r.returncode, 0, r.stderr)
                # The daemon's look at a writer while it waits for a medium.
                r = self.as_user(self.daemon_user, os.path.join(self.bin, "cdrecord-dummy"), "dev=" + address,
                                 "-inq", "-V")
                with open(self.state_file(drive)) as f:
                    state = f.read()
                self.assertIn("tray=closed", state, r.stderr)
                self.assertNotIn(self.secret, self.read_image(drive),
                                 "the editor password was copied into the disc image")
                # The farm does not keep the outside path either.
                self.assertNotIn("autoloadImage=" + self.password_file, state)

    def test_an_autoload_image_is_a_copy_in_the_drive_folder(self):
        source = os.path.join(self.dir, "master.iso")
        with open(source, "wb") as f:
            f.write(b"\x5a" * 2048 * 8)
        os.chmod(source, 0o644)
        r = subprocess.run([os.path.join(self.bin, "simdrive"), "autoload", "reader1", "auto", "--image", source],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.state_file("reader1")) as f:
            self.assertIn("autoloadImage=autoload.img\n", f.read())
        # The original may go: the farm has its copy.
        os.unlink(source)
        r = self.as_user(self.daemon_user, os.path.join(self.bin, "cdrecord-dummy"), "dev=0,1,0", "-eject")
        self.assertEqual(r.returncode, 0, r.stderr)
        subprocess.run([os.path.join(self.bin, "simdrive"), "eject", "reader1"], check=True)
        r = self.as_user(self.daemon_user, os.path.join(self.bin, "cdrecord-dummy"), "dev=0,1,0", "-inq", "-V")
        self.assertEqual(self.read_image("reader1")[:2048 * 8], b"\x5a" * 2048 * 8, r.stderr)
        # A copy that a member replaced by a link is not read through it.
        copy = os.path.join(self.farm, "reader1", "autoload.img")
        os.unlink(copy)
        os.symlink(self.password_file, copy)
        subprocess.run([os.path.join(self.bin, "simdrive"), "eject", "reader1"], check=True)
        r = self.as_user(self.daemon_user, os.path.join(self.bin, "cdrecord-dummy"), "dev=0,1,0", "-inq", "-V")
        self.assertNotIn(self.secret, self.read_image("reader1"), r.stderr)

    def test_disc_images_are_the_group_s_only(self):
        # Every file of the farm, the disc images above all, is the group's: no
        # other local user may read what was burnt.
        r = subprocess.run([os.path.join(self.bin, "simdrive"), "insert", "cd0", "CD-R", "--written"],
                           capture_output=True, text=True, umask=0o022)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.as_user(self.daemon_user, os.path.join(self.bin, "cdrecord-dummy"), "dev=0,0,0", "-eject")
        self.assertEqual(r.returncode, 0, r.stderr)
        for d, dirs, files in os.walk(self.farm):
            st = os.stat(d)
            self.assertEqual((st.st_gid, st.st_mode & 0o7777), (self.gid, 0o2770), d)
            for name in files:
                st = os.stat(os.path.join(d, name))
                self.assertEqual((st.st_gid, st.st_mode & 0o7777), (self.gid, 0o660), os.path.join(d, name))
        self.assertGreater(os.path.getsize(self.image("cd0")), 0)


if __name__ == "__main__":
    unittest.main()
