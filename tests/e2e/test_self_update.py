"""The updater's own update, end to end: a release carries a signed updater,
and the install directory's qgautoupdate takes it after the main program,
byte for byte, or stays exactly as it was. The signing key is rotated the
way the README tells a deployer to, through updaters built with other key
lists."""

import gzip
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (FAKE_MAIN, PORT, SECRET_KEY, TITLE_PATTERN, UPDATER, VERSION_PATH, E2ECase,
                     Install, read_bytes, wait_for)
from faults_support import log_outside, mount_tmpfs

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(REPO, "scripts", "publish-release")
SELFAUTO = "/quorvanegames/selfauto/"
UPDATER_PACKAGE = "qgautoupdate-linux.gz"

# The same updater trusting key A (the test build's own), A and B, B only.
UPDATER_A = UPDATER
UPDATER_AB = os.environ["QG_UPDATER_BOTH_KEYS"]
UPDATER_B = os.environ["QG_UPDATER_NEW_KEY"]
KEY_A = SECRET_KEY
KEY_B = os.environ["QG_E2E_NEW_SECRET_KEY"]
# Answers --version and the trial run, but cannot start for real: a function
# it was built to call is missing from the library it finds.
CANNOT_START = os.environ["QG_TRIAL_UPDATER"]



def public_key_of(secret_key):
    return os.path.join(os.path.dirname(secret_key), "minisign.pub")


def publish(server, version, program, key, updater=None):
    """A release as a deployer makes it, with the real publish-release."""
    args = [PUBLISH, "--key", key, "--pubkey", public_key_of(key), "--version", version,
            "--out", server.root]
    if updater:
        # The server the test's updaters are built for, as the first
        # updater a tree gets is checked against.
        args += ["--updater", updater, "--server", "http://127.0.0.1:%d" % PORT]
    done = subprocess.run(args + [program], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("publish-release failed: " + done.stderr)


_STRIPPED = tempfile.mkdtemp(prefix="qge2e-stripped.")


def shipped(updater):
    """The updater as publish-release ships it, stripped, in a file of its own."""
    path = os.path.join(_STRIPPED, os.path.basename(updater))
    if not os.path.exists(path):
        subprocess.run(["strip", "--strip-all", "-o", path, updater], check=True)
    return path


def tearDownModule():
    shutil.rmtree(_STRIPPED, ignore_errors=True)


def b2(data):
    return hashlib.blake2b(data).hexdigest()


def sign(key, path, comment):
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t", comment], check=True,
                   stdout=subprocess.DEVNULL)


def updater_lines(run):
    return [t for t in run.texts() if t.startswith("ERROR:") and "qgautoupdate" in t]


class SelfUpdateCase(E2ECase):

    def install_with(self, updater, path=None):
        """An install of the main program 1 whose own updater is a copy of
        updater, as a deployer ships it."""
        install = Install(version=1, client_version="1", path=path)
        if path is None:
            self.addCleanup(install.close)
        shutil.copy(updater, install.file("qgautoupdate"))
        os.chmod(install.file("qgautoupdate"), 0o755)
        return install

    def run_own_updater(self, install, updater=None):
        run = self.run_updater(install, updater=updater or install.file("qgautoupdate"))
        self.assertEqual(run.wait(60), 0)
        return run

    def assert_updater_is(self, install, updater):
        self.assertEqual(install.read("qgautoupdate"), read_bytes(updater),
                         "qgautoupdate is not %s" % os.path.basename(updater))
        self.assertEqual(os.stat(install.file("qgautoupdate")).st_mode & 0o777, 0o755)

    def assert_program(self, install, program, version):
        self.assertEqual(install.read("quorvanegamesbrowser"), program)
        self.assertEqual(install.read("qgver-client.cfg").decode(), version)

    def assert_nothing_stray(self, install):
        stray = [n for n in install.names()
                 if n.startswith(".") or n.endswith(".tmp") or n.startswith("qglatest")]
        self.assertEqual(stray, [], "files left in the install directory")

    def updater_requests(self):
        return [r for r in self.server.requests() if UPDATER_PACKAGE in r]

    def serve_release(self, named, served, updater_key=KEY_A, signed=True, tamper=None):
        """Release 2 of the main program, whose package's signature names the
        updater named (bytes), and serves served (bytes) as its package,
        signed by updater_key unless not signed; tamper changes the served
        bytes after signing."""
        shutil.rmtree(os.path.join(self.server.root, "quorvanegames"), ignore_errors=True)
        words = "updater-blake2b=%s updater-size=%d" % (b2(named), len(named))
        self.server.publish("2", gzip.compress(read_bytes(FAKE_MAIN[2])), more_words=words)
        self.server.serve(SELFAUTO + UPDATER_PACKAGE, served)
        path = os.path.join(self.server.root, SELFAUTO.lstrip("/") + UPDATER_PACKAGE)
        if signed:
            sign(updater_key, path, "version=2 file=%s size=%d exe-blake2b=%s exe-size=%d" % (
                UPDATER_PACKAGE, len(served), b2(named), len(named)))
        if tamper:
            self.server.serve(SELFAUTO + UPDATER_PACKAGE, tamper(served))


class RotationTest(SelfUpdateCase, unittest.TestCase):

    def test_a_key_rotation_reaches_installs_that_took_the_transition_release(self):
        work = tempfile.mkdtemp(prefix="qge2e-rot.")
        self.addCleanup(shutil.rmtree, work, True)
        program3 = read_bytes(FAKE_MAIN[2]) + b"\0" * 4096  # still runs: the loader ignores it
        with open(os.path.join(work, "main3"), "wb") as f:
            f.write(program3)
        took = self.install_with(UPDATER_A)
        missed = self.install_with(UPDATER_A)

        # 1. Signed with the old key, carrying an updater that trusts both.
        publish(self.server, "2.0", FAKE_MAIN[2], KEY_A, updater=UPDATER_AB)
        run = self.run_own_updater(took)
        self.assert_program(took, read_bytes(FAKE_MAIN[2]), "2")
        self.assert_updater_is(took, shipped(UPDATER_AB))
        self.assertEqual(took.started()[0]["version"], "2")
        self.assert_nothing_stray(took)

        # 2. Once that release has spread: signed with the new key, with an
        # updater that trusts only it.
        publish(self.server, "3.0", os.path.join(work, "main3"), KEY_B, updater=UPDATER_B)
        run = self.run_own_updater(took)
        self.assert_program(took, program3, "3")
        self.assert_updater_is(took, shipped(UPDATER_B))
        self.assert_nothing_stray(took)

        # An install that never ran the transition release cannot take it: it
        # keeps and starts its program until it is reinstalled.
        run = self.run_own_updater(missed)
        self.assertTrue([t for t in run.texts() if "signature was made by another key" in t],
                        run.texts())
        self.assert_program(missed, read_bytes(FAKE_MAIN[1]), "1")
        self.assert_updater_is(missed, UPDATER_A)
        self.assertEqual(missed.started()[0]["version"], "1")
        # Nor does it fetch and refuse that release on every start: the next
        # one asks for the version only, and starts the program without the
        # failure's pause.
        before = len(self.server.requests())
        started = time.time()
        run = self.run_own_updater(missed)
        self.assertEqual(self.server.requests()[before:], ["GET " + VERSION_PATH], run.texts())
        self.assertLess(time.time() - started, 5, run.texts())
        self.assert_program(missed, read_bytes(FAKE_MAIN[1]), "1")


class UnchangedUpdaterTest(SelfUpdateCase, unittest.TestCase):

    def test_a_release_carrying_the_running_updater_costs_no_request(self):
        install = self.install_with(shipped(UPDATER_A))
        publish(self.server, "2", FAKE_MAIN[2], KEY_A, updater=UPDATER_A)
        run = self.run_own_updater(install)
        self.assert_program(install, read_bytes(FAKE_MAIN[2]), "2")
        self.assertEqual(self.updater_requests(), [])
        self.assertEqual(updater_lines(run), [])
        self.assert_updater_is(install, shipped(UPDATER_A))

        # Already current: the version file, and nothing else.
        before = len(self.server.requests())
        run = self.run_own_updater(install)
        self.assertEqual(self.server.requests()[before:],
                         ["GET /quorvanegames/selfauto/qgver.cfg"])

    def test_an_updater_started_from_elsewhere_replaces_only_the_main_program(self):
        # The install's own updater trusts the same key, so the release is
        # installable by either; only the one started is not the install's.
        install = self.install_with(UPDATER_B)
        publish(self.server, "2", FAKE_MAIN[2], KEY_A, updater=UPDATER_AB)
        run = self.run_own_updater(install, updater=UPDATER_A)
        self.assert_program(install, read_bytes(FAKE_MAIN[2]), "2")
        self.assert_updater_is(install, UPDATER_B)
        self.assertEqual(self.updater_requests(), [])
        self.assert_nothing_stray(install)


class BadUpdaterTest(SelfUpdateCase, unittest.TestCase):
    """Every way a release's updater can be wrong: the main program is still
    installed, qgautoupdate stays as it was, and an ERROR line names it."""

    def check_refused(self, install, run, why):
        texts = run.texts()
        self.assert_program(install, read_bytes(FAKE_MAIN[2]), "2")
        self.assert_updater_is(install, UPDATER_A)
        self.assertTrue([t for t in updater_lines(run) if why in t],
                        "no ERROR line about qgautoupdate saying %r: %s" % (why, texts))
        self.assert_nothing_stray(install)
        self.assertEqual(install.started()[0]["version"], "2")

    def test_refused_updaters_leave_qgautoupdate_as_it_was(self):
        stranger = tempfile.mkdtemp(prefix="qge2e-stranger.")
        self.addCleanup(shutil.rmtree, stranger, True)
        stranger_key = os.path.join(stranger, "minisign.key")
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(stranger, "minisign.pub"),
                        "-s", stranger_key], check=True, stdout=subprocess.DEVNULL)
        good = read_bytes(UPDATER_AB)
        packed = gzip.compress(good)
        fails = b"#!/bin/sh\nexit 1\n"
        hangs = b"#!/bin/sh\nexec sleep 60\n"
        other = b"#!/bin/sh\necho 'quorvanegamesbrowser 2'\n"
        # --version returns before the toolkit starts: it proves nothing.
        version_only = b"#!/bin/sh\n[ \"$1\" = --version ] || exit 2\necho 'qgautoupdate 2'\n"
        cannot_start = read_bytes(CANNOT_START)

        def flip(data):
            middle = len(data) // 2
            return data[:middle] + bytes([data[middle] ^ 1]) + data[middle + 1:]

        # name, named updater, served package, keyword arguments, what the line says
        cases = [
            ("no signature", good, packed, {"signed": False}, "HTTP status 404"),
            ("signed by an unknown key", good, packed, {"updater_key": stranger_key},
             "signature was made by another key"),
            # Its checksum or its signature, whichever sees it first.
            ("corrupt", good, packed, {"tamper": flip}, "was not installed"),
            ("signed but cut short", good, packed[:len(packed) // 2], {}, "truncated"),
            ("does not start", fails, gzip.compress(fails), {}, "exited with status 1"),
            ("answers only --version", version_only, gzip.compress(version_only), {},
             "exited with status 2"),
            ("cannot start for real", cannot_start, gzip.compress(cannot_start), {},
             "exited with status 127"),
            ("never finishes", hangs, gzip.compress(hangs), {}, "did not finish within"),
            ("is no updater", other, gzip.compress(other), {}, "did not print an updater's"),
        ]
        for name, named, served, kwargs, why in cases:
            with self.subTest(name):
                install = self.install_with(UPDATER_A)
                self.serve_release(named, served, **kwargs)
                run = self.run_own_updater(install)
                self.check_refused(install, run, why)

    def test_a_full_disk_while_the_updater_is_written(self):
        # Room for the new main program and its package, not for an updater.
        used = os.path.getsize(UPDATER_A) + os.path.getsize(FAKE_MAIN[1])

        def fill(path):
            install = self.install_with(UPDATER_A, path=path)
            log_outside(self, path)
            return install
        install = mount_tmpfs(self, used + (1 << 20), fill)
        good = read_bytes(UPDATER_AB)
        self.serve_release(good, gzip.compress(good))
        run = self.run_own_updater(install)
        self.check_refused(install, run, "No space left on device")


class TrialCloseTest(SelfUpdateCase, unittest.TestCase):
    """A close request while a new updater is on trial: the trial ends, the
    main program starts within a second, and qgautoupdate stays as it was."""

    window_manager = True

    def test_a_close_request_ends_a_slow_trial(self):
        self.display.assert_close_requests_arrive(self)
        marks = tempfile.mkdtemp(prefix="qge2e-trial.")
        self.addCleanup(shutil.rmtree, marks, True)
        pid_file = os.path.join(marks, "pid")
        slow = ("#!/bin/sh\necho $$ > '%s.new'\nmv '%s.new' '%s'\nexec sleep 60\n"
                % (pid_file, pid_file, pid_file)).encode()
        install = self.install_with(UPDATER_A)
        self.serve_release(slow, gzip.compress(slow))
        run = self.run_updater(install, updater=install.file("qgautoupdate"))
        window = self.display.wait_for_window(TITLE_PATTERN, pid=run.proc.pid, timeout=20)
        self.assertTrue(window, "no window")
        self.assertTrue(wait_for(lambda: os.path.exists(pid_file), 30, interval=0.005),
                        "the trial never started: %s" % run.texts())
        sent = self.display.request_close(window, "wmctrl -c")
        self.assertEqual(run.wait(30), 0)

        started = install.started()
        self.assertEqual([s["version"] for s in started], ["2"])
        delay = int(started[0]["started_ns"]) / 1e9 - sent
        print("main program started %.3f s after the close request" % delay)
        self.assertLess(delay, 1.0)
        with open(pid_file) as f:
            trial = int(f.read())
        with self.assertRaises(ProcessLookupError, msg="the trial is still running"):
            os.kill(trial, 0)
        self.assert_program(install, read_bytes(FAKE_MAIN[2]), "2")
        self.assert_updater_is(install, UPDATER_A)
        self.assert_nothing_stray(install)
        # Not refused: stopped, as the user asked.
        self.assertEqual(updater_lines(run), [])


if __name__ == "__main__":
    unittest.main()
