"""The About page names every tool the daemon found, with its version.

The daemon runs with the real Debian audio tools (sox, mpg123, ogg123) and
the internal genisoimage; the About page lists each as name and number
("sox 14.4.2", "mpg123 1.31.2", "ogg123 1.4.2"), the numbers being the ones
the tools print here, read independently of the daemon. The rendered page
is kept as a screenshot.
"""

import os
import re
import shutil
import subprocess
import unittest

import webtools

TOOLS = {"sox": ["-h"], "mpg123": ["--longhelp"], "ogg123": ["--version"]}


def printed_version(tool):
    out = subprocess.run([shutil.which(tool)] + TOOLS[tool], capture_output=True,
                         stdin=subprocess.DEVNULL)
    text = (out.stdout + out.stderr).decode("utf-8", "replace")
    m = re.search(r"(?:SoX v|version |vorbis-tools )(\d+(?:\.\d+)+)", text)
    return m.group(1) if m else None


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "the Debian audio tools are not installed")
class AboutPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        config = {"audioCDSupport": "on", "MP3decoding": "on", "oggDecoding": "on"}
        for tool in TOOLS:
            config[tool + "Path"] = shutil.which(tool)
        cls.daemon = webtools.WebDaemon(config=config).start_for(cls)

    def test_every_found_tool_has_its_name_and_number(self):
        status, _, body = webtools.get(self.daemon.port, "/about.html")
        self.assertIn(" 200 ", status)
        page = webtools.parse_page(body.decode("utf-8")).text
        for tool in TOOLS:
            with self.subTest(tool=tool):
                version = printed_version(tool)
                self.assertIsNotNone(version, tool)
                self.assertIn("%s %s" % (tool, version), page)
        self.assertNotIn("from vorbis-tools", page)
        self.assertRegex(page, r"(genisoimage|mkisofs) \d+\.\d+")
        self.assertIn('lang="en"', body.decode("utf-8"))

    @unittest.skipUnless(webtools.chromium_path(), "chromium is not installed")
    def test_screenshot(self):
        shot = os.path.join(webtools.artifact_dir("about"), "about.png")
        if os.path.exists(shot):
            os.unlink(shot)
        webtools.run_browser(self.daemon.url("/about.html"), screenshot=shot,
                             extra=["--window-size=900,700"])
        self.assertGreater(os.path.getsize(shot), 0)
        dom = webtools.run_browser(self.daemon.url("/about.html"), dump_dom=True)
        self.assertIn("sox %s" % printed_version("sox"), webtools.parse_page(dom).text)


if __name__ == "__main__":
    unittest.main()
