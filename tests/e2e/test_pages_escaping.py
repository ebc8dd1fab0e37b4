"""Outside text on the pages, and the headers every answer carries.

File names of a served directory, the request's own path and a client's
volume name on the jobs page reach the HTML only escaped: markup in them
stays text. Every answer says X-Content-Type-Options: nosniff and carries
a Content-Security-Policy; headless chromium loads every page of the web
directory under that policy without reporting a violation (and does report
one for a page with inline code, so the check itself can fail).
"""

import html.parser
import os
import unittest

import burnfarm
import harness
import webtools

SOURCE_PAGES = os.path.join(webtools.source_dir(), "http")

# Names a user may give files in a served directory; none may become markup.
HOSTILE_NAMES = [
    "<script>alert(1)<\\script>",
    "<img src=x onerror=alert(2)>",
    "a&b",
    'say "hi"',
    "it's",
]


class _Elements(html.parser.HTMLParser):
    """The start tags of a page, the anchors (href, text) and the h1 text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.anchors = []
        self.h1 = ""
        self.text = ""
        self._href = None
        self._text = ""
        self._in_h1 = False

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag == "a":
            self._href, self._text = dict(attrs).get("href"), ""
        if tag == "h1":
            self._in_h1 = True

    def handle_endtag(self, tag):
        if tag == "a" and self._href is not None:
            self.anchors.append((self._href, self._text))
            self._href = None
        if tag == "h1":
            self._in_h1 = False

    def handle_data(self, data):
        self.text += data
        if self._href is not None:
            self._text += data
        if self._in_h1:
            self.h1 += data


def elements(body):
    p = _Elements()
    p.feed(body.decode("utf-8", "replace"))
    p.close()
    return p


def injected(page):
    """Start tags or event attributes that only markup in a name can make."""
    bad = []
    for tag, attrs in page.tags:
        if tag in ("script", "img") or any(k.startswith("on") for k in attrs):
            bad.append((tag, attrs))
    return bad


LISTING_PAGE = "<html><body><!-- directory --></body></html>\n"


def write_frame(http):
    """The pieces every page with a head and a body is framed with."""
    for name, text in (("head", "<head>\n"), ("header", "<body>\n"), ("footer", "")):
        with open(os.path.join(http, name), "w") as f:
            f.write(text)


class DirectoryListing(harness.DaemonTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        http = cls.daemon.path("http")
        write_frame(http)
        for folder in ("files", "<b>odd&dir"):
            os.makedirs(os.path.join(http, folder))
            with open(os.path.join(http, folder, "index.html"), "w") as f:
                f.write(LISTING_PAGE)
        for name in HOSTILE_NAMES:
            with open(os.path.join(http, "files", name), "w") as f:
                f.write("x")
        os.makedirs(os.path.join(http, "files", "<i>sub"))

    def test_file_names_stay_text(self):
        status, _, body = webtools.get(self.daemon.port, "/files/")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        page = elements(body)
        self.assertEqual(injected(page), [])
        self.assertNotIn("i", [t for t, _ in page.tags])
        anchors = dict(page.anchors)
        for name in HOSTILE_NAMES + ["<i>sub/"]:
            with self.subTest(name=name):
                # the link leads to the file and shows its name as it is
                self.assertEqual(anchors.get(name), name, page.anchors)

    def test_the_request_path_stays_text(self):
        status, _, body = webtools.get(self.daemon.port, "/<b>odd&dir/index.html")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        page = elements(body)
        self.assertNotIn("b", [t for t, _ in page.tags])
        self.assertEqual(page.h1, "Directory /<b>odd&dir/")


class SafetyHeaders(harness.DaemonTestCase):
    def test_every_kind_of_answer_carries_them(self):
        write_frame(self.daemon.path("http"))
        with open(self.daemon.path("http", "index.html"), "w") as f:
            f.write("<html><body>home</body></html>\n")
        with open(self.daemon.path("http", "plain.txt"), "w") as f:
            f.write("text\n")
        cases = [
            ("GET", "/index.html", "HTTP/1.0 200 OK"),
            ("GET", "/plain.txt", "HTTP/1.0 200 OK"),
            ("HEAD", "/index.html", "HTTP/1.0 200 OK"),
            ("GET", "/missing.html", "HTTP/1.0 404 Not Found"),
            ("PUT", "/index.html", "HTTP/1.0 501 Not Implemented"),
        ]
        for method, target, expected in cases:
            with self.subTest(method=method, target=target):
                status, headers, _ = webtools.get(self.daemon.port, target, method=method)
                self.assertEqual(status, expected)
                self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
                self.assertEqual(headers.get("Content-Security-Policy"), webtools.CSP)


def page_addresses():
    out = []
    for root, _, names in os.walk(SOURCE_PAGES):
        for n in sorted(names):
            if n.endswith(".html"):
                out.append("/" + os.path.relpath(os.path.join(root, n), SOURCE_PAGES))
    return sorted(out)


VIOLATION = "violates the following Content Security Policy directive"


@unittest.skipIf(webtools.chromium_path() is None, "chromium is not installed")
class PolicyInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon()
        cls.daemon.start_for(cls)
        # a page with inline code, which the policy must stop
        with open(os.path.join(cls.daemon.http_dir, "inline-probe.html"), "w") as f:
            f.write("<html><head><style>body{color:red}</style></head>"
                    "<body style=\"margin:0\">x<script>document.title='run'</script></body></html>\n")

    def console(self, target):
        _, lines = webtools.run_browser(self.daemon.url(target), dump_dom=True, console=True)
        return [l for l in lines if VIOLATION in l]

    def test_the_check_sees_inline_code(self):
        reported = self.console("/inline-probe.html")
        self.assertTrue(any("inline style" in l for l in reported), reported)
        self.assertTrue(any("inline script" in l for l in reported), reported)

    def test_no_page_breaks_the_policy(self):
        pages = page_addresses()
        self.assertIn("/status.html", pages)
        for target in pages:
            with self.subTest(page=target):
                self.assertEqual(self.console(target), [])


class ClientTextOnTheJobsPage(burnfarm.BurnTestCase):
    """A job waits for its medium; its volume name is the client's text."""

    FARM = ("--writer", "cd")
    CONFIG = {"anonymousUse": "on", "waitForCD": "1"}
    VOLUME = "<script>alert(3)<\\script>&\"x\""

    def test_volume_name_stays_text(self):
        write_frame(self.daemon.path("http"))
        with open(self.daemon.path("http", "jobs.html"), "w") as f:
            f.write("<html><body><!-- jobs --></body></html>\n")
        c = self.data_session({"a.txt": b"abc"})
        self.ok(c, "setVolumeID " + burnfarm.encode(self.VOLUME))
        c.send("burnSession\n")
        for _ in range(200):
            line = c.read_line(timeout=60)
            self.assertIsNotNone(line)
            if line == "HINT writer reserved":
                break
        _, _, body = webtools.get(self.daemon.port, "/jobs.html")
        page = elements(body)
        self.assertEqual(injected(page), [])
        # shown as the text the client gave
        self.assertIn(self.VOLUME, page.text)
        c.send("cancel\n")


if __name__ == "__main__":
    unittest.main()
