"""HTTP requests against the running daemon, answers compared byte for byte.

Targets with "..", relative and absolute targets get the ready-made 404
answer; other methods and POSTs outside the editor get the 501 answer; a
request that ends early or does not parse gets no answer at all and the
daemon goes on serving. The redirecting status port sends every browser on
to the main port. Each refusal also leaves its access-log line. Besides:
HEAD, the start pages, the refresh element, pages per Host, the choice of
the language, and many pages built at the same time.
"""

import os
import re
import socket
import threading
import time
import unittest

import harness
import webtools


class WebRequests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon().start_for(cls)
        cls.version = harness.version()
        cls.not_found = webtools.expected_error(404, "Not Found", cls.version)
        cls.not_implemented = webtools.expected_error(501, "Not Implemented", cls.version)

    def send(self, data, port=None):
        return webtools.exchange(port or self.daemon.port, data)

    def assert_serving(self):
        self.assertIsNone(self.daemon.proc.poll(), "daemon ended:\n" + self.daemon.output())
        status, headers, body = webtools.get(self.daemon.port, "/index.html")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn(b"VIDivovad", body)

    def access_line(self, request_line, status, length, since):
        pattern = (r"127\.0\.0\.1 - - \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \"%s\" %d %d"
                   % (re.escape(request_line), status, length))
        deadline = time.time() + 10
        while time.time() < deadline:
            if re.search(pattern, self.daemon.output()[since:]):
                return
            time.sleep(0.05)
        self.fail("no access-log line %r:\n%s" % (pattern, self.daemon.output()[since:][-2000:]))

    def test_not_found(self):
        port = self.daemon.port
        cases = [
            ("GET /../conf/password HTTP/1.0", "GET /../conf/password HTTP/1.0"),
            ("GET /config/../config.html HTTP/1.0", "GET /config/../config.html HTTP/1.0"),
            ("HEAD /Pelorin/.. HTTP/1.0", "HEAD /Pelorin/.. HTTP/1.0"),
            ("GET status.html HTTP/1.0", "GET status.html HTTP/1.0"),
            ("GET http://127.0.0.1:%d/status.html HTTP/1.0" % port,
             "GET http://127.0.0.1:%d/status.html HTTP/1.0" % port),
            ("get /missing.html http/1.0", "get /missing.html http/1.0"),
        ]
        for line, logged in cases:
            with self.subTest(line):
                since = len(self.daemon.output())
                answer = self.send(line + "\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(answer, self.not_found)
                body_length = len(self.not_found.partition(b"\r\n\r\n")[2])
                self.access_line(logged, 404, body_length, since)
        # A POST with ".." is refused the same way before any form handling.
        before = self.daemon.read_config()
        body = "password=%s&maxOpenSessions=9" % self.daemon.password()
        answer = self.send("POST /config/../config/cache.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s"
                           % (len(body), body))
        self.assertEqual(answer, self.not_found)
        self.assertEqual(self.daemon.read_config(), before)
        self.assert_serving()

    def test_not_implemented(self):
        password = self.daemon.password()
        form = "password=%s&maxOpenSessions=9" % password
        cases = [
            ("OPTIONS / HTTP/1.0\r\n\r\n", "OPTIONS  "),
            ("DELETE /status.html HTTP/1.0\r\n\r\n", "DELETE  "),
            ("BREW /pot HTCPCP/1.0\r\n\r\n", "BREW  "),
            ("POST /status.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (len(form), form),
             "POST /status.html HTTP/1.0"),
            ("POST /config.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (len(form), form),
             "POST /config.html HTTP/1.0"),
            ("POST /index.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "POST /index.html HTTP/1.0"),
            # Lengths no form has.
            ("POST /config/cache.html HTTP/1.0\r\nContent-Length: 999999999\r\n\r\n" + form,
             "POST /config/cache.html HTTP/1.0"),
            ("POST /config/cache.html HTTP/1.0\r\nContent-Length: -1\r\n\r\n" + form,
             "POST /config/cache.html HTTP/1.0"),
            # A form shorter than announced: the editor gives up with 501.
            ("POST /config/cache.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s"
             % (len(form) + 50, form), "POST /config/cache.html HTTP/1.0"),
        ]
        body_length = len(self.not_implemented.partition(b"\r\n\r\n")[2])
        for data, logged in cases:
            with self.subTest(data.splitlines()[0]):
                before = self.daemon.read_config()
                since = len(self.daemon.output())
                self.assertEqual(self.send(data), self.not_implemented)
                self.access_line(logged, 501, body_length, since)
                self.assertEqual(self.daemon.read_config(), before)
        self.assert_serving()
        self.assertNotIn(password, self.daemon.output())

    def test_requests_that_end_early(self):
        cases = [
            (b"", "method expected"),
            (b"GET", "method expected"),
            (b"GET ", "URI expected"),
            (b"GET /status.html", "URI expected"),
            (b"GET /status.html ", "protocol expected"),
            (b"GET /status.html HTTP/1.0", "protocol expected"),
            (b"GET /status.html HTTP/1.0\r\n", ": expected"),
            (b"GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n", ": expected"),
            (b"GET /status.html HTTP/1.0\r\nHost 127.0.0.1\r\n\r\n", ": expected"),
            (b"GET /status.html HTTP/1.0 more\r\n\r\n", "EOL expected"),
            (b"GET /st\xe4tus.html HTTP/1.0\r\n\r\n", "URI expected"),
            (b"GET /status.html HTTP/1.0\r\nContent-Length: many\r\n\r\n", "invalid integer <many>"),
        ]
        for data, message in cases:
            with self.subTest(data):
                since = len(self.daemon.output())
                self.assertEqual(self.send(data), b"")
                deadline = time.time() + 10
                while ("Exception: " + message) not in self.daemon.output()[since:] \
                        and time.time() < deadline:
                    time.sleep(0.05)
                self.assertIn("Exception: " + message, self.daemon.output()[since:])
                self.assert_serving()
        # A peer that goes away in the middle of its request.
        s = socket.create_connection((harness.HOST, self.daemon.port), timeout=10)
        s.sendall(b"GET /status.html HTTP/1.0\r\nAccept-Language: de")
        s.close()
        self.assert_serving()

    def test_head_and_start_pages(self):
        get = webtools.get(self.daemon.port, "/index.html")
        head = webtools.get(self.daemon.port, "/index.html", method="HEAD")
        self.assertEqual(head[0], "HTTP/1.0 200 OK")
        self.assertEqual(head[1], get[1])
        self.assertEqual(head[2], b"")
        self.assertEqual(int(get[1]["Content-Length"]), len(get[2]))
        self.assertEqual(webtools.get(self.daemon.port, "/")[2], get[2])
        config_index = webtools.get(self.daemon.port, "/config/")
        self.assertEqual(config_index[0], "HTTP/1.0 200 OK")
        self.assertIn(b"<title>VIDivovad - Configuration</title>", config_index[2])

    def test_refresh_and_host_pages(self):
        port = self.daemon.port
        _, _, body = webtools.get(port, "/status.html?interval=30")
        self.assertIn(('<meta http-equiv="Refresh" content="30; url=http://127.0.0.1:%d'
                       '/status.html?interval=30">' % port).encode(), body)
        _, _, body = webtools.get(port, "/status.html")
        self.assertNotIn(b'http-equiv="Refresh"', body)
        # A Host header naming a folder of the web directory serves its pages;
        # one with ".." or "/" does not.
        site = os.path.join(self.daemon.http_dir, "example.test")
        os.makedirs(site, exist_ok=True)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<html><p>site of @SERVER@</p></html>\n")
        for host, expect in (("example.test", b"site of example.test"),
                             ("..", b"Welcome to"), ("example.test/", b"Welcome to")):
            with self.subTest(host):
                raw = self.send("GET / HTTP/1.0\r\nHost: %s\r\n\r\n" % host)
                status, _, body = webtools.split_response(raw)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertIn(expect, body)

    def test_host_header_is_text(self):
        raw = self.send('GET /index.html HTTP/1.0\r\nHost: <img\tsrc="x">\r\n\r\n')
        status, _, body = webtools.split_response(raw)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn(b"Server: &lt;img:%d" % self.daemon.port, body)
        self.assertNotIn(b"<img:", body)

    def test_languages(self):
        cases = [
            # Accept-Language, heading of the writers column
            (None, "Writer"),
            ("de", "Brenner"),
            ("fr;q=0.5, de", "Brenner"),
            ("de-DE,de;q=0.9,en;q=0.8,*;q=0.1", "Brenner"),
            ("de;q=0.3, en", "Writer"),  # English first: German is not used
            ("de-AT", "Writer"),         # no messages_de_AT
            ("fr", "Writer"),
        ]
        for value, heading in cases:
            with self.subTest(value):
                headers = {"Accept-Language": value} if value else {}
                _, _, body = webtools.get(self.daemon.port, "/status.html", headers=headers)
                page = webtools.parse_page(body.decode("utf-8"))
                self.assertEqual(page.tables["writers"][0][1], heading)

    def test_pages_served_at_once(self):
        """Summary and status pages built by many connections at the same time."""
        results, errors = [], []

        def fetch(target):
            try:
                for _ in range(4):
                    status, _, body = webtools.get(self.daemon.port, target, timeout=30)
                    results.append((target, status, body))
            except Exception as e:  # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=fetch, args=(t,))
                   for t in ("/config.html", "/status.html") * 8]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(errors, [])
        self.assertEqual(len(results), 64)
        summaries = set()
        for target, status, body in results:
            self.assertEqual(status, "HTTP/1.0 200 OK", target)
            if target == "/config.html":
                text = body.decode("utf-8")
                part = text[text.index("# Configuration of VIDivovad"):text.index('<div class="foot">')]
                summaries.add(part)
        self.assertEqual(len(summaries), 1)
        self.assertEqual(list(summaries)[0].count("# Configuration of VIDivovad"), 1)
        self.assert_serving()

    def test_status_port_redirects(self):
        self.daemon.wait_for_status_port()
        sp, port = self.daemon.status_port, self.daemon.port
        cases = [
            ("GET / HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % sp, "http://127.0.0.1:%d" % port),
            ("GET /status.html?interval=10 HTTP/1.1\r\nHost: example.test\r\n\r\n",
             "http://example.test:%d" % port),
            ("HEAD /config/ HTTP/1.0\r\n\r\n", "http://:%d" % port),
        ]
        for data, location in cases:
            with self.subTest(location):
                body = ("<html>\n<head><title>Moved Permanently</title></head>\n"
                        "<body><h1>Error 301: Moved Permanently</h1></body>\n</html>\n")
                expected = ("HTTP/1.0 301 Moved Permanently\r\nLocation: %s\r\n"
                            "Server: VIDivovad/%s\r\nConnection: close\r\n"
                            "Content-Length: %d\r\nContent-Type: text/html\r\n%s\r\n%s"
                            % (location, self.version, len(body), webtools.SAFETY_HEADERS,
                               body)).encode()
                self.assertEqual(self.send(data, port=sp), expected)
        # A broken request on the status port: no answer, and it goes on.
        self.assertEqual(self.send(b"GET /", port=sp), b"")
        status, headers, _ = webtools.split_response(
            self.send("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", port=sp))
        self.assertEqual(status, "HTTP/1.0 301 Moved Permanently")
        self.assertEqual(dict(headers)["Location"], "http://127.0.0.1:%d" % port)


if __name__ == "__main__":
    unittest.main()
