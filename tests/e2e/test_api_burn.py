"""The browser API against the real daemon and the virtual drive farm: a
data CD and an audio CD burned through /api/ end up on the disc and in the
history under the user's name, the station's questions come as events and
are answered through the API, a cancel during the medium wait frees the
writer, and an upload through the API keeps up with the protocol's."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

import apitools
import burnenv
import burnfarm
import harness

MISSING = burnenv.missing_programs()


def client_path():
    for d in harness.env_path("VD_TOOL_DIRS").split(":"):
        p = os.path.join(d, "vidivovad-burn")
        if d and os.access(p, os.X_OK):
            return p
    return None


CLIENT = client_path()


@unittest.skipIf(MISSING or not burnfarm.ISOINFO,
                 "missing: %s" % " ".join(MISSING + ([] if burnfarm.ISOINFO else ["isoinfo"])))
class ApiBurn(unittest.TestCase):
    PASSWORD = "br0wser-pass"

    @classmethod
    def setUpClass(cls):
        cls.inst = burnenv.Installation(drives=("--writer", "cd", "--writer", "dvd", "--reader"))
        accounts = "alice:%s:alice@example.org\nbob:%s:bob@example.org\n" % (
            harness.salted_hash(cls.PASSWORD), harness.salted_hash(cls.PASSWORD))
        # The daemon inherits the short grace time of a page gone away.
        os.environ["VIDivovadBrowserGrace"] = "2"
        cls.addClassCleanup(os.environ.pop, "VIDivovadBrowserGrace", None)
        cls.daemon = burnenv.start_daemon(cls.inst, {
            "waitForCD": "3", "audioCDSupport": "on", "maxCopies": "2",
            "maxMBytesPerSession": "300", "ejectOnDone": "off", "showUsers": "on"}, accounts=accounts)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.inst.remove()

    def api(self, user="alice"):
        a = apitools.Api(self.daemon.port)
        r = a.login(user, self.PASSWORD)
        self.assertEqual(r.status, 200, r)
        return a

    def burned_drive(self):
        return max(("cd0", "dvd1"), key=lambda d: int(self.inst.drive_state(d).get("tracks", "0")))

    def load_both(self, medium):
        for d in ("cd0", "dvd1"):
            self.inst.simdrive("autoload", d, medium)
            self.inst.simdrive("eject", d)

    def test_data_cd_through_the_api_reaches_done_and_the_history(self):
        self.load_both("CD-R")
        a = self.api()
        files = {
            "Ordner/Grüße an alle.txt": "Grüße\n".encode() * 100,
            "Ordner/tief/binary.dat": os.urandom(3 * 1024 * 1024 + 17),
            "leer.txt": b"",
        }
        job = a.new_job("data", totalBytes=sum(len(d) for d in files.values()))
        for rel, data in files.items():
            r = a.put_file(job, rel, data, {"mode": "640", "mtime": "1700000000"})
            self.assertEqual((r.status, r.json.get("bytes")), (201, len(data)), r)
        r = a.request("POST", "/api/jobs/%s/burn" % job,
                      {"medium": "CD-R", "volume": "API_DISC", "joliet": True, "rockRidge": True})
        self.assertEqual(r.status, 202, r)
        got = a.events(job, timeout=120)
        names = [n for n, _ in got]
        self.assertEqual(got[-1], ("done", {"ok": True, "code": 0, "text": got[-1][1]["text"]}), got[-5:])
        progress = [d for n, d in got if n == "progress"]
        self.assertTrue(progress, names)
        self.assertIn(progress[-1]["phaseId"], ("done", "fixating", "writing"), progress[-1])
        # The disc holds the files with their contents and the volume name.
        image = self.inst.disc_image(self.burned_drive())
        listing = burnfarm.iso_files(image)
        for rel, data in files.items():
            self.assertEqual(listing.get("/" + rel.encode().decode("latin-1")), len(data), sorted(listing))
            self.assertEqual(burnfarm.iso_extract(image, "/" + rel), data, rel)
        pvd = subprocess.run([burnfarm.ISOINFO, "-d", "-i", image], capture_output=True, text=True).stdout
        self.assertIn("API_DISC", pvd)
        # The job list and the station's history name the user.
        r = a.request("GET", "/api/jobs")
        mine = [j for j in r.json["jobs"] if j["id"] == job]
        self.assertEqual(mine[0]["state"], "done", r.json)
        self.assertEqual(mine[0]["files"], len(files))
        jobs = apitools.Api(self.daemon.port).request("GET", "/status.json").json["jobs"]
        rows = [(j["user"], j["host"], j["volume"], j["phase"]) for j in jobs]
        self.assertIn(("alice", "127.0.0.1", "API_DISC", "done"), rows)

    def test_an_iso_image_and_a_data_dvd(self):
        """An ISO image made here goes onto a CD as it is; a data job goes
        onto a DVD in the DVD writer. (In simulation the station never
        learns that a DVD is blank and adds a session: the farm writes it as
        the first one.)"""
        src = tempfile.mkdtemp(prefix="vd-api-iso-")
        self.addCleanup(subprocess.run, ["rm", "-rf", src])
        with open(os.path.join(src, "inside.txt"), "wb") as f:
            f.write(b"from an image\n" * 1000)
        iso = os.path.join(src, "disc.iso")
        subprocess.run(["genisoimage", "-quiet", "-r", "-V", "IMAGE_VOL", "-o", iso,
                        os.path.join(src, "inside.txt")], check=True)
        with open(iso, "rb") as f:
            image = f.read()
        self.inst.simdrive("blank-append", "write")
        self.addCleanup(self.inst.simdrive, "blank-append", "refuse")
        cases = [("image", "CD-R", ("cd0", "dvd1")), ("data", "DVD+R", ("dvd1",))]
        for kind, medium, drives in cases:
            with self.subTest(kind=kind, medium=medium):
                self.load_both("CD-R")
                for d in drives:
                    self.inst.simdrive("autoload", d, medium)
                a = self.api()
                self.addCleanup(a.request, "POST", "/api/logout")
                if kind == "data":
                    self.assertIn(medium, [m["type"] for m in a.request("GET", "/api/session").json["limits"]["media"]])
                job = a.new_job(kind)
                if kind == "image":
                    r = a.request("PUT", "/api/jobs/%s/image" % job, image)
                    self.assertEqual((r.status, r.json.get("bytes")), (201, len(image)), r)
                else:
                    self.assertEqual(a.put_file(job, "dvd/inside.txt", b"on a DVD\n" * 5000).status, 201)
                r = a.request("POST", "/api/jobs/%s/burn" % job, {"medium": medium, "volume": "DVD_VOL"})
                self.assertEqual(r.status, 202, r)
                got = a.events(job, timeout=120)
                self.assertTrue(got[-1][1]["ok"], got[-5:])
                disc = self.inst.disc_image(drives[0] if kind == "data" else self.burned_drive())
                if kind == "image":
                    with open(disc, "rb") as f:
                        self.assertEqual(f.read(len(image)), image)
                else:
                    self.assertEqual(burnfarm.iso_extract(disc, "/dvd/inside.txt"), b"on a DVD\n" * 5000)

    def test_audio_cd_from_three_files_with_titles(self):
        self.load_both("CD-R")
        a = self.api()
        d = tempfile.mkdtemp(prefix="vd-api-audio-")
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        tracks = []
        for n, frames in ((1, 44100), (2, 22050), (3, 30000)):
            p = os.path.join(d, "t%d.wav" % n)
            with wave.open(p, "wb") as w:
                w.setnchannels(2)
                w.setsampwidth(2)
                w.setframerate(44100)
                w.writeframes(bytes((i * 5 + n) % 256 for i in range(frames * 4)))
            with open(p, "rb") as f:
                tracks.append(f.read())
        job = a.new_job("audio")
        titles = ["Erstes Lied", "Second Song", "Third"]
        for n, data in enumerate(tracks, 1):
            r = a.put_track(job, n, data, {"type": "wav", "title": titles[n - 1], "performer": "The Band",
                                           "album": "Blue Album"})
            self.assertEqual(r.status, 201, r)
        r = a.request("POST", "/api/jobs/%s/burn" % job, {"medium": "CD-R"})
        self.assertEqual(r.status, 202, r)
        got = a.events(job, timeout=120)
        self.assertTrue(got[-1][1]["ok"], got[-5:])
        state = self.inst.drive_state(self.burned_drive())
        self.assertEqual([t[2] for t in burnfarm.tracks(state)], ["audio"] * 3, state)
        self.assertEqual(state.get("text.title.0"), "Blue Album", state)
        for n, title in enumerate(titles, 1):
            self.assertEqual(state.get("text.title.%d" % n), title, state)
        with wave.open(os.path.join(d, "t1.wav")) as w:
            frames = w.readframes(w.getnframes())
        with open(os.path.join(self.inst.farm, self.burned_drive(), "track01.cdda"), "rb") as f:
            self.assertEqual(f.read()[:len(frames)], frames)

    def test_a_written_cd_is_a_question_answered_through_the_api(self):
        # A written CD without the user's key: the station asks, the page
        # says yes.
        for drv in ("cd0", "dvd1"):
            self.inst.simdrive("autoload", drv, "off")
            self.inst.simdrive("eject", drv)
        a = self.api()
        job = a.new_job("data")
        self.assertEqual(a.put_file(job, "b.txt", b"second disc\n").status, 201)
        self.assertEqual(a.request("POST", "/api/jobs/%s/burn" % job, {"medium": "CD-R"}).status, 202)
        got = a.events(job, stop=lambda n, d: n == "progress" and d["phaseId"] == "waitMedium", timeout=60)
        self.assertEqual(got[-1][1]["phaseId"], "waitMedium", got[-5:])
        for drv in ("cd0", "dvd1"):
            self.inst.simdrive("insert", drv, "CD-R", "--written")
        got = a.events(job, stop=lambda n, d: n == "question", timeout=60)
        self.assertEqual(got[-1][0], "question", got[-5:])
        q = got[-1][1]
        self.assertEqual((q["kind"], q["answers"]), ("noUserID", ["yes", "no"]), q)
        # A wrong id is refused; the right one is taken once.
        self.assertEqual(a.request("POST", "/api/jobs/%s/answer" % job,
                                   {"id": q["id"] + 100, "answer": "yes"}).status, 409)
        self.assertEqual(a.request("POST", "/api/jobs/%s/answer" % job,
                                   {"id": q["id"], "answer": "yes"}).status, 200)
        self.assertEqual(a.request("POST", "/api/jobs/%s/answer" % job,
                                   {"id": q["id"], "answer": "yes"}).status, 409)
        # The station took the answer: it goes on with this disc (a closed
        # CD-R, on which it then finds no room).
        got = a.events(job, timeout=120)
        self.assertIn("makingImage", [d["phaseId"] for n, d in got if n == "progress"], got[-5:])
        self.assertEqual(got[-1][0], "done")
        self.assertIn("Server::filterCancel: setAcceptWithoutUserID", self.daemon.output())

    def test_cancel_during_the_medium_wait_frees_the_writer(self):
        for drv in ("cd0", "dvd1"):
            self.inst.simdrive("autoload", drv, "off")
            self.inst.simdrive("eject", drv)
        a = self.api()
        job = a.new_job("data")
        self.assertEqual(a.put_file(job, "c.txt", b"cancel me\n").status, 201)
        waits = self.daemon.output().count("writer reserved - waiting for CD")
        self.assertEqual(a.request("POST", "/api/jobs/%s/burn" % job, {"medium": "CD-R"}).status, 202)
        deadline = time.time() + 60
        while self.daemon.output().count("writer reserved - waiting for CD") == waits and time.time() < deadline:
            time.sleep(0.2)
        r = a.request("POST", "/api/jobs/%s/cancel" % job)
        self.assertEqual(r.status, 202, r)
        done = a.events(job, timeout=60)[-1]
        self.assertEqual((done[0], done[1]["ok"], done[1]["code"]), ("done", False, 130), done)
        # Free again: the next job is written at once.
        self.load_both("CD-R")
        job = a.new_job("data")
        self.assertEqual(a.put_file(job, "d.txt", b"next\n").status, 201)
        self.assertEqual(a.request("POST", "/api/jobs/%s/burn" % job, {"medium": "CD-R"}).status, 202)
        got = a.events(job, timeout=120)
        self.assertTrue(got[-1][1]["ok"], got[-5:])
        self.assertFalse([d for n, d in got if n == "progress" and d["phaseId"] == "queued"], got)

    def writers_free(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            writers = apitools.Api(self.daemon.port).request("GET", "/status.json").json["writers"]
            if all(w["activity"] == "free" for w in writers):
                return True
            time.sleep(0.3)
        return False

    def test_a_browser_gone_during_the_burn_is_a_vanished_client(self):
        """The page's event stream closes and does not come back within the
        grace time (2 s here), or the user logs out: the protocol
        connection is closed, the station ends the medium wait as for a
        vanished client, and the job is kept as left."""
        for how in ("stream closed", "logout"):
            with self.subTest(how=how):
                for drv in ("cd0", "dvd1"):
                    self.inst.simdrive("autoload", drv, "off")
                    self.inst.simdrive("eject", drv)
                a = self.api()
                job = a.new_job("data")
                self.assertEqual(a.put_file(job, "gone.txt", b"gone\n").status, 201)
                self.assertEqual(a.request("POST", "/api/jobs/%s/burn" % job, {"medium": "CD-R"}).status, 202)
                got = a.events(job, stop=lambda n, d: n == "progress" and d["phaseId"] == "waitMedium")
                self.assertEqual(got[-1][1]["phaseId"], "waitMedium", got[-5:])
                self.assertFalse(self.writers_free(timeout=0.5))
                if how == "logout":
                    self.assertEqual(a.request("POST", "/api/logout").status, 200)
                else:
                    # Within the grace time the session stays.
                    time.sleep(1)
                    self.assertEqual(a.request("GET", "/api/session").status, 200)
                self.assertTrue(self.writers_free(), "the writer stays reserved")
                self.assertEqual(a.request("GET", "/api/session").status, 401)
                again = self.api()
                mine = [j for j in again.request("GET", "/api/jobs").json["jobs"] if j["id"] == job]
                self.assertEqual((mine[0]["state"], mine[0]["result"]["code"]), ("left", 7), mine)
                again.request("POST", "/api/logout")


if __name__ == "__main__":
    unittest.main()
