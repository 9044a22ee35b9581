"""The displays the other suites run the updater on. Their tests kill or end an
updater and start the next at once, several on one display: the next must
come up however late the X server notices the one before it go."""

import os
import re
import signal
import subprocess
import unittest

from harness import TITLE_PATTERN, VERSION_PATH, X_NETNS_FD, E2ECase, wait_for


def pending_connections(display):
    """Connections waiting to be accepted on the display's sockets (the file's
    and the abstract one), as seen in the X server's network namespace (where
    run_suite.py has it run, when the suite has a namespace of its own)."""
    argv, fds = ["ss", "-x", "-l", "-n"], ()
    if X_NETNS_FD is not None:
        argv = ["nsenter", "--net=/proc/self/fd/%d" % X_NETNS_FD, "--"] + argv
        fds = (X_NETNS_FD,)
    listening = subprocess.run(argv, capture_output=True, text=True, check=True,
                               pass_fds=fds).stdout
    socket = re.escape("/tmp/.X11-unix/X" + display.name.lstrip(":"))
    # Netid State Recv-Q Send-Q Local-Address Port ...; a listener's Recv-Q is
    # its queue of connections not yet accepted.
    return sum(int(fields[2]) for fields in (line.split() for line in listening.splitlines())
               if len(fields) > 4 and re.fullmatch("@?" + socket, fields[4]))


class DisplayTest(E2ECase, unittest.TestCase):

    def test_an_updater_that_connects_as_the_last_one_leaves_comes_up(self):
        # The version request gets no answer: each updater stays at its first
        # text until it is killed.
        self.server.rules({VERSION_PATH: {"mode": "silent", "hold": 60}})
        install = self.make_install()
        first = self.run_updater(install)
        self.assertTrue(self.display.wait_for_window(TITLE_PATTERN, pid=first.proc.pid),
                        "the first updater's window never appeared")
        # The X server held still, as a busy machine holds it, while its only
        # client dies and the next one connects: when it runs again it finds
        # both at once.
        xvfb = self.display.xvfb.pid
        os.kill(xvfb, signal.SIGSTOP)
        try:
            os.kill(first.proc.pid, signal.SIGKILL)
            self.assertEqual(first.wait(), -signal.SIGKILL)
            second = self.run_updater(install)
            queued = wait_for(lambda: pending_connections(self.display) > 0
                              or second.proc.poll() is not None, 60, interval=0.05)
        finally:
            os.kill(xvfb, signal.SIGCONT)
        self.assertTrue(queued and second.proc.poll() is None,
                        "the second updater never connected")

        shown = wait_for(lambda: second.proc.poll() is not None or
                         self.display.windows(TITLE_PATTERN, pid=second.proc.pid), 30, interval=0.1)
        if second.proc.poll() is not None:
            code = second.wait()
            self.fail("the second updater exited with status %d: %s"
                      % (code, second.stderr.decode(errors="replace").strip()))
        self.assertTrue(shown, "the second updater's window never appeared")


if __name__ == "__main__":
    unittest.main()
