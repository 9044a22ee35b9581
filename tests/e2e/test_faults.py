"""Faults injected into real runs of the updater, under Xvfb, on loopback
only: a broken server, a full or read-only disk, a program that is running,
two updaters at once, a kill at the worst moments, and close requests from
the window manager. Whatever happens, the install must keep a complete
program (the old one byte for byte, or the new one), qgver-client.cfg must
not claim a newer version than the program installed, nothing half-made may
be left, and the main program must be started.

Independent cases run side by side, each in a network namespace of its own
with its own server on the updater's built-in port, so the 30-second stall
limit and the 8/10-second pauses are paid once per test, not once per case.
Needs root (namespaces, mounts), as CI has."""

import gzip
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from typing import Callable, NamedTuple, Optional

from harness import (CLOSE_REQUESTS, FAKE_MAIN, PACKAGE_PATH, SIGNATURE_PATH, TITLE_PATTERN,
                     VERSION_PATH, Install, package_of, read_bytes, stop)
from faults_support import (CODE, PACKAGE_CODE, EXECUTABLE, FAILED, HANDOVER, NO_CONNECTION, NOT_WRITABLE,
                            PROGRAMS, REFUSED, STATUS, TEMPORARY, UPDATED, V1, FaultCase,
                            assert_working_install, file_digest, handed_over, line_seen,
                            log_outside, mount_tmpfs, replacement_in_progress, requested,
                            shim_env, wait_for, zero_padded_digest, zero_padded_package)

HTML_404 = "<html><body><h1>404 Not Found</h1></body></html>"
HTML_500 = "<html><body><h1>500 Internal Server Error</h1></body></html>"
MOVED = "/moved"

# Big enough to catch the updater unpacking it (about half a second), small to
# download.
BIG_MIB = 300


def downloading(box, run):
    package = box.install.file("qglatest.gz")
    return os.path.exists(package) and os.path.getsize(package) > 0


def unpacking(box, run):
    return (replacement_in_progress(run.proc.pid, box.install.path) or 0) > (1 << 20)


class ServerFaultsTest(FaultCase):

    # name, sandbox, rules, outcome, diagnostic line (prefix)
    FAULTS = [
        ("server gone, no route to it", dict(server=False, loopback=False), None,
         NO_CONNECTION, CODE + "7"),
        ("nothing listens", dict(server=False), None, NO_CONNECTION, CODE + "7"),
        ("accepts, closes unanswered", {}, {VERSION_PATH: {"mode": "silent", "hold": 0}},
         NO_CONNECTION, CODE + "52"),
        ("accepts, then silent: version", {}, {VERSION_PATH: {"mode": "silent", "hold": 120}},
         NO_CONNECTION, CODE + "28"),
        ("accepts, then silent: package", {}, {PACKAGE_PATH: {"mode": "silent", "hold": 120}},
         FAILED, PACKAGE_CODE + "28"),
        ("connection dropped mid-package", {}, {PACKAGE_PATH: {"mode": "drop"}}, FAILED,
         PACKAGE_CODE + "18"),
        ("short package body", {}, {PACKAGE_PATH: {"mode": "short"}}, FAILED, REFUSED),
        # An error page is not content, whatever its body says; the signature
        # is checked before the package is requested.
        ("404 page for the version", {},
         {VERSION_PATH: {"mode": "status", "code": 404, "body": "404 page not found"}},
         NO_CONNECTION, "ERROR:  qgver.cfg" + STATUS + "404"),
        ("500 page for the version", {},
         {VERSION_PATH: {"mode": "status", "code": 500, "body": HTML_500}}, NO_CONNECTION,
         "ERROR:  qgver.cfg" + STATUS + "500"),
        ("404 page for the package", {},
         {PACKAGE_PATH: {"mode": "status", "code": 404, "body": HTML_404}}, FAILED,
         "ERROR:  qglatest-linux.gz" + STATUS + "404"),
        ("500 page for the signature", {},
         {SIGNATURE_PATH: {"mode": "status", "code": 500, "body": HTML_500}}, FAILED,
         "ERROR:  qglatest-linux.gz.minisig" + STATUS + "500"),
        # Releases behind a CDN or object store arrive through redirects.
        ("302 for the version", {},
         {VERSION_PATH: {"mode": "redirect", "location": MOVED + VERSION_PATH,
                         "body": "<html>Moved</html>"}}, UPDATED, HANDOVER),
        ("302 for the package", {},
         {PACKAGE_PATH: {"mode": "redirect", "location": MOVED + PACKAGE_PATH,
                         "body": "<html>Moved</html>"}}, UPDATED, HANDOVER),
    ]

    def test_a_broken_server_leaves_the_old_program_and_starts_it(self):
        cases = []
        for name, kwargs, rules, outcome, diagnostic in self.FAULTS:
            box = self.sandbox(**kwargs)
            if box.server:
                box.server.rules(rules)
                box.server.serve(MOVED + VERSION_PATH, "2\n")
                box.server.serve(MOVED + PACKAGE_PATH, package_of(2))
            cases.append((name, box, box.start(self.display), outcome, diagnostic))

        for name, box, run, outcome, diagnostic in cases:
            with self.subTest(name):
                self.assert_outcome(box, run, outcome,
                                    package_requested=None if "signature" not in name else False)
                self.assertTrue(line_seen(run, diagnostic), run.texts())
                if box.server:
                    self.assertEqual(bool([r for r in box.server.requests() if MOVED in r]),
                                     name.startswith("302"), box.server.requests())


class DiskFaultsTest(FaultCase):

    def test_a_full_or_read_only_install_directory_leaves_the_old_program(self):
        # Each install is a tmpfs of its own: 1 MiB holds the old program
        # (~75 kB) and the packages below, not what they unpack to or are.
        small = 1 << 20
        unpacks_too_big = zero_padded_package(2, 4)
        # A valid stream (the package is unpacked as it arrives, so data after
        # its end would be refused before the disk fills) that packs to more
        # than the disk holds.
        downloads_too_big = gzip.compress(read_bytes(FAKE_MAIN[2]) + os.urandom(2 << 20), 1)
        # name, package, tmpfs options, environment, outcome, diagnostic line
        cases = [
            ("full while unpacking", unpacks_too_big, {}, None, FAILED,
             "ERROR:  cannot write the new quorvanegamesbrowser: No space left on device"),
            ("full while unpacking, no O_TMPFILE", unpacks_too_big, {},
             {"QG_FAULT_NO_O_TMPFILE": "1"}, FAILED,
             "ERROR:  cannot write the new quorvanegamesbrowser: No space left on device"),
            # Whichever write finds the disk full first: the package's or the
            # program's, which is unpacked as the package arrives.
            ("full while downloading", downloads_too_big, {}, None, FAILED,
             (PACKAGE_CODE + "23", "ERROR:  cannot write the new quorvanegamesbrowser: No space left")),
            # Nothing asked of the server, and no pause: nothing could be installed.
            ("read-only", package_of(2), {"read_only": True}, None, NOT_WRITABLE,
             "ERROR:  Cannot update in "),
        ]
        def install_into(path):
            install = Install(path=path)
            # The fake main program could not log on a full or read-only disk.
            log_outside(self, path)
            return install

        running = []
        for name, package, mount, faults, outcome, diagnostic in cases:
            install = mount_tmpfs(self, small, fill=install_into, **mount)
            box = self.sandbox(publish=("2", package), install=install)
            env = shim_env(**faults) if faults else None
            running.append((name, box, box.start(self.display, env_extra=env), outcome,
                            diagnostic))

        for name, box, run, outcome, diagnostic in running:
            with self.subTest(name):
                self.assert_outcome(box, run, outcome)
                seen = diagnostic if isinstance(diagnostic, tuple) else (diagnostic,)
                self.assertTrue(any(line_seen(run, d) for d in seen), run.texts())


    def test_a_full_disk_keeps_only_what_the_next_run_can_use(self):
        # 1 MiB holds the old program and either package, not what they
        # unpack to. The small one arrives whole before its program fills
        # the disk; the large one fills it itself.
        whole = zero_padded_package(2, 4)
        large = gzip.compress(read_bytes(FAKE_MAIN[2]) + os.urandom(2 << 20), 1)

        def install_into(path):
            install = Install(path=path)
            log_outside(self, path)
            return install

        boxes = []
        for package in (whole, large):
            install = mount_tmpfs(self, 1 << 20, fill=install_into)
            before = set(install.names())
            box = self.sandbox(publish=("2", package), install=install)
            if package is whole:
                # In the release's directory, with its signature late: the
                # package is all here before anything is unpacked.
                release = "/quorvanegames/selfauto/2/"
                box.server.serve(release + "qglatest-linux.gz", package)
                box.server.serve(release + "qglatest-linux.gz.minisig",
                                 read_bytes(os.path.join(box.server.root, SIGNATURE_PATH[1:])))
                box.server.rules({release + "qglatest-linux.gz.minisig": {"delay": 1}})
            boxes.append((package, before, box, box.start(self.display)))

        for package, before, box, run in boxes:
            self.assert_outcome(box, run, FAILED, package_requested=package is large)
            left = sorted(n for n in set(box.install.names()) - before
                          if "qglatest" in n or TEMPORARY.match(n))
            if package is whole:
                # Whole and stamped: the next run installs it.
                self.assertEqual(left, [".qglatest.gz.part", "qglatest.gz"], run.texts())
                self.assertEqual(read_bytes(box.install.file("qglatest.gz")), package)
            elif left:
                # What arrived, stamped for resuming; never an unusable part.
                self.assertEqual(left, [".qglatest.gz.part", "qglatest.gz"], run.texts())
                self.assertEqual(read_bytes(box.install.file("qglatest.gz")),
                                 package[:os.path.getsize(box.install.file("qglatest.gz"))])

        # With room made, the whole kept package is installed without a download.
        package, _, box, _ = boxes[0]
        subprocess.run(["mount", "-o", "remount,size=%d" % (16 << 20), box.install.path],
                       check=True)
        asked = len(box.server.requests())
        run = box.start(self.display)
        self.assertEqual(run.wait(timeout=60), 0)
        self.assertEqual(box.install.started()[-1]["version"], "2")
        self.assertEqual(file_digest(box.install.file(EXECUTABLE)), zero_padded_digest(2, 4))
        again = box.server.requests()[asked:]
        self.assertFalse([r for r in again if r.endswith(".gz")], again)
        self.assertTrue([r for r in again if r.endswith(".gz.minisig")], again)
        self.assertFalse([n for n in box.install.names() if "qglatest" in n])

    def test_a_pipe_in_place_of_the_updaters_own_file_does_not_hold_it(self):
        # Opening a named pipe waits for its other end: the updater must go on
        # as without the file, and hand over after the outcome's usual pause.
        # name, file, outcome, package requested
        cases = [
            ("proxy.cfg", "proxy.cfg", NO_CONNECTION, False),
            ("recorded version", "qgver-client.cfg", UPDATED, True),
            ("package", "qglatest.gz", FAILED, False),
        ]
        running = []
        for name, file, outcome, package_requested in cases:
            box = self.sandbox()
            path = box.install.file(file)
            if os.path.exists(path):
                os.remove(path)
            os.mkfifo(path)
            running.append((name, path, box, box.start(self.display), outcome, package_requested))

        for name, path, box, run, outcome, package_requested in running:
            with self.subTest(name):
                self.assertEqual(run.wait(timeout=40), 0)
                self.assert_outcome(box, run, outcome, package_requested=package_requested)
                self.assertTrue(line_seen(run, "WARNING:  %s is not a regular file" % path),
                                run.texts())


class InflationTest(FaultCase):

    def test_a_package_that_inflates_without_end_stops_at_the_signed_program_size(self):
        # Signed as the release's program, yet it inflates to 400 MiB: 2 MB
        # on the wire, well within its signed size. Without the bound it would
        # fill the 96 MiB install directory before the hash could refuse it.
        program = len(read_bytes(FAKE_MAIN[2]))
        bomb = zero_padded_package(2, 400)

        def install_into(path):
            install = Install(path=path)
            log_outside(self, path)
            return install

        install = mount_tmpfs(self, 96 << 20, fill=install_into)
        box = self.sandbox(publish=("2", bomb, program), install=install)

        def used():
            st = os.statvfs(install.path)
            return (st.f_blocks - st.f_bfree) * st.f_frsize

        before = used()
        peak = [before]
        run = box.start(self.display)
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], used())
                time.sleep(0.002)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            self.assert_outcome(box, run, FAILED)
        finally:
            done.set()
            watcher.join()
        self.assertTrue(line_seen(run, "ERROR:  QG zip unpacks to more than the signed %d bytes"
                                  % program), run.texts())
        grown = peak[0] - before
        print("inflation bomb: the install directory grew by at most %.2f MiB "
              "(package %.2f MiB, program %.2f MiB)"
              % (grown / 2**20, len(bomb) / 2**20, program / 2**20))
        # The package as it arrives, and the program's signed size with the
        # unpacker's last buffer: nothing of the 400 MiB.
        self.assertLessEqual(grown, len(bomb) + program + (2 << 20))


class RunningProgramTest(FaultCase):

    def test_a_running_program_is_replaced_and_keeps_running(self):
        box = self.sandbox()
        sleep_binary = shutil.which("sleep")
        shutil.copy(sleep_binary, box.install.file(EXECUTABLE))
        old = subprocess.Popen([box.install.file(EXECUTABLE), "300"], cwd=box.install.path)
        self.addCleanup(stop, old)
        wait_for(lambda: os.path.exists("/proc/%d/exe" % old.pid), 5)

        run = box.start(self.display)
        self.assert_outcome(box, run, UPDATED)
        # The old process still runs its own, untouched image.
        self.assertIsNone(old.poll())
        self.assertTrue(os.readlink("/proc/%d/exe" % old.pid).endswith(" (deleted)"))
        self.assertEqual(file_digest("/proc/%d/exe" % old.pid), file_digest(sleep_binary))

    def test_two_updaters_at_once_in_one_directory(self):
        big = zero_padded_package(2, BIG_MIB)
        big_programs = {1: V1, 2: zero_padded_digest(2, BIG_MIB)}
        # name, package, rules, programs, when the second starts (None: at once)
        cases = [
            ("started together", package_of(2), {}, PROGRAMS, None),
            # Both write the one qglatest.gz at the same time.
            ("overlapping downloads", package_of(2), {PACKAGE_PATH: {"mode": "slow", "rate": 8000}},
             PROGRAMS, None),
            # The second truncates and rewrites the package the first is unpacking.
            ("second starts while the first unpacks", big, {}, big_programs, unpacking),
        ]
        boxes = []
        for name, package, rules, programs, moment in cases:
            boxes.append(self.sandbox(publish=("2", package)))
            boxes[-1].server.rules(rules)
        running = []
        for box, (name, package, rules, programs, moment) in zip(boxes, cases):
            first = box.start(self.display)
            if moment:
                wait_for(lambda: moment(box, first), 30, interval=0.005)
            running.append((name, box, [first, box.start(self.display)], programs))

        for name, box, runs, programs in running:
            with self.subTest(name):
                for run in runs:
                    self.assertEqual(run.wait(timeout=90), 0)
                    self.assertEqual(run.texts()[-1], HANDOVER, run.texts())
                started = wait_for(lambda: len(box.install.started()) == 2 and
                                   box.install.started(), 10)
                self.assertTrue(started, box.install.started())
                installed = assert_working_install(self, box.install, programs)
                # What is left installed is a version the user was started on.
                self.assertIn(str(installed), [entry["version"] for entry in started])


class Kill(NamedTuple):
    name: str
    package: bytes
    programs: dict
    rules: dict = {}
    # Shim faults for both runs (the file system stays as it is), and for the
    # first only.
    faults: dict = {}
    first_faults: dict = {}
    # When the test kills the run; None when a first-run fault does.
    moment: Optional[Callable] = None
    # What the killed run leaves: the program installed, and whether a named
    # temporary is left that only a later run can clear.
    installed: int = 1
    named_temporary: bool = False


class KilledUpdaterTest(FaultCase):

    def test_a_killed_updater_leaves_a_working_install_and_the_next_run_completes(self):
        big = zero_padded_package(2, BIG_MIB)
        big_programs = {1: V1, 2: zero_padded_digest(2, BIG_MIB)}
        no_tmpfile = {"QG_FAULT_NO_O_TMPFILE": "1"}
        cases = [
            Kill("during the download", package_of(2), PROGRAMS, moment=downloading,
                 rules={PACKAGE_PATH: {"mode": "slow", "rate": 4000}}),
            Kill("during the unpack", big, big_programs, moment=unpacking),
            # These three leave a named temporary, which the next run removes.
            Kill("during the unpack, no O_TMPFILE", big, big_programs, faults=no_tmpfile,
                 moment=unpacking, named_temporary=True),
            Kill("as it renames the new program into place", package_of(2), PROGRAMS,
                 first_faults={"QG_FAULT_KILL_AT_RENAME": EXECUTABLE}, named_temporary=True),
            Kill("as it records the new version", package_of(2), PROGRAMS,
                 first_faults={"QG_FAULT_KILL_AT_RENAME": "qgver-client.cfg"}, installed=2,
                 named_temporary=True),
        ]
        boxes = []
        for case in cases:
            boxes.append(self.sandbox(publish=("2", case.package)))
            boxes[-1].server.rules(case.rules)

        def kill_at(box, run, moment):
            if wait_for(lambda: moment(box, run) or run.proc.poll() is not None, 60,
                        interval=0.005) and run.proc.poll() is None:
                os.kill(run.proc.pid, signal.SIGKILL)

        runs, killers = [], []
        for case, box in zip(cases, boxes):
            faults = dict(case.faults, **case.first_faults)
            runs.append(box.start(self.display, env_extra=shim_env(**faults)
                                  if faults else None))
            if case.moment:
                killers.append(threading.Thread(target=kill_at, args=(box, runs[-1], case.moment)))
                killers[-1].start()
        for killer in killers:
            killer.join()

        next_runs = []
        for case, box, run in zip(cases, boxes, runs):
            with self.subTest(case.name, run="killed"):
                run.wait(timeout=90)
                self.assertEqual(run.proc.returncode, -signal.SIGKILL, run.texts())
                self.assertFalse(handed_over(box.install))
                installed = assert_working_install(self, box.install, case.programs,
                                                   temporaries_allowed=case.named_temporary)
                self.assertEqual(installed, case.installed)
                # Shows the fault struck where intended.
                self.assertEqual(any(TEMPORARY.match(n) for n in box.install.names()),
                                 case.named_temporary, box.install.names())
            box.server.rules({})
            next_runs.append(box.start(self.display, env_extra=shim_env(**case.faults)
                                       if case.faults else None))

        for case, box, run in zip(cases, boxes, next_runs):
            with self.subTest(case.name, run="next"):
                self.assert_outcome(box, run, UPDATED, case.programs)
                self.assertEqual(box.install.read("qgver-client.cfg"), b"2")


class PowerCutTest(FaultCase):

    def test_new_files_reach_the_disk_before_their_rename_and_the_rename_right_after(self):
        # A power cut just after a rename whose data is not on the disk yet
        # leaves an empty or partial program; one before the directory is
        # flushed may undo the rename, the program's after the version's.
        box = self.sandbox()
        work = tempfile.mkdtemp(prefix="qge2e-trace.")
        self.addCleanup(shutil.rmtree, work, True)
        trace = os.path.join(work, "trace.log")
        run = box.start(self.display, env_extra=shim_env(QG_FAULT_TRACE=trace))
        self.assert_outcome(box, run, UPDATED)
        with open(trace) as f:
            events = [line.split() for line in f]
        directory = ["fsync", str(os.stat(box.install.path).st_ino), "dir"]
        renames = [i for i, event in enumerate(events) if event[0] == "rename"]
        for name in (EXECUTABLE, "qgver-client.cfg"):
            with self.subTest(name):
                at = [i for i in renames if events[i][2] == name]
                self.assertEqual(len(at), 1, events)
                at = at[0]
                self.assertIn(["fsync", events[at][1], "file"], events[:at],
                              "%s is renamed into place before its data is on the disk" % name)
                upto = min([i for i in renames if i > at] + [len(events)])
                self.assertIn(directory, events[at + 1:upto],
                              "the rename of %s is not made durable before the next" % name)


class CloseRequestTest(FaultCase):
    """A close request from openbox (wmctrl -c or Alt+F4) is the user's wish to
    get on: at every stage the main program starts within a second of it, with
    what the stage allows: the old program after a check, a download or a
    pause, the new one once it is being put in place."""

    window_manager = True
    # From the request sent to the main program started.
    BOUND = 1.0

    def test_a_close_request_starts_the_main_program_at_once(self):
        x_lock = threading.Lock()  # Alt+F4 goes to whichever window has the focus
        self.display.assert_close_requests_arrive(self)
        hold = tempfile.mkdtemp(prefix="qge2e-hold.")
        self.addCleanup(shutil.rmtree, hold, True)

        def placing(box, run):
            return os.path.exists(os.path.join(hold, "held"))

        def release(box):
            with open(os.path.join(hold, "release"), "w"):
                pass

        def part_arrived(box, run):
            return downloading(box, run) and os.path.getsize(box.install.file("qglatest.gz")) > 3000

        wmctrl, alt_f4 = CLOSE_REQUESTS
        # name, request, sandbox, rules, shim faults, stage reached, version started,
        # package requested, qglatest.gz kept
        stages = [
            ("checking the version", how, {}, {VERSION_PATH: {"delay": 30}}, None,
             lambda b, r: requested(b.server, VERSION_PATH), 1, False, False)
            for how in CLOSE_REQUESTS
        ] + [
            ("downloading", how, {}, {PACKAGE_PATH: {"mode": "slow", "rate": 3000}}, None,
             part_arrived, 1, True, True)
            for how in CLOSE_REQUESTS
        ] + [
            ("showing the failure", how, {}, {SIGNATURE_PATH: {"mode": "status", "code": 404}},
             None, lambda b, r: line_seen(r, REFUSED), 1, False, False)
            for how in CLOSE_REQUESTS
        ] + [
            ("showing no connection", wmctrl, dict(server=False), None, None,
             lambda b, r: line_seen(r, CODE), 1, False, False),
            # Renaming the new program into place: held there until the
            # request has been handled, then finished, and the version recorded.
            # What is left then is flushing the program, its directory and the
            # version to the disk, which takes as long as other writers make
            # it: on a tmpfs it takes nothing, and the time is the updater's
            # own. (PowerCutTest checks those flushes on a disk.)
            ("putting the new program in place", alt_f4,
             dict(install=mount_tmpfs(self, 16 << 20, fill=lambda path: Install(path=path))),
             None,
             dict(QG_FAULT_HOLD_AT_RENAME=EXECUTABLE, QG_FAULT_HOLD_MARK=os.path.join(hold, "held"),
                  QG_FAULT_HOLD_RELEASE=os.path.join(hold, "release")),
             placing, 2, True, False),
        ]
        running = []
        for stage in stages:
            name, how, kwargs, rules, faults = stage[:5]
            box = self.sandbox(**kwargs)
            if box.server:
                box.server.rules(rules or {})
            run = box.start(self.display, env_extra=shim_env(**faults) if faults else None)
            running.append(dict(stage=stage, box=box, run=run, seen=None))

        def intervene(case):
            try:
                look_at(case)
            except Exception as e:  # a failed X tool: reported with the case
                case["seen"] = "%s: %s" % (type(e).__name__, e)

        def look_at(case):
            name, how, _, _, faults, reached = case["stage"][:6]
            box, run = case["box"], case["run"]
            window = self.display.wait_for_window(TITLE_PATTERN, pid=run.proc.pid, timeout=20)
            if not window:
                case["seen"] = "no window"
                return
            if not wait_for(lambda: reached(box, run), 30, interval=0.005):
                case["seen"] = "stage never reached"
                return
            with x_lock:
                case["sent"] = self.display.request_close(window, how)
            if faults:
                # The request is handled (the window says so) while the rename
                # waits; then it goes on.
                time.sleep(0.3)
                case["released"] = time.time()
                release(box)
            case["seen"] = "asked"

        threads = [threading.Thread(target=intervene, args=(case,)) for case in running]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        for case in running:
            name, how, _, _, _, _, version, package_requested, kept = case["stage"]
            box, run = case["box"], case["run"]
            with self.subTest(name, request=how):
                self.assertEqual(case["seen"], "asked")
                self.assertEqual(run.wait(timeout=60), 0)
                started = box.install.started()
                self.assertEqual(len(started), 1, started)
                self.assertEqual(started[0]["version"], str(version))
                self.assertEqual(run.texts()[-1], HANDOVER, run.texts())
                # A held rename cannot finish before it is let go: the time
                # this test held it is not the updater's.
                since = max(case["sent"], case.get("released", 0))
                delay = int(started[0]["started_ns"]) / 1e9 - since
                print("%s, %s: main program started %.3f s after the close request%s"
                      % (name, how, delay, " (and the rename let go)" if "released" in case
                         else ""))
                self.assertLess(delay, self.BOUND)
                if box.server:
                    self.assertEqual(requested(box.server, PACKAGE_PATH), package_requested,
                                     box.server.requests())
                self.assertEqual(assert_working_install(self, box.install, PROGRAMS), version)
                self.assertEqual(box.install.read("qgver-client.cfg").decode(), str(version))
                self.assertEqual("qglatest.gz" in box.install.names(), kept)
                if kept:
                    self.assertGreater(os.path.getsize(box.install.file("qglatest.gz")), 0)


if __name__ == "__main__":
    unittest.main()
