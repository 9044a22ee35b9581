"""Every outcome of a run, end to end: the real updater under Xvfb against the
loopback server, handing over to a fake main program that records itself."""

import ctypes
import os
import subprocess
import time
import unittest

from faults_support import Sandbox, shim_env
from harness import (E2ECase, FAKE_MAIN, PACKAGE_PATH, SECRET_KEY, SIGNATURE_PATH,
                     UNSIGNED_UPDATER, VERSION_PATH, Server, package_of, read_bytes)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PR_SET_CHILD_SUBREAPER = 36


def reap_orphan(known, timeout=30):
    """The exit status of a descendant that was reparented to this process."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid and pid not in known:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None

NO_PROXY = "Proxy settings not detected."
HANDOVER = "execution thread"
# What the updater writes in the install directory; the last of them to change
# marks the latest moment its outcome can have been known.
UPDATER_FILES = ["qgver-server.cfg", "qglatest.gz", "qgver-client.cfg", "quorvanegamesbrowser"]
# The most a hand-over may trail its pause (none: "at once"): far more than
# starting a program takes on a loaded machine, less than the shortest pause.
AT_ONCE = 6
# A paused hand-over may come this much sooner than its pause after the last
# file change: a file's last bytes may reach it as the outcome is shown.
PAUSE_SLACK = 0.5


def last_change(install):
    """When the updater last changed one of its files there (ctime: a rename
    into place counts), in seconds since the epoch."""
    times = []
    for name in UPDATER_FILES:
        try:
            times.append(os.stat(install.file(name)).st_ctime_ns / 1e9)
        except FileNotFoundError:
            pass
    return max(times)


def corrupt():
    return b"#!/bin/sh\necho this is not a package\n"


def truncated():
    data = package_of(2)
    return data[: len(data) // 2]


# name, what the server offers (None: nothing listens), rules, installed client
# version, expected stdout lines (a line ending in "*" matches by prefix),
# version of the program that must start, pause before the hand-over (s),
# version recorded afterwards.
CODE = "ERROR:  GetMasterConfigFile Error code: "
PACKAGE_CODE = "ERROR:  qglatest-linux.gz Error code: "
# After the code, the URL and libcurl's own words for it.
WHY = "ERROR:  http://127.0.0.1:*"
# The fixture server is laid out the old way, fixed names only: the release
# directory's package and signature are asked for first, side by side, then the
# fixed names.
ASKED = [NO_PROXY, NO_PROXY, NO_PROXY, "No release directory 2/ on the server; using the fixed "
         "name qglatest-linux.gz", NO_PROXY]
# Once the signature is accepted: the way the update comes.
WHOLE = ASKED + ["Update: whole package (*"]
OUTCOMES = [
    ("current", "1", None, None, "1", [NO_PROXY, HANDOVER], 1, 0, "1"),
    ("updated", "2", package_of(2), None, "1", WHOLE + [NO_PROXY, HANDOVER], 2, 0, "2"),
    ("unreachable", None, None, None, "1", [NO_PROXY, CODE + "7", WHY, HANDOVER], 1, 8, "1"),
    # A dropped connection is tried again three times, from where it stopped.
    ("packageFetchFailed", "2", package_of(2), {PACKAGE_PATH: {"mode": "drop"}}, "1",
     WHOLE + [line for wait in ("1.0", "2.0", "4.0")
              for line in (NO_PROXY, PACKAGE_CODE + "18", WHY,
                           "The transfer broke off; trying again in %s s" % wait)]
     + [NO_PROXY, PACKAGE_CODE + "18", WHY, HANDOVER], 1, 10, "1"),
    # The package is unpacked as it arrives: data that is no package stops the download.
    ("unpackFailedCorrupt", "2", corrupt(), None, "1",
     WHOLE + [NO_PROXY, "ERROR:  QG zip cannot be unpacked: *", HANDOVER], 1, 10, "1"),
    ("unpackFailedTruncated", "2", truncated(), None, "1",
     WHOLE + [NO_PROXY, "ERROR:  QG zip is truncated", HANDOVER], 1, 10, "1"),
    # The signature comes first; without it the package is never asked for.
    ("signatureRefused", "2", package_of(2), {SIGNATURE_PATH: {"mode": "status", "code": 404}},
     "1", ASKED + ["ERROR:  qglatest-linux.gz.minisig: the server answered HTTP status 404",
                   "ERROR:  Package refused: *", HANDOVER], 1, 10, "1"),
]

PAUSES = sorted({outcome[7] for outcome in OUTCOMES})


class BuildWithoutAKeyTest(E2ECase, unittest.TestCase):
    """A build without a key against a server holding only the version file
    and the package: the design's two requests and its lines, nothing else."""

    def test_asks_for_the_two_files_and_prints_only_the_design_lines(self):
        cases = [
            # name, package served, installed version, requests, lines, started version
            ("updated", True, "1", [VERSION_PATH, PACKAGE_PATH], [NO_PROXY, NO_PROXY, HANDOVER], 2),
            ("current", True, "2", [VERSION_PATH], [NO_PROXY, HANDOVER], 1),
            ("packageMissing", False, "1", [VERSION_PATH, PACKAGE_PATH],
             [NO_PROXY, NO_PROXY, "ERROR:  qglatest-linux.gz: the server answered HTTP status 404",
              HANDOVER], 1),
        ]
        for name, served, client, asked, lines, started_version in cases:
            with self.subTest(name):
                self.server.close()
                self.server = Server()
                self.addCleanup(self.server.close)
                self.server.serve(VERSION_PATH, "2\n")
                if served:
                    self.server.serve(PACKAGE_PATH, package_of(2))
                install = self.make_install(version=1, client_version=client)
                run = self.run_updater(install, updater=UNSIGNED_UPDATER)
                self.assertEqual(run.wait(timeout=60), 0)
                started = install.started()
                run.wait()
                self.assertEqual(started[0]["version"], str(started_version))
                self.assertEqual(run.texts(), lines)
                self.assertEqual(self.server.requests(), ["GET " + path for path in asked])


class HandOverTest(E2ECase, unittest.TestCase):

    def matches(self, expected, actual):
        self.assertEqual(len(expected), len(actual), actual)
        for want, got in zip(expected, actual):
            if want.endswith("*"):
                self.assertTrue(got.startswith(want[:-1]), (want, actual))
            else:
                self.assertEqual(want, got, actual)

    def test_every_outcome_hands_over_to_the_main_program(self):
        # The outcomes side by side, each in a network namespace of its own
        # with its own server on the updater's port (or nothing listening):
        # their pauses are waited out once, not one after another.
        cases = []
        for (name, server_version, package, rules, client, lines, started_version, pause,
             recorded) in OUTCOMES:
            box = Sandbox(self, server=server_version is not None, version=1,
                          client_version=client)
            if box.server:
                box.server.publish(server_version, package or b"")
                box.server.rules(rules or {})
            install = box.install
            old_program = install.read("quorvanegamesbrowser")
            run = self.run_updater(install, prefix=box.ns.prefix())
            cases.append((name, install, old_program, run, lines, started_version, pause,
                          recorded))

        # When each updater ended, told as they end side by side: run.wait()
        # returns only once the checks get to its case.
        ended = {}
        deadline = time.time() + 90
        while len(ended) < len(cases) and time.time() < deadline:
            for case in cases:
                if case[0] not in ended and case[3].proc.poll() is not None:
                    ended[case[0]] = time.time()
            time.sleep(0.02)

        for name, install, old_program, run, lines, started_version, pause, recorded in cases:
            with self.subTest(name):
                self.assertEqual(run.wait(timeout=60), 0)
                started = install.started()
                run.wait()

                self.assertEqual(len(started), 1, started)
                self.assertEqual(started[0]["version"], str(started_version))
                # Standard input, output and error, and nothing of the updater's.
                self.assertEqual(started[0]["fds"], "0,1,2")
                # What the updater sets for itself stays out of the main program's environment.
                self.assertEqual(started[0]["gdk_gl"], "unset")
                self.matches(lines, run.texts())

                # The outcome stays on screen for its pause, then the hand-over
                # follows; the updater leaves right after it. Measured from the
                # outcome, not from the start, which a loaded machine may delay.
                handover = int(started[0]["started_ns"]) / 1e9
                after_outcome = handover - last_change(install)
                if pause:
                    self.assertGreaterEqual(handover - run.started, pause)
                    self.assertGreaterEqual(after_outcome, pause - PAUSE_SLACK)
                self.assertLess(after_outcome, pause + AT_ONCE)
                # Closer to its own pause than to any other: 8 s and 10 s are
                # told apart by a margin of a second, which only a run delayed
                # after its outcome could use up, not a slow start.
                self.assertEqual(min(PAUSES, key=lambda p: abs(after_outcome - p)), pause,
                                 "handed over %.2f s after the outcome" % after_outcome)
                self.assertLess(ended.get(name, run.ended) - handover, AT_ONCE)

                self.assertEqual(install.read("qgver-client.cfg").decode(), recorded)
                if started_version == 2:
                    self.assertEqual(install.read("quorvanegamesbrowser"), read_bytes(FAKE_MAIN[2]))
                    self.assertNotIn("qglatest.gz", install.names())
                else:
                    self.assertEqual(install.read("quorvanegamesbrowser"), old_program)
                self.assertNotIn("qglatest.gz.minisig", install.names())
                # A partial package is kept for the next run with what it
                # belongs to; nothing else hidden is left behind.
                leftovers = [n for n in install.names() if n.startswith(".")]
                self.assertEqual(leftovers,
                                 [".qglatest.gz.part"] if name == "packageFetchFailed" else [])

    def test_missing_main_program_is_reported_by_the_child(self):
        # The updater does not wait for its child; adopt the orphan to see how it ended.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

        self.server.serve(VERSION_PATH, "1\n")
        install = self.make_install(version=None, client_version="1")
        run = self.run_updater(install)
        self.assertEqual(run.wait(timeout=30), 0)
        self.assertEqual(run.texts(), [NO_PROXY, HANDOVER, "FAILNo such file or directory"])
        known = {self.display.xvfb.pid, self.server.proc.pid, run.proc.pid}
        self.assertEqual(reap_orphan(known), 1)

    def test_main_program_gets_only_the_standard_descriptors_without_close_range(self):
        # Kernels before 5.9 answer close_range with ENOSYS. The updater is
        # given a descriptor of its own to pass on by mistake: where the
        # launcher happens to put it, or at 3, the first after the standard ones.
        self.server.serve(VERSION_PATH, "1\n")
        install = self.make_install(version=1, client_version="1")
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        at_three = ["sh", "-c", 'exec 3>&%d %d>&-; exec "$@"' % (write_end, write_end), "sh"]
        for without_close_range, prefix in ((False, ()), (True, ()), (True, at_three)):
            with self.subTest(without_close_range=without_close_range, at_three=bool(prefix)):
                env = shim_env(**({"QG_FAULT_NO_CLOSE_RANGE": "1"} if without_close_range
                                  else {}))
                run = self.run_updater(install, env_extra=env, pass_fds=(write_end,),
                                       prefix=prefix)
                self.assertEqual(run.wait(timeout=30), 0)
                started = install.started()
                self.assertEqual(len(started), 1, started)
                self.assertEqual(started[0]["fds"], "0,1,2")
                os.remove(install.file("started.log"))

    def test_release_made_by_publish_release_is_installed(self):
        public_key = os.path.join(os.path.dirname(SECRET_KEY), "minisign.pub")
        subprocess.run([os.path.join(REPO, "scripts", "publish-release"), "--key", SECRET_KEY,
                        "--pubkey", public_key, "--version", "2.5", "--out", self.server.root,
                        FAKE_MAIN[2]], check=True, stdout=subprocess.DEVNULL)
        install = self.make_install(version=1, client_version="2.4")
        run = self.run_updater(install, env_extra={"GDK_GL": "disable"})
        self.assertEqual(run.wait(timeout=30), 0)
        self.assertEqual(install.started()[0]["version"], "2")
        # A user's own setting is passed on.
        self.assertEqual(install.started()[0]["gdk_gl"], "disable")
        self.assertEqual(install.read("quorvanegamesbrowser"), read_bytes(FAKE_MAIN[2]))
        self.assertEqual(install.read("qgver-client.cfg").decode(), "2.5")


if __name__ == "__main__":
    unittest.main()
