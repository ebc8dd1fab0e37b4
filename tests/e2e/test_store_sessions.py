"""The spool's sessions as their owners see them: no user reaches another
user's (or the anonymous users') sessions through a look-alike ID; a
session closed and opened again keeps every file it accepted in the image
built from it; a daemon killed with SIGKILL in the middle of an upload
comes back with no half-written file and the spool counted from the disk;
the spool and the session directories are closed to other local users."""

import os
import re
import shutil
import signal
import stat
import tempfile
import time
import unittest

import burnenv
import harness
import test_uploads

MISSING = burnenv.missing_programs()
ISOINFO = shutil.which("isoinfo")
GENISOIMAGE = shutil.which("genisoimage")

USERS = ("alice", "john-doe", "john_doe", "_unknown")
ACCOUNTS = "".join("%s:%s:%s@example.org\n" % (u, harness.salted_hash("pw-" + u), u.strip("_"))
                   for u in USERS)


def put_file(c, path, data, mtime=1100000000):
    c.send("putFile %s %d 644 %d\n" % (path, len(data), mtime))
    c.send(data)
    return c.read_reply()[1]


def check_image(tc, c, files, dirs=()):
    """createImage, reassembled: it lists exactly these files (with these
    contents) and directories."""
    tc.assertEqual(c.command("setRockRidge")[1], "OK ")
    image, _ = test_uploads.receive_image(tc, c)
    work = tempfile.mkdtemp(prefix="vd-store-image-")
    tc.addCleanup(shutil.rmtree, work, ignore_errors=True)
    path = os.path.join(work, "image.iso")
    with open(path, "wb") as f:
        f.write(image)
    listed = test_uploads.listed_files(path, ["-R"])
    tc.assertEqual(sorted(listed), sorted(list(files) + list(dirs)))
    for p, data in files.items():
        tc.assertEqual(test_uploads.isoinfo(path, "-R", "-x", p), data, p)


def spool_files(spool):
    """Relative paths of every entry below the spool."""
    out = []
    for root, dirs, names in os.walk(spool):
        for n in dirs + names:
            out.append(os.path.relpath(os.path.join(root, n), spool))
    return sorted(out)


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class StoreSessions(unittest.TestCase):

    def setUp(self):
        self.inst = burnenv.Installation(drives=("--writer", "cd"))
        self.addCleanup(self.inst.remove)

    def start(self, extra=None):
        d = burnenv.start_daemon(self.inst, dict({"anonymousUse": "on"}, **(extra or {})),
                                 accounts=ACCOUNTS)
        self.addCleanup(d.stop)
        return d

    def client(self, d, user=None):
        c = d.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("setProtocol 4")[1], "OK ")
        if user is not None:
            password = "pw-" + user.replace(":", "_")
            self.assertEqual(c.command("login %s %s" % (user, password))[1], "OK LOGIN completed")
        return c

    def test_look_alike_ids_reach_no_other_session(self):
        d = self.start()
        owner = self.client(d, "john-doe")
        self.assertEqual(owner.command("newSession shared")[1], "OK ")
        self.assertEqual(put_file(owner, "secret.txt", b"john-doe's secret\n"), "OK file stored")
        self.assertEqual(owner.command("closeSession")[1], "OK ")
        spool = d.path("spool")
        before = set(os.listdir(spool))
        anonymous = self.client(d)
        self.assertEqual(anonymous.command("newSession")[1], "OK ")
        self.assertEqual(put_file(anonymous, "anon.txt", b"anonymous data\n"), "OK file stored")
        self.assertEqual(anonymous.command("closeSession")[1], "OK ")
        anonymous_dirs = sorted(set(os.listdir(spool)) - before)
        self.assertEqual(len(anonymous_dirs), 1, os.listdir(spool))
        anonymous_name = anonymous_dirs[0].split("-", 1)[1]

        # john_doe: the same name is a session of his own, empty.
        other = self.client(d, "john_doe")
        self.assertEqual(other.command("getSessionInfo shared"), (["HINT files 0", "HINT tracks 0"], "OK "))
        self.assertEqual(other.command("listSessions"), ([], "OK "))
        self.assertEqual(other.command("openSession shared"), (["HINT files 0", "HINT tracks 0"], "OK "))
        self.assertEqual(put_file(other, "own.txt", b"john_doe's file\n"), "OK file stored")
        if ISOINFO and GENISOIMAGE:
            check_image(self, other, {"/own.txt": b"john_doe's file\n"})
        # ":unknown" logs in as the account "_unknown" and owns its sessions
        # only, none of the anonymous users'.
        intruder = self.client(d, ":unknown")
        self.assertEqual(intruder.command("listSessions"), ([], "OK "))
        self.assertEqual(intruder.command("openSession %s" % anonymous_name),
                         (["HINT files 0", "HINT tracks 0"], "OK "))
        self.assertEqual(intruder.command("closeSession")[1], "OK ")
        # The originals are untouched.
        self.assertEqual(owner.command("openSession shared"), (["HINT files 1", "HINT tracks 1"], "OK "))
        self.assertEqual(sorted(before), ["john_2Ddoe-shared"])
        with open(os.path.join(spool, "john_2Ddoe-shared", "track001", "secret.txt"), "rb") as f:
            self.assertEqual(f.read(), b"john-doe's secret\n")
        self.assertTrue(os.path.exists(os.path.join(spool, anonymous_dirs[0], "track001", "anon.txt")),
                        spool_files(spool))

    @unittest.skipUnless(ISOINFO and GENISOIMAGE, "isoinfo or genisoimage is not installed")
    def test_reopened_session_keeps_every_file_in_the_image(self):
        d = self.start()
        c = self.client(d, "alice")
        self.assertEqual(c.command("newSession disc")[1], "OK ")
        self.assertEqual(put_file(c, "first.txt", b"before the close\n"), "OK file stored")
        self.assertEqual(c.command("mkdir sub 755 1100000000")[1], "OK directory created")
        self.assertEqual(c.command("closeSession")[1], "OK ")
        self.assertEqual(c.command("openSession disc"), (["HINT files 1", "HINT tracks 1"], "OK "))
        self.assertEqual(put_file(c, "second.txt", b"after the reopen\n"), "OK file stored")
        self.assertEqual(put_file(c, "sub/third.txt", b"below a directory of before\n"), "OK file stored")
        check_image(self, c, {
            "/first.txt": b"before the close\n",
            "/second.txt": b"after the reopen\n",
            "/sub/third.txt": b"below a directory of before\n",
        }, dirs=["/sub"])

    def test_upload_cut_by_sigkill_leaves_no_half_file(self):
        first = self.start()
        spool = first.path("spool")
        c = self.client(first, "alice")
        self.assertEqual(c.command("newSession disc")[1], "OK ")
        whole = bytes(range(256)) * 400  # 100 KB
        self.assertEqual(put_file(c, "whole.bin", whole), "OK file stored")
        self.assertEqual(c.command("putFileStart half.bin")[1], "OK file created")
        piece = b"h" * (1024 * 1024)
        for _ in range(3):
            c.send("putFileContinue %d\n" % len(piece))
            c.send(piece)
            self.assertEqual(c.read_reply()[1], "OK file continued")
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(10)
        c.close()
        self.assertFalse([p for p in spool_files(spool) if p.endswith("half.bin")], spool_files(spool))

        shared = {"spoolDir": spool, "logDir": first.log_dir,
                  "projectsDir": first.path("projects"), "exportDir": first.path("export")}
        second = self.start(shared)
        self.assertTrue(second.wait_for_output("sizeInKBytes = "), second.output()[-3000:])
        counted = re.findall(r"sessionsTotal=(\d+), sizeInKBytes = (\d+)", second.output())
        self.assertEqual(counted[-1], ("1", "100"), second.output()[-3000:])
        self.assertEqual(spool_files(spool), ["alice-disc", "alice-disc/VIDivovad.info",
                                              "alice-disc/track001", "alice-disc/track001/whole.bin"])
        c = self.client(second, "alice")
        self.assertEqual(c.command("openSession disc"), (["HINT files 1", "HINT tracks 1"], "OK "))
        self.assertEqual(put_file(c, "next.bin", b"n" * 2048), "OK file stored")
        self.assertEqual(c.command("closeSession")[1], "OK ")
        self.assertEqual(sorted(os.listdir(os.path.join(spool, "alice-disc", "track001"))),
                         ["next.bin", "whole.bin"])
        with open(os.path.join(spool, "alice-disc", "VIDivovad.info")) as f:
            self.assertEqual(f.read(), "sizeInKBytes=102\nfiles=2\ntracks=1\n")

    def test_close_that_cannot_save_the_counters_is_an_error(self):
        d = self.start()
        c = self.client(d, "alice")
        self.assertEqual(c.command("newSession disc")[1], "OK ")
        self.assertEqual(put_file(c, "a.bin", b"a" * 5000), "OK file stored")
        # Something in the way of the new info file, as a full disk would be.
        blocker = os.path.join(d.path("spool"), "alice-disc", "VIDivovad.info.new")
        os.mkdir(blocker)
        os.mkdir(os.path.join(blocker, "keep"))
        self.assertRegex(c.command("closeSession")[1], r"^ERR Cannot write the session info file: .+")
        # The session is closed all the same; reopened, it counts its files.
        self.assertEqual(put_file(c, "b", b"b"), "ERR no open session")
        shutil.rmtree(blocker)
        self.assertEqual(c.command("openSession disc"), (["HINT files 1", "HINT tracks 1"], "OK "))
        self.assertEqual(c.command("closeSession")[1], "OK ")
        self.assertEqual(c.command("getSessionInfo disc"), (["HINT files 1", "HINT tracks 1"], "OK "))

    def test_spool_is_closed_to_other_users(self):
        # The harness makes the spool with the usual umask: open to all.
        d = self.start()
        spool = d.path("spool")
        c = self.client(d, None)
        self.assertEqual(c.command("newSession")[1], "OK ")
        self.assertEqual(put_file(c, "a/b.txt", b"private\n"), "OK file stored")
        mode = stat.S_IMODE(os.stat(spool).st_mode)
        self.assertEqual(mode & 0o027, 0, oct(mode))
        for rel in spool_files(spool):
            st = os.lstat(os.path.join(spool, rel))
            if stat.S_ISDIR(st.st_mode):
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o700, rel)


if __name__ == "__main__":
    unittest.main()
