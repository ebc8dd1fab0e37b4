"""Every refusal of the browser API, against the real daemon: bad JSON,
missing and wrongly typed fields, names that would leave the session,
bodies longer or shorter than their Content-Length, a missing CSRF token,
another user's cookie, the store's limit, and wrong passwords (delayed,
never logged)."""

import os
import socket
import time
import unittest

import apitools
import harness

PASSWORD = "err0r-pass"
ACCOUNTS = "alice:%s:alice@example.org\nbob:%s:bob@example.org\n" % (
    harness.salted_hash(PASSWORD), harness.salted_hash(PASSWORD))


def spool_files(daemon, name):
    """Paths below the spool whose last component is `name`."""
    found = []
    for root, dirs, files in os.walk(daemon.path("spool")):
        found += [os.path.join(root, f) for f in files + dirs if f == name]
    return found


class ApiErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = harness.Daemon(config={"maxMBytesPerSession": "2", "maxCopies": "2",
                                            "audioCDSupport": "on"}, accounts=ACCOUNTS).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.alice = apitools.Api(self.daemon.port)
        self.assertEqual(self.alice.login("alice", PASSWORD).status, 200)
        # Each browser session is a connection of the station's limit.
        self.addCleanup(self.alice.request, "POST", "/api/logout")

    def raw(self, head, body=b"", shutdown=True):
        return apitools.raw_exchange(self.daemon.port, head.encode() + b"\r\n" + body, shutdown=shutdown)

    def head(self, method, target, api, *lines):
        return "\r\n".join(["%s %s HTTP/1.1" % (method, target), "Host: x",
                            "Cookie: vdsid=%s" % api.cookie, "X-CSRF-Token: %s" % api.csrf] +
                           list(lines)) + "\r\n"

    def test_requests_without_a_session_or_endpoint(self):
        anon = apitools.Api(self.daemon.port)
        cases = [
            ("GET", "/api/session", None, {}, 401),
            ("POST", "/api/jobs", {"kind": "data"}, {"Cookie": "vdsid=" + "0" * 32}, 401),
            ("GET", "/api/jobs", None, {"Cookie": "vdsid="}, 401),
            ("GET", "/api/nothing", None, {}, 404),
            ("GET", "/api/jobs/x/y/z", None, {}, 404),
            ("GET", "/api/login", None, {}, 405),
            ("DELETE", "/api/session", None, {}, 501),
        ]
        for method, target, body, headers, status in cases:
            with self.subTest(method=method, target=target):
                r = anon.request(method, target, body, headers=headers)
                self.assertEqual(r.status, status, r)
                if status != 501:
                    self.assertIn("error", r.json)

    def test_bad_bodies_and_fields(self):
        a = self.alice
        job = a.new_job("data")
        cases = [
            ("/api/login", b"{", 400, "bad JSON"),
            ("/api/login", b"[1, 2]", 400, "object"),
            ("/api/login", b"", 400, "bad JSON"),
            ("/api/login", {"password": "x"}, 400, "missing field: user"),
            ("/api/login", {"user": 5, "password": "x"}, 400, "must be a string"),
            ("/api/jobs", b'{"kind": "data",}', 400, "bad JSON"),
            ("/api/jobs", {}, 400, "missing field: kind"),
            ("/api/jobs", {"kind": "floppy"}, 400, "kind must be"),
            ("/api/jobs", {"kind": "data", "totalBytes": "many"}, 400, "whole number"),
            ("/api/jobs/%s/burn" % job, {"copies": 1.5}, 400, "whole number"),
            ("/api/jobs/%s/burn" % job, {"verify": "yes"}, 400, "true or false"),
            ("/api/jobs/%s/burn" % job, {"copies": 3}, 400, "at most 2 copies"),
            ("/api/jobs/%s/burn" % job, {"medium": "DVD-RAM"}, 400, "does not write DVD-RAM"),
            ("/api/jobs/%s/burn" % job, {"volume": "V" * 33}, 400, "32 characters"),
            ("/api/jobs/%s/burn" % job, {}, 409, "nothing to burn"),
            ("/api/jobs/%s/answer" % job, {"answer": "yes"}, 400, "missing field: id"),
            ("/api/jobs/%s/answer" % job, {"id": 1, "answer": "maybe"}, 400, "yes or no"),
            ("/api/jobs/%s/cancel" % job, None, 409, "the job is open"),
            ("/api/projects/load", {}, 400, "missing field: name"),
        ]
        for target, body, status, text in cases:
            with self.subTest(target=target, body=body):
                r = a.request("POST", target, body)
                self.assertEqual(r.status, status, r)
                self.assertIn(text, r.json["error"])

    def test_a_post_body_over_one_mebibyte_is_refused_unread(self):
        r = self.alice.request("POST", "/api/jobs", b"{" + b" " * (1 << 20) + b"}",
                               headers={"Content-Type": "application/json"})
        self.assertEqual(r.status, 413, r)

    def test_state_changes_need_the_csrf_token(self):
        a = self.alice
        job = a.new_job("data")
        for token in (None, "", a.csrf[:-1] + ("0" if a.csrf[-1] != "0" else "1")):
            headers = {} if token is None else {"X-CSRF-Token": token}
            for method, target, body in (("POST", "/api/jobs", {"kind": "data"}),
                                         ("PUT", "/api/jobs/%s/files/a.txt" % job, b"data"),
                                         ("POST", "/api/logout", None)):
                with self.subTest(token=token, target=target):
                    r = a.request(method, target, body, headers=headers, csrf=False)
                    self.assertEqual(r.status, 403, r)
        self.assertEqual(spool_files(self.daemon, "a.txt"), [])
        # Reading needs none; the session is still there.
        self.assertEqual(a.request("GET", "/api/session").status, 200)

    def test_names_that_would_leave_the_session(self):
        a = self.alice
        job = a.new_job("data")
        cases = [
            ("../escape.txt", "/../"),
            ("dir/../../escape.txt", "/../"),
            ("..", "/../"),
            ("%2Fetc%2Fescape.txt", "relative"),
            ("/etc/escape.txt", "relative"),
            ("bad%01name", "control character"),
            ("nul%00name", "percent code"),
            ("bad%zzname", "percent code"),
        ]
        for raw, text in cases:
            with self.subTest(name=raw):
                r = a.request("PUT", "/api/jobs/%s/files/%s" % (job, raw), b"out\n")
                self.assertEqual(r.status, 400, r)
                self.assertIn(text, r.json["error"])
        self.assertEqual(spool_files(self.daemon, "escape.txt"), [])
        self.assertFalse(os.path.exists(os.path.join(self.daemon.path(), "escape.txt")))
        # A name with blanks and UTF-8 is fine.
        r = a.put_file(job, "Ordner mit Leerzeichen/Grüße.txt", b"hallo\n")
        self.assertEqual(r.status, 201, r)
        (stored,) = spool_files(self.daemon, "Grüße.txt")
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), b"hallo\n")

    def test_content_length_missing_larger_or_smaller_than_the_body(self):
        a = self.alice
        job = a.new_job("data")
        target = "/api/jobs/%s/files/" % job
        status, body = self.raw(self.head("PUT", target + "none.txt", a), b"abc")
        self.assertEqual(status, 411, body)
        status, body = self.raw(self.head("PUT", target + "chunked.txt", a, "Transfer-Encoding: chunked"),
                                b"3\r\nabc\r\n0\r\n\r\n")
        self.assertEqual(status, 411, body)
        status, body = self.raw(self.head("PUT", target + "bad.txt", a, "Content-Length: 1x"), b"abc")
        self.assertEqual(status, 400, body)
        # Longer than the body: the connection ends first; nothing is kept.
        status, body = self.raw(self.head("PUT", target + "short.txt", a, "Content-Length: 1500000"),
                                b"x" * 300000)
        self.assertEqual(status, 400, body)
        self.assertIn("ended before", body["error"])
        self.assertEqual(spool_files(self.daemon, "short.txt"), [])
        # Shorter than the body: exactly Content-Length bytes are the file.
        status, body = self.raw(self.head("PUT", target + "long.txt", a, "Content-Length: 10"),
                                b"0123456789-and-more-bytes")
        self.assertEqual((status, body.get("bytes")), (201, 10), body)
        (stored,) = spool_files(self.daemon, "long.txt")
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), b"0123456789")
        # A client that asks leave to send gets it, then sends the body.
        s = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=30)
        self.addCleanup(s.close)
        s.sendall((self.head("PUT", target + "expect.txt", a, "Content-Length: 4",
                             "Expect: 100-continue") + "\r\n").encode())
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n"))
        s.sendall(b"wait")
        self.assertIn(b" 201 ", s.recv(1000).split(b"\r\n")[0])
        (stored,) = spool_files(self.daemon, "expect.txt")
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), b"wait")
        # The session goes on after each refusal.
        self.assertEqual(a.put_file(job, "after.txt", b"fine").status, 201)
        self.assertEqual(a.request("GET", "/api/jobs/%s" % job).json["files"], 3)

    def test_the_store_limit_refuses_an_upload_as_too_large(self):
        """A file beyond the session's 2 MB is refused before any of it
        reaches the store, so the session keeps its room; what fills the
        rest is taken."""
        a = self.alice
        job = a.new_job("data")
        self.assertEqual(a.put_file(job, "first.bin", b"f" * (1024 * 1024)).status, 201)
        r = a.put_file(job, "big.bin", os.urandom(1024 * 1024 + 1))
        self.assertEqual(r.status, 413, r)
        self.assertIn("session to big", r.json["error"])
        self.assertEqual(spool_files(self.daemon, "big.bin"), [])
        self.assertNotIn("putFileStart big.bin", self.daemon.output())
        self.assertEqual(a.put_file(job, "rest.bin", b"s" * (512 * 1024)).status, 201)

    def test_tracks_and_kinds(self):
        a = self.alice
        data = a.new_job("data")
        r = a.put_track(data, 1, b"RIFF", {"type": "wav"})
        self.assertEqual(r.status, 409, r)
        audio = a.new_job("audio")
        cases = [
            (2, {"type": "wav"}, 409, "track 1 comes next"),
            (1, {}, 400, "wav, mp3 or ogg"),
            (1, {"type": "flac"}, 400, "wav, mp3 or ogg"),
        ]
        for n, query, status, text in cases:
            with self.subTest(n=n, query=query):
                r = a.put_track(audio, n, b"RIFF", query)
                self.assertEqual(r.status, status, r)
                self.assertIn(text, r.json["error"])
        r = a.put_file(audio, "a.txt", b"x")
        self.assertEqual(r.status, 409, r)
        # The data job was closed by the new one: no more uploads to it.
        r = a.put_file(data, "late.txt", b"x")
        self.assertEqual(r.status, 409, r)

    def test_another_users_cookie_sees_and_touches_nothing(self):
        a = self.alice
        job = a.new_job("data")
        self.assertEqual(a.put_file(job, "mine.txt", b"alice's\n").status, 201)
        bob = apitools.Api(self.daemon.port)
        self.assertEqual(bob.login("bob", PASSWORD).status, 200)
        self.addCleanup(bob.request, "POST", "/api/logout")
        cases = [
            ("GET", "/api/jobs/%s" % job, None),
            ("GET", "/api/jobs/%s/events" % job, None),
            ("PUT", "/api/jobs/%s/files/theirs.txt" % job, b"bob's\n"),
            ("POST", "/api/jobs/%s/burn" % job, {}),
            ("POST", "/api/jobs/%s/cancel" % job, None),
            ("POST", "/api/jobs/%s/answer" % job, {"id": 1, "answer": "yes"}),
        ]
        for method, target, body in cases:
            with self.subTest(method=method, target=target):
                r = bob.request(method, target, body)
                self.assertEqual(r.status, 404, r)
        self.assertNotIn(job, [j["id"] for j in bob.request("GET", "/api/jobs").json["jobs"]])
        self.assertIn(job, [j["id"] for j in a.request("GET", "/api/jobs").json["jobs"]])
        self.assertEqual(spool_files(self.daemon, "theirs.txt"), [])
        # Alice's CSRF token is no use with Bob's cookie.
        r = bob.request("POST", "/api/jobs", {"kind": "data"}, headers={"X-CSRF-Token": a.csrf}, csrf=False)
        self.assertEqual(r.status, 403, r)

    def test_logout_ends_the_session(self):
        a = self.alice
        cookie = a.cookie
        r = a.request("POST", "/api/logout")
        self.assertEqual(r.status, 200, r)
        self.assertIn("Max-Age=0", r.header("Set-Cookie"))
        r = a.request("GET", "/api/session")
        self.assertEqual(r.status, 401, r)
        self.assertEqual(cookie, a.cookie)

    def test_session_describes_the_station(self):
        r = self.alice.request("GET", "/api/session")
        self.assertEqual(r.status, 200, r)
        s = r.json
        self.assertEqual((s["user"], s["csrf"]), ("alice", self.alice.csrf))
        self.assertEqual(s["limits"]["sessionMB"], 2)
        self.assertEqual(s["limits"]["maxCopies"], 2)
        media = {m["type"]: m["bytes"] for m in s["limits"]["media"]}
        self.assertEqual(media["CD-R"], 360000 * 2048)
        self.assertIn("audioCDSupport", s["features"])
        bob = apitools.Api(self.daemon.port)
        cookie = bob.login("bob", PASSWORD).header("Set-Cookie")
        self.addCleanup(bob.request, "POST", "/api/logout")
        parts = [p.strip() for p in cookie.split(";")]
        self.assertRegex(parts[0], r"^vdsid=[0-9a-f]{32}$")
        self.assertIn("HttpOnly", parts)
        self.assertIn("SameSite=Strict", parts)
        self.assertIn("Path=/", parts)

    def test_a_user_without_projects_gets_an_empty_list(self):
        # bob saves no project in these tests: he has no project folder.
        bob = apitools.Api(self.daemon.port)
        self.assertEqual(bob.login("bob", PASSWORD).status, 200)
        self.addCleanup(bob.request, "POST", "/api/logout")
        r = bob.request("GET", "/api/projects")
        self.assertEqual((r.status, r.json), (200, {"projects": []}), r)

    def test_projects_are_listed_and_loaded(self):
        with self.daemon.client() as c:
            c.greeting()
            c.command("setProtocol 5")
            self.assertEqual(c.command("login alice " + PASSWORD)[1], "OK LOGIN completed")
            reply = c.command("saveProject holiday")
            self.assertTrue(reply[1].startswith("OK"), reply)
            self.assertTrue(c.command("add /home/alice/Bilder%20Urlaub")[1].startswith("OK"))
            self.assertTrue(c.command("medium CD-R")[1].startswith("OK"))
            c.command("noop")
        a = self.alice
        r = a.request("GET", "/api/projects")
        self.assertEqual(r.status, 200, r)
        self.assertIn("holiday", r.json["projects"])
        r = a.request("POST", "/api/projects/load", {"name": "holiday"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json, {"name": "holiday", "lines": ["add /home/alice/Bilder Urlaub", "medium CD-R"]})
        r = a.request("POST", "/api/projects/load", {"name": "no-such-project"})
        self.assertEqual(r.status, 404, r)


class ApiLogins(unittest.TestCase):
    """Failed logins of one address wait for their turn, as on the protocol."""

    def test_wrong_passwords_are_refused_delayed_and_never_logged(self):
        with harness.Daemon(config={"anonymousUse": "off"}, accounts=ACCOUNTS) as daemon:
            a = apitools.Api(daemon.port)
            cases = [("alice", "wrong-one", "Invalid password."), ("nobody", "wrong-two", "Unknown user."),
                     ("", "", "Anonymous use is not permitted.")]
            for user, password, text in cases:
                with self.subTest(user=user):
                    r = a.login(user, password)
                    self.assertEqual((r.status, r.json["error"]), (401, text), r)
                    self.assertIsNone(r.header("Set-Cookie"))
            start = time.time()
            r = a.login("alice", "wrong-three")
            self.assertEqual(r.status, 401, r)
            self.assertGreaterEqual(time.time() - start, 0.9)
            log = daemon.output()
            for secret in ("wrong-one", "wrong-two", "wrong-three"):
                self.assertNotIn(secret, log)
            self.assertEqual(a.login("alice", PASSWORD).status, 200)
            self.assertNotIn(PASSWORD, daemon.output())


class ApiAnonymous(unittest.TestCase):
    def test_anonymous_use_where_the_station_allows_it(self):
        with harness.Daemon(config={"anonymousUse": "on"}, accounts=ACCOUNTS) as daemon:
            a = apitools.Api(daemon.port)
            r = a.login("", "")
            self.assertEqual(r.status, 200, r)
            job = a.new_job("data")
            self.assertEqual(a.put_file(job, "anon.txt", b"x").status, 201)
            # Another anonymous browser does not see this one's jobs.
            b = apitools.Api(daemon.port)
            self.assertEqual(b.login("", "").status, 200)
            self.assertEqual(b.request("GET", "/api/jobs/%s" % job).status, 404)
            self.assertEqual(b.request("GET", "/api/jobs").json["jobs"], [])


if __name__ == "__main__":
    unittest.main()
