#!/usr/bin/python3
"""The window's right-click menu as a user meets it: the real program on a desktop of the test's
own (Xvfb, openbox, a panel, a session bus with the accessibility bus), clicked with the pointer
(xdotool) and its menu read through the accessibility tree. WebKitWebDriver only puts a text field
on the page and selects text; it does not click.

Needs DUDO_BIN_DIR (corvanta-dudo and corvantalink-engine)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import panel_desktop  # noqa: E402
from gui_support import accessibility, home_env, wait_for  # noqa: E402

BIN_DIR = os.environ.get("DUDO_BIN_DIR", "")
WEBDRIVER = "/usr/bin/WebKitWebDriver"
EDITING = {"Cut", "Copy", "Paste", "Select All"}
NAVIGATION = {"Back", "Forward", "Stop", "Reload"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(BIN_DIR and panel_desktop.available() and os.access(WEBDRIVER, os.X_OK),
                     "needs DUDO_BIN_DIR, Xvfb, openbox, xfce4-panel, xdotool, WebKitWebDriver")
class ContextMenu(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dudo-menu-")
        self.addCleanup(shutil.rmtree, self.root, True)
        home = os.path.join(self.root, "home")
        # Nothing to sign in to: the page stays on its sign-in screen.
        env = home_env(self.root, home, {"VESKO_WEB_URL": "http://127.0.0.1:9",
                                         "VESKO_GATEWAY_URL": "http://127.0.0.1:9"})
        self.desk = panel_desktop.Desktop(self.root, env)
        self.addCleanup(self.desk.stop)
        self.desk.start()

        self.Atspi, self.GLib = accessibility(self.desk.env)

        # The driver starts the program in its own process group, which stop() ends.
        self.port = free_port()
        self.desk.spawn([WEBDRIVER, f"--port={self.port}", "--host=127.0.0.1"], "driver.log")
        self.assertTrue(wait_for(self.driver_ready, limit=30), self.desk.log("driver.log"))
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.join(BIN_DIR, "corvanta-dudo"), "args": ["--automation"]}}}}
        self.session = self.wd("POST", "/session", caps)["value"]["sessionId"]
        self.addCleanup(self.end_session)
        self.assertTrue(wait_for(lambda: self.execute(
            "return document.body.innerText.includes('Continue in your browser');"), limit=60),
            self.desk.log("driver.log"))

    # ---- WebKitWebDriver ----

    def wd(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read() or b"null")

    def end_session(self):
        try:
            self.wd("DELETE", f"/session/{self.session}")
        except OSError:  # the driver may have closed it with the program
            pass

    def driver_ready(self):
        try:
            return self.wd("GET", "/status")["value"]["ready"]
        except OSError:
            return False

    def execute(self, script):
        return self.wd("POST", f"/session/{self.session}/execute/sync",
                       {"script": script, "args": []})["value"]

    # ---- the pointer and the accessibility tree ----

    def program(self):
        desk = self.Atspi.get_desktop(0)
        for i in range(desk.get_child_count()):
            app = desk.get_child_at_index(i)
            try:
                with open(f"/proc/{app.get_process_id()}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0].endswith(b"/corvanta-dudo"):
                        return app
            except Exception:  # an application that went away meanwhile
                pass
        return None

    def pump(self):
        ctx = self.GLib.MainContext.default()
        while ctx.iteration(False):
            pass

    def open_menus(self, acc, depth=0):
        """The program's menus on screen, with their items."""
        found = []
        try:
            if acc.get_role_name() == "menu" and acc.get_child_count() and \
                    acc.get_state_set().contains(self.Atspi.StateType.SHOWING):
                return [acc]
            if depth < 6:  # menus are top-level windows: no need to walk into the page
                for i in range(acc.get_child_count()):
                    found += self.open_menus(acc.get_child_at_index(i), depth + 1)
        except Exception:
            pass
        return found

    def window_origin(self):
        wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Corvanta Dudo$"],
                             env=self.desk.env, capture_output=True, text=True).stdout.split()
        self.assertTrue(wid, "no window")
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid[0]], env=self.desk.env,
                             capture_output=True, text=True).stdout
        g = dict(line.split("=", 1) for line in geo.split() if "=" in line)
        return int(g["X"]), int(g["Y"])

    def right_click(self, selector):
        """Right-clicks the middle of the first element matching `selector` and gives the names
        of the items of the menu that opens (None when none opens)."""
        box = self.execute(f"const r = document.querySelector({json.dumps(selector)})"
                           ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];")
        x, y = self.window_origin()
        subprocess.run(["xdotool", "mousemove", str(x + int(box[0])), str(y + int(box[1])),
                        "click", "3"], env=self.desk.env, check=True)

        def menu():
            self.pump()
            app = self.program()
            return self.open_menus(app) if app else []
        menus = wait_for(menu, limit=3, step=0.1)
        if not menus:
            return None
        items = menus[0]
        names = [items.get_child_at_index(i).get_name() for i in range(items.get_child_count())
                 if items.get_child_at_index(i).get_role_name() != "separator"]
        subprocess.run(["xdotool", "key", "Escape"], env=self.desk.env, check=True)
        self.assertTrue(wait_for(lambda: not menu(), limit=5))
        return names

    # ---- the cases ----

    def test_only_editing_items_over_selected_or_editable_text(self):
        self.assertIsNotNone(wait_for(self.program, limit=20), "the program is not in the tree")
        # A text field, and a line of text that can be selected (the page's own headings can't).
        self.execute("""
            const field = document.createElement('input');
            field.id = 'probe-field';
            field.value = 'some words';
            field.style = 'position: fixed; left: 300px; top: 300px; width: 200px; z-index: 9999';
            const line = document.createElement('p');
            line.id = 'probe-text';
            line.textContent = 'A line of text to select';
            line.style = 'position: fixed; left: 300px; top: 360px; z-index: 9999; -webkit-user-select: text';
            document.body.append(field, line);
            return true;""")
        # Plain text, nothing selected: there is nothing to edit, so no menu at all.
        self.assertIsNone(self.right_click("h1"))
        self.assertIsNone(self.right_click("#probe-text"))
        # Selected text: what can be done with a selection, and only that.
        self.assertEqual(self.execute(
            "getSelection().selectAllChildren(document.querySelector('#probe-text'));"
            "return String(getSelection());"), "A line of text to select")
        names = self.right_click("#probe-text")
        self.assertIsNotNone(names, "no menu over selected text")
        self.assertIn("Copy", names)
        self.assertLessEqual(set(names), EDITING, names)
        # A text field: its editing items, no navigation and nothing else.
        names = self.right_click("#probe-field")
        self.assertIsNotNone(names, "no menu over a text field")
        self.assertIn("Paste", names)
        self.assertIn("Select All", names)
        self.assertLessEqual(set(names), EDITING, names)
        self.assertFalse(NAVIGATION & set(names), names)


if __name__ == "__main__":
    unittest.main()
