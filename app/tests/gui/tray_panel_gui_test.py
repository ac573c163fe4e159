#!/usr/bin/python3
"""The status item in a real panel, as a user meets it: xfce4-panel's notification area hosts the
program's StatusNotifierItem on a desktop of the test's own (Xvfb, openbox, a session bus with
the accessibility bus), against the development account service and the real engine, with Claude
Code and Codex installed in a throw-away home. The panel's open menu is read through the
accessibility tree (row names, check items, checked state, shortcuts, and whether each row lies
inside the menu's window) and clicked with the pointer.

Needs DUDO_BIN_DIR (corvanta-dudo, corvantalink-engine and dudo-service)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import xfce_panel  # noqa: E402
from gui_support import read, wait_for  # noqa: E402

BIN_DIR = os.environ.get("DUDO_BIN_DIR", "")
MENU = "com.canonical.dbusmenu"
ITEM_PREFIX = "org.kde.StatusNotifierItem-"

# A switch row is announced by what it does (its accessible description), not by its label.
CLAUDE = "Use Claude Code with Corvanta Dudo"
CODEX = "Use Codex with Corvanta Dudo"
SIGNED_OUT = [("menu item", "Corvanta Dudo"), ("menu item", "Not signed in"), ("separator", ""),
              ("menu item", "Sign In\u2026"), ("separator", ""), ("menu item", "Quit Corvanta Dudo")]


def admin(url, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + path, data=data, method="GET" if body is None else "POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


@unittest.skipUnless(BIN_DIR and xfce_panel.available(), "needs DUDO_BIN_DIR, Xvfb, openbox, xfce4-panel")
class PanelMenu(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dudo-panel-")
        self.addCleanup(shutil.rmtree, self.root, True)
        home = os.path.join(self.root, "home")
        for d in [".claude", ".codex"]:  # both coding agents installed
            os.makedirs(os.path.join(home, d))
        bindir = os.path.join(self.root, "bin")
        os.makedirs(bindir)
        # The browser is a stand-in that notes the page it was given.
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.root}/opened'\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)

        self.service = subprocess.Popen([os.path.join(BIN_DIR, "dudo-service"), "--port", "0",
                                         "--poll-interval-ms", "200"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.addCleanup(self.stop_service)
        line = self.service.stdout.readline()
        self.assertIn("listening on ", line)
        self.url = line.split("listening on ", 1)[1].strip()

        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("CORVANTALINK_", "VESKO_", "XDG_"))}
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                    "XDG_RUNTIME_DIR": os.path.join(self.root, "run"), "TMPDIR": self.root,
                    "PATH": bindir + ":" + env.get("PATH", "/usr/bin:/bin"),
                    "VESKO_WEB_URL": self.url, "VESKO_GATEWAY_URL": self.url + "/gateway",
                    "CORVANTALINK_POLL_INTERVAL_MS": "200"})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.desk = xfce_panel.Desktop(self.root, env)
        self.addCleanup(self.desk.stop)
        self.desk.start()
        self.desk.spawn(["dbus-monitor", "--session", "path=/MenuBar", "type=method_return"], "menu-calls.log")

        # The accessibility library finds its bus through the environment when first used.
        for k in ["DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"]:
            os.environ[k] = self.desk.env[k]
        import gi
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        warnings.filterwarnings("ignore", category=ImportWarning)
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, Gio, GLib
        self.Atspi, self.GLib = Atspi, GLib
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.desk.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.addCleanup(self.bus.close_sync, None)
        self.menus = []
        self.listener = Atspi.EventListener.new(self.on_event)
        self.listener.register("object:state-changed:showing")
        self.addCleanup(self.listener.deregister, "object:state-changed:showing")

    def stop_service(self):
        self.service.kill()
        self.service.wait()
        self.service.stdout.close()

    # ---- the accessibility tree ----

    def on_event(self, event):
        try:
            src = event.source
            if src.get_role_name() == "menu item":
                menu = src.get_parent()
                if menu is not None and menu.get_role_name() == "menu":
                    self.menus.append(menu)
        except Exception:  # an object that went away while the event travelled
            pass

    def pump(self, seconds=0.05):
        ctx = self.GLib.MainContext.default()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while ctx.iteration(False):
                pass
            time.sleep(0.01)

    def find(self, acc, role, name=None, depth=0):
        if depth == 0:
            self.pump()  # the library's cached tree follows the applications' change events
        if acc is None or depth > 40:
            return None
        try:
            if acc.get_role_name() == role and (name is None or acc.get_name() == name):
                states = acc.get_state_set()
                if states.contains(self.Atspi.StateType.SHOWING):
                    return acc
            for i in range(acc.get_child_count()):
                found = self.find(acc.get_child_at_index(i), role, name, depth + 1)
                if found:
                    return found
        except Exception:
            return None
        return None

    def dump(self, acc, depth=0):
        try:
            out = "  " * depth + f"{acc.get_role_name()} {acc.get_name()!r}\n"
            for i in range(acc.get_child_count()):
                out += self.dump(acc.get_child_at_index(i), depth + 1)
            return out
        except Exception as e:
            return f"{e}\n"

    def application(self, name=None, pid=None):
        """An application in the tree, by its name or by its process (a GTK program is named
        after its program name, which is not its file's name)."""
        desk = self.Atspi.get_desktop(0)
        for i in range(desk.get_child_count()):
            app = desk.get_child_at_index(i)
            try:
                if app is not None and ((name is not None and app.get_name() == name) or
                                        (pid is not None and app.get_process_id() == pid)):
                    return app
            except Exception:  # an application that went away meanwhile
                pass
        return None

    def click_at(self, acc):
        e = acc.get_extents(self.Atspi.CoordType.SCREEN)
        subprocess.run(["xdotool", "mousemove", str(e.x + e.width // 2), str(e.y + e.height // 2),
                        "click", "1"], env=self.desk.env, check=True)

    def rows(self, menu):
        """Each row of the open menu: role, name, checked, shortcut, and whether it is showing and
        lies wholly inside the menu's window (a row past a scroll arrow does not)."""
        S = self.Atspi.StateType
        box = menu.get_extents(self.Atspi.CoordType.SCREEN)
        self.menu_box = (box.x, box.y, box.width, box.height)
        out = []
        for i in range(menu.get_child_count()):
            r = menu.get_child_at_index(i)
            states = r.get_state_set()
            e = r.get_extents(self.Atspi.CoordType.SCREEN)
            inside = (e.y >= box.y and e.y + e.height <= box.y + box.height and e.height > 0)
            keys = ""
            action = r.get_action_iface()
            if action is not None and action.get_n_actions() > 0:
                keys = action.get_key_binding(0).split(";")[-1]  # "mnemonic;sequence;shortcut"
            out.append({"role": r.get_role_name(), "name": r.get_name(), "checked": states.contains(S.CHECKED),
                        "keys": keys, "shown": states.contains(S.SHOWING) and inside, "acc": r, "box": (e.x, e.y, e.width, e.height)})
        return out

    def item_spot(self):
        """Where the item sits in the panel: its button in the accessibility tree, or else the
        notification area's window in the panel. The notification area runs in a process of its
        own whose tree the panel links into its own when both start, and that link is sometimes
        missing."""
        button = self.find(self.application("xfce4-panel"), "push button")
        if button:
            e = button.get_extents(self.Atspi.CoordType.SCREEN)
            return e.x + e.width // 2, e.y + e.height // 2
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "wrapper-2.0"],
                               env=self.desk.env, capture_output=True, text=True).stdout.split()
        for w in found:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", w], env=self.desk.env,
                                 capture_output=True, text=True).stdout
            g = {k: int(v) for k, v in (line.split("=", 1) for line in geo.split() if "=" in line)
                 if k in ("X", "Y", "WIDTH", "HEIGHT")}
            if g.get("Y") == 0 and 16 <= g.get("WIDTH", 0) <= 64 and g.get("HEIGHT", 99) <= 40:
                return g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2
        return None

    def open_menu(self):
        """Clicks the item in the panel and returns the rows of the menu that opens."""
        def opened():
            self.pump()
            for m in reversed(self.menus):
                try:
                    if m.get_state_set().contains(self.Atspi.StateType.SHOWING) and m.get_child_count():
                        return m
                except Exception:
                    pass
            return None
        menu = None
        for _attempt in range(3):  # a click that came before the panel drew the item opens nothing
            spot = wait_for(self.item_spot)
            self.assertIsNotNone(spot, "no item in the panel\n" + self.desk.log("panel.log"))
            self.menus.clear()
            subprocess.run(["xdotool", "mousemove", str(spot[0]), str(spot[1]), "click", "1"],
                           env=self.desk.env, check=True)
            menu = wait_for(opened, limit=5, step=0.05)
            if menu:
                break
        self.assertIsNotNone(menu, "the panel's menu did not open")
        self.menu = menu
        return self.rows(menu)

    def close_menu(self):
        subprocess.run(["xdotool", "key", "Escape"], env=self.desk.env, check=True)
        self.assertTrue(wait_for(lambda: not self.menu.get_state_set().contains(
            self.Atspi.StateType.SHOWING), limit=5))

    def check_rows(self, rows, expected):
        self.assertEqual([(r["role"], r["name"]) for r in rows], expected)
        self.assertEqual([r["name"] for r in rows if not r["shown"]], [],
                         f"rows hidden or clipped: {[(r['name'], r['box']) for r in rows]} in {self.menu_box}")

    # ---- the program's menu over D-Bus, only to know when the panel has caught up ----

    def bus_names(self):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ListNames", None, None, 0, 5000, None).unpack()[0]

    def item_name(self):
        return next((n for n in self.bus_names() if n.startswith(ITEM_PREFIX)), None)

    def exported_labels(self):
        name = self.item_name()
        if not name:
            return []
        v = self.bus.call_sync(name, "/MenuBar", MENU, "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, ["label"])), None, 0, 5000, None)
        _rev, (_id, _props, children) = v.unpack()
        return [props.get("label", "") for _cid, props, _ in children]

    def exported_revision(self):
        v = self.bus.call_sync(self.item_name(), "/MenuBar", MENU, "GetLayout",
                               self.GLib.Variant("(iias)", (0, 0, ["label"])), None, 0, 5000, None)
        return v.unpack()[0]

    def panel_state(self):
        """From the bus's log: the newest layout revision the panel has been answered with, and
        when the panel last spoke with the menu (our own calls do not count)."""
        me = self.bus.get_unique_name()
        calls, newest, last = set(), -1, 0.0
        lines = self.desk.log("menu-calls.log").splitlines()
        for i, line in enumerate(lines):
            if not line.startswith(("method call", "method return", "signal")):
                continue
            head = dict(f.split("=", 1) for f in line.replace(";", "").split() if "=" in f)
            if me in (head.get("sender"), head.get("destination")):
                continue
            if not line.startswith("signal"):
                last = max(last, float(head.get("time", 0)))
            if line.startswith("method call") and head.get("member") == "GetLayout":
                calls.add((head.get("sender"), head.get("serial")))
            elif line.startswith("method return") and (head.get("destination"), head.get("reply_serial")) in calls:
                if i + 1 < len(lines) and lines[i + 1].split()[:1] == ["uint32"]:
                    newest = max(newest, int(lines[i + 1].split()[1]))
        return newest, last

    def settle(self, label, budget=False):
        """Waits until the program exports a menu with `label` (and the month's budget line, when
        asked: the tools may be found before the usage is read) and the panel holds that layout,
        rows and their properties (new rows cost it a second call, so its calls must have stopped
        for a moment)."""
        def exported(labels):
            return label in labels and (not budget or any("left" in l for l in labels))
        self.assertTrue(wait_for(lambda: exported(self.exported_labels()), limit=30),
                        f"{self.exported_labels()}\n{self.desk.log('program.log')}")

        def caught_up():
            newest, last = self.panel_state()
            return newest >= self.exported_revision() and time.time() - last > 0.3
        self.assertTrue(wait_for(caught_up, limit=10), self.desk.log("menu-calls.log")[-3000:])

    # ---- the story ----

    def test_menu_in_xfce_panel_through_sign_in_switch_sign_out_and_quit(self):
        # The panel's notification area is up: it owns the watcher and is its host.
        self.assertTrue(wait_for(lambda: "org.kde.StatusNotifierWatcher" in self.bus_names(), limit=30),
                        self.desk.log("panel.log"))
        program = self.desk.spawn([os.path.join(BIN_DIR, "corvanta-dudo")], "program.log")
        log = lambda: self.desk.log("program.log")  # noqa: E731

        # First opening after start: the signed-out menu, every row showing, "Sign In…" plain.
        self.assertTrue(wait_for(self.item_name), log())
        rows = self.open_menu()
        self.check_rows(rows, SIGNED_OUT)
        self.assertEqual([(r["name"], r["keys"]) for r in rows if r["keys"]], [("Quit Corvanta Dudo", "<Primary>q")])
        self.close_menu()

        # Sign in from the window, as a user would, and approve the code at the service.
        page = wait_for(lambda: self.find(self.application(pid=program.pid), "push button",
                                          "Continue in your browser"), limit=30)
        self.assertIsNotNone(page, "the sign-in screen did not show\n" + log())
        page.get_action_iface().do_action(0)
        code = wait_for(lambda: next((c["userCode"] for c in admin(self.url, "/admin/codes")
                                      if c["status"] == "pending"), None))
        self.assertIsNotNone(code, log())
        admin(self.url, "/admin/approve", {"userCode": code})

        # First opening after sign-in: header, budget, section, both switches, Open and Quit.
        self.settle("Codex", budget=True)
        rows = self.open_menu()
        names = [r["name"] for r in rows]
        self.assertEqual(names[0], "Corvanta Dudo")
        self.assertRegex(names[1], r"left")
        self.check_rows(rows, [("menu item", "Corvanta Dudo"), ("menu item", names[1]), ("separator", ""),
                               ("menu item", "Use Corvanta Dudo in"), ("check menu item", CLAUDE),
                               ("check menu item", CODEX), ("separator", ""), ("menu item", "Open Corvanta Dudo"),
                               ("separator", ""), ("menu item", "Quit Corvanta Dudo")])
        self.assertEqual([(r["name"], r["keys"]) for r in rows if r["keys"]],
                         [("Open Corvanta Dudo", "<Primary>o"), ("Quit Corvanta Dudo", "<Primary>q")])
        self.assertEqual([r["name"] for r in rows if r["checked"]], [])

        # Codex switched on from the panel's menu: its file points at the gateway, and the row
        # is checked at the next opening.
        self.click_at(next(r["acc"] for r in rows if r["name"] == CODEX))
        config = os.path.join(self.desk.env["HOME"], ".codex/config.toml")
        self.assertTrue(wait_for(lambda: self.url + "/gateway" in read(config), limit=20), read(config) + log())
        self.assertTrue(wait_for(lambda: self.exported_checked("Codex"), limit=20))
        self.settle("Codex")
        rows = self.open_menu()
        self.assertEqual([r["name"] for r in rows if r["checked"]], [CODEX])
        self.assertTrue(all(r["shown"] for r in rows))
        self.close_menu()

        # The device is revoked at the service: first opening after sign-out shows the signed-out
        # rows with nothing left over from the signed-in ones.
        device = wait_for(lambda: next((d["id"] for d in admin(self.url, "/admin/devices") if not d["revoked"]), None))
        admin(self.url, "/admin/revoke", {"deviceId": device})
        self.settle("Sign In\u2026")
        rows = self.open_menu()
        self.check_rows(rows, SIGNED_OUT)
        self.assertEqual([(r["name"], r["keys"]) for r in rows if r["keys"]], [("Quit Corvanta Dudo", "<Primary>q")])
        self.assertEqual([r["name"] for r in rows if r["checked"]], [])

        # Quit from the panel's menu.
        self.click_at(rows[-1]["acc"])
        self.assertEqual(program.wait(timeout=15), 0, log())

    def exported_checked(self, label):
        name = self.item_name()
        v = self.bus.call_sync(name, "/MenuBar", MENU, "GetLayout", self.GLib.Variant("(iias)", (0, -1, [])),
                               None, 0, 5000, None)
        _rev, (_id, _props, children) = v.unpack()
        return any(p.get("label") == label and p.get("toggle-state") == 1 for _c, p, _ in children)


if __name__ == "__main__":
    unittest.main(verbosity=2)
