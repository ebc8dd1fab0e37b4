"""The Debian package, installed, run and removed in a fresh root.

The package is built with scripts/package.sh. The fresh root is an overlay of
this machine's root file system in a private mount namespace: everything the
package, dpkg and the daemon write lands in a scratch layer, so the machine
itself is left as it was. Inside it any earlier user zktserve and station
files are taken away first, then the package goes in with dpkg, and the
daemon is started by the installed init script with simulation on and a
drive farm. It must pass its reload, answer the installed client and serve
its status page. Removing the package must keep the configuration, the
statistics and the spool, and take the programs, the web directory and the
set-user-id root copies of the tools; purging must take the configuration.

Needs root (mounts, chroot, dpkg); skipped otherwise.
"""

import ctypes
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import harness
import webtools

CLONE_NEWNS = 0x00020000
PACKAGE_SETUID = ["/usr/bin/VERavezEziv", "/usr/bin/setScheduler", "/usr/bin/ZODuvirud",
                  "/usr/bin/cdrecord-dummy", "/usr/bin/cdrdao-dummy", "/usr/bin/ZODuvirud-dummy"]
# Internal tools directory: name -> the system program it is a copy of.
INTERNAL = {"cdrecord": "/usr/bin/wodim", "cdrdao": "/usr/bin/cdrdao",
            "mkisofs": "/usr/bin/genisoimage", "readcd": "/usr/bin/readom"}
FARM = "/var/lib/vidivovad-farm"
CLIENT_FILES = ["/usr/bin/vidivovad-burn", "/usr/share/man/man1/vidivovad-burn.1",
                "/usr/share/bash-completion/completions/vidivovad-burn"]


def why_not():
    if os.geteuid() != 0:
        return "needs root (mounts, chroot, dpkg)"
    for tool in ("dpkg", "dpkg-deb", "cpack", "chroot", "mount"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    if not os.environ.get("VD_BINARY_DIR"):
        return "no build directory named (VD_BINARY_DIR)"
    return None


def unshare_mounts():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def set_keys(path, values):
    """Changes a configuration file as an administrator would: a key's line
    is replaced, a key without a line is added."""
    with open(path) as f:
        lines = f.read().splitlines()
    left = dict(values)
    for i, line in enumerate(lines):
        key = re.split(r"[\s=]", line.strip(), maxsplit=1)[0]
        if key in left:
            lines[i] = "%s = %s" % (key, left.pop(key))
    lines += ["%s = %s" % kv for kv in left.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


@unittest.skipIf(why_not(), why_not())
class Package(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vd-package-")
        src = harness.env_path("VD_SOURCE_DIR")
        env = dict(os.environ, VD_BUILD_DIR=harness.env_path("VD_BINARY_DIR"),
                   VD_PACKAGE_DIR=os.path.join(cls.scratch, "deb"), VD_WITH_BROWSER="0")
        r = subprocess.run([os.path.join(src, "scripts", "package.sh")], env=env,
                           capture_output=True, text=True, timeout=900)
        if r.returncode != 0:
            raise AssertionError("package.sh failed:\n" + r.stdout[-3000:] + r.stderr[-3000:])
        cls.deb = r.stdout.strip().splitlines()[-1]
        assert cls.deb.endswith(".deb") and os.path.isfile(cls.deb), r.stdout

        # The fresh root: an overlay of / whose writes go to a tmpfs layer.
        unshare_mounts()
        layer = os.path.join(cls.scratch, "layer")
        os.makedirs(layer)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g", "vd-layer", layer], check=True)
        for d in ("upper", "work", "root"):
            os.makedirs(os.path.join(layer, d))
        cls.root = os.path.join(layer, "root")
        subprocess.run(["mount", "-t", "overlay", "vd-root", "-o",
                        "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (layer, layer), cls.root],
                       check=True)
        subprocess.run(["mount", "--rbind", "/proc", cls.at("/proc")], check=True)
        subprocess.run(["mount", "--rbind", "/dev", cls.at("/dev")], check=True)
        for d in ("/tmp", "/run"):
            subprocess.run(["mount", "-t", "tmpfs", "vd-" + d[1:], cls.at(d)], check=True)
        os.chmod(cls.at("/tmp"), 0o1777)
        # What a fresh system has not: the station's user, package and files.
        cls.chroot("sh", "-c", "dpkg -P vidivovad >/dev/null 2>&1; "
                   "getent passwd zktserve >/dev/null && userdel zktserve; "
                   "getent group zktserve >/dev/null && groupdel zktserve; "
                   "rm -rf /etc/VIDivovad /var/VIDivovad /var/spool/VIDivovad /var/log/VIDivovad "
                   "/etc/init.d/VIDivovad /etc/default/VIDivovad %s; true" % FARM)
        # As in any chroot: the package's scripts must not start services.
        with open(cls.at("/usr/sbin/policy-rc.d"), "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(cls.at("/usr/sbin/policy-rc.d"), 0o755)
        shutil.copy(cls.deb, cls.at("/tmp/vidivovad.deb"))
        cls.port = harness.free_port()

    @classmethod
    def tearDownClass(cls):
        pid = cls.daemon_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["umount", "-l", os.path.join(cls.scratch, "layer")], capture_output=True)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    # -- the fresh root
    @classmethod
    def at(cls, path):
        return cls.root + path

    @classmethod
    def chroot(cls, *args, check=True, timeout=300):
        r = subprocess.run(["chroot", cls.root] + list(args), capture_output=True, text=True,
                           timeout=timeout, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                                                 "DEBIAN_FRONTEND": "noninteractive", "LANG": "C"})
        if check and r.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (args, r.returncode, r.stdout, r.stderr))
        return r

    @classmethod
    def daemon_pid(cls):
        try:
            with open(cls.at("/run/VIDivovad.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def ids(self):
        """uid and gid of zktserve inside the fresh root."""
        with open(self.at("/etc/passwd")) as f:
            users = {l.split(":")[0]: l.split(":") for l in f}
        with open(self.at("/etc/group")) as f:
            groups = {l.split(":")[0]: l.split(":") for l in f}
        self.assertIn("zktserve", users, "no user zktserve")
        self.assertIn("zktserve", groups, "no group zktserve")
        return int(users["zktserve"][2]), int(groups["zktserve"][2])

    def assert_mode(self, path, uid, gid, mode):
        st = os.lstat(self.at(path))
        self.assertEqual((st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode))), (uid, gid, oct(mode)),
                         path)

    def overrides(self):
        out = self.chroot("dpkg-statoverride", "--list", check=False).stdout
        return {l.split()[3]: l.split()[:3] for l in out.splitlines() if len(l.split()) == 4}

    def wait_for_greeting(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with harness.Client(self.port) as c:
                    return c.greeting()
            except (OSError, AssertionError):
                time.sleep(0.2)
        self.fail("the installed daemon does not answer on port %d:\n%s" % (self.port, self.log()))

    def log(self):
        try:
            with open(self.at("/var/log/VIDivovad/log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # -- the whole life of the package, in order
    def test_install_run_remove(self):
        r = self.chroot("dpkg", "-i", "/tmp/vidivovad.deb")
        uid, gid = self.ids()
        with self.subTest("installed modes"):
            for path in PACKAGE_SETUID:
                self.assert_mode(path, 0, gid, 0o4750)
            for name, source in INTERNAL.items():
                path = "/var/VIDivovad/bin/" + name
                self.assert_mode(path, 0, gid, 0o4750)
                with open(self.at(path), "rb") as a, open(self.at(source), "rb") as b:
                    self.assertTrue(a.read() == b.read(), "%s is not a copy of %s" % (path, source))
            self.assert_mode("/etc/VIDivovad", 0, 0, 0o755)
            self.assert_mode("/etc/VIDivovad/config-root", 0, 0, 0o644)
            self.assert_mode("/etc/VIDivovad/config", uid, gid, 0o644)
            self.assert_mode("/etc/VIDivovad/accounts", uid, gid, 0o600)
            self.assert_mode("/var/spool/VIDivovad", uid, gid, 0o750)
            self.assert_mode("/var/log/VIDivovad", uid, gid, 0o750)
            self.assertEqual(os.readlink(self.at("/usr/sbin/VUDavazar")), "VIDivovad")
            self.assertEqual(os.readlink(self.at("/usr/sbin/ZIZaroruvo")), "VIDivovad")
            with open(self.at("/etc/VIDivovad/config-root")) as f:
                self.assertEqual(f.read(), "user = zktserve\ngroup = zktserve\n")
            self.assertTrue(os.path.isfile(self.at("/var/VIDivovad/http/status.html")))
            self.assertTrue(os.path.isfile(self.at("/etc/pam.d/vidivovad")))
            self.assertTrue(os.access(self.at("/etc/init.d/VIDivovad"), os.X_OK))
            self.assertTrue(os.path.isfile(self.at("/lib/systemd/system/VIDivovad.service")))
            # The modes survive upgrades: they are dpkg's overrides.
            ov = self.overrides()
            self.assertEqual(ov.get("/usr/bin/VERavezEziv"), ["root", "zktserve", "4750"], ov)
            self.assertEqual(ov.get("/etc/VIDivovad/config"), ["zktserve", "zktserve", "644"], ov)

        # An administrator's configuration: simulation with a farm, another port.
        config = self.at("/etc/VIDivovad/config")
        set_keys(config, {"simulation": "on", "portNo": str(self.port), "waitForCD": "2",
                          "dvd+rw-mediainfoPath": "/usr/bin/dvd+rw-mediainfo-dummy", "logLevel": "5"})
        # Simulators that run set-user-id root find the farm by farm.path
        # beside them (--register); older ones by the environment.
        register = ["--register"] if "--register" in self.chroot("simdrive", "--help", check=False).stdout + \
            self.chroot("simdrive", "--help", check=False).stderr else []
        self.chroot("simdrive", "create", FARM, "--writer", "cd", "--reader", *register)
        self.chroot("simdrive", "--farm", FARM, "autoload", "cd0", "CD-R")
        self.chroot("chown", "-R", "zktserve:zktserve", FARM)
        with open(self.at("/etc/default/VIDivovad"), "a") as f:
            f.write("VIDIVOVAD_FARM=%s\n" % FARM)
        with open(config) as f:
            changed = f.read()

        with self.subTest("a second install keeps the changed configuration"):
            self.chroot("dpkg", "-i", "/tmp/vidivovad.deb")
            with open(config) as f:
                self.assertEqual(f.read(), changed)
            self.assert_mode("/etc/VIDivovad/config", uid, gid, 0o644)

        # Not running yet: restart starts it.
        self.chroot("/etc/init.d/VIDivovad", "restart", timeout=60)
        try:
            messages, final = self.wait_for_greeting()
            self.assertEqual(final, "OK connected", messages)
            self.assertNotRegex(self.log(), r"L1 reload\(\): ", "the reload failed")
            pid = self.daemon_pid()
            self.assertIsNotNone(pid, "no pid file")
            with open("/proc/%d/status" % pid) as f:
                uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)", f.read(), re.M)
            self.assertEqual((int(uids.group(1)), int(uids.group(2))), (uid, uid), "not running as zktserve")

            # The installed client burns a folder onto the farm's CD-R.
            r = self.chroot("vidivovad-burn", "--port", str(self.port), "burn", "/usr/share/doc/vidivovad",
                            "--medium", "CD-R", "--plain", check=False, timeout=180)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.log()[-4000:])
            self.assertIn("Done: disc written.", r.stdout, r.stdout + r.stderr)
            # Its man page and completion come with it.
            for path in CLIENT_FILES:
                self.assertTrue(os.path.isfile(self.at(path)), path + " is not installed")
            status, _, body = webtools.get(self.port, "/status.html")
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertIn(b"VIDivovad", body)
            self.assertNotIn(b"Configuration Error", body)
            self.assertIn("running", self.chroot("/etc/init.d/VIDivovad", "status").stdout)
        finally:
            self.chroot("/etc/init.d/VIDivovad", "stop", check=False)
        deadline = time.time() + 20
        while time.time() < deadline and self.daemon_pid() and os.path.exists("/proc/%d" % self.daemon_pid()):
            time.sleep(0.1)

        with open(self.at("/var/log/VIDivovad/sessions")) as f:
            sessions = f.read()
        self.assertTrue(sessions.strip(), "no statistics line")
        spool = sorted(os.listdir(self.at("/var/spool/VIDivovad")))

        with self.subTest("remove"):
            self.chroot("dpkg", "-r", "vidivovad")
            for gone in ["/usr/sbin/VIDivovad", "/usr/sbin/VUDavazar",
                         "/var/VIDivovad/http"] + CLIENT_FILES + PACKAGE_SETUID + [
                             "/var/VIDivovad/bin/" + n for n in INTERNAL]:
                self.assertFalse(os.path.lexists(self.at(gone)), gone + " stays")
            with open(config) as f:
                self.assertEqual(f.read(), changed)
            # Conffiles and the files the station made stay until purged.
            for stays in ("/etc/VIDivovad/config-root", "/etc/VIDivovad/accounts",
                          "/etc/init.d/VIDivovad", "/etc/default/VIDivovad"):
                self.assertTrue(os.path.isfile(self.at(stays)), stays + " is gone")
            with open(self.at("/var/log/VIDivovad/sessions")) as f:
                self.assertEqual(f.read(), sessions)
            if spool:
                self.assertEqual(sorted(os.listdir(self.at("/var/spool/VIDivovad"))), spool)
            ov = self.overrides()
            for name in INTERNAL:
                self.assertNotIn("/var/VIDivovad/bin/" + name, ov)
            self.assertIn("deinstall ok config-files",
                          self.chroot("dpkg-query", "-W", "-f=${Status}", "vidivovad").stdout)

        with self.subTest("purge"):
            self.chroot("dpkg", "-P", "vidivovad")
            for gone in ("/etc/VIDivovad", "/var/log/VIDivovad", "/var/spool/VIDivovad",
                         "/etc/init.d/VIDivovad", "/etc/default/VIDivovad"):
                self.assertFalse(os.path.lexists(self.at(gone)), gone + " stays")
            ov = self.overrides()
            self.assertFalse([p for p in ov if "VIDivovad" in p or p in PACKAGE_SETUID], ov)
            self.assertEqual(self.ids(), (uid, gid), "the user stays")


if __name__ == "__main__":
    unittest.main()
