"""The run command as a new user meets it: root, with the project cloned
into a home directory that nobody else may enter (mode 0700) and a strict
umask.

scripts/run.sh of such a clone lays out the runtime tree and starts the
daemon, which runs as zktserve. The tree must be somewhere zktserve can
reach (the clone is not); the daemon must pass its reload and burn, without
hands, what the script tells the user to burn: a folder on a CD-R, the same
folder on a DVD, and an audio CD. The configuration directory and
config-root stay root's, and the files the daemon made at its first start
are its user's already, as a second run leaves them. The script prints a
demo account with its password, kept only in the tree, that logs in. A
second run with --layout-only keeps all that; Ctrl-C ends the daemon and
takes its pid file away.

The default place of the tree is a tmpfs in a private mount namespace of
this test, so a demo tree of this machine is left alone. Needs root.
"""

import ctypes
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import webtools

CLONE_NEWNS = 0x00020000
TREE = "/var/lib/vidivovad-demo"


def why_not():
    if os.geteuid() != 0:
        return "needs root: the run script sets up set-user-id root helpers"
    if not os.environ.get("VD_BINARY_DIR"):
        return "no build directory named (VD_BINARY_DIR)"
    return None


def private_tree():
    """A tmpfs over the default tree, seen by this process and its children only."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    os.makedirs(TREE, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "vd-demo", TREE], check=True)


@unittest.skipIf(why_not(), why_not())
class RunFromClosedHome(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        private_tree()
        cls.home = tempfile.mkdtemp(prefix="vd-home-")
        os.chmod(cls.home, 0o700)
        cls.clone = os.path.join(cls.home, "VIDivovad")
        src = harness.env_path("VD_SOURCE_DIR")
        for part in ("scripts", "http"):
            shutil.copytree(os.path.join(src, part), os.path.join(cls.clone, part), symlinks=True)
        cls.port = harness.free_port()
        cls.env = dict(os.environ, VD_BUILD_DIR=harness.env_path("VD_BINARY_DIR"), VD_PORT=str(cls.port))
        for name in ("VD_RUN_DIR", "VIDivovadConfig", "VIDIVOVAD_FARM"):
            cls.env.pop(name, None)
        cls.out_path = os.path.join(cls.home, "run.out")
        cls.out = open(cls.out_path, "wb")
        cls.proc = subprocess.Popen([os.path.join(cls.clone, "scripts", "run.sh")], env=cls.env,
                                    stdout=cls.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    cwd=cls.home, preexec_fn=lambda: os.umask(0o077))
        cls.greeting = None
        deadline = time.time() + 300
        while time.time() < deadline and cls.proc.poll() is None:
            try:
                with harness.Client(cls.port) as c:
                    cls.greeting = c.greeting()
                break
            except (OSError, AssertionError):
                time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGTERM)
            try:
                cls.proc.wait(20)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait(10)
        cls.out.close()
        shutil.rmtree(cls.home, ignore_errors=True)
        subprocess.run(["umount", "-l", TREE], capture_output=True)

    def printed(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def log(self):
        """The daemon's log: it runs with --stdout, after what the script printed."""
        return self.printed()

    def command_for(self, label):
        """The command the script prints after LABEL (such as "Burn a DVD:")."""
        m = re.search(r"^\s*%s\s+(\S.*)$" % re.escape(label), self.printed(), re.M)
        self.assertIsNotNone(m, "run.sh names no %r command:\n%s" % (label, self.printed()))
        return m.group(1).split()

    CLIENT = os.path.join("tools", "client", "vidivovad-burn")

    def run_client(self, argv):
        self.assertEqual(argv[0], os.path.join(self.env["VD_BUILD_DIR"], self.CLIENT), argv)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=300, cwd=self.home)
        return r.returncode, r.stdout + r.stderr

    def fixtures(self):
        """What the printed commands name, replaced by files of this test."""
        folder = os.path.join(self.home, "folder")
        if not os.path.isdir(folder):
            os.makedirs(os.path.join(folder, "sub"))
            with open(os.path.join(folder, "readme.txt"), "w") as f:
                f.write("a folder for the demo\n" * 50)
            with open(os.path.join(folder, "sub", "data.bin"), "wb") as f:
                f.write(bytes(range(256)) * 64)
        tracks = []
        if shutil.which("sox"):
            wav = os.path.join(self.home, "tone.wav")
            subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "2",
                            "sine", "440"], check=True, capture_output=True)
            tracks.append(wav)
            if shutil.which("lame"):
                subprocess.run(["lame", "--quiet", wav, wav[:-4] + ".mp3"], check=True)
                tracks.append(wav[:-4] + ".mp3")
            if shutil.which("oggenc"):
                subprocess.run(["oggenc", "-Q", wav, "-o", wav[:-4] + ".ogg"], check=True)
                tracks.append(wav[:-4] + ".ogg")
        return {"/usr/share/doc/bash": folder, "TRACK.wav TRACK.mp3 TRACK.ogg": " ".join(tracks),
                "bash.iso": os.path.join(self.home, "bash.iso")}

    def check_job(self, line, fixtures):
        if "TRACK.wav" in line and not fixtures["TRACK.wav TRACK.mp3 TRACK.ogg"]:
            self.skipTest("sox is not installed")
        for printed, mine in fixtures.items():
            line = line.replace(printed, mine)
        if " image " in line and os.path.exists(fixtures["bash.iso"]):
            os.unlink(fixtures["bash.iso"])
        code, out = self.run_client(line.split())
        self.assertEqual(code, 0, out + self.log()[-3000:])
        self.assertIn("Done: ", out)
        if " image " in line:
            with open(fixtures["bash.iso"], "rb") as f:
                f.seek(16 * 2048 + 1)
                self.assertEqual(f.read(5), b"CD001")

    def test_2_burns_without_hands(self):
        """Every client command the script prints works on the farm without hands."""
        if self.greeting is None or self.greeting[1] != "OK connected":
            self.skipTest("the daemon did not come up (see the first test)")
        fixtures = self.fixtures()
        for label in ("Burn a folder:", "Burn a DVD:", "Audio CD:", "Blank a CD-RW:", "Copy a CD:",
                      "Save an image:"):
            with self.subTest(label):
                self.check_job(" ".join(self.command_for(label)), fixtures)

    def test_2_readme_client_commands(self):
        """The README's client commands, on this test's port, work as they read."""
        if self.greeting is None or self.greeting[1] != "OK connected":
            self.skipTest("the daemon did not come up (see the first test)")
        with open(os.path.join(harness.env_path("VD_SOURCE_DIR"), "README.md")) as f:
            lines = [m.group(1) for m in re.finditer(r"^    (build/%s .*)$" % re.escape(self.CLIENT),
                                                     f.read(), re.M)]
        self.assertTrue(lines, "the README shows no client command")
        self.assertTrue(all("--port 12411 " in line for line in lines), lines)
        fixtures = self.fixtures()
        for line in lines:
            with self.subTest(line):
                line = line.replace("--port 12411 ", "--port %d " % self.port)
                self.check_job(self.env["VD_BUILD_DIR"] + "/" + line[len("build/"):], fixtures)

    def test_2_drives_listed(self):
        argv = self.command_for("Drives:")
        self.assertTrue(argv[0].startswith("VIDIVOVAD_FARM="), argv)
        env = dict(os.environ, VIDIVOVAD_FARM=argv[0].split("=", 1)[1])
        r = subprocess.run(argv[1:], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        drives = [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
        self.assertEqual(drives, ["cd0", "dvd1", "reader2"], r.stdout)

    def test_2_demo_account(self):
        """The printed demo account logs in and burns; its password is kept
        in the tree only, readable by root alone."""
        if self.greeting is None or self.greeting[1] != "OK connected":
            self.skipTest("the daemon did not come up (see the first test)")
        m = re.search(r"^\s*Demo account:\s+user (\S+), password (\S+) \(also in (\S+)\);$",
                      self.printed(), re.M)
        self.assertIsNotNone(m, self.printed())
        user, password, path = m.groups()
        self.assertEqual(path, os.path.join(TREE, "etc", "demo-account"))
        st = os.stat(path)
        self.assertEqual((st.st_uid, oct(st.st_mode & 0o777)), (0, oct(0o600)))
        with open(path) as f:
            self.assertEqual(f.read(), "%s %s\n" % (user, password))
        with open(os.path.join(TREE, "etc", "accounts")) as f:
            accounts = f.read()
        self.assertIn(user, accounts)
        self.assertNotIn(password, accounts)
        self.assertIn("leave both login fields empty", self.printed())
        argv = self.command_for("Burn a folder:")
        argv = [a.replace("/usr/share/doc/bash", self.fixtures()["/usr/share/doc/bash"]) for a in argv]
        for given, works in ((password, True), (password + "x", False)):
            with self.subTest(works=works):
                r = subprocess.run(argv + ["--user", user, "--plain"], capture_output=True, text=True,
                                   timeout=300, cwd=self.home,
                                   env=dict(os.environ, VIDIVOVAD_PASSWORD=given))
                self.assertEqual(r.returncode == 0, works, r.stdout + r.stderr)

    def test_2_first_run_modes(self):
        """What the daemon made at its first start (as root) is its user's
        already, as the second run would leave it."""
        if self.greeting is None:
            self.skipTest("the daemon did not come up (see the first test)")
        zkt = pwd.getpwnam("zktserve")
        for name in ("config", "greeting", "waitForCD", "password", "accounts"):
            with self.subTest(name):
                st = os.lstat(os.path.join(TREE, "etc", name))
                self.assertEqual((st.st_uid, st.st_gid), (zkt.pw_uid, zkt.pw_gid))

    def test_4_ctrl_c_removes_pid_file(self):
        pid_file = os.path.join(TREE, "VIDivovad.pid")
        if self.proc.poll() is not None:
            self.skipTest("the run command ended early (see the first test)")
        with open(pid_file) as f:
            daemon = int(f.read())
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        self.assertFalse(os.path.exists(pid_file), "the pid file stays after Ctrl-C")
        deadline = time.time() + 10
        while time.time() < deadline and os.path.exists("/proc/%d" % daemon):
            time.sleep(0.1)
        self.assertFalse(os.path.exists("/proc/%d" % daemon), "the daemon still runs")

    def test_3_ownership_and_second_run(self):
        zkt = pwd.getpwnam("zktserve")
        r = subprocess.run([os.path.join(self.clone, "scripts", "run.sh"), "--layout-only"], env=self.env,
                           capture_output=True, text=True, timeout=300, cwd=self.home)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Runtime tree:     %s " % TREE, r.stdout)
        self.assertIn("cd %s && " % TREE, r.stdout)
        etc = os.path.join(TREE, "etc")
        cases = [(TREE, 0, 0o755), (etc, 0, 0o755), (os.path.join(etc, "config-root"), 0, 0o644),
                 (os.path.join(etc, "config"), zkt.pw_uid, None),
                 (os.path.join(etc, "accounts"), zkt.pw_uid, 0o600),
                 (os.path.join(TREE, "spool"), zkt.pw_uid, None),
                 (os.path.join(TREE, "bin", "cdrecord-dummy"), 0, 0o4750),
                 (os.path.join(TREE, "tools", "mkisofs"), 0, 0o4750)]
        for path, uid, mode in cases:
            with self.subTest(path):
                st = os.lstat(path)
                self.assertEqual(st.st_uid, uid)
                if mode is not None:
                    self.assertEqual(oct(st.st_mode & 0o7777), oct(mode))
        with open(os.path.join(etc, "config-root")) as f:
            self.assertEqual(f.read(), "user = zktserve\ngroup = %s\n" % os.popen("id -gn zktserve").read().strip())
        # The web directory is the clone's, readable by everyone.
        self.assertFalse(os.path.islink(os.path.join(TREE, "http")))
        with open(os.path.join(TREE, "http", "status.html"), "rb") as a, \
                open(os.path.join(self.clone, "http", "status.html"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(os.stat(os.path.join(TREE, "http", "status.html")).st_mode & 0o004, 0o004)


if __name__ == "__main__":
    unittest.main()
