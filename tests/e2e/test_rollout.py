"""Staged rollouts end to end: release 2 published with publish-release over
ten days from a start 100 days ahead, and the real updater run under
libfaketime (Debian's faketime) at points of the rollout, each install with
a number of its own unless the test sets one. What installs take, how fast a
run whose turn has not come hands over, what it asks the server for, and the
halt by putting qgver.cfg back."""

import calendar
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (FAKE_MAIN, SECRET_KEY, UNSIGNED_UPDATER, Display, Install, Run, Server,
                     read_bytes)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(REPO, "scripts", "publish-release")
SELFAUTO = "/quorvanegames/selfauto/"
VERSION = SELFAUTO + "qgver.cfg"
# The multi-threaded build of libfaketime: the updater's worker, hasher and
# transfer threads all read the clock.
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
# The dynamic loader the updater names, run as a program so that it preloads
# libfaketime for the updater alone (see start_at).
LOADER = "/lib64/ld-linux-x86-64.so.2"
DAY = 86400
ROLLOUT_DAYS = 10
INSTALLS = 30


def remove_unusable_libfaketime_memory():
    """Removes the empty shared memory that a main program run under
    LD_PRELOAD left in /dev/shm when it came too late for the updater's (see
    start_at): it recreated the updater's memory by name, empty, and died.
    libfaketime makes its own under its pid with O_EXCL and exits with status
    1 when the name is taken, so an updater that later gets that pid would
    not start. No process can use such memory: a libfaketime that makes its
    own creates the semaphore of the same number first and sizes the memory
    before anyone looks, and removes the semaphore only just before the
    memory."""
    shm = "/dev/shm"
    for name in os.listdir(shm):
        number = name[len("faketime_shm_"):]
        if not name.startswith("faketime_shm_") or os.path.exists(
                os.path.join(shm, "sem.faketime_sem_" + number)):
            continue
        try:
            if os.path.getsize(os.path.join(shm, name)) == 0:
                os.unlink(os.path.join(shm, name))
        except FileNotFoundError:
            pass


def build(version):
    """A runnable fake main program padded to 2 MB, release 2 an edit of
    release 1: large enough for a patch, as real programs are."""
    rng = random.Random(11)
    payload = bytearray(rng.getrandbits(8) for _ in range(2_000_000))
    if version == 2:
        payload[1_000_000:1_000_000] = bytes(rng.getrandbits(8) for _ in range(30_000))
    return read_bytes(FAKE_MAIN[version]) + bytes(payload)


@unittest.skipUnless(os.path.exists(FAKETIME) and os.path.exists(LOADER),
                     "libfaketime (Debian package faketime) or the x86-64 loader is missing")
class RolloutEndToEnd(unittest.TestCase):

    def setUp(self):
        remove_unusable_libfaketime_memory()
        self.display = Display()
        self.addCleanup(self.display.close)
        self.server = Server()
        self.addCleanup(self.server.close)
        self.work = tempfile.mkdtemp(prefix="qge2e-rollout.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.start = int(time.time()) + 100 * DAY
        self.builds = {v: build(v) for v in (1, 2)}
        self.publish(1)
        self.publish(2, "--rollout", "%dd" % ROLLOUT_DAYS, "--rollout-start", str(self.start))

    def publish(self, version, *more):
        exe = os.path.join(self.work, "build%d" % version)
        with open(exe, "wb") as f:
            f.write(self.builds[version])
        subprocess.run([PUBLISH, "--key", SECRET_KEY, "--version", str(version),
                        "--out", self.server.root] + list(more) + [exe],
                       check=True, stdout=subprocess.DEVNULL)

    def install(self, version=1, number=None):
        """An install of a release; with number, the install's rollout number
        as the test sets it, otherwise it draws its own."""
        install = Install(version=None, client_version=str(version))
        self.addCleanup(install.close)
        with open(install.file("quorvanegamesbrowser"), "wb") as f:
            f.write(self.builds[version])
        os.chmod(install.file("quorvanegamesbrowser"), 0o755)
        if number is not None:
            with open(install.file("qgrollout.cfg"), "w") as f:
                f.write(number)
        return install

    def start_at(self, install, offset, updater=None):
        """The updater started with its clock at the rollout's start plus
        offset seconds, running on from there (None: the real clock). Only
        the wall clock is moved: timeouts run on the real monotonic clock.

        Only the updater's: libfaketime is preloaded by the loader's
        --preload, not LD_PRELOAD, which the hand-over would pass on to the
        main program. There libfaketime would find the FAKETIME_SHARED that
        the updater's copy puts in the environment before main(), and attach
        to the updater's semaphore and shared memory, which the updater's copy
        removes as it exits, right after the hand-over: a main program that
        comes a moment too late recreates the memory empty and dies of SIGBUS
        before main(), or exits with status 1, and never writes started.log."""
        env = self.display.env()
        prefix = ()
        if offset is not None:
            moment = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(self.start + offset))
            env.update(FAKETIME="@" + moment, TZ="UTC", DONT_FAKE_MONOTONIC="1")
            # The loader runs the updater in its own process: run.proc stays the updater.
            prefix = (LOADER, "--preload", FAKETIME)
        run = Run(install, self.display, env=env, prefix=prefix,
                  **({"updater": updater} if updater else {}))
        self.addCleanup(run.kill)
        return run

    def finish(self, run):
        """Waits for the updater; how long it took to hand over, in seconds."""
        self.assertEqual(run.wait(90), 0, "\n".join(run.texts()))
        started = run.install.started()
        self.assertTrue(started, "the main program was not started")
        # The moved clock stayed the updater's (see start_at): the main
        # program's is the real one, not 100 days or more ahead.
        self.assertLess(abs(int(started[-1]["started_ns"]) / 1e9 - time.time()), 600,
                        "the main program ran on the updater's moved clock")
        return run.ended - run.started

    def took(self, install):
        recorded = install.read("qgver-client.cfg").decode()
        program = install.read("quorvanegamesbrowser")
        self.assertIn((recorded, program), [("1", self.builds[1]), ("2", self.builds[2])],
                      "the install holds neither release whole")
        return recorded == "2"

    def requests_since(self, count):
        return [line for line in self.server.requests()[count:] if line != "GET " + VERSION]

    def test_share_of_thirty_fresh_installs_at_start_half_way_and_after_the_end(self):
        shares = []
        numbers = set()
        for offset, low, high in ((0, 0, 1), (ROLLOUT_DAYS * DAY // 2, 7, 23),
                                  (ROLLOUT_DAYS * DAY + 60, INSTALLS, INSTALLS)):
            installs = [self.install() for _ in range(INSTALLS)]
            taken = 0
            # Ten at a time, as many users would start theirs.
            for batch in range(0, INSTALLS, 10):
                runs = [self.start_at(i, offset) for i in installs[batch:batch + 10]]
                for run in runs:
                    seconds = self.finish(run)
                    out = "\n".join(run.texts())
                    if self.took(run.install):
                        taken += 1
                        self.assertNotIn("rolled out", out)
                    else:
                        self.assertIn("Version 2 is being rolled out; this install's turn "
                                      "comes in about ", out)
                        self.assertLess(seconds, 8, out)
            for install in installs:
                if offset < ROLLOUT_DAYS * DAY:
                    numbers.add(install.read("qgrollout.cfg"))
            shares.append(taken)
            self.assertGreaterEqual(taken, low, "at %d s into the rollout" % offset)
            self.assertLessEqual(taken, high, "at %d s into the rollout" % offset)
        # Each install drew a number of its own.
        self.assertEqual(len(numbers), 2 * INSTALLS)
        print("installs of %d that took the release at the start, half-way, after the end: %s"
              % (INSTALLS, shares))

    def test_not_due_run_asks_once_then_only_for_the_version_and_hands_over_at_once(self):
        waiting = self.install(number="0.9")
        current = self.install(version=2)
        seen = len(self.server.requests())
        first = self.finish(self.start_at(waiting, 2 * DAY))
        self.assertEqual(self.requests_since(seen), ["GET " + SELFAUTO + "2/from-1.zst.minisig"])
        later = []
        for _ in range(3):
            seen = len(self.server.requests())
            run = self.start_at(waiting, 3 * DAY)
            later.append(self.finish(run))
            self.assertEqual(self.requests_since(seen), [])
            self.assertIn("Version 2 is being rolled out; this install's turn comes in about 6 days",
                          run.texts())
        self.assertFalse(self.took(waiting))
        self.assertEqual(sorted(waiting.names()), [".qgrollout.minisig", "env.log", "qgrollout.cfg",
                                                   "qgver-client.cfg", "qgver-server.cfg",
                                                   "quorvanegamesbrowser", "signals.log",
                                                   "started.log"])
        currents = [self.finish(self.start_at(current, 3 * DAY)) for _ in range(3)]
        print("hand-over in seconds, not due: first %.2f, later %s; current: %s"
              % (first, ["%.2f" % s for s in later], ["%.2f" % s for s in currents]))
        self.assertLess(max([first] + later), 8)

    def test_clock_before_the_start_is_not_yet_even_for_the_first_in_turn(self):
        install = self.install(number="0")
        run = self.start_at(install, None)
        self.assertLess(self.finish(run), 8)
        self.assertFalse(self.took(install))
        self.assertIn("Version 2 is being rolled out; this install's turn comes in about 100 days",
                      run.texts())
        # A second past the start it is the first to take it.
        self.finish(self.start_at(install, 1))
        self.assertTrue(self.took(install))
        self.assertNotIn(".qgrollout.minisig", install.names())

    def test_halt_by_putting_the_version_file_back(self):
        waiting = self.install(number="0.9")
        early = self.install(number="0.1")
        for install in (waiting, early):
            self.finish(self.start_at(install, 5 * DAY))
        self.assertEqual([self.took(waiting), self.took(early)], [False, True])
        self.server.serve(VERSION, "1\n")
        for install in (waiting, early):
            seen = len(self.server.requests())
            run = self.start_at(install, 9 * DAY)
            self.finish(run)
            self.assertEqual(self.requests_since(seen), [])
            self.assertNotIn("rolled out", "\n".join(run.texts()))
        # Those not yet updated saw nothing; the release stays where it is.
        self.assertEqual([self.took(waiting), self.took(early)], [False, True])

    @unittest.skipUnless(UNSIGNED_UPDATER, "no updater built without a key")
    def test_build_without_a_key_has_no_rollout(self):
        install = self.install(number="0.9")
        seen = len(self.server.requests())
        run = self.start_at(install, 0, updater=UNSIGNED_UPDATER)
        self.finish(run)
        self.assertEqual(self.server.requests()[seen:],
                         ["GET " + VERSION, "GET " + SELFAUTO + "qglatest-linux.gz"])
        self.assertTrue(self.took(install))
        self.assertNotIn("rolled out", "\n".join(run.texts()))


if __name__ == "__main__":
    unittest.main()
