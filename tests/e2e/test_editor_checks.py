"""The editor checks a value before it saves it, and confirms a save.

Through HTTP on a running daemon: a mistyped program path (the kind that
used to be saved and then take the whole station offline at the reload) is
refused with the reload's own message and the configuration file keeps
every byte; a good value is saved in place and the answer page says what
was saved and that it is in effect now, or, while a client is connected,
that the reload waits for that connection. Headless chromium submits the
real form and the answer page is kept as a screenshot.
"""

import os
import time
import unittest
import urllib.parse

import harness
import webtools



# A page that posts one form on load, so that the browser shows (and
# screenshots) the editor's answer itself.
AUTO_POST = """<html><head><title>post</title></head>
<body><form method="post" action="%(target)s">
%(fields)s</form><script>document.forms[0].submit();</script></body></html>
"""


class EditorChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon().start_for(cls)

    def page(self, target):
        status, _, body = webtools.get(self.daemon.port, target)
        self.assertIn(" 200 ", status)
        return body.decode("utf-8")

    def save(self, target, overrides):
        fields = webtools.form_fields(self.page(target),
                                      dict(overrides, password=self.daemon.password()))
        status, _, body = webtools.post(self.daemon.port, target, fields)
        return status, body.decode("utf-8")

    def wait_without_warning(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            if "Reload config pending" not in self.page("/status.html"):
                return
            time.sleep(0.2)
        self.fail("the reload did not run:\n" + self.daemon.output())

    def test_bad_values_are_refused_and_the_file_stays(self):
        cases = [
            ("/config/tools.html", {"soxPath": "/usr/bin/sxo"},
             "The tool sox (/usr/bin/sxo) does not exist"),
            ("/config/tools.html", {"mpg123Path": self.daemon.config_file},
             "The tool mpg123 (%s) cannot be run" % self.daemon.config_file),
            ("/config/directories.html", {"spoolDir": "/nonexistent/spool"},
             "spoolDir /nonexistent/spool does not exist"),
            ("/config/server.html", {"portNo": "99999"}, "portNo must be between 1 and 65535"),
            ("/config/writers.html", {"waitForCD": "0"}, "waitForCD must be between 1 and 1440"),
        ]
        for target, change, message in cases:
            with self.subTest(change=change):
                before = self.daemon.read_config()
                status, answer = self.save(target, change)
                self.assertIn(" 200 ", status)
                self.assertIn(message, answer)
                self.assertNotIn('class="saved"', answer)
                self.assertEqual(self.daemon.read_config(), before)
        # The station keeps serving: no configuration error was raised.
        self.assertNotIn("Server Configuration Error", self.page("/status.html"))

    def test_good_value_is_saved_in_place_and_confirmed(self):
        if not os.access("/usr/bin/sox", os.X_OK):
            self.skipTest("sox is not installed")
        # Another name of the real sox: the reload's sox check passes.
        sox = self.daemon.path("bin", "sox-for-editor")
        if not os.path.lexists(sox):
            os.symlink("/usr/bin/sox", sox)
        before = self.daemon.read_config().splitlines()
        status, answer = self.save("/config/tools.html", {"soxPath": sox})
        self.assertIn(" 200 ", status)
        after = self.daemon.read_config().splitlines()
        self.assertEqual(len(after), len(before) + (0 if any(
            l.lower().startswith("soxpath") for l in before) else 1), after)
        self.assertIn("soxPath=" + sox, after)
        self.assertIn("Saved to the configuration file:", answer)
        self.assertIn("<code>soxPath</code>", answer)
        self.assertIn("in effect now", answer)
        self.wait_without_warning()

        # A connected client holds the reload; the answer names it.
        with self.daemon.client() as holder:
            self.assertEqual(holder.greeting()[1], "OK connected")
            status, answer = self.save("/config/writers.html", {"waitForCD": "12"})
            self.assertIn(" 200 ", status)
            self.assertIn("waitForCD=12", self.daemon.read_config().splitlines())
            self.assertIn("<code>waitForCD</code>: <code>10</code> &rarr; <code>12</code>",
                          answer)
            self.assertIn("take effect at the next reload, which waits for 1 open client "
                          "connection(s): ", answer)
            self.assertIn("&#64;127.0.0.1", answer)
            self.assertNotIn("in effect now", answer)
        self.wait_without_warning()
        self.assertIn('name="waitForCD" value="12"', self.page("/config/writers.html"))

    @unittest.skipUnless(webtools.chromium_path(), "chromium is not installed")
    def test_browser_save_shows_the_confirmation(self):
        webtools.write_page(os.path.join(self.daemon.http_dir, "browser-form.html"),
                            webtools.EDITOR_FORM_PAGE % {"target": "/config/server.html", "field": "historyLength",
                                         "value": "17"})
        dom = webtools.run_browser(
            self.daemon.url("/browser-form.html#" + urllib.parse.quote(self.daemon.password())),
            dump_dom=True, extra=["--virtual-time-budget=15000"])
        text = webtools.parse_page(dom).text
        self.assertIn("Saved to the configuration file:", text)
        self.assertIn("historyLength", text)
        self.assertIn("historyLength=17", self.daemon.read_config().splitlines())
        self.wait_without_warning()

        # The answer page as the administrator sees it.
        fields = webtools.form_fields(self.page("/config/server.html"),
                                      {"password": self.daemon.password(), "maxOpenConnections": "12"})
        hidden = "".join('<input type="hidden" name="%s" value="%s">\n'
                         % (n, (v or "").replace("&", "&amp;").replace('"', "&quot;").replace("@", "&#64;"))
                         for n, v in fields)
        webtools.write_page(os.path.join(self.daemon.http_dir, "auto-post.html"),
                            AUTO_POST % {"target": "/config/server.html", "fields": hidden})
        shot = os.path.join(webtools.artifact_dir("editor"), "editor-saved.png")
        if os.path.exists(shot):
            os.unlink(shot)
        webtools.run_browser(self.daemon.url("/auto-post.html"), screenshot=shot,
                             extra=["--virtual-time-budget=15000", "--window-size=1000,1300"])
        self.assertTrue(os.path.getsize(shot) > 0)
        self.assertIn("maxOpenConnections=12", self.daemon.read_config().splitlines())
        self.wait_without_warning()


if __name__ == "__main__":
    unittest.main()
