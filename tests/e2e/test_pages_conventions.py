"""Conventions every page of the web interface keeps, in English and German.

Plain parsing of every page the daemon serves: the <html> element names
the page's language, a viewport meta and a favicon come with the head, the
footer links to the station itself, and every visible form control has a
label (a <label for>, a wrapping <label> or an aria-label). The message
files: every <i18n> key a page or the daemon's own tables use exists in
German, and the keys that are not English words themselves exist in the
English file too. The style sheet: every text colour on its background
reaches a contrast of 4.5:1. Headless chromium renders each page in a
phone-wide frame: nothing is wider than the screen (wide tables scroll in
their box) and every piece of text has a contrast of 4.5:1 against the
background it is drawn on.
"""

import glob
import html.parser
import json
import os
import re
import unittest

import webtools

SOURCE = webtools.source_dir()
HTTP = os.path.join(SOURCE, "http")


def pages():
    """Every page of the web directory by its address; language variants
    (name_de.html) are served for their base page."""
    out = []
    for path in sorted(glob.glob(os.path.join(HTTP, "**", "*.html"), recursive=True)):
        rel = "/" + os.path.relpath(path, HTTP)
        if re.search(r"_[a-z]{2}(_[A-Z]{2})?\.html$", rel):
            continue
        out.append(rel)
    return out


def message_keys(path):
    keys = set()
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    continued = False
    for line in lines:
        if not continued and line and not line.startswith("#") and "=" in line:
            keys.add(line.split("=", 1)[0].strip())
        continued = line.endswith("\\")
    return keys


def luminance(hex_colour):
    rgb = [int(hex_colour[i:i + 2], 16) / 255.0 for i in (1, 3, 5)]
    lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in rgb]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def long_hex(c):
    c = c.strip()
    if re.fullmatch(r"#[0-9A-Fa-f]{3}", c):
        c = "#" + "".join(ch * 2 for ch in c[1:])
    return c.upper()


class _Controls(html.parser.HTMLParser):
    """html lang, metas, links, and the visible controls with their labels."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lang = None
        self.metas = []
        self.links = []
        self.anchors = []
        self.controls = []      # (tag, attrs, inside a label)
        self.label_for = set()
        self.label_depth = 0
        self.in_foot = 0
        self.foot_links = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "html":
            self.lang = a.get("lang")
        elif tag == "meta":
            self.metas.append(a)
        elif tag == "link":
            self.links.append(a)
        elif tag == "label":
            self.label_depth += 1
            if a.get("for"):
                self.label_for.add(a["for"])
        elif tag in ("input", "select", "textarea"):
            self.controls.append((tag, a, self.label_depth > 0))
        elif tag == "div" and a.get("class") == "foot":
            self.in_foot = 1
        elif tag == "div" and self.in_foot:
            self.in_foot += 1
        elif tag == "a" and self.in_foot:
            self.foot_links.append(a.get("href"))

    def handle_endtag(self, tag):
        if tag == "label" and self.label_depth:
            self.label_depth -= 1
        elif tag == "div" and self.in_foot:
            self.in_foot -= 1


class PageConventions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon().start_for(cls)
        cls.pages = pages()
        assert len(cls.pages) > 20, cls.pages

    def fetch(self, target, language):
        status, _, body = webtools.get(self.daemon.port, target,
                                       headers={"Accept-Language": language})
        self.assertIn(" 200 ", status, target)
        return body.decode("utf-8", "replace")

    def test_every_page_keeps_the_conventions(self):
        for language, lang in (("en", "en"), ("de-DE, de;q=0.8", "de")):
            for target in self.pages:
                with self.subTest(page=target, language=lang):
                    text = self.fetch(target, language)
                    p = _Controls()
                    p.feed(text)
                    p.close()
                    self.assertEqual(p.lang, lang)
                    self.assertTrue(any(m.get("name") == "viewport" and
                                        "width=device-width" in m.get("content", "")
                                        for m in p.metas), "no viewport meta")
                    self.assertTrue(any("icon" in (l.get("rel") or "").split() for l in p.links),
                                    "no favicon")
                    self.assertIn("/", p.foot_links, "the footer does not link to the station")
                    self.assertNotIn("localhost", " ".join(h or "" for h in p.foot_links))
                    for tag, a, wrapped in p.controls:
                        kind = (a.get("type") or "text").lower()
                        if tag == "input" and kind in ("hidden", "submit", "button", "reset"):
                            continue
                        labelled = (wrapped or a.get("aria-label") or a.get("aria-labelledby")
                                    or (a.get("id") and a["id"] in p.label_for))
                        self.assertTrue(labelled, "%s %s has no label" % (tag, a.get("name")))
                    self.assertNotIn("<i18n>", text)

    def test_the_favicon_is_served(self):
        status, headers, body = webtools.get(self.daemon.port, "/favicon.svg")
        self.assertIn(" 200 ", status)
        self.assertIn(b"<svg", body)

    def test_every_message_key_exists_in_both_languages(self):
        used = {}
        sources = glob.glob(os.path.join(HTTP, "**", "*.html"), recursive=True)
        sources += [os.path.join(HTTP, n) for n in ("head", "header", "footer")]
        sources += [os.path.join(HTTP, "config", n) for n in ("menu", "writeBox")]
        sources += glob.glob(os.path.join(SOURCE, "src", "web", "*.cpp"))
        sources += glob.glob(os.path.join(SOURCE, "src", "config", "*.cpp"))
        for path in sources:
            if "/Pelorin/" in path:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for key in re.findall(r"<i18n>([^<\"]+)</i18n>", f.read()):
                    used.setdefault(key, os.path.relpath(path, SOURCE))
        english = message_keys(os.path.join(HTTP, "messages")) | \
            message_keys(os.path.join(HTTP, "messages_en"))
        german = message_keys(os.path.join(HTTP, "messages_de"))
        # The banner of the error report is built from two words.
        for key in ("Server Configuration Error", "Server Configuration Warning"):
            used.setdefault(key, "src/web/HTTPServer.cpp")
        missing_de = sorted("%s (%s)" % (k, f) for k, f in used.items() if k not in german)
        self.assertEqual(missing_de, [], "keys without a German text")
        # A key that is not itself English text (camelCase, dotted) needs
        # its English text in the message file.
        identifiers = [k for k in used if re.search(r"[a-z][A-Z]|\.", k) and " " not in k]
        missing_en = sorted("%s (%s)" % (k, used[k]) for k in identifiers if k not in english)
        self.assertEqual(missing_en, [], "keys without an English text")

    def test_style_sheet_colour_pairs_reach_4_5_to_1(self):
        with open(os.path.join(HTTP, "default.css")) as f:
            css = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
        rules = re.findall(r"([^{}]+)\{([^}]*)\}", css)
        body_fg, body_bg = "#000000", "#FFFFFF"
        for selector, decl in rules:
            if selector.strip() == "body":
                body_fg = long_hex(re.search(r"(?<![-\w])color:\s*(#[0-9A-Fa-f]+)", decl).group(1))
                body_bg = long_hex(re.search(r"background:\s*(#[0-9A-Fa-f]+)", decl).group(1))
        checked = 0
        for selector, decl in rules:
            fg = re.search(r"(?<![-\w])color:\s*(#[0-9A-Fa-f]+)", decl)
            bg = re.search(r"background(?:-color)?:\s*(#[0-9A-Fa-f]+)", decl)
            if not fg and not bg:
                continue
            pair = (long_hex(fg.group(1)) if fg else body_fg, long_hex(bg.group(1)) if bg else body_bg)
            checked += 1
            with self.subTest(selector=selector.strip(), pair=pair):
                self.assertGreaterEqual(contrast(*pair), 4.5)
        # The table colours of the message files on the page's text colour.
        for key in ("colorTableCellBackground", "colorTableHeaderBackground"):
            with open(os.path.join(HTTP, "messages")) as f:
                m = re.search(r"^%s\s*=\s*(#[0-9A-Fa-f]{6})" % key, f.read(), re.M)
            self.assertIsNotNone(m, key)
            self.assertGreaterEqual(contrast(body_fg, long_hex(m.group(1))), 4.5, key)
        self.assertGreater(checked, 5)

    @unittest.skipUnless(webtools.chromium_path(), "chromium is not installed")
    def test_rendered_pages_fit_a_phone_and_have_contrast(self):
        webtools.write_page(os.path.join(self.daemon.http_dir, "probe-page.html"), PROBE)
        for lang in ("en", "de"):
            for page in self.pages:
                with self.subTest(page=page, lang=lang):
                    dom = webtools.run_browser(
                        self.daemon.url("/probe-page.html#" + page), dump_dom=True,
                        extra=["--virtual-time-budget=10000", "--lang=" + lang,
                               "--accept-lang=" + lang])
                    m = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
                    self.assertIsNotNone(m, dom[-2000:])
                    reported = html.unescape(m.group(1))
                    self.assertTrue(reported.startswith("{"), "not loaded: " + reported)
                    r = json.loads(reported)
                    self.assertLessEqual(r["wide"], r["screen"], "wider than a phone")
                    self.assertEqual(r["low"], [], "text below 4.5:1")
                    self.assertEqual(r["lang"], lang)


# Loads the page named after "#" in a phone-wide frame and reports its
# width, its language and every text drawn with less than 4.5:1 contrast
# against the first opaque background behind it.
PROBE = """<html><head><title>probe</title></head><body>
<pre id="result">waiting</pre>
<iframe id="page" width="360" height="700"></iframe>
<script>
function rgb(s) { var m = s.match(/[\\d.]+/g); return m ? m.map(Number) : [0, 0, 0, 0]; }
function lum(c) { var v = c.slice(0, 3).map(function(x) { x /= 255;
  return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); });
  return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]; }
function background(el, win) {
  for (; el && el.nodeType == 1; el = el.parentElement) {
    var c = rgb(win.getComputedStyle(el).backgroundColor);
    if (c.length < 4 || c[3] > 0) return c;
  }
  return [255, 255, 255, 1];
}
var f = document.getElementById("page");
f.onload = function() {
  var doc = f.contentDocument, win = f.contentWindow, low = [];
  if (!doc || !doc.body) return;
  var walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  for (var n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue;
    var el = n.parentElement, st = win.getComputedStyle(el);
    if (st.display == "none" || st.visibility == "hidden") continue;
    var a = lum(rgb(st.color)), b = lum(background(el, win));
    var ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (ratio < 4.5)
      low.push(el.tagName + " " + ratio.toFixed(2) + " " + n.textContent.trim().slice(0, 30));
  }
  document.getElementById("result").textContent = JSON.stringify({
      wide: doc.documentElement.scrollWidth, screen: doc.documentElement.clientWidth,
      low: low, lang: doc.documentElement.lang});
};
f.src = decodeURIComponent(location.hash.substring(1));
</script></body></html>"""


if __name__ == "__main__":
    unittest.main()
