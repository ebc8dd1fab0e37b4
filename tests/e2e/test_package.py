"""The three Debian packages (station, client, drive farm), installed, run,
upgraded, removed and purged in a fresh root.

scripts/package.sh builds them twice from one build: as the program's version
and as a later one, for the upgrade. The fresh root is an overlay of this
machine's root file system in a private mount namespace: everything the
packages, dpkg and the daemon write lands in a scratch layer, so the machine
itself is left as it was. Inside it any earlier user zktserve and station
files are taken away first, then the packages go in with dpkg, and the daemon
is started by the installed init script with simulation on and a drive farm.
It must pass its reload, burn for the installed client and hand out its
client: the page lists each file with its size and SHA-256, and the bundle
burns from a root that holds nothing but a shell and the bundle, as another
user. Settings changed through the editor, the accounts, the spool and the
history must survive the upgrade, which asks no question; an update of wodim
must reach the internal tools directory's copy. Removing must keep the
configuration, the statistics and the spool; purging must leave nothing the
packages do not own, but the projects, the export directory and the user.

Needs root (mounts, chroot, dpkg); skipped otherwise.
"""

import ctypes
import glob
import grp
import hashlib
import html
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import tarfile
import subprocess
import tempfile
import time
import unittest

import harness
import webtools

CLONE_NEWNS = 0x00020000
LIB = "/usr/lib/vidivovad"
STATION_SETUID = [LIB + "/VERavezEziv", LIB + "/setScheduler", LIB + "/ZODuvirud"]
FARM_SETUID = [LIB + "/cdrecord-dummy", LIB + "/cdrdao-dummy", LIB + "/ZODuvirud-dummy"]
PACKAGE_SETUID = STATION_SETUID + FARM_SETUID
TOOLS = "/var/lib/vidivovad/tools"
HTTP = "/usr/share/vidivovad/http"
PACKAGES = ["vidivovad", "vidivovad-client", "vidivovad-farm"]
# Internal tools directory: name -> the system program it is a copy of.
INTERNAL = {"cdrecord": "/usr/bin/wodim", "cdrdao": "/usr/bin/cdrdao",
            "mkisofs": "/usr/bin/genisoimage", "readcd": "/usr/bin/readom"}
FARM = "/var/lib/vidivovad-farm"
CLIENT_FILES = ["/usr/bin/vidivovad-burn", "/usr/share/man/man1/vidivovad-burn.1.gz",
                "/usr/share/bash-completion/completions/vidivovad-burn"]
# What purging may leave: the projects, the export directory, the farm the
# administrator made, and dpkg's own records.
PURGE_KEEPS = ("/var/lib/vidivovad/projects", "/var/lib/vidivovad/export", FARM,
               "/var/lib/dpkg/", "/var/log/dpkg.log", "/var/cache/", "/tmp/", "/run/")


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


def build_packages(scratch, name, version=None):
    """The three .debs of scripts/package.sh: {package name: path}."""
    src = harness.env_path("VD_SOURCE_DIR")
    env = dict(os.environ, VD_BUILD_DIR=harness.env_path("VD_BINARY_DIR"),
               VD_PACKAGE_DIR=os.path.join(scratch, name), VD_WITH_BROWSER="0")
    env.pop("VD_PACKAGE_VERSION", None)
    if version:
        env["VD_PACKAGE_VERSION"] = version
    r = subprocess.run([os.path.join(src, "scripts", "package.sh")], env=env,
                       capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        raise AssertionError("package.sh failed:\n" + r.stdout[-3000:] + r.stderr[-3000:])
    debs = r.stdout.strip().splitlines()[-3:]
    found = {}
    for deb in debs:
        assert deb.endswith(".deb") and os.path.isfile(deb), r.stdout
        found[os.path.basename(deb).split("_")[0]] = deb
    assert sorted(found) == sorted(PACKAGES), found
    assert os.path.basename(debs[-1]).startswith("vidivovad_"), "the station's path comes last"
    return found


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


@unittest.skipIf(why_not(), why_not())
class Packages(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vd-package-")
        version = open(os.path.join(harness.env_path("VD_SOURCE_DIR"), "src", "runtime",
                                    "Version.h")).read()
        cls.version = re.search(r'kVersion = "([^"]+)"', version).group(1)
        cls.next_version = cls.version + "+next1"
        # The later version first: the build's downloads end as this version's.
        cls.next_debs = build_packages(cls.scratch, "next", cls.next_version)
        cls.debs = build_packages(cls.scratch, "deb")

        # The fresh root: an overlay of / whose writes go to a tmpfs layer.
        unshare_mounts()
        cls.layer = os.path.join(cls.scratch, "layer")
        os.makedirs(cls.layer)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3g", "vd-layer", cls.layer], check=True)
        for d in ("upper", "work", "root"):
            os.makedirs(os.path.join(cls.layer, d))
        cls.root = os.path.join(cls.layer, "root")
        subprocess.run(["mount", "-t", "overlay", "vd-root", "-o",
                        "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (cls.layer, cls.layer),
                        cls.root], check=True)
        subprocess.run(["mount", "--rbind", "/proc", cls.at("/proc")], check=True)
        subprocess.run(["mount", "--rbind", "/dev", cls.at("/dev")], check=True)
        for d in ("/tmp", "/run"):
            subprocess.run(["mount", "-t", "tmpfs", "vd-" + d[1:], cls.at(d)], check=True)
        os.chmod(cls.at("/tmp"), 0o1777)
        # What a fresh system has not: the station's user, packages and files.
        cls.chroot("sh", "-c", "dpkg -P vidivovad-farm vidivovad-client vidivovad >/dev/null 2>&1; "
                   "getent passwd zktserve >/dev/null && userdel zktserve; "
                   "getent group zktserve >/dev/null && groupdel zktserve; "
                   "rm -rf /etc/VIDivovad /var/VIDivovad /var/spool/VIDivovad /var/log/VIDivovad "
                   "/var/lib/vidivovad /var/spool/vidivovad /var/log/vidivovad /usr/lib/vidivovad "
                   "/usr/share/vidivovad /etc/init.d/VIDivovad /etc/init.d/vidivovad "
                   "/etc/default/VIDivovad %s; true" % FARM)
        # As in any chroot: the packages' scripts must not start services.
        with open(cls.at("/usr/sbin/policy-rc.d"), "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(cls.at("/usr/sbin/policy-rc.d"), 0o755)
        for which, debs in (("deb", cls.debs), ("next", cls.next_debs)):
            os.makedirs(cls.at("/tmp/" + which))
            for deb in debs.values():
                shutil.copy(deb, cls.at("/tmp/%s/" % which))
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
    def chroot(cls, *args, check=True, timeout=300, stdin=None, userspec=None, root=None):
        argv = ["chroot"] + (["--userspec=" + userspec] if userspec else []) + [root or cls.root]
        r = subprocess.run(argv + list(args), capture_output=True, text=True, timeout=timeout,
                           input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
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

    def dpkg_install(self, which):
        """dpkg -i of the three packages, with no terminal to answer a question."""
        r = self.chroot("sh", "-c", "dpkg -i /tmp/%s/*.deb" % which, check=False)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, out)
        self.assertNotIn("Configuration file", out, "dpkg asked about a configuration file")
        return out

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

    def assert_copy(self, name, gid):
        path = TOOLS + "/" + name
        self.assert_mode(path, 0, gid, 0o4750)
        self.assertTrue(sha256(self.at(path)) == sha256(self.at(os.path.realpath(INTERNAL[name]))),
                        "%s is not a copy of %s" % (path, INTERNAL[name]))

    def overrides(self):
        out = self.chroot("dpkg-statoverride", "--list", check=False).stdout
        return {l.split()[3]: l.split()[:3] for l in out.splitlines() if len(l.split()) == 4}

    def owned(self, package):
        return self.chroot("dpkg", "-L", package).stdout.split()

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
            with open(self.at("/var/log/vidivovad/log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self):
        self.chroot("/etc/init.d/vidivovad", "restart", timeout=60)
        messages, final = self.wait_for_greeting()
        self.assertEqual(final, "OK connected", messages)
        self.assertNotRegex(self.log(), r"L1 reload\(\): ", "the reload failed")

    def stop(self):
        self.chroot("/etc/init.d/vidivovad", "stop", check=False)
        deadline = time.time() + 20
        while time.time() < deadline and self.daemon_pid() and os.path.exists("/proc/%d" % self.daemon_pid()):
            time.sleep(0.1)

    def burn(self, argv, **kw):
        r = self.chroot(*argv, check=False, timeout=180, **kw)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.log()[-4000:])
        self.assertIn("Done: disc written.", r.stdout, r.stdout + r.stderr)

    # -- lintian, Debian's own check
    def test_0_lintian(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/deps.sh installs it)")
        r = subprocess.run(["lintian", "--tag-display-limit", "0"] + sorted(self.debs.values()),
                           capture_output=True, text=True, timeout=600)
        errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
        warnings = [l for l in r.stdout.splitlines() if l.startswith("W:")]
        self.assertEqual(errors, [], r.stdout)
        # Warnings that stay are overridden, each with its reason.
        self.assertEqual(warnings, [], r.stdout)

    # -- the whole life of the packages, in order
    def test_1_install_run_upgrade_remove(self):
        self.dpkg_install("deb")
        uid, gid = self.ids()
        with self.subTest("installed modes and layout"):
            for path in PACKAGE_SETUID:
                self.assert_mode(path, 0, gid, 0o4750)
            for name in INTERNAL:
                self.assert_copy(name, gid)
            self.assert_mode("/etc/VIDivovad", 0, 0, 0o755)
            self.assert_mode("/etc/VIDivovad/config-root", 0, 0, 0o644)
            self.assert_mode("/etc/VIDivovad/config", uid, gid, 0o644)
            self.assert_mode("/etc/VIDivovad/accounts", uid, gid, 0o600)
            self.assert_mode("/var/spool/vidivovad", uid, gid, 0o750)
            self.assert_mode("/var/log/vidivovad", uid, gid, 0o750)
            self.assertEqual(os.readlink(self.at("/usr/sbin/VUDavazar")), "VIDivovad")
            self.assertEqual(os.readlink(self.at("/usr/sbin/ZIZaroruvo")), "VIDivovad")
            with open(self.at("/etc/VIDivovad/config-root")) as f:
                self.assertEqual(f.read(), "user = zktserve\ngroup = zktserve\n")
            # The editor's file is written once from the shipped defaults; no
            # package owns it and dpkg does not treat it as a conffile.
            with open(self.at("/etc/VIDivovad/config")) as f, \
                    open(self.at("/usr/share/vidivovad/config.default")) as g:
                self.assertEqual(f.read(), g.read())
            conffiles = self.chroot("dpkg-query", "-W", "-f=${Conffiles}", "vidivovad").stdout
            self.assertNotIn("/etc/VIDivovad/config ", conffiles)
            self.assertIn("/etc/VIDivovad/config-root ", conffiles)
            self.assertNotIn("/etc/VIDivovad/config", self.owned("vidivovad"))
            self.assertTrue(os.path.isfile(self.at(HTTP + "/status.html")))
            self.assertTrue(os.path.isfile(self.at("/etc/pam.d/vidivovad")))
            self.assertTrue(os.access(self.at("/etc/init.d/vidivovad"), os.X_OK))
            with open(self.at("/lib/systemd/system/vidivovad.service")) as f:
                unit = f.read()
            self.assertRegex(unit, r"(?m)^Type=(simple|notify)$")
            self.assertRegex(unit, r"(?m)^ExecStart=/usr/sbin/VIDivovad --fg$")
            self.assertRegex(unit, r"(?m)^Alias=VIDivovad\.service$")
            self.assertRegex(unit, r"(?m)^Documentation=")
            # Every program in /usr/bin and /usr/sbin has its compressed man page.
            for package in PACKAGES:
                files = self.owned(package)
                for prog in [p for p in files if re.match(r"^/usr/s?bin/[^/]+$", p)]:
                    section = "8" if "/sbin/" in prog else "1"
                    page = "/usr/share/man/man%s/%s.%s.gz" % (section, os.path.basename(prog), section)
                    self.assertIn(page, files, prog + " has no man page")
                self.assertIn("/usr/share/doc/%s/copyright" % package, files)
                self.assertIn("/usr/share/doc/%s/changelog.gz" % package, files)
            # The client: no daemon, no user, no set-user-id, no scripts.
            client = self.owned("vidivovad-client")
            self.assertFalse([p for p in client if "sbin" in p or "/lib/" in p], client)
            for p in client:
                if os.path.isfile(self.at(p)):
                    self.assertFalse(os.stat(self.at(p)).st_mode & 0o6000, p)
            self.assertFalse(glob.glob(self.at("/var/lib/dpkg/info/vidivovad-client.*inst")))
            # The modes survive upgrades: they are dpkg's overrides.
            ov = self.overrides()
            for path in PACKAGE_SETUID:
                self.assertEqual(ov.get(path), ["root", "zktserve", "4750"], ov)

        # An administrator's configuration: simulation with a farm, another port.
        config = self.at("/etc/VIDivovad/config")
        set_keys(config, {"simulation": "on", "portNo": str(self.port), "waitForCD": "2",
                          "dvd+rw-mediainfoPath": LIB + "/dvd+rw-mediainfo-dummy", "logLevel": "5"})
        self.chroot("simdrive", "create", FARM, "--writer", "cd", "--reader", "--register")
        with open(self.at(LIB + "/farm.path")) as f:
            self.assertEqual(f.read().strip(), FARM)
        self.chroot("simdrive", "--farm", FARM, "autoload", "cd0", "CD-R")
        self.chroot("chown", "-R", "zktserve:zktserve", FARM)
        with open(self.at("/etc/default/VIDivovad"), "a") as f:
            f.write("VIDIVOVAD_FARM=%s\n" % FARM)
        self.chroot("sh", "-c", "printf 'secret-of-ann\\n' | ZIZaroruvo ann")

        self.start()
        try:
            pid = self.daemon_pid()
            self.assertIsNotNone(pid, "no pid file")
            with open("/proc/%d/status" % pid) as f:
                uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)", f.read(), re.M)
            self.assertEqual((int(uids.group(1)), int(uids.group(2))), (uid, uid), "not running as zktserve")

            # The installed client burns a folder onto the farm's CD-R.
            self.burn(["vidivovad-burn", "--port", str(self.port), "burn", "/usr/share/doc/vidivovad",
                       "--medium", "CD-R", "--plain"])
            for path in CLIENT_FILES:
                self.assertTrue(os.path.isfile(self.at(path)), path + " is not installed")
            status, _, body = webtools.get(self.port, "/status.html")
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertNotIn(b"Configuration Error", body)
            self.assertIn("running", self.chroot("/etc/init.d/vidivovad", "status").stdout)

            with self.subTest("the station hands out its client"):
                self.check_downloads()

            # Settings changed through the editor.
            with open(self.at("/etc/VIDivovad/password")) as f:
                password = f.read().strip()
            _, _, page = webtools.get(self.port, "/config/server.html")
            fields = webtools.form_fields(page.decode("utf-8", "replace"),
                                          overrides={"password": password, "maxOpenConnections": "7",
                                                     "organization": "Upgrade test"})
            status, _, _ = webtools.post(self.port, "/config/server.html", fields)
            self.assertEqual(status, "HTTP/1.0 200 OK")
            with open(config) as f:
                edited = f.read()
            self.assertRegex(edited, r"(?m)^maxOpenConnections *= *7$")
            self.assertIn("Upgrade test", edited)
        finally:
            self.stop()

        with open(self.at("/var/log/vidivovad/sessions")) as f:
            sessions = f.read()
        self.assertTrue(sessions.strip(), "no statistics line")
        with open(self.at("/etc/VIDivovad/accounts")) as f:
            accounts = f.read()
        self.assertIn("ann", accounts)
        spool = sorted(os.listdir(self.at("/var/spool/vidivovad")))
        # A copy that no longer matches its tool is made again at configure.
        with open(self.at(TOOLS + "/cdrdao"), "ab") as f:
            f.write(b"stale")

        with self.subTest("upgrade"):
            self.dpkg_install("next")
            for package in PACKAGES:
                self.assertEqual(self.chroot("dpkg-query", "-W", "-f=${Version}", package).stdout,
                                 self.next_version)
            with open(config) as f:
                self.assertEqual(f.read(), edited)
            with open(self.at("/etc/VIDivovad/accounts")) as f:
                self.assertEqual(f.read(), accounts)
            with open(self.at("/var/log/vidivovad/sessions")) as f:
                self.assertEqual(f.read(), sessions)
            self.assertEqual(sorted(os.listdir(self.at("/var/spool/vidivovad"))), spool)
            self.assert_mode("/etc/VIDivovad/config", uid, gid, 0o644)
            for name in INTERNAL:
                self.assert_copy(name, gid)
            self.start()
            try:
                status, _, body = webtools.get(self.port, "/status.html")
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertIn(b"Upgrade test", webtools.get(self.port, "/config.html")[2])
            finally:
                self.stop()

        with self.subTest("an update of wodim reaches the internal copy"):
            self.update_wodim()
            self.assert_copy("cdrecord", gid)

        with self.subTest("remove"):
            self.chroot("dpkg", "-r", "vidivovad-farm", "vidivovad-client", "vidivovad")
            for gone in ["/usr/sbin/VIDivovad", "/usr/sbin/VUDavazar", HTTP, "/usr/bin/simdrive"] + \
                    CLIENT_FILES + PACKAGE_SETUID + [TOOLS + "/" + n for n in INTERNAL]:
                self.assertFalse(os.path.lexists(self.at(gone)), gone + " stays")
            with open(config) as f:
                self.assertEqual(f.read(), edited)
            for stays in ("/etc/VIDivovad/config-root", "/etc/VIDivovad/accounts",
                          "/etc/init.d/vidivovad", "/etc/default/VIDivovad"):
                self.assertTrue(os.path.isfile(self.at(stays)), stays + " is gone")
            with open(self.at("/var/log/vidivovad/sessions")) as f:
                self.assertEqual(f.read(), sessions)
            ov = self.overrides()
            for name in INTERNAL:
                self.assertNotIn(TOOLS + "/" + name, ov)
            self.assertIn("deinstall ok config-files",
                          self.chroot("dpkg-query", "-W", "-f=${Status}", "vidivovad").stdout)

        with self.subTest("purge"):
            self.chroot("dpkg", "-P", "vidivovad-farm", "vidivovad-client", "vidivovad")
            for gone in ("/etc/VIDivovad", "/var/log/vidivovad", "/var/spool/vidivovad",
                         "/etc/init.d/vidivovad", "/etc/default/VIDivovad", LIB, TOOLS,
                         "/usr/share/vidivovad"):
                self.assertFalse(os.path.lexists(self.at(gone)), gone + " stays")
            ov = self.overrides()
            self.assertFalse([p for p in ov if "vidivovad" in p.lower()], ov)
            self.assertEqual(self.ids(), (uid, gid), "the user stays")
            self.assertEqual(self.leftovers(), [])

    def leftovers(self):
        """Paths of the station that purging left and no package owns."""
        upper = os.path.join(self.layer, "upper")
        left = []
        for top, dirs, files in os.walk(upper):
            for name in dirs + files:
                path = os.path.join(top, name)[len(upper):]
                if "vidivovad" not in path.lower() or path.startswith(PURGE_KEEPS):
                    continue
                st = os.lstat(os.path.join(top, name))
                if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                    continue  # an overlay whiteout: the path was removed
                if path in ("/var/lib/vidivovad",):
                    continue  # the parent of what stays
                left.append(path)
        return sorted(left)

    def check_downloads(self):
        """The client's page lists each file with its size and SHA-256; the
        files are what it says, and the bundle burns from a bare root."""
        status, _, body = webtools.get(self.port, "/Pelorin/index.html")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        page = body.decode("utf-8")
        rows = re.findall(r'<a href="([^"]+)">[^<]+</a></td><td>(\d+)</td><td><code>([0-9a-f]{64})</code>',
                          page)
        names = sorted(r[0] for r in rows)
        self.assertEqual(len(names), 2, page)
        self.assertTrue(names[0].startswith("vidivovad-burn-") and names[0].endswith(".tar.gz"), names)
        self.assertEqual(names[1], "vidivovad-client_%s_amd64.deb" % self.version, names)
        got = {}
        for name, size, digest in rows:
            status, headers, data = webtools.get(self.port, "/Pelorin/" + name, timeout=60)
            self.assertEqual(status, "HTTP/1.0 200 OK", name)
            self.assertEqual(len(data), int(size), name)
            self.assertEqual(hashlib.sha256(data).hexdigest(), digest, name)
            got[name] = data
        # The downloaded .deb is the client's package.
        deb = os.path.join(self.scratch, names[1])
        with open(deb, "wb") as f:
            f.write(got[names[1]])
        self.assertEqual(subprocess.run(["dpkg-deb", "-f", deb, "Package"], capture_output=True,
                                        text=True).stdout.strip(), "vidivovad-client")
        # The bundle in a root that holds a shell and nothing else, run by
        # another user: it burns a folder of that user's.
        bare = os.path.join(self.scratch, "bare")
        os.makedirs(os.path.join(bare, "bin"))
        shell = os.path.realpath("/bin/sh")
        shutil.copy(shell, os.path.join(bare, "bin", "sh"))
        for lib in re.findall(r"(/\S+) \(0x", subprocess.run(["ldd", shell], capture_output=True,
                                                             text=True).stdout):
            os.makedirs(bare + os.path.dirname(lib), exist_ok=True)
            shutil.copy(os.path.realpath(lib), bare + lib)
        tgz = os.path.join(self.scratch, names[0])
        with open(tgz, "wb") as f:
            f.write(got[names[0]])
        home = os.path.join(bare, "home")
        os.makedirs(os.path.join(home, "folder"))
        with open(os.path.join(home, "folder", "notes.txt"), "w") as f:
            f.write("burnt by the bundle\n" * 100)
        with tarfile.open(tgz) as t:
            t.extractall(home)
        os.chown(home, 65534, 65534)
        os.chmod(os.path.join(home, "folder"), 0o755)
        starter = "/home/%s/vidivovad-burn" % names[0][:-len(".tar.gz")]
        # The disc of the burn before stays in the writer until it is taken out.
        self.chroot("simdrive", "--farm", FARM, "eject", "cd0")
        self.burn([starter, "--port", str(self.port), "burn", "/home/folder", "--medium", "CD-R",
                   "--plain"], root=bare, userspec="65534:65534")

    def update_wodim(self):
        """Reinstalls wodim as a changed package (the same files, its program
        one byte longer), as a security update would; dpkg's file trigger
        must make the station copy it again."""
        pkg = os.path.join(self.at("/tmp"), "wodim-update")
        status = self.chroot("dpkg-query", "-W", "-f=${Version}\\n${Architecture}\\n${Maintainer}\\n",
                             "wodim").stdout.splitlines()
        for path in self.owned("wodim"):
            src = self.at(path)
            if os.path.isfile(src) and not os.path.islink(src):
                os.makedirs(pkg + os.path.dirname(path), exist_ok=True)
                shutil.copy2(src, pkg + path)
        with open(pkg + "/usr/bin/wodim", "ab") as f:
            f.write(b"\0")
        os.makedirs(pkg + "/DEBIAN")
        with open(pkg + "/DEBIAN/control", "w") as f:
            f.write("Package: wodim\nVersion: %s\nArchitecture: %s\nMaintainer: %s\n"
                    "Description: wodim, changed by the package test\n" % tuple(status[:3]))
        self.chroot("dpkg-deb", "-b", "/tmp/wodim-update", "/tmp/wodim-update.deb")
        self.chroot("dpkg", "-i", "/tmp/wodim-update.deb")


if __name__ == "__main__":
    unittest.main()
