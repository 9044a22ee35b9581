#!/usr/bin/env python3
"""What a self-update costs an install: the updater as publish-release ships it.

    bench/selfupdate_bench.py [BUILD_DIR] [--pairs N]

BUILD_DIR as for bench/bench.py (default build-test/): its loopback port, its
end-to-end key, its fake main programs and its qgsign.

Two nearby builds of the updater, as a deployer makes them: this repository
configured into a build directory of the benchmark's own
(build-bench-selfupdate/, kept between runs) with the default build type
(RelWithDebInfo, the one the README's step 2 builds) for the loopback server
and the test build's key, built once, then again with a few lines added to
one source file (an incremental rebuild). publish-release ships each with a
release: version 1 with the first, version 2 with the second, so release 2
holds the patch from the first.

An install of version 1 whose qgautoupdate is the one release 1 shipped is
updated to version 2, alternating round by round: "patch" (as published) and
"whole" (the updater's patch taken away: one request answered 404, then the
whole stripped package). Bytes are the body bytes the server sent for the
updater's files (package, patch and their signatures). The updater's cost
before publish-release stripped it and made patches is the gzip -9 -n package
of the unstripped build, which installs fetched whole; it is computed from the
file, as that download is that file. Each run is checked: version 2 installed
and qgautoupdate the stripped second build.
"""

import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the benchmarks' shared set-up)
from bench import REPO, RESOURCE_DIR, log, stop, track  # noqa: E402
from patch_bench import RECOMPILE_EDIT  # noqa: E402

PUBLISH = os.path.join(REPO, "scripts", "publish-release")
BUILD = os.path.join(REPO, "build-bench-selfupdate")
GOAL = 0.3  # patch bytes against the stripped updater's gzip package


def build_updaters(b, work):
    """The two builds, unstripped, as the deployer's build directory holds them."""
    source = os.path.join(BUILD, "source")
    # A copy of what the updater is built from, so the edit never touches the
    # repository; over the last run's, a file rewritten only where it differs,
    # so that make rebuilds what changed and no more.
    for name in ("CMakeLists.txt", "src", "tools"):
        top = os.path.join(REPO, name)
        files = [top] if os.path.isfile(top) else [
            os.path.join(d, n) for d, _, names in os.walk(top) for n in names]
        for path in files:
            copy = os.path.join(source, os.path.relpath(path, REPO))
            with open(path, "rb") as f:
                content = f.read()
            try:
                with open(copy, "rb") as f:
                    if f.read() == content:
                        continue
            except FileNotFoundError:
                os.makedirs(os.path.dirname(copy), exist_ok=True)
            with open(copy, "wb") as f:
                f.write(content)
            shutil.copymode(path, copy)
    with open(os.path.join(b.path, "tests", "e2e-key", "minisign.pub")) as f:
        pubkey = f.read().splitlines()[1]
    subprocess.run(["cmake", "-S", source, "-B", os.path.join(BUILD, "build"),
                    "-DQG_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DQG_UPDATE_SERVER=http://127.0.0.1:%d" % b.port,
                    "-DQG_UPDATE_PUBKEY=" + pubkey], check=True, stdout=subprocess.DEVNULL)
    jobs = str(min(8, os.cpu_count() or 2))
    edited = os.path.join(source, "src", "app", "downloadthread.cpp")
    with open(edited) as f:
        text = f.read()
    if RECOMPILE_EDIT[0] not in text:
        raise RuntimeError("the recompile's edit no longer fits src/app/downloadthread.cpp")
    out = []
    for step, content in ((1, text), (2, text.replace(RECOMPILE_EDIT[0], RECOMPILE_EDIT[1], 1))):
        with open(edited) as f:
            if f.read() != content:
                with open(edited, "w") as g:
                    g.write(content)
        log("selfupdate: building updater %d into %s ..." % (step, BUILD))
        subprocess.run(["cmake", "--build", os.path.join(BUILD, "build"), "--target",
                        "qgautoupdate", "-j", jobs], check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(work, "updater-%d" % step)
        shutil.copy2(os.path.join(BUILD, "build", "qgautoupdate"), path)
        out.append(path)
    return out


def shipped(root, version):
    with gzip.open(os.path.join(root, RESOURCE_DIR, version, "qgautoupdate-linux.gz")) as f:
        return f.read()


def run_once(b, env, work, root, mode):
    """One update of an install of version 1 to 2: bytes the server sent for
    the updater's files."""
    release = os.path.join(root, RESOURCE_DIR, "2")
    hidden = [os.path.join(release, n) for n in os.listdir(release)
              if n.startswith("qgautoupdate-from-")] if mode == "whole" else []
    for path in hidden:
        os.rename(path, path + ".away")
    inst = bench.Install(work, b.fake_main, "1")
    try:
        own = inst.file("qgautoupdate")
        with open(own, "wb") as f:
            f.write(shipped(root, "1"))
        os.chmod(own, 0o755)
        bench.settle()
        log_path = os.path.join(root, "_ranges.log")
        before = 0
        if os.path.exists(log_path):
            with open(log_path) as f:
                before = len(f.readlines())
        proc = track(subprocess.Popen([own], cwd=inst.path, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
        said = proc.communicate(timeout=300)[0].decode(errors="replace")
        bench._started.remove(proc)
        started = inst.started()
        with open(own, "rb") as f:
            now = f.read()
        if not started or started.get("version") != "2" or now != shipped(root, "2"):
            raise RuntimeError("%s: version 2 and its updater were not installed:\n%s" % (mode, said))
        patched = "No patch for qgautoupdate" not in said
        if (mode == "patch") != patched:
            raise RuntimeError("%s: the patch was %s:\n%s" % (
                mode, "not used" if mode == "patch" else "used", said))
        with open(log_path) as f:
            lines = f.read().splitlines()[before:]
        return sum(int(line.split()[-1]) for line in lines
                   if line.startswith("/%s/2/qgautoupdate" % RESOURCE_DIR))
    finally:
        for path in hidden:
            os.rename(path + ".away", path)
        inst.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?",
                        default=os.environ.get("QG_BENCH_BUILD_DIR",
                                               os.path.join(REPO, "build-test")))
    parser.add_argument("--pairs", type=int, default=3, help="rounds of the two ways")
    args = parser.parse_args()

    b, work, display = bench.scratch_session(args.build_dir, "qgselfbench.")

    first, second = build_updaters(b, work)
    root = os.path.join(work, "srv")
    for version, program, updater, more in (
            ("1", b.fake_main, first, ["--server", "http://127.0.0.1:%d" % b.port]),
            ("2", b.fake_main_new, second, [])):
        subprocess.run([PUBLISH, "--key", b.secret_key, "--version", version, "--out", root,
                        "--updater", updater] + more + [program], check=True,
                       stdout=subprocess.DEVNULL)
    release = os.path.join(root, RESOURCE_DIR, "2")
    stripped_gz = os.path.getsize(os.path.join(release, "qgautoupdate-linux.gz"))
    stripped = len(shipped(root, "2"))
    with open(second, "rb") as f:
        unstripped = f.read()
    unstripped_gz = len(gzip.compress(unstripped, 9, mtime=0))
    patch = sum(os.path.getsize(os.path.join(release, n)) for n in os.listdir(release)
                if n.startswith("qgautoupdate-from-") and n.endswith(".zst"))

    server = bench.Server(b, root)
    try:
        runs = {"patch": [], "whole": []}
        run_once(b, display.env, work, root, "patch")  # warm-up
        for i in range(args.pairs):
            for mode in runs:
                runs[mode].append(run_once(b, display.env, work, root, mode))
            log("selfupdate: round %d/%d  patch %d B  whole %d B" % (
                i + 1, args.pairs, runs["patch"][-1], runs["whole"][-1]))
    finally:
        stop(server.proc)
    fetched = {mode: statistics.median(values) for mode, values in runs.items()}

    print("")
    print("the updater, second build: %d bytes unstripped (gzip %d), %d stripped (gzip %d); "
          "the patch from the first %d bytes" % (len(unstripped), unstripped_gz, stripped,
                                                stripped_gz, patch))
    print("%-52s %12s %14s %16s" % ("a self-update fetches", "bytes", "/ stripped gz",
                                    "/ unstripped gz"))
    for what, value in (("before: the unstripped package, whole (computed)", unstripped_gz),
                        ("the stripped package, whole (no patch: 404 first)", fetched["whole"]),
                        ("the patch from the running updater, and its signature", fetched["patch"])):
        print("%-52s %12d %14.3f %16.4f" % (what, value, value / stripped_gz, value / unstripped_gz))
    ratio = fetched["patch"] / stripped_gz
    print("goal: a self-update between nearby builds fetches <= %g of the stripped updater's gzip "
          "size: %.3f %s" % (GOAL, ratio, bench.verdict(ratio <= GOAL)))
    print("Bytes: body bytes the server sent for the updater's files, median of %d rounds."
          % args.pairs)


if __name__ == "__main__":
    main()
