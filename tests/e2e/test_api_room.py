"""An upload through the browser API that cannot fit into the room the store
gives the job's session is refused before any of its bytes is sent, and
the job stays open; one that just fits is taken. The store counts every
piece in whole kilobytes, so 512 KB + 1 byte takes 513 KB."""

import json
import socket
import unittest

import apitools
import harness
import webtools

KB = 1024


def put_with_expect(port, api, target, length, body_after_continue=None, timeout=15):
    """Sends the head of a PUT that asks for leave to send its body
    (Expect: 100-continue). Returns (status, json body or None, whether the
    station said 100 first)."""
    s = socket.create_connection((apitools.HOST, port), timeout=timeout)
    try:
        head = ("PUT %s HTTP/1.1\r\nHost: x\r\nCookie: vdsid=%s\r\nX-CSRF-Token: %s\r\n"
                "Content-Length: %d\r\nExpect: 100-continue\r\n\r\n"
                % (target, api.cookie, api.csrf, length))
        s.sendall(head.encode())
        f = s.makefile("rb")
        status = f.readline()
        continued = b" 100 " in status
        if continued:
            while f.readline() not in (b"\r\n", b""):
                pass
            s.sendall(body_after_continue if body_after_continue is not None else b"x" * length)
            status = f.readline()
        length_of_body = 0
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length_of_body = int(line.split(b":", 1)[1])
        body = f.read(length_of_body) if length_of_body else b""
        return int(status.split(b" ")[1]), json.loads(body) if body else None, continued
    finally:
        s.close()


class UploadRoom(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = webtools.WebDaemon(config={"anonymousUse": "on", "maxMBytesPerSession": "1",
                                                "audioCDSupport": "on",
                                                "maxBrowserSessionsPerAddress": "0",
                                                "maxOpenSessions": "10",
                                                "maxSessionsPerAddress": "0"},
                                        status_port=False)
        cls.daemon.start_for(cls)

    def api(self):
        a = apitools.Api(self.daemon.port)
        r = a.login("", "")
        if r.status != 200:
            self.skipTest("no anonymous browser session: %r" % r)
        return a

    def test_a_body_that_cannot_fit_is_refused_before_it_is_sent(self):
        # (first upload, second upload, second taken?)
        cases = [
            (512 * KB + 1, 511 * KB + 1, False),  # 513 KB + 512 KB > 1024 KB
            (512 * KB + 1, 511 * KB, True),       # 513 KB + 511 KB: just fits
            (1024 * KB, 1, False),                # the session is full
            (1, 1023 * KB, True),
        ]
        for first, second, taken in cases:
            with self.subTest(first=first, second=second):
                a = self.api()
                self.addCleanup(a.request, "POST", "/api/logout", {})
                job = a.new_job("data")
                r = a.put_file(job, "first.bin", b"a" * first)
                self.assertEqual(r.status, 201, r)
                status, body, continued = put_with_expect(
                    self.daemon.port, a, "/api/jobs/%s/files/second.bin" % job, second)
                if taken:
                    self.assertEqual((status, continued), (201, True), body)
                    continue
                self.assertFalse(continued, "leave to send a body that cannot fit")
                self.assertEqual((status, body), (413, {"error": "session to big"}))
                # The job is still open: what fits is taken, the burn may follow.
                self.assertEqual(a.request("GET", "/api/jobs/" + job).json["state"], "open")
                if first < 1024 * KB:
                    r = a.put_file(job, "small.bin", b"s")
                    self.assertEqual(r.status, 201, r)
                self.assertEqual(a.request("GET", "/api/jobs/" + job).json["files"],
                                 1 if first >= 1024 * KB else 2)

    def test_an_image_that_cannot_fit_is_refused_before_it_is_sent(self):
        a = self.api()
        self.addCleanup(a.request, "POST", "/api/logout", {})
        job = a.new_job("image")
        status, body, continued = put_with_expect(self.daemon.port, a,
                                                  "/api/jobs/%s/image" % job, 1024 * KB + 1)
        self.assertFalse(continued)
        self.assertEqual((status, body), (413, {"error": "session to big"}))
        self.assertEqual(a.request("GET", "/api/jobs/" + job).json["state"], "open")
        r = a.request("PUT", "/api/jobs/%s/image" % job, b"i" * (1024 * KB))
        self.assertEqual(r.status, 201, r)


if __name__ == "__main__":
    unittest.main()
