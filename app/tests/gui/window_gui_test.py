#!/usr/bin/python3
"""The real program's command line and its window's place, each on an X display of the test's own
(Xvfb) with a session bus of its own and the program beside a fake engine: --help, --version and
refused arguments answer and start nothing; under a window manager (openbox), a window moved,
resized and hidden with Ctrl+W comes back, at a second launch, where it was left.

Needs DUDO_BIN_DIR (the folder with corvanta-dudo), Xvfb, xdotool and openbox."""
import os
import shutil
import signal
import subprocess
import time
import unittest

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")

import gui_support
from tray_gui_test import BIN_DIR, Session


def wait_for(pred, limit=20.0):
    return gui_support.wait_for(pred, limit)


class Display:
    """An Xvfb of our own, so a window manager started here touches no other test."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            self.name = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


@unittest.skipUnless(BIN_DIR and shutil.which("Xvfb") and shutil.which("xdotool"),
                     "needs DUDO_BIN_DIR, Xvfb and xdotool")
class ProgramOnOwnDisplay(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.s = Session()
        self.addCleanup(self.s.close)
        self.s.env["DISPLAY"] = self.display.name

    def x(self, *args):
        return subprocess.run(args, env=self.s.env, capture_output=True, text=True, timeout=10).stdout

    def main_windows(self, proc, visible=True):
        """The program's large windows (the status item's are small), as {x, y, width, height}."""
        flags = ["--onlyvisible"] if visible else []
        found = []
        for w in self.x("xdotool", "search", *flags, "--pid", str(proc.pid)).split():
            values = dict(line.split("=", 1) for line in self.x("xdotool", "getwindowgeometry", "--shell", w).split()
                          if "=" in line)
            if int(values.get("WIDTH", 0)) >= 400:
                found.append({"id": w, "x": int(values["X"]), "y": int(values["Y"]),
                              "width": int(values["WIDTH"]), "height": int(values["HEIGHT"])})
        return found


class CommandLine(ProgramOnOwnDisplay):
    def test_help_version_and_refusals_answer_and_start_nothing(self):
        cases = [
            (["--help"], 0, "--build-info", ""),
            (["-h"], 0, "corvantalink://", ""),
            (["--version"], 0, "corvanta-dudo 0.1.0\n", ""),
            (["--autostart", "--version"], 0, "corvanta-dudo 0.1.0\n", ""),
            (["--bogus"], 2, "", "unknown option '--bogus'"),
            (["corvantalink://launch/codex", "-x"], 2, "", "unknown option '-x'"),
            (["not-a-link"], 2, "", "'not-a-link' is not a link"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                p = subprocess.Popen([self.s.program, *args], env=self.s.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
                try:
                    # A program that started would keep running with its window; this one answers.
                    stdout, stderr = p.communicate(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.communicate()
                    self.fail(f"{args} started the program")
                self.assertEqual(p.returncode, status, stderr)
                self.assertIn(out, stdout)
                self.assertIn(err, stderr)
                if status:
                    self.assertEqual(stdout, "")
                    self.assertIn("Try 'corvanta-dudo --help'", stderr)
                else:
                    self.assertEqual(stderr, "")
        # Nothing the answers did started a program or a window on this display.
        self.assertEqual(self.x("xdotool", "search", "--name", "Corvanta Dudo").split(), [])


@unittest.skipUnless(shutil.which("openbox"), "needs openbox")
class WindowPlace(ProgramOnOwnDisplay):
    def set_maximized(self, window_id, on):
        # Asked of the window manager as a pager would ask it.
        from gi.repository import Gdk, GdkX11
        display = Gdk.Display.open(self.display.name)
        self.addCleanup(display.close)
        foreign = GdkX11.X11Window.foreign_new_for_display(display, int(window_id))
        foreign.maximize() if on else foreign.unmaximize()
        display.flush()

    def hide_and_launch_again(self, program, window):
        # A real key press (through the X server) into the focused window.
        self.x("xdotool", "windowactivate", "--sync", window)
        self.x("xdotool", "windowfocus", "--sync", window)
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+w")
        self.assertTrue(wait_for(lambda: not self.main_windows(program)), "Ctrl+W did not hide the window")
        # Hidden, not ended: a second launch hands over to the running program and ends.
        self.assertIsNone(program.poll())
        second = self.s.spawn([self.s.program], "second.log")
        self.assertEqual(second.wait(timeout=20), 0, self.s.log("second.log"))
        self.assertTrue(wait_for(lambda: self.main_windows(program)), "the second launch did not show the window")

    def test_window_hidden_with_ctrl_w_comes_back_where_and_as_large_as_it_was_left(self):
        s = self.s
        wm = s.spawn(["openbox", "--sm-disable"], "openbox.log")
        self.assertTrue(wait_for(lambda: "_NET_SUPPORTING_WM_CHECK" in self.x("xprop", "-root")), s.log("openbox.log"))
        self.assertIsNone(wm.poll())
        first = s.start()
        shown = wait_for(lambda: self.main_windows(first))
        self.assertTrue(shown, s.log("program.log"))
        window = shown[0]["id"]
        # It starts maximised.
        self.set_maximized(window, False)
        self.assertTrue(wait_for(lambda: self.main_windows(first)[0]["width"] < 1280), self.main_windows(first))

        geometry = lambda: [(w["x"], w["y"], w["width"], w["height"]) for w in self.main_windows(first)]
        for place in [(230, 170, 700, 560), (125, 104, 640, 500)]:
            with self.subTest(place=place):
                x, y, width, height = place
                self.x("xdotool", "windowsize", "--sync", window, str(width), str(height))
                self.x("xdotool", "windowmove", "--sync", window, str(x), str(y))
                self.assertTrue(wait_for(lambda: geometry() == [place], 10), f"the window did not move: {geometry()}")
                self.hide_and_launch_again(first, window)
                came_back = wait_for(lambda: geometry() == [place], 5)
                self.assertTrue(came_back, f"left at {place}, came back at {geometry()}")

        # Left maximised, it comes back maximised.
        self.set_maximized(window, True)
        self.assertTrue(wait_for(lambda: geometry() == [(0, 0, 1280, 800)], 10), geometry())
        self.hide_and_launch_again(first, window)
        self.assertTrue(wait_for(lambda: geometry() == [(0, 0, 1280, 800)], 5), geometry())
        self.assertIn("MAXIMIZED_HORZ", self.x("xprop", "-id", window, "_NET_WM_STATE"))


if __name__ == "__main__":
    unittest.main()
