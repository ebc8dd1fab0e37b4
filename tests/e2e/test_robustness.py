"""The daemon under faults: a tool killed in the middle of a burn, clients
that vanish at awkward moments (mid-upload, waiting for a medium, writing,
receiving an image), the daemon itself killed with SIGKILL and restarted on
the same directories, and garbage on its port (random bytes, over-long
lines and headers, connection storms) without unbounded growth."""

import os
import random
import re
import shutil
import signal
import socket
import struct
import time
import unittest

import burnenv
import harness
from harness import greeted, statistics
import webtools

MISSING = burnenv.missing_programs()
ACCOUNTS = "alice:%s:alice@example.org\n" % harness.password_hash("secret")


# -- processes
def children_of(pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # the command name is in parentheses and may hold blanks
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(name))
    return out


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for child in children_of(todo.pop()):
            out.append(child)
            todo.append(child)
    return out


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("latin-1")
    except OSError:
        return ""


def tool_children(daemon, name):
    return [p for p in descendants(daemon.proc.pid) if name in cmdline(p)]


def wait_no_descendants(daemon, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        left = descendants(daemon.proc.pid)
        if not left:
            return []
        time.sleep(0.2)
    return [(p, cmdline(p)) for p in descendants(daemon.proc.pid)]


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_until(c, predicate, timeout=60):
    """Lines up to the first one the predicate accepts (that one included)."""
    lines = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = c.read_line(timeout)
        if line is None:
            raise AssertionError("connection ended after %r" % lines[-20:])
        lines.append(line)
        if predicate(line):
            return lines
    raise AssertionError("not seen within %ds: %r" % (timeout, lines[-20:]))


def is_final(line):
    return line.startswith("OK ") or line.startswith("ERR ")


PROGRESS = re.compile(r"^HINT (percentDone \d+|Track 01: +\d+ of +\d+)")
BIG = bytes(range(256)) * 4096 * 6  # 6 MB: a few seconds at the CD writer's real pace


class BurnFaults(unittest.TestCase):
    """One CD writer that always gets a fresh CD-R; one connection allowed."""

    CONFIG = {"anonymousUse": "on", "maxOpenConnections": "1", "ejectOnReservation": "off"}

    @classmethod
    def setUpClass(cls):
        if MISSING:
            raise unittest.SkipTest("simulation programs missing: %s" % " ".join(MISSING))
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        # the real pages, for the writer's row on the status page
        http = os.path.join(cls.inst.dir, "http")
        shutil.copytree(os.path.join(webtools.source_dir(), "http"), http)
        cls.daemon = burnenv.start_daemon(cls.inst, dict(cls.CONFIG, httpDir=http))

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def setUp(self):
        self.inst.simdrive("pace", "instant")
        self.inst.simdrive("autoload", "cd0", "CD-R")
        self.inst.simdrive("eject", "cd0")

    def connect(self, timeout=30):
        """A greeted client; waits (bounded) until the connection slot is free."""
        deadline = time.time() + timeout
        while True:
            c, final = greeted(self.daemon)
            if final == "OK connected":
                self.addCleanup(c.close)
                return c
            c.close()
            self.assertEqual(final, "ERR 1 users (the maximum) are already connected")
            if time.time() > deadline:
                self.fail("the connection slot stayed taken:\n" + self.daemon.output()[-3000:])
            time.sleep(0.3)

    def upload(self, c, data=b"small file\n"):
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile f.bin %d 644 1100000000\n" % len(data))
        c.send(data)
        self.assertEqual(c.read_reply(timeout=60)[1], "OK file stored")

    def writer_state(self):
        """The activity column of the writer's row on the status page."""
        _, _, body = webtools.get(self.daemon.port, "/status.html")
        rows = webtools.parse_page(body.decode("utf-8")).tables["writers"][1:]
        self.assertEqual(len(rows), 1, rows)
        return rows[0][3]

    def wait_writer_free(self, timeout=30):
        deadline = time.time() + timeout
        while self.writer_state() != "free" and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.writer_state(), "free")

    def wait_spool_clean(self, timeout=30):
        """The anonymous sessions go with their connections."""
        spool = self.daemon.path("spool")
        deadline = time.time() + timeout
        while any(d.startswith("_3A") for d in os.listdir(spool)) and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual([d for d in os.listdir(spool) if d.startswith("_3A")], [])

    def burn_succeeds(self):
        """A new client's job gets the writer and writes the disc (the disc of
        the job before, which stays in the drive until it is taken out, is taken
        out first)."""
        if self.inst.drive_state("cd0").get("tracks", "0") != "0":
            self.inst.simdrive("eject", "cd0")
        c = self.connect()
        self.upload(c)
        c.send("burnSession\n")
        lines = read_until(c, is_final, timeout=120)
        self.assertIn("HINT writer reserved", lines)
        self.assertEqual(lines[-1], "OK cdrecord success", lines[-20:])
        self.assertEqual(c.command("quit")[1], "OK ")
        self.assertTrue(c.at_end())

    def start_real_burn(self):
        self.inst.simdrive("pace", "real")
        c = self.connect()
        self.upload(c, BIG)
        c.send("burnSession\n")
        lines = read_until(c, lambda l: l == "HINT cdrecord started" or is_final(l))
        self.assertEqual(lines[-1], "HINT cdrecord started", lines)
        # on to the middle of the writing
        lines += read_until(c, lambda l: PROGRESS.match(l) or is_final(l))
        self.assertRegex(lines[-1], PROGRESS)
        deadline = time.time() + 20
        while not tool_children(self.daemon, "cdrecord") and time.time() < deadline:
            time.sleep(0.05)
        pids = tool_children(self.daemon, "cdrecord")
        self.assertTrue(pids, [(p, cmdline(p)) for p in descendants(self.daemon.proc.pid)])
        return c, lines, pids

    def test_killed_cdrecord(self):
        before = statistics(self.daemon, "sessions")
        c, lines, pids = self.start_real_burn()
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        lines += read_until(c, is_final, timeout=60)
        self.assertEqual(lines[-1], "ERR unknown cdrecord error", lines[-20:])
        # the same connection goes on
        self.assertEqual(c.command("noop")[1], "OK ")
        self.wait_writer_free()
        sessions = statistics(self.daemon, "sessions")
        self.assertEqual(len(sessions), len(before) + 1, sessions)
        self.assertNotEqual(sessions[-1].split()[-1], "OK", sessions[-1])
        self.assertEqual(c.command("quit")[1], "OK ")
        self.assertTrue(c.at_end())
        self.assertEqual(wait_no_descendants(self.daemon), [])
        self.inst.simdrive("pace", "instant")
        self.burn_succeeds()
        self.assertEqual(statistics(self.daemon, "sessions")[-1].split()[-2:], ["S", "OK"])

    def test_vanished_during_upload(self):
        c = self.connect()
        self.assertEqual(c.command("newSession")[1], "OK ")
        self.assertEqual(c.command("putFileStart part.bin")[1], "OK file created")
        c.send("putFileContinue 100000\n")
        c.send(b"x" * 1000)
        c.close()
        self.wait_spool_clean()
        self.burn_succeeds()

    def test_vanished_while_waiting_for_a_medium(self):
        self.inst.simdrive("autoload", "cd0", "off")
        c = self.connect()
        self.upload(c)
        c.send("burnSession\n")
        read_until(c, lambda l: l == "HINT writer reserved")
        self.assertEqual(self.writer_state(), "reserved by unknown@127.0.0.1")
        c.close()
        self.wait_writer_free()
        self.wait_spool_clean()
        self.inst.simdrive("autoload", "cd0", "CD-R")
        self.inst.simdrive("insert", "cd0", "CD-R", "--blank")
        self.burn_succeeds()
        self.assertEqual(wait_no_descendants(self.daemon), [])

    def test_vanished_while_writing(self):
        before = statistics(self.daemon, "sessions")
        c, _, _ = self.start_real_burn()
        c.close()
        self.inst.simdrive("pace", "instant")
        self.wait_writer_free(timeout=60)
        self.wait_spool_clean()
        self.assertEqual(len(statistics(self.daemon, "sessions")), len(before) + 1)
        self.burn_succeeds()
        self.assertEqual(wait_no_descendants(self.daemon), [])

    def test_vanished_while_receiving_the_image(self):
        c = self.connect()
        self.upload(c, BIG)
        c.send("createImage\n")
        read_until(c, lambda l: l.startswith("701 sector ") or is_final(l), timeout=120)
        # gone without reading the rest; a reset instead of an orderly close
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        self.wait_writer_free(timeout=60)
        self.wait_spool_clean()
        self.assertEqual(wait_no_descendants(self.daemon), [])
        self.burn_succeeds()


class KilledDaemon(unittest.TestCase):
    """kill -9 of the daemon and a new one on the same directories."""

    def setUp(self):
        if MISSING:
            self.skipTest("simulation programs missing: %s" % " ".join(MISSING))
        self.inst = burnenv.Installation(drives=("--writer", "cd"))
        self.addCleanup(self.inst.remove)
        self.inst.simdrive("autoload", "cd0", "CD-R")

    def start(self, extra=None):
        d = burnenv.start_daemon(self.inst, dict({"anonymousUse": "on"}, **(extra or {})),
                                 accounts=ACCOUNTS)
        self.addCleanup(d.stop)
        return d

    def login(self, d):
        c = d.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("setProtocol 4")[1], "OK ")
        self.assertEqual(c.command("login alice secret")[1], "OK LOGIN completed")
        return c

    def test_named_session_survives_kill_9(self):
        first = self.start()
        # a burn first, so that there are statistics lines
        c = self.login(first)
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile x 1 644 0\nx")
        self.assertEqual(c.read_reply()[1], "OK file stored")
        c.send("burnSession\n")
        self.assertEqual(read_until(c, is_final, timeout=120)[-1], "OK cdrecord success")
        files = {"one": b"abc", "dir/two.bin": bytes(range(256)) * 300}
        self.assertEqual(c.command("newSession disc1")[1], "OK ")
        for path, data in files.items():
            c.send("putFile %s %d 644 1100000000\n" % (path, len(data)))
            c.send(data)
            self.assertEqual(c.read_reply()[1], "OK file stored")
        self.assertEqual(c.command("closeSession")[1], "OK ")
        counters = (["HINT files 2", "HINT tracks 1"], "OK ")
        self.assertEqual(c.command("getSessionInfo disc1"), counters)
        stats = {n: statistics(first, n) for n in ("sessions", "CDinfos", "connects")}
        self.assertTrue(stats["sessions"] and stats["CDinfos"], stats)

        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(10)
        c.close()
        shared = {"spoolDir": first.path("spool"), "logDir": first.log_dir,
                  "projectsDir": first.path("projects"), "exportDir": first.path("export")}
        second = self.start(shared)
        for name, lines in stats.items():
            if not lines:
                continue
            path = os.path.join(first.log_dir, name)
            with open(path, "rb") as f:
                data = f.read()
            self.assertTrue(data.endswith(b"\n"), (name, data[-100:]))
            self.assertEqual(data.decode("latin-1").splitlines()[:len(lines)], lines, name)
        c = self.login(second)
        self.assertEqual(c.command("openSession disc1"), counters)
        session = os.path.join(first.path("spool"), "alice-disc1")
        self.assertTrue(os.path.isdir(session), os.listdir(first.path("spool")))
        found = {}
        for root, _, names in os.walk(session):
            for n in names:
                with open(os.path.join(root, n), "rb") as f:
                    found[os.path.relpath(os.path.join(root, n), session)] = f.read()
        for path, data in files.items():
            self.assertEqual(found.get("track001/" + path), data, sorted(found))
        # and it burns, once the first job's disc is taken out
        self.inst.simdrive("eject", "cd0")
        c.send("burnSession\n")
        self.assertEqual(read_until(c, is_final, timeout=120)[-1], "OK cdrecord success")


class Garbage(harness.DaemonTestCase):
    CONFIG = {"anonymousUse": "on"}

    def assert_serves(self):
        c = self.connect()
        self.assertEqual(c.command("noop"), ([], "OK "))
        c.close()

    def raw(self, data, zktp=True, read=True):
        """Sends data on a fresh connection; returns what came back (bounded)."""
        s = socket.create_connection((harness.HOST, self.daemon.port), timeout=15)
        got = b""
        try:
            if zktp:
                s.sendall(b"ZKTP\n")
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                return got
            deadline = time.time() + 15
            while read and time.time() < deadline and len(got) < 1 << 20:
                try:
                    chunk = s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not chunk:
                    break
                got += chunk
        finally:
            s.close()
        return got

    def garbage_round(self, rng):
        self.raw(bytes(rng.getrandbits(8) for _ in range(4096)))
        self.raw(bytes(rng.getrandbits(8) for _ in range(4096)), zktp=False)
        self.raw(b"n" * (1 << 20))
        for _ in range(200):
            s = socket.create_connection((harness.HOST, self.daemon.port), timeout=5)
            s.close()
        self.raw(b"GET / HTTP/1.0\r\nX-Filler: " + b"a" * (1 << 20) + b"\r\n\r\n", zktp=False)

    def test_random_bytes(self):
        got = self.raw(b"noop\n" + bytes(range(1, 32)) + b"\n")
        self.assertRegex(got.decode("latin-1"), r"OK \n.*ERR command contains control-characters\n$")
        self.assert_serves()

    def test_long_line_without_line_feed(self):
        # Read in pieces of at most 1023 bytes: each piece is a command of
        # its own, the last one ends with the end of input.
        got = self.raw(b"n" * (1 << 20)).decode("latin-1").split("\n")
        first = got.index("OK connected") + 1
        pieces = -(-(1 << 20) // 1023)
        self.assertEqual(got[first:], ["ERR unknown command"] * pieces + [""])
        self.assert_serves()

    def test_huge_http_header(self):
        cases = [
            b"GET / HTTP/1.0\r\nX-Filler: " + b"a" * (1 << 20) + b"\r\n\r\n",
            b"GET / HTTP/1.0\r\n" + b"X-F: a\r\n" * 100000 + b"\r\n",
        ]
        for request in cases:
            got = self.raw(request, zktp=False)
            self.assertTrue(got.startswith(b"HTTP/1.0 404 Not Found\r\n"), got[:200])
            self.assert_serves()

    def test_memory_stays_bounded(self):
        rng = random.Random(17)
        self.garbage_round(rng)
        self.assert_serves()
        base = vm_rss_kb(self.daemon.proc.pid)
        fds = len(os.listdir("/proc/%d/fd" % self.daemon.proc.pid))
        threads = len(os.listdir("/proc/%d/task" % self.daemon.proc.pid))
        for _ in range(4):
            self.garbage_round(rng)
        self.assert_serves()
        # no descriptor or thread left behind by the garbage connections
        pid = self.daemon.proc.pid
        deadline = time.time() + 20
        while time.time() < deadline and (len(os.listdir("/proc/%d/fd" % pid)) > fds or
                                          len(os.listdir("/proc/%d/task" % pid)) > threads):
            time.sleep(0.2)
        self.assertLessEqual(len(os.listdir("/proc/%d/fd" % pid)), fds)
        self.assertLessEqual(len(os.listdir("/proc/%d/task" % pid)), threads)
        grown = vm_rss_kb(self.daemon.proc.pid) - base
        self.assertLess(grown, 32 * 1024, "VmRSS grew by %d kB" % grown)


if __name__ == "__main__":
    unittest.main()
