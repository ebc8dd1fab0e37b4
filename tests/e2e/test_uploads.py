"""Uploads into a session and the image sent back to the client.

A tree is uploaded with putFile and with putFileStart/Continue/End (modes
and times applied), a placeholder with putDummy, and createImage streams
the ISO image back as 701 sectors and 702 placeholders. The reassembled
image is read with isoinfo: every file with its exact contents, with and
without Joliet and Rock Ridge. Refused uploads consume exactly their data
and leave the connection answering.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import burnenv
import harness

from harness import ISOINFO, isoinfo
GENISOIMAGE = shutil.which("genisoimage")
MISSING = burnenv.missing_programs()

# path -> (contents, mode, mtime)
TREE = {
    "top.txt": (b"top level file\n", 0o644, 1078650301),
    "docs/readme with blank.txt": (b"hello world\n" * 100, 0o600, 1100000000),
    "docs/deep/er/most.bin": (bytes(range(256)) * 40, 0o755, 1200000000),
    "empty.dat": (b"", 0o644, 1000000000),
}
# Uploaded in pieces with putFileStart/Continue/End.
PIECES = ("big/pieces.bin", bytes((i * 7) % 251 for i in range(100000)), 0o640, 1150000000)
# Kept by the client: only a placeholder goes to the server.
DUMMY = ("kept/by_client.iso", 5000, b"K" * 5000)


def read_exact(client, n):
    """n raw bytes after the current line."""
    client.sock.settimeout(client.timeout)
    while len(client.buffer) < n:
        chunk = client.sock.recv(max(65536, n - len(client.buffer)))
        if not chunk:
            raise AssertionError("connection ended in raw data")
        client.buffer += chunk
    data, client.buffer = client.buffer[:n], client.buffer[n:]
    return data


def encode(client, word):
    """An argument with blanks in the escaped form of the client's protocol."""
    if getattr(client, "protocol", 1) >= 4:
        return word.replace("%", "%25").replace(" ", "%20")
    return word.replace("\\", "\\\\").replace(" ", "\\_")


def put_file(client, path, data, mode, mtime):
    client.send("putFile %s %d %o %d\n" % (encode(client, path), len(data), mode, mtime))
    client.send(data)
    return client.read_reply()


def upload_tree(tc, c):
    for path, (data, mode, mtime) in TREE.items():
        _, final = put_file(c, path, data, mode, mtime)
        tc.assertEqual(final, "OK file stored", path)
    path, data, mode, mtime = PIECES
    tc.assertEqual(c.command("putFileStart %s" % path)[1], "OK file created")
    for start in range(0, len(data), 30000):
        piece = data[start:start + 30000]
        c.send("putFileContinue %d\n" % len(piece))
        c.send(piece)
        tc.assertEqual(c.read_reply()[1], "OK file continued")
    tc.assertEqual(c.command("putFileEnd %o %d" % (mode, mtime))[1], "OK file closed")
    tc.assertEqual(c.command("mkdir emptydir 755 1050000000")[1], "OK directory created")
    name, size, _ = DUMMY
    tc.assertEqual(c.command("putDummy %s %d 644 1000000000 %s" % (name, size, "by_client.iso"))[1],
                   "OK dummy created")


def receive_image(tc, c):
    """Sends createImage and reassembles the image: (bytes, placeholders)."""
    c.send("createImage\n")
    sectors = {}
    placeholders = []
    hints = []
    next_sector = 1
    while True:
        line = c.read_line(timeout=120)
        tc.assertIsNotNone(line, "connection ended during the image")
        if line.startswith("701 "):
            m = re.match(r"^701 sector (\d+)$", line)
            tc.assertIsNotNone(m, line)
            n = int(m.group(1))
            tc.assertEqual(n, next_sector, "sectors arrive in order, skipped ones counted")
            sectors[n] = read_exact(c, 2048)
            next_sector = n + 1
        elif line.startswith("702 "):
            m = re.match(r"^702 (\d+) (\S+)$", line)
            tc.assertIsNotNone(m, line)
            size, name = int(m.group(1)), m.group(2)
            placeholders.append((next_sector, size, name))
            next_sector += (size - 1) // 2048 + 1
        elif line.startswith("OK ") or line.startswith("ERR "):
            tc.assertEqual(line, "OK cdrecord success", hints[-20:])
            break
        else:
            hints.append(line)
    tc.assertEqual(hints[:3], ["HINT writer reserved", "HINT CD detected", "HINT making image"])
    total = next_sector - 1
    image = bytearray(total * 2048)
    for n, data in sectors.items():
        image[(n - 1) * 2048:n * 2048] = data
    _, _, content = DUMMY
    for first, size, name in placeholders:
        tc.assertEqual(name, "by_client.iso")
        image[(first - 1) * 2048:(first - 1) * 2048 + size] = content
    return bytes(image), placeholders


def listed_files(image, ext):
    """Names of the regular files in the image, as isoinfo -f lists them."""
    out = isoinfo(image, "-f", *ext).decode("latin-1").splitlines()
    return [p for p in out if p]


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class UploadAndImage(harness.DaemonTestCase):
    CONFIG = {"anonymousUse": "on", "maxMBytesPerSession": "20"}

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, cls.CONFIG)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def session(self, protocol=None, options=()):
        c = self.connect()
        if protocol:
            self.assertEqual(c.command("setProtocol %d" % protocol)[1], "OK ")
            c.protocol = protocol
        self.assertEqual(c.command("newSession")[1], "OK ")
        for o in options:
            self.assertEqual(c.command(o)[1], "OK ", o)
        return c

    def check_image(self, ext, names):
        """names: how the iso names look with these extensions."""
        c = self.session(*names["session"])
        upload_tree(self, c)
        self.check_spool_modes()
        image, placeholders = receive_image(self, c)
        self.assertEqual(len(placeholders), 1)
        work = tempfile.mkdtemp(prefix="vd-image-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        path = os.path.join(work, "image.iso")
        with open(path, "wb") as f:
            f.write(image)
        listed = listed_files(path, ext)
        expected = dict((p, v[0]) for p, v in TREE.items())
        expected[PIECES[0]] = PIECES[1]
        expected[DUMMY[0]] = DUMMY[2]
        for rel, data in expected.items():
            iso_name = names["map"](rel)
            self.assertIn(iso_name, listed, listed)
            got = isoinfo(path, *ext, "-x", iso_name)
            self.assertEqual(got, data, rel)
        self.assertIn(names["map"]("emptydir"), [p.rstrip(";1") for p in listed] + listed)
        return path, c

    def check_spool_modes(self):
        """The uploaded files in the spool carry the modes and times sent."""
        spool = self.daemon.path("spool")
        found = {}
        for root, _, files in os.walk(spool):
            for f in files:
                found[f] = os.stat(os.path.join(root, f))
        for rel, (_, mode, mtime) in list(TREE.items()) + [(PIECES[0], (None, PIECES[2], PIECES[3]))]:
            st = found[os.path.basename(rel)]
            self.assertEqual(st.st_mode & 0o7777, mode, rel)
            self.assertEqual(int(st.st_mtime), mtime, rel)

    @unittest.skipUnless(ISOINFO and GENISOIMAGE, "isoinfo or genisoimage is not installed")
    def test_image_with_rock_ridge_and_joliet(self):
        # Protocol 1: Joliet and Rock Ridge are on after a reset.
        path, c = self.check_image(["-R"], {"session": (None, ()), "map": lambda p: "/" + p})
        joliet = listed_files(path, ["-J"])
        self.assertIn("/docs/readme with blank.txt", joliet)
        # Rock Ridge (rationalised: read for all, execute kept) carries the
        # times and the execute bit.
        listing = isoinfo(path, "-R", "-l").decode("latin-1")
        self.assertRegex(listing, r"-r-xr-xr-x .* Jan 10 2008 \[.*\] +most\.bin")
        self.assertRegex(listing, r"-r--r--r-- .* Nov  9 2004 \[.*\] +readme with blank\.txt")
        self.assertRegex(listing, r"-r--r--r-- .* Jun 11 2006 \[.*\] +pieces\.bin")
        self.assertRegex(listing, r"dr-xr-xr-x .* Apr 10 2003 \[.*\] +emptydir")
        # The connection answers after the image.
        self.assertEqual(c.command("noop")[1], "OK ")

    @unittest.skipUnless(ISOINFO and GENISOIMAGE, "isoinfo or genisoimage is not installed")
    def test_image_without_extensions(self):
        # Protocols above 1 reset Joliet and Rock Ridge to off.
        path, _ = self.check_image([], {"session": (4, ()), "map": plain_iso_name})
        self.assertNotIn(b"Rock Ridge", subprocess.run(
            [ISOINFO, "-d", "-i", path], stdout=subprocess.PIPE).stdout.replace(b"NO Rock Ridge", b""))

    def test_session_is_required_and_refusals_keep_the_stream(self):
        c = self.connect()
        data = b"frobnicate\n" * 3
        cases = [
            ("putFile a.txt %d 644 0" % len(data), "ERR no open session"),
        ]
        for line, reply in cases:
            c.send(line + "\n")
            c.send(data)
            self.assertEqual(c.read_reply()[1], reply, line)
            self.assertEqual(c.command("noop")[1], "OK ", line)
        self.assertEqual(c.command("createImage")[1], "ERR no open session")
        self.assertEqual(c.command("mkdir a 755 0")[1], "ERR no open session")

    def test_bad_uploads_are_refused_exactly(self):
        c = self.session()
        data = b"frobnicate\n" * 5
        n = len(data)
        with_data = [
            ("putFile ../escape.txt %d 644 0" % n, "ERR file name contains /../"),
            ("putFile a/../../b %d 644 0" % n, "ERR file name contains /../"),
            ("putFile a/.. %d 644 0" % n, "ERR file name contains /../"),
            ("putFile few %d 644" % n, "ERR error in command"),
            ("putFile many %d 644 0 more" % n, "ERR error in command"),
            ("putTrack mp3 %d" % n, "ERR no MP3 decoding"),
            ("putTrack ogg %d" % n, "ERR no ogg decoding"),
        ]
        for line, reply in with_data:
            c.send(line + "\n")
            c.send(data)
            self.assertEqual(c.read_reply()[1], reply, line)
            self.assertEqual(c.command("noop")[1], "OK ", line)
        without_data = [
            ("putFile", "ERR error in command"),
            ("putFileStart", "ERR error in command"),
            ("putFileStart a b c", "ERR error in command"),
            ("putFileStart ../x", "ERR file name contains /../"),
            ("mkdir x/../.. 755 0", "ERR file name contains /../"),
            ("remove ..", "ERR file name contains /../"),
            ("linkFile ../etc/passwd x", "ERR file name contains /../"),
            ("linkFile nothing.txt x", "ERR The file nothing.txt does not exist on the server"),
            ("putDummy d.iso 10 644 0 longer_name", "ERR error in command"),
            ("mkdir onlyone", "ERR error in command"),
        ]
        for line, reply in without_data:
            self.assertEqual(c.command(line)[1], reply, line)
        # A byte count larger than the data sent: the server waits for the
        # rest, which here is the next command line.
        c.send("putFile short.txt 20 644 0\n")
        c.send(b"0123456789")
        c.send(b"noop\nnoop\n")  # 10 more bytes complete the file
        self.assertEqual(c.read_reply()[1], "OK file stored")
        self.assertEqual(c.command("noop")[1], "OK ")
        # A symbolic link in the upload path is never followed.
        spool = self.daemon.path("spool")
        sessions = [d for d in os.listdir(spool) if os.path.isdir(os.path.join(spool, d))]
        self.assertTrue(sessions)
        target = tempfile.mkdtemp(prefix="vd-outside-")
        self.addCleanup(shutil.rmtree, target, ignore_errors=True)
        planted = False
        for s in sessions:
            for t in os.listdir(os.path.join(spool, s)):
                track = os.path.join(spool, s, t)
                if os.path.isdir(track) and os.path.exists(os.path.join(track, "short.txt")):
                    os.symlink(target, os.path.join(track, "link"))
                    planted = True
        self.assertTrue(planted)
        c.send("putFile link/x.txt %d 644 0\n" % n)
        c.send(data)
        self.assertEqual(c.read_reply()[1], "ERR file name contains link")
        self.assertEqual(os.listdir(target), [])
        self.assertEqual(c.command("noop")[1], "OK ")

    def test_connection_record(self):
        c = self.session()
        data = b"x" * 1234
        for _ in range(2):
            c.send("putFile twice.bin %d 644 0\n" % len(data))
            c.send(data)
            self.assertEqual(c.read_reply()[1], "OK file stored")
        self.assertEqual(c.command("quit")[1], "OK ")
        self.assertTrue(c.at_end())
        path = self.daemon.path("log", "connects")
        pattern = re.compile(r"^\d{8} \d\d:\d\d:\d\d unknown {14}\d\d:\d\d:\d\d +2468$")
        deadline = time.time() + 10
        lines = []
        while time.time() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    lines = f.read().splitlines()
                if any(pattern.match(l) for l in lines):
                    break
            time.sleep(0.1)
        self.assertTrue(any(pattern.match(l) for l in lines), lines)
        self.assertTrue(all(len(l.split()) == 5 for l in lines), lines)

    def test_session_too_big(self):
        c = self.session()
        big = 21 * 1024 * 1024
        c.send("putFile huge.bin %d 644 0\n" % big)
        chunk = b"z" * 65536
        sent = 0
        while sent < big:
            c.send(chunk)
            sent += len(chunk)
        self.assertEqual(c.read_reply(timeout=60)[1], "ERR session to big")
        self.assertEqual(c.command("noop")[1], "OK ")


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class AudioSwitchedOff(harness.DaemonTestCase):
    CONFIG = {"anonymousUse": "on", "audioCDSupport": "off"}

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, cls.CONFIG)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def test_audio_tracks_refused_after_their_data(self):
        c = self.connect()
        self.assertEqual(c.command("newSession")[1], "OK ")
        data = b"frobnicate\n" * 4
        for t in ("wav", "WAV", "mp3", "ogg"):
            c.send("putTrack %s %d\n" % (t, len(data)))
            c.send(data)
            self.assertEqual(c.read_reply()[1], "ERR no audio CD support", t)
            self.assertEqual(c.command("noop")[1], "OK ", t)
        # A data track type is no audio type.
        c.send("putTrack iso %d\n" % len(data))
        c.send(data)
        self.assertEqual(c.read_reply()[1], "OK file stored")


def plain_iso_name(rel):
    """The ISO 9660 name of a path as isoinfo -f lists it without extensions."""
    parts = rel.split("/")
    out = []
    for i, p in enumerate(parts):
        q = re.sub(r"[^A-Za-z0-9_.]", "_", p).upper()
        if i == len(parts) - 1 and rel != "emptydir":
            if "." not in q:
                q += "."
            q += ";1"
        out.append(q)
    return "/" + "/".join(out)


if __name__ == "__main__":
    unittest.main()
