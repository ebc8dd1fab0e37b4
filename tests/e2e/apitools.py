"""A small client of the browser API (docs/api.md) for the end-to-end tests:
plain http.client, one connection per request as the station serves them,
the session cookie and the CSRF token kept per instance, and a reader of
the job's Server-Sent Events. Python 3 standard library only."""

import http.client
import json
import socket
import time
import urllib.parse

HOST = "127.0.0.1"


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return "<%d %r>" % (self.status, self.body[:300])


class Api:
    def __init__(self, port, host=HOST):
        self.port = port
        self.host = host
        self.cookie = None
        self.csrf = None

    def request(self, method, target, body=None, headers=None, csrf=True, cookie=True, timeout=60):
        h = {}
        data = None
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        elif body is not None:
            data = body
        if method == "POST":
            # Every POST of the API is declared JSON (also a raw or an
            # empty body); `headers` may say otherwise.
            h["Content-Type"] = "application/json"
        if cookie and self.cookie:
            h["Cookie"] = "vdsid=" + self.cookie
        if csrf and self.csrf and method in ("POST", "PUT"):
            h["X-CSRF-Token"] = self.csrf
        h.update(headers or {})
        c = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            c.request(method, target, body=data, headers=h)
            r = c.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            c.close()

    def login(self, user, password):
        r = self.request("POST", "/api/login", {"user": user, "password": password}, cookie=False)
        if r.status == 200:
            cookie = r.header("Set-Cookie")
            self.cookie = cookie.split(";")[0].split("=", 1)[1]
            self.csrf = r.json["csrf"]
        return r

    def new_job(self, kind, **extra):
        body = {"kind": kind}
        body.update(extra)
        r = self.request("POST", "/api/jobs", body)
        assert r.status == 201, r
        return r.json["id"]

    def put_file(self, job, path, data, query=None, headers=None):
        target = "/api/jobs/%s/files/%s" % (job, urllib.parse.quote(path))
        if query:
            target += "?" + urllib.parse.urlencode(query)
        return self.request("PUT", target, data, headers=headers)

    def put_track(self, job, n, data, query):
        target = "/api/jobs/%s/tracks/%d?%s" % (job, n, urllib.parse.urlencode(query))
        return self.request("PUT", target, data)

    def events(self, job, stop=None, timeout=120, after=None):
        """Reads the event stream until `done` (or stop(name, data) is true);
        returns the list of (name, data)."""
        s = socket.create_connection((self.host, self.port), timeout=timeout)
        try:
            head = "GET /api/jobs/%s/events HTTP/1.1\r\nHost: x\r\nCookie: vdsid=%s\r\n" % (job, self.cookie)
            if after is not None:
                head += "Last-Event-ID: %d\r\n" % after
            s.sendall((head + "\r\n").encode())
            f = s.makefile("rb")
            status = f.readline()
            if b" 200 " not in status:
                raise AssertionError("event stream refused: %r %r" % (status, f.read()))
            while f.readline() not in (b"\r\n", b""):
                pass
            got = []
            name, data = None, None
            deadline = time.time() + timeout
            while time.time() < deadline:
                line = f.readline()
                if not line:
                    break
                line = line.rstrip(b"\n").decode("utf-8")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
                elif line == "" and name is not None:
                    got.append((name, data))
                    if name == "done" or (stop and stop(name, data)):
                        return got
                    name, data = None, None
            return got
        finally:
            s.close()


def raw_exchange(port, data, shutdown=True, timeout=30):
    """Sends raw bytes (a request written by hand) and returns the status
    code and the parsed JSON body."""
    s = socket.create_connection((HOST, port), timeout=timeout)
    try:
        s.sendall(data)
        if shutdown:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    finally:
        s.close()
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head else 0
    try:
        return status, json.loads(body.decode("utf-8"))
    except ValueError:
        return status, body
