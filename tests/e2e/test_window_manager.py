"""The updater window as the X server and a window manager see it: measured
from outside with the X tools, without a window manager and under openbox."""

import re
import struct
import time
import unittest
import zlib

from harness import CLOSE_REQUESTS, TITLE_PATTERN, VERSION_PATH, E2ECase

SCREEN = (1280, 1024)


def png(width, height, rgb):
    """A PNG of one colour, made here so the test needs no image library."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class WindowCase(E2ECase):

    def setUp(self):
        super().setUp()
        # The version request never gets an answer, so the window stays up
        # with its first text for the whole test.
        self.server.rules({VERSION_PATH: {"mode": "silent", "hold": 60}})
        self.install, self.run_, self.window = self.start_updater()

    def start_updater(self, files=None):
        """An updater held at its first text: its install, run and window.
        files: more files for the install directory, by name."""
        install = self.make_install()
        for name, data in (files or {}).items():
            with open(install.file(name), "wb") as f:
                f.write(data)
        run = self.run_updater(install)
        window = self.display.wait_for_window(TITLE_PATTERN, pid=run.proc.pid)
        if not window:
            self.fail("the updater window never appeared")
        time.sleep(1.0)  # let the window manager finish placing it
        return install, run, window

    def x(self, *args):
        return self.display.x(*args)

    def geometry(self):
        info = self.x("xwininfo", "-id", self.window)
        value = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
                value("Width"), value("Height"))

    def prop(self, name, window=None):
        return self.x("xprop", "-id", window or self.window, name)

    def frame_extents(self):
        m = re.search(r"= (\d+), (\d+), (\d+), (\d+)", self.prop("_NET_FRAME_EXTENTS"))
        return tuple(int(v) for v in m.groups()) if m else (0, 0, 0, 0)

    def check_geometry(self):
        x, y, width, height = self.geometry()
        # 400 wide; 50 for the status label plus one line of text above it.
        self.assertEqual(width, 400)
        self.assertGreaterEqual(height - 50, 12)
        self.assertLessEqual(height - 50, 30)
        # Centred on the screen, decorations included.
        left, right, top, bottom = self.frame_extents()
        centre_x = x - left + (left + width + right) / 2
        centre_y = y - top + (top + height + bottom) / 2
        self.assertLessEqual(abs(centre_x - SCREEN[0] / 2), 3, (x, y, width, height))
        self.assertLessEqual(abs(centre_y - SCREEN[1] / 2), 3, (x, y, width, height))

        self.assertIn('"Quorvane Games"', self.prop("_NET_WM_NAME"))
        self.assertIn("_NET_WM_WINDOW_TYPE_UTILITY", self.prop("_NET_WM_WINDOW_TYPE"))
        # Not resizable: the size hints pin the client area.
        hints = self.prop("WM_NORMAL_HINTS")
        self.assertIn("minimum size: %d by %d" % (width, height), hints)
        self.assertIn("maximum size: %d by %d" % (width, height), hints)


class WithoutWindowManagerTest(WindowCase, unittest.TestCase):
    window_manager = False

    def test_geometry_title_and_type(self):
        self.check_geometry()


class UnderOpenboxTest(WindowCase, unittest.TestCase):
    window_manager = True

    def test_geometry_survives_decorations(self):
        self.assertNotEqual(self.frame_extents(), (0, 0, 0, 0), "openbox did not decorate")
        self.check_geometry()

    def test_neither_resized_nor_maximized(self):
        # What the window manager offers the user: moving, not resizing, and
        # no maximize button (openbox draws the buttons these allow).
        actions = self.prop("_NET_WM_ALLOWED_ACTIONS")
        self.assertIn("_NET_WM_ACTION_MOVE", actions)
        for action in ("RESIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT", "FULLSCREEN"):
            self.assertNotIn("_NET_WM_ACTION_" + action, actions)
        # Asked to all the same, it keeps its size.
        before = self.geometry()
        self.x("wmctrl", "-i", "-r", self.window, "-b", "add,maximized_vert,maximized_horz")
        self.x("wmctrl", "-i", "-r", self.window, "-e", "0,-1,-1,900,700")
        time.sleep(0.5)
        self.assertEqual(self.geometry()[2:], before[2:])
        self.assertNotIn("MAXIMIZED", self.prop("_NET_WM_STATE"))

    def test_the_programs_icon_when_the_install_has_one(self):
        # An icon of a size no toolkit's generic one has.
        _, _, window = self.start_updater({"quorvanegames.png": png(40, 24, (200, 30, 90))})
        icons = re.findall(r"Icon \((\d+) x (\d+)\)", self.prop("_NET_WM_ICON", window))
        self.assertEqual(icons, [("40", "24")])
        generic = re.findall(r"Icon \((\d+) x (\d+)\)", self.prop("_NET_WM_ICON"))
        self.assertNotIn(("40", "24"), generic)

    def test_a_close_request_starts_the_main_program(self):
        control_closed_in = self.display.assert_close_requests_arrive(self)
        # An updater for each request, so that one accepted cannot hide the
        # other's fate. Each is held at its first text by a version request
        # that gets no answer for a minute.
        updaters = [(self.install, self.run_, self.window)]
        updaters += [self.start_updater() for _ in CLOSE_REQUESTS[1:]]
        for how, (install, run, window) in zip(CLOSE_REQUESTS, updaters):
            with self.subTest(how):
                sent = self.display.request_close(window, how)
                self.assertEqual(run.wait(timeout=30), 0)
                started = install.started(timeout=5)
                self.assertEqual(len(started), 1, started)
                self.assertEqual(started[0]["version"], "1")
                delay = int(started[0]["started_ns"]) / 1e9 - sent
                print("%s: main program started %.3f s after the request (an ordinary "
                      "window took %.3f s to go)" % (how, delay, control_closed_in))
                self.assertLess(delay, 1.0)
                self.assertEqual(self.display.windows(TITLE_PATTERN, pid=run.proc.pid), [])


if __name__ == "__main__":
    unittest.main()
