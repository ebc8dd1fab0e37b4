"""Runs one browser test script against a daemon of its own.

Usage: run.py TEST.js

Starts the real daemon with the station's pages (tests/e2e/webtools.py), a
virtual drive farm with a CD writer and a DVD writer, and two accounts
(alice/wonder, bob/builder), then runs `node TEST.js` with the daemon's
address and the farm in its environment and returns its exit code. Exit
code 77 (a skip for CTest) when chromium or the npm modules are missing.

Environment of the script: VD_PORT, VD_FARM, VD_SIMDRIVE, VD_CHROMIUM,
VD_ARTIFACTS (where screenshots go), VD_SPOOL (the spool directory),
VD_PROJECTS (the projects directory), VD_DAEMON_OUT (the daemon's log).
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import burnfarm  # noqa: E402
import harness  # noqa: E402
import webtools  # noqa: E402

SKIP = 77


def artifact_dir(name):
    """The test's folder for screenshots under the build tree (a temporary
    folder when no build tree is named)."""
    base = harness.env_path("VD_BINARY_DIR")
    path = (os.path.join(base, "tests", "browser", name) if base
            else tempfile.mkdtemp(prefix="vd-browser-" + name + "-"))
    os.makedirs(path, exist_ok=True)
    return path


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    script = os.path.abspath(sys.argv[1])
    chromium = webtools.chromium_path()
    node = shutil.which("node")
    if not chromium or not node or not os.path.isdir(os.path.join(HERE, "node_modules", "puppeteer-core")):
        print("skipped: chromium, node or the npm modules (npm ci in tests/browser) are missing")
        return SKIP
    if not burnfarm.simdrive_path() or not os.path.exists(burnfarm.simdrive_path()):
        print("skipped: the simulators are not built")
        return SKIP

    name = os.path.splitext(os.path.basename(script))[0]
    farm_dir = tempfile.mkdtemp(prefix="vd-browser-farm-")
    farm = os.path.join(farm_dir, "farm")
    burnfarm.simdrive(farm, "create", farm, "--writer", "cd", "--writer", "dvd")
    accounts = "".join("%s:%s:\n" % (user, harness.password_hash(password))
                       for user, password in (("alice", "wonder"), ("bob", "builder")))
    config = {"anonymousUse": "off", "waitForCD": "2", "maxMBytesPerSession": "40"}
    daemon = webtools.WebDaemon(config=config, accounts=accounts, status_port=False)
    daemon.extra_env["VIDIVOVAD_FARM"] = farm
    try:
        daemon.start()
        env = dict(os.environ)
        env.update({
            "VD_PORT": str(daemon.port),
            "VD_FARM": farm,
            "VD_SIMDRIVE": burnfarm.simdrive_path(),
            "VD_CHROMIUM": chromium,
            "VD_ARTIFACTS": artifact_dir(name),
            "VD_SPOOL": daemon.path("spool"),
            "VD_PROJECTS": daemon.path("projects"),
            "VD_DAEMON_OUT": daemon.path("daemon.out"),
        })
        rc = subprocess.call([node, script], env=env, cwd=HERE, stdin=subprocess.DEVNULL)
        if rc != 0:
            print("---- daemon log (last lines)")
            print("\n".join(daemon.output().splitlines()[-80:]))
        return rc
    finally:
        daemon.stop()
        if not os.environ.get("VD_KEEP_E2E"):
            shutil.rmtree(farm_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
