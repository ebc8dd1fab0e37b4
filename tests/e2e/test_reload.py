"""Reload of the configuration: the drives found at start, the error report of
a broken environment (greeting refusal and web pages), its repair through the
status page, and the per-drive speed lines of the configuration file."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import webtools


def simdrive():
    return os.path.join(harness.env_path("VD_SIM_DIR"), "simdrive")


def make_farm(parent):
    """Two writers (CD, DVD) and one reader at 0,0,0 / 0,1,0 / 0,2,0."""
    farm = os.path.join(parent, "farm")
    r = subprocess.run([simdrive(), "create", farm, "--writer", "cd", "--writer", "dvd",
                        "--reader"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("simdrive create failed: " + r.stdout + r.stderr)
    return farm


def drive_conf(farm, name):
    values = {}
    with open(os.path.join(farm, name, "drive.conf")) as f:
        for line in f:
            k, sep, v = line.rstrip("\n").partition("=")
            if sep:
                values[k] = v
    return values


def description(farm, name):
    """The inquiry text of a drive: vendor, product and revision, each
    without its trailing blanks, joined by one blank."""
    c = drive_conf(farm, name)
    return " ".join(c[k].rstrip(" ") for k in ("vendor", "product", "revision"))


def key_prefix(farm, name):
    """The name stem of a drive's speed items (first drive of its model)."""
    c = drive_conf(farm, name)
    model = "".join(ch for ch in c["vendor"] + c["product"] if ch > " " and ch != "=")
    return "device." + model + "-1"


class FarmDaemon(webtools.WebDaemon):
    """The daemon with the real pages on its own farm of three drives."""

    def __init__(self, config=None, fake_bin=None):
        self.farm_parent = tempfile.mkdtemp(prefix="vd-reload-farm-")
        self.farm = make_farm(self.farm_parent)
        settings = {"logLevel": "5"}
        settings.update(config or {})
        super().__init__(config=settings, status_port=False)
        self.extra_env["VIDIVOVAD_FARM"] = self.farm
        self.fake_bin = dict(fake_bin or {})

    def start(self):
        try:
            return super().start()
        except BaseException:
            self.stop()  # a daemon that did not come up is not left running
            raise

    def stop(self):
        super().stop()
        if not os.environ.get("VD_KEEP_E2E"):
            shutil.rmtree(self.farm_parent, ignore_errors=True)

    def count(self, text):
        return self.output().count(text)

    def wait_for_count(self, text, n, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.count(text) >= n:
                return True
            time.sleep(0.05)
        return False

    def greet(self):
        """(messages, final) of one greeting; waits until the handler is
        gone again, so that no handler holds a reload back afterwards."""
        ended = self.count("Server::~Server terminated ")
        with self.client() as c:
            messages, final = c.greeting()
            if final == "OK connected":
                c.send("quit\n")
                c.read_reply()
        if not self.wait_for_count("Server::~Server terminated ", ended + 1):
            raise AssertionError("handler did not end:\n" + self.output())
        return messages, final

    def page(self, target):
        status, _, body = webtools.get(self.port, target)
        if " 200 " not in status + " ":
            raise AssertionError("%s answered %s" % (target, status))
        return body.decode("latin-1")


def store_cells(page):
    rows = webtools.parse_page(page).tables.get("store", [])
    return [cell for row in rows for cell in row]


def drive_rows(page):
    """The rows of the status page's writer table that stand for a drive."""
    rows = webtools.parse_page(page).tables.get("writers", [])
    return [r for r in rows if len(r) >= 3 and r[0].isdigit()]


class DetectedDrives(unittest.TestCase):
    """Start-up with two writers and a reader."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = FarmDaemon(config={"DVDSupport": "on"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_log_names_the_drives_and_queues(self):
        out = self.daemon.output()
        self.assertIn("L2 writers = 3\n", out)
        self.assertIn("L5 numOfQueues = 3\n", out)
        # The first entry of the table: drives that write nothing sort first.
        self.assertIn('L1 CD-writer used: "%s"\n' % description(self.daemon.farm, "reader2"), out)
        for address, raw in (("0,0,0", "/dev/scd0"), ("0,1,0", "/dev/scd1"),
                             ("0,2,0", "/dev/scd2")):
            self.assertIn("writer = %s, writerRawDevice = %s" % (address, raw), out)
        self.assertIsNone(self.daemon.config_error())

    def test_greeting_reports_the_detected_max_speed(self):
        messages, final = self.daemon.greet()
        self.assertEqual(final, "OK connected", messages)
        # Both writers report CD-R writing, so their CD-R items are 8.
        self.assertIn("HINT maxSpeed 8", messages)
        self.assertEqual([m for m in messages if m.startswith("HINT maxSpeed")],
                         ["HINT maxSpeed 8"])

    def test_status_page_lists_the_table(self):
        farm = self.daemon.farm
        table = [tuple(r[:3]) for r in drive_rows(self.daemon.page("/status.html"))]
        # The reader trades places with the first writer; the two writers
        # have the same CD-R speed and keep their order after that.
        self.assertEqual(table, [
            ("1", description(farm, "reader2"), "-"),
            ("2", description(farm, "dvd1"), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW"),
            ("3", description(farm, "cd0"), "CD-R, CD-RW"),
        ])


def fix_spool_dir(d):
    os.makedirs(d.broken_path)


def fix_tool(d):
    # The program the daemon would find by default is the real one.
    os.symlink(os.path.realpath(d.path("bin", "setScheduler")), d.broken_path)


def fix_unknown_key(d):
    with open(d.config_file) as f:
        lines = f.readlines()
    with open(d.config_file, "w") as f:
        f.writelines(l for l in lines if not l.startswith("noSuchKey"))


def fix_ogg123(d):
    with open(d.path("bin", "ogg123"), "w") as f:
        f.write("#!/bin/sh\necho 'ogg123 from vorbis-tools 1.0'\n")


def unknown_key_message(d):
    with open(d.config_file) as f:
        number = [i for i, l in enumerate(f, 1) if l.startswith("noSuchKey")][0]
    return ('Error in %s: line %d: "noSuchKey=1": unknown symbol' % (d.config_file, number))


OGG_1_0RC = "#!/bin/sh\necho 'ogg123 from vorbis-tools 1.0rc3'\n"
SOX = "#!/bin/sh\necho 'sox: Version 14.4.2'\n"


class BrokenEnvironment(unittest.TestCase):
    """Each case: a daemon started with one fault, its report on both sides,
    then the fault repaired and a status page that reloads."""

    # name, extra config (BROKEN stands for a path that does not exist yet),
    # fake programs, the message, the help link, the number of drives in the
    # table while broken (detection comes after the directory and tool checks
    # and before the audio tools; a line error does not stop the reload), the
    # repair.
    CASES = [
        ("missing spool directory", {"spoolDir": "BROKEN"}, {},
         lambda d: "spoolDir " + d.broken_path + " does not exist",
         "/config/error/help.html", 0, fix_spool_dir),
        ("missing tool", {"setSchedulerPath": "BROKEN"}, {},
         lambda d: "The tool setScheduler (" + d.broken_path + ") does not exist",
         "/config/tools.html#setScheduler", 0, fix_tool),
        ("unknown key", {"noSuchKey": "1"}, {}, unknown_key_message,
         "/config/error/help.html", 3, fix_unknown_key),
        ("ogg123 release candidate",
         {"audioCDSupport": "on", "oggDecoding": "on", "MP3decoding": "off"},
         {"ogg123": OGG_1_0RC, "sox": SOX},
         lambda d: "ogg123 from vorbis-tools 1.0rc3 does not work with Zentoria. Get 1.0!",
         "/config/error/ogg123.html", 3, fix_ogg123),
    ]

    def start(self, config, fake_bin):
        scratch = tempfile.mkdtemp(prefix="vd-reload-")
        self.addCleanup(shutil.rmtree, scratch, True)
        broken = os.path.join(scratch, "missing")
        settings = {k: (broken if v == "BROKEN" else v) for k, v in config.items()}
        d = FarmDaemon(config=settings, fake_bin=fake_bin)
        d.broken_path = broken
        d.start()
        self.addCleanup(d.stop)
        return d

    def test_reports_and_repairs(self):
        for name, config, fake_bin, message, help_link, drives, fix in self.CASES:
            with self.subTest(name):
                d = self.start(config, fake_bin)
                text = message(d)
                self.assertNotIn("L5 numOfQueues = ", d.output())

                _, final = d.greet()
                self.assertEqual(final, "ERR Server Configuration Error - see http://%s:%d/ "
                                 "for details" % (socket.gethostname(), d.port))

                row = "<tr><td>" + text + '&nbsp;&nbsp;<a href="' + help_link + '">'
                index = d.page("/")
                self.assertIn("<b>Server Configuration Error</b>", index)
                self.assertIn(row, index)

                # Still broken: the status page reloads and the report comes back.
                reloads = d.count("Config::reload() started")
                status = d.page("/status.html")
                self.assertIn(row, status)
                self.assertEqual(d.count("Config::reload() started"), reloads + 1)
                self.assertEqual(len(drive_rows(status)), drives)
                # No services were built: no store behind the figures.
                self.assertTrue(store_cells(status)[0].startswith("? "), store_cells(status))
                self.assertEqual(d.greet()[1][:4], "ERR ")

                fix(d)
                page = d.page("/status.html")
                self.assertEqual(d.count("Config::reload() started"), reloads + 2)
                self.assertNotIn("Server Configuration", page)
                self.assertNotIn(text, page)
                self.assertEqual(len(drive_rows(page)), 3)
                self.assertRegex(store_cells(page)[0], r"^\d+ ")
                self.assertIn("L5 numOfQueues = 3\n", d.output())
                messages, final = d.greet()
                self.assertEqual(final, "OK connected", messages)
                self.assertNotIn("Server Configuration", d.page("/"))
                # No error any more: the status page does not reload again.
                d.page("/status.html")
                self.assertEqual(d.count("Config::reload() started"), reloads + 2)


class FailedReloadKeepsServices(unittest.TestCase):
    """A reload that fails after a good one leaves the queues and the store of
    the good one in place; the repair builds them anew."""

    def test_editor_breaks_and_status_page_repairs(self):
        scratch = tempfile.mkdtemp(prefix="vd-reload-")
        self.addCleanup(shutil.rmtree, scratch, True)
        missing = os.path.join(scratch, "spool")
        d = FarmDaemon()
        d.start()
        self.addCleanup(d.stop)
        self.assertEqual(d.count("L5 numOfQueues = 3\n"), 1)
        self.assertRegex(store_cells(d.page("/status.html"))[0], r"^\d+ ")

        form = d.page("/config/directories.html")
        fields = webtools.form_fields(form, {"spoolDir": missing, "password": d.password()})
        # The editor refuses a directory that does not exist...
        status, _, body = webtools.post(d.port, "/config/directories.html", fields)
        self.assertIn(" 200 ", status + " ")
        self.assertIn("spoolDir %s does not exist" % missing, body.decode("utf-8"))
        with open(d.config_file) as f:
            self.assertNotIn(missing, f.read())
        # ...so the directory vanishes after the save, while a client holds
        # the reload back; the reload runs when the client has gone.
        os.makedirs(missing)
        holder = d.client()
        self.assertEqual(holder.greeting()[1], "OK connected")
        status, _, _ = webtools.post(d.port, "/config/directories.html", fields)
        self.assertIn(" 200 ", status + " ")
        os.rmdir(missing)
        holder.close()
        self.assertTrue(d.wait_for_output("L1 reload(): spoolDir %s does not exist\n" % missing,
                                          timeout=20), d.output()[-3000:])

        page = d.page("/status.html")  # reloads again, fails again
        self.assertIn("<tr><td>spoolDir %s does not exist" % missing, page)
        self.assertRegex(store_cells(page)[0], r"^\d+ ")  # the store of the good reload
        self.assertEqual(d.count("L5 numOfQueues = "), 1)
        self.assertEqual(d.greet()[1][:4], "ERR ")

        os.makedirs(missing)
        page = d.page("/status.html")
        self.assertNotIn("Server Configuration", page)
        self.assertEqual(d.count("L5 numOfQueues = 3\n"), 2)
        self.assertEqual(len(drive_rows(page)), 3)
        self.assertEqual(d.greet()[1], "OK connected")


class DeviceSpeedLines(unittest.TestCase):
    """"device." lines of the configuration file set a drive's speeds; the
    detection keeps them, also at a later reload."""

    @classmethod
    def setUpClass(cls):
        farm_probe = tempfile.mkdtemp(prefix="vd-reload-probe-")
        try:
            probe = make_farm(farm_probe)
            cls.cd = key_prefix(probe, "cd0")
            cls.dvd = key_prefix(probe, "dvd1")
        finally:
            shutil.rmtree(farm_probe, ignore_errors=True)
        cls.daemon = FarmDaemon(config={
            "DVDSupport": "on",
            cls.cd + ".CD-R": "6",
            cls.dvd + ".CD-R": "4",
            cls.dvd + ".DVD-R": "0",
            # A line error: the reload runs to its end (detection included)
            # but the report stands until the line is gone.
            "noSuchKey": "1",
        }).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def check_speeds(self):
        d = self.daemon
        messages, final = d.greet()
        self.assertEqual(final, "OK connected", messages)
        self.assertIn("HINT maxSpeed 6", messages)
        farm = d.farm
        rows = drive_rows(d.page("/status.html"))
        # The faster CD-R writer first; DVD-R switched off for the DVD writer.
        self.assertEqual([(r[1], r[2]) for r in rows], [
            (description(farm, "reader2"), "-"),
            (description(farm, "cd0"), "CD-R, CD-RW"),
            (description(farm, "dvd1"), "CD-R, CD-RW, DVD-RW, DVD+R, DVD+RW"),
        ])
        selected = {}
        for c in webtools.parse_page(d.page("/config/writers.html")).controls:
            if c["tag"] == "select" and c["name"]:
                chosen = [o["value"] for o in c["options"] if o["selected"]]
                selected[c["name"]] = chosen[0] if chosen else None
        expected = {
            self.cd + ".CD-R": "6", self.cd + ".CD-RW": "4", self.cd + ".DVD-R": "0",
            self.dvd + ".CD-R": "4", self.dvd + ".CD-RW": "4", self.dvd + ".DVD-R": "0",
            self.dvd + ".DVD-RW": "2",
        }
        for name, value in expected.items():
            # The "-" option (0) carries no "selected" mark when it is chosen.
            self.assertEqual(selected.get(name, "missing"), None if value == "0" else value, name)

    def test_speed_lines_survive_detection_and_reload(self):
        d = self.daemon
        self.assertEqual(d.greet()[1][:4], "ERR ")
        fix_unknown_key(d)
        reloads = d.count("Config::reload() started")
        self.assertNotIn("Server Configuration", d.page("/status.html"))
        self.assertEqual(d.count("Config::reload() started"), reloads + 1)
        self.assertEqual(d.count("L2 writers = 3\n"), 2)
        self.check_speeds()


if __name__ == "__main__":
    unittest.main()
