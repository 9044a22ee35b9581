"""Runs one end-to-end suite for ctest:

    run_suite.py [--own-network] [--side-by-side] SUITE

Plainly, it is `python3 -m unittest -v SUITE`.

--own-network: the suite runs in a network namespace of its own, whose
loopback and the updater's built-in port are its alone, so that suites can
run at the same time. Needs root (or the right to make namespaces); ctest
passes it only when its configure step found that it may.

--side-by-side: every test of the suite runs at the same time, each in a
process and a network namespace of its own, and their outputs follow one
another. For suites whose time goes to the updater's own pauses and limits
(a trickle given up after a minute, a silence after 30 s): those are then
waited out once, not once per test. Each test asserts what it does when run
alone."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def home_network():
    """A descriptor of this process's network namespace, inherited by what it
    starts: the harness starts its X servers in it (see harness.Display)."""
    fd = os.open("/proc/self/ns/net", os.O_RDONLY)
    os.set_inheritable(fd, True)
    os.environ["QG_E2E_X_NETNS_FD"] = str(fd)
    return fd


def in_own_network(argv):
    """Execs argv in a new network namespace with its loopback up."""
    home_network()
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__),
                          "--inside", "--"] + argv)


def inside(argv):
    # A new namespace's loopback is down: nothing could listen on 127.0.0.1.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.execvp(argv[0], argv)


def test_ids(suite):
    found = []

    def walk(tests):
        for test in tests:
            if isinstance(test, unittest.TestSuite):
                walk(test)
            else:
                found.append(test.id())
    sys.path.insert(0, HERE)
    walk(unittest.defaultTestLoader.loadTestsFromName(suite))
    return found


def side_by_side(suite):
    ids = test_ids(suite)
    if not ids:
        sys.stderr.write("no tests in %s\n" % suite)
        return 1
    home = home_network()
    started = time.time()
    runs = []
    for test in ids:
        output = tempfile.TemporaryFile()
        proc = subprocess.Popen(
            ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), "--inside",
             "--", sys.executable, "-m", "unittest", "-v", test],
            cwd=HERE, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            pass_fds=[home])
        runs.append((test, proc, output, time.time()))
    def stop_all(signum, frame):
        # ctest's timeout: the tests go with the runner, by their PIDs.
        for _, proc, _, _ in runs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        sys.exit(128 + signum)
    signal.signal(signal.SIGTERM, stop_all)
    signal.signal(signal.SIGINT, stop_all)
    # Each output as soon as its test ends, so that a suite stopped at its
    # timeout still shows what finished.
    failed = []
    waiting = list(runs)
    while waiting:
        time.sleep(0.1)
        for run in [r for r in waiting if r[1].poll() is not None]:
            waiting.remove(run)
            test, proc, output, began = run
            output.seek(0)
            sys.stdout.write("=== %s (%.1f s, exit status %d)\n"
                             % (test, time.time() - began, proc.returncode))
            sys.stdout.flush()
            sys.stdout.buffer.write(output.read())
            sys.stdout.buffer.flush()
            sys.stdout.write("\n")
            sys.stdout.flush()
            output.close()
            if proc.returncode != 0:
                failed.append(test)
    sys.stdout.write("%d tests side by side in %.1f s; %s\n" % (
        len(ids), time.time() - started,
        "failed: " + ", ".join(failed) if failed else "all passed"))
    return 1 if failed else 0


def main(args):
    if args[:2] == ["--inside", "--"]:
        inside(args[2:])
    own_network = side = False
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--own-network":
            own_network = True
        elif option == "--side-by-side":
            side = True
        else:
            sys.exit("run_suite.py: unknown option %s" % option)
    if len(args) != 1:
        sys.exit("usage: run_suite.py [--own-network] [--side-by-side] SUITE")
    suite = args[0]
    os.chdir(HERE)
    if side:
        # Each test has a namespace of its own: none is needed around them.
        return side_by_side(suite)
    argv = [sys.executable, "-m", "unittest", "-v", suite]
    if own_network:
        in_own_network(argv)
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
