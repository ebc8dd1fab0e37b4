"""The administrator ends a client connection or a browser session from the
jobs view's connections page, with the editor password, and the help of
"Reload config pending" names who holds the reload back and links there."""

import re
import time
import unittest

import apitools
import harness
import webtools

PASSWORD = "admin-end-secret-7"
ACCOUNTS = "alice:%s:alice@example.org\n" % harness.salted_hash(PASSWORD)


class EndFromTheJobsView(unittest.TestCase):
    def setUp(self):
        self.daemon = webtools.WebDaemon(config={"anonymousUse": "on",
                                                 "maxMBytesPerSession": "800"},
                                         accounts=ACCOUNTS, status_port=False)
        self.addCleanup(self.daemon.stop)
        self.daemon.start()

    def page(self, target):
        status, _, body = webtools.get(self.daemon.port, target)
        self.assertIn(" 200 ", status, target)
        return body.decode("utf-8")

    def end(self, key, password):
        status, _, body = webtools.post(self.daemon.port, "/connections.html",
                                        [("end", key), ("password", password)])
        return status, body.decode("utf-8")

    def per_project(self):
        return webtools.parse_page(self.page("/status.html")).tables["store"][0][1]

    def test_ending_the_holders_lets_the_reload_through(self):
        client = self.daemon.client()
        self.addCleanup(client.close)
        final = client.greeting()[1]
        if harness.CONFIG_ERROR.match(final):
            self.skipTest("configuration error: %s" % self.daemon.config_error())
        self.assertEqual(client.command("setProtocol 4")[1], "OK ")
        self.assertEqual(client.command("login alice %s" % PASSWORD)[1], "OK LOGIN completed")
        browser = apitools.Api(self.daemon.port)
        self.assertEqual(browser.login("", "").status, 200)
        job = browser.new_job("data")
        self.assertEqual(browser.put_file(job, "a.txt", b"hello").status, 201)
        idle = apitools.Api(self.daemon.port)
        self.assertEqual(idle.login("alice", PASSWORD).status, 200)

        jobs = self.page("/jobs.html")
        rows = webtools.parse_page(jobs).tables["live"]
        self.assertEqual([r[1:] for r in rows[1:]],
                         [["client", "alice@127.0.0.1", "", "holds"],
                          ["browser session", "anonymous@127.0.0.1", "open", "holds"],
                          ["browser session", "alice@127.0.0.1", "", ""]], rows)
        client_key, browser_key = rows[1][0], rows[2][0]
        self.assertRegex(client_key, r"^c\d+$")
        self.assertRegex(browser_key, r"^b\d+$")
        self.assertIn('href="/connections.html"', jobs)

        # A saved setting waits for the client and the browser's job.
        page = self.page("/config/cache.html")
        fields = webtools.form_fields(page, overrides={"password": self.daemon.password(),
                                                       "maxMBytesPerSession": "500"})
        self.assertIn(" 200 ", webtools.post(self.daemon.port, "/config/cache.html", fields)[0])
        time.sleep(1)
        self.assertEqual(self.per_project(), "800 MB per project")
        help_page = self.page("/config/error/help.html")
        self.assertIn("Reload config pending", self.page("/status.html"))
        held = re.search(r"Held by: ([^<]*)\.", help_page)
        self.assertIsNotNone(held, help_page)
        self.assertEqual(held.group(1), "%s alice@127.0.0.1, %s anonymous@127.0.0.1"
                         % (client_key, browser_key))
        self.assertIn('href="/connections.html"', help_page)

        # A wrong password ends nothing.
        status, body = self.end(client_key, "WRONGPASS")
        self.assertIn(" 403 ", status)
        self.assertIn("Invalid password", body)
        self.assertEqual(client.command("noop")[1], "OK ")
        self.assertNotIn(PASSWORD, self.daemon.output())

        password = self.daemon.password()
        status, body = self.end(client_key, password)
        self.assertIn(" 200 ", status)
        self.assertIn("Ended", body)
        self.assertTrue(client.at_end(timeout=10), "the client's connection stayed")
        status, _ = self.end(browser_key, password)
        self.assertIn(" 200 ", status)
        self.assertEqual(browser.request("GET", "/api/session").status, 401)
        # The one that held nothing goes on; the reload went through.
        self.assertEqual(idle.request("GET", "/api/session").status, 200)
        deadline = time.time() + 5
        while time.time() < deadline and self.per_project() != "500 MB per project":
            time.sleep(0.1)
        self.assertEqual(self.per_project(), "500 MB per project")
        self.assertIn("ended by the administrator", self.daemon.output())
        # Gone is gone.
        status, body = self.end(client_key, password)
        self.assertIn(" 404 ", status)
        self.assertIn("No such connection", body)
        self.assertNotIn(password, self.daemon.output())


if __name__ == "__main__":
    unittest.main()
