"""The manifest on the wire: the station's setting `manifest` gives the
default, setManifest on/off overrides it for one job, only a client that
asked gets the manifest's SHA-256 as a hint, and the jobs view keeps it.
Names with blanks and backslashes land in SHA256SUMS in sha256sum's form
(non-ASCII names: test_manifest, through the client); newlines are refused
at the upload as before."""

import hashlib
import json
import unittest
import urllib.request

import burnfarm
from burnfarm import BurnTestCase

FILES = {
    "with blanks/a b.txt": b"blanks\n",
    "back\\slash.txt": b"backslash\n",
    "plain.txt": b"plain\n",
}


@unittest.skipUnless(burnfarm.ISOINFO, "isoinfo is not installed")
class ManifestProtocol(BurnTestCase):
    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "2", "manifest": "on", "showUsers": "on"}

    def burn(self, *options):
        self.sim("eject", "cd0")
        c = self.data_session(FILES, "setMedium CD-R", *options)
        lines, final = self.job(c, "burnSession", self.inserting("cd0", "CD-R"))
        self.assertEqual(final, "OK cdrecord success", lines[-20:])
        return lines, self.image("cd0")

    def test_the_setting_gives_the_default_and_the_manifest_lists_every_name(self):
        lines, image = self.burn()
        # a client that did not ask hears nothing new
        self.assertFalse([l for l in lines if l.startswith("HINT manifest")], lines)
        manifest = burnfarm.iso_extract(image, "/SHA256SUMS")
        expected = b"".join(
            (b"\\" if "\\" in name else b"") + hashlib.sha256(data).hexdigest().encode() + b"  " +
            name.replace("\\", "\\\\").encode() + b"\n"
            for name, data in sorted(FILES.items(), key=lambda kv: kv[0].encode()))
        self.assertEqual(manifest, expected)
        # the jobs view shows the manifest's own SHA-256
        with urllib.request.urlopen("http://127.0.0.1:%d/status.json" % self.daemon.port, timeout=10) as r:
            jobs = json.load(r)["jobs"]
        self.assertEqual(jobs[-1].get("manifest"), hashlib.sha256(manifest).hexdigest(), jobs[-1])

    def test_set_manifest_off_and_on(self):
        lines, image = self.burn("setManifest off")
        self.assertNotIn("/SHA256SUMS", burnfarm.iso_files(image))
        lines, image = self.burn("setManifest on")
        manifest = burnfarm.iso_extract(image, "/SHA256SUMS")
        self.assertIn("HINT manifest " + hashlib.sha256(manifest).hexdigest(), lines)

    def test_bad_argument_and_a_newline_name(self):
        c = self.connect()
        self.ok(c, "newSession")
        self.ok(c, "setManifest maybe", "ERR setManifest [on | off]")
        # a name with a newline cannot even be sent as one protocol line
        c.send("putFile %s 1 644 1100000000\n" % burnfarm.encode("bad\nname"))
        messages, final = c.read_reply()
        self.assertTrue(final.startswith("ERR "), final)


if __name__ == "__main__":
    unittest.main()
