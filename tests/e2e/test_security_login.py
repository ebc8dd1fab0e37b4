"""Logins against the real daemon: the delay after failed logins is kept per
address and account, parallel attempts beyond two are refused at once with
the time to wait (protocol and browser API), a success starts afresh, a
forwarded browser address counts only from a configured proxy, a page of
another origin cannot log a browser in (the text/plain auto-post), and
every API answer carries the Content-Security-Policy."""

import http.client
import json
import re
import socket
import threading
import time
import unittest

import apitools
import harness
import webtools

PASSWORDS = {"alice": "alice-right", "bob": "bob-right", "carol": "carol-right",
             "dave": "dave-right", "erin": "erin-right", "frank": "frank-right"}
ACCOUNTS = "".join("%s:%s:%s@example.org\n" % (u, harness.salted_hash(p), u)
                   for u, p in sorted(PASSWORDS.items()))
BUSY = re.compile(r"^ERR Too many login attempts at once; try again in (\d+) seconds?$")


def api_login(port, user, password, headers=None, source=None, timeout=60):
    """POST /api/login as a browser page of the station would (or with the
    given headers instead); returns (status, headers, json, seconds)."""
    h = {"Content-Type": "application/json", "Host": "%s:%d" % (harness.HOST, port)}
    h.update(headers or {})
    c = http.client.HTTPConnection(harness.HOST, port, timeout=timeout,
                                   source_address=(source, 0) if source else None)
    started = time.time()
    try:
        c.request("POST", "/api/login", body=json.dumps({"user": user, "password": password}), headers=h)
        r = c.getresponse()
        body = r.read()
        took = time.time() - started
        try:
            data = json.loads(body.decode("utf-8"))
        except ValueError:
            data = body
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data, took
    finally:
        c.close()


def have_second_loopback():
    try:
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.close()
        return True
    except OSError:
        return False


class LoginClient:
    """A protocol connection ready to log in."""

    def __init__(self, test):
        self.c = test.connect()
        self.c.command("setProtocol 4")

    def login(self, user, password):
        started = time.time()
        _, final = self.c.command("login %s %s" % (user, password))
        return final, time.time() - started


class ProtocolLoginDelay(harness.DaemonTestCase):
    ACCOUNTS = ACCOUNTS
    CONFIG = {"PAM": "off", "anonymousUse": "off"}

    def test_wrong_guesses_at_one_account_spare_the_others(self):
        c = LoginClient(self)
        self.assertEqual(c.login("alice", "wrong")[0], "ERR Invalid password.")
        final, took = c.login("alice", "wrong")
        self.assertEqual(final, "ERR Invalid password.")
        self.assertGreaterEqual(took, 0.9, "the second guess was answered at once")
        # Another account from the same address goes at once, right or wrong.
        final, took = LoginClient(self).login("bob", PASSWORDS["bob"])
        self.assertEqual(final, "OK LOGIN completed")
        self.assertLess(took, 0.8, "another account was held up by alice's failures")
        final, took = LoginClient(self).login("nobody", "x")
        self.assertEqual(final, "ERR Unknown user.")
        self.assertLess(took, 0.8)
        # The guessed account itself still waits.
        final, took = LoginClient(self).login("alice", PASSWORDS["alice"])
        self.assertEqual(final, "OK LOGIN completed")
        self.assertGreaterEqual(took, 1.0)

    def test_parallel_attempts_beyond_two_are_refused_at_once(self):
        c = LoginClient(self)
        for _ in range(2):
            self.assertEqual(c.login("carol", "wrong")[0], "ERR Invalid password.")
        # Two attempts wait for their turns (2 s apart) ...
        results = []

        def guess():
            results.append(LoginClient(self).login("carol", "wrong"))

        threads = [threading.Thread(target=guess) for _ in range(2)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        # ... a third one, even with the right password, is not queued.
        final, took = LoginClient(self).login("carol", PASSWORDS["carol"])
        m = BUSY.match(final)
        self.assertTrue(m, final)
        self.assertLess(took, 0.8, "the third attempt was queued")
        self.assertGreaterEqual(int(m.group(1)), 2)
        self.assertLessEqual(int(m.group(1)), 8)
        for t in threads:
            t.join(30)
        self.assertEqual([r[0] for r in results], ["ERR Invalid password."] * 2)
        # Other accounts of the address were never refused meanwhile.
        self.assertEqual(LoginClient(self).login("frank", PASSWORDS["frank"])[0], "OK LOGIN completed")

    def test_a_success_starts_afresh(self):
        c = LoginClient(self)
        self.assertEqual(c.login("dave", "wrong")[0], "ERR Invalid password.")
        final, took = c.login("dave", PASSWORDS["dave"])
        self.assertEqual(final, "OK LOGIN completed")
        self.assertGreaterEqual(took, 0.9)
        final, took = LoginClient(self).login("dave", "typo")
        self.assertEqual(final, "ERR Invalid password.")
        self.assertLess(took, 0.8, "the delay outlived the right password")


class ApiLoginDelay(harness.DaemonTestCase):
    ACCOUNTS = ACCOUNTS
    CONFIG = {"PAM": "off", "anonymousUse": "off"}

    def test_too_many_at_once_is_429_with_retry_after(self):
        port = self.daemon.port
        for _ in range(2):
            self.assertEqual(api_login(port, "erin", "wrong")[0], 401)
        results = []

        def guess():
            results.append(api_login(port, "erin", "wrong")[0])

        threads = [threading.Thread(target=guess) for _ in range(2)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        status, headers, data, took = api_login(port, "erin", PASSWORDS["erin"])
        self.assertEqual(status, 429, data)
        self.assertLess(took, 0.8)
        m = BUSY.match("ERR " + data["error"])
        self.assertTrue(m, data)
        self.assertEqual(headers.get("retry-after"), m.group(1))
        self.assertNotIn("set-cookie", headers)
        for t in threads:
            t.join(30)
        self.assertEqual(results, [401, 401])


class ForwardedAddresses(harness.DaemonTestCase):
    """Behind a proxy on 127.0.0.1, each browser has its own delay."""
    ACCOUNTS = ACCOUNTS
    CONFIG = {"PAM": "off", "anonymousUse": "off", "trustedProxies": "127.0.0.1"}

    def fail_twice(self, user, headers, source=None):
        port = self.daemon.port
        self.assertEqual(api_login(port, user, "wrong", headers, source)[0], 401)
        status, _, _, took = api_login(port, user, "wrong", headers, source)
        self.assertEqual(status, 401)
        self.assertGreaterEqual(took, 0.9, "the second guess was answered at once")

    def test_the_trusted_proxy_names_the_browser(self):
        port = self.daemon.port
        self.fail_twice("alice", {"X-Forwarded-For": "203.0.113.5"})
        # Another browser behind the proxy logs in at once ...
        status, _, _, took = api_login(port, "alice", PASSWORDS["alice"], {"X-Forwarded-For": "203.0.113.6"})
        self.assertEqual(status, 200)
        self.assertLess(took, 0.8, "a browser behind the proxy waited for another one")
        # ... also when it sends a forged entry of its own in front.
        status, _, _, took = api_login(port, "alice", PASSWORDS["alice"],
                                       {"X-Forwarded-For": "203.0.113.5, 203.0.113.7"})
        self.assertEqual(status, 200)
        self.assertLess(took, 0.8)
        # The guessing browser still waits, whatever it puts in front.
        status, _, _, took = api_login(port, "alice", "wrong",
                                       {"X-Forwarded-For": "198.51.100.9, 203.0.113.5"})
        self.assertEqual(status, 401)
        self.assertGreaterEqual(took, 1.0)
        self.assertIn("browser session of alice from 203.0.113.6 (through 127.0.0.1)", self.daemon.output())

    def test_a_peer_that_is_no_proxy_is_not_believed(self):
        if not have_second_loopback():
            self.skipTest("no second loopback source address")
        self.fail_twice("bob", {"X-Forwarded-For": "203.0.113.20"}, source="127.0.0.2")
        status, _, _, took = api_login(self.daemon.port, "bob", PASSWORDS["bob"],
                                       {"X-Forwarded-For": "203.0.113.21", "Forwarded": "for=203.0.113.21"},
                                       source="127.0.0.2")
        self.assertEqual(status, 200)
        self.assertGreaterEqual(took, 1.2, "a made-up forwarded address escaped the delay")


class NoTrustedProxy(harness.DaemonTestCase):
    ACCOUNTS = ACCOUNTS
    CONFIG = {"PAM": "off", "anonymousUse": "off"}

    def test_forwarding_headers_are_ignored_by_default(self):
        port = self.daemon.port
        self.assertEqual(api_login(port, "carol", "wrong", {"X-Forwarded-For": "203.0.113.30"})[0], 401)
        status, _, _, took = api_login(port, "carol", PASSWORDS["carol"], {"X-Forwarded-For": "203.0.113.31"})
        self.assertEqual(status, 200)
        self.assertGreaterEqual(took, 0.9, "a forwarding header was believed without a trusted proxy")


class CrossOriginPosts(harness.DaemonTestCase):
    """The login CSRF: a page elsewhere auto-posts a text/plain form whose
    body is JSON; the browser adds the victim's cookies and its Origin."""
    ACCOUNTS = ACCOUNTS
    CONFIG = {"PAM": "off", "anonymousUse": "off"}

    def attack(self, content_type, extra):
        headers = {"Content-Type": content_type}
        headers.update(extra)
        return api_login(self.daemon.port, "alice", PASSWORDS["alice"], headers)

    def test_the_text_plain_auto_post_logs_nobody_in(self):
        own = "http://%s:%d" % (harness.HOST, self.daemon.port)
        cases = [
            ("text/plain", {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}, 403),
            ("text/plain", {"Origin": "http://evil.example"}, 403),  # a browser without Sec-Fetch
            ("text/plain", {"Origin": "null"}, 403),  # from a sandboxed frame
            ("application/json", {"Origin": "http://evil.example"}, 403),
            ("application/json", {"Sec-Fetch-Site": "same-site"}, 403),
            ("text/plain", {"Origin": own, "Sec-Fetch-Site": "same-origin"}, 415),
            ("application/x-www-form-urlencoded", {}, 415),
        ]
        for content_type, extra, status in cases:
            with self.subTest(content_type=content_type, extra=extra):
                got, headers, data, _ = self.attack(content_type, extra)
                self.assertEqual(got, status, data)
                self.assertNotIn("set-cookie", headers)
        self.assertNotIn("browser session of alice", self.daemon.output())
        # The station's own page, and a program without an Origin, log in.
        for extra in ({"Origin": own, "Sec-Fetch-Site": "same-origin"}, {"Origin": own}, {}):
            with self.subTest(extra=extra):
                got, headers, data, _ = self.attack("application/json", extra)
                self.assertEqual(got, 200, data)
                self.assertIn("set-cookie", headers)

    def test_every_post_needs_json_from_the_own_origin(self):
        a = apitools.Api(self.daemon.port)
        self.assertEqual(a.login("frank", PASSWORDS["frank"]).status, 200)
        self.addCleanup(a.request, "POST", "/api/logout")
        for target, body in (("/api/jobs", {"kind": "data"}), ("/api/logout", None),
                             ("/api/projects/load", {"name": "x"})):
            with self.subTest(target=target):
                r = a.request("POST", target, body, headers={"Origin": "http://evil.example"})
                self.assertEqual(r.status, 403, r)
                r = a.request("POST", target, body, headers={"Content-Type": "text/plain"})
                self.assertEqual(r.status, 415, r)
        self.assertEqual(a.request("GET", "/api/jobs").json["jobs"], [], "a job was made")
        self.assertEqual(a.request("GET", "/api/session").status, 200, "the logout went through")


class ApiAnswersCarryTheCSP(harness.DaemonTestCase):
    ACCOUNTS = ACCOUNTS
    CONFIG = {"PAM": "off", "anonymousUse": "off"}

    def test_login_refusals_and_the_event_stream(self):
        port = self.daemon.port
        a = apitools.Api(port)
        answers = {"login": a.login("bob", PASSWORDS["bob"]),
                   "401": apitools.Api(port).request("GET", "/api/session"),
                   "404": a.request("GET", "/api/nothing"),
                   "403": a.request("POST", "/api/jobs", {"kind": "data"}, csrf=False),
                   "session": a.request("GET", "/api/session")}
        self.addCleanup(a.request, "POST", "/api/logout")
        for name, r in answers.items():
            with self.subTest(answer=name):
                self.assertEqual(r.header("Content-Security-Policy"), webtools.CSP, r)
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        job = a.new_job("data")
        s = socket.create_connection((harness.HOST, port), timeout=30)
        try:
            s.sendall(("GET /api/jobs/%s/events HTTP/1.1\r\nHost: x\r\nCookie: vdsid=%s\r\n\r\n"
                       % (job, a.cookie)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                piece = s.recv(4096)
                if not piece:
                    break
                head += piece
        finally:
            s.close()
        lines = head.split(b"\r\n\r\n")[0].decode().split("\r\n")
        self.assertIn(" 200 ", lines[0])
        self.assertIn("Content-Security-Policy: " + webtools.CSP, lines)


if __name__ == "__main__":
    unittest.main()
