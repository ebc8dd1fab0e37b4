"""The configuration editor of a running daemon, through its forms.

A setting changed in the browser (headless chromium fills in and submits
the real form of /config/cache.html) is saved into the configuration file
in place of its old line, keeping the administrator's comments, blank lines
and order, while the running value stays until the reload: the status page
and the greeting of new clients keep the old value as long as a client is
connected, and show the new one once it has gone. Posts built from the
served forms the way a browser encodes them cover the checkbox of the
writers page (only "off" posted) and the speed selects; wrong passwords,
mismatched new passwords, bad values and a missing password file change
nothing and show the page again with the note; no password reaches the log.
"""

import os
import re
import time
import unittest

import harness
import webtools

WARNING = "Reload config pending"
INVALID_NOTE = '<font color="#FF0000">Invalid password</font>'
MISMATCH_NOTE = '<font color="#FF0000">Do not match</font>'

# Lines the administrator added by hand; the save must keep them in place.
HAND_HEAD = ["# VIDivovad on the test bench", "", "# limits of one project"]
HAND_TAIL = ["MAXMBYTESPERSESSION = 800", "", "# the status page", "#historyLength = 25",
             "ejectOnDone = on", "# end"]



def assignments(text):
    """(line number, lower-case key, value) of the setting lines of a file."""
    out = []
    for i, line in enumerate(text.splitlines()):
        if not line.strip() or line.startswith("#"):
            continue
        m = re.match(r"^(\S+?)\s*=\s*(.*)$", line)
        if m:
            out.append((i, m.group(1).lower(), m.group(2).strip()))
    return out


class EditorCase(unittest.TestCase):
    CONFIG = {}

    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon(config=cls.CONFIG).start_for(cls)

    def hand_edit(self):
        """Adds the administrator's own lines around the generated ones."""
        lines = self.daemon.read_config().splitlines()
        text = "\n".join(HAND_HEAD + lines + HAND_TAIL) + "\n"
        with open(self.daemon.config_file, "w") as f:
            f.write(text)
        return text

    def greeting_hints(self):
        with self.daemon.client() as c:
            messages, final = c.greeting()
        self.assertEqual(final, "OK connected", messages)
        return [m for m in messages if m.startswith("HINT ")]

    def status_page(self):
        status, _, body = webtools.get(self.daemon.port, "/status.html")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        return body.decode("utf-8")

    def per_project(self):
        page = webtools.parse_page(self.status_page())
        return page.tables["store"][0][1]

    def editor_page(self, target):
        status, _, body = webtools.get(self.daemon.port, target)
        self.assertEqual(status, "HTTP/1.0 200 OK", target)
        return body.decode("utf-8")

    def field(self, page_text, name):
        for c in webtools.parse_page(page_text).controls:
            if c.get("name") == name and c.get("type") == "text":
                return c["value"]
        self.fail("no field " + name)

    def assert_no_secret_logged(self, *secrets):
        out = self.daemon.output()
        for s in secrets:
            self.assertNotIn(s, out)


@unittest.skipIf(webtools.chromium_path() is None, "chromium is not installed (scripts/deps.sh)")
class BrowserSave(EditorCase):
    """The browser submits the cache form while a client is connected."""

    def test_save_in_place_and_active_after_reload(self):
        before = self.hand_edit()
        before_lines = before.splitlines()
        self.assertIn("HINT maxMBTransferPerProject 800", self.greeting_hints())

        holder = self.daemon.client()
        self.addCleanup(holder.close)
        self.assertEqual(holder.greeting()[1], "OK connected")

        webtools.write_page(os.path.join(self.daemon.http_dir, "browser-form.html"),
                            webtools.EDITOR_FORM_PAGE % {"target": "/config/cache.html",
                                         "field": "maxMBytesPerSession", "value": "500"})
        password = self.daemon.password()
        dom = webtools.run_browser(self.daemon.url("/browser-form.html#" + password),
                                   dump_dom=True, extra=["--virtual-time-budget=15000"])
        answer = webtools.parse_page(dom).text
        self.assertIn("Configuration: Cache", answer)  # the answer page came back
        self.assertIn("Server Configuration Warning", answer)
        self.assertIn(WARNING, answer)
        self.assertIn('name="maxMBytesPerSession" value="500"', answer)

        # The file: the old line replaced where it stood, nothing else moved.
        after_lines = self.daemon.read_config().splitlines()
        self.assertEqual(len(after_lines), len(before_lines), after_lines)
        changed = [i for i, (a, b) in enumerate(zip(before_lines, after_lines)) if a != b
                   and assignments(a) != assignments(b)]
        at = before_lines.index("MAXMBYTESPERSESSION = 800")
        self.assertEqual(changed, [at], after_lines)
        self.assertEqual(after_lines[at], "maxMBytesPerSession=500")
        for i, line in enumerate(before_lines):
            if not line.strip() or line.startswith("#"):
                self.assertEqual(after_lines[i], line)

        # Running value unchanged while the client is connected.
        self.assertEqual(self.per_project(), "800 MB per project")
        self.assertIn("HINT maxMBTransferPerProject 800", self.greeting_hints())
        self.assertIn(WARNING, self.status_page())
        # The editor shows the configured value.
        self.assertEqual(self.field(self.editor_page("/config/cache.html"),
                                    "maxMBytesPerSession"), "500")

        # The last client leaves: the reload makes the value active.
        self.assertEqual(holder.command("quit")[1][:3], "OK ")
        deadline = time.time() + 20
        while self.per_project() != "500 MB per project" and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.per_project(), "500 MB per project")
        self.assertNotIn(WARNING, self.status_page())
        self.assertIn("HINT maxMBTransferPerProject 500", self.greeting_hints())
        self.assert_no_secret_logged(password)


@unittest.skipIf(webtools.chromium_path() is None, "chromium is not installed (scripts/deps.sh)")
class RepairInBrowser(EditorCase):
    """A configuration error shown on the pages is repaired in the editor."""

    CONFIG = {"setSchedulerPath": "/nonexistent/setScheduler"}
    MESSAGE = "The tool setScheduler (/nonexistent/setScheduler) does not exist"

    def test_error_shown_and_repaired(self):
        with self.daemon.client() as c:
            final = c.greeting()[1]
        self.assertRegex(final, harness.CONFIG_ERROR)
        self.assertTrue(final.endswith(":%d/ for details" % self.daemon.port), final)

        shot = os.path.join(webtools.artifact_dir("web-screenshots"), "status-error.png")
        webtools.run_browser(self.daemon.url("/status.html"), screenshot=shot)
        _, _, rows = webtools.read_png(shot)
        red = webtools.colour_counts(rows).get(webtools.hex_colour("#FF8080"), 0)
        self.assertGreater(red, 1000, "no error table in " + shot)
        dom = webtools.run_browser(self.daemon.url("/status.html"), dump_dom=True)
        text = webtools.parse_page(dom).text
        self.assertIn("Server Configuration Error", text)
        self.assertIn(self.MESSAGE, text)
        m = re.search(r'<a href="([^"]+)">Solve\.\.\.</a>', dom)
        self.assertIsNotNone(m, dom)
        self.assertEqual(m.group(1), "/config/tools.html#setScheduler")

        # The link's page holds the field; the browser submits the repair.
        fixed = self.daemon.path("bin", "setScheduler")
        self.assertTrue(os.access(fixed, os.X_OK), fixed)
        webtools.write_page(os.path.join(self.daemon.http_dir, "browser-form.html"),
                            webtools.EDITOR_FORM_PAGE % {"target": m.group(1), "field": "setSchedulerPath",
                                         "value": fixed})
        before = self.daemon.read_config().splitlines()
        dom = webtools.run_browser(self.daemon.url("/browser-form.html#" + self.daemon.password()),
                                   dump_dom=True, extra=["--virtual-time-budget=15000"])
        self.assertIn("Configuration: Programs", webtools.parse_page(dom).text)
        after = self.daemon.read_config().splitlines()
        at = [i for i, l in enumerate(before) if l.startswith("setSchedulerPath")]
        self.assertEqual(len(at), 1)
        self.assertEqual(after[at[0]], "setSchedulerPath=" + fixed)
        self.assertEqual(len(after), len(before))

        # No client was connected: the reload ran, the error is gone.
        deadline = time.time() + 20
        while "Server Configuration" in self.status_page() and time.time() < deadline:
            time.sleep(0.2)
        self.assertNotIn("Server Configuration", self.status_page())
        with self.daemon.client() as c:
            self.assertEqual(c.greeting()[1], "OK connected")


class FormPosts(EditorCase):
    """Posts built from the served forms, as a browser encodes them."""

    def test_unticked_checkbox_and_speeds(self):
        self.hand_edit()
        writers = self.editor_page("/config/writers.html")
        controls = webtools.parse_page(writers).controls
        boxes = {c["name"]: c["checked"] for c in controls if c.get("type") == "checkbox"}
        self.assertTrue(boxes["ejectOnDone"])
        selected = {c["name"]: [o["value"] for o in c["options"] if o["selected"]]
                    for c in controls if c["tag"] == "select"}
        # The default farm's CD writer gets CD-R 4x; the DVD writer's DVD+R is
        # switched off with "-" although the drive can write it.
        cd_r = [n for n in selected if "CW-4824" in n and n.endswith(".CD-R")]
        dvd_r = [n for n in selected if "DW-1640" in n and n.endswith(".DVD+R")]
        self.assertEqual((len(cd_r), len(dvd_r)), (1, 1), sorted(selected))
        cd_r, dvd_r = cd_r[0], dvd_r[0]
        self.assertNotEqual(selected[cd_r], ["4"])
        self.assertNotEqual(selected[dvd_r], [])
        fields = webtools.form_fields(writers, overrides={"password": self.daemon.password(),
                                                          cd_r: "4", dvd_r: "0"},
                                      untick=("ejectOnDone",))
        self.assertIn(("ejectOnDone", "off"), fields)
        self.assertNotIn(("ejectOnDone", "on"), fields)
        self.assertIn(("useBurnFree", "on"), fields)

        status, _, body = webtools.post(self.daemon.port, "/config/writers.html", fields)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertNotIn(INVALID_NOTE, body.decode("utf-8"))

        text = self.daemon.read_config()
        lines = text.splitlines()
        self.assertEqual(lines[:len(HAND_HEAD)], HAND_HEAD)
        self.assertIn("ejectOnDone=off", lines)
        self.assertNotIn("ejectOnDone = on", lines)
        self.assertLess(lines.index("#historyLength = 25"), lines.index("ejectOnDone=off"))
        self.assertLess(lines.index("ejectOnDone=off"), lines.index("# end"))
        self.check_keys_once(text)
        # The changed speeds are saved, as lines at the end of the file.
        self.assertIn(cd_r + "=4", lines)
        self.assertIn(dvd_r + "=0", lines)
        tail = lines[lines.index("# end") + 1:]
        self.assertEqual(sorted(tail), sorted([cd_r + "=4", dvd_r + "=0"]), text)

        # No client is connected: the reload ran at once. The box is off now
        # and the speeds are those posted.
        expected = dict(selected)
        expected[cd_r] = ["4"]
        expected[dvd_r] = []
        self.assertEqual(self.writer_form_state("/config/writers.html"),
                         (expected, False))
        self.assertNotIn(WARNING, self.status_page())

        # A later save of another page keeps both speed choices.
        status, _, _ = webtools.post(self.daemon.port, "/config/cache.html",
                                     webtools.form_fields(self.editor_page("/config/cache.html"),
                                                          overrides={"password":
                                                                     self.daemon.password()}))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        lines = self.daemon.read_config().splitlines()
        self.assertIn(cd_r + "=4", lines)
        self.assertIn(dvd_r + "=0", lines)
        self.check_keys_once("\n".join(lines))
        self.assertEqual(self.writer_form_state("/config/writers.html"), (expected, False))

    def writer_form_state(self, target):
        controls = webtools.parse_page(self.editor_page(target)).controls
        speeds = {c["name"]: [o["value"] for o in c["options"] if o["selected"]]
                  for c in controls if c["tag"] == "select"}
        eject = [c["checked"] for c in controls
                 if c.get("type") == "checkbox" and c["name"] == "ejectOnDone"]
        return speeds, eject[0]

    def check_keys_once(self, text):
        keys = [k for _, k, _ in assignments(text)]
        self.assertEqual(len(keys), len(set(keys)), "a key twice:\n" + text)
        self.assertNotIn("password", keys)
        self.assertNotIn("gracetime", keys)

    def test_refused_posts_change_nothing(self):
        password = self.daemon.password()
        cases = [
            # target, fields, note shown, log message, fields the answer shows
            ("/config/cache.html", [("maxMBytesPerSession", "123"), ("password", "WRONGPASS")],
             INVALID_NOTE, "Invalid password", {"maxMBytesPerSession": "123"}),
            ("/config/cache.html", [("maxMBytesPerSession", "123"), ("password", "")],
             INVALID_NOTE, "Invalid password", {"maxMBytesPerSession": "123"}),
            ("/config/password.html", [("newPassword", "ALPHAONE"), ("newPassword2", "ALPHATWO"),
                                       ("password", password)],
             MISMATCH_NOTE, "Do not match", {}),
            # The value before the bad one was taken, the bad one not.
            ("/config/cache.html", [("maxOpenSessions", "5"), ("maxMBytesPerSession", "12x"),
                                    ("password", password)],
             None, "invalid integer <12x>", {"maxOpenSessions": "5", "maxMBytesPerSession": "800"}),
        ]
        for target, fields, note, message, shown in cases:
            with self.subTest(target=target, fields=fields[:-1]):
                config_before = self.daemon.read_config()
                mark = len(self.daemon.output())
                status, _, body = webtools.post(self.daemon.port, target, fields)
                page = body.decode("utf-8")
                self.assertEqual(status, "HTTP/1.0 200 OK")
                if note:
                    self.assertIn(note, page)
                self.assertNotIn(WARNING, page)
                self.assertTrue(self.daemon.wait_for_output("HTTPServer::run(): " + message, 10))
                self.assertIn("HTTPServer::run(): " + message, self.daemon.output()[mark:])
                self.assertEqual(self.daemon.read_config(), config_before)
                self.assertEqual(self.daemon.password(), password)
                # The answer shows the posted state; the next page the configured one.
                for name, value in shown.items():
                    self.assertEqual(self.field(page, name), value, name)
                if target == "/config/cache.html":
                    again = self.editor_page(target)
                    self.assertEqual(self.field(again, "maxMBytesPerSession"), "800")
                    self.assertEqual(self.field(again, "maxOpenSessions"), "3")
                self.assertNotIn(INVALID_NOTE, self.editor_page(target))
        self.assert_no_secret_logged(password, "WRONGPASS", "ALPHAONE", "ALPHATWO")

    def test_unchanged_forms_change_nothing(self):
        """Every editor page posted back as served keeps every setting, the
        placeholders of the logo URL included."""
        for target in ("/config/general.html", "/config/server.html",
                       "/config/directories.html", "/config/cache.html",
                       "/config/writers.html", "/config/tools.html", "/config/options.html"):
            with self.subTest(target):
                before = {k: v for _, k, v in assignments(self.daemon.read_config())}
                page = self.editor_page(target)
                fields = webtools.form_fields(page, overrides={"password": self.daemon.password()})
                self.assertGreater(len(fields), 1)
                status, _, body = webtools.post(self.daemon.port, target, fields)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertNotIn(INVALID_NOTE, body.decode("utf-8"))
                after = {k: v for _, k, v in assignments(self.daemon.read_config())}
                self.assertEqual(after, before)
                self.assertEqual(webtools.form_fields(self.editor_page(target),
                                                      overrides={"password": "x"}),
                                 [(n, "x" if n == "password" else v) for n, v in fields])
        server = webtools.parse_page(self.editor_page("/config/server.html"))
        logo = [c["value"] for c in server.controls if c.get("name") == "logoURL"]
        self.assertEqual(logo, ["http://@SERVER@:@PORT@/penguin.png"])
        self.assertNotIn(WARNING, self.status_page())

    def test_support_form(self):
        support = self.editor_page("/config/support.html")
        self.assertNotIn("--&gt;", support)
        # Wrong password: the public support page with the note, no log.
        fields = webtools.form_fields(support, overrides={"password": "WRONGPASS"})
        self.assertEqual(fields, [("password", "WRONGPASS")])
        _, _, body = webtools.post(self.daemon.port, "/config/support.html", fields)
        page = body.decode("utf-8")
        self.assertIn("<title>VIDivovad - Support</title>", page)
        self.assertIn(INVALID_NOTE, page)
        self.assertNotIn('<pre class="log">', page)
        self.assertNotIn(webtools.banner_line(), page)
        # Right password: the recent log lines, as text, and no reload pending.
        before = self.daemon.read_config()
        fields = webtools.form_fields(support, overrides={"password": self.daemon.password()})
        _, _, body = webtools.post(self.daemon.port, "/config/support.html", fields)
        page = body.decode("utf-8")
        log = page[page.index('<pre class="log">'):page.index("</pre>")]
        self.assertIn(webtools.banner_line(), log)
        self.assertIn("&quot;GET /config/support.html HTTP/1.0&quot; 200", log)
        self.assertNotIn('"GET', log)
        self.assertNotIn(WARNING, page)
        self.assertNotIn(WARNING, self.status_page())
        self.assertEqual(assignments(self.daemon.read_config()), assignments(before))
        self.assert_no_secret_logged(self.daemon.password(), "WRONGPASS")

    def test_password_change_and_missing_file(self):
        old = self.daemon.password()
        status, _, body = webtools.post(self.daemon.port, "/config/password.html",
                                        [("newPassword", "NEWSECRET"), ("newPassword2", "NEWSECRET"),
                                         ("password", old)])
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertNotIn(MISMATCH_NOTE, body.decode("utf-8"))
        # A chosen password is kept as a crypt hash, never in the clear.
        stored = self.daemon.password_file()
        self.assertTrue(stored.startswith("$6$"), stored)
        self.assertNotIn("NEWSECRET", stored)
        self.daemon.chosen_password = "NEWSECRET"
        mode = os.stat(os.path.join(self.daemon.conf_dir, "password")).st_mode & 0o777
        self.assertEqual(mode, 0o600)

        for given, note in ((old, INVALID_NOTE), ("NEWSECRET", None)):
            _, _, body = webtools.post(self.daemon.port, "/config/cache.html",
                                       [("maxMBytesPerSession", "800"), ("password", given)])
            page = body.decode("utf-8")
            if note:
                self.assertIn(note, page)
            else:
                self.assertNotIn(INVALID_NOTE, page)

        # Without a readable password file no password is accepted, not even
        # the placeholder the daemon uses for it.
        path = os.path.join(self.daemon.conf_dir, "password")
        os.rename(path, path + ".away")
        self.addCleanup(os.rename, path + ".away", path)
        before = self.daemon.read_config()
        for given in ("pickanew", "NEWSECRET", ""):
            _, _, body = webtools.post(self.daemon.port, "/config/cache.html",
                                       [("maxMBytesPerSession", "321"), ("password", given)])
            self.assertIn(INVALID_NOTE, body.decode("utf-8"), given)
        self.assertEqual(self.daemon.read_config(), before)
        self.assert_no_secret_logged(old, "NEWSECRET")


if __name__ == "__main__":
    unittest.main()
