"""The daemon under connection load.

A thousand connections opened and dropped as fast as possible, and fifty
browsers that send their request a byte a second while a normal client is
served in its usual time. Afterwards the daemon answers the next client
and holds no more descriptors or threads than before (after a settle time).
"""

import os
import socket
import struct
import threading
import time
import unittest

import harness
import webtools


def resources(pid):
    return (len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)))


class ConnectionLoad(harness.DaemonTestCase):
    # The slow browsers and the normal one share this machine's address.
    CONFIG = {"anonymousUse": "on", "maxOpenConnections": "1100",
              "maxConnectionsPerAddress": "1100", "maxHttpConnectionsPerAddress": "100"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name, text in (("head", "<head>\n"), ("header", "<body>\n"), ("footer", ""),
                           ("index.html", "<html><head></head><body>home</body></html>\n")):
            with open(cls.daemon.path("http", name), "w") as f:
                f.write(text)

    def setUp(self):
        self.pid = self.daemon.proc.pid
        self.assert_serves()
        self.before = resources(self.pid)

    def assert_serves(self):
        c = self.connect()
        self.assertEqual(c.command("noop"), ([], "OK "))
        c.close()
        started = time.time()
        status, _, body = webtools.get(self.daemon.port, "/index.html")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn(b"home", body)
        return time.time() - started

    def assert_nothing_left(self, settle=20):
        deadline = time.time() + settle
        while time.time() < deadline and any(a > b for a, b in zip(resources(self.pid), self.before)):
            time.sleep(0.2)
        fds, threads = resources(self.pid)
        self.assertLessEqual(fds, self.before[0], "descriptors")
        self.assertLessEqual(threads, self.before[1], "threads")
        self.assertIsNone(self.daemon.proc.poll())

    def test_a_thousand_connections_opened_and_dropped(self):
        # the protocol side (ZKTP at once), the silent side, and resets, from
        # a few threads at once
        failures = []

        def storm(first):
            for i in range(first, 1000, 10):
                try:
                    s = socket.create_connection((harness.HOST, self.daemon.port), timeout=20)
                    if i % 3 == 0:
                        s.sendall(b"ZKTP\n")
                    elif i % 3 == 1:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                except OSError as e:
                    failures.append((i, e))

        threads = [threading.Thread(target=storm, args=(k,)) for k in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assert_serves()
        self.assert_nothing_left()

    def test_slow_browsers_do_not_delay_a_normal_one(self):
        usual = min(self.assert_serves() for _ in range(3))
        request = b"GET /index.html HTTP/1.0\r\nX-Slow: " + b"a" * 20 + b"\r\n\r\n"
        stop = threading.Event()
        peers = [socket.create_connection((harness.HOST, self.daemon.port), timeout=10)
                 for _ in range(50)]

        def trickle():
            for i in range(len(request)):
                if stop.is_set():
                    return
                for s in peers:
                    try:
                        s.send(request[i:i + 1])
                    except OSError:
                        pass
                time.sleep(1)

        t = threading.Thread(target=trickle)
        t.start()
        try:
            time.sleep(2)
            for _ in range(5):
                took = self.assert_serves()
                self.assertLess(took, max(1.0, usual * 20), "a normal client waited %.2fs" % took)
                time.sleep(1)
        finally:
            stop.set()
            t.join()
            for s in peers:
                s.close()
        self.assert_serves()
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
