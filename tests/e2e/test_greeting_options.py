"""The option announcements of the greeting, line for line.

The plain handler's report comes first (features, default speeds,
copies, speed, transfer limit, decoders, overburning, verify); the
handler of every connection adds the DVD types its writers can write,
then "managedAccounts", "saveImageAs" and "writeProtection" where they
apply. The expected lines are computed here from the settings and the
drives of the installation; setMedium takes a DVD type only when one of
those drives writes it.
"""

import re
import unittest

import burnenv
import harness

MISSING = burnenv.missing_programs()

DEFAULTS = {
    "anonymousUse": "on", "askForProjectInfo": "off", "audioCDSupport": "on", "cdrdao": "off",
    "copySupport": "on", "DVDSupport": "on", "managedAccounts": "off", "MP3decoding": "off",
    "oggDecoding": "off", "overburnSupport": "off", "PAM": "off", "saveImageAs": "on",
    "verify": "on", "writeProtection": "on", "defaultSpeed": "8", "defaultSpeedAudio": "4",
    "defaultSpeedCD-RW": "4", "maxMBytesPerSession": "800", "maxCopies": "10",
}

CD, DVD, READER = ("--writer", "cd"), ("--writer", "dvd"), ("--reader",)


def expected_report(config, drives, max_speed):
    s = dict(DEFAULTS)
    s.update(config)

    def on(key):
        return s[key] == "on"

    # Every drive found reads CDs and so may serve as the copy source.
    has_reader = bool(drives)
    lines = []
    for key in ("anonymousUse", "askForProjectInfo", "audioCDSupport", "cdrdao"):
        if on(key):
            lines.append(key)
    if on("copySupport") and has_reader:
        lines.append("copySupport")
    lines.append("defaultSpeed %s %s %s" % (s["defaultSpeed"], s["defaultSpeedAudio"], s["defaultSpeedCD-RW"]))
    if on("PAM"):
        lines.append("managedAccounts")
    if int(s["maxCopies"]) > 1:
        lines.append("maxCopies " + s["maxCopies"])
    lines.append("maxSpeed %d" % max_speed)
    lines.append("maxMBTransferPerProject " + s["maxMBytesPerSession"])
    for key, word in (("MP3decoding", "mp3"), ("oggDecoding", "ogg"),
                      ("overburnSupport", "overburnSupport"), ("verify", "verify")):
        if on(key):
            lines.append(word)
    # The handler's own lines: every DVD writer of the farm writes all four
    # DVD types.
    dvd_writers = sum(1 for i in range(len(drives) - 1) if drives[i:i + 2] == ("--writer", "dvd"))
    if on("DVDSupport") and dvd_writers:
        lines.append(" ".join(["DVD-R DVD-RW DVD+R DVD+RW"] * dvd_writers))
    for key in ("managedAccounts", "saveImageAs", "writeProtection"):
        if on(key):
            lines.append(key)
    return ["HINT " + l for l in lines]


CASES = [
    # (name, settings, drives)
    ("defaults", {}, CD + DVD + READER),
    ("toggled", {"PAM": "on", "MP3decoding": "on", "oggDecoding": "on", "overburnSupport": "on",
                 "cdrdao": "on", "verify": "off", "askForProjectInfo": "on", "audioCDSupport": "off",
                 "managedAccounts": "on", "saveImageAs": "off", "copySupport": "off",
                 "defaultSpeed": "6", "defaultSpeedAudio": "2", "defaultSpeedCD-RW": "3",
                 "maxMBytesPerSession": "123", "maxCopies": "1"}, CD + DVD + READER),
    ("two DVD writers, no reader", {"writeProtection": "off", "anonymousUse": "off"}, CD + DVD + DVD),
    ("CD writer only", {}, CD + READER),
    ("DVD support off", {"DVDSupport": "off"}, CD + DVD),
]


@unittest.skipIf(MISSING, "simulation programs missing: %s" % " ".join(MISSING))
class GreetingOptions(unittest.TestCase):
    def greeting_of(self, config, drives):
        inst = burnenv.Installation(drives=drives)
        self.addCleanup(inst.remove)
        daemon = burnenv.start_daemon(inst, config)
        self.addCleanup(daemon.stop)
        with daemon.client() as c:
            messages, final = c.greeting()
            self.assertEqual(final, "OK connected", daemon.output()[-3000:])
            # A DVD type is accepted only when a writer can write it.
            self.medium_reply = c.command("setMedium DVD+R")[1]
        self.assertEqual(messages[0], "INFO " + harness.banner())
        # The report runs up to the greeting file's first line.
        report = []
        for m in messages[1:]:
            if not m.startswith("HINT "):
                break
            report.append(m)
        return report

    def test_reports(self):
        for name, config, drives in CASES:
            with self.subTest(name):
                report = self.greeting_of(config, drives)
                speeds = [m for m in report if re.match(r"^HINT maxSpeed \d+$", m)]
                self.assertEqual(len(speeds), 1, report)
                max_speed = int(speeds[0].split()[-1])
                self.assertEqual(report, expected_report(config, drives, max_speed))
                if config.get("anonymousUse") == "off":
                    medium = "ERR Anonymous use is not permitted."
                elif config.get("DVDSupport") == "off":
                    medium = "ERR DVD+R support disabled!"
                elif "dvd" in drives:
                    medium = "OK "
                else:
                    medium = "ERR No DVD+R writer available!"
                self.assertEqual(self.medium_reply, medium)


if __name__ == "__main__":
    unittest.main()
