"""The updater window as the X server and a window manager see it: measured
from outside with the X tools, without a window manager and under openbox."""

import re
import subprocess
import time
import unittest

from harness import E2ECase, VERSION_PATH

SCREEN = (1280, 1024)


class WindowCase(E2ECase):

    def setUp(self):
        super().setUp()
        # The version request never gets an answer, so the window stays up
        # with its first text for the whole test.
        self.server.rules({VERSION_PATH: {"mode": "silent", "hold": 60}})
        self.install = self.make_install()
        self.run_ = self.run_updater(self.install)
        self.window = self.find_window()

    def x(self, *args):
        return subprocess.run(list(args), env=self.display.env(), capture_output=True,
                              text=True).stdout

    def find_window(self):
        deadline = time.time() + 15
        while time.time() < deadline:
            ids = self.x("xdotool", "search", "--name", "^Quorvane Games$").split()
            if ids and "IsViewable" in self.x("xwininfo", "-id", ids[0]):
                time.sleep(1.0)  # let the window manager finish placing it
                return ids[0]
            if ids and self.display.wm:
                # Under load openbox may hold a new window back until some
                # other event arrives; switching to the current desktop is one.
                self.x("wmctrl", "-s", "0")
            time.sleep(0.2)
        self.fail("the updater window never appeared")

    def geometry(self):
        info = self.x("xwininfo", "-id", self.window)
        value = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
                value("Width"), value("Height"))

    def prop(self, name):
        return self.x("xprop", "-id", self.window, name)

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

    def test_close_requests_are_refused_while_the_worker_runs(self):
        self.x("wmctrl", "-c", "Quorvane Games")
        self.x("xdotool", "windowactivate", "--sync", self.window)
        self.x("xdotool", "key", "--window", self.window, "alt+F4")
        time.sleep(1.5)
        self.assertIsNone(self.run_.proc.poll(), "the updater exited on a close request")
        self.assertIn("IsViewable", self.x("xwininfo", "-id", self.window))
        self.assertEqual(self.install.started(timeout=0.1), [])


if __name__ == "__main__":
    unittest.main()
