"""Replies of several lines arrive at once.

A reply's second line must not wait for the client's acknowledgement of
the first: with Nagle's delay on the daemon's side and the client's
delayed ACK (left on here, as every client has it), each such reply took
about 40 ms. The client below reads like any client does; the bound is
far above what a loaded machine needs for a loopback round trip and far
below the delayed ACK.
"""

import time
import unittest

import burnenv
import harness

MISSING = burnenv.missing_programs()

TRIES = 50
WARM_UP = 20  # the first replies of a connection are acknowledged at once
BOUND_MS = 20.0


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class MultiLineReplies(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd"))
        cls.daemon = burnenv.start_daemon(cls.inst, {"anonymousUse": "on"})

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def connect(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        final = c.greeting()[1]
        if harness.CONFIG_ERROR.match(final):
            self.skipTest("configuration error: %s" % self.daemon.config_error())
        self.assertEqual(final, "OK connected")
        return c

    def timed(self, c, line, want):
        start = time.perf_counter()
        reply = c.command(line)
        elapsed = (time.perf_counter() - start) * 1000.0
        self.assertEqual(reply, want, line)
        return elapsed

    def test_multi_line_replies_do_not_wait_for_the_clients_ack(self):
        c = self.connect()
        self.assertEqual(c.command("newSession kept"), ([], "OK "))
        self.assertEqual(c.command("closeSession"), ([], "OK "))
        listed = c.command("listSessions")
        self.assertEqual(listed[1], "OK ")
        self.assertTrue(listed[0], "no session listed: the reply has one line only")
        cases = [
            ("getSessionInfo kept", (["HINT files 0", "HINT tracks 0"], "OK ")),
            ("listSessions", listed),
            ("openSession kept", (["HINT files 0", "HINT tracks 0"], "OK ")),
        ]
        for line, want in cases:
            with self.subTest(command=line):
                for _ in range(WARM_UP):
                    self.timed(c, line, want)
                samples = [self.timed(c, line, want) for _ in range(TRIES)]
                # The 95th of 50: a single hiccup of a loaded machine is
                # forgiven, a stall of every reply is not.
                p95 = percentile(samples, 0.95)
                self.assertLess(p95, BOUND_MS,
                                "%s: p95 %.1f ms, median %.1f ms" %
                                (line, p95, percentile(samples, 0.5)))


if __name__ == "__main__":
    unittest.main()
