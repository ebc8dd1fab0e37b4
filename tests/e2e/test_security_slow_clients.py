"""Clients that hold the daemon's places without using them.

Idle protocol connections are closed after idleTimeout seconds, so they
cannot keep maxOpenConnections filled; a client that stops reading while
its image is streamed is given up after the send time-out, so its session
place becomes free; browser connections beyond the daemon's limit are
answered "503 Service Unavailable" instead of taking every descriptor.
"""

import os
import socket
import time
import unittest

import burnenv
import harness
from harness import greeted

MISSING = burnenv.missing_programs()


class IdleConnections(unittest.TestCase):
    def test_idle_clients_are_closed_and_their_places_freed(self):
        config = {"anonymousUse": "on", "idleTimeout": "2", "maxOpenConnections": "2"}
        with harness.Daemon(config=config) as d:
            idle = []
            for _ in range(2):
                c, final = greeted(d)
                if harness.CONFIG_ERROR.match(final):
                    self.skipTest("configuration error: %s" % d.config_error())
                self.assertEqual(final, "OK connected")
                idle.append(c)
            c, final = greeted(d)
            self.assertEqual(final, "ERR 2 users (the maximum) are already connected")
            c.close()
            for c in idle:
                self.assertTrue(c.at_end(timeout=10), "an idle client stayed connected")
                c.close()
            self.assertIn("no command for 2 seconds, closing", d.output())
            # The places are free again.
            deadline = time.time() + 10
            final = None
            while time.time() < deadline and final != "OK connected":
                c, final = greeted(d)
                c.close()
                time.sleep(0.2)
            self.assertEqual(final, "OK connected")

    def test_a_client_that_sends_commands_is_not_idle(self):
        config = {"anonymousUse": "on", "idleTimeout": "2"}
        with harness.Daemon(config=config) as d:
            c, final = greeted(d)
            if harness.CONFIG_ERROR.match(final):
                self.skipTest("configuration error: %s" % d.config_error())
            for _ in range(4):
                time.sleep(1)
                self.assertTrue(c.command("getVersion")[1].startswith(("OK", "ERR")))
            c.close()


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class NonReadingClient(unittest.TestCase):
    def test_a_client_that_stops_reading_the_image_loses_its_session_place(self):
        inst = burnenv.Installation(drives=("--writer", "cd"))
        self.addCleanup(inst.remove)
        config = {"anonymousUse": "on", "maxOpenSessions": "1"}
        d = harness.Daemon(config=dict({"dvd+rw-mediainfoPath": os.path.join(
            inst.bin, "dvd+rw-mediainfo-dummy")}, **config),
            env=dict(inst.env(), VIDivovadSendTimeout="2")).start()
        self.addCleanup(d.stop)
        slow, final = greeted(d)
        self.addCleanup(slow.close)
        if harness.CONFIG_ERROR.match(final):
            self.skipTest("configuration error: %s" % d.config_error())
        # A small receive buffer, so the daemon's writes block soon.
        slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.assertEqual(slow.command("newSession")[1], "OK ")
        data = os.urandom(16 << 20)
        slow.send("putFile big.bin %d 644 1100000000\n" % len(data))
        slow.send(data)
        self.assertEqual(slow.read_reply(timeout=60)[1], "OK file stored")
        slow.send("createImage\n")
        # ... and never reads again. Another client gets the session place.
        other, final = greeted(d)
        self.addCleanup(other.close)
        self.assertEqual(final, "OK connected")
        started = time.time()
        _, final = other.command("newSession", timeout=60)
        self.assertEqual(final, "OK ", d.output()[-3000:])
        self.assertLess(time.time() - started, 30)
        self.assertIn("the client accepts no data, closing", d.output())


class BrowserConnectionLimit(unittest.TestCase):
    def test_browsers_beyond_the_limit_get_503(self):
        with harness.Daemon(env={"VIDivovadMaxHttpConnections": "3"}) as d:
            with open(d.path("http", "index.html"), "w") as f:
                f.write("<html>hello</html>")
            slow = []
            for _ in range(3):
                s = socket.create_connection((harness.HOST, d.port), timeout=10)
                s.sendall(b"GET /index.html HTTP/1.0\r\n")  # and never the end of the head
                slow.append(s)
            time.sleep(0.5)
            s = socket.create_connection((harness.HOST, d.port), timeout=10)
            s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
            answer = s.recv(4096).decode("latin-1")
            s.close()
            self.assertTrue(answer.startswith("HTTP/1.0 503 Service Unavailable"), answer)
            for s in slow:
                s.close()
            # Places are given back: a browser is served again.
            deadline = time.time() + 10
            answer = ""
            while time.time() < deadline and " 200 " not in answer.split("\r\n")[0]:
                s = socket.create_connection((harness.HOST, d.port), timeout=10)
                s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
                answer = s.recv(4096).decode("latin-1")
                s.close()
                time.sleep(0.2)
            self.assertIn("hello", answer)

    def test_protocol_sessions_opened_with_zktp_hold_no_browser_place(self):
        with harness.Daemon(env={"VIDivovadMaxHttpConnections": "2"}) as d:
            with open(d.path("http", "index.html"), "w") as f:
                f.write("<html>hello</html>")
            sessions = []
            for _ in range(3):
                c = harness.Client(d.port, zktp=True)
                self.addCleanup(c.close)
                self.assertIn("OK", c.greeting()[-1])
                sessions.append(c)
            # Three sessions stay open; a browser is still served.
            s = socket.create_connection((harness.HOST, d.port), timeout=10)
            s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
            answer = b""
            while True:
                more = s.recv(4096)
                if not more:
                    break
                answer += more
            s.close()
            self.assertIn(b" 200 ", answer.split(b"\r\n")[0], answer[:300])
            self.assertIn(b"hello", answer)


if __name__ == "__main__":
    unittest.main()
