"""Shared harness of the end-to-end tests.

Daemon: writes a temporary configuration directory (simulation on; spool,
log, projects, export and http directories under one temporary directory;
a free loopback port), starts the real binary in the foreground with its
log on standard output, waits for the port and kills it at the end.

Client: one protocol connection. It opens with the line ZKTP (the web side
hands it to a protocol handler at once) or stays silent (the handler comes
after 10 seconds), reads the greeting and sends commands, reading until the
final OK/ERR line.

Environment (set by tests/e2e/CMakeLists.txt): VD_BIN, VD_SOURCE_DIR,
VD_BINARY_DIR, VD_SIM_DIR (the simulators), VD_TOOL_DIRS (helper programs,
':'-separated). Python 3 standard library only.
"""

import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HOST = "127.0.0.1"


def env_path(name, default=""):
    return os.environ.get(name, default)


def binary():
    path = env_path("VD_BIN")
    if not path:
        path = os.path.join(env_path("VD_BINARY_DIR", "."), "VIDivovad")
    return path


def version():
    """The version text from the sources (the banner's last word)."""
    src = env_path("VD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(src, "src", "runtime", "Version.h")) as f:
        m = re.search(r'kVersion\s*=\s*"([^"]*)"', f.read())
    return m.group(1)


def banner():
    return "VIDivovad Pro " + version()


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def crypt_text(password, setting):
    """The system's crypt of the password with a salt or a whole stored hash."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            import crypt  # removed in later Python versions
        except ImportError:
            crypt = None
    if crypt is not None:
        return crypt.crypt(password, setting)
    import ctypes
    import ctypes.util
    lib = ctypes.CDLL(ctypes.util.find_library("crypt"))
    lib.crypt.restype = ctypes.c_char_p
    result = lib.crypt(password.encode(), setting.encode())
    return result.decode() if result else None


def password_hash(password):
    """The accounts file's old form: crypt with salt q7, salt removed (the
    daemon still accepts it for a password of at most 8 characters and
    stores the new form at the next login)."""
    return crypt_text(password, "q7")[2:]


def salted_hash(password):
    """The accounts file's form: SHA-512 crypt with a random salt, where
    every character of the password counts."""
    import secrets
    alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    return crypt_text(password, "$6$" + "".join(secrets.choice(alphabet) for _ in range(16)))


CONFIG_ERROR = re.compile(r"^ERR Server Configuration Error - see http://.*:\d+/ for details$")


class Daemon:
    """One daemon process with its own directories."""

    def __init__(self, config=None, greeting=None, accounts=None, env=None, fake_bin=None,
                 to_stdout=True, foreground=True, ignored_signals=()):
        self.to_stdout = to_stdout
        # Signals the daemon is started with ignored, as `nohup` or a
        # shell's `cmd &` start it.
        self.ignored_signals = tuple(ignored_signals)
        self.foreground = foreground
        self.child_pid = None
        self.config_lines = dict(config or {})
        self.greeting = greeting
        self.accounts = accounts
        self.extra_env = dict(env or {})
        self.fake_bin = fake_bin or {}
        self.proc = None
        self.dir = None

    # -- paths
    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    @property
    def conf_dir(self):
        return self.path("conf")

    @property
    def config_file(self):
        return self.path("conf", "config")

    @property
    def log_dir(self):
        return self.path("log")

    # -- life cycle
    def start(self):
        self.dir = tempfile.mkdtemp(prefix="vd-e2e-")
        for d in ("conf", "spool", "log", "projects", "export", "http", "bin"):
            os.makedirs(self.path(d), exist_ok=True)
        self.port = free_port()
        settings = {
            "simulation": "on",
            "portNo": str(self.port),
            "logDir": self.log_dir,
            "spoolDir": self.path("spool"),
            "projectsDir": self.path("projects"),
            "exportDir": self.path("export"),
            "httpDir": self.path("http"),
            "logLevel": "5",
            # Every client of a test comes from this machine's address, and
            # many tests log one account in again and again: the quotas per
            # address and account are set where a test is about them.
            "maxConnectionsPerAddress": "0",
            "maxConnectionsPerUser": "0",
            "maxSessionsPerAddress": "0",
            "maxSessionsPerUser": "0",
            "maxBrowserSessionsPerAddress": "0",
            "maxBrowserSessionsPerUser": "0",
        }
        settings.update(self.config_lines)
        with open(self.config_file, "w") as f:
            for k, v in settings.items():
                f.write("%s = %s\n" % (k, v))
        # user and group take effect only in the root file: the current user.
        with open(self.config_file + "-root", "w") as f:
            f.write("user = %s\n" % pwd.getpwuid(os.getuid()).pw_name)
            f.write("group = %s\n" % grp.getgrgid(os.getgid()).gr_name)
        if self.greeting is not None:
            with open(self.path("conf", "greeting"), "w") as f:
                f.write(self.greeting)
        if self.accounts is not None:
            with open(self.path("conf", "accounts"), "w") as f:
                f.write(self.accounts)
        for name, text in self.fake_bin.items():
            p = self.path("bin", name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, 0o755)

        env = dict(os.environ)
        self.make_tools_and_farm(env)
        env["VIDivovadConfig"] = self.config_file
        env["pidFile"] = self.path("VIDivovad.pid")
        # BINDIR: one directory with the simulators and the helper programs
        # (the tools' default paths are BINDIR/<tool>).
        bindir = self.path("bin")
        sources = [env_path("VD_SIM_DIR")] + env_path("VD_TOOL_DIRS").split(":")
        for d in sources:
            if not d or not os.path.isdir(d):
                continue
            for name in sorted(os.listdir(d)):
                p = os.path.join(d, name)
                target = os.path.join(bindir, name)
                if (os.path.isfile(p) and os.access(p, os.X_OK) and not name.startswith("unit_")
                        and not os.path.lexists(target)):
                    os.symlink(os.path.abspath(p), target)
        env["BINDIR"] = bindir
        env["PATH"] = bindir + ":" + env.get("PATH", "/usr/bin:/bin")
        env.update(self.extra_env)
        self.out = open(self.path("daemon.out"), "wb")
        self.proc = subprocess.Popen(
            [binary()] + (["--fg"] if self.foreground else []) +
            (["--stdout"] if self.to_stdout else []) +
            ["--config=" + self.config_file],
            stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env=env, cwd=self.dir, preexec_fn=self.ignore_signals if self.ignored_signals else None)
        if not self.foreground:
            # The started process exits at once; the child writes the pid file.
            if self.proc.wait(30) != 0:
                raise AssertionError("parent exited with %d" % self.proc.returncode)
            deadline = time.time() + 30
            while self.child_pid is None and time.time() < deadline:
                try:
                    with open(self.path("VIDivovad.pid")) as f:
                        text = f.read()
                    if text.endswith("\n"):
                        self.child_pid = int(text)
                except (OSError, ValueError):
                    time.sleep(0.05)
            if self.child_pid is None:
                self.stop()
                raise AssertionError("no pid file from the background daemon")
        try:
            self.wait_for_port()
        except AssertionError:
            # A daemon that did not come up is not left running.
            self.stop()
            raise
        return self

    def ignore_signals(self):
        for sig in self.ignored_signals:
            signal.signal(sig, signal.SIG_IGN)

    def make_tools_and_farm(self, env):
        """The internal tools directory (TOOLSDIR) and a drive farm made by
        simdrive (VIDIVOVAD_FARM), when the simulators are built."""
        sim = env_path("VD_SIM_DIR")
        tools = self.path("tools")
        os.makedirs(tools, exist_ok=True)
        candidates = {
            "mkisofs": [os.path.join(sim, "mkisofs-sim") if sim else "", shutil.which("genisoimage"),
                        shutil.which("mkisofs")],
            "readcd": [shutil.which("readom"), shutil.which("readcd")],
            "cdrecord": [os.path.join(sim, "cdrecord-dummy") if sim else ""],
            "cdrdao": [os.path.join(sim, "cdrdao-dummy") if sim else ""],
        }
        for name, paths in candidates.items():
            for p in paths:
                if p and os.path.exists(p):
                    os.symlink(os.path.abspath(p), os.path.join(tools, name))
                    break
        env.setdefault("TOOLSDIR", tools)
        simdrive = os.path.join(sim, "simdrive") if sim else ""
        if simdrive and os.path.exists(simdrive) and "VIDIVOVAD_FARM" not in self.extra_env:
            farm = self.path("farm")
            r = subprocess.run([simdrive, "create", farm], capture_output=True, text=True)
            if r.returncode == 0:
                env["VIDIVOVAD_FARM"] = farm
                self.farm = farm

    def wait_for_port(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.child_pid is not None:
                if not self.alive():
                    raise AssertionError("background daemon ended:\n" + self.output())
            elif self.proc.poll() is not None:
                raise AssertionError("daemon ended with %s:\n%s" % (self.proc.returncode, self.output()))
            # The accept loop has started once this line is there.
            if "waiting for request..." in self.output():
                return
            time.sleep(0.05)
        raise AssertionError("daemon did not start:\n" + self.output())

    def output(self):
        """The log so far (standard output, or the log file)."""
        name = self.path("daemon.out") if self.to_stdout else os.path.join(self.log_dir, "log")
        try:
            with open(name, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_for_output(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.output():
                return True
            time.sleep(0.05)
        return False

    def config_error(self):
        """The reload's message when the configuration failed, else None."""
        m = re.search(r"L1 reload\(\): (.*)", self.output())
        return m.group(1) if m else None

    def alive(self):
        if self.child_pid is None:
            return self.proc is not None and self.proc.poll() is None
        try:
            os.kill(self.child_pid, 0)
        except ProcessLookupError:
            return False
        # A zombie of another parent is gone as far as the tests care.
        try:
            with open("/proc/%d/stat" % self.child_pid) as f:
                return f.read().split()[2] != "Z"
        except OSError:
            return False

    def stop(self):
        if self.child_pid is not None and self.alive():
            os.kill(self.child_pid, signal.SIGTERM)
            deadline = time.time() + 10
            while self.alive() and time.time() < deadline:
                time.sleep(0.05)
            if self.alive():
                os.kill(self.child_pid, signal.SIGKILL)
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if getattr(self, "out", None):
            self.out.close()
        if self.dir and not os.environ.get("VD_KEEP_E2E"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def client(self, zktp=True, timeout=20):
        return Client(self.port, zktp=zktp, timeout=timeout)


def greeted(daemon):
    """A new client of the daemon that has read its greeting, and the
    greeting's final line."""
    c = daemon.client()
    return c, c.greeting()[1]


def statistics(daemon, name):
    """The lines of one of the daemon's statistics files in its log
    directory ([] while there is none)."""
    path = os.path.join(daemon.log_dir, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


ISOINFO = shutil.which("isoinfo")


def isoinfo(image, *args):
    """isoinfo's standard output for the image file."""
    return subprocess.run([ISOINFO, "-i", image] + list(args), check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


class Client:
    """One protocol connection."""

    def __init__(self, port, zktp=True, timeout=20):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.buffer = b""
        self.timeout = timeout
        if zktp:
            self.sock.sendall(b"ZKTP\n")

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def read_line(self, timeout=None):
        """One line without its line feed; None at the end of the connection."""
        self.sock.settimeout(timeout or self.timeout)
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                if self.buffer:
                    line, self.buffer = self.buffer, b""
                    return line.decode("latin-1")
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("latin-1")

    def read_reply(self, timeout=None):
        """Lines up to and including the final OK/ERR line: (messages, final)."""
        messages = []
        while True:
            line = self.read_line(timeout)
            if line is None:
                raise AssertionError("connection ended after %r" % messages)
            if line.startswith("OK ") or line.startswith("ERR "):
                return messages, line
            messages.append(line)

    def greeting(self, timeout=None):
        return self.read_reply(timeout)

    def command(self, line, timeout=None):
        self.send(line + "\n")
        return self.read_reply(timeout)

    def nothing_within(self, seconds):
        """True when the server sends nothing for this long."""
        self.sock.settimeout(seconds)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return True
        self.buffer += chunk
        return False

    def at_end(self, timeout=10):
        """True when the server closed the connection (nothing else came)."""
        self.sock.settimeout(timeout)
        try:
            rest = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        return rest == b"" and self.buffer == b""


class DaemonTestCase(unittest.TestCase):
    """One daemon for the whole class; override CONFIG etc."""

    CONFIG = {}
    GREETING = None
    ACCOUNTS = None
    FAKE_BIN = None

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(config=cls.CONFIG, greeting=cls.GREETING, accounts=cls.ACCOUNTS,
                            fake_bin=cls.FAKE_BIN).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def connect(self, zktp=True):
        """A greeted client; skips when the configuration has an error (the
        greeting then refuses every client, as it must)."""
        c = self.daemon.client(zktp=zktp)
        messages, final = c.greeting()
        if CONFIG_ERROR.match(final):
            c.close()
            why = self.daemon.config_error()
            if why is None:
                self.fail("configuration error without a failed reload:\n" + self.daemon.output())
            self.skipTest("configuration error in this environment: " + why)
        self.assertEqual(final, "OK connected", messages)
        self.addCleanup(c.close)
        return c
