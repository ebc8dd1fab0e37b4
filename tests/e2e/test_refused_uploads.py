"""Uploads the store refuses leave nothing a later burn could write: after
"out of disk space" (a small tmpfs as the spool, when the test runs as root)
or "session to big", the refused files are gone from the session, its
counters (and the spool's) leave them out, and the image built from the
session holds the accepted files only."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from test_fault_daemon import ACCOUNTS, MB, LoggedIn, disk_kb, session_files, spool_status

INFO_FILE = "VIDivovad.info"


def info_file(spool, session):
    with open(os.path.join(spool, session, INFO_FILE)) as f:
        return dict(line.split("=", 1) for line in f.read().split())


class RefusedUploads(unittest.TestCase):
    def check_refused(self, d, spool, a, refused):
        """After the refusals: the connection goes on, the session holds
        only kept.txt and says so, now and after its close."""
        self.assertEqual(a.c.command("noop")[1], "OK ")
        files = session_files(spool, "alice-disc")
        self.assertEqual({p: v for p, v in files.items() if p != INFO_FILE},
                         {"track001/kept.txt": b"kept\n"}, sorted(files))
        for name in refused:
            self.assertNotIn("track001/" + name, files)
        a.ok("closeSession")
        self.assertEqual(info_file(spool, "alice-disc"),
                         {"sizeInKBytes": "1", "files": "1", "tracks": "1"})
        self.assertEqual(a.c.command("getSessionInfo disc"), (["HINT files 1", "HINT tracks 1"], "OK "))
        self.assertEqual(spool_status(d)["usedKB"], disk_kb(spool))

    def refuse_pieces(self, a, name, pieces, refusal):
        """putFileStart, then putFileContinue pieces until one is refused."""
        self.assertEqual(a.c.command("putFileStart " + name)[1], "OK file created")
        final = None
        for piece in pieces:
            a.c.send("putFileContinue %d\n" % len(piece))
            a.c.send(piece)
            final = a.c.read_reply(timeout=60)[1]
            if final != "OK file continued":
                break
        self.assertEqual(final, "ERR " + refusal)
        # the client's next pieces and its end find no file any more
        a.c.send("putFileContinue 4\nmore")
        self.assertEqual(a.c.read_reply()[1], "ERR no open file")
        self.assertEqual(a.c.command("putFileEnd 644 1100000000")[1], "OK file closed")

    def test_session_limit(self):
        d = harness.Daemon(config={"maxMBytesPerSession": "1"}, accounts=ACCOUNTS).start()
        self.addCleanup(d.stop)
        spool = d.path("spool")
        a = LoggedIn(self, d)
        a.ok("newSession disc")
        self.assertEqual(a.put("kept.txt", b"kept\n")[1], "OK file stored")
        self.assertEqual(a.put("whole.bin", MB)[1], "ERR session to big")
        self.refuse_pieces(a, "pieces.bin", [b"p" * 300000] * 4, "session to big")
        self.check_refused(d, spool, a, ["whole.bin", "pieces.bin"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "mounting a tmpfs needs root")
    def test_full_spool(self):
        spool = tempfile.mkdtemp(prefix="vd-spool-tmpfs-")
        self.addCleanup(shutil.rmtree, spool, True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", spool],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", spool])
        d = harness.Daemon(config={"spoolDir": spool, "maxMBytesInSpoolDir": "1000",
                                   "reservedMBytes": "0"}, accounts=ACCOUNTS).start()
        self.addCleanup(d.stop)
        a = LoggedIn(self, d)
        a.ok("newSession disc")
        self.assertEqual(a.put("kept.txt", b"kept\n")[1], "OK file stored")
        # as in the field: a whole file, then one in pieces, each refused
        self.assertEqual(a.put("whole.bin", MB * 6)[1], "ERR out of disk space")
        self.refuse_pieces(a, "pieces.bin", [MB] * 6, "out of disk space")
        self.check_refused(d, spool, a, ["whole.bin", "pieces.bin"])


if __name__ == "__main__":
    unittest.main()
