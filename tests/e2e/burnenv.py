"""A simulated burning installation for the end-to-end tests.

Lays out a bin directory (the simulators and helper programs the daemon
finds by $BINDIR), an internal tools directory (mkisofs = genisoimage
behind the farm's multisession wrapper) and a virtual drive farm, and
starts a harness.Daemon with them. Python 3 standard library only.
"""

import os
import shutil
import subprocess
import tempfile

import harness


def sim_dir():
    return harness.env_path("VD_SIM_DIR", os.path.join(harness.env_path("VD_BINARY_DIR", "."), "tools", "sim"))


def tool_dirs():
    dirs = [d for d in harness.env_path("VD_TOOL_DIRS").split(":") if d]
    build = harness.env_path("VD_BINARY_DIR")
    if build:
        dirs += [os.path.join(build, "tools", t) for t in ("rootgate", "verify", "setscheduler")]
    return dirs


def find_program(name):
    for d in [sim_dir()] + tool_dirs():
        p = os.path.join(d, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


SIMULATORS = ("cdrecord-dummy", "cdrdao-dummy", "growisofs-dummy", "dvd+rw-format-dummy",
              "dvd+rw-mediainfo-dummy", "ZODuvirud-dummy", "simdrive")
HELPERS = ("VERavezEziv", "setScheduler")


def missing_programs():
    """What this installation cannot be built without (empty when complete)."""
    missing = [p for p in SIMULATORS + HELPERS + ("mkisofs-sim",) if not find_program(p)]
    if not shutil.which("genisoimage"):
        missing.append("genisoimage")
    return missing


class Installation:
    """bin/, tools/ and farm/ in one temporary directory."""

    def __init__(self, drives=("--writer", "cd", "--writer", "dvd", "--reader")):
        self.dir = tempfile.mkdtemp(prefix="vd-install-")
        self.bin = os.path.join(self.dir, "bin")
        self.tools = os.path.join(self.dir, "tools")
        self.farm = os.path.join(self.dir, "farm")
        os.makedirs(self.bin)
        os.makedirs(self.tools)
        for p in SIMULATORS + HELPERS:
            os.symlink(find_program(p), os.path.join(self.bin, p))
        # The verify tool may not be built; its simulator serves then.
        verify = find_program("ZODuvirud") or find_program("ZODuvirud-dummy")
        os.symlink(verify, os.path.join(self.bin, "ZODuvirud"))
        os.symlink(find_program("dvd+rw-mediainfo-dummy"), os.path.join(self.bin, "dvd+rw-mediainfo"))
        os.symlink(find_program("mkisofs-sim"), os.path.join(self.tools, "mkisofs"))
        readom = shutil.which("readom") or shutil.which("readcd")
        if readom:
            os.symlink(readom, os.path.join(self.tools, "readcd"))
        os.symlink(find_program("cdrecord-dummy"), os.path.join(self.tools, "cdrecord"))
        os.symlink(find_program("cdrdao-dummy"), os.path.join(self.tools, "cdrdao"))
        self.simdrive("create", self.farm, *drives, "--pace", "instant")

    def add_program(self, name, text):
        """A script of the test in the bin directory (found through PATH)."""
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def env(self):
        return {"BINDIR": self.bin, "TOOLSDIR": self.tools, "VIDIVOVAD_FARM": self.farm,
                "PATH": self.bin + ":" + self.tools + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def simdrive(self, *args):
        out = subprocess.run([os.path.join(self.bin, "simdrive") if os.path.exists(
            os.path.join(self.bin, "simdrive")) else find_program("simdrive"), "--farm", self.farm] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True)
        return out.stdout.decode("latin-1")

    def drive_state(self, drive):
        """The key=value lines of `simdrive show`."""
        state = {}
        for line in self.simdrive("show", drive).splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                state[k.strip()] = v.strip()
        return state

    def disc_image(self, drive):
        return self.simdrive("image", drive).strip()

    def remove(self):
        if not os.environ.get("VD_KEEP_E2E"):
            shutil.rmtree(self.dir, ignore_errors=True)


def start_daemon(installation, config, **daemon_args):
    settings = {"dvd+rw-mediainfoPath": os.path.join(installation.bin, "dvd+rw-mediainfo-dummy")}
    settings.update(config)
    return harness.Daemon(config=settings, env=installation.env(), **daemon_args).start()
