#!/usr/bin/env python3
"""Patch updates against the chunked delta and the whole package.

    bench/patch_bench.py [BUILD_DIR] [--pairs N] [--skip-recompile]

BUILD_DIR as for bench/bench.py (default build-test/): its qgautoupdate_e2e
is the updater under test, on the loopback server at its QG_E2E_PORT.

Four pairs of programs, each published as version 1 and then version 2 with
scripts/publish-release (so version 2 has "2/from-1.zst"):
  a. the 96 MiB delta benchmark pair (1 % changed in 20 places, 1 MiB inserted);
  b. a real recompile: this repository's updater, compiled from src/ here,
     then again with a few lines added to one source file (an incremental
     rebuild: that file recompiled, everything relinked);
  c. an address-shift pair: 8 MiB of random bytes, 2,000 scattered 4-byte
     changes;
  d. the same 8 MiB with 20 scattered 4 KiB blocks rewritten.
The fake main program is put in front of each program, so that it runs as the
main program the updater hands over to.

Each pair is updated from version 1 three ways, alternated round by round:
"patch" (as published), "delta" (the patch taken away: the updater says so in
one line, then the chunked form with the index the last update kept) and
"whole" (the patch and the chunked form's signatures taken away: the gzip
package). For each: body bytes the server sent except "qgver.cfg", as a
fraction of the gzip package; time from the updater's start until the main
program has started; and the updater's anonymous memory at its peak (RssAnon
of /proc/PID/status, read every 2 ms while it runs: file-backed pages, which
the mapped programs are, are not in it). The anonymous peak of a whole-package
update of a 1 MiB program, measured in the same run, is the baseline that the
96 MiB patch update is compared with.

The publish cost of version 2 of the 96 MiB pair (publish-release with one
patch, and the zstd step alone) is measured as wall time and peak RSS of the
process tree (wait4's ru_maxrss, which covers the children it waited for).
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the benchmarks' shared set-up)
from bench import MiB, REPO, RESOURCE_DIR, log, stop, track  # noqa: E402

PUBLISH = os.path.join(REPO, "scripts", "publish-release")
MODES = ("patch", "delta", "whole")


# ---------------------------------------------------------------------------
# The pairs
# ---------------------------------------------------------------------------


def write(path, *parts):
    with open(path, "wb") as f:
        for part in parts:
            f.write(part)
    return path


def address_shift_pair(work, b, seed=8):
    rng = random.Random(seed)
    body = bytearray(rng.randbytes(8 * MiB))
    old = write(os.path.join(work, "shift-v1"), bench_head(b, 1), body)
    for _ in range(2000):
        at = rng.randrange(0, len(body) - 4)
        body[at:at + 4] = rng.randbytes(4)
    return old, write(os.path.join(work, "shift-v2"), bench_head(b, 2), body)


def blocks_pair(work, b, seed=9):
    rng = random.Random(seed)
    body = bytearray(rng.randbytes(8 * MiB))
    old = write(os.path.join(work, "blocks-v1"), bench_head(b, 1), body)
    for i in range(20):
        at = (2 * i + 1) * len(body) // 41 // 4096 * 4096
        body[at:at + 4096] = rng.randbytes(4096)
    return old, write(os.path.join(work, "blocks-v2"), bench_head(b, 2), body)


def bench_head(b, version):
    with open(b.fake_main if version == 1 else b.fake_main_new, "rb") as f:
        return f.read()


# A few lines added to one source file, as between two commits.
RECOMPILE_EDIT = (
    "bool DownloadThread::getLatestVersion()\n{\n",
    "bool DownloadThread::getLatestVersion()\n{\n"
    "    if (std::getenv(\"QG_BENCH_TRACE\"))\n"
    "        DiagnosticLine(\"Updating from \" +\n"
    "                       (installedVersion ? FormatVersion(*installedVersion) : \"none\") +\n"
    "                       \" to \" + FormatVersion(serverVersion));\n",
)


def recompile_pair(work, b):
    """The updater's own sources compiled twice with g++ -O2, the second time
    with RECOMPILE_EDIT in downloadthread.cpp: only that file recompiled,
    then everything linked again, as an incremental build does."""
    src = os.path.join(work, "updater-src")
    shutil.copytree(os.path.join(REPO, "src"), src)
    shutil.copy(os.path.join(b.path, "qg", "build_settings.h"), src)
    flags = []
    for cmd in (["wx-config", "--cxxflags", "--libs", "core,base"],
                ["pkg-config", "--cflags", "--libs", "libcurl", "libsodium", "libisal", "zck",
                 "libzstd", "libcrypto"]):
        flags += subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    cflags = [f for f in flags if not f.startswith(("-l", "-L", "-pthread"))] + ["-pthread"]
    libs = [f for f in flags if f.startswith(("-l", "-L", "-pthread"))]
    sources = sorted(os.path.relpath(os.path.join(d, n), src)
                     for d, _, names in os.walk(src) for n in names if n.endswith(".cpp"))

    def compile_one(name):
        subprocess.run(["g++", "-O2", "-std=c++17", "-c", os.path.join(src, name), "-o",
                        os.path.join(src, name.replace("/", "_") + ".o"), "-I", src] + cflags, check=True)

    def link(out):
        subprocess.run(["g++", "-o", out] + [os.path.join(src, n.replace("/", "_") + ".o") for n in sources]
                       + libs, check=True)
        with open(out, "rb") as f:
            return f.read()

    log("patch: compiling the updater from src/ (%d files) ..." % len(sources))
    with ThreadPoolExecutor(2) as pool:
        list(pool.map(compile_one, sources))
    first = link(os.path.join(work, "updater-1"))
    path = os.path.join(src, "app", "downloadthread.cpp")
    with open(path) as f:
        text = f.read()
    if RECOMPILE_EDIT[0] not in text:
        raise RuntimeError("the recompile's edit no longer fits src/app/downloadthread.cpp")
    with open(path, "w") as f:
        f.write(text.replace(RECOMPILE_EDIT[0], RECOMPILE_EDIT[1], 1))
    compile_one(os.path.join("app", "downloadthread.cpp"))
    second = link(os.path.join(work, "updater-2"))
    return (write(os.path.join(work, "recompile-v1"), bench_head(b, 1), first),
            write(os.path.join(work, "recompile-v2"), bench_head(b, 2), second))


def c_program_pair(work, b):
    """Without a compiler for the updater: the end-to-end test's small C
    program, statically linked, in two builds a few lines apart."""
    sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
    from test_patch import build
    return (write(os.path.join(work, "cprog-v1"), bench_head(b, 1), build(work, 1)),
            write(os.path.join(work, "cprog-v2"), bench_head(b, 2), build(work, 2)))


# ---------------------------------------------------------------------------
# Measuring
# ---------------------------------------------------------------------------


def timed_tree(argv):
    """Wall seconds and peak RSS (MiB) of a command and the children it waits for."""
    t0 = time.perf_counter()
    proc = track(subprocess.Popen(argv, stdout=subprocess.DEVNULL))
    _, status, usage = os.wait4(proc.pid, 0)
    bench._started.remove(proc)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s failed with %d" % (argv[0], proc.returncode))
    return time.perf_counter() - t0, usage.ru_maxrss / 1024


def read_anon_kib(pid, name):
    return bench.read_status_kib(pid, name, "RssAnon")


def run_updater(b, install, env, timeout=600):
    """One update: seconds to the main program's start, and the anonymous peak."""
    out = open(install.file(".bench-output"), "wb")
    name = os.path.basename(b.updater)
    peak = 0
    t0 = time.time_ns()
    proc = track(subprocess.Popen([b.updater], cwd=install.path, env=env,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT))
    deadline = time.time() + timeout
    while True:
        peak = max(peak, read_anon_kib(proc.pid, name) or 0)
        pid, status, _ = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.time() > deadline:
            stop(proc)
            raise RuntimeError("the updater ran longer than %d s" % timeout)
        time.sleep(0.002)
    bench._started.remove(proc)
    out.close()
    started = install.started()
    with open(install.file(".bench-output"), errors="replace") as f:
        said = f.read()
    if started is None:
        raise RuntimeError("the main program did not start; the updater said:\n" + said)
    return {"to_main": (int(started["started_ns"]) - t0) / 1e9, "anon_kib": peak,
            "version": started.get("version"), "said": said}


class Case:
    def __init__(self, b, work, key, what, old, new):
        self.key, self.what, self.old, self.new = key, what, old, new
        self.root = tempfile.mkdtemp(prefix="srv-%s." % key, dir=work)
        self.dir = os.path.join(self.root, RESOURCE_DIR)
        subprocess.run([PUBLISH, "--key", b.secret_key, "--version", "1", "--out", self.root,
                        old], check=True, stdout=subprocess.DEVNULL)
        self.publish_cost = timed_tree([PUBLISH, "--key", b.secret_key, "--version", "2",
                                        "--out", self.root, new])
        self.size = os.path.getsize(new)
        self.gz = os.path.getsize(os.path.join(self.dir, "2", "qglatest-linux.gz"))
        self.patch = os.path.getsize(os.path.join(self.dir, "2", "from-1.zst"))
        with open(new, "rb") as f:
            self.digest = bench.hashlib.sha256(f.read()).hexdigest()
        # The index an update to version 1 kept: the delta's usual case.
        chunked = os.path.join(self.dir, "1", "qglatest-linux.zck")
        info = subprocess.run(["zck_read_header", chunked], check=True, capture_output=True,
                              text=True).stdout
        header = int(re.search(r"^Header size: (\d+)$", info, re.M).group(1))
        with open(chunked, "rb") as f:
            self.kept = f.read(header)
        with open(chunked + ".minisig", "rb") as f:
            self.kept_sig = f.read()

    def hide(self, mode):
        names = {"patch": [], "delta": ["2/from-1.zst", "2/from-1.zst.minisig"],
                 "whole": ["2/from-1.zst", "2/from-1.zst.minisig", "2/qglatest-linux.zck.minisig",
                           "qglatest-linux.zck.minisig"]}[mode]
        return [os.path.join(self.dir, n) for n in names]


def run_case(b, env, work, case, mode):
    hidden = case.hide(mode)
    for path in hidden:
        os.rename(path, path + ".away")
    inst = bench.Install(work, case.old, "1")
    try:
        for suffix, data in ((".zck", case.kept), (".zck.minisig", case.kept_sig)):
            with open(inst.file(".quorvanegamesbrowser" + suffix), "wb") as f:
                f.write(data)
        bench.settle()
        log_path = os.path.join(case.root, "_ranges.log")
        before = 0
        if os.path.exists(log_path):
            with open(log_path) as f:
                before = len(f.readlines())
        r = run_updater(b, inst, env)
        if r["version"] != "2" or bench.file_sha256(inst.file("quorvanegamesbrowser")) != case.digest:
            raise RuntimeError("%s/%s did not install version 2:\n%s" % (case.key, mode, r["said"]))
        with open(log_path) as f:
            lines = f.read().splitlines()[before:]
        r["wire"] = sum(int(l.split()[-1]) for l in lines if not l.startswith("/%s/qgver.cfg"
                                                                              % RESOURCE_DIR))
        patched = "No patch update" not in r["said"]
        if (mode == "patch") != patched:
            raise RuntimeError("%s/%s: the patch was %s:\n%s" % (
                case.key, mode, "not used" if mode == "patch" else "used", r["said"]))
        return r
    finally:
        for path in hidden:
            os.rename(path + ".away", path)
        inst.remove()
        bench.settle()


def baseline_1mib(b, env, work, server_root):
    """Anonymous peak of a whole-package update of a 1 MiB program."""
    pkg = bench.make_package(work, b.fake_main_new, 1 * MiB, seed=1)
    server = bench.Server(b, server_root)
    try:
        server.publish("2", pkg["path"], b.secret_key)
        inst = bench.Install(work, b.fake_main, "1")
        try:
            return run_updater(b, inst, env)["anon_kib"]
        finally:
            inst.remove()
    finally:
        stop(server.proc)


def med(values):
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?",
                        default=os.environ.get("QG_BENCH_BUILD_DIR",
                                               os.path.join(REPO, "build-test")))
    parser.add_argument("--pairs", type=int, default=3, help="rounds of the three ways")
    parser.add_argument("--skip-recompile", action="store_true",
                        help="the small C program's two builds instead of the updater's")
    args = parser.parse_args()

    b, work, display = bench.scratch_session(args.build_dir, "qgpatchbench.")
    env = display.env
    started = time.monotonic()

    log("patch: making the pairs ...")
    pairs = []
    old, new, _ = bench.make_delta_pair(work, b.fake_main, b.fake_main_new, 96 * MiB, seed=96)
    pairs.append(("a", "96 MiB pair (1 % in 20 places, 1 MiB inserted)", old, new))
    if args.skip_recompile:
        pairs.append(("b", "recompile: small static C program", *c_program_pair(work, b)))
    else:
        pairs.append(("b", "recompile: the updater, a few lines added", *recompile_pair(work, b)))
    pairs.append(("c", "8 MiB, 2,000 scattered 4-byte changes", *address_shift_pair(work, b)))
    pairs.append(("d", "8 MiB, 20 scattered 4 KiB blocks", *blocks_pair(work, b)))

    cases = []
    for key, what, old, new in pairs:
        log("patch (%s): publishing versions 1 and 2 ..." % key)
        cases.append(Case(b, work, key, what, old, new))
    a = cases[0]
    window = max(os.path.getsize(a.old), a.size).bit_length()
    zstd_cost = timed_tree(["zstd", "-qq", "-19", "--long=%d" % window, "--patch-from=" + a.old,
                            "-f", "-o", os.path.join(work, "alone.zst"), a.new])
    baseline = baseline_1mib(b, env, work, os.path.join(work, "srv-1mib"))

    results = {}
    for case in cases:
        server = bench.Server(b, case.root)
        try:
            log("patch (%s): %s; warm-up round" % (case.key, case.what))
            for mode in MODES:
                run_case(b, env, work, case, mode)
            runs = {mode: [] for mode in MODES}
            for i in range(args.pairs):
                for mode in MODES:
                    runs[mode].append(run_case(b, env, work, case, mode))
                log("patch (%s): round %d/%d  %s" % (case.key, i + 1, args.pairs, "  ".join(
                    "%s %.2f s %d B" % (m, runs[m][-1]["to_main"], runs[m][-1]["wire"])
                    for m in MODES)))
            results[case.key] = runs
        finally:
            stop(server.proc)

    goals = {"a": 0.02, "b": 0.15, "c": 0.005, "d": 0.015}
    bars = {"b": 0.35, "c": 0.02, "d": 0.03}
    print("")
    print("%-4s %-46s %10s %10s | %-24s | %-26s | %s" % (
        "pair", "", "program", "gzip", "bytes/gzip patch delta", "time s patch delta whole",
        "anon peak MiB patch delta whole"))
    for case in cases:
        runs = results[case.key]
        wire = {m: med([r["wire"] for r in runs[m]]) / case.gz for m in MODES}
        t = {m: med([r["to_main"] for r in runs[m]]) for m in MODES}
        anon = {m: med([r["anon_kib"] for r in runs[m]]) / 1024 for m in MODES}
        print("%-4s %-46s %10d %10d | %8.4f %8.4f       | %7.3f %7.3f %7.3f   | %6.1f %6.1f %6.1f"
              % (case.key, case.what, case.size, case.gz, wire["patch"], wire["delta"], t["patch"],
                 t["delta"], t["whole"], anon["patch"], anon["delta"], anon["whole"]))
        goal = "patch bytes/gzip %.4f: goal <= %g %s" % (
            wire["patch"], goals[case.key], bench.verdict(wire["patch"] <= goals[case.key]))
        if case.key in bars:
            goal += ", bar %g %s" % (bars[case.key], bench.verdict(wire["patch"] <= bars[case.key]))
        goal += "; patch time / delta time %.2f: goal <= 1 %s" % (
            t["patch"] / t["delta"], bench.verdict(t["patch"] <= t["delta"]))
        print("     %s; the patch file %d bytes" % (goal, case.patch))
        if case.key == "a":
            extra = anon["patch"] - baseline / 1024
            print("     anonymous peak of the patch update %.1f MiB against %.1f MiB for a whole-"
                  "package update of a 1 MiB program: %+.2f MiB, goal <= +2 MB (%.2f MiB) %s"
                  % (anon["patch"], baseline / 1024, extra, 2e6 / MiB,
                     bench.verdict(extra <= 2e6 / MiB)))
            print("     publishing version 2 (gzip, zck, one patch, three signatures): %.1f s, "
                  "peak RSS %.0f MiB; the zstd -19 --long=%d --patch-from step alone %.1f s, "
                  "%.0f MiB" % (case.publish_cost + (window,) + zstd_cost))
    print("Bytes: body bytes the server sent but qgver.cfg, median of %d rounds; times: updater "
          "start to main program start, loopback." % args.pairs)
    print("(patch benchmark in %.0f s)" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
