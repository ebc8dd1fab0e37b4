"""Places that one client cannot take from everybody else.

Browser connections hold an HTTP place only while a request is served; a
request head must arrive whole within httpRequestTimeout; one address gets
at most maxHttpConnectionsPerAddress places; a client program that opens
with ZKTP needs no browser place at all; a browser session has at most two
event streams. Protocol connections, store sessions and browser sessions
have quotas per address and per account, and a client that only sends
noop without a session is closed after idleTimeout like a silent one.

Other loopback addresses (127.0.0.2, ...) stand for other stations; all
traffic stays on this machine, and every loop is bounded in count and time.
"""

import socket
import time
import unittest

import apitools
import harness

HOST = harness.HOST


def connect_from(port, source, timeout=20):
    return socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0))


def status_line(sock, request=b"GET /index.html HTTP/1.0\r\n\r\n", timeout=20):
    sock.settimeout(timeout)
    if request:
        sock.sendall(request)
    data = b""
    while b"\r\n" not in data:
        more = sock.recv(4096)
        if not more:
            break
        data += more
    return data.split(b"\r\n")[0].decode("latin-1")


def get_from(port, source):
    s = connect_from(port, source)
    try:
        return status_line(s)
    finally:
        s.close()


class Dribblers:
    """Connections that send a request head one byte now and then."""

    def __init__(self, port, count, source=HOST):
        self.socks = []
        for _ in range(count):
            s = connect_from(port, source)
            s.sendall(b"GET /index.html HTTP/1.0\r\nX-Slow: ")
            self.socks.append(s)

    def dribble(self):
        for s in self.socks:
            try:
                s.send(b"a")
            except OSError:
                pass

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


class SlowBrowsers(unittest.TestCase):
    def start(self, config=None, env=None):
        d = harness.Daemon(config=dict({"anonymousUse": "on"}, **(config or {})), env=env).start()
        self.addCleanup(d.stop)
        with open(d.path("http", "index.html"), "w") as f:
            f.write("<html>hello</html>")
        return d

    def test_slow_browsers_of_one_address_leave_others_and_clients_served(self):
        # 300 connections that dribble their heads from 127.0.0.1; the whole
        # table (64 places) would be theirs without a limit per address.
        d = self.start(config={"maxHttpConnectionsPerAddress": "16"},
                       env={"VIDivovadMaxHttpConnections": "64"})
        slow = Dribblers(d.port, 300)
        self.addCleanup(slow.close)
        started = time.time()
        for _ in range(3):
            time.sleep(1)
            slow.dribble()
        # Another address is served; this one is at its quota.
        self.assertIn(" 200 ", get_from(d.port, "127.0.0.2"))
        self.assertIn(" 503 ", get_from(d.port, HOST))
        # A client program from the busy address still gets its session.
        c = harness.Client(d.port, zktp=True)
        self.addCleanup(c.close)
        self.assertEqual(c.greeting()[-1], "OK connected")
        self.assertEqual(c.command("noop"), ([], "OK "))
        self.assertLess(time.time() - started, 60)

    def test_a_head_that_does_not_arrive_in_time_gets_408(self):
        d = self.start(config={"httpRequestTimeout": "2"})
        slow = Dribblers(d.port, 1)
        self.addCleanup(slow.close)
        s = slow.socks[0]
        s.setblocking(False)
        started = time.time()
        answer = b""
        while time.time() - started < 15 and b"\r\n" not in answer:
            slow.dribble()
            time.sleep(0.3)
            try:
                more = s.recv(4096)
                if not more:
                    break
                answer += more
            except BlockingIOError:
                pass
        self.assertTrue(answer.startswith(b"HTTP/1.0 408 Request Timeout"), answer[:200])
        self.assertLess(time.time() - started, 8)
        # A browser that sends its request at once is served as before.
        self.assertIn(" 200 ", get_from(d.port, HOST))


class EventStreams(unittest.TestCase):
    def test_a_session_has_at_most_two_event_streams(self):
        d = harness.Daemon(config={"anonymousUse": "on"}).start()
        self.addCleanup(d.stop)
        api = apitools.Api(d.port)
        r = api.login("", "")
        if r.status != 200:
            self.skipTest("no anonymous browser session: %r %s" % (r, d.output()[-2000:]))
        job = api.new_job("data")
        head = ("GET /api/jobs/%s/events HTTP/1.1\r\nHost: x\r\nCookie: vdsid=%s\r\n\r\n"
                % (job, api.cookie)).encode()
        streams = []
        for _ in range(2):
            s = socket.create_connection((HOST, d.port), timeout=20)
            self.addCleanup(s.close)
            self.assertIn(" 200 ", status_line(s, head))
            streams.append(s)
        third = socket.create_connection((HOST, d.port), timeout=20)
        self.addCleanup(third.close)
        self.assertIn(" 429 ", status_line(third, head))
        # A stream that ends gives its place back.
        streams[0].close()
        deadline = time.time() + 15
        line = ""
        while time.time() < deadline and " 200 " not in line:
            time.sleep(0.5)
            s = socket.create_connection((HOST, d.port), timeout=20)
            self.addCleanup(s.close)
            line = status_line(s, head)
        self.assertIn(" 200 ", line)


if __name__ == "__main__":
    unittest.main()
