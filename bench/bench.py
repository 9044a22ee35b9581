#!/usr/bin/env python3
"""Benchmarks of the updater against the plainest way to do the same work.

    bench/run.sh [BUILD_DIR] [--big-pairs N] [--pairs N] [--current-pairs N]
                 [--only update,memory,current] [--json FILE]

BUILD_DIR (or QG_BENCH_BUILD_DIR; default build/ in the repository) is a build
with the test suite: its tests/qgautoupdate_e2e talks to http://127.0.0.1:PORT,
PORT being QG_E2E_PORT in its CMakeCache.txt, and accepts packages signed with
tests/e2e-key/. Everything this script starts (Xvfb, the loopback server, the
programs under test) it stops again by PID, and its temporary directory goes
away at the end.

Each comparison alternates its two commands A B A B ...; a timing is from just
before the process is started until the main program it hands over to writes
its start time into started.log (the fake main program's own clock reading),
so both sides are measured to the same event. Ratios are A/B of the medians,
with the spread of the per-pair ratios.
"""

import argparse
import atexit
import hashlib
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
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(REPO, "bench")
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
        for path in (self.updater, self.fake_main, self.fake_main_new, self.secret_key):
            if not os.path.exists(path):
                sys.exit("missing %s: build the targets qgautoupdate_e2e fake_main_v1 fake_main_v2"
                         % path)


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
        self.proc = track(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp"], pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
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


class Server:
    def __init__(self, build, root):
        self.root = root
        self.base = "http://127.0.0.1:%d/%s/" % (build.port, RESOURCE_DIR)
        os.makedirs(os.path.join(root, RESOURCE_DIR), exist_ok=True)
        self.proc = track(subprocess.Popen(
            [sys.executable, os.path.join(REPO, "tests", "fixtures", "update_server.py"), "--root",
             root, "--port", str(build.port), "--lifetime", "7200"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        line = self.proc.stdout.readline()
        if not line.startswith("PORT"):
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            sys.exit("the loopback server did not start on port %d (in use?) %s"
                     % (build.port, err.strip()))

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
        subprocess.run(["minisign", "-S", "-s", secret_key, "-m", self.path("qglatest-linux.gz"),
                        "-t", "version=" + version], check=True, stdout=subprocess.DEVNULL)
        self.publish_version(version)


def make_package(work, head_program, size, seed):
    """An executable of `size` bytes: the fake main program followed by filler
    that gzip -9 shrinks about 2.8 times (15 % random 64 KiB blocks, the rest
    random slices of text drawn from 256 words), packaged as a publisher does
    (gzip -9 -n). The fake main program ignores what follows its ELF image."""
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


def run_gui(command, install, env, timeout=120):
    """Starts a GUI program in the install directory; returns seconds until the
    main program started, seconds until the program itself exited, its peak
    RSS in KiB, and what the main program wrote."""
    log = open(install.file(".bench-output"), "wb")
    t0 = time.time_ns()
    proc = track(subprocess.Popen(command, cwd=install.path, env=env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT))
    deadline = time.time() + timeout
    while True:
        # wait4 rather than Popen.wait: it also returns the peak RSS, which is
        # what GNU time's %M prints.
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
        "maxrss_kib": usage.ru_maxrss,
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
# The benchmarks
# ---------------------------------------------------------------------------


def bench_update(ctx, pairs):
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
    os.remove(pkg["path"])

    floor = times["zlib inflate to file (floor)"]
    return {
        "package": {k: pkg[k] for k in ("size", "gz_size")},
        "updater_vs_plain": compare(a, bb),
        "updater_exit": summary(a_exit),
        "cpu": compare(a_cpu, b_cpu),
        "updater_vs_floor": compare(a, floor),
        "parts": {name: summary(v) for name, v in times.items()},
        "parts_cpu": {name: summary(v) for name, v in cpus.items()},
    }


def bench_memory(ctx, pairs):
    """Peak RSS of the updater installing a 1 MiB and a 100 MiB package."""
    b, srv, env, work = ctx["build"], ctx["server"], ctx["display"].env, ctx["work"]
    log("memory: making 1 MiB and 100 MiB packages ...")
    packages = {size: make_package(work, b.fake_main_new, size * MiB, seed=size)
                for size in (1, 100)}
    published = os.path.join(work, "published")
    os.makedirs(published, exist_ok=True)
    signed = {}
    for size, pkg in packages.items():
        # Signed once each; a run only swaps the two files in.
        srv.publish("2", pkg["path"], b.secret_key)
        signed[size] = (os.path.join(published, "%d.gz" % size),
                        os.path.join(published, "%d.gz.minisig" % size))
        shutil.move(srv.path("qglatest-linux.gz"), signed[size][0])
        shutil.move(srv.path("qglatest-linux.gz.minisig"), signed[size][1])
        os.remove(pkg["path"])

    def run(size):
        shutil.copyfile(signed[size][0], srv.path("qglatest-linux.gz"))
        shutil.copyfile(signed[size][1], srv.path("qglatest-linux.gz.minisig"))
        inst = Install(work, b.fake_main, "1")
        try:
            r = run_gui([b.updater], inst, env)
            if r["main_version"] != "2":
                raise RuntimeError("the update did not happen")
            return r
        finally:
            inst.remove()
            settle()

    run(1)
    rss = {1: [], 100: []}
    for i in range(pairs):
        for size in (1, 100):
            rss[size].append(run(size)["maxrss_kib"] / 1024.0)
        log("memory: pair %d/%d  1 MiB %.1f MiB  100 MiB %.1f MiB"
            % (i + 1, pairs, rss[1][-1], rss[100][-1]))
    shutil.rmtree(published)
    diffs = [x - y for x, y in zip(rss[100], rss[1])]
    return {"rss_1": summary(rss[1]), "rss_100": summary(rss[100]), "diff": summary(diffs),
            "diff_of_medians": statistics.median(rss[100]) - statistics.median(rss[1])}


def bench_current(ctx, pairs):
    """Nothing to update: updater vs a minimal frame, start to main program started."""
    b, srv, env, work = ctx["build"], ctx["server"], ctx["display"].env, ctx["work"]
    srv.publish_version("1")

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
        run([b.updater])
        run([ctx["helpers"]["frame"]])
    a, bb, a_exit, b_exit, a_cpu, b_cpu = [], [], [], [], [], []
    for i in range(pairs):
        r = run([b.updater])
        s = run([ctx["helpers"]["frame"]])
        a.append(r["to_main"])
        a_exit.append(r["to_exit"])
        a_cpu.append(r["cpu"])
        bb.append(s["to_main"])
        b_exit.append(s["to_exit"])
        b_cpu.append(s["cpu"])
        log("current: pair %d/%d  updater %.3f s  minimal frame %.3f s"
            % (i + 1, pairs, r["to_main"], s["to_main"]))
    return {"updater_vs_frame": compare(a, bb), "updater_exit": summary(a_exit),
            "frame_exit": summary(b_exit), "cpu": compare(a_cpu, b_cpu)}


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def verdict(ok):
    return "met" if ok else "MISSED"


def report(results):
    lines = []
    add = lines.append
    add("")
    add("%-44s %-26s %-26s %-20s %s" % ("benchmark", "A (median [min–max])",
                                         "B (median [min–max])", "A/B [pair min–max]", "goal"))
    if "update" in results:
        r = results["update"]
        c = r["updater_vs_plain"]
        add("%-44s %-26s %-26s %-20s %s" % (
            "1. 200 MiB update: updater vs curl+gzip -dc", fmt_s(c["a"]), fmt_s(c["b"]),
            "%.3f [%.2f–%.2f]" % (c["ratio"], c["pair_ratios"]["min"], c["pair_ratios"]["max"]),
            "<= 0.90 %s" % verdict(c["ratio"] <= 0.90)))
        add("   median of the per-pair ratios: %.2f" % c["pair_ratios"]["median"])
        f = r["updater_vs_floor"]
        add("%-44s %-26s %-26s %-20s %s" % (
            "   updater vs zlib inflate floor", "", fmt_s(f["b"]),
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
    if "memory" in results:
        r = results["memory"]
        add("%-44s %-26s %-26s %-20s %s" % (
            "2. peak RSS: 100 MiB vs 1 MiB package",
            "%.1f MiB [%.1f–%.1f]" % (r["rss_100"]["median"], r["rss_100"]["min"],
                                      r["rss_100"]["max"]),
            "%.1f MiB [%.1f–%.1f]" % (r["rss_1"]["median"], r["rss_1"]["min"], r["rss_1"]["max"]),
            "%+.2f MiB [%+.2f–%+.2f]" % (r["diff_of_medians"], r["diff"]["min"], r["diff"]["max"]),
            "<= +2 MiB %s" % verdict(r["diff_of_medians"] <= 2.0)))
    if "current" in results:
        r = results["current"]
        c = r["updater_vs_frame"]
        add("%-44s %-26s %-26s %-20s %s" % (
            "3. already current: updater vs minimal frame", fmt_s(c["a"]), fmt_s(c["b"]),
            "%.3f [%.2f–%.2f]" % (c["ratio"], c["pair_ratios"]["min"], c["pair_ratios"]["max"]),
            "<= 1.15 %s" % verdict(c["ratio"] <= 1.15)))
        add("   median of the per-pair ratios: %.2f" % c["pair_ratios"]["median"])
        add("   exits after: updater %s, minimal frame %s"
            % (fmt_s(r["updater_exit"]), fmt_s(r["frame_exit"])))
        add("   CPU time (user+sys): updater %s, minimal frame %s, ratio %.2f"
            % (fmt_s(r["cpu"]["a"]), fmt_s(r["cpu"]["b"]), r["cpu"]["ratio"]))
    add("Times: process start until the main program it starts has started (its own clock).")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?",
                        default=os.environ.get("QG_BENCH_BUILD_DIR", os.path.join(REPO, "build")))
    parser.add_argument("--big-pairs", type=int, default=5, help="A/B pairs for the 200 MiB update")
    parser.add_argument("--pairs", type=int, default=5, help="runs of each size for peak memory")
    # Half a second a run, and the most exposed to other work on the machine.
    parser.add_argument("--current-pairs", type=int, default=10,
                        help="A/B pairs for the already-current run")
    parser.add_argument("--only", default="update,memory,current")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    wanted = [w.strip() for w in args.only.split(",") if w.strip()]
    for w in wanted:
        if w not in ("update", "memory", "current"):
            parser.error("unknown benchmark %r" % w)

    build = Build(args.build_dir)
    atexit.register(stop_all)
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGINT, _on_signal)

    work = tempfile.mkdtemp(prefix="qgbench.")
    atexit.register(shutil.rmtree, work, True)
    home = os.path.join(work, "home")
    os.makedirs(home)
    log("build %s, server port %d, work dir %s" % (build.path, build.port, work))
    ctx = {"build": build, "work": work, "helpers": compile_helpers(work),
           "display": Display(home), "server": Server(build, os.path.join(work, "srv"))}

    results = {}
    # Cheapest first, so that a broken set-up shows quickly.
    if "current" in wanted:
        results["current"] = bench_current(ctx, args.current_pairs)
    if "memory" in wanted:
        results["memory"] = bench_memory(ctx, args.pairs)
    if "update" in wanted:
        results["update"] = bench_update(ctx, args.big_pairs)

    print(report(results))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
