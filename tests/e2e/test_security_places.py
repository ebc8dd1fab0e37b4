"""Places that one client cannot take from everybody else.

Browser connections hold an HTTP place only while a request is served; a
request head must arrive whole within httpRequestTimeout; one address gets
at most maxHttpConnectionsPerAddress places; a client program that opens
with ZKTP needs no browser place at all; a browser session has at most two
event streams. Protocol connections, store sessions and browser sessions
have quotas per address and per account, and a client that only sends
noop without a session is closed after idleTimeout like a silent one. A
client that reads its image a trickle at a time is given up when one block
has not gone out within the send time-out.

Other loopback addresses (127.0.0.2, ...) stand for other stations; all
traffic stays on this machine, and every loop is bounded in count and time.
"""

import http.client
import os
import json
import socket
import time
import unittest

import apitools
import burnenv
import harness

HOST = harness.HOST


def connect_from(port, source, timeout=20):
    return socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0))


class ClientFrom(harness.Client):
    """A protocol connection from a given loopback address."""

    def __init__(self, port, source, zktp=True, timeout=20):
        self.sock = connect_from(port, source, timeout)
        self.buffer = b""
        self.timeout = timeout
        if zktp:
            self.sock.sendall(b"ZKTP\n")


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


def log_in(test, c):
    test.assertEqual(c.command("setProtocol 5")[1], "OK ")
    return c.command("login alice " + PASSWORD)[1]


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


    def test_a_request_body_must_arrive_in_time_too(self):
        d = self.start(config={"httpRequestTimeout": "2"})
        body = b'{"user": "", "password": ""}'
        s = connect_from(d.port, HOST)
        self.addCleanup(s.close)
        s.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body))
        s.setblocking(False)
        started = time.time()
        answer = b""
        sent = 0
        while time.time() - started < 15 and b"\r\n" not in answer:
            if sent < len(body) - 1:  # never the last byte
                s.send(body[sent:sent + 1])
                sent += 1
            time.sleep(0.3)
            try:
                more = s.recv(4096)
                if not more:
                    break
                answer += more
            except BlockingIOError:
                pass
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
        self.assertLess(time.time() - started, 8)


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


PASSWORD = "pl4ces-pass"
ACCOUNTS = "alice:%s:alice@example.org\n" % harness.salted_hash(PASSWORD)


class ProtocolQuotas(unittest.TestCase):
    def start(self, **config):
        d = harness.Daemon(config=dict({"anonymousUse": "on"}, **config), accounts=ACCOUNTS).start()
        self.addCleanup(d.stop)
        return d

    def client(self, d, source=HOST):
        c = ClientFrom(d.port, source)
        self.addCleanup(c.close)
        final = c.greeting()[-1]
        if harness.CONFIG_ERROR.match(final):
            self.skipTest("configuration error: %s" % d.config_error())
        return c, final

    def test_one_address_leaves_room_for_others(self):
        d = self.start(maxOpenConnections="6", maxConnectionsPerAddress="2")
        for _ in range(2):
            self.assertEqual(self.client(d)[1], "OK connected")
        c, final = self.client(d)
        self.assertEqual(final, "ERR 2 connections from 127.0.0.1 (the maximum) are already open")
        self.assertTrue(c.at_end(timeout=10))
        for source in ("127.0.0.2", "127.0.0.3"):
            self.assertEqual(self.client(d, source)[1], "OK connected")
        # The global limit and its text stay as they were.
        self.assertEqual(self.client(d, "127.0.0.2")[1], "OK connected")
        self.assertEqual(self.client(d, "127.0.0.4")[1], "OK connected")
        self.assertEqual(self.client(d, "127.0.0.5")[1],
                         "ERR 6 users (the maximum) are already connected")

    def test_one_account_leaves_room_for_others(self):
        d = self.start(maxConnectionsPerUser="2")
        for source in ("127.0.0.2", "127.0.0.3"):
            c, _ = self.client(d, source)
            self.assertEqual(log_in(self, c), "OK LOGIN completed")
        c, _ = self.client(d, "127.0.0.4")
        self.assertEqual(log_in(self, c),
                         "ERR 2 connections of alice (the maximum) are already open")
        # The connection stays usable (anonymously here).
        self.assertEqual(c.command("noop"), ([], "OK "))

    def test_noop_without_a_session_does_not_keep_a_connection(self):
        d = self.start(idleTimeout="2")
        bare, _ = self.client(d)
        working, _ = self.client(d, "127.0.0.2")
        self.assertEqual(working.command("newSession")[1], "OK ")
        started = time.time()
        closed = False
        while time.time() - started < 12:
            time.sleep(0.5)
            try:
                bare.send("noop\n")
                lines, final = bare.read_reply(timeout=5)
            except (OSError, AssertionError):
                closed = True
                break
            if final is None:
                closed = True
                break
            self.assertEqual(working.command("noop"), ([], "OK "))
        self.assertTrue(closed, "a noop loop without a session kept its connection")
        self.assertLess(time.time() - started, 8)
        self.assertIn("no command for 2 seconds, closing", d.output())
        # noop keeps a connection with an open session.
        self.assertEqual(working.command("noop"), ([], "OK "))


class StoreQuotas(unittest.TestCase):
    def test_sessions_per_address_and_per_account(self):
        d = harness.Daemon(config={"anonymousUse": "on", "maxOpenSessions": "3",
                                   "maxSessionsPerAddress": "2", "maxSessionsPerUser": "1"},
                           accounts=ACCOUNTS).start()
        self.addCleanup(d.stop)
        clients = []

        def client(source):
            c = ClientFrom(d.port, source)
            self.addCleanup(c.close)
            final = c.greeting()[-1]
            if harness.CONFIG_ERROR.match(final):
                self.skipTest("configuration error: %s" % d.config_error())
            clients.append(c)
            return c

        for _ in range(2):
            self.assertEqual(client(HOST).command("newSession")[1], "OK ")
        started = time.time()
        # Refused at once, not queued behind its own sessions.
        self.assertEqual(client(HOST).command("newSession", timeout=10)[1],
                         "ERR 2 sessions (the maximum) are open for 127.0.0.1")
        self.assertLess(time.time() - started, 5)
        alice = client("127.0.0.2")
        self.assertEqual(log_in(self, alice), "OK LOGIN completed")
        self.assertEqual(alice.command("newSession disc1")[1], "OK ")
        again = client("127.0.0.3")
        self.assertEqual(log_in(self, again), "OK LOGIN completed")
        self.assertEqual(again.command("newSession disc2", timeout=10)[1],
                         "ERR 1 sessions (the maximum) are open for alice")
        # A session closed gives its place back to its address.
        clients[0].command("quit")
        clients[0].close()
        deadline = time.time() + 10
        final = None
        while time.time() < deadline and final != "OK ":
            time.sleep(0.3)
            final = clients[2].command("newSession", timeout=10)[1]
        self.assertEqual(final, "OK ")


def api_login(port, source, user="", password=""):
    c = http.client.HTTPConnection(HOST, port, timeout=30, source_address=(source, 0))
    try:
        c.request("POST", "/api/login", body=json.dumps({"user": user, "password": password}),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        c.close()


class BrowserQuotas(unittest.TestCase):
    def test_browser_sessions_per_address_and_per_account(self):
        d = harness.Daemon(config={"anonymousUse": "on", "maxBrowserSessionsPerAddress": "2",
                                   "maxBrowserSessionsPerUser": "2"},
                           accounts=ACCOUNTS).start()
        self.addCleanup(d.stop)
        status, body = api_login(d.port, HOST)
        if status != 200:
            self.skipTest("no anonymous browser session: %s %s" % (status, body))
        self.assertEqual(api_login(d.port, HOST)[0], 200)
        status, body = api_login(d.port, HOST)
        self.assertEqual(status, 503, body)
        self.assertIn("2 browser sessions (the maximum) are open for 127.0.0.1", body)
        self.assertEqual(api_login(d.port, "127.0.0.2")[0], 200)
        for source in ("127.0.0.3", "127.0.0.4"):
            self.assertEqual(api_login(d.port, source, "alice", PASSWORD)[0], 200)
        status, body = api_login(d.port, "127.0.0.5", "alice", PASSWORD)
        self.assertEqual(status, 503, body)
        self.assertIn("2 browser sessions (the maximum) are open for alice", body)
        # A wrong password from anywhere is refused as ever, not counted.
        self.assertEqual(api_login(d.port, "127.0.0.6", "alice", "wrong")[0], 401)


MISSING = burnenv.missing_programs()


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class TrickleReader(unittest.TestCase):
    def test_a_client_that_reads_a_trickle_is_given_up_after_the_send_time_out(self):
        # The image goes out in blocks of about 1 MB; this client takes 2 KB
        # every 50 ms, so each block would take half a minute.
        inst = burnenv.Installation(drives=("--writer", "cd"))
        self.addCleanup(inst.remove)
        d = harness.Daemon(config={"anonymousUse": "on", "dvd+rw-mediainfoPath": os.path.join(
            inst.bin, "dvd+rw-mediainfo-dummy")},
            env=dict(inst.env(), VIDivovadSendTimeout="2")).start()
        self.addCleanup(d.stop)
        c = harness.Client(d.port, zktp=True)
        self.addCleanup(c.close)
        final = c.greeting()[-1]
        if harness.CONFIG_ERROR.match(final):
            self.skipTest("configuration error: %s" % d.config_error())
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.assertEqual(c.command("newSession")[1], "OK ")
        data = os.urandom(16 << 20)
        c.send("putFile big.bin %d 644 1100000000\n" % len(data))
        c.send(data)
        self.assertEqual(c.read_reply(timeout=60)[1], "OK file stored")
        c.send("createImage\n")
        started = time.time()
        c.sock.settimeout(1)
        given_up = False
        while time.time() - started < 20:
            time.sleep(0.05)
            try:
                if not c.sock.recv(2048):
                    break
            except socket.timeout:
                pass
            except OSError:
                break
            if "the client accepts no data, closing" in d.output():
                given_up = True
                break
        took = time.time() - started
        self.assertTrue(given_up or "the client accepts no data, closing" in d.output(),
                        "a client reading a trickle was not given up in %.0f s" % took)
        self.assertLess(took, 12)


if __name__ == "__main__":
    unittest.main()
