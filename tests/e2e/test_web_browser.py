"""The web pages of a running daemon in a real browser (headless chromium).

The daemon runs with the real pages, the virtual drive farm and a session
history seeded in its log directory. The browser's rendered DOM must show
the writers of the farm, the connections and spool figures, the history
(newest first, cut at historyLength, sizes in KB or MB, underscores as
blanks, user names as text) and the statistics taken from the file; while
clients hold writers, their rows show who reserved them and the time left;
during a burn at the drives' real pace the row shows writing with a growing
percentage and then fixating; a finished burn adds its history row, which
the next start rebuilds from the statistics file. The editor pages show the
speed selects per writer, the checkboxes and the editor values; the status
port leads the browser to the start page. Every page is also saved as a
screenshot under the build tree (tests/e2e/web-screenshots) and checked to
be a full-size rendering with the page's header colour in it.
"""

import os
import re
import subprocess
import threading
import time
import unittest

import harness
import webtools



def shots_dir():
    return webtools.artifact_dir("web-screenshots")


def session_line(date, clock, user, size, letters, result, projects=()):
    words = ["%s %s %-20s" % (date, clock, user), "00:00:10", "00:02:00", str(size), letters,
             result] + list(projects)
    return " ".join(words) + "\n"


PROJECTS = ("Dept_A", "Dept_B", "Backup_2026", "Photos_and_more")
SESSIONS = "".join([
    session_line("20261201", "09:00:00", "alice", 1024 * 1024, "S", "OK", PROJECTS),
    session_line("20261202", "10:00:00", "bob", 1025 * 1024, "S", "OK", PROJECTS),
    session_line("20261203", "11:00:00", "carol", 700 * 1024 * 1024, "D", "can't_make_CD-image",
                 PROJECTS),
    session_line("20261204", "12:00:00", "dave", "12x", "S", "OK", PROJECTS),  # no size: skipped
    session_line("20261205", "13:00:00", "<b>eve</b>", 3 * 1024 * 1024 * 1024, "S", "OK", PROJECTS),
    session_line("20261206", "14:00:00", "frank", 0, "A", "medium_error", PROJECTS),
])
SHOWN = [  # historyLength 4: the newest four, numbered in file order
    ["5", "20261206", "14:00:00", "frank", "0 KB", "medium error"],
    ["4", "20261205", "13:00:00", "<b>eve</b>", "3072 MB", "OK"],
    ["3", "20261203", "11:00:00", "carol", "700 MB", "can't make CD-image"],
    ["2", "20261202", "10:00:00", "bob", "1 MB", "OK"],
]
PROJECT_CELLS = ["Dept A", "Dept B", "Backup 2026", "Photos and more"]

ACCOUNTS = "alice:%s:alice@example.org\nbob:%s:bob@example.org\n" % (
    harness.password_hash("wonder"), harness.password_hash("builder"))

LEFTOVER = re.compile(r"@[A-Za-z+-]+@|</?i18n>")


def farm_drives(farm):
    """name -> identity of every drive of the farm, from simdrive show."""
    simdrive = webtools.sim_tool("simdrive")
    drives = {}
    listing = subprocess.run([simdrive, "--farm", farm, "list"], capture_output=True, text=True,
                             timeout=30, check=True).stdout
    for line in listing.splitlines():
        name = line.split("\t")[0]
        show = subprocess.run([simdrive, "--farm", farm, "show", name], capture_output=True,
                              text=True, timeout=30, check=True).stdout
        drives[name] = dict(l.split("=", 1) for l in show.splitlines() if "=" in l)
    return drives


@unittest.skipIf(webtools.chromium_path() is None, "chromium is not installed (scripts/deps.sh)")
class BrowserPages(unittest.TestCase):
    CONFIG = {"historyLength": "4", "askForProjectInfo": "on", "maxOpenConnections": "7",
              "maxOpenSessions": "4", "maxMBytesPerSession": "600"}

    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon(config=cls.CONFIG, sessions=SESSIONS,
                                        accounts=ACCOUNTS).start_for(cls)
        cls.drives = farm_drives(cls.daemon.farm)

    # -- helpers
    def render(self, target, shot, lang=None):
        """The DOM of the page and its screenshot, checked to be a rendering."""
        extra = ["--accept-lang=" + lang] if lang else []
        url = self.daemon.url(target)
        path = os.path.join(shots_dir(), shot)
        if os.path.exists(path):
            os.unlink(path)
        dom = webtools.run_browser(url, screenshot=path, dump_dom=True, extra=extra)
        self.check_screenshot(path)
        page = webtools.parse_page(dom)
        self.assertIsNone(LEFTOVER.search(page.text), "unreplaced marker on %s" % target)
        return dom, page

    def check_screenshot(self, path):
        self.assertTrue(os.path.exists(path), path)
        # The top of the page is enough to tell a rendering from a blank.
        width, height, rows = webtools.read_png(path, max_rows=700)
        self.assertEqual((width, height), (1200, 1600))
        counts = webtools.colour_counts(rows)
        total = sum(counts.values())
        white = counts.get((255, 255, 255), 0)
        # A rendered page: the header bar, table colours and text, not one colour.
        self.assertGreater(len(counts), 50, path)
        self.assertLess(white, total * 0.97, path)
        self.assertGreater(counts.get(webtools.hex_colour("#E4E9F4"), 0), 1000,
                           "no header bar in " + path)

    def expected_writers(self):
        """{description: set of writable types (empty for a reader)}."""
        out = {}
        for d in self.drives.values():
            desc = "%s %s %s" % (d["vendor"], d["product"], d["revision"])
            types = {w.split(":")[0] for w in d.get("writes", "").split(",") if w}
            out[desc] = types
        return out

    def writer_rows(self, page):
        rows = page.tables["writers"]
        self.assertEqual(rows[0][:2], ["No", "Writer"])
        return rows[1:]

    def open_burn(self, user, password):
        """A logged-in client whose burn job waits for a medium:
        (client, writer number, writer description)."""
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("setProtocol 4")[1], "OK ")
        self.assertEqual(c.command("login %s %s" % (user, password))[1], "OK LOGIN completed")
        self.assertEqual(c.command("newSession")[1], "OK ")
        c.send("putFile readme.txt 6 644 1100000000\nhello\n")
        self.assertEqual(c.read_reply()[1], "OK file stored")
        c.send("burnSession\n")
        deadline = time.time() + 30
        while time.time() < deadline:
            line = c.read_line(timeout=30)
            self.assertIsNotNone(line, "connection ended while burning")
            self.assertFalse(line.startswith("ERR "), line)
            m = re.match(r"INFO The CD-writer No\. (\d+) \((.*)\) was reserved for 10 minutes\.$",
                         line)
            if m:
                return c, int(m.group(1)), m.group(2)
        self.fail("no reservation")

    # -- tests
    def test_status_page(self):
        dom, page = self.render("/status.html", "status.png")
        self.assertIn("<title>VIDivovad - Status</title>", dom)

        expected = self.expected_writers()
        rows = self.writer_rows(page)
        self.assertEqual([r[0] for r in rows], [str(i + 1) for i in range(len(expected))])
        self.assertEqual({r[1] for r in rows}, set(expected))
        for number, desc, types, activity, progress in rows:
            shown = set() if types == "-" else set(types.split(", "))
            self.assertEqual(shown, expected[desc], desc)
            self.assertEqual((activity, progress), ("free", ""), desc)

        self.assertEqual(page.tables["connections"][1:],
                         [["Connections", "0", "7"], ["Projects", "0", "4"]])
        self.assertEqual(page.tables["store"][0], ["0 projects", "600 MB per project"])

        history = page.tables["sessions"]
        self.assertEqual(history[0], ["No", "Date", "Time", "User", "Size", "Result", "Initiator",
                                      "Addressee", "Project", "Contents"])
        self.assertEqual([r[:6] for r in history[1:]], SHOWN)
        for r in history[1:]:
            self.assertEqual(r[6:], PROJECT_CELLS)
        # The user name is text, not markup.
        self.assertNotIn("<b>eve</b>", dom)

        # OK sessions from the file: 1 + 1 + 3072 MB, three sessions.
        self.assertEqual(page.tables["statistics"][1:],
                         [["Sessions", "0", "3"], ["GB written", "0", "3"]])

    def test_status_page_in_german(self):
        _, page = self.render("/status.html", "status-de.png", lang="de-DE,de")
        self.assertEqual(page.tables["writers"][0][:2], ["Nr.", "Brenner"])
        self.assertEqual({r[3] for r in page.tables["writers"][1:]}, {"frei"})
        self.assertIn("Größe", page.tables["sessions"][0])

    def test_other_pages(self):
        pages = [
            # target, title, editor form with the password box
            ("/config/cache.html", "Cache", True),
            ("/config/directories.html", "Directories", True),
            ("/config/tools.html", "Programs", True),
            ("/config/options.html", "Options", True),
            ("/config/password.html", "Password", True),
            ("/config/support.html", "Support", True),
            ("/config/error/help.html", "Help", False),
            ("/support.html", "Support", False),
            ("/Pelorin/index.html", "Client", False),
            ("/", "Start", False),
        ]
        for target, title, editor in pages:
            with self.subTest(target):
                name = target.strip("/").replace("/", "-").replace(".html", "") or "start"
                dom, page = self.render(target, name + ".png")
                self.assertIn("<title>VIDivovad - %s</title>" % title, dom)
                names = [c["name"] for c in page.controls if c.get("type") == "password"]
                if editor:
                    self.assertIn("password", names)
                    self.assertIn('<div class="menu">', dom)
                    fields = [n for n, _ in webtools.form_fields(dom)]
                    self.assertEqual(fields[-1], "password")
        _, page = self.render("/Pelorin/index.html", "Pelorin-index.png")
        self.assertIn("--host 127.0.0.1 --port %d" % self.daemon.port, page.text)

    def test_status_port_leads_to_the_start_page(self):
        self.daemon.wait_for_status_port()
        url = "http://%s:%d/status.html" % (harness.HOST, self.daemon.status_port)
        dom = webtools.run_browser(url, dump_dom=True)
        page = webtools.parse_page(dom)
        self.assertIn("<title>VIDivovad - Start</title>", dom)
        self.assertIn("Server: %s:%d" % (harness.HOST, self.daemon.port), page.text)

    def test_reserved_writers(self):
        first, no1, desc1 = self.open_burn("alice", "wonder")
        second, no2, desc2 = self.open_burn("bob", "builder")
        self.assertNotEqual(no1, no2)
        _, page = self.render("/status.html", "status-reserved.png")
        rows = {int(r[0]): r for r in self.writer_rows(page)}
        for no, desc, user in ((no1, desc1, "alice"), (no2, desc2, "bob")):
            _, shown_desc, _, activity, left = rows[no]
            self.assertEqual(shown_desc, desc)
            self.assertEqual(activity, "reserved by %s@127.0.0.1" % user)
            m = re.match(r"^(\d\d):(\d\d):(\d\d)$", left)
            self.assertIsNotNone(m, left)
            seconds = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
            self.assertTrue(9 * 60 <= seconds <= 10 * 60, left)
        for no, row in rows.items():
            if no not in (no1, no2):
                self.assertEqual(row[3:], ["free", ""])
        self.assertEqual(page.tables["connections"][1:],
                         [["Connections", "2", "7"], ["Projects", "2", "4"]])
        self.assertEqual(page.tables["store"][0], ["2 projects", "600 MB per project"])

        # Clients that go away while waiting for a medium give their writers back.
        first.close()
        second.close()
        deadline = time.time() + 20
        while True:
            status, _, body = webtools.get(self.daemon.port, "/status.html")
            page = webtools.parse_page(body.decode("utf-8"))
            activities = [r[3] for r in self.writer_rows(page)]
            connections = page.tables["connections"][1:]
            idle = [["Connections", "0", "7"], ["Projects", "0", "4"]]
            if (set(activities) == {"free"} and connections == idle) or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(set(activities), {"free"})
        self.assertEqual(connections, idle)

    def test_editor_pages(self):
        _, page = self.render("/config/index.html", "config-index.png")
        self.assertIn("Configuration", page.text)

        _, page = self.render("/config/writers.html", "config-writers.png")
        selects = {c["name"]: c for c in page.controls if c["tag"] == "select"}
        prefixes = {n.rsplit(".", 1)[0] for n in selects}
        self.assertEqual(len(prefixes), len(self.drives))
        for prefix in prefixes:
            for medium in ("CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"):
                self.assertIn(prefix + "." + medium, selects)
        for name, sel in selects.items():
            values = [o["value"] for o in sel["options"]]
            if name.endswith((".DVD-R", ".DVD-RW", ".DVD+R", ".DVD+RW")):
                self.assertEqual(values, ["0", "1", "2", "4", "6", "8"], name)
            elif name.endswith(".DVD"):
                self.assertEqual(values[-1], "32", name)
            else:
                self.assertEqual(values[-1], "64", name)
            self.assertEqual([o["text"] for o in sel["options"]][:3], ["-", "1x", "2x"])
        # The writers the farm says can write CD-R have a CD-R speed selected.
        for d in self.drives.values():
            writes_cdr = "CD-R:" in d.get("writes", "")
            key = "device." + (d["vendor"] + d["product"]).replace(" ", "")
            matches = [n for n in selects if n.startswith(key) and n.endswith(".CD-R")]
            self.assertEqual(len(matches), 1, key)
            chosen = [o["value"] for o in selects[matches[0]]["options"] if o["selected"]]
            self.assertEqual(bool(chosen and chosen != ["0"]), writes_cdr, matches[0])
        boxes = {c["name"]: c["checked"] for c in page.controls if c.get("type") == "checkbox"}
        self.assertEqual(boxes["ejectOnDone"], True)
        self.assertEqual(boxes["tryPatchedCdrecord"], False)
        passwords = [c for c in page.controls if c.get("type") == "password"]
        self.assertEqual([(c["name"], c["value"]) for c in passwords], [("password", "")])

        _, page = self.render("/config/general.html", "config-general.png")
        boxes = {c["name"]: c["checked"] for c in page.controls if c.get("type") == "checkbox"}
        self.assertTrue(boxes["simulation"])
        hidden = [c["name"] for c in page.controls if c.get("type") == "hidden"]
        self.assertEqual(sorted(hidden), sorted(boxes))

        _, page = self.render("/config/server.html", "config-server.png")
        values = {c["name"]: c["value"] for c in page.controls if c["tag"] == "input"}
        self.assertEqual(values["maxOpenConnections"], "7")
        self.assertEqual(values["historyLength"], "4")
        self.assertEqual(values["portNo"], str(self.daemon.port))

        dom, page = self.render("/config.html", "config-summary.png")
        self.assertIn("# Configuration of VIDivovad", page.text)
        self.assertRegex(page.text, r"maxOpenConnections\s*=\s*7")
        self.assertNotIn(self.daemon.password(), dom)

        _, page = self.render("/about.html", "about.png")
        self.assertIn("The local VIDivovad uses", page.text)
        self.assertIn("cdrecord", page.text.lower())
        self.assertIn("mkisofs", page.text)


@unittest.skipIf(webtools.chromium_path() is None, "chromium is not installed (scripts/deps.sh)")
class BurnInHistory(unittest.TestCase):
    """A disc burned while the daemon runs appears in the history and the
    statistics of the page; its project texts are shown as text; the next
    start rebuilds the row from the statistics file."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon(config={"askForProjectInfo": "on"},
                                        accounts=ACCOUNTS).start_for(cls)
        cls.drives = farm_drives(cls.daemon.farm)

    def test_burned_session_shown(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        # The client reports its user "ali"; the account is alice.
        for line in ("setProtocol 4", "login alice wonder", "user 1000 ali", "newSession",
                     "setProjectInfo Dept%20C Dept%20D Label%201 %3Ci%3Emusic%3C/i%3E"):
            self.assertIn(c.command(line)[1], ("OK ", "OK LOGIN completed"), line)
        data = b"x" * 100000
        c.send("putFile big.bin %d 644 1100000000\n" % len(data))
        c.send(data)
        self.assertEqual(c.read_reply()[1], "OK file stored")
        c.send("burnSession\n")
        drive = None
        lines = []
        deadline = time.time() + 120
        while time.time() < deadline:
            line = c.read_line(timeout=120)
            self.assertIsNotNone(line, lines)
            lines.append(line)
            m = re.match(r"INFO The CD-writer No\. \d+ \((.*)\) was reserved", line)
            if m and drive is None:
                drive = [n for n, d in self.drives.items()
                         if "%s %s %s" % (d["vendor"], d["product"], d["revision"]) == m.group(1)]
                self.assertEqual(len(drive), 1, m.group(1))
                subprocess.run([webtools.sim_tool("simdrive"), "--farm", self.daemon.farm,
                                "insert", drive[0], "CD-R", "--blank"], check=True, timeout=30,
                               capture_output=True)
            if line.startswith("OK ") or line.startswith("ERR "):
                break
        self.assertEqual(lines[-1], "OK cdrecord success", lines)

        dom = webtools.run_browser(self.daemon.url("/status.html"), dump_dom=True)
        path = os.path.join(shots_dir(), "status-burned.png")
        webtools.run_browser(self.daemon.url("/status.html"), screenshot=path)
        self.assertTrue(os.path.exists(path))
        page = webtools.parse_page(dom)
        history = page.tables["sessions"][1:]
        self.assertEqual(len(history), 1, history)
        row = history[0]
        self.assertEqual(row[0], "1")
        self.assertRegex(row[1], r"^\d{8}$")
        self.assertRegex(row[2], r"^\d\d:\d\d:\d\d$")
        # Live rows name the client's user and its address.
        self.assertEqual(row[3], "ali@127.0.0.1")
        self.assertRegex(row[4], r"^\d+ (KB|MB)$")
        self.assertEqual(row[5:], ["OK", "Dept C", "Dept D", "Label 1", "<i>music</i>"])
        self.assertNotIn("<i>music</i>", dom)
        self.assertEqual(page.tables["statistics"][1:],
                         [["Sessions", "1", "1"], ["GB written", "0", "0"]])
        self.assertEqual({r[3] for r in page.tables["writers"][1:]}, {"free"})
        # The same row comes back from the statistics file at the next start.
        with open(os.path.join(self.daemon.log_dir, "sessions")) as f:
            recorded = f.read()
        again = webtools.WebDaemon(config={"askForProjectInfo": "on"}, sessions=recorded,
                                   status_port=False).start()
        try:
            page = webtools.parse_page(webtools.run_browser(again.url("/status.html"),
                                                            dump_dom=True))
        finally:
            again.stop()
        # Rows read from the file name the account.
        self.assertEqual(page.tables["sessions"][1:], [row[:3] + ["alice"] + row[4:]])
        self.assertEqual(page.tables["statistics"][1:],
                         [["Sessions", "0", "1"], ["GB written", "0", "0"]])


@unittest.skipIf(webtools.chromium_path() is None, "chromium is not installed (scripts/deps.sh)")
class BurnProgress(unittest.TestCase):
    """The writer's row follows a burn at the drive's real pace: reserved,
    writing with a growing percentage, fixating, free again."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon(config={"anonymousUse": "on"}).start_for(cls)
        cls.drives = farm_drives(cls.daemon.farm)
        subprocess.run([webtools.sim_tool("simdrive"), "--farm", cls.daemon.farm, "pace", "real"],
                       check=True, timeout=30, capture_output=True)

    def writer_row(self, number):
        _, _, body = webtools.get(self.daemon.port, "/status.html")
        rows = webtools.parse_page(body.decode("utf-8")).tables["writers"][1:]
        return {int(r[0]): r for r in rows}[number]

    def test_progress_on_the_page(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[1], "OK connected")
        self.assertEqual(c.command("newSession")[1], "OK ")
        data = bytes(range(256)) * 4096 * 16  # 16 MB: some seconds at the CD writer's pace
        c.send("putFile big.bin %d 644 1100000000\n" % len(data))
        c.send(data)
        self.assertEqual(c.read_reply(timeout=60)[1], "OK file stored")
        c.send("burnSession\n")
        number = None
        deadline = time.time() + 60
        while number is None and time.time() < deadline:
            line = c.read_line(timeout=60)
            self.assertIsNotNone(line)
            m = re.match(r"INFO The CD-writer No\. (\d+) \((.*)\) was reserved", line)
            if m:
                number = int(m.group(1))
                drive = [n for n, d in self.drives.items()
                         if "%s %s %s" % (d["vendor"], d["product"], d["revision"]) == m.group(2)]
        self.assertIsNotNone(number)
        self.assertRegex(self.writer_row(number)[3], r"^reserved by unknown@127\.0\.0\.1$")
        subprocess.run([webtools.sim_tool("simdrive"), "--farm", self.daemon.farm, "insert",
                        drive[0], "CD-R", "--blank"], check=True, timeout=30, capture_output=True)

        # Poll the page while the client's lines are read in the background.
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(self.read_to_final(c)))
        reader.start()
        seen = []
        shot = os.path.join(shots_dir(), "status-writing.png")
        dom = None
        deadline = time.time() + 180
        while reader.is_alive() and time.time() < deadline:
            row = self.writer_row(number)
            seen.append((row[3], row[4]))
            m = re.match(r"^(\d+)%$", row[4])
            if dom is None and row[3] == "writing (cdrecord)" and m and 10 <= int(m.group(1)) < 60:
                dom = webtools.run_browser(self.daemon.url("/status.html"), screenshot=shot,
                                           dump_dom=True)
            time.sleep(0.25)
        reader.join(10)
        self.assertEqual(lines[-1:], ["OK cdrecord success"], lines[-5:])

        writing = [int(p.rstrip("%")) for a, p in seen if a == "writing (cdrecord)"]
        self.assertGreaterEqual(len(set(writing)), 3, seen)
        self.assertEqual(writing, sorted(writing), seen)
        self.assertIn("fixating (cdrecord)", [a for a, _ in seen])
        first_fix = [a for a, _ in seen].index("fixating (cdrecord)")
        self.assertNotIn("writing (cdrecord)", [a for a, _ in seen[first_fix:]])
        self.assertIsNotNone(dom, seen)
        row = {int(r[0]): r for r in webtools.parse_page(dom).tables["writers"][1:]}[number]
        self.assertEqual(row[3], "writing (cdrecord)")
        self.assertRegex(row[4], r"^\d+%$")
        # Free again once the job is done.
        deadline = time.time() + 20
        while self.writer_row(number)[3] != "free" and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.writer_row(number)[3:], ["free", ""])

    @staticmethod
    def read_to_final(c):
        out = []
        while True:
            line = c.read_line(timeout=180)
            if line is None:
                return out
            out.append(line)
            if line.startswith("OK ") or line.startswith("ERR "):
                return out


if __name__ == "__main__":
    unittest.main()
