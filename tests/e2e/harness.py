"""Fixtures for the end-to-end tests: an X display of their own, the loopback
update server on the updater's built-in port, an install directory, and a run
of the real updater with its standard output timed line by line."""

import gzip
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

UPDATER = os.environ["QG_UPDATER"]
# The same updater built without a key.
UNSIGNED_UPDATER = os.environ.get("QG_UPDATER_UNSIGNED", "")
PORT = int(os.environ["QG_E2E_PORT"])
FAKE_MAIN = {1: os.environ["QG_FAKE_MAIN_V1"], 2: os.environ["QG_FAKE_MAIN_V2"]}
SERVER_SCRIPT = os.environ["QG_TEST_SERVER_SCRIPT"]
SECRET_KEY = os.environ["QG_E2E_SECRET_KEY"]

VERSION_PATH = "/quorvanegames/selfauto/qgver.cfg"
PACKAGE_PATH = "/quorvanegames/selfauto/qglatest-linux.gz"
SIGNATURE_PATH = PACKAGE_PATH + ".minisig"
# Set by run_suite.py when the suite runs in a network namespace of its own:
# a descriptor of the namespace it was started from, where X servers run.
X_NETNS_FD = (int(os.environ["QG_E2E_X_NETNS_FD"]) if os.environ.get("QG_E2E_X_NETNS_FD")
              else None)
# The updater's window, as xdotool searches for it.
TITLE_PATTERN = "^Quorvane Games$"


def wait_for(predicate, timeout, interval=0.02):
    """The predicate's first true value, or None after timeout seconds."""
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            return None
        time.sleep(interval)


def stop(proc):
    """Ends a process this test started, by its PID."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# The two ways a user asks openbox to close a window.
CLOSE_REQUESTS = ("wmctrl -c", "Alt+F4")


class Display:
    """A private Xvfb display, optionally with openbox managing it, and the X
    tools a test drives it with."""

    def __init__(self, window_manager=False):
        read_fd, write_fd = os.pipe()
        # -noreset: by default an X server resets when its last client leaves,
        # and the reset drops every connection whose setup it has not answered
        # yet. An updater started just as the one before it died (killed, or
        # ended) then finds no display and exits 255 ("Unable to initialize
        # GTK+"); the server only has to be slow to notice the death, as it
        # is on a busy machine.
        argv = ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "1280x1024x24",
                "-nolisten", "tcp"]
        fds = [write_fd]
        if X_NETNS_FD is not None:
            # In the network namespace the suite was started from, whatever
            # namespace the test runs in: an X server looking for a free
            # display number binds its abstract socket (one per namespace)
            # first and, when that works, unlinks the socket file of that
            # number. In a namespace of its own it would take the socket file
            # of a server running outside, which processes in yet other
            # namespaces (a fault test's updaters) connect to.
            argv = ["nsenter", "--net=/proc/self/fd/%d" % X_NETNS_FD, "--"] + argv
            fds.append(X_NETNS_FD)
        self.xvfb = subprocess.Popen(argv, pass_fds=fds, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            stop(self.xvfb)
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.wm = None
        if window_manager:
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # openbox announces itself by owning the WM selection. Without it
            # every window-manager check would fail for a reason of its own.
            def announced():
                probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                       env=self.env(), capture_output=True, text=True)
                return "window id" in probe.stdout
            if not wait_for(announced, 30, interval=0.1):
                self.close()
                raise RuntimeError("openbox did not start")

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.name
        env.pop("WAYLAND_DISPLAY", None)
        env["NO_AT_BRIDGE"] = "1"  # no accessibility bus to look for
        return env

    def x(self, *args, codes=(0,)):
        """Standard output of an X tool run on this display. Any exit status
        but codes fails the test: a request that was never sent must not pass
        for one that was refused."""
        proc = subprocess.run(list(args), env=self.env(), capture_output=True, text=True,
                              timeout=60)
        if proc.returncode not in codes:
            raise AssertionError("%s exited with status %d: %s"
                                 % (" ".join(args), proc.returncode, proc.stderr.strip()))
        return proc.stdout

    def windows(self, title, pid=None):
        """Mapped windows whose title matches the regular expression (and
        that belong to that process, if given)."""
        args = ["xdotool", "search", "--all", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", str(pid)]
        # The pattern last: xdotool takes the final argument for it.
        # It exits with 1 when nothing matches.
        return self.x(*(args + ["--name", title]), codes=(0, 1)).split()

    def wait_for_window(self, title, pid=None, timeout=30):
        """The first such window once it is shown, or None."""
        nudged = [time.time()]

        def shown():
            found = self.windows(title, pid)
            if not found and self.wm and time.time() - nudged[0] > 2:
                # Under load openbox may sit on a new window's map request
                # until some other event reaches it; switching to the current
                # desktop is one.
                self.x("wmctrl", "-s", "0")
                nudged[0] = time.time()
            return found
        found = wait_for(shown, timeout, interval=0.1)
        return found[0] if found else None

    def request_close(self, window, how):
        """Asks openbox to close the window in one of CLOSE_REQUESTS' ways;
        returns the time (time.time()) just before the request was sent."""
        if how == "wmctrl -c":
            sent = time.time()
            self.x("wmctrl", "-i", "-c", window)
        elif how == "Alt+F4":
            # openbox's key binding acts on the window with the focus, and only
            # on keys typed (XTEST), not on events sent to a window.
            self.x("xdotool", "windowactivate", "--sync", window)
            active = self.x("xdotool", "getactivewindow").strip()
            if active != window:
                raise AssertionError("window %s would not take the focus (%s has it)"
                                     % (window, active))
            sent = time.time()
            self.x("xdotool", "key", "alt+F4")
        else:
            raise ValueError(how)
        return sent

    def assert_close_requests_arrive(self, test):
        """Closes an ordinary window each way (xev quits on WM_DELETE_WINDOW):
        the requests are really delivered on this display, so a window that
        stays open has refused them. Returns the longest an ordinary window
        took to go, request sent to process ended, in seconds."""
        slowest = 0.0
        for how in CLOSE_REQUESTS:
            control = subprocess.Popen(["xev", "-name", "qgcontrol"], env=self.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            test.addCleanup(stop, control)
            window = self.wait_for_window("^qgcontrol$")
            if not window:
                stop(control)
                test.fail("the control window never appeared: %s" % control.stderr.read())
            # openbox, just started or busy mapping, now and then drops a
            # key binding's first press; a request that got through once is
            # proof enough that this display delivers it.
            status = None
            for _ in range(3):
                sent = time.time()
                self.request_close(window, how)
                try:
                    status = control.wait(10)
                    break
                except subprocess.TimeoutExpired:
                    continue
            if status is None:
                test.fail("%s did not close an ordinary window, asked 3 times" % how)
            slowest = max(slowest, time.time() - sent)
            test.assertEqual(status, 0, "xev, closed by %s" % how)
        return slowest

    def close(self):
        stop(self.wm)
        stop(self.xvfb)


class Server:
    """The loopback fixture server on the port the updater was built for.

    prefix is put before the command (e.g. to start it in another network
    namespace); args are extra options of update_server.py."""

    def __init__(self, prefix=(), args=()):
        self.root = tempfile.mkdtemp(prefix="qge2e-srv.")
        self.proc = subprocess.Popen(
            list(prefix) + ["python3", SERVER_SCRIPT, "--root", self.root, "--port", str(PORT),
                            "--lifetime", "300"] + list(args),
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT"):
            stop(self.proc)
            raise RuntimeError("update server did not start")

    def serve(self, path, data):
        full = os.path.join(self.root, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def publish(self, version, package, exe_size=None, more_words=""):
        """A signed release: version file, package, and signature stating the
        version, the package's size and what it unpacks to (or exe_size), and
        more_words if given."""
        self.serve(VERSION_PATH, version + "\n")
        self.serve(PACKAGE_PATH, package)
        full = os.path.join(self.root, PACKAGE_PATH.lstrip("/"))
        if exe_size is None:
            exe_size = unpacked_size(package)
        comment = "version=%s file=qglatest-linux.gz size=%d exe-size=%d" % (
            version, len(package), exe_size)
        if more_words:
            comment += " " + more_words
        subprocess.run(["minisign", "-S", "-s", SECRET_KEY, "-m", full, "-t", comment],
                       check=True, stdout=subprocess.DEVNULL)

    def rules(self, rules):
        with open(os.path.join(self.root, "_rules.json"), "w") as f:
            json.dump(rules, f)

    def requests(self):
        try:
            with open(os.path.join(self.root, "_requests.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        stop(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)


def unpacked_size(package):
    """What a gzip package unpacks to, in bytes, as far as it unpacks, without
    holding all of it; 1 at least, as a signed size is never 0."""
    inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)
    size = 0
    try:
        for start in range(0, len(package), 1 << 20):
            data = inflate.decompress(package[start:start + (1 << 20)], 1 << 24)
            while True:
                size += len(data)
                if not inflate.unconsumed_tail:
                    break
                data = inflate.decompress(inflate.unconsumed_tail, 1 << 24)
    except zlib.error:
        pass
    return max(size, 1)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def package_of(version):
    """The fake main program of that version, packaged as the server offers it:
    the same bytes every time. (gzip stamps the time into its header, so two
    packages made a second apart would differ, and a copy served elsewhere,
    as behind a redirect, would not match the signature of the other.)"""
    return gzip.compress(read_bytes(FAKE_MAIN[version]), mtime=0)


class Install:
    """An install directory holding a fake main program of a given version."""

    def __init__(self, version=1, client_version="1", path=None):
        # path: an existing (e.g. freshly mounted) directory to install into.
        self.path = path or tempfile.mkdtemp(prefix="qge2e-inst.")
        if version is not None:
            shutil.copy(FAKE_MAIN[version], self.file("quorvanegamesbrowser"))
            os.chmod(self.file("quorvanegamesbrowser"), 0o755)
        if client_version is not None:
            with open(self.file("qgver-client.cfg"), "w") as f:
                f.write(client_version)

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name):
        return read_bytes(self.file(name))

    def names(self):
        return sorted(os.listdir(self.path))

    def started(self, timeout=20):
        """The lines the fake main program wrote, parsed; waits for the first
        (returns at once when it is there: the limit only matters when the
        program never starts, and must not when it starts slowly)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with open(self.file("started.log")) as f:
                    lines = f.read().splitlines()
                if lines:
                    return [dict(kv.split("=", 1) for kv in line.split()) for line in lines]
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        return []

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


# A crash of the updater is rare and comes at no particular moment: every run
# may leave a core in its install directory, and a crashed run's backtrace goes
# to the test's output.
resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def report_crash(directory, code):
    cores = [os.path.join(directory, name) for name in sorted(os.listdir(directory))
             if name == "core" or name.startswith("core.")]
    sys.stderr.write("the updater ended with signal %d; cores: %s\n" % (-code, cores or "none"))
    for core in cores:
        try:
            trace = subprocess.run(["gdb", "-q", "-batch", "-ex", "thread apply all bt 20",
                                    UPDATER, core], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   timeout=120).stdout.decode(errors="replace")
        except (OSError, subprocess.TimeoutExpired) as e:
            trace = "no backtrace: %s" % e
        sys.stderr.write(trace + "\n")


def start_program(argv, cwd, env, pass_fds=()):
    """How the tests start the updater: nothing to read, output and errors to
    the test, and otherwise subprocess's defaults (which restore the signal
    dispositions Python changes for itself)."""
    return subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=pass_fds)


class Run:
    """One run of the updater; stdout lines with the time each arrived."""

    def __init__(self, install, display, env_extra=None, prefix=(), env=None, pass_fds=(),
                 updater=UPDATER):
        # env: the whole environment, instead of the display's with env_extra;
        # pass_fds: descriptors the updater inherits besides the standard three;
        # updater: the executable to start (the built one unless told).
        if env is None:
            env = display.env()
            env.update(env_extra or {})
        self.started = time.time()
        self.install = install
        # A prefix must exec the updater, so that proc.pid stays the updater's.
        self.proc = start_program(list(prefix) + [updater], install.path, env, pass_fds)
        self.lines = []  # (seconds since start, text)
        self.stderr = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        # The main program inherits the pipe, so this ends when both have.
        for raw in self.proc.stdout:
            self.lines.append((time.time() - self.started, raw.decode(errors="replace").rstrip("\n")))

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def wait(self, timeout=60):
        """The updater's exit status and how long it ran."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            stop(self.proc)
            raise
        self.ended = time.time()
        self._reader.join(10)
        if code < 0:
            report_crash(self.install.path, code)
        elif code != 0:
            # The updater itself always exits with 0: anything else came from
            # the toolkit or the loader, whose reason is on standard error
            # (which no main program holds: none was started).
            self._err_reader.join(10)
            sys.stderr.write("the updater exited with status %d; its standard error:\n%s\n"
                             % (code, self.stderr.decode(errors="replace")))
        return code

    def texts(self):
        return [text for _, text in self.lines]

    def kill(self):
        stop(self.proc)


class E2ECase:
    """Mixin for unittest.TestCase: a display, a server and an install per test."""

    window_manager = False

    def setUp(self):
        self.display = Display(self.window_manager)
        self.addCleanup(self.display.close)
        self.server = Server()
        self.addCleanup(self.server.close)

    def make_install(self, **kwargs):
        install = Install(**kwargs)
        self.addCleanup(install.close)
        return install

    def run_updater(self, install, **kwargs):
        run = Run(install, self.display, **kwargs)
        self.addCleanup(run.kill)
        return run
