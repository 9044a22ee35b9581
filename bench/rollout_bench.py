#!/usr/bin/env python3
"""A run whose turn in a staged rollout has not come, against a run that finds
its version current.

    bench/rollout_bench.py [BUILD_DIR] [--rounds N]

BUILD_DIR as for bench/bench.py (default build-test/): its qgautoupdate_e2e
is the updater under test, on the loopback server at its QG_E2E_PORT.

Release 1 and release 2 of a 2 MB program (the fake main program and filler)
are published with scripts/publish-release, release 2 with "--rollout 10d
--rollout-start" a day from now: no install's turn has come, whatever its
number, and the real clock is used throughout. Three kinds of run,
alternated round by round:
  current   an install of release 2: the baseline;
  kept      an install of release 1 that has already been told once: it
            decides on the signature it kept;
  first     a fresh install of release 1, told for the first time: it asks
            for the first signature of its way (here the patch from 1).
For each: time from the updater's start until the main program has started
(the fake main program's own clock reading in started.log), and the requests
the server saw besides qgver.cfg. Goals: a not-due run hands over in less
than 8 s and within 10 % of the current run's median; at most one request
beyond the version file (goal none).
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the benchmarks' shared set-up)
from bench import REPO, RESOURCE_DIR, log, track  # noqa: E402

PUBLISH = os.path.join(REPO, "scripts", "publish-release")
KINDS = ("current", "kept", "first")


def program(b, version, work):
    rng = random.Random(5)
    filler = bytearray(rng.randbytes(2_000_000))
    if version == 2:
        filler[1_000_000:1_000_000] = rng.randbytes(30_000)
    path = os.path.join(work, "program-%d" % version)
    with open(b.fake_main if version == 1 else b.fake_main_new, "rb") as f, open(path, "wb") as out:
        out.write(f.read() + bytes(filler))
    return path


def install_of(work, exe, version):
    return bench.Install(work, exe, version)


def run_once(b, env, server, inst):
    """Seconds to the main program's start, and the requests besides qgver.cfg."""
    for name in ("started.log", "env.log", "signals.log"):
        try:
            os.remove(inst.file(name))
        except FileNotFoundError:
            pass
    before = server.counts()[0]
    t0 = time.time_ns()
    proc = track(subprocess.Popen([b.updater], cwd=inst.path, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    proc.wait(120)
    bench._started.remove(proc)
    started = inst.started()
    if started is None:
        raise RuntimeError("the main program did not start in %s" % inst.path)
    with open(os.path.join(server.root, "_requests.log")) as f:
        asked = [line.strip() for line in f][before:]
    beyond = [line for line in asked if not line.endswith("/qgver.cfg")]
    return (int(started["started_ns"]) - t0) / 1e9, beyond


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?",
                        default=os.environ.get("QG_BENCH_BUILD_DIR",
                                               os.path.join(REPO, "build-test")))
    parser.add_argument("--rounds", type=int, default=20, help="rounds of the three kinds")
    args = parser.parse_args()

    b, work, display = bench.scratch_session(args.build_dir, "qgrolloutbench.")
    env = display.env

    root = os.path.join(work, "www")
    exe = {v: program(b, v, work) for v in (1, 2)}
    log("rollout: publishing release 1, then release 2 from a day ahead ...")
    subprocess.run([PUBLISH, "--key", b.secret_key, "--version", "1", "--out", root, exe[1]],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([PUBLISH, "--key", b.secret_key, "--version", "2", "--out", root,
                    "--rollout", "10d", "--rollout-start", str(int(time.time()) + 86400), exe[2]],
                   check=True, stdout=subprocess.DEVNULL)
    server = bench.Server(b, root)
    assert os.path.isdir(os.path.join(root, RESOURCE_DIR, "2"))

    current = install_of(work, exe[2], "2")
    kept = install_of(work, exe[1], "1")
    # Warm-ups, outside the figures: GTK's caches, and the kept signature.
    for inst in (current, kept, install_of(work, exe[1], "1")):
        run_once(b, env, server, inst)
    times = {k: [] for k in KINDS}
    requests = {k: set() for k in KINDS}
    for _ in range(args.rounds):
        for kind in KINDS:
            inst = {"current": current, "kept": kept}.get(kind) or install_of(work, exe[1], "1")
            bench.settle()
            seconds, beyond = run_once(b, env, server, inst)
            times[kind].append(seconds)
            requests[kind].add(len(beyond))
            if kind == "first":
                requests.setdefault("first-paths", set()).update(beyond)
                inst.remove()
        with open(kept.file("qgver-client.cfg")) as f:
            if f.read() != "1":
                sys.exit("the not-due install took the release")

    med = {k: statistics.median(v) for k, v in times.items()}
    print()
    print("%-9s %-28s %-10s %s" % ("run", "to main, s: median [min–max]", "÷ current",
                                   "requests beyond qgver.cfg"))
    for kind in KINDS:
        print("%-9s %.3f [%.3f–%.3f]          %-10s %s" % (
            kind, med[kind], min(times[kind]), max(times[kind]),
            "%.3f" % (med[kind] / med["current"]), sorted(requests[kind])))
    print("first run asked for: %s" % ", ".join(sorted(requests.get("first-paths", []))))
    for kind in ("kept", "first"):
        ratio = med[kind] / med["current"]
        print("goal, %s: hands over in < 8 s (%s), within 10 %% of current (%.3f, %s), "
              "≤ 1 request beyond the version file (%s)%s" % (
                  kind, bench.verdict(max(times[kind]) < 8), ratio, bench.verdict(ratio <= 1.10),
                  bench.verdict(max(requests[kind]) <= 1),
                  ", none (met)" if max(requests[kind]) == 0 else ""))


if __name__ == "__main__":
    main()
