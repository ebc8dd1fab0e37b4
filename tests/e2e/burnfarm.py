"""Support of the burning tests: a daemon on its own virtual drive farm.

Each test class gets a farm made by simdrive with just the drives it needs,
a daemon that uses it, and helpers that run one job over the protocol: the
job's command line is sent, every line up to the final OK/ERR is collected,
and a callback acts on the farm when a line arrives (inserting the medium
once the writer is reserved, as the user would). Afterwards the disc is read
back from the farm with simdrive and isoinfo.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

from harness import ISOINFO, isoinfo  # noqa: F401 (used as burnfarm.isoinfo)

# Lines that report progress; their numbers depend on sizes and timing.
PROGRESS = re.compile(r"^(HINT percentDone |HINT Track \d+: |HINT KByte |ZODuvirud |CDRECORD |MKISOFS )")


def simdrive_path():
    sim = harness.env_path("VD_SIM_DIR")
    return os.path.join(sim, "simdrive") if sim else ""


def simdrive(farm, *args):
    r = subprocess.run([simdrive_path(), "--farm", farm] + list(args), capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("simdrive %s: %s" % (" ".join(args), r.stderr))
    return r.stdout


def show(farm, drive):
    """The drive's identity and state as a dict (simdrive show)."""
    values = {}
    for line in simdrive(farm, "show", drive).splitlines():
        k, _, v = line.partition("=")
        values[k] = v
    return values


def tracks(state):
    """[(start, length, kind, session)] of the disc in the drive."""
    out = []
    for i in range(1, int(state.get("tracks", "0")) + 1):
        start, length, kind, session = state["track%d" % i].split(",")
        out.append((int(start), int(length), kind, int(session)))
    return out


def iso_files(image, *args):
    """{path: size} of the regular files of the volume (isoinfo -l), with
    Rock Ridge names."""
    out = isoinfo(image, "-R", "-l", *args).decode("latin-1")
    files, directory = {}, None
    for line in out.splitlines():
        m = re.match(r"^Directory listing of (.*)$", line)
        if m:
            directory = m.group(1)
            continue
        m = re.match(r"^-[-rwxsStT]{9}\s+\d+\s+\S+\s+\S+\s+(\d+)\s+\S+\s+\d+\s+\d+\s+\[\s*(\d+)\s+\d+\]\s+(.*?)\s*$",
                     line)
        if m and directory is not None:
            files[directory + m.group(3)] = int(m.group(1))
    return files


def iso_extract(image, path, *args):
    """The contents of one file of the volume (isoinfo -x)."""
    return isoinfo(image, "-R", "-x", path, *args)


def preparer(image, *args):
    m = re.search(r"^Data preparer id:[ ]*(.*)$", isoinfo(image, "-d", *args).decode("latin-1"), re.M)
    return m.group(1).strip() if m else None


def encode(word):
    """An argument with blanks in the client's escaped form (protocol 1)."""
    return word.replace("\\", "\\\\").replace(" ", "\\_")


class BurnTestCase(unittest.TestCase):
    """One farm and one daemon for the whole class."""

    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2"}
    ACCOUNTS = None
    FAKE_BIN = None

    @classmethod
    def setUpClass(cls):
        if not simdrive_path() or not os.path.exists(simdrive_path()):
            raise unittest.SkipTest("the simulators are not built")
        cls.farm_dir = tempfile.mkdtemp(prefix="vd-farm-")
        cls.farm = os.path.join(cls.farm_dir, "farm")
        simdrive(cls.farm, "create", cls.farm, *cls.FARM)
        cls.daemon = harness.Daemon(config=cls.CONFIG, accounts=cls.ACCOUNTS, fake_bin=cls.FAKE_BIN,
                                    env={"VIDIVOVAD_FARM": cls.farm}).start()
        # The reservation message is read at every request: a template of our own.
        with open(os.path.join(cls.daemon.conf_dir, "waitForCD"), "w") as f:
            f.write(TEMPLATE)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        if not os.environ.get("VD_KEEP_E2E"):
            shutil.rmtree(cls.farm_dir, ignore_errors=True)

    # -- farm
    def sim(self, *args):
        return simdrive(self.farm, *args)

    def state(self, drive):
        return show(self.farm, drive)

    def image(self, drive):
        return self.sim("image", drive).strip()

    def inserting(self, drive, medium, *options):
        """A line callback that puts a medium into the drive once the writer
        is reserved (and again for every further copy)."""
        def on_line(line):
            if line == "HINT writer reserved":
                self.sim("insert", drive, medium, *options)
        return on_line

    def closing(self, drive):
        """A line callback that pushes the tray back in, with the disc that is
        in it, once the writer is reserved."""
        def on_line(line):
            if line == "HINT writer reserved":
                self.sim("close", drive)
        return on_line

    # -- protocol
    def connect(self):
        c = self.daemon.client()
        messages, final = c.greeting()
        if harness.CONFIG_ERROR.match(final):
            c.close()
            self.skipTest("configuration error in this environment: %s" % self.daemon.config_error())
        self.assertEqual(final, "OK connected", messages)
        self.addCleanup(c.close)
        return c

    def ok(self, c, line, reply="OK "):
        messages, final = c.command(line)
        self.assertEqual(final, reply, "%s -> %r" % (line, messages))
        return messages

    def put_file(self, c, path, data, mode=0o644, mtime=1100000000):
        c.send("putFile %s %d %o %d\n" % (encode(path), len(data), mode, mtime))
        c.send(data)
        self.assertEqual(c.read_reply()[1], "OK file stored", path)

    def put_track(self, c, kind, data):
        c.send("putTrack %s %d\n" % (kind, len(data)))
        c.send(data)
        messages, final = c.read_reply(timeout=120)
        self.assertEqual(final, "OK file stored", messages)

    def data_session(self, files, *options):
        """A greeted client with a fresh session holding files ({path: bytes})
        and the option commands given."""
        c = self.connect()
        self.ok(c, "newSession")
        for path, data in files.items():
            self.put_file(c, path, data)
        for line in options:
            self.ok(c, line)
        return c

    def job(self, c, line, on_line=None, timeout=120, answer=None):
        """Sends a job's command; returns (lines, final). on_line(line) acts on
        the farm; answer(line) may return a command line to send back (such as
        cancel) while the job waits."""
        c.send(line + "\n")
        lines = []
        for _ in range(100000):
            got = c.read_line(timeout=timeout)
            if got is None:
                self.fail("connection ended during %r after %r" % (line, lines[-30:]))
            if on_line:
                on_line(got)
            if os.environ.get("VD_SHOW_LINES"):
                print("   <", got)
            if got.startswith("OK ") or got.startswith("ERR "):
                return lines, got
            lines.append(got)
            if answer:
                reply = answer(got)
                if reply:
                    c.send(reply + "\n")
        self.fail("no end of %r" % line)

    @staticmethod
    def steps(lines):
        """The job's lines without the progress reports."""
        return [l for l in lines if not PROGRESS.match(l)]

    @staticmethod
    def hints(lines):
        return [l for l in BurnTestCase.steps(lines) if l.startswith("HINT ")]

    # -- statistics
    def stat_lines(self, name):
        p = os.path.join(self.daemon.log_dir, name)
        if not os.path.exists(p):
            return []
        with open(p) as f:
            return f.read().splitlines(keepends=True)


TEMPLATE = "Writer $writerNo: $writerType, $reservedMinutes min\nInsert a CD-R(W)!\n"


def reservation_lines(writer_no, state, minutes, medium="CD-R(W)"):
    """The INFO lines of the reservation message made from TEMPLATE for the
    drive whose simdrive state is given."""
    description = "%s %s %s" % (state["vendor"], state["product"], state["revision"])
    return ["INFO Writer %d: %s, %d min" % (writer_no, description, minutes),
            "INFO Insert a %s!" % medium]
