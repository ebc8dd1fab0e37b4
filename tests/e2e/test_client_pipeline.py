"""vidivovad-burn's pipelined upload against the real daemon: thousands of
small files reach the disc whole and in their folders, and a refusal in
the middle stops the upload at that file and names it."""

import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import burnenv
import burnfarm
import harness
from test_client_burn import CLIENT, MISSING

OSIRROX = shutil.which("osirrox")


def make_tree(root, count, per_folder=100, seed=1):
    """count files of 0 to 6000 bytes in folders of per_folder; {rel: data}."""
    rnd = random.Random(seed)
    files = {}
    for i in range(count):
        rel = "d%02d/f%05d.txt" % (i // per_folder, i)
        data = bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 6000)))
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        files[rel] = data
    return files


@unittest.skipIf(MISSING or not CLIENT or not burnfarm.ISOINFO,
                 "missing: %s" % " ".join(MISSING + ([] if CLIENT else ["vidivovad-burn"]) +
                                          ([] if burnfarm.ISOINFO else ["isoinfo"])))
class ClientPipeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "anonymousUse": "on", "waitForCD": "3", "maxMBytesPerSession": "600", "ejectOnDone": "off"})
        cls.tmp = tempfile.mkdtemp(prefix="vd-client-pipe-")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_client(self, *args, timeout=300):
        e = dict(os.environ)
        e.pop("VIDIVOVAD_PASSWORD", None)
        r = subprocess.run([CLIENT, "-P", str(self.daemon.port)] + list(args), capture_output=True,
                           text=True, timeout=timeout, env=e, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def commands(self, word):
        return len(re.findall(r"command: <%s " % word, self.daemon.output()))

    def test_five_thousand_files_reach_the_disc_whole(self):
        src = os.path.join(self.tmp, "many")
        files = make_tree(src, 5000)
        self.inst.simdrive("autoload", "cd0", "CD-R")
        started = time.monotonic()
        rc, out, err = self.run_client("burn", src, "--yes", "--close")
        self.assertEqual(rc, 0, out + err)
        self.assertLess(time.monotonic() - started, 240)
        # One putFile per file, no three-step uploads, one mkdir per folder.
        self.assertGreaterEqual(self.commands("putFile"), 5000)
        self.assertEqual(self.commands("putFileStart"), 0)
        image = self.inst.disc_image("cd0")
        listed = burnfarm.iso_files(image)
        self.assertEqual(len(listed), 5000)
        for rel, data in files.items():
            self.assertEqual(listed.get("/" + rel), len(data), rel)
        if OSIRROX:
            out_dir = os.path.join(self.tmp, "read-back")
            subprocess.run([OSIRROX, "-indev", image, "-extract", "/", out_dir],
                           check=True, capture_output=True)
            for rel, data in files.items():
                with open(os.path.join(out_dir, rel), "rb") as f:
                    self.assertEqual(f.read(), data, rel)
        else:
            for rel in random.Random(2).sample(sorted(files), 40):
                self.assertEqual(burnfarm.iso_extract(image, "/" + rel), files[rel], rel)

    def test_a_refusal_at_file_2500_stops_the_upload_and_names_the_file(self):
        # Two operands of the same name: the file "d" first, then a folder
        # "d" whose files the station cannot place under that file.
        base = os.path.join(self.tmp, "clash")
        make_tree(os.path.join(base, "a", "part"), 2498, per_folder=500)
        os.makedirs(os.path.join(base, "b"))
        with open(os.path.join(base, "b", "d"), "wb") as f:
            f.write(b"a file named d\n")
        folder = os.path.join(base, "c", "d")
        os.makedirs(folder)
        for i in range(2500):
            with open(os.path.join(folder, "g%05d" % i), "wb") as f:
                f.write(b"g" * 100)
        before = self.commands("putFile")
        burns = self.commands("burnSession")
        rc, out, err = self.run_client("burn", os.path.join(base, "a", "part"), os.path.join(base, "b", "d"),
                                       folder, "--yes")
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(err.strip(), "vidivovad-burn: %s/g00000: cannot open file" % folder)
        # The upload stopped within one window of commands after the refusal
        # (2 500 files reached the station), and nothing was burnt.
        sent = self.commands("putFile") - before
        self.assertGreaterEqual(sent, 2500)
        self.assertLess(sent, 2500 + 65)
        self.assertEqual(self.commands("burnSession"), burns)


if __name__ == "__main__":
    unittest.main()
