"""Verifiable discs: a data disc burned with --manifest carries SHA256SUMS
that sha256sum -c accepts, an image made as a file carries its MD5 for
checkisomd5, and `vidivovad-burn check` finds a damaged file years later
on the disc image alone."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import burnenv
import burnfarm
import test_client_burn

CLIENT = test_client_burn.CLIENT
MISSING = burnenv.missing_programs()


@unittest.skipIf(MISSING or not CLIENT or not burnfarm.ISOINFO,
                 "missing: %s" % " ".join(MISSING + ([] if CLIENT else ["vidivovad-burn"])))
class Manifest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        # The image is made as a file, so that its MD5 can be implanted.
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "anonymousUse": "on", "waitForCD": "3", "imageOnTheFly": "off", "ejectOnDone": "off"})
        cls.src = tempfile.mkdtemp(prefix="vd-manifest-src-")
        os.makedirs(os.path.join(cls.src, "Ordner mit Leerzeichen"))
        cls.files = {
            "Ordner mit Leerzeichen/Grüße an alle.txt": "Grüße\n".encode() * 100,
            "big.data": os.urandom(1500000),
            "ünïcödé €.txt": b"euro\n",
            "small.txt": b"x\n",
        }
        for rel, data in cls.files.items():
            with open(os.path.join(cls.src, rel), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()
        shutil.rmtree(cls.src, ignore_errors=True)

    def client(self, *args):
        r = subprocess.run([CLIENT, "-P", str(self.daemon.port)] + list(args), capture_output=True,
                           text=True, timeout=180, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def burn(self, *options):
        self.inst.simdrive("autoload", "cd0", "CD-R")
        rc, out, err = self.client("burn", self.src, "--medium", "CD-R", "--yes", "--close", *options)
        self.assertEqual(rc, 0, out + err)
        work = tempfile.mkdtemp(prefix="vd-manifest-disc-")
        self.addCleanup(shutil.rmtree, work, True)
        image = os.path.join(work, "disc.iso")
        shutil.copyfile(self.inst.disc_image("cd0"), image)
        self.inst.simdrive("eject", "cd0")  # the next job gets a fresh medium
        return out, image, work

    def test_burned_disc_checks_with_sha256sum_checkisomd5_and_check(self):
        out, image, work = self.burn("--manifest")
        self.assertIn("Manifest: SHA256SUMS with SHA-256 ", out)
        manifest = burnfarm.iso_extract(image, "/SHA256SUMS")
        digest = out.split("SHA-256 ")[1].split()[0]
        import hashlib
        self.assertEqual(hashlib.sha256(manifest).hexdigest(), digest)
        names = sorted(line.split(b"  ", 1)[1].decode() for line in manifest.splitlines())
        self.assertEqual(names, sorted(self.files))
        # the files as on the disc, checked by sha256sum itself
        tree = os.path.join(work, "tree")
        for rel in list(self.files) + ["SHA256SUMS"]:
            path = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(burnfarm.iso_extract(image, "/" + rel))
        r = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=tree, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if shutil.which("checkisomd5"):
            r = subprocess.run(["checkisomd5", image], capture_output=True, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # check: the image and the folder (a mounted disc) pass
        for path in (image, tree):
            rc, out2, err = self.client("check", path)
            self.assertEqual(rc, 0, out2 + err)
            self.assertIn("%d files checked: all match" % len(self.files), out2)
        rc, out2, err = self.client("check", image, "--json")
        result = json.loads(out2)
        self.assertEqual((result["result"], result["files"], result["damaged"]), ("match", 4, []))
        if shutil.which("checkisomd5"):
            self.assertEqual(result["md5"], "pass")

        # one byte flipped inside one file of the image: check names it
        listing = burnfarm.isoinfo(image, "-R", "-l").decode("latin-1")
        line = next(l for l in listing.splitlines() if l.endswith(" small.txt "))
        sector = int(line.split("[")[1].split()[0])
        with open(image, "r+b") as f:
            f.seek(sector * 2048)
            f.write(b"y")
        rc, out2, err = self.client("check", image)
        self.assertEqual(rc, 1, out2 + err)
        self.assertIn("DAMAGED small.txt", out2)
        self.assertIn("1 damaged, 0 missing", out2)
        if shutil.which("checkisomd5"):
            self.assertIn("implanted MD5 does NOT match", out2)
        # a file gone from a mounted disc
        os.unlink(os.path.join(tree, "ünïcödé €.txt"))
        rc, out2, err = self.client("check", tree)
        self.assertEqual(rc, 1, out2 + err)
        self.assertIn("MISSING ünïcödé €.txt", out2)

    def test_verify_compares_the_manifest_too(self):
        before = self.daemon.output().count("/.verify")
        out, image, work = self.burn("--manifest", "--verify")
        self.assertIn("verified", out)
        # the verify tool was given the image root plus the manifest
        self.assertGreater(self.daemon.output().count("/.verify"), before)
        self.assertEqual(self.client("check", image)[0], 0)

    def test_check_follows_no_name_out_of_the_disc(self):
        d = tempfile.mkdtemp(prefix="vd-manifest-escape-")
        self.addCleanup(shutil.rmtree, d, True)
        os.makedirs(os.path.join(d, "disc"))
        with open(os.path.join(d, "outside"), "wb") as f:
            f.write(b"outside\n")
        import hashlib
        digest = hashlib.sha256(b"outside\n").hexdigest()
        with open(os.path.join(d, "disc", "SHA256SUMS"), "w") as f:
            f.write("%s  ../outside\n%s  %s/outside\n" % (digest, digest, d))
        rc, out, err = self.client("check", os.path.join(d, "disc"), "--json")
        self.assertEqual(rc, 1, out + err)
        result = json.loads(out)
        self.assertEqual((result["badLines"], result["files"], result["result"]), (2, 0, "mismatch"))

    def test_disc_without_manifest_says_so(self):
        out, image, work = self.burn("--no-manifest")
        self.assertNotIn("Manifest:", out)
        self.assertNotIn("/SHA256SUMS", burnfarm.iso_files(image))
        rc, out2, err = self.client("check", image)
        self.assertEqual(rc, 1, out2 + err)
        self.assertIn("holds no manifest", out2)

    def test_users_own_sha256sums_in_the_root_is_refused(self):
        d = tempfile.mkdtemp(prefix="vd-manifest-own-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "SHA256SUMS"), "w") as f:
            f.write("mine\n")
        self.inst.simdrive("autoload", "cd0", "CD-R")
        rc, out, err = self.client("burn", d, "--medium", "CD-R", "--yes", "--manifest")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("already holds a file SHA256SUMS", err)


@unittest.skipIf(not CLIENT or not shutil.which("genisoimage") or not shutil.which("checkisomd5"),
                 "needs vidivovad-burn, genisoimage and checkisomd5")
class ImageWithoutMD5(unittest.TestCase):
    """A disc written on the fly carries its manifest but no implanted MD5:
    checkisomd5 fails such an image too, yet the disc is whole."""

    def test_a_manifest_without_an_implanted_md5_passes(self):
        work = tempfile.mkdtemp(prefix="vd-manifest-nomd5-")
        self.addCleanup(shutil.rmtree, work, True)
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "notes.txt"), "wb") as f:
            f.write(b"kept for years\n" * 100000)
        sums = subprocess.run(["sha256sum", "notes.txt"], cwd=tree, capture_output=True, check=True).stdout
        with open(os.path.join(tree, "SHA256SUMS"), "wb") as f:
            f.write(sums)
        image = os.path.join(work, "disc.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", image, tree], check=True)
        r = subprocess.run([CLIENT, "check", image], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("1 files checked: all match; no implanted MD5", r.stdout)
        r = subprocess.run([CLIENT, "check", image, "--json"], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(json.loads(r.stdout)["md5"], "absent", r.stdout)


if __name__ == "__main__":
    unittest.main()
