"""vidivovad-burn against a station that misbehaves (or anyone in the
middle of the plain-text protocol): terminal escapes never reach the
screen, endless lines, replies and images are cut off, a silent station
ends at the time-out, and Ctrl-C ends any wait."""

import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from test_client_burn import CLIENT

ESCAPES = (b"\x1b]52;c;ZXZpbA==\x07", b"\x1b]0;owned\x07", b"\x1b[2J\x1b[H", b"\x9b31m", b"\xc2\x9b31m")
GREETING = (b"INFO VIDivovad Pro 1.0\n" b"HINT anonymousUse\n" b"HINT maxSpeed 8\n"
            b"HINT maxMBTransferPerProject 100\n")


class FakeStation:
    """One-connection station on loopback; `script(conn, lines)` plays it,
    `lines` yields the client's command lines."""

    def __init__(self, script):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.script = script
        self.received = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(30)
        buf = b""

        def lines():
            nonlocal buf
            while True:
                while b"\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                line, buf = buf.split(b"\n", 1)
                self.received.append(line)
                yield line
        try:
            self.script(conn, lines())
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def answer_all(conn, lines, extra=None):
    """OK to every command; extra(conn, line) may answer first (True)."""
    for line in lines:
        if line == b"ZKTP":  # the opening, not a command
            continue
        if extra and extra(conn, line):
            continue
        conn.sendall(b"OK \n")


@unittest.skipIf(not CLIENT, "missing: vidivovad-burn")
class HostileStation(unittest.TestCase):
    def start(self, script):
        st = FakeStation(script)
        self.addCleanup(st.close)
        return st

    def run_client(self, st, *args, env=None, timeout=60):
        e = dict(os.environ)
        e.pop("VIDIVOVAD_PASSWORD", None)
        e.update(env or {})
        started = time.monotonic()
        r = subprocess.run([CLIENT, "-P", str(st.port), "--plain"] + list(args), capture_output=True,
                           timeout=timeout, env=e, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr, time.monotonic() - started

    def test_terminal_escapes_of_the_station_never_reach_the_screen(self):
        def script(conn, lines):
            conn.sendall(GREETING + b"".join(b"INFO greeting " + e + b"\n" for e in ESCAPES) + b"OK connected\n")
            answer_all(conn, lines, lambda c, l: l.startswith(b"quit") and c.sendall(
                b"ERR " + ESCAPES[0] + b"\n") is None)
        rc, out, err, _ = self.run_client(self.start(script), "status")
        self.assertEqual(rc, 0, err)
        self.assertIn(b"greeting", out)
        for text in (out, err):
            for bad in (b"\x1b", b"\x07", b"\x9b"):
                self.assertNotIn(bad, text)

        # A refusal's text is shown cleaned as well.
        def refusing(conn, lines):
            conn.sendall(GREETING + b"OK connected\n")
            for line in lines:
                if line != b"ZKTP":
                    conn.sendall(b"ERR no " + ESCAPES[2] + ESCAPES[0] + b"\n")
        rc, out, err, _ = self.run_client(self.start(refusing), "status")
        self.assertNotEqual(rc, 0)
        self.assertIn(b"vidivovad-burn: ", err)
        for bad in (b"\x1b", b"\x07"):
            self.assertNotIn(bad, out + err)

    def test_an_endless_line_is_cut_off(self):
        def script(conn, lines):
            conn.sendall(GREETING)
            chunk = b"A" * 65536
            for _ in range(2000):  # at most 128 MiB
                conn.sendall(chunk)
        rc, out, err, took = self.run_client(self.start(script), "status", timeout=60)
        self.assertEqual(rc, 7, err)
        self.assertIn(b"longer than", err)
        self.assertLess(took, 30)

    def test_endless_reply_lines_are_cut_off(self):
        def script(conn, lines):
            conn.sendall(GREETING + b"OK connected\n")

            def endless(c, line):
                if not line.startswith(b"listSessions"):
                    return False
                block = b"HINT session\n" * 5000
                for _ in range(2000):  # at most 130 MB
                    c.sendall(block)
                return True
            answer_all(conn, lines, endless)
        rc, out, err, took = self.run_client(self.start(script), "sessions", "-u", "bob",
                                             env={"VIDIVOVAD_PASSWORD": "pw"})
        self.assertEqual(rc, 7, err)
        self.assertIn(b"too long", err)
        self.assertLess(took, 30)

    def test_an_endless_image_is_stopped_and_no_partial_file_is_left(self):
        src = tempfile.mkdtemp(prefix="vd-hostile-")
        self.addCleanup(subprocess.run, ["rm", "-rf", src])
        with open(os.path.join(src, "a.txt"), "w") as f:
            f.write("a")
        output = os.path.join(src, "..", os.path.basename(src) + ".iso")
        self.addCleanup(lambda: os.path.exists(output) and os.unlink(output))

        def script(conn, lines):
            conn.sendall(GREETING + b"OK connected\n")

            def image(c, line):
                if not line.startswith(b"createImage"):
                    return False
                sector = b"\0" * 2048
                for n in range(200000):  # at most 400 MiB
                    c.sendall(b"701 sector %d\n" % n + sector)
                return True
            answer_all(conn, lines, image)
        rc, out, err, took = self.run_client(self.start(script), "image", src, "-o", output, timeout=120)
        self.assertEqual(rc, 1, err)
        self.assertIn(b"stopped", err)
        self.assertFalse(os.path.exists(output))

    def test_a_silent_station_ends_at_the_time_out_and_ctrl_c_ends_any_wait(self):
        def silent(conn, lines):
            conn.sendall(GREETING + b"OK connected\n")
            for line in lines:
                pass  # never answers
        rc, out, err, took = self.run_client(self.start(silent), "status", "--timeout", "2")
        self.assertEqual(rc, 7, err)
        self.assertIn(b"did not answer", err)
        self.assertLess(took, 10)

        for args in (["status"], ["burn", "/etc/hostname"]):
            st = self.start(silent)
            p = subprocess.Popen([CLIENT, "-P", str(st.port), "--plain"] + args, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            time.sleep(1.0)
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=10)
            self.assertEqual(p.returncode, 130, err)
            self.assertLess(time.monotonic() - sent, 3)

    def test_a_password_with_a_control_character_is_never_echoed(self):
        secret = "pass\x01word-7f3a"

        def script(conn, lines):
            conn.sendall(GREETING + b"OK connected\n")
            answer_all(conn, lines)
        st = self.start(script)
        rc, out, err, _ = self.run_client(st, "status", "-u", "bob", env={"VIDIVOVAD_PASSWORD": secret})
        self.assertEqual(rc, 4, err)
        self.assertNotIn(b"word-7f3a", out + err)
        self.assertIn(b"password cannot be sent", err)
        self.assertFalse([l for l in st.received if b"word-7f3a" in l])


if __name__ == "__main__":
    unittest.main()
