"""Signals and the daemon's children.

An anonymous client that starts an audio track upload and goes away after a
few bytes makes the daemon stop the decoder it has just forked, often before
the child has become the decoder. Such a child must die of the signal like
any other process: the daemon's own handlers (which end the daemon) must
never run in it. The sequence is repeated many times, because the window
between fork and exec is short.

The daemon's own signal handling: the fault signals write their line and
end the process with status 0; a broken pipe is logged and changes nothing.
"""

import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

import burnenv
import harness

DECODERS = {"mp3": "mpg123", "ogg": "ogg123", "wav": "sox"}
ROUNDS = 200


def abandoned_track(port, kind):
    """newSession, putTrack <kind> 100000, 40 bytes, close."""
    c = harness.Client(port, zktp=True, timeout=30)
    try:
        _, final = c.greeting()
        if final != "OK connected":
            return final
        _, final = c.command("newSession")
        if final != "OK ":
            return final
        c.send("putTrack %s 100000\n" % kind)
        c.send(b"RIFF" + b"\0" * 36)
    finally:
        c.close()
    return None


class AbandonedTrackUploads(unittest.TestCase):
    CONFIG = {"anonymousUse": "on", "audioCDSupport": "on", "MP3decoding": "on",
              "oggDecoding": "on", "maxOpenConnections": "50"}

    def test_daemon_survives_decoders_stopped_before_exec(self):
        kinds = [k for k, tool in DECODERS.items() if shutil.which(tool)]
        if not kinds or burnenv.missing_programs():
            self.skipTest("no decoder or simulators missing")
        with harness.Daemon(config=self.CONFIG) as d:
            for i in range(ROUNDS):
                kind = kinds[i % len(kinds)]
                try:
                    refused = abandoned_track(d.port, kind)
                except OSError as e:
                    refused = "connection failed: %s" % e
                if refused and harness.CONFIG_ERROR.match(refused):
                    self.skipTest("configuration error: %s" % d.config_error())
                self.assertIsNone(refused, "round %d (%s):\n%s" % (i, kind, d.output()[-3000:]))
                self.assertIsNone(d.proc.poll(), "daemon ended in round %d (%s):\n%s" %
                                  (i, kind, d.output()[-3000:]))
            # Still serving: a fresh client is greeted.
            c = d.client()
            _, final = c.greeting()
            c.close()
            self.assertEqual(final, "OK connected")
            self.assertIsNone(d.proc.poll())
            self.assertNotIn("sigTermHandler", d.output())


class FaultSignals(unittest.TestCase):
    CASES = [
        (signal.SIGSEGV, "L1 sigSegvHandler: preparing for termination"),
        (signal.SIGBUS, "L1 sigBusHandler: preparing for termination"),
        (signal.SIGABRT, "L1 sigAbrtHandler: preparing for termination"),
    ]

    def test_fault_signal_logs_its_line_and_ends_with_status_zero(self):
        for sig, line in self.CASES:
            with self.subTest(signal=sig.name):
                with harness.Daemon() as d:
                    d.proc.send_signal(sig)
                    self.assertEqual(d.proc.wait(10), 0, d.output())
                    self.assertIn(line, d.output())
                    # The only termination line is the one of this signal.
                    self.assertEqual(d.output().count("preparing for termination"), 1)

    def test_broken_pipe_is_logged_and_the_daemon_goes_on(self):
        with harness.Daemon() as d:
            d.proc.send_signal(signal.SIGPIPE)
            self.assertTrue(d.wait_for_output("L5 sigPipeHandler: broken pipe"), d.output())
            self.assertIsNone(d.proc.poll())
            c = d.client()
            _, final = c.greeting()
            c.close()
            self.assertTrue(final == "OK connected" or harness.CONFIG_ERROR.match(final), final)
            self.assertIsNone(d.proc.poll())


class InheritedSignals(unittest.TestCase):
    """A daemon started with SIGINT and SIGQUIT ignored (nohup, a shell's
    `cmd &`) must not hand that on: its tools start with every signal at
    its default action and none blocked."""

    def test_tools_start_with_no_signal_ignored_or_blocked(self):
        if not os.access("/usr/bin/sox", os.X_OK):
            self.skipTest("sox is not installed")
        probe_dir = tempfile.mkdtemp(prefix="vd-signals-")
        self.addCleanup(shutil.rmtree, probe_dir, True)
        os.chmod(probe_dir, 0o755)
        record = os.path.join(probe_dir, "signals")
        # The reload runs sox for its version: the wrapper's first command
        # notes the signal state it was given (read by the shell itself
        # while it waits, the shell's own would show its wait mask), then
        # the wrapper is the real sox.
        wrapper = os.path.join(probe_dir, "sox")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "grep -E '^(SigIgn|SigBlk):' /proc/self/status > %s.new && mv %s.new %s\n"
                    "exec /usr/bin/sox \"$@\"\n" % (record, record, record))
        os.chmod(wrapper, 0o755)
        config = {"audioCDSupport": "on", "MP3decoding": "off", "oggDecoding": "off",
                  "soxPath": wrapper}
        with harness.Daemon(config=config,
                            ignored_signals=(signal.SIGINT, signal.SIGQUIT)) as d:
            deadline = time.time() + 20
            while time.time() < deadline and not os.path.exists(record):
                time.sleep(0.05)
            self.assertTrue(os.path.exists(record), d.output()[-2000:])
            with open(record) as f:
                masks = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        self.assertEqual(sorted(masks), ["SigBlk", "SigIgn"], masks)
        self.assertEqual(int(masks["SigIgn"], 16), 0, masks)
        self.assertEqual(int(masks["SigBlk"], 16), 0, masks)


if __name__ == "__main__":
    unittest.main()
