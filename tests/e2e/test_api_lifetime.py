"""Browser sessions own their lifetime: a login is a cookie and holds no
protocol connection place nor a spool slot; a job takes them at its first
upload and gives them back when its page went away for the grace time, at
logout or at the idle time-out. Browser sessions have a limit of their own,
a full browser table refuses no protocol client, and a saved setting does
not wait for browser sessions that store nothing."""

import os
import re
import socket
import time
import unittest

import apitools
import harness
import webtools

PASSWORD = "lifetime-secret-42"
ACCOUNTS = "alice:%s:alice@example.org\n" % harness.salted_hash(PASSWORD)


def status_page(daemon):
    status, _, body = webtools.get(daemon.port, "/status.html")
    assert status == "HTTP/1.0 200 OK", status
    return webtools.parse_page(body.decode("utf-8"))


def open_projects(daemon):
    """The open spool sessions as the status page counts them."""
    for row in status_page(daemon).tables["connections"]:
        if row[0] == "Projects":
            return int(row[1])
    raise AssertionError("no Projects row")


def per_project(daemon):
    return status_page(daemon).tables["store"][0][1]


def greet(daemon):
    c = daemon.client()
    final = c.greeting()[1]
    if harness.CONFIG_ERROR.match(final):
        c.close()
        raise unittest.SkipTest("configuration error: %s" % daemon.config_error())
    return c, final


class ClosedTabs(unittest.TestCase):
    CONFIG = {"anonymousUse": "on", "maxOpenConnections": "3",
              "maxBrowserSessionsPerAddress": "0", "maxBrowserSessionsPerUser": "0",
              "maxMBytesPerSession": "800"}

    def setUp(self):
        self.daemon = webtools.WebDaemon(config=self.CONFIG, accounts=ACCOUNTS,
                                         status_port=False)
        self.addCleanup(self.daemon.stop)
        self.daemon.start()

    def test_fifty_closed_tabs_refuse_no_client_and_a_save_is_active_at_once(self):
        tabs = []
        for i in range(50):
            api = apitools.Api(self.daemon.port)
            r = api.login("alice", PASSWORD) if i % 10 == 0 else api.login("", "")
            self.assertEqual(r.status, 200, (i, r))
            tabs.append(api)
        # Every tab is closed without a logout; the clients get every place.
        clients = []
        for _ in range(3):
            c, final = greet(self.daemon)
            self.addCleanup(c.close)
            self.assertEqual(final, "OK connected")
            clients.append(c)
        c, final = greet(self.daemon)
        self.addCleanup(c.close)
        self.assertEqual(final, "ERR 3 users (the maximum) are already connected")
        for c in clients:
            self.assertEqual(c.command("quit")[1][:3], "OK ")
            c.close()
        deadline = time.time() + 10
        while time.time() < deadline and "0" != status_page(self.daemon).tables["connections"][1][1]:
            time.sleep(0.2)

        # A setting saved now is active within 5 s: nobody holds the reload.
        page = webtools.get(self.daemon.port, "/config/cache.html")[2].decode("utf-8")
        fields = webtools.form_fields(page, overrides={"password": self.daemon.password(),
                                                       "maxMBytesPerSession": "500"})
        saved = time.time()
        status, _, _ = webtools.post(self.daemon.port, "/config/cache.html", fields)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        while time.time() - saved < 5 and per_project(self.daemon) != "500 MB per project":
            time.sleep(0.1)
        self.assertEqual(per_project(self.daemon), "500 MB per project")
        self.assertNotIn("Reload config pending", webtools.get(self.daemon.port, "/status.html")[2]
                         .decode("utf-8"))
        # The logins outlived the reload.
        for api in tabs[:5]:
            self.assertEqual(api.request("GET", "/api/session").status, 200)

    def test_browser_table_has_its_own_limit(self):
        self.daemon.stop()
        self.daemon = webtools.WebDaemon(config=dict(self.CONFIG, maxBrowserSessions="4"),
                                         accounts=ACCOUNTS, status_port=False)
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        for i in range(4):
            self.assertEqual(apitools.Api(self.daemon.port).login("", "").status, 200, i)
        r = apitools.Api(self.daemon.port).login("alice", PASSWORD)
        self.assertEqual(r.status, 503, r)
        self.assertEqual(r.json["error"], "4 browser sessions (the maximum) are open")
        # The full table takes nothing from protocol clients.
        c, final = greet(self.daemon)
        self.addCleanup(c.close)
        self.assertEqual(final, "OK connected")


class PlacesOfAJob(unittest.TestCase):
    """A job holds a spool slot from its first upload until its page went
    away for the grace time (2 s here) or the logout."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon(config={"anonymousUse": "on", "maxOpenSessions": "1",
                                                "maxOpenConnections": "2"},
                                        accounts=ACCOUNTS, status_port=False)
        cls.daemon.extra_env["VIDivovadBrowserGrace"] = "2"
        cls.daemon.start_for(cls)

    def wait_projects(self, n, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline and open_projects(self.daemon) != n:
            time.sleep(0.2)
        return open_projects(self.daemon)

    def test_a_job_without_upload_holds_no_slot(self):
        api = apitools.Api(self.daemon.port)
        self.assertEqual(api.login("alice", PASSWORD).status, 200)
        api.new_job("data")
        self.assertEqual(open_projects(self.daemon), 0)
        c, final = greet(self.daemon)
        self.addCleanup(c.close)
        self.assertEqual(final, "OK connected")
        self.assertEqual(c.command("newSession", timeout=10)[1], "OK ")
        c.command("quit")
        c.close()
        self.assertEqual(self.wait_projects(0), 0)
        self.assertEqual(api.request("POST", "/api/logout", {}).status, 200)

    def test_a_page_gone_for_the_grace_time_gives_the_slot_back(self):
        api = apitools.Api(self.daemon.port)
        self.assertEqual(api.login("", "").status, 200)
        job = api.new_job("data")
        r = api.put_file(job, "a.txt", b"hello")
        self.assertEqual(r.status, 201, r)
        self.assertEqual(open_projects(self.daemon), 1)
        # The page watches its job, then its tab is closed.
        s = socket.create_connection((apitools.HOST, self.daemon.port), timeout=10)
        s.sendall(("GET /api/jobs/%s/events HTTP/1.1\r\nHost: x\r\nCookie: vdsid=%s\r\n\r\n"
                   % (job, api.cookie)).encode())
        self.assertIn(b" 200 ", s.recv(4096))
        s.close()
        started = time.time()
        self.assertEqual(self.wait_projects(0), 0)
        self.assertLess(time.time() - started, 8)
        self.assertEqual(api.request("GET", "/api/session").status, 401)
        self.assertEqual(api.request("GET", "/api/jobs/%s" % job).status, 401)
        self.assertIn("the page went away", self.daemon.output())

    def test_logout_gives_the_slot_back_and_a_new_job_the_old_one(self):
        api = apitools.Api(self.daemon.port)
        self.assertEqual(api.login("alice", PASSWORD).status, 200)
        first = api.new_job("data")
        self.assertEqual(api.put_file(first, "a.txt", b"one").status, 201)
        self.assertEqual(open_projects(self.daemon), 1)
        # A new job ends the old one's store session before it takes one.
        second = api.new_job("data")
        self.assertEqual(self.wait_projects(0), 0)
        self.assertEqual(api.request("GET", "/api/jobs/%s" % first).json["state"], "closed")
        self.assertEqual(api.put_file(second, "b.txt", b"two").status, 201)
        self.assertEqual(self.wait_projects(1), 1)
        self.assertEqual(api.request("POST", "/api/logout", {}).status, 200)
        self.assertEqual(self.wait_projects(0), 0)


if __name__ == "__main__":
    unittest.main()
