#!/usr/bin/env python3
"""Benchmarks of the updater against the plainest way to do the same work.

    bench/run.sh [BUILD_DIR] [--big-pairs N] [--pairs N] [--current-pairs N]
                 [--shaped-pairs N] [--shaped-mbit M] [--shaped-rtt-ms T]
                 [--https-protocols h2,http1.1] [--https-other-updater PATH]
                 [--memory-other-updater PATH] [--delta-pairs N]
                 [--cache-pairs N] [--cache-variants ...] [--cache-kinds ...] [--cache-burst N]
                 [--cache-protocol http|h2|http1.1]
                 [--only update,memory,current,shaped,https,h2hold,delta,cache]
                 [--trace-runs N] [--json FILE] [--keep-work]

BUILD_DIR (or QG_BENCH_BUILD_DIR; default build-test/ in the repository, the
test command's build) is a build with the test suite: its
tests/qgautoupdate_e2e talks to http://127.0.0.1:PORT, PORT being QG_E2E_PORT
in its CMakeCache.txt, and accepts packages signed with tests/e2e-key/. Everything this script starts (Xvfb, the loopback server, the
programs under test) it stops again by PID, and its temporary directory goes
away at the end.

Each comparison alternates its two commands A B A B ...; a timing is from just
before the process is started until the main program it hands over to writes
its start time into started.log (the fake main program's own clock reading),
so both sides are measured to the same event. Ratios are A/B of the medians,
with the spread of the per-pair ratios.

The "shaped" benchmark moves the loopback server to a free port and puts
shaped_relay.py (100 Mbit/s each way, 20 ms round trip) on the build's port,
since the updater under test can only talk to that port. The "delta"
benchmark does the same with the relay at 20 Mbit/s and 40 ms, and compares a
delta update (chunked form, Range requests) with the whole package, both by
the same updater in the same run: time, and body bytes the server sent.
"""

import argparse
import atexit
import gzip
import hashlib
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(REPO, "bench")
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from nginx_support import start_nginx  # noqa: E402  (the tests' own nginx set-up)
from varnish_support import Varnish  # noqa: E402  (and Varnish)
RESOURCE_DIR = "quorvanegames/selfauto"
MiB = 1024 * 1024

# ---------------------------------------------------------------------------
# Processes this script started, stopped by PID on every way out.
# ---------------------------------------------------------------------------

_started = []


def track(proc):
    _started.append(proc)
    return proc


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def stop_all():
    while _started:
        stop(_started.pop())


def _on_signal(signum, _frame):
    stop_all()
    sys.exit(128 + signum)


# ---------------------------------------------------------------------------
# Set-up
# ---------------------------------------------------------------------------


class Build:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        cache = os.path.join(self.path, "CMakeCache.txt")
        try:
            with open(cache) as f:
                match = re.search(r"^QG_E2E_PORT:\w+=(\d+)$", f.read(), re.M)
        except FileNotFoundError:
            sys.exit("no CMakeCache.txt in %s: pass the build directory" % self.path)
        if not match:
            sys.exit("QG_E2E_PORT is not set in %s (was the build made with the tests?)" % cache)
        self.port = int(match.group(1))
        tests = os.path.join(self.path, "tests")
        self.updater = os.path.join(tests, "qgautoupdate_e2e")
        self.fake_main = os.path.join(tests, "fake_main_v1")
        self.fake_main_new = os.path.join(tests, "fake_main_v2")
        self.secret_key = os.path.join(tests, "e2e-key", "minisign.key")
        self.signer = os.path.join(self.path, "qgsign")
        for path in (self.updater, self.fake_main, self.fake_main_new, self.secret_key,
                     self.signer):
            if not os.path.exists(path):
                sys.exit("missing %s: build the targets qgautoupdate_e2e fake_main_v1 fake_main_v2"
                         " qgsign" % path)
        # What publish-release signs with.
        os.environ.setdefault("QGSIGN", self.signer)


def compile_helpers(work):
    """The baseline GUI program and the C floors, built fresh into the temp dir."""
    out = {}
    wx = subprocess.run(["wx-config", "--cxxflags", "--libs", "core,base"], check=True,
                        capture_output=True, text=True).stdout.split()
    # The same wx libraries as the updater links, so that neither side loads
    # more shared objects than it needs.
    out["frame"] = os.path.join(work, "minimal_frame")
    subprocess.run(["g++", "-O2", "-std=c++17", os.path.join(BENCH, "minimal_frame.cpp"), "-o",
                    out["frame"]] + wx, check=True)
    # The fair baseline for "already current": the same visible job done the
    # plain way (a status label, one libcurl GET, the text, the hand-over).
    out["plain"] = os.path.join(work, "plain_updater")
    curl = subprocess.run(["pkg-config", "--cflags", "--libs", "libcurl"], check=True,
                          capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-O2", "-std=c++17", os.path.join(BENCH, "plain_updater.cpp"), "-o",
                    out["plain"]] + wx + curl, check=True)
    out["inflate"] = os.path.join(work, "inflate_floor")
    subprocess.run(["cc", "-O2", os.path.join(BENCH, "inflate_floor.c"), "-o", out["inflate"],
                    "-lz"], check=True)
    sodium = subprocess.run(["pkg-config", "--cflags", "--libs", "libsodium"], check=True,
                            capture_output=True, text=True).stdout.split()
    out["hash"] = os.path.join(work, "hash_floor")
    subprocess.run(["cc", "-O2", os.path.join(BENCH, "hash_floor.c"), "-o", out["hash"]] + sodium,
                   check=True)
    return out


class Display:
    def __init__(self, home):
        read_fd, write_fd = os.pipe()
        # -noreset: the runs follow one another on this display, and a server
        # that resets as each ends may drop the next one's connection.
        self.proc = track(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp"], pass_fds=[write_fd], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            sys.exit("Xvfb did not start")
        self.env = dict(os.environ)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update({
            "DISPLAY": ":" + number,
            "HOME": home,
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "NO_AT_BRIDGE": "1",
        })


def scratch_session(build_dir, prefix):
    """What a benchmark script of its own starts with: the build under test,
    every process it starts stopped however it ends, and a scratch directory
    (removed at the end) with a home and an X display in it."""
    build = Build(build_dir)
    atexit.register(stop_all)
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGINT, _on_signal)
    work = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, work, True)
    home = os.path.join(work, "home")
    os.makedirs(home)
    return build, work, Display(home)


def start_listener(command, port, what):
    """Starts a loopback service that prints "PORT <n>" once it listens; returns
    the process and the port."""
    proc = track(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True))
    line = proc.stdout.readline()
    if not line.startswith("PORT"):
        err = proc.stderr.read() if proc.poll() is not None else ""
        sys.exit("%s did not start on port %d (in use?) %s" % (what, port, err.strip()))
    return proc, int(line.split()[1])


class Server:
    """tests/fixtures/update_server.py serving `root`; on the build's port unless
    told otherwise (0: any free port)."""

    def __init__(self, build, root, port=None, keep_alive=False):
        self.root = root
        os.makedirs(os.path.join(root, RESOURCE_DIR), exist_ok=True)
        want = build.port if port is None else port
        self.proc, self.port = start_listener(
            [sys.executable, os.path.join(REPO, "tests", "fixtures", "update_server.py"), "--root",
             root, "--port", str(want), "--lifetime", "7200"]
            + (["--keep-alive"] if keep_alive else []), want, "the loopback server")
        self.base = "http://127.0.0.1:%d/%s/" % (self.port, RESOURCE_DIR)

    def counts(self):
        """(requests, connections) the server has seen so far."""
        def lines(name):
            try:
                with open(os.path.join(self.root, name)) as f:
                    return sum(1 for _ in f)
            except FileNotFoundError:
                return 0
        return lines("_requests.log"), lines("_connections.log")

    def path(self, name):
        return os.path.join(self.root, RESOURCE_DIR, name)

    def url(self, name):
        return self.base + name

    def publish_version(self, version):
        with open(self.path("qgver.cfg"), "w") as f:
            f.write(version + "\n")

    def publish(self, version, package, secret_key):
        """Package and signature first, the version file last, as a publisher does."""
        shutil.copyfile(package, self.path("qglatest-linux.gz"))
        with gzip.open(package, "rb") as f:
            exe_size = sum(len(block) for block in iter(lambda: f.read(1 << 20), b""))
        comment = "version=%s file=qglatest-linux.gz size=%d exe-size=%d" % (
            version, os.path.getsize(self.path("qglatest-linux.gz")), exe_size)
        subprocess.run(["minisign", "-S", "-s", secret_key, "-m", self.path("qglatest-linux.gz"),
                        "-t", comment], check=True, stdout=subprocess.DEVNULL)
        # Laid out as publish-release does: the release in a directory of its
        # own too, which is where the updater asks first.
        release = self.path(version)
        shutil.rmtree(release, ignore_errors=True)
        os.makedirs(release)
        for name in ("qglatest-linux.gz", "qglatest-linux.gz.minisig"):
            os.link(self.path(name), os.path.join(release, name))
        self.publish_version(version)


def make_package(work, head_program, size, seed):
    """An executable of `size` bytes: the fake main program followed by filler
    that gzip -9 shrinks 2.6 to 2.8 times, depending on the seed (15 % random
    64 KiB blocks, the rest random slices of text drawn from 256 words; each
    benchmark prints the ratio it got), packaged as a publisher does (gzip -9
    -n). The fake main program ignores what follows its ELF image."""
    rng = random.Random(seed)
    alphabet = b"abcdefghijklmnopqrstuvwxyz_0123456789"
    vocab = [bytes(rng.choices(alphabet, k=rng.randint(2, 12))) for _ in range(256)]
    pool = b" ".join(rng.choices(vocab, k=700_000))
    raw = os.path.join(work, "program-%d" % size)
    with open(head_program, "rb") as f:
        head = f.read()
    block = 64 * 1024
    digest = hashlib.sha256()
    with open(raw, "wb") as f:
        f.write(head)
        digest.update(head)
        left = size - len(head)
        while left > 0:
            n = min(block, left)
            if rng.random() < 0.15:
                chunk = rng.randbytes(n)
            else:
                start = rng.randrange(0, len(pool) - n)
                chunk = pool[start:start + n]
            f.write(chunk)
            digest.update(chunk)
            left -= n
    package = raw + ".gz"
    with open(package, "wb") as out:
        subprocess.run(["gzip", "-9", "-n", "-c", raw], stdout=out, check=True)
    os.remove(raw)  # only its size and hash are needed from here on
    return {"path": package, "size": size, "gz_size": os.path.getsize(package),
            "sha256": digest.hexdigest()}


# ---------------------------------------------------------------------------
# One timed run
# ---------------------------------------------------------------------------


class Install:
    """A fresh install directory holding the old main program."""

    def __init__(self, work, fake_main, client_version="1"):
        self.path = tempfile.mkdtemp(prefix="inst.", dir=work)
        shutil.copy(fake_main, self.file("quorvanegamesbrowser"))
        os.chmod(self.file("quorvanegamesbrowser"), 0o755)
        if client_version is not None:
            with open(self.file("qgver-client.cfg"), "w") as f:
                f.write(client_version)

    def file(self, name):
        return os.path.join(self.path, name)

    def started(self, timeout=30):
        """The fake main program's first line in started.log, parsed."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with open(self.file("started.log")) as f:
                    line = f.readline()
                if line.endswith("\n"):
                    return dict(kv.split("=", 1) for kv in line.split())
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        return None

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def settle():
    """Outside the timings: nothing dirty from one run is written back during the next."""
    os.sync()


def read_status_kib(pid, name, field):
    """A memory field of process `pid`'s status ("VmHWM", "RssAnon") in KiB, or
    None: not yet `name` (still the forked copy of this script before its
    exec), or already gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
    except OSError:
        return None
    if not re.search(r"^Name:\t%s$" % re.escape(name[:15]), status, re.M):
        return None
    # A zombie has no memory left, and no such line.
    match = re.search(r"^%s:\s+(\d+) kB$" % field, status, re.M)
    return int(match.group(1)) if match else None


def read_hwm_kib(pid, name):
    return read_status_kib(pid, name, "VmHWM")


def read_rss_kib(pid, name):
    """(RssAnon, RssFile) of process `pid` in KiB, or None (see read_status_kib)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
    except OSError:
        return None
    if not re.search(r"^Name:\t%s$" % re.escape(name[:15]), status, re.M):
        return None
    fields = [re.search(r"^%s:\s+(\d+) kB$" % field, status, re.M)
              for field in ("RssAnon", "RssFile")]
    return tuple(int(m.group(1)) for m in fields) if all(fields) else None


def run_gui(command, install, env, timeout=120, watch_memory=False):
    """Starts a GUI program in the install directory; returns seconds until the
    main program started, seconds until the program itself exited, and what
    the main program wrote. With watch_memory, also the program's own peak RSS
    (VmHWM) in KiB as last read before it exited, and the largest anonymous
    and file-backed parts of its RSS seen (RssAnon, RssFile; each at its own
    moment, so they need not add up to the peak)."""
    log = open(install.file(".bench-output"), "wb")
    name = os.path.basename(command[0])
    hwm = None
    anon_peak = file_peak = None
    t0 = time.time_ns()
    proc = track(subprocess.Popen(command, cwd=install.path, env=env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT))
    deadline = time.time() + timeout
    while True:
        if watch_memory:
            # Not wait4's ru_maxrss: after a fork and exec it is at least the
            # high-water mark of the process that forked, this script, which
            # can be more than the updater's own. VmHWM only ever grows, so
            # the last reading is the peak, give or take the last few ms.
            hwm = read_hwm_kib(proc.pid, name) or hwm
            rss = read_rss_kib(proc.pid, name)
            if rss:
                anon_peak = max(anon_peak or 0, rss[0])
                file_peak = max(file_peak or 0, rss[1])
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.time() > deadline:
            stop(proc)
            raise RuntimeError("%s ran longer than %d s" % (command[0], timeout))
        time.sleep(0.002)
    t_exit = time.time_ns()
    proc.returncode = os.waitstatus_to_exitcode(status)
    _started.remove(proc)
    log.close()
    started = install.started()
    if started is None:
        with open(install.file(".bench-output"), "rb") as f:
            raise RuntimeError("the main program did not start; output:\n"
                               + f.read().decode(errors="replace"))
    return {
        "to_main": (int(started["started_ns"]) - t0) / 1e9,
        "to_exit": (t_exit - t0) / 1e9,
        "hwm_kib": hwm,
        "anon_peak_kib": anon_peak,
        "file_peak_kib": file_peak,
        "ru_maxrss_kib": usage.ru_maxrss,
        # CPU time is less at the mercy of other work on the machine than wall time.
        "cpu": usage.ru_utime + usage.ru_stime,
        "main_version": started.get("version"),
    }


def run_shell(script, cwd):
    """Wall and CPU seconds (all its processes) of a shell command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(["sh", "-c", script], cwd=cwd, check=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MiB):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------------------
# Statistics
# ---------------------------------------------------------------------------


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def compare(a, b):
    ratios = [x / y for x, y in zip(a, b)]
    return {"a": summary(a), "b": summary(b),
            "ratio": statistics.median(a) / statistics.median(b),
            "pair_ratios": summary(ratios)}


def fmt_s(s):
    return "%.3f s [%.3f–%.3f]" % (s["median"], s["min"], s["max"])


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Where the time of an update goes: the updater under strace
# ---------------------------------------------------------------------------

# Only the calls that mark the steps are stopped on (seccomp-bpf), so the
# trace costs a few ms of start-up (the openat of every shared object) and
# nothing during the transfer or the unpacking.
TRACED_CALLS = "execve,connect,openat,fsync,renameat,clone,clone3,exit_group"

# (label, from marker, to marker); "started" is the main program's own clock.
PHASES = [
    ("start-up until the first request", "exec", "request"),
    ("version file", "request", "signature"),
    ("signature download and checks", "signature", "package"),
    ("package download, inflated and hashed alongside", "package", "fsync"),
    ("fsync of the new program", "fsync", "rename"),
    ("rename, version record", "rename", "fork"),
    ("hand-over until the main program runs", "fork", "started"),
    ("total, exec until the main program runs", "exec", "started"),
]


def trace_markers(trace_path):
    """First time of each step marker in an `strace -f -ttt` log of the updater."""
    marks = {}
    main_pid = None
    with open(trace_path) as f:
        for line in f:
            m = re.match(r"(\d+)\s+(\d+\.\d+)\s+(.*)", line)
            if not m:
                continue
            pid, t, call = int(m.group(1)), float(m.group(2)), m.group(3)

            def mark(key):
                marks.setdefault(key, t)

            if main_pid is None:
                if call.startswith("execve("):
                    main_pid = pid
                    mark("exec")
                continue
            if call.startswith("connect(") and "AF_INET" in call:
                mark("request")
            elif call.startswith("openat(") and 'qglatest.gz", O_WRONLY' in call:
                mark("package")
            elif call.startswith("openat(") and 'qglatest.gz.minisig", O_WRONLY' in call:
                mark("signature")
            elif call.startswith("fsync(") and "package" in marks:
                mark("fsync")
            elif call.startswith("renameat(") and '"quorvanegamesbrowser")' in call:
                mark("rename")
            elif (call.startswith(("clone(", "clone3(")) and pid == main_pid
                  and "CLONE_THREAD" not in call):
                mark("fork")
            elif call.startswith('execve("quorvanegamesbrowser"'):
                mark("main_exec")
    return marks


def checked_update(work, b, env, pkg):
    """One update by the updater from an install holding version 1, checked to
    have installed exactly the generated program."""
    inst = Install(work, b.fake_main, "1")
    try:
        r = run_gui([b.updater], inst, env)
        if r["main_version"] != "2":
            raise RuntimeError("the update did not happen (main program version %s)"
                               % r["main_version"])
        got = inst.file("quorvanegamesbrowser")
        if os.path.getsize(got) != pkg["size"] or file_sha256(got) != pkg["sha256"]:
            raise RuntimeError("the updater installed something else than the package")
        return r
    finally:
        inst.remove()
        settle()


def traced_update(ctx, runs):
    """Phase durations of `runs` updates, each traced on its own."""
    b, env, work = ctx["build"], ctx["display"].env, ctx["work"]
    phases = {label: [] for label, _, _ in PHASES}
    trace = os.path.join(work, "updater.trace")
    for i in range(runs):
        inst = Install(work, b.fake_main, "1")
        try:
            run_gui(["strace", "--seccomp-bpf", "-f", "-ttt", "-o", trace, "-e",
                     "trace=" + TRACED_CALLS, b.updater], inst, env)
            marks = trace_markers(trace)
            started = inst.started()
            if started is None or started.get("version") != "2":
                raise RuntimeError("the traced update did not happen")
            marks["started"] = int(started["started_ns"]) / 1e9
        finally:
            inst.remove()
            if os.path.exists(trace):
                os.remove(trace)
            settle()
        for label, start, end in PHASES:
            # A step the updater no longer takes in this order shows as n/a.
            if start in marks and end in marks and marks[end] >= marks[start]:
                phases[label].append(marks[end] - marks[start])
        log("update: traced run %d/%d, total %.3f s" % (i + 1, runs,
                                                         marks["started"] - marks["exec"]))
    return {label: summary(v) if v else None for label, v in phases.items()}


# ---------------------------------------------------------------------------
# The benchmarks
# ---------------------------------------------------------------------------


def bench_update(ctx, pairs, trace_runs):
    """200 MiB update through the updater vs curl + gzip -dc, plus the floors."""
    b, srv, env, work = ctx["build"], ctx["server"], ctx["display"].env, ctx["work"]
    log("update: making a 200 MiB package (gzip -9 -n) ...")
    pkg = make_package(work, b.fake_main_new, 200 * MiB, seed=200)
    srv.publish("2", pkg["path"], b.secret_key)
    log("update: %d bytes unpacked, %d packed (%.2fx)"
        % (pkg["size"], pkg["gz_size"], pkg["size"] / pkg["gz_size"]))

    plain_dir = os.path.join(work, "plain")
    os.makedirs(plain_dir, exist_ok=True)
    plain = "curl -s -o pkg '%s' && gzip -dc pkg > file" % srv.url("qglatest-linux.gz")

    def run_a():
        return checked_update(work, b, env, pkg)

    def run_b():
        try:
            t, cpu = run_shell(plain, plain_dir)
            if os.path.getsize(os.path.join(plain_dir, "file")) != pkg["size"]:
                raise RuntimeError("curl + gzip produced the wrong size")
            return t, cpu
        finally:
            for name in ("pkg", "file"):
                try:
                    os.remove(os.path.join(plain_dir, name))
                except FileNotFoundError:
                    pass
            settle()

    log("update: warm-up pair")
    run_a()
    run_b()
    a, a_exit, bb, a_cpu, b_cpu = [], [], [], [], []
    for i in range(pairs):
        r = run_a()
        t, cpu = run_b()
        a.append(r["to_main"])
        a_exit.append(r["to_exit"])
        a_cpu.append(r["cpu"])
        bb.append(t)
        b_cpu.append(cpu)
        log("update: pair %d/%d  updater %.3f s (exits %.3f s)  curl+gzip %.3f s"
            % (i + 1, pairs, r["to_main"], r["to_exit"], t))

    # The floors and the parts, each from a warm cache, alternated with each
    # other so that they see the same background load.
    local_pkg = os.path.join(work, "floor-pkg.gz")
    shutil.copyfile(pkg["path"], local_pkg)
    out = os.path.join(work, "floor-out")
    parts = {
        "zlib inflate to file (floor)": "'%s' '%s' '%s'" % (ctx["helpers"]["inflate"], local_pkg, out),
        "zlib inflate to file + fsync": "'%s' --fsync '%s' '%s'" % (ctx["helpers"]["inflate"],
                                                                   local_pkg, out),
        "gzip -dc to file": "gzip -dc '%s' > '%s'" % (local_pkg, out),
        "curl download to file": "curl -s -o '%s' '%s'" % (out, srv.url("qglatest-linux.gz")),
        "BLAKE2b-512 of package": "'%s' '%s' > /dev/null" % (ctx["helpers"]["hash"], local_pkg),
    }
    # ISA-L's inflate is the fastest this machine has: the floor for an
    # updater that unpacks with it.
    igzip = shutil.which("igzip")
    if igzip:
        parts["igzip -dc to file (floor)"] = "'%s' -dc '%s' > '%s'" % (igzip, local_pkg, out)
    else:
        log("update: no igzip (Debian package isal): the ISA-L floor is left out")
    times = {name: [] for name in parts}
    cpus = {name: [] for name in parts}
    for _ in range(max(3, pairs)):
        for name, script in parts.items():
            wall, cpu = run_shell(script, work)
            times[name].append(wall)
            cpus[name].append(cpu)
            if os.path.exists(out):
                os.remove(out)
            settle()
    os.remove(local_pkg)

    trace = None
    if trace_runs > 0:
        if shutil.which("strace"):
            log("update: %d traced runs for the breakdown" % trace_runs)
            trace = traced_update(ctx, trace_runs)
        else:
            log("update: no strace: the breakdown is left out")
    os.remove(pkg["path"])

    result = {
        "package": {k: pkg[k] for k in ("size", "gz_size")},
        "updater_vs_plain": compare(a, bb),
        "updater_exit": summary(a_exit),
        "cpu": compare(a_cpu, b_cpu),
        "updater_vs_floor": compare(a, times["zlib inflate to file (floor)"]),
        "parts": {name: summary(v) for name, v in times.items()},
        "parts_cpu": {name: summary(v) for name, v in cpus.items()},
        "breakdown": trace,
    }
    if igzip:
        result["updater_vs_igzip"] = compare(a, times["igzip -dc to file (floor)"])
    return result


# Benchmark 2's cases: (a) a fresh install whose program is too small for
# patches or chunks; (b) and (c) an installed program of 1 and 96 MiB and a
# release without a patch for its version, so that the patch path is tried
# first (its signature is answered 404), then the chunked form (b) or, with
# the chunked form's signatures away, the whole package (c).
MEMORY_CASES = (
    ("a", "whole package, small installed program"),
    ("b", "chunked form, behind a patch the release lacks"),
    ("c", "whole package, behind a patch the release lacks"),
)
MEMORY_SIZES = {"a": (1, 100), "b": (1, 96), "c": (1, 96)}


def bench_memory(ctx, pairs, other=None):
    """Peak RSS (VmHWM) of the updater for a small and a large program, in
    each of MEMORY_CASES; the sizes alternate, and with `other`, another
    updater build (say, the commit before a change) runs in the same rounds
    on the same trees."""
    b, srv, env, work = ctx["build"], ctx["server"], ctx["display"].env, ctx["work"]
    updaters = {"this": b.updater}
    if other:
        updaters["other"] = os.path.abspath(other)
    served = os.path.join(srv.root, RESOURCE_DIR)
    # Each case's release is a tree of its own, moved into the served place
    # for a run and back after it.
    trees = {}
    # What the benchmarks before this one served, served again after it.
    os.rename(served, served + ".before")
    os.makedirs(served)

    log("memory: making 1 MiB and 100 MiB packages ...")
    packages = {}
    for size in MEMORY_SIZES["a"]:
        pkg = make_package(work, b.fake_main_new, size * MiB, seed=size)
        log("memory: %d MiB program packs to %.2f MiB (%.2fx)"
            % (size, pkg["gz_size"] / MiB, pkg["size"] / pkg["gz_size"]))
        tree = os.path.join(work, "mem-a-%d" % size)
        # Signed once each, laid out by the server's own publish.
        srv.publish("2", pkg["path"], b.secret_key)
        os.makedirs(tree)
        os.rename(served, os.path.join(tree, "selfauto"))
        os.makedirs(served)
        os.remove(pkg["path"])
        packages[size] = {k: pkg[k] for k in ("size", "gz_size")}
        trees[("a", size)] = (os.path.join(tree, "selfauto"), b.fake_main, None)
    log("memory: making the 1 MiB and 96 MiB pairs and publishing them (gzip -9, zck) ...")
    for size in MEMORY_SIZES["b"]:
        old, new, digest = make_delta_pair(work, b.fake_main, b.fake_main_new, size * MiB,
                                           seed=size, inserted=size * MiB // 96,
                                           tag="-mem%d" % size)
        out = os.path.join(work, "mem-bc-%d" % size)
        # A tree with release 2 only: it has no patch from 1.
        subprocess.run([os.path.join(REPO, "scripts", "publish-release"), "--key",
                        b.secret_key, "--version", "2", "--out", out, new], check=True,
                       stdout=subprocess.DEVNULL)
        os.remove(new)
        for key in ("b", "c"):
            trees[(key, size)] = (os.path.join(out, RESOURCE_DIR), old, digest)
    os.rmdir(served)

    def run(key, size, updater):
        tree, installed, digest = trees[(key, size)]
        away = []
        if key == "c":
            away = [os.path.join(tree, name) for name in
                    ("2/qglatest-linux.zck.minisig", "qglatest-linux.zck.minisig")]
        for path in away:
            os.rename(path, path + ".away")
        os.rename(tree, served)
        inst = Install(work, installed, "1")
        settle()
        try:
            r = run_gui([updater], inst, env, timeout=300, watch_memory=True)
            if r["main_version"] != "2":
                raise RuntimeError("the update did not happen")
            if digest and file_sha256(inst.file("quorvanegamesbrowser")) != digest:
                raise RuntimeError("the update did not install version 2")
            if r["hwm_kib"] is None:
                raise RuntimeError("could not read the updater's VmHWM")
            with open(inst.file(".bench-output"), errors="replace") as f:
                said = f.read()
            if key != "a" and "No patch update: the server has no from-1.zst" not in said:
                raise RuntimeError("the patch path was not tried first:\n" + said)
            if key == "b" and not re.search(r"^Delta update.*reused", said, re.M):
                raise RuntimeError("no delta update:\n" + said)
            if key != "b" and re.search(r"^Delta update.*reused", said, re.M):
                raise RuntimeError("a delta update where the whole package was meant:\n" + said)
            return r
        finally:
            inst.remove()
            os.rename(served, tree)
            for path in away:
                os.rename(path + ".away", path)
            settle()

    for name, updater in updaters.items():
        run("a", 1, updater)  # warm-up: GTK's caches, the page cache
    runs = {(key, size, name): [] for key, _ in MEMORY_CASES for size in MEMORY_SIZES[key]
            for name in updaters}
    try:
        for i in range(pairs):
            for key, _ in MEMORY_CASES:
                for size in MEMORY_SIZES[key]:
                    for name, updater in updaters.items():
                        runs[(key, size, name)].append(run(key, size, updater))
                small, large = MEMORY_SIZES[key]
                log("memory (%s): round %d/%d  VmHWM %s" % (key, i + 1, pairs, "; ".join(
                    "%s %d MiB %.1f MiB, %d MiB %.1f MiB" % (
                        name, small, runs[(key, small, name)][-1]["hwm_kib"] / 1024.0, large,
                        runs[(key, large, name)][-1]["hwm_kib"] / 1024.0)
                    for name in updaters)))
    finally:
        os.rename(served + ".before", served)

    def mib(records, field):
        return [(r[field] or 0) / 1024.0 for r in records]

    result = {"packages": packages, "cases": {},
              "bench_py_maxrss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}
    if other:
        result["other"] = updaters["other"]
    for key, what in MEMORY_CASES:
        small, large = MEMORY_SIZES[key]
        case = {"what": what, "small": small, "large": large}
        for name in updaters:
            figures = {}
            for field in ("hwm_kib", "anon_peak_kib", "file_peak_kib", "ru_maxrss_kib"):
                a = mib(runs[(key, small, name)], field)
                z = mib(runs[(key, large, name)], field)
                figures[field] = {"small": summary(a), "large": summary(z),
                                  "diff": summary([y - x for x, y in zip(a, z)]),
                                  "diff_of_medians": statistics.median(z) - statistics.median(a)}
            case[name] = figures
        result["cases"][key] = case
    return result


def bench_current(ctx, pairs):
    """Nothing to update, start to main program started: the updater against
    the plain way of doing the same visible job (a status label, one libcurl
    GET of the version file, the "current" text, the hand-over), with a bare
    frame that does none of it as the floor."""
    b, srv, work = ctx["build"], ctx["server"], ctx["work"]
    # The updater turns GDK's OpenGL off for itself first thing; the baselines
    # get the same, or they would pay for loading the GL stack and the
    # comparison would flatter the updater.
    env = dict(ctx["display"].env, GDK_GL="disable")
    srv.publish_version("1")
    programs = {
        "updater": [b.updater],
        "plain": [ctx["helpers"]["plain"], srv.url("qgver.cfg")],
        "frame": [ctx["helpers"]["frame"]],
    }

    def run(command):
        inst = Install(work, b.fake_main, "1")
        try:
            r = run_gui(command, inst, env)
            if r["main_version"] != "1":
                raise RuntimeError("unexpected main program version %s" % r["main_version"])
            return r
        finally:
            inst.remove()

    for _ in range(2):  # warm caches (fonts, shared objects)
        for command in programs.values():
            run(command)
    to_main = {name: [] for name in programs}
    to_exit = {name: [] for name in programs}
    cpu = {name: [] for name in programs}
    for i in range(pairs):
        for name, command in programs.items():
            r = run(command)
            to_main[name].append(r["to_main"])
            to_exit[name].append(r["to_exit"])
            cpu[name].append(r["cpu"])
        log("current: round %d/%d  updater %.3f s  plain updater %.3f s  bare frame %.3f s"
            % (i + 1, pairs, to_main["updater"][-1], to_main["plain"][-1], to_main["frame"][-1]))
    return {"updater_vs_plain": compare(to_main["updater"], to_main["plain"]),
            "updater_vs_frame": compare(to_main["updater"], to_main["frame"]),
            "exit": {name: summary(v) for name, v in to_exit.items()},
            "cpu": {name: summary(v) for name, v in cpu.items()}}


def curl_timed(url, out):
    """Wall seconds of `curl -s -o out url`, and curl's own timings."""
    t0 = time.perf_counter()
    done = subprocess.run(["curl", "-s", "-f", "-o", out, "-w",
                           "%{time_connect} %{time_starttransfer} %{time_total} %{size_download}",
                           url], check=True, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    connect, first_byte, total, size = done.stdout.split()
    return {"wall": wall, "connect": float(connect), "first_byte": float(first_byte),
            "total": float(total), "bytes": int(size)}


def bench_shaped(ctx, pairs, mbit=100, rtt_ms=20):
    """A 60 MiB update over a shaped link (100 Mbit/s, 20 ms unless told
    otherwise) from a server that keeps connections alive: the updater's whole
    run against curl downloading the package alone, and the requests and
    connections an update takes."""
    b, env, work = ctx["build"], ctx["display"].env, ctx["work"]
    log("shaped: making a 60 MiB package (gzip -9 -n) ...")
    pkg = make_package(work, b.fake_main_new, 60 * MiB, seed=60)
    log("shaped: %d bytes unpacked, %d packed (%.2fx)"
        % (pkg["size"], pkg["gz_size"], pkg["size"] / pkg["gz_size"]))

    # The updater only talks to the build's port: the relay takes that over and
    # the server moves to a free port, with the same files.
    root = ctx["server"].root
    stop(ctx["server"].proc)
    ctx["server"] = None
    server = relay = None
    try:
        server = Server(b, root, port=0, keep_alive=True)
        relay, _ = start_listener(
            [sys.executable, os.path.join(BENCH, "shaped_relay.py"), "--listen", str(b.port),
             "--to", str(server.port), "--rate-mbit", str(mbit), "--rtt-ms", str(rtt_ms),
             "--lifetime", "7200"], b.port, "the shaped relay")
        server.publish("2", pkg["path"], b.secret_key)
        via_relay = "http://127.0.0.1:%d/%s/" % (b.port, RESOURCE_DIR)
        plain_dir = os.path.join(work, "plain-shaped")
        os.makedirs(plain_dir, exist_ok=True)
        plain_out = os.path.join(plain_dir, "pkg")

        # Does the relay do what it says? A small request takes two round trips
        # (the handshake's and the request's), the package the link's rate.
        small = []
        for _ in range(7):
            small.append(curl_timed(via_relay + "qgver.cfg", os.devnull)["total"])

        per_update = []

        def run_a():
            before = server.counts()
            r = checked_update(work, b, env, pkg)
            after = server.counts()
            per_update.append((after[0] - before[0], after[1] - before[1]))
            return r

        def run_b():
            try:
                r = curl_timed(via_relay + "qglatest-linux.gz", plain_out)
                if os.path.getsize(plain_out) != pkg["gz_size"]:
                    raise RuntimeError("curl downloaded the wrong size")
                return r
            finally:
                if os.path.exists(plain_out):
                    os.remove(plain_out)
                settle()

        log("shaped: warm-up pair")
        run_a()
        run_b()
        a, a_exit, bb, rate, rate_whole = [], [], [], [], []
        for i in range(pairs):
            r = run_a()
            c = run_b()
            a.append(r["to_main"])
            a_exit.append(r["to_exit"])
            bb.append(c["wall"])
            # Bits over the time from the first byte to the last: the link's rate.
            rate.append(c["bytes"] * 8 / (c["total"] - c["first_byte"]) / 1e6)
            rate_whole.append(c["bytes"] * 8 / c["total"] / 1e6)
            log("shaped: pair %d/%d  updater %.3f s (exits %.3f s)  curl %.3f s (%.1f Mbit/s)"
                % (i + 1, pairs, r["to_main"], r["to_exit"], c["wall"], rate[-1]))
    finally:
        stop(relay)
        if server:
            stop(server.proc)
        if os.path.exists(pkg["path"]):
            os.remove(pkg["path"])
        ctx["server"] = Server(b, root)

    diffs = [x - y for x, y in zip(a, bb)]
    return {"package": {k: pkg[k] for k in ("size", "gz_size")},
            "updater_vs_curl": compare(a, bb), "updater_exit": summary(a_exit),
            "diff": summary(diffs),
            "diff_of_medians": statistics.median(a) - statistics.median(bb),
            "small_request": summary(small), "mbit_transfer": summary(rate),
            "mbit_whole": summary(rate_whole), "link": (mbit, rtt_ms),
            "requests": per_update[-1][0], "connections": per_update[-1][1]}


def write_filler(f, rng, pool, size):
    """Bytes like make_package's filler: 15 % random 64 KiB blocks, the rest
    slices of text."""
    block = 64 * 1024
    while size > 0:
        n = min(block, size)
        if rng.random() < 0.15:
            f.write(rng.randbytes(n))
        else:
            start = rng.randrange(0, len(pool) - n)
            f.write(pool[start:start + n])
        size -= n


def make_delta_pair(work, old_head, new_head, size, seed, inserted=MiB, tag=""):
    """Version 1, an executable of `size` bytes (old_head, then filler), and
    version 2: new_head in its place, 1 % of the bytes changed in 20 places
    spread over it, and `inserted` bytes (1 MiB) inserted in the middle, the
    new bytes drawn like the filler. Files delta-v1<tag> and delta-v2<tag>."""
    rng = random.Random(seed)
    alphabet = b"abcdefghijklmnopqrstuvwxyz_0123456789"
    vocab = [bytes(rng.choices(alphabet, k=rng.randint(2, 12))) for _ in range(256)]
    pool = b" ".join(rng.choices(vocab, k=700_000))
    old = os.path.join(work, "delta-v1" + tag)
    with open(old_head, "rb") as f:
        head = f.read()
    with open(old, "wb") as f:
        f.write(head)
        write_filler(f, rng, pool, size - len(head))
    with open(old, "rb") as f:
        data = bytearray(f.read())
    with open(new_head, "rb") as f:
        new_head_bytes = f.read()
    data[:len(head)] = new_head_bytes
    # New bytes like the rest of the program (random bytes would not
    # compress, unlike new code): 20 places of 1/2000 of it each, then 1 MiB.
    fresh = io.BytesIO()
    write_filler(fresh, rng, pool, size // 100 + inserted)
    fresh = fresh.getvalue()
    place = size // 100 // 20
    for i in range(20):
        at = len(new_head_bytes) + (i * 2 + 1) * (size - len(new_head_bytes)) // 41
        data[at:at + place] = fresh[i * place:(i + 1) * place]
    middle = len(data) // 2
    data[middle:middle] = fresh[20 * place:20 * place + inserted]
    new = os.path.join(work, "delta-v2" + tag)
    with open(new, "wb") as f:
        f.write(data)
    return old, new, hashlib.sha256(data).hexdigest()


def with_head(work, name, head, body_path):
    """The fake main program with a real build's bytes after it: it runs as the
    main program, and differs from release to release as that build does."""
    path = os.path.join(work, name)
    with open(path, "wb") as out:
        for part in (head, body_path):
            with open(part, "rb") as f:
                out.write(f.read())
    return path


def kept_index(work, secret_key, old):
    """The signed index of version 1 as the update that installed it would
    have kept it: (header bytes, signature text)."""
    tree = tempfile.mkdtemp(prefix="v1-release.", dir=work)
    try:
        subprocess.run([os.path.join(REPO, "scripts", "publish-release"), "--key", secret_key,
                        "--version", "1", "--out", tree, old], check=True,
                       stdout=subprocess.DEVNULL)
        chunked = os.path.join(tree, RESOURCE_DIR, "qglatest-linux.zck")
        info = subprocess.run(["zck_read_header", chunked], check=True, capture_output=True,
                              text=True).stdout
        size = int(re.search(r"^Header size: (\d+)$", info, re.M).group(1))
        with open(chunked, "rb") as f:
            header = f.read(size)
        with open(chunked + ".minisig", "rb") as f:
            return header, f.read()
    finally:
        shutil.rmtree(tree, ignore_errors=True)


DELTA_LINKS = (("loopback", None), ("20 Mbit/s, 40 ms RTT", ("20", "40")))


def bench_delta(ctx, pairs):
    """Delta update against the whole package, on loopback and over a
    20 Mbit/s, 40 ms link: bytes on the wire and time to the new main program,
    for (a) a 96 MiB executable with 1 % changed in 20 places and 1 MiB
    inserted, (b) two builds of the demo program. Each delta is run twice:
    with the index the last update kept (the usual case), and without it (the
    first delta after a whole-package install, which chunks the program)."""
    b, env, work = ctx["build"], ctx["display"].env, ctx["work"]
    demo = [os.path.join(b.path, "demo_main_v%d" % v) for v in (1, 2)]
    cases = []
    log("delta: making the 96 MiB pair and publishing it (gzip -9, zck) ...")
    old, new, digest = make_delta_pair(work, b.fake_main, b.fake_main_new, 96 * MiB, seed=96)
    cases.append(("a", "96 MiB, 1 % changed in 20 places + 1 MiB inserted", old, new, digest))
    if all(os.path.exists(d) for d in demo):
        old_b = with_head(work, "demo-v1", b.fake_main, demo[0])
        new_b = with_head(work, "demo-v2", b.fake_main_new, demo[1])
        with open(new_b, "rb") as f:
            cases.append(("b", "demo program, two builds (DEMO_VERSION 1 and 2)", old_b, new_b,
                          hashlib.sha256(f.read()).hexdigest()))
    else:
        log("delta: no demo_main_v1/v2 in the build; case (b) left out")

    root = ctx["server"].root
    stop(ctx["server"].proc)
    ctx["server"] = None
    results = {}
    for link, shape in DELTA_LINKS:
        server = relay = None
        try:
            if shape:
                server = Server(b, root, port=0)
                relay, _ = start_listener(
                    [sys.executable, os.path.join(BENCH, "shaped_relay.py"), "--listen",
                     str(b.port), "--to", str(server.port), "--rate-mbit", shape[0], "--rtt-ms",
                     shape[1], "--lifetime", "7200"], b.port, "the shaped relay")
            else:
                server = Server(b, root)
            results[link] = bench_delta_link(ctx, server, cases, pairs, link)
        finally:
            stop(relay)
            if server:
                stop(server.proc)
    ctx["server"] = Server(b, root)
    return results


def bench_delta_link(ctx, server, cases, pairs, link):
    b, env, work = ctx["build"], ctx["display"].env, ctx["work"]
    served_log = os.path.join(server.root, "_ranges.log")
    # The chunked form's signature in the release's directory and under its
    # fixed name: without both, the updater takes the whole package.
    signatures = [server.path("2/qglatest-linux.zck.minisig"),
                  server.path("qglatest-linux.zck.minisig")]

    def wire_bytes(before):
        """Body bytes the server sent since the log had `before` lines."""
        try:
            with open(served_log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return 0, 0
        return sum(int(l.split()[-1]) for l in lines[before:]), len(lines)

    results = {}
    for key, what, old, new, digest in cases:
        kept = kept_index(work, b.secret_key, old)
        # A release directory is never rewritten: each case is a fresh server.
        shutil.rmtree(server.path("2"), ignore_errors=True)
        subprocess.run([os.path.join(REPO, "scripts", "publish-release"), "--key",
                        b.secret_key, "--version", "2", "--force", "--out", server.root, new],
                       check=True, stdout=subprocess.DEVNULL)
        gz = os.path.getsize(server.path("qglatest-linux.gz"))
        size = os.path.getsize(new)

        def run(mode):
            if mode == "whole":
                for signature in signatures:
                    os.rename(signature, signature + ".away")
            inst = Install(work, old, "1")
            if mode == "kept":
                for suffix, data in zip((".zck", ".zck.minisig"), kept):
                    with open(inst.file(".quorvanegamesbrowser" + suffix), "wb") as f:
                        f.write(data)
            settle()
            try:
                _, before = wire_bytes(0)
                r = run_gui([b.updater], inst, env, timeout=600, watch_memory=True)
                got = inst.file("quorvanegamesbrowser")
                if r["main_version"] != "2" or file_sha256(got) != digest:
                    raise RuntimeError("the update did not install version 2")
                r["wire"], _ = wire_bytes(before)
                with open(inst.file(".bench-output"), errors="replace") as f:
                    said = [l.strip() for l in f if l.startswith("Delta update")]
                r["said"] = "; ".join(said)
                if mode != "whole" and "reused" not in r["said"]:
                    raise RuntimeError("no delta update: %s" % r["said"])
                if (mode == "kept") != ("kept from before" in r["said"]):
                    raise RuntimeError("kept index %s: %s"
                                       % ("unused" if mode == "kept" else "used", r["said"]))
                return r
            finally:
                if mode == "whole":
                    for signature in signatures:
                        os.rename(signature + ".away", signature)
                inst.remove()
                settle()

        modes = ("kept", "chunked", "whole")
        log("delta (%s, %s): %s; %d bytes, package %d bytes; warm-up round"
            % (key, link, what, size, gz))
        for mode in modes:
            run(mode)
        runs = {mode: [] for mode in modes}
        for i in range(pairs):
            for mode in modes:
                runs[mode].append(run(mode))
            log("delta (%s, %s): round %d/%d  kept index %.2f s  chunked %.2f s  whole %.2f s;"
                " delta %d bytes, whole %d bytes"
                % (key, link, i + 1, pairs, runs["kept"][-1]["to_main"],
                   runs["chunked"][-1]["to_main"], runs["whole"][-1]["to_main"],
                   runs["kept"][-1]["wire"], runs["whole"][-1]["wire"]))

        def times(mode):
            return [r["to_main"] for r in runs[mode]]

        results[key] = {
            "what": what, "size": size, "gz_size": gz,
            "time": compare(times("kept"), times("whole")),
            "time_chunked": compare(times("chunked"), times("whole")),
            "wire_delta": statistics.median(r["wire"] for r in runs["kept"]),
            "wire_whole": statistics.median(r["wire"] for r in runs["whole"]),
            "hwm_delta_kib": statistics.median(r["hwm_kib"] or 0 for r in runs["kept"]),
            "hwm_chunked_kib": statistics.median(r["hwm_kib"] or 0 for r in runs["chunked"]),
            "said": runs["kept"][-1]["said"],
        }
    return results


# ---------------------------------------------------------------------------
# HTTPS over the shaped link
# ---------------------------------------------------------------------------


def make_local_ca(ca_dir, work):
    """A CA of the benchmark's own, kept in ca_dir (the https build's directory,
    so that the updater built with it need not be rebuilt at every run) while it
    has more than a day left, and a fresh certificate for 127.0.0.1 it signed,
    in the run's work dir. Throwaway material; never in the repository."""
    os.makedirs(ca_dir, exist_ok=True)
    ca_key, ca = os.path.join(ca_dir, "ca.key"), os.path.join(ca_dir, "ca.pem")
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    valid = os.path.exists(ca_key) and os.path.exists(ca) and subprocess.run(
        ["openssl", "x509", "-checkend", "86400", "-noout", "-in", ca],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not valid:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca,
                        "-days", "30", "-subj", "/CN=qg bench CA"], **quiet)
        os.chmod(ca_key, 0o600)
    d = os.path.join(work, "tls")
    os.makedirs(d, exist_ok=True)
    key, csr, cert, ext = (os.path.join(d, n) for n in
                           ("server.key", "server.csr", "server.pem", "ext.cnf"))
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-CAserial", os.path.join(d, "ca.srl"), "-out", cert,
                    "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


HTTPS_BUILD = os.path.join(REPO, "build-bench-https")


def build_https_updater(b, ca):
    """The updater as a deployer with a private CA builds it: for
    https://127.0.0.1:<the build's port>, with the test build's key, trusting
    `ca` through QG_UPDATE_CA_FILE, in a build directory of the benchmark's own
    (kept between runs, so only what changed is rebuilt)."""
    with open(os.path.join(b.path, "tests", "e2e-key", "minisign.pub")) as f:
        pubkey = f.read().splitlines()[1]
    args = ["cmake", "-S", REPO, "-B", HTTPS_BUILD, "-DQG_BUILD_TESTS=OFF",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DQG_UPDATE_SERVER=https://127.0.0.1:%d" % b.port, "-DQG_UPDATE_PUBKEY=" + pubkey,
            "-DQG_UPDATE_CA_FILE=" + ca]
    if shutil.which("ccache"):
        args += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    log("https: building the updater for https://127.0.0.1:%d, trusting the benchmark's CA,"
        " into %s ..." % (b.port, HTTPS_BUILD))
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", HTTPS_BUILD, "--target", "qgautoupdate", "-j",
                    str(os.cpu_count() or 2)], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(HTTPS_BUILD, "qgautoupdate")


# nginx's listen parameters and curl's option for each protocol the https
# benchmark serves.
HTTPS_PROTOCOLS = {
    "h2": ("ssl http2", "--http2"),
    "http1.1": ("ssl", "--http1.1"),
}


def bench_https(ctx, pairs, mbit=100, rtt_ms=80, protocols=("h2", "http1.1"), other=None):
    """The 60 MiB signed update of benchmark 4 over https from nginx, through the
    shaped link, served over HTTP/2 and over HTTP/1.1: the updater's whole run
    against curl -o of the package alone over the same protocol (one
    connection, one full handshake), and per update the requests, connections
    and protocols nginx logged ($connection, $server_protocol) and its TLS
    handshakes, full and resumed ($ssl_session_reused). With `other`, an
    updater built the same way from other sources (say, the commit before a
    change), run in the same pairs: this updater against it."""
    b, env, work = ctx["build"], ctx["display"].env, ctx["work"]
    ca, cert, key = make_local_ca(os.path.join(HTTPS_BUILD, "bench-ca"), work)
    updater = build_https_updater(b, ca)
    log("https: making a 60 MiB package (gzip -9 -n) ...")
    pkg = make_package(work, b.fake_main_new, 60 * MiB, seed=60)
    root = ctx["server"].root
    stop(ctx["server"].proc)
    ctx["server"] = None
    results = {"link": (mbit, rtt_ms), "protocols": {}}
    try:
        publisher = Server.__new__(Server)
        publisher.root = root
        publisher.publish("2", pkg["path"], b.secret_key)
        for proto in protocols:
            results["protocols"][proto] = bench_https_protocol(
                ctx, updater, pkg, root, (ca, cert, key), proto, pairs, mbit, rtt_ms, other)
    finally:
        if os.path.exists(pkg["path"]):
            os.remove(pkg["path"])
        ctx["server"] = Server(b, root)
    return results


def bench_https_protocol(ctx, updater, pkg, root, tls, proto, pairs, mbit, rtt_ms, other=None):
    b, env, work = ctx["build"], ctx["display"].env, ctx["work"]
    ca, cert, key = tls
    listen, curl_option = HTTPS_PROTOCOLS[proto]
    nginx = relay = None
    try:
        nginx = Nginx(work, "https-" + proto, "root %s;" % root, tls=(cert, key), listen=listen)
        relay, _ = start_listener(
            [sys.executable, os.path.join(BENCH, "shaped_relay.py"), "--listen", str(b.port),
             "--to", str(nginx.port), "--rate-mbit", str(mbit), "--rtt-ms", str(rtt_ms),
             "--lifetime", "7200"], b.port, "the shaped relay")
        url = "https://127.0.0.1:%d/%s/2/qglatest-linux.gz" % (b.port, RESOURCE_DIR)
        out = os.path.join(work, "https-pkg")
        seen = []

        def run_a(program=updater, figures=seen):
            before = len(nginx.records())
            inst = Install(work, b.fake_main, "1")
            try:
                r = run_gui([program], inst, env)
                if r["main_version"] != "2" or \
                        file_sha256(inst.file("quorvanegamesbrowser")) != pkg["sha256"]:
                    raise RuntimeError("the https update did not install the package")
            finally:
                inst.remove()
                settle()
            # nginx logs a request once it is over: a moment for the last one.
            time.sleep(0.2)
            figures.append(connection_figures(nginx.records()[before:]))
            return r

        def run_b():
            t0 = time.perf_counter()
            done = subprocess.run(["curl", "-s", "-f", curl_option, "--cacert", ca, "-o", out,
                                   "-w", "%{http_version}", url],
                                  check=True, capture_output=True, text=True)
            took = time.perf_counter() - t0
            if os.path.getsize(out) != pkg["gz_size"]:
                raise RuntimeError("curl downloaded the wrong size")
            os.remove(out)
            settle()
            return took, done.stdout.strip()

        seen_other = []
        log("https (%s): warm-up pair" % proto)
        run_a()
        if other:
            run_a(other, seen_other)
        run_b()
        a, a_other, bb = [], [], []
        for i in range(pairs):
            a.append(run_a()["to_main"])
            if other:
                a_other.append(run_a(other, seen_other)["to_main"])
            took, curl_version = run_b()
            bb.append(took)
            s = seen[-1]
            log("https (%s): pair %d/%d  updater %.3f s  curl %.3f s (HTTP/%s); %d requests,"
                " %d connections (%s), %d full handshakes, %d resumed"
                % (proto, i + 1, pairs, a[-1], bb[-1], curl_version, s["requests"],
                   s["connections"], ",".join(s["protocols"]), s["full"], s["resumed"]))
            if other:
                s = seen_other[-1]
                log("https (%s):   other updater %.3f s; %d requests, %d connections, %d full"
                    " handshakes, %d resumed" % (proto, a_other[-1], s["requests"],
                                                 s["connections"], s["full"], s["resumed"]))
    finally:
        stop(relay)
        if nginx:
            nginx.close()
    diffs = [x - y for x, y in zip(a, bb)]
    result = {"updater_vs_curl": compare(a, bb), "diff": summary(diffs),
              "diff_of_medians": statistics.median(a) - statistics.median(bb),
              "curl_http_version": curl_version, "runs": seen,
              # The figures of the last update; the log lines above give each.
              **seen[-1]}
    if other:
        result["other"] = {
            "path": other, "vs_curl": compare(a_other, bb),
            "diff": summary([x - y for x, y in zip(a_other, bb)]),
            "diff_of_medians": statistics.median(a_other) - statistics.median(bb),
            "vs_this": compare(a, a_other), **seen_other[-1]}
    return result


def make_incompressible_package(work, head_program, size, seed):
    """A program of `size` bytes, the fake main program followed by random
    bytes, packed with gzip -1: a package about as large as the program."""
    rng = random.Random(seed)
    raw = os.path.join(work, "program-random-%d" % size)
    with open(head_program, "rb") as f:
        head = f.read()
    with open(raw, "wb") as f:
        f.write(head)
        left = size - len(head)
        while left > 0:
            n = min(MiB, left)
            f.write(rng.randbytes(n))
            left -= n
    package = raw + ".gz"
    with open(package, "wb") as out:
        subprocess.run(["gzip", "-1", "-n", "-c", raw], stdout=out, check=True)
    os.remove(raw)
    return {"path": package, "size": size, "gz_size": os.path.getsize(package)}


def bench_h2hold(ctx, pairs, delay=3.0, sizes_mib=(1, 96), other=None):
    """Peak RSS (VmHWM) of the https updater over HTTP/2 from nginx on
    loopback while the package's signature comes `delay` seconds late (its
    location proxied to the loopback server, which holds its answer back), for
    a small and a 96 MiB package (random bytes, gzip -1). The package arrives
    far faster than the signature, so the download waits for the signature
    with the bytes it may hold. With `other`, an updater built the same way
    from other sources, in the same rounds."""
    b, env, work = ctx["build"], ctx["display"].env, ctx["work"]
    ca, cert, key = make_local_ca(os.path.join(HTTPS_BUILD, "bench-ca"), work)
    updaters = {"this": build_https_updater(b, ca)}
    if other:
        updaters["other"] = other
    root = ctx["server"].root
    stop(ctx["server"].proc)
    ctx["server"] = None
    signature = "/%s/2/qglatest-linux.gz.minisig" % RESOURCE_DIR
    nginx = delayed = None
    published = os.path.join(work, "h2hold-published")
    os.makedirs(published, exist_ok=True)
    try:
        publisher = Server.__new__(Server)
        publisher.root = root
        signed, packages = {}, {}
        for size in sizes_mib:
            log("h2hold: making a %d MiB package (random bytes, gzip -1) ..." % size)
            pkg = make_incompressible_package(work, b.fake_main_new, size * MiB, seed=size)
            publisher.publish("2", pkg["path"], b.secret_key)
            os.remove(pkg["path"])
            packages[size] = pkg
            signed[size] = (os.path.join(published, "%d.gz" % size),
                            os.path.join(published, "%d.gz.minisig" % size))
            shutil.copyfile(publisher.path("qglatest-linux.gz"), signed[size][0])
            shutil.copyfile(publisher.path("qglatest-linux.gz.minisig"), signed[size][1])
        delayed = Server(b, root, port=0)
        with open(os.path.join(root, "_rules.json"), "w") as f:
            json.dump({signature: {"delay": delay}}, f)
        nginx = Nginx(work, "h2hold", "root %s;\nlocation = %s { proxy_pass http://127.0.0.1:%d; }"
                      % (root, signature, delayed.port), tls=(cert, key), listen="ssl http2",
                      port=b.port)

        def run(name, size):
            for n in ("qglatest-linux.gz", "qglatest-linux.gz.minisig"):
                os.remove(publisher.path(os.path.join("2", n)))
            os.link(signed[size][0], publisher.path("2/qglatest-linux.gz"))
            os.link(signed[size][1], publisher.path("2/qglatest-linux.gz.minisig"))
            before = len(nginx.records())
            inst = Install(work, b.fake_main, "1")
            try:
                r = run_gui([updaters[name]], inst, env, timeout=300, watch_memory=True)
                if r["main_version"] != "2":
                    raise RuntimeError("the update over HTTP/2 did not happen")
                if r["hwm_kib"] is None:
                    raise RuntimeError("could not read the updater's VmHWM")
            finally:
                inst.remove()
                settle()
            time.sleep(0.2)
            records = nginx.records()[before:]
            if {rec["protocol"] for rec in records} != {"HTTP/2.0"}:
                raise RuntimeError("not all over HTTP/2: %s" % records)
            return r["hwm_kib"] / 1024.0, r["to_main"]

        for name in updaters:
            run(name, sizes_mib[0])
        hwm = {(name, size): [] for name in updaters for size in sizes_mib}
        took = {(name, size): [] for name in updaters for size in sizes_mib}
        for i in range(pairs):
            for name in updaters:
                for size in sizes_mib:
                    m, t = run(name, size)
                    hwm[(name, size)].append(m)
                    took[(name, size)].append(t)
                log("h2hold: round %d/%d  %s updater: VmHWM %s" % (
                    i + 1, pairs, name, ", ".join("%d MiB package %.1f MiB (%.2f s)" % (
                        size, hwm[(name, size)][-1], took[(name, size)][-1])
                        for size in sizes_mib)))
    finally:
        if nginx:
            nginx.close()
        if delayed:
            stop(delayed.proc)
        try:
            os.remove(os.path.join(root, "_rules.json"))
        except FileNotFoundError:
            pass
        shutil.rmtree(published, ignore_errors=True)
        ctx["server"] = Server(b, root)
    small, big = sizes_mib[0], sizes_mib[-1]
    result = {"delay": delay, "packages": {size: packages[size]["gz_size"] for size in sizes_mib},
              "updaters": {}}
    for name in updaters:
        diffs = [x - y for x, y in zip(hwm[(name, big)], hwm[(name, small)])]
        result["updaters"][name] = {
            "path": updaters[name], "small": summary(hwm[(name, small)]),
            "big": summary(hwm[(name, big)]), "diff": summary(diffs),
            "diff_of_medians": statistics.median(hwm[(name, big)])
            - statistics.median(hwm[(name, small)]),
            "time_small": summary(took[(name, small)]), "time_big": summary(took[(name, big)])}
    return result


def connection_figures(records):
    """Requests, connections, protocols and TLS handshakes (full, resumed) in
    nginx log records of one run."""
    conns = {}
    for rec in records:
        conns[rec["connection"]] = rec["reused"]
    return {"requests": len(records), "connections": len(conns),
            "protocols": sorted({rec["protocol"] for rec in records}),
            "full": sum(1 for v in conns.values() if not v),
            "resumed": sum(1 for v in conns.values() if v)}



# ---------------------------------------------------------------------------
# Delta through an nginx proxy cache
# ---------------------------------------------------------------------------



def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx on a free loopback port with a prefix of its own; `server` goes
    into its server block, `http` into the http block, `listen` (default "ssl"
    with `tls`) after its listen address. Its access log says, for every
    request, the path, Range, status, bytes sent (header fields included), the
    connection's number, whether its TLS session was resumed and the
    protocol."""

    def __init__(self, work, name, server, http="", tls=None, listen=None, port=None):
        self.prefix = os.path.join(work, "nginx-" + name)
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(self.prefix)
        self.port = port or free_port()
        self.access_log = os.path.join(self.prefix, "access.log")
        if listen is None:
            listen = "ssl" if tls else ""
        self.proc = track(start_nginx(
            self.prefix, self.port,
            (("ssl_certificate %s; ssl_certificate_key %s; ssl_session_cache shared:tls:1m;\n"
              % tls) if tls else "") + server,
            http=http.format(p=self.prefix),
            log_format='$uri "$http_range" $status $bytes_sent $connection $ssl_session_reused'
                       ' $server_protocol',
            listen=listen))

    def records(self):
        """The updater's requests as logged, in order: dicts of uri, range,
        status, bytes, connection, reused (TLS session) and protocol."""
        out = []
        try:
            with open(self.access_log) as f:
                for line in f:
                    m = re.match(r'(\S+) "([^"]*)" (\d+) (\d+) (\d+) (\S+) (\S+)', line)
                    if m and m.group(1).startswith("/" + RESOURCE_DIR):
                        out.append({"uri": m.group(1), "range": m.group(2),
                                    "status": int(m.group(3)), "bytes": int(m.group(4)),
                                    "connection": m.group(5), "reused": m.group(6) == "r",
                                    "protocol": m.group(7)})
        except FileNotFoundError:
            pass
        return out

    def close(self):
        stop(self.proc)


# Caches as a deployer would put one in front of the release server, each a
# location block ({o}: the origin's port). Without the slice module, nginx
# fetches a file whole on a miss (it drops the client's Range towards the
# origin) and answers a request for several ranges with the whole file until
# it holds the file; with it, it caches 1 MiB (or `slice`) pieces and answers
# every request for several ranges with the whole file. proxy_cache_lock makes
# requests for what is being fetched wait for it instead of fetching it again
# (for at most proxy_cache_lock_timeout, 5 s unless told; then nginx passes
# the request on as it came, Range and all, and caches nothing of the reply).
CACHE_BASE = """
            proxy_pass {scheme}://127.0.0.1:{o};
            proxy_cache releases;
            proxy_cache_valid 200 206 10m;"""
CACHE_SLICE = """
            slice {size};
            proxy_cache_key $uri$is_args$args$slice_range;
            proxy_set_header Range $slice_range;"""
CACHE_LOCK = """
            proxy_cache_lock on;"""
# After proxy_cache_lock_age (5 s unless told) without the fill done, nginx
# lets one more request fetch the file whole: longer than any fill takes.
CACHE_LOCK_AGE = """
            proxy_cache_lock_age 10m;"""
# A file missing from a release directory stays missing (publish-release
# never changes one): its 404 can be kept too, which spares each update the
# origin's round trips for the patch and chunked form it asks for first.
# "advised" is the README's advice, in one location block.
CACHE_404 = """
            proxy_cache_valid 404 10m;"""
CACHE_VARIANTS = {
    "cache": CACHE_BASE,
    "slice 1m": CACHE_SLICE.format(size="1m") + CACHE_BASE,
    "lock": CACHE_BASE + CACHE_LOCK,
    "slice 1m + lock": CACHE_SLICE.format(size="1m") + CACHE_BASE + CACHE_LOCK,
    "advised": CACHE_BASE + CACHE_LOCK + CACHE_LOCK_AGE + CACHE_404,
    "slice 4m + lock": CACHE_SLICE.format(size="4m") + CACHE_BASE + CACHE_LOCK,
}
# Varnish with its built-in rules (plain http only): it fetches a file whole
# on a miss and answers a request for several ranges with 416, one range
# with 206.
CACHE_VARIANTS["varnish"] = None
# Larger slices fared no better than 1 MiB ones: left out unless asked for.
CACHE_DEFAULT_VARIANTS = ("cache", "slice 1m", "lock", "slice 1m + lock", "advised")


class VarnishCache:
    """varnishd on a free loopback port in front of 127.0.0.1:backend, with
    records() as Nginx has them (its session for the connection)."""

    def __init__(self, work, name, backend):
        self.prefix = os.path.join(work, "varnish-" + name)
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(self.prefix)
        self.port = free_port()
        self.varnish = Varnish(self.prefix, self.port, backend)
        track(self.varnish.proc)

    def records(self):
        return [{"uri": uri, "range": rng, "status": status, "bytes": sent, "connection": session,
                 "reused": False, "protocol": "HTTP/1.1"}
                for uri, rng, status, sent, session in self.varnish.log("/" + RESOURCE_DIR)]

    def close(self):
        self.varnish.close()

# The kinds of update through the caches: a delta with the index the last
# update kept (the usual case once one delta is done), a delta that fetches the
# installed version's index from its release directory (the first delta after
# a whole-package install), and the whole package (a release without the
# chunked form).
CACHE_KINDS = {
    "delta": "delta, kept index",
    "delta-fetched": "delta, installed version's index fetched",
    "whole": "whole package",
}


def publish_tree(work, name, secret_key, releases):
    """A served tree with `releases` [(version, program)] published in order,
    readable by nginx's workers whoever they run as."""
    www = os.path.join(work, "cache-www-" + name)
    shutil.rmtree(www, ignore_errors=True)
    os.makedirs(www)
    for version, program in releases:
        subprocess.run([os.path.join(REPO, "scripts", "publish-release"), "--key", secret_key,
                        "--version", version, "--out", www, program], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for dirpath, dirs, files in os.walk(www):
        os.chmod(dirpath, 0o755)
        for name in files:
            os.chmod(os.path.join(dirpath, name), 0o644)
    return www


def remove_served(www, patterns):
    """Removes the served files whose names match one of the regexes."""
    for dirpath, dirs, files in os.walk(www):
        for name in files:
            if any(re.fullmatch(p, name) for p in patterns):
                os.remove(os.path.join(dirpath, name))


def wait_quiet(relay_count, nginx, quiet=0.6, limit=30.0):
    """Waits until neither the bytes through a relay nor nginx's log have moved
    for `quiet` seconds: a cache may go on filling from its origin after the
    updater is done."""
    def state():
        try:
            with open(relay_count) as f:
                counted = f.read()
        except FileNotFoundError:
            counted = ""
        return counted, len(nginx.records())

    deadline = time.time() + limit
    last, since = state(), time.time()
    while time.time() < deadline:
        time.sleep(0.1)
        now = state()
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            return
    log("cache: the origin was still busy after %.0f s" % limit)


def bench_cache(ctx, pairs, mbit="20", rtt_ms="40", origin_link=("100", "20"),
                variants=CACHE_DEFAULT_VARIANTS, kinds=tuple(CACHE_KINDS), burst=3, protocol="http"):
    """Updates through nginx proxy caches in front of an nginx origin, over the
    shaped link, each cache cold (emptied and restarted) and then warm (the
    next update of the same release), against the same update from the origin
    directly (which answers several ranges in one multipart reply), measured
    in the same rounds: time to the new main program, the requests and TCP
    connections the updater makes to the cache, the bytes the origin sends
    (its log's $bytes_sent, until the cache has stopped fetching) and the bytes
    on the updater's link. With burst > 1, also `burst` updates at once
    through each cache emptied first: a release that many installs see at the
    same moment. With protocol "h2" or "http1.1", the origin (for the
    baseline) and the caches serve the updater over TLS with that protocol,
    and the caches fetch from the origin over TLS; the updater is the https
    build of benchmark 4h."""
    b, env, work = ctx["build"], ctx["display"].env, ctx["work"]
    updater, tls, listen, scheme = b.updater, None, "", "http"
    if protocol != "http":
        ca, cert, key = make_local_ca(os.path.join(HTTPS_BUILD, "bench-ca"), work)
        updater = build_https_updater(b, ca)
        tls, listen, scheme = (cert, key), HTTPS_PROTOCOLS[protocol][0], "https"
    log("cache: making a 16 MiB pair and publishing it (gzip -9, zck) ...")
    old, new, digest = make_delta_pair(work, b.fake_main, b.fake_main_new, 16 * MiB, seed=16)
    kept = kept_index(work, b.secret_key, old)
    os.chmod(work, 0o755)
    trees = {}
    if "delta" in kinds:
        trees["delta"] = publish_tree(work, "delta", b.secret_key, [("2", new)])
    if "delta-fetched" in kinds:
        # No patch: the delta from the chunked form is what is measured.
        trees["delta-fetched"] = publish_tree(work, "fetched", b.secret_key,
                                              [("1", old), ("2", new)])
        remove_served(trees["delta-fetched"], [r"from-.*\.zst(\.minisig)?"])
    if "whole" in kinds:
        trees["whole"] = publish_tree(work, "whole", b.secret_key, [("2", new)])
        remove_served(trees["whole"], [r"qglatest-linux\.zck(\.minisig)?"])
    files = {}
    for kind, www in trees.items():
        name = "qglatest-linux.gz" if kind == "whole" else "qglatest-linux.zck"
        files[kind] = os.path.getsize(os.path.join(www, RESOURCE_DIR, "2", name))

    # The relay takes the build's port, the only one the updater talks to.
    root = ctx["server"].root
    stop(ctx["server"].proc)
    ctx["server"] = None
    origins, upstreams, origin_counts, caches = {}, {}, {}, {}

    def start_cache(kind, variant):
        key = (kind, variant)
        if key in caches:
            caches[key].close()
        name = "cache-%s-%s" % (kind, re.sub(r"\W+", "-", variant))
        if variant == "varnish":
            caches[key] = VarnishCache(work, name, upstreams[kind])
            return
        cache_dir = os.path.join(work, "nginx-" + name + "-store")
        shutil.rmtree(cache_dir, ignore_errors=True)
        caches[key] = Nginx(work, name,
                            "location / {%s\n        }" % CACHE_VARIANTS[variant].format(
                                o=upstreams[kind], scheme=scheme),
                            "proxy_cache_path %s keys_zone=releases:1m;" % cache_dir,
                            tls=tls, listen=listen)

    def update(inst, kind, variant):
        r = run_gui([updater], inst, env, timeout=300, watch_memory=True)
        if r["main_version"] != "2" or file_sha256(inst.file("quorvanegamesbrowser")) != digest:
            raise RuntimeError("the update did not install version 2")
        with open(inst.file(".bench-output"), errors="replace") as f:
            said = [l.strip() for l in f if l.startswith(("Delta update", "The server "))]
        if (kind != "whole") != any("reused" in l for l in said):
            raise RuntimeError("%s update through %s: %s" % (kind, variant, said))
        r["said"] = "; ".join(said)
        return r

    def run(kind, variant, state):
        """One update, or with state "burst" `burst` updates started at once
        (installs that all learn of the release at the same moment, sharing
        the one shaped link): figures per update, origin bytes in all."""
        origin = origins[kind]
        if variant == "origin":
            front = origin
        else:
            if state in ("cold", "burst"):
                start_cache(kind, variant)
            front = caches[(kind, variant)]
        count = os.path.join(work, "relay-count")
        if os.path.exists(count):
            os.remove(count)
        relay, _ = start_listener(
            [sys.executable, os.path.join(BENCH, "shaped_relay.py"), "--listen", str(b.port),
             "--to", str(front.port), "--rate-mbit", mbit, "--rtt-ms", rtt_ms, "--lifetime",
             "600", "--count", count], b.port, "the shaped relay")
        n = burst if state == "burst" else 1
        insts = [Install(work, old, "1") for _ in range(n)]
        if kind == "delta":
            for inst in insts:
                for suffix, data in zip((".zck", ".zck.minisig"), kept):
                    with open(inst.file(".quorvanegamesbrowser" + suffix), "wb") as f:
                        f.write(data)
        settle()
        before = len(front.records())
        origin_before = len(origin.records())
        try:
            if n == 1:
                got = [update(insts[0], kind, variant)]
            else:
                got, failed = [None] * n, []

                def one(i):
                    try:
                        got[i] = update(insts[i], kind, variant)
                    except Exception as e:  # reported below, on the main thread
                        failed.append(e)

                threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                if failed:
                    raise failed[0]
        finally:
            for inst in insts:
                inst.remove()
            stop(relay)
        r = dict(got[0])
        r["to_main"] = statistics.median(g["to_main"] for g in got)
        r["hwm_kib"] = max(g["hwm_kib"] or 0 for g in got)
        # nginx logs a request once it is over, and a cache may go on
        # fetching from the origin after the updater is done.
        wait_quiet(origin_counts[kind], origin)
        time.sleep(0.2)
        records = front.records()[before:]
        r["requests"] = len(records) / n
        r["connections"] = len({rec["connection"] for rec in records}) / n
        r["statuses"] = [rec["status"] for rec in records
                         if rec["uri"].endswith((".zck", ".gz"))]
        r["protocols"] = sorted({rec["protocol"] for rec in records})
        r["origin_bytes"] = sum(rec["bytes"] for rec in origin.records()[origin_before:])
        # What took the link towards the updater, delivered or not (a reply
        # the updater stopped still fills the link for a while).
        with open(count) as f:
            counted = [int(c) for c in f.read().split()]
        r["delivered"], r["wire"] = counted[0] / n, counted[2] / n
        settle()
        return r

    configs = []
    for kind in trees:
        configs.append((kind, "origin", ""))
        configs += [(kind, v, state) for v in variants
                    for state in ("cold", "warm") + (("burst",) if burst > 1 else ())]
    runs = {c: [] for c in configs}
    try:
        for kind, www in trees.items():
            origins[kind] = Nginx(work, "origin-" + kind, "root %s;" % www, tls=tls,
                                  listen=listen)
            # The cache near the users, the origin further away: the cache
            # fills from it over a link of its own, which also counts its bytes.
            origin_counts[kind] = os.path.join(work, "origin-count-" + kind)
            _, upstreams[kind] = start_listener(
                [sys.executable, os.path.join(BENCH, "shaped_relay.py"), "--listen", "0",
                 "--to", str(origins[kind].port), "--rate-mbit", origin_link[0], "--rtt-ms",
                 origin_link[1], "--lifetime", "7200", "--count", origin_counts[kind]], 0,
                "the origin's relay")
        log("cache: %d bytes, over %s Mbit/s and %s ms; a warm-up run of each kind" % (
            os.path.getsize(new), mbit, rtt_ms))
        for kind in trees:
            run(kind, "origin", "")
        for i in range(pairs):
            for c in configs:
                runs[c].append(run(*c))
                r = runs[c][-1]
                log("cache: round %d/%d  %-13s %-16s %-5s %.2f s  %4.1f req %3.1f conn  origin sent"
                    " %.2fx the file  %s" % (i + 1, pairs, c[0], c[1], c[2], r["to_main"],
                                             r["requests"], r["connections"],
                                             r["origin_bytes"] / files[c[0]],
                                             " ".join(str(s) for s in r["statuses"])))
    finally:
        for cache in caches.values():
            cache.close()
        for origin in origins.values():
            origin.close()
        ctx["server"] = Server(b, root)

    def median(c, key):
        return statistics.median(r[key] for r in runs[c])

    results = {"rtt_ms": float(rtt_ms), "mbit": float(mbit), "size": os.path.getsize(new),
               "protocol": protocol,
               "origin_link": origin_link, "burst": burst, "kinds": {}}
    for kind in trees:
        base = (kind, "origin", "")
        rows = []
        for c in configs:
            if c[0] != kind:
                continue
            times = [r["to_main"] for r in runs[c]]
            rows.append({
                "variant": c[1], "state": c[2],
                "time": compare(times, [r["to_main"] for r in runs[base]]),
                "requests": median(c, "requests"), "connections": median(c, "connections"),
                "origin_bytes": median(c, "origin_bytes"),
                "wire": median(c, "wire"), "delivered": median(c, "delivered"),
                "hwm_kib": median(c, "hwm_kib"),
                "statuses": runs[c][-1]["statuses"], "said": runs[c][-1]["said"],
                "protocols": runs[c][-1]["protocols"],
            })
        results["kinds"][kind] = {"file": files[kind], "rows": rows}
    return results


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def verdict(ok):
    return "met" if ok else "MISSED"


ROW = "%-46s %-26s %-26s %-22s %s"


def report(results):
    lines = []
    add = lines.append
    add("")
    add(ROW % ("benchmark", "A (median [min–max])", "B (median [min–max])",
               "A/B [pair min–max]", "goal"))
    if "update" in results:
        r = results["update"]
        c = r["updater_vs_plain"]
        add(ROW % (
            "1. 200 MiB update: updater vs curl+gzip -dc", fmt_s(c["a"]), fmt_s(c["b"]),
            "%.3f [%.2f–%.2f]" % (c["ratio"], c["pair_ratios"]["min"], c["pair_ratios"]["max"]),
            "<= 0.50 %s" % verdict(c["ratio"] <= 0.50)))
        add("   median of the per-pair ratios: %.2f" % c["pair_ratios"]["median"])
        if "updater_vs_igzip" in r:
            f = r["updater_vs_igzip"]
            add(ROW % ("   updater vs floor: igzip -dc to file", "", fmt_s(f["b"]),
                       "%.2f" % f["ratio"], "(for information)"))
        f = r["updater_vs_floor"]
        add(ROW % ("   updater vs zlib inflate to file", "", fmt_s(f["b"]),
                   "%.2f" % f["ratio"], "(for information)"))
        add("   package: %.1f MiB unpacked, %.1f MiB gzip -9 (%.2fx); updater exits after %s"
            % (r["package"]["size"] / MiB, r["package"]["gz_size"] / MiB,
               r["package"]["size"] / r["package"]["gz_size"], fmt_s(r["updater_exit"])))
        add("   CPU time (user+sys): updater %s, curl+gzip %s, ratio %.2f"
            % (fmt_s(r["cpu"]["a"]), fmt_s(r["cpu"]["b"]), r["cpu"]["ratio"]))
        for name, s in r["parts"].items():
            add("   part: %-30s wall %s  cpu %s" % (name, fmt_s(s), fmt_s(r["parts_cpu"][name])))
        if "current" in results:
            # The updater does these one after the other; their sum is what it
            # would take with nothing lost between them.
            p = r["parts"]
            serial = (results["current"]["updater_vs_frame"]["a"]["median"]
                      + p["curl download to file"]["median"]
                      + p["BLAKE2b-512 of package"]["median"]
                      + p["zlib inflate to file + fsync"]["median"])
            add("   serial sum: already-current run + download + BLAKE2b + inflate+fsync = %.3f s"
                " (updater measured %.3f s)" % (serial, c["a"]["median"]))
        if r.get("breakdown"):
            add("   breakdown of a traced update (strace -f -ttt; medians [min–max]):")
            for label, s in r["breakdown"].items():
                add("     %-40s %s" % (label, fmt_s(s) if s else "n/a (marker not seen)"))
    if "memory" in results:
        r = results["memory"]
        # The goal is in MB: 2,000,000 bytes.
        limit = 2e6 / MiB

        def spread(s):
            return "%.1f MiB [%.1f–%.1f]" % (s["median"], s["min"], s["max"])

        for key, case in r["cases"].items():
            for name in ("this", "other"):
                if name not in case:
                    continue
                f = case[name]
                h = f["hwm_kib"]
                title = ("2%s. peak RSS (VmHWM): %d vs %d MiB program" % (
                    "" if key == "a" else key, case["large"], case["small"])
                    if name == "this" else "   other updater")
                add(ROW % (title, spread(h["large"]), spread(h["small"]),
                           "%+.2f MiB [%+.2f–%+.2f]" % (h["diff_of_medians"], h["diff"]["min"],
                                                        h["diff"]["max"]),
                           "<= +2 MB (%.2f MiB) %s"
                           % (limit, verdict(h["diff_of_medians"] <= limit))
                           if name == "this" else "(for information)"))
                if name == "this":
                    add("   %s" % case["what"])
                add("   %s: largest RssAnon %+.2f MiB, RssFile %+.2f MiB (%d vs %d MiB)" % (
                    "this updater" if name == "this" else "other updater",
                    f["anon_peak_kib"]["diff_of_medians"], f["file_peak_kib"]["diff_of_medians"],
                    case["large"], case["small"]))
            if "other" in case:
                this, that = case["this"]["hwm_kib"], case["other"]["hwm_kib"]
                add("   this updater / other: %.3f at %d MiB (%+.2f MiB),"
                    " %.3f at %d MiB (%+.2f MiB)"
                    % (this["large"]["median"] / that["large"]["median"], case["large"],
                       this["large"]["median"] - that["large"]["median"],
                       this["small"]["median"] / that["small"]["median"], case["small"],
                       this["small"]["median"] - that["small"]["median"]))
        if "other" in r:
            add("   other updater: %s" % r["other"])
        add("   packages (2): %s" % ", ".join(
            "%d MiB program, %.2f MiB packed" % (int(size), p["gz_size"] / MiB)
            for size, p in r["packages"].items()))
        a = r["cases"]["a"]["this"]["ru_maxrss_kib"]
        add("   not used: wait4's ru_maxrss %.1f / %.1f MiB (1 / 100 MiB), which a forked process"
            " inherits from its parent (bench.py's own peak: %.1f MiB)"
            % (a["small"]["median"], a["large"]["median"], r["bench_py_maxrss"]))
    if "current" in results:
        r = results["current"]
        c = r["updater_vs_plain"]
        add(ROW % (
            "3. already current: updater vs plain updater", fmt_s(c["a"]), fmt_s(c["b"]),
            "%.3f [%.2f–%.2f]" % (c["ratio"], c["pair_ratios"]["min"], c["pair_ratios"]["max"]),
            "<= 1.00 %s" % verdict(c["ratio"] <= 1.00)))
        add("   median of the per-pair ratios: %.2f; all with GDK_GL=disable"
            % c["pair_ratios"]["median"])
        f = r["updater_vs_frame"]
        add("   floor, a bare frame that shows no text and loads no libcurl: %s (updater/frame"
            " %.3f)" % (fmt_s(f["b"]), f["ratio"]))
        add("   exits after: updater %s, plain updater %s, bare frame %s"
            % (fmt_s(r["exit"]["updater"]), fmt_s(r["exit"]["plain"]), fmt_s(r["exit"]["frame"])))
        add("   CPU time (user+sys): updater %s, plain updater %s, bare frame %s"
            % (fmt_s(r["cpu"]["updater"]), fmt_s(r["cpu"]["plain"]), fmt_s(r["cpu"]["frame"])))
    if "shaped" in results:
        r = results["shaped"]
        c = r["updater_vs_curl"]
        add(ROW % (
            "4. %g Mbit/s, %g ms link: 60 MiB update vs curl -o" % r["link"],
            fmt_s(c["a"]), fmt_s(c["b"]),
            "%.3f [%.2f–%.2f]" % (c["ratio"], c["pair_ratios"]["min"], c["pair_ratios"]["max"]),
            "A-B <= 0.20 s %s (bar 0.30 %s)" % (verdict(r["diff_of_medians"] <= 0.20),
                                                verdict(r["diff_of_medians"] <= 0.30))))
        add("   A-B: %+.3f s (difference of the medians); per pair %+.3f s [%+.3f–%+.3f]"
            % (r["diff_of_medians"], r["diff"]["median"], r["diff"]["min"], r["diff"]["max"]))
        add("   a signed update took %d requests over %d TCP connection(s) (counted at the server)"
            % (r["requests"], r["connections"]))
        add("   package: %.1f MiB unpacked, %.1f MiB gzip -9 (%.2fx); updater exits after %s"
            % (r["package"]["size"] / MiB, r["package"]["gz_size"] / MiB,
               r["package"]["size"] / r["package"]["gz_size"], fmt_s(r["updater_exit"])))
        s = r["small_request"]
        add("   link (relay set to %g Mbit/s, %g ms RTT), measured with curl: small request"
            " %.1f ms [%.1f–%.1f] = 2 round trips, so RTT ~%.1f ms;"
            % (r["link"] + (s["median"] * 1e3, s["min"] * 1e3, s["max"] * 1e3,
                            s["median"] * 1e3 / 2)))
        add("   package %.1f Mbit/s [%.1f–%.1f] from first to last byte, %.1f Mbit/s over the"
            " whole request" % (r["mbit_transfer"]["median"], r["mbit_transfer"]["min"],
                                r["mbit_transfer"]["max"], r["mbit_whole"]["median"]))
    if results.get("https"):
        r = results["https"]
        for proto, p in r["protocols"].items():
            c = p["updater_vs_curl"]
            goal = "information"
            if proto == "h2":
                goal = "A-B <= 0.12 s %s (hold 0.15 %s)" % (verdict(p["diff_of_medians"] <= 0.12),
                                                           verdict(p["diff_of_medians"] <= 0.15))
            add(ROW % (
                "4h. https %s, %g Mbit/s, %g ms: update vs curl" % ((proto,) + tuple(r["link"])),
                fmt_s(c["a"]), fmt_s(c["b"]),
                "%.3f [%.2f–%.2f]" % (c["ratio"], c["pair_ratios"]["min"],
                                      c["pair_ratios"]["max"]), goal))
            add("   tail A-B: %+.3f s (difference of the medians); per pair %+.3f s [%+.3f–%+.3f];"
                " curl used HTTP/%s" % (p["diff_of_medians"], p["diff"]["median"],
                                        p["diff"]["min"], p["diff"]["max"],
                                        p["curl_http_version"]))
            add("   an update: %d requests over %d connection(s), protocol %s; TLS handshakes: %d"
                " full, %d resumed (curl: 1 connection, 1 full)"
                % (p["requests"], p["connections"], ", ".join(p["protocols"]), p["full"],
                   p["resumed"]))
            if "other" in p:
                o = p["other"]
                add(ROW % ("   other updater (%s)" % o["path"], fmt_s(o["vs_curl"]["a"]), "",
                           "%.3f" % o["vs_curl"]["ratio"],
                           "tail A-B %+.3f s" % o["diff_of_medians"]))
                add("   this updater / other: %.3f [pairs %.2f–%.2f]; other: %d requests over %d"
                    " connection(s); TLS handshakes: %d full, %d resumed"
                    % (o["vs_this"]["ratio"], o["vs_this"]["pair_ratios"]["min"],
                       o["vs_this"]["pair_ratios"]["max"], o["requests"], o["connections"],
                       o["full"], o["resumed"]))
    if "h2hold" in results:
        r = results["h2hold"]
        limit = 2e6 / MiB
        small, big = sorted(r["packages"])
        for name, u in r["updaters"].items():
            add(ROW % (
                "4m. HTTP/2, signature %g s late: peak RSS, %s" % (r["delay"], name),
                "%.1f MiB [%.1f–%.1f]" % (u["big"]["median"], u["big"]["min"], u["big"]["max"]),
                "%.1f MiB [%.1f–%.1f]" % (u["small"]["median"], u["small"]["min"],
                                          u["small"]["max"]),
                "%+.2f MiB [%+.2f–%+.2f]" % (u["diff_of_medians"], u["diff"]["min"],
                                            u["diff"]["max"]),
                "<= +2 MB (%.2f MiB) %s" % (limit, verdict(u["diff_of_medians"] <= limit))))
            add("   %s: %s; to the main program %s (%.1f MB package), %s (%.1f MB)"
                % (name, u["path"], fmt_s(u["time_big"]), r["packages"][big] / 1e6,
                   fmt_s(u["time_small"]), r["packages"][small] / 1e6))
    for link, cases in results.get("delta", {}).items():
        for key, r in sorted(cases.items()):
            wire = r["wire_delta"] / r["wire_whole"]
            t, tc = r["time"], r["time_chunked"]
            goal = "information"
            if key == "a" and link == "loopback":
                goal = "A/B <= 1.0 %s (0.5 %s)" % (verdict(t["ratio"] <= 1.0),
                                                   verdict(t["ratio"] <= 0.5))
            elif key == "a":
                goal = "bytes <= 0.05 %s, faster %s" % (verdict(wire <= 0.05),
                                                       verdict(t["ratio"] < 1))
            add(ROW % ("5%s. delta update, %s" % (key, link),
                       "delta " + fmt_s(t["a"]), "whole package " + fmt_s(t["b"]),
                       "A/B %.3f" % t["ratio"], goal))
            add("   without a kept index (the program chunked): %s, A/B %.3f"
                % (fmt_s(tc["a"]), tc["ratio"]))
            add("   %s: %.1f MB executable; on the wire %.2f MB against %.2f MB (%.2f %%); "
                "peak RSS of the delta run %.1f MiB (chunking: %.1f MiB); it said: %s"
                % (r["what"], r["size"] / 1e6, r["wire_delta"] / 1e6, r["wire_whole"] / 1e6,
                   100 * wire, r["hwm_delta_kib"] / 1024, r["hwm_chunked_kib"] / 1024,
                   r["said"]))
    if "cache" in results:
        r = results["cache"]
        rtt = r["rtt_ms"] / 1000
        add("6. updates of a %.1f MB program through an nginx proxy cache, %s, %g Mbit/s, %g ms RTT"
            " (cache to origin: %s); ratios against the origin directly (multipart replies) in"
            " the same rounds; origin bytes: its $bytes_sent over the file's size; N at once:"
            " figures per update but origin bytes, the link shared"
            % (r["size"] / 1e6, {"http": "http", "h2": "https over HTTP/2",
                                 "http1.1": "https over HTTP/1.1"}[r["protocol"]],
               r["mbit"], r["rtt_ms"], "%s Mbit/s, %s ms" % tuple(r["origin_link"])))
        for kind, k in r["kinds"].items():
            base = k["rows"][0]
            add("   %s (the file: %s, %.2f MB)" % (
                CACHE_KINDS[kind], "qglatest-linux.gz" if kind == "whole" else "qglatest-linux.zck",
                k["file"] / 1e6))
            for row in k["rows"]:
                t = row["time"]
                name = "origin directly" if row["variant"] == "origin" else "%s, %s" % (
                    row["variant"], row["state"] if row["state"] != "burst"
                    else "%d at once, cold" % r["burst"])
                extra_rtts = (t["a"]["median"] - t["b"]["median"]) / rtt
                add(ROW % ("     " + name, fmt_s(t["a"]),
                           "%.4g req (%.2fx), %.3g conn" % (row["requests"],
                                                         row["requests"] / base["requests"],
                                                         row["connections"]),
                           "time %.2fx, %+.1f RTT" % (t["ratio"], extra_rtts),
                           "origin %.2fx the file" % (row["origin_bytes"] / k["file"])))
                goals = ""
                if row["variant"] != "origin":
                    goals = "; link <= 1.2x %s, time <= +2 RTT %s" % (
                        verdict(row["wire"] / base["wire"] <= 1.2), verdict(extra_rtts <= 2.0))
                add("        link %.3f MB (%.2fx), %.3f MB delivered; origin sent %.3f MB; peak"
                    " RSS %.1f MiB; %s; replies %s%s"
                    % (row["wire"] / 1e6, row["wire"] / base["wire"], row["delivered"] / 1e6,
                       row["origin_bytes"] / 1e6, row["hwm_kib"] / 1024,
                       ",".join(row["protocols"]), " ".join(str(s) for s in row["statuses"]),
                       goals))
            add("        it said: %s" % k["rows"][-1]["said"])
    add("Times: process start until the main program it starts has started (its own clock);"
        " curl alone: until it exits.")
    return "\n".join(lines)


BENCHMARKS = ("update", "memory", "current", "shaped", "https", "h2hold", "delta", "cache")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?",
                        default=os.environ.get("QG_BENCH_BUILD_DIR", os.path.join(REPO, "build-test")))
    parser.add_argument("--big-pairs", type=int, default=5, help="A/B pairs for the 200 MiB update")
    parser.add_argument("--pairs", type=int, default=5, help="runs of each size for peak memory")
    # Half a second a run, and the most exposed to other work on the machine.
    parser.add_argument("--current-pairs", type=int, default=10,
                        help="A/B pairs for the already-current run")
    parser.add_argument("--shaped-pairs", type=int, default=5,
                        help="A/B pairs for the update over the shaped link")
    parser.add_argument("--shaped-mbit", type=float, default=100,
                        help="the shaped link's rate each way")
    parser.add_argument("--shaped-rtt-ms", type=float, default=20,
                        help="the shaped link's round trip (each new connection pays one more)")
    parser.add_argument("--https-protocols", default=",".join(HTTPS_PROTOCOLS),
                        help="what the https benchmark serves: h2, http1.1 or both")
    parser.add_argument("--https-other-updater",
                        help="an updater built like the https one from other sources (see"
                             " bench/README.md), run in the same pairs")
    parser.add_argument("--memory-other-updater",
                        help="an updater built like the test build's end-to-end one from other"
                             " sources (see bench/README.md), run in the memory benchmark's"
                             " rounds")
    parser.add_argument("--delta-pairs", type=int, default=3,
                        help="A/B pairs for each delta update over the 20 Mbit/s link")
    parser.add_argument("--cache-pairs", type=int, default=2,
                        help="rounds of the updates through the nginx proxy caches")
    parser.add_argument("--cache-variants", default=",".join(CACHE_DEFAULT_VARIANTS),
                        help="which caches: " + ", ".join(CACHE_VARIANTS))
    parser.add_argument("--cache-burst", type=int, default=3,
                        help="updates at once through each emptied cache (1: none)")
    parser.add_argument("--cache-protocol", default="http", choices=["http"] + list(HTTPS_PROTOCOLS),
                        help="how the origin and the caches serve the updater: http, or https"
                             " over h2 or http1.1 (with the https build of benchmark 4h)")
    parser.add_argument("--cache-kinds", default=",".join(CACHE_KINDS),
                        help="which updates through them: " + ", ".join(CACHE_KINDS))
    parser.add_argument("--trace-runs", type=int, default=3,
                        help="strace'd 200 MiB updates for the breakdown (0: none)")
    parser.add_argument("--only", default=",".join(BENCHMARKS))
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--keep-work", action="store_true",
                        help="leave the work dir (servers' logs and trees) for a look afterwards")
    args = parser.parse_args()
    wanted = [w.strip() for w in args.only.split(",") if w.strip()]
    for w in wanted:
        if w not in BENCHMARKS:
            parser.error("unknown benchmark %r" % w)

    protocols = [p.strip() for p in args.https_protocols.split(",") if p.strip()]
    for p in protocols:
        if p not in HTTPS_PROTOCOLS:
            parser.error("unknown protocol %r for --https-protocols" % p)

    cache_variants = [v.strip() for v in args.cache_variants.split(",") if v.strip()]
    cache_kinds = [k.strip() for k in args.cache_kinds.split(",") if k.strip()]
    for v in cache_variants:
        if v not in CACHE_VARIANTS:
            parser.error("unknown cache %r for --cache-variants" % v)
    if "varnish" in cache_variants and args.cache_protocol != "http":
        parser.error("varnish serves plain http only: --cache-protocol http")
    for k in cache_kinds:
        if k not in CACHE_KINDS:
            parser.error("unknown kind %r for --cache-kinds" % k)

    build = Build(args.build_dir)
    atexit.register(stop_all)
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGINT, _on_signal)

    work = tempfile.mkdtemp(prefix="qgbench.")
    if args.keep_work:
        log("the work dir is kept: %s" % work)
    else:
        atexit.register(shutil.rmtree, work, True)
    home = os.path.join(work, "home")
    os.makedirs(home)
    log("build %s, server port %d, work dir %s" % (build.path, build.port, work))
    ctx = {"build": build, "work": work, "helpers": compile_helpers(work),
           "display": Display(home), "server": Server(build, os.path.join(work, "srv"))}

    results = {}
    started = time.monotonic()
    # Cheapest first, so that a broken set-up shows quickly; the shaped link
    # last, as it moves the server off the build's port for a while.
    if "current" in wanted:
        results["current"] = bench_current(ctx, args.current_pairs)
    if "memory" in wanted:
        results["memory"] = bench_memory(ctx, args.pairs, args.memory_other_updater)
    if "update" in wanted:
        results["update"] = bench_update(ctx, args.big_pairs, args.trace_runs)
    if "shaped" in wanted:
        results["shaped"] = bench_shaped(ctx, args.shaped_pairs, args.shaped_mbit,
                                         args.shaped_rtt_ms)
    if "https" in wanted:
        results["https"] = bench_https(ctx, args.shaped_pairs, args.shaped_mbit,
                                       args.shaped_rtt_ms, protocols, args.https_other_updater)
    if "h2hold" in wanted:
        results["h2hold"] = bench_h2hold(ctx, args.pairs, other=args.https_other_updater)
    if "delta" in wanted:
        results["delta"] = bench_delta(ctx, args.delta_pairs)
    if "cache" in wanted:
        results["cache"] = bench_cache(ctx, args.cache_pairs, variants=cache_variants,
                                       kinds=cache_kinds, burst=args.cache_burst,
                                       protocol=args.cache_protocol)

    print(report(results))
    print("(%s in %.0f s)" % (",".join(wanted), time.monotonic() - started))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
