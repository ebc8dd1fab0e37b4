"""Helpers of the web interface tests.

WebDaemon: the harness daemon serving a copy of the real web pages (http/ of
the sources), with its log directory seeded before start (the session history
is read from it at start), the simulated dvd+rw-mediainfo and a redirecting
status port.

Raw HTTP: one request per connection, the answer read to the end with a
deadline. Forms: the fields of a page's form as a browser posts them
(document order, unticked checkboxes left out, the selected option of a
select). Browser: headless chromium for screenshots and the rendered DOM,
each run with a fresh profile directory and a bounded time.

Python 3 standard library only.
"""

import html.parser
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.parse
import zlib

import harness

HOST = harness.HOST


def source_dir():
    return harness.env_path("VD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def banner_line():
    """The first log line of every start, without its time."""
    return "*** " + harness.banner()


def sim_tool(name):
    return os.path.join(harness.env_path("VD_SIM_DIR"), name)


_artifact_base = None


def artifact_dir(name):
    """A directory under the build tree for files the tests leave behind
    (a new temporary directory when no build tree is named)."""
    global _artifact_base
    base = harness.env_path("VD_BINARY_DIR")
    if base:
        path = os.path.join(base, "tests", "e2e", name)
    else:
        if _artifact_base is None:
            _artifact_base = tempfile.mkdtemp(prefix="vd-web-artifacts-")
        path = os.path.join(_artifact_base, name)
    os.makedirs(path, exist_ok=True)
    return path


class WebDaemon(harness.Daemon):
    """A daemon with the real pages; sessions: the text of the statistics
    file "sessions" in the log directory, written before the start."""

    def __init__(self, config=None, sessions=None, accounts=None, status_port=True):
        self.chosen_password = None
        self.web_dir = tempfile.mkdtemp(prefix="vd-web-")
        self.http_dir = os.path.join(self.web_dir, "http")
        shutil.copytree(os.path.join(source_dir(), "http"), self.http_dir)
        self.web_log_dir = os.path.join(self.web_dir, "log")
        os.makedirs(self.web_log_dir)
        if sessions is not None:
            with open(os.path.join(self.web_log_dir, "sessions"), "w") as f:
                f.write(sessions)
        settings = {
            "httpDir": self.http_dir,
            "logDir": self.web_log_dir,
            "dvd+rw-mediainfoPath": sim_tool("dvd+rw-mediainfo-dummy"),
        }
        self.status_port = harness.free_port() if status_port else 0
        if status_port:
            settings["statusPortNo"] = str(self.status_port)
        settings.update(config or {})
        super().__init__(config=settings, accounts=accounts)

    @property
    def log_dir(self):
        return self.web_log_dir

    def start(self):
        try:
            return super().start()
        except BaseException:
            self.stop()
            raise

    def start_for(self, test_class):
        """Starts the daemon for a test class; it is stopped after the class
        even when the rest of its set-up fails."""
        test_class.addClassCleanup(self.stop)
        return self.start()

    def stop(self):
        super().stop()
        if not os.environ.get("VD_KEEP_E2E"):
            shutil.rmtree(self.web_dir, ignore_errors=True)

    def url(self, target="/"):
        return "http://%s:%d%s" % (HOST, self.port, target)

    def password(self):
        """The editor password: the one the daemon made, as the administrator
        reads it from the file, or the last one a test set through the editor
        (the file then holds only its hash)."""
        with open(os.path.join(self.conf_dir, "password")) as f:
            stored = f.read().strip()
        if stored.startswith("$6$"):
            return self.chosen_password
        return stored

    def password_file(self):
        with open(os.path.join(self.conf_dir, "password")) as f:
            return f.read().strip()

    def read_config(self):
        with open(self.config_file) as f:
            return f.read()

    def wait_for_status_port(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection((HOST, self.status_port), timeout=2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("status port %d not listening:\n%s" % (self.status_port, self.output()))


# ---------------------------------------------------------------- raw HTTP

def exchange(port, data, timeout=15, close_write=True):
    """Sends data on a new connection and returns everything the server sends
    until it closes the connection (bounded by timeout)."""
    if isinstance(data, str):
        data = data.encode("latin-1")
    sock = socket.create_connection((HOST, port), timeout=timeout)
    try:
        if data:
            sock.sendall(data)
        if close_write:
            sock.shutdown(socket.SHUT_WR)
        deadline = time.time() + timeout
        answer = b""
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("no end of the answer within %ss: %r" % (timeout, answer[:300]))
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
        return answer
    finally:
        sock.close()


def split_response(raw):
    """(status line, [(name, value)], body) of a raw answer."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no end of the header in %r" % raw[:300])
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers.append((name, value))
    return lines[0], headers, body


def get(port, target, headers=None, method="GET", timeout=15):
    """A plain HTTP/1.0 request: (status line, header dict, body bytes)."""
    text = "%s %s HTTP/1.0\r\nHost: %s:%d\r\n" % (method, target, HOST, port)
    for k, v in (headers or {}).items():
        text += "%s: %s\r\n" % (k, v)
    status, hdrs, body = split_response(exchange(port, text + "\r\n", timeout=timeout))
    return status, dict(hdrs), body


def post(port, target, fields, timeout=20):
    """POSTs fields (a list of (name, value)) urlencoded as a browser does."""
    body = urllib.parse.urlencode(fields).encode("latin-1")
    text = ("POST %s HTTP/1.0\r\nHost: %s:%d\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\n\r\n" % (target, HOST, port, len(body)))
    status, hdrs, answer = split_response(exchange(port, text.encode("latin-1") + body,
                                                   timeout=timeout))
    return status, dict(hdrs), answer


def expected_error(status, reason, version):
    """The exact bytes of a ready-made error answer."""
    body = ("<html>\n<head><title>%s</title></head>\n<body><h1>Error %d: %s</h1></body>\n"
            "</html>\n" % (reason, status, reason))
    return ("HTTP/1.0 %d %s\r\nServer: VIDivovad/%s\r\nConnection: close\r\n"
            "Content-Length: %d\r\nContent-Type: text/html\r\n%s\r\n%s"
            % (status, reason, version, len(body), SAFETY_HEADERS, body)).encode("latin-1")


# On every answer: no content sniffing, and a policy that lets the pages load
# only from the server itself.
CSP = "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'"
SAFETY_HEADERS = "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: " + CSP + "\r\n"


# ---------------------------------------------------------------- HTML

class _PageParser(html.parser.HTMLParser):
    """Tables (by id, rows of cell texts) and the form controls of a page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tables = {}
        self.table_stack = []
        self.row = None
        self.cell = None
        self.controls = []  # dicts: tag, type, name, value, checked, options
        self.select = None
        self.option = None
        self.text_parts = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self.table_stack.append(a.get("id") or "#%d" % len(self.tables))
            self.tables.setdefault(self.table_stack[-1], [])
        elif tag == "tr" and self.table_stack:
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell = []
        elif tag == "input":
            self.controls.append({"tag": "input", "type": (a.get("type") or "text").lower(),
                                  "name": a.get("name"), "value": a.get("value") or "",
                                  "checked": "checked" in a})
        elif tag == "select":
            self.select = {"tag": "select", "name": a.get("name"), "options": []}
            self.controls.append(self.select)
        elif tag == "option" and self.select is not None:
            self.option = {"value": a.get("value"), "selected": "selected" in a, "text": ""}
            self.select["options"].append(self.option)

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None and self.row is not None:
            self.row.append(" ".join("".join(self.cell).split()))
            self.cell = None
        elif tag == "tr" and self.row is not None and self.table_stack:
            self.tables[self.table_stack[-1]].append(self.row)
            self.row = None
        elif tag == "table" and self.table_stack:
            self.table_stack.pop()
        elif tag == "select":
            self.select = None
        elif tag == "option":
            self.option = None

    @property
    def text(self):
        """The visible text of the page (attribute values left out)."""
        return "".join(self.text_parts)

    def handle_data(self, data):
        self.text_parts.append(data)
        if self.cell is not None:
            self.cell.append(data)
        if self.option is not None:
            self.option["text"] += data


def parse_page(text):
    p = _PageParser()
    p.feed(text)
    p.close()
    return p


def form_fields(text, overrides=None, untick=()):
    """The fields a browser posts for the page's form: document order,
    unticked checkboxes and submit buttons left out, a select's selected
    option (else its first). overrides: {name: value} for text and password
    inputs and selects; untick: checkbox names to clear; a name in overrides
    that is a checkbox is ticked."""
    overrides = dict(overrides or {})
    fields = []
    for c in parse_page(text).controls:
        name = c["name"]
        if not name:
            continue
        if c["tag"] == "select":
            value = None
            for o in c["options"]:
                if o["selected"]:
                    value = o["value"]
            if value is None and c["options"]:
                value = c["options"][0]["value"]
            fields.append((name, overrides.get(name, value)))
        elif c["type"] == "checkbox":
            ticked = (c["checked"] or name in overrides) and name not in untick
            if ticked:
                fields.append((name, c["value"]))
        elif c["type"] in ("submit", "button", "image", "reset"):
            continue
        else:
            fields.append((name, overrides.get(name, c["value"])))
    return fields


# ---------------------------------------------------------------- browser

def write_page(path, text):
    """Writes a test's own page; its inline scripts go to files beside it
    (path-1.js, ...), as the content policy allows no inline code."""
    base = os.path.basename(path)[:-len(".html")]
    pieces = []

    def to_file(m):
        pieces.append(m.group(1))
        name = "%s-%d.js" % (base, len(pieces))
        with open(os.path.join(os.path.dirname(path), name), "w") as f:
            f.write(m.group(1))
        return '<script src="%s"></script>' % name

    text = re.sub(r"<script>(.*?)</script>", to_file, text, flags=re.S)
    with open(path, "w") as f:
        f.write(text)


def chromium_path():
    for p in (shutil.which("chromium"), "/usr/bin/chromium"):
        if p and os.access(p, os.X_OK):
            return p
    return None


def run_browser(url, screenshot=None, dump_dom=False, timeout=120, extra=(), console=False):
    """Runs headless chromium once: returns its standard output (the DOM
    with dump_dom), or (output, console lines) with console. Fails when it
    does not finish within timeout."""
    exe = chromium_path()
    if exe is None:
        raise AssertionError("chromium is not installed")
    profile = tempfile.mkdtemp(prefix="vd-chromium-")
    args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=1200,1600"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args += list(extra)
    if console:
        args += ["--enable-logging=stderr", "--v=0"]
    if screenshot:
        args.append("--screenshot=" + screenshot)
    if dump_dom:
        args.append("--dump-dom")
    args.append(url)
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError("chromium did not finish within %ss for %s" % (timeout, url))
    finally:
        # Helpers of this browser run that outlive it (its own process group).
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        shutil.rmtree(profile, ignore_errors=True)
    if proc.returncode != 0:
        raise AssertionError("chromium ended with %s for %s:\n%s"
                             % (proc.returncode, url, err.decode("utf-8", "replace")[-3000:]))
    if console:
        lines = [l for l in err.decode("utf-8", "replace").splitlines() if ":CONSOLE" in l]
        return out.decode("utf-8", "replace"), lines
    return out.decode("utf-8", "replace")


# ---------------------------------------------------------------- PNG

def read_png(path, max_rows=None):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG; rows are lists of
    (r, g, b) tuples (only the first max_rows when given)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is not a PNG file" % path)
    pos, idat = 8, b""
    width = height = depth = ctype = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            idat += chunk
        elif kind == b"IEND":
            break
    if depth != 8 or ctype not in (2, 6):
        raise AssertionError("unexpected PNG format depth=%s type=%s" % (depth, ctype))
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height if max_rows is None else min(height, max_rows)):
        ftype = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = prev[i]
            ul = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + left) & 255
            elif ftype == 2:
                line[i] = (line[i] + up) & 255
            elif ftype == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 255
            elif ftype == 4:
                p = left + up - ul
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - ul)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else ul)
                line[i] = (line[i] + pred) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, bpp)])
        prev = line
    return width, height, rows


def colour_counts(rows, step=2):
    """How often each colour occurs, sampling every step-th pixel and row."""
    counts = {}
    for row in rows[::step]:
        for px in row[::step]:
            counts[px] = counts.get(px, 0) + 1
    return counts


def hex_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


# A page that opens an editor page (target) in a frame, fills the editor
# password (from the URL fragment) and one field, submits the form and then
# shows the answer page's HTML in #result.
EDITOR_FORM_PAGE = """<html><head><title>form</title></head><body><pre id="result">waiting</pre>
<iframe id="editor" src="%(target)s" width="1000" height="900"></iframe>
<script>
var submitted = false;
document.getElementById("editor").onload = function() {
  var doc = this.contentDocument;
  if (!submitted) {
    submitted = true;
    doc.querySelector("input[name=password]").value =
        decodeURIComponent(location.hash.substring(1));
    doc.querySelector("input[name=%(field)s]").value = "%(value)s";
    doc.querySelector("input[type=submit]").click();
  } else {
    document.getElementById("result").textContent = doc.documentElement.outerHTML;
  }
};
</script></body></html>
"""
