"""Fault injection for the end-to-end tests: private network namespaces (so
that many updaters, each with its own misbehaving server on the built-in port,
run at once), small file systems mounted as install directories, a shim that
takes O_TMPFILE away, kills the updater at the moment it renames or records
its fsyncs and renames, proxies,
and the checks every fault must pass.

Needs root (namespaces, mounts), as CI has."""

import atexit
import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from harness import (FAKE_MAIN, PACKAGE_PATH, Display, Install, Run, Server, package_of,
                     read_bytes, stop, wait_for)

EXECUTABLE = "quorvanegamesbrowser"
HANDOVER = "execution thread"
# Hidden names of half-made replacements (".quorvanegamesbrowser.<pid>.<n>.<x>.tmp").
TEMPORARY = re.compile(r"^\..*\.tmp$")
PROXY_VARIABLES = ["http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]


# ---------------------------------------------------------------------------
# Packages
# ---------------------------------------------------------------------------

def zero_padded_package(version, megabytes):
    """gzip of the fake main program followed by that many MiB of zeros: still
    a working executable (the loader ignores what follows the ELF image).
    Built without compressing the zeros: after a full flush the compressor
    starts afresh, so one compressed MiB of zeros can be repeated. Unpacking
    it takes long enough to catch the updater in the act."""
    program = read_bytes(FAKE_MAIN[version])
    mib = bytes(1 << 20)
    deflate = zlib.compressobj(1, zlib.DEFLATED, -15)
    head = deflate.compress(program) + deflate.flush(zlib.Z_FULL_FLUSH)
    block = deflate.compress(mib) + deflate.flush(zlib.Z_FULL_FLUSH)
    tail = deflate.flush()
    crc = zlib.crc32(program)
    for _ in range(megabytes):
        crc = zlib.crc32(mib, crc)
    size = len(program) + (megabytes << 20)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    body = head + block * megabytes + tail
    return header + body + struct.pack("<II", crc, size & 0xFFFFFFFF)


# ---------------------------------------------------------------------------
# Isolation
# ---------------------------------------------------------------------------

class Namespace:
    """A network namespace of its own: its loopback has nothing on the
    updater's port until a Server is started in it, so every case gets its own
    server (or none) on the port the updater was built for. The X display is
    still reached through its socket file."""

    def __init__(self, loopback=True):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "900"],
                                       stdin=subprocess.DEVNULL)
        mine = os.readlink("/proc/self/ns/net")

        def entered():
            try:
                return os.readlink("/proc/%d/ns/net" % self.holder.pid) != mine
            except OSError:
                return False
        try:
            if not wait_for(entered, 10):
                raise RuntimeError("could not make a network namespace (needs root)")
            if loopback:
                subprocess.run(self.prefix() + ["ip", "link", "set", "lo", "up"], check=True)
        except BaseException:
            self.close()
            raise

    def prefix(self):
        # nsenter execs its command: the PID stays the command's own.
        return ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, "--"]

    def close(self):
        stop(self.holder)


class Sandbox:
    """One case: a namespace, optionally a server in it, an install."""

    def __init__(self, test, server=True, loopback=True, server_args=(), install=None,
                 **install_kwargs):
        self.test = test
        self.ns = Namespace(loopback)
        test.addCleanup(self.ns.close)
        self.server = None
        if server:
            self.server = Server(prefix=self.ns.prefix(), args=server_args)
            test.addCleanup(self.server.close)
        self.install = install or Install(**install_kwargs)
        if install is None:
            test.addCleanup(self.install.close)

    def start(self, display, env_extra=None):
        # Only proxy.cfg may send the updater through a proxy.
        env = {name: "" for name in PROXY_VARIABLES}
        env.update(env_extra or {})
        run = Run(self.install, display, env_extra=env, prefix=self.ns.prefix())
        self.test.addCleanup(run.kill)
        return run

    def spawn(self, argv, **kwargs):
        """A helper process (a proxy) inside the namespace, stopped at cleanup."""
        proc = subprocess.Popen(self.ns.prefix() + argv, stdin=subprocess.DEVNULL, **kwargs)
        self.test.addCleanup(stop, proc)
        return proc


def mount_tmpfs(test, size, fill, read_only=False):
    """A fresh tmpfs of that size (bytes) for an install directory, filled by
    fill(path) before it is made read-only if asked; unmounted and removed at
    cleanup. Returns what fill returned."""
    path = tempfile.mkdtemp(prefix="qge2e-mnt.")
    test.addCleanup(shutil.rmtree, path, True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", path],
                   check=True)
    test.addCleanup(unmount, path)
    filled = fill(path)
    if read_only:
        subprocess.run(["mount", "-o", "remount,ro", path], check=True)
    return filled


def unmount(path):
    if subprocess.run(["umount", path], stderr=subprocess.DEVNULL).returncode != 0:
        # Something still has it open: detach it now, it goes when released.
        subprocess.run(["umount", "-l", path], check=True)


# ---------------------------------------------------------------------------
# A preloaded shim for faults the kernel will not produce on demand
# ---------------------------------------------------------------------------

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* QG_FAULT_NO_O_TMPFILE: the file system has no O_TMPFILE (network, FUSE). */
static int shim_openat(int dir, const char *path, int flags, va_list ap)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = va_arg(ap, mode_t);
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("QG_FAULT_NO_O_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return syscall(SYS_openat, dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list ap; va_start(ap, flags);
    int fd = shim_openat(dir, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap; va_start(ap, flags);
    int fd = shim_openat(dir, path, flags, ap);
    va_end(ap);
    return fd;
}

/* QG_FAULT_TRACE=path: each fsync and rename is appended to that file as a
   line, in the order they happen: "fsync <inode> <file|dir>", "rename
   <inode> <new name>", so a test can tell what reached the disk before a
   rename made it the file in use, and whether the rename itself did. */
static void trace(const char *what, int at, const char *path, const char *name)
{
    const char *log = getenv("QG_FAULT_TRACE");
    struct stat st;
    if (!log || fstatat(at, path, &st, path[0] ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) != 0)
        return;
    char line[512];
    int n = snprintf(line, sizeof line, "%s %llu %s\n", what, (unsigned long long)st.st_ino,
                     name ? name : S_ISDIR(st.st_mode) ? "dir" : "file");
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (n > 0 && write(fd, line, (size_t)n) < 0)
            n = 0;
        close(fd);
    }
}

int fsync(int fd)
{
    trace("fsync", fd, "", NULL);
    return syscall(SYS_fsync, fd);
}

int fdatasync(int fd)
{
    trace("fsync", fd, "", NULL);
    return syscall(SYS_fdatasync, fd);
}

/* QG_FAULT_KILL_AT_RENAME=name: the process dies (as in a crash or power cut)
   just as it would rename a file onto that name.
   QG_FAULT_HOLD_AT_RENAME=name: the rename waits until the file named by
   QG_FAULT_HOLD_RELEASE exists, after creating QG_FAULT_HOLD_MARK, so a test
   can act while an update is being put in place. */
int renameat(int olddir, const char *oldpath, int newdir, const char *newpath)
{
    const char *victim = getenv("QG_FAULT_KILL_AT_RENAME");
    const char *held = getenv("QG_FAULT_HOLD_AT_RENAME");
    const char *base = strrchr(newpath, '/');
    base = base ? base + 1 : newpath;
    if (victim && strcmp(base, victim) == 0)
        kill(getpid(), SIGKILL);
    trace("rename", olddir, oldpath, base);
    if (held && strcmp(base, held) == 0) {
        const char *mark = getenv("QG_FAULT_HOLD_MARK");
        const char *release = getenv("QG_FAULT_HOLD_RELEASE");
        close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        for (int i = 0; i < 600 && access(release, F_OK) != 0; ++i)
            usleep(50000);
    }
    return syscall(SYS_renameat2, olddir, oldpath, newdir, newpath, 0);
}

/* QG_FAULT_NO_CLOSE_RANGE: the kernel is older than 5.9. Resolved before any
   fork: the child may not take the loader's locks. */
static long (*real_syscall)(long, ...);

__attribute__((constructor)) static void find_syscall(void)
{
    real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
}

long syscall(long number, ...)
{
    va_list ap; va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_close_range && getenv("QG_FAULT_NO_CLOSE_RANGE")) {
        errno = ENOSYS;
        return -1;
    }
    if (!real_syscall)  /* called before the constructor: still single-threaded */
        find_syscall();
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
"""

_shim = {}


def fault_shim():
    """Path of the shim library, built once per test process."""
    if "path" not in _shim:
        build = tempfile.mkdtemp(prefix="qge2e-shim.")
        atexit.register(shutil.rmtree, build, True)
        source = os.path.join(build, "faultshim.c")
        with open(source, "w") as f:
            f.write(SHIM_SOURCE)
        library = os.path.join(build, "faultshim.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"],
                       check=True)
        _shim["path"] = library
    return _shim["path"]


def shim_env(**faults):
    """Environment for a run with the shim and the named faults switched on."""
    env = {"LD_PRELOAD": fault_shim()}
    env.update(faults)
    return env


# ---------------------------------------------------------------------------
# Watching a run from outside
# ---------------------------------------------------------------------------

def replacement_in_progress(pid, directory):
    """Bytes written so far to the new file the process is making in the
    directory (an unnamed O_TMPFILE, or a hidden temporary without it), or
    None while it makes none."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return None
    for fd in fds:
        try:
            head, name = os.path.split(os.readlink(os.path.join(fd_dir, fd)))
            if head == directory and (name.startswith("#") or TEMPORARY.match(name)):
                return os.stat(os.path.join(fd_dir, fd)).st_size
        except OSError:
            continue
    return None


def requested(server, path):
    return any(line.endswith("GET " + path) for line in server.requests())


def handed_over(install):
    """Whether the main program has been started (it logs at once)."""
    return os.path.exists(install.file("started.log"))


def line_seen(run, prefix):
    return any(text.startswith(prefix) for text in run.texts())


def handover_delay(run, entry):
    """Seconds from the updater's start to the main program's."""
    return int(entry["started_ns"]) / 1e9 - run.started


# ---------------------------------------------------------------------------
# What every fault must leave
# ---------------------------------------------------------------------------

def digest(data):
    return hashlib.sha256(data).hexdigest()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def zero_padded_digest(version, megabytes):
    h = hashlib.sha256(read_bytes(FAKE_MAIN[version]))
    mib = bytes(1 << 20)
    for _ in range(megabytes):
        h.update(mib)
    return h.hexdigest()


def assert_working_install(test, install, programs, temporaries_allowed=False):
    """The install's program is one of the complete programs (version ->
    sha256), executable; qgver-client.cfg claims no newer version than that;
    nothing half-made is left (unless temporaries_allowed: just after a kill,
    before any run could clear them). Returns the installed version."""
    path = install.file(EXECUTABLE)
    found = [v for v, d in programs.items() if d == file_digest(path)]
    test.assertTrue(found, "the program is none of the complete versions, %d bytes"
                    % os.path.getsize(path))
    test.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
    recorded = install.read("qgver-client.cfg").decode()
    test.assertLessEqual(float(recorded), found[0], "qgver-client.cfg says %s, the program is "
                         "version %s" % (recorded, found[0]))
    leftovers = [n for n in install.names()
                 if (TEMPORARY.match(n) and not temporaries_allowed) or n == "qglatest.gz.minisig"]
    test.assertEqual(leftovers, [], "half-made files left in the install directory")
    return found[0]


def log_outside(test, install_path):
    """Points the fake main program's log at a file outside the install
    directory, for installs on a full or read-only file system."""
    outside = tempfile.mkdtemp(prefix="qge2e-log.")
    test.addCleanup(shutil.rmtree, outside, True)
    os.symlink(os.path.join(outside, "started.log"), os.path.join(install_path, "started.log"))


# ---------------------------------------------------------------------------
# Proxies, started inside a sandbox's namespace
# ---------------------------------------------------------------------------

# Proxies bind their outgoing connections to this address, and a server
# started with --only-from it refuses everything else: a request that reaches
# it can only have come through a proxy.
PROXY_SOURCE = "127.0.0.2"


def listening(pid, port):
    """Whether anything listens on the TCP port in the process's namespace."""
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return False
    return any(row.split()[1].endswith(":%04X" % port) and row.split()[3] == "0A"
               for row in rows)


def start_tinyproxy(test, box, port):
    """tinyproxy on 127.0.0.1:port in the sandbox; returns its log file."""
    work = tempfile.mkdtemp(prefix="qge2e-tinyproxy.")
    test.addCleanup(shutil.rmtree, work, True)
    log = os.path.join(work, "tinyproxy.log")
    config = os.path.join(work, "tinyproxy.conf")
    with open(config, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nBind %s\nTimeout 60\nMaxClients 20\n"
                "Allow 127.0.0.1\nLogFile \"%s\"\nLogLevel Connect\n" % (port, PROXY_SOURCE, log))
    proc = box.spawn(["tinyproxy", "-d", "-c", config], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    test.assertTrue(wait_for(lambda: listening(proc.pid, port), 10), "tinyproxy did not start")
    return log


def start_microsocks(test, box, port):
    """microsocks on 127.0.0.1:port in the sandbox; returns the file that gets
    its output, one line per connection it makes."""
    work = tempfile.mkdtemp(prefix="qge2e-microsocks.")
    test.addCleanup(shutil.rmtree, work, True)
    log = os.path.join(work, "microsocks.log")
    with open(log, "w") as out:
        proc = box.spawn(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-b", PROXY_SOURCE],
                         stdout=out, stderr=subprocess.STDOUT)
    test.assertTrue(wait_for(lambda: listening(proc.pid, port), 10), "microsocks did not start")
    return log


TLS_LISTENER = r"""
import socket, ssl, sys
cert, key, port, log = sys.argv[1:5]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server(("127.0.0.1", int(port)))
while True:
    conn, _ = listener.accept()
    try:
        with context.wrap_socket(conn, server_side=True):
            outcome = "handshake completed"
    except (ssl.SSLError, OSError) as e:
        outcome = "handshake failed: %s" % (getattr(e, "reason", None) or e)
    with open(log, "a") as f:
        f.write(outcome + "\n")
"""


def start_untrusted_tls(test, box, port):
    """A TLS endpoint on 127.0.0.1:port in the sandbox with a self-signed
    certificate for 127.0.0.1 that no system CA vouches for; returns the file
    that gets one line per handshake, completed or failed and why."""
    work = tempfile.mkdtemp(prefix="qge2e-tls.")
    test.addCleanup(shutil.rmtree, work, True)
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    log = os.path.join(work, "handshakes.log")
    proc = box.spawn(["python3", "-c", TLS_LISTENER, cert, key, str(port), log])
    test.assertTrue(wait_for(lambda: listening(proc.pid, port), 10), "TLS listener did not start")
    return log


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


# ---------------------------------------------------------------------------
# The base of the fault tests
# ---------------------------------------------------------------------------

V1 = digest(read_bytes(FAKE_MAIN[1]))
V2 = digest(read_bytes(FAKE_MAIN[2]))
PROGRAMS = {1: V1, 2: V2}

NO_CONNECTION, FAILED, UPDATED = "no connection", "update failed", "updated"
NOT_WRITABLE = "install directory not writable"
# The pause each outcome keeps its text on screen before the hand-over.
PAUSE = {NO_CONNECTION: 8, FAILED: 10, UPDATED: 0, NOT_WRITABLE: 0}
CODE = "ERROR:  GetMasterConfigFile Error code: "
# The line of a failed transfer other than the version file's names its file.
PACKAGE_CODE = "ERROR:  qglatest-linux.gz Error code: "
REFUSED = "ERROR:  Package refused: "
NO_VERSION = "ERROR:  qgver-server.cfg holds no version number"
# Followed by the status: an error page is never read as content.
STATUS = ": the server answered HTTP status "


class FaultCase(unittest.TestCase):
    window_manager = False

    def setUp(self):
        self.display = Display(self.window_manager)
        self.addCleanup(self.display.close)

    def sandbox(self, publish=("2", None), **kwargs):
        box = Sandbox(self, **kwargs)
        if box.server and publish:
            # (version, package), or (version, package, signed exe-size)
            version, package, *exe_size = publish
            box.server.publish(version, package if package is not None else package_of(2),
                               *exe_size)
        return box

    def assert_outcome(self, box, run, outcome, programs=PROGRAMS, package_requested=None):
        """The run ended on this outcome's path and handed over to the right
        program, leaving a working install. The package is requested on the
        failed and updated paths unless package_requested says otherwise (a
        refused signature stops an update before it)."""
        # A silent server costs four stall limits and the waits between them
        # before the failure's pause: 137 s, within the 150 s bound.
        self.assertEqual(run.wait(timeout=160), 0)
        started = box.install.started()
        self.assertEqual(len(started), 1, started)
        expected_version = 2 if outcome == UPDATED else 1
        self.assertEqual(started[0]["version"], str(expected_version))
        self.assertEqual(run.texts()[-1], HANDOVER, run.texts())
        # The outcome's text stayed up for its pause first (a lower bound only).
        self.assertGreaterEqual(handover_delay(run, started[0]), PAUSE[outcome], run.lines)
        if package_requested is None:
            package_requested = outcome in (FAILED, UPDATED)
        if box.server:
            self.assertEqual(requested(box.server, PACKAGE_PATH), package_requested,
                             box.server.requests())
        self.assertEqual(assert_working_install(self, box.install, programs), expected_version)
