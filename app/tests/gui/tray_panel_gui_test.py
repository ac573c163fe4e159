#!/usr/bin/python3
"""The status item in a real panel, as a user meets it: xfce4-panel's notification area
(libdbusmenu-gtk) or lxqt-panel's status notifier (libdbusmenu-qt, as in KDE Plasma) hosts the
program's StatusNotifierItem on a desktop of the test's own (Xvfb, openbox, a session bus with
the accessibility bus), against the development account service and the real engine, with Claude
Code and Codex installed in a throw-away home. The panel's open menu is read through the
accessibility tree (row names, check items, checked state, key hints, and whether each row lies
inside the menu's window) and clicked with the pointer.

One case per process: the accessibility library keeps the first bus it met. Run without
arguments, the file runs each case in a process of its own.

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
import panel_desktop  # noqa: E402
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


def needs(panel):
    return unittest.skipUnless(BIN_DIR and panel_desktop.available(panel),
                               f"needs DUDO_BIN_DIR, Xvfb, openbox, {panel}")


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
        self.env = env

    def start_desktop(self, panel):
        self.desk = panel_desktop.Desktop(self.root, self.env, panel)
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
        asked, or one that starts with `budget` when that is a text: the tools may be found
        before the usage is read) and the panel holds that layout, rows and their properties (new
        rows cost it a second call, so its calls must have stopped for a moment)."""
        def exported(labels):
            want = budget if isinstance(budget, str) else "left"
            return label in labels and (not budget or any(want in l for l in labels))
        self.assertTrue(wait_for(lambda: exported(self.exported_labels()), limit=30),
                        f"{self.exported_labels()}\n{self.desk.log('program.log')}")

        def caught_up():
            newest, last = self.panel_state()
            return newest >= self.exported_revision() and time.time() - last > 0.3
        self.assertTrue(wait_for(caught_up, limit=10), self.desk.log("menu-calls.log")[-3000:])

    # ---- the story ----

    def start_program(self):
        """The program, once the panel's area is up (it owns the watcher and is its host) and
        the item is on the bus."""
        self.assertTrue(wait_for(lambda: "org.kde.StatusNotifierWatcher" in self.bus_names(), limit=30),
                        self.desk.log("panel.log"))
        program = self.desk.spawn([os.path.join(BIN_DIR, "corvanta-dudo")], "program.log")
        self.assertTrue(wait_for(self.item_name), self.log())
        return program

    def log(self):
        return self.desk.log("program.log")

    def sign_in(self, program):
        """Signs in from the window, as a user would, and approves the code at the service."""
        page = wait_for(lambda: self.find(self.application(pid=program.pid), "push button",
                                          "Continue in your browser"), limit=30)
        self.assertIsNotNone(page, "the sign-in screen did not show\n" + self.log())
        page.get_action_iface().do_action(0)
        code = wait_for(lambda: next((c["userCode"] for c in admin(self.url, "/admin/codes")
                                      if c["status"] == "pending"), None))
        self.assertIsNotNone(code, self.log())
        admin(self.url, "/admin/approve", {"userCode": code})

    def check_signed_out(self, rows):
        self.check_rows(rows, SIGNED_OUT)
        # The panel owns its open menu and hands the program no keys: no row promises one.
        self.assertEqual([(r["name"], r["keys"]) for r in rows if r["keys"]], [])
        self.assertEqual([r["name"] for r in rows if r["checked"]], [])

    def check_signed_in(self, rows, switch_role, claude, codex):
        names = [r["name"] for r in rows]
        self.assertEqual(names[0], "Corvanta Dudo")
        self.assertRegex(names[1], r"left")
        self.check_rows(rows, [("menu item", "Corvanta Dudo"), ("menu item", names[1]), ("separator", ""),
                               ("menu item", "Use Corvanta Dudo in"), (switch_role, claude),
                               (switch_role, codex), ("separator", ""), ("menu item", "Open Corvanta Dudo"),
                               ("separator", ""), ("menu item", "Quit Corvanta Dudo")])
        self.assertEqual([(r["name"], r["keys"]) for r in rows if r["keys"]], [])

    def codex_on_gateway(self):
        config = os.path.join(self.desk.env["HOME"], ".codex/config.toml")
        self.assertTrue(wait_for(lambda: self.url + "/gateway" in read(config), limit=20), read(config) + self.log())

    @needs("xfce4-panel")
    def test_menu_in_xfce_panel_through_sign_in_switch_sign_out_and_quit(self):
        self.start_desktop("xfce4-panel")
        program = self.start_program()

        # First opening after start: the signed-out menu, every row showing, "Sign In…" plain.
        self.check_signed_out(self.open_menu())
        self.close_menu()

        # First opening after sign-in: header, budget, section, both switches (announced by what
        # they do), Open and Quit.
        self.sign_in(program)
        self.settle("Codex", budget=True)
        rows = self.open_menu()
        self.check_signed_in(rows, "check menu item", CLAUDE, CODEX)
        self.assertEqual([r["name"] for r in rows if r["checked"]], [])

        # Codex switched on from the panel's menu: its file points at the gateway, and the row
        # is checked at the next opening.
        self.click_at(next(r["acc"] for r in rows if r["name"] == CODEX))
        self.codex_on_gateway()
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
        self.check_signed_out(rows)

        # Quit from the panel's menu.
        self.click_at(rows[-1]["acc"])
        self.assertEqual(program.wait(timeout=15), 0, self.log())

    def usage_arrives(self, program, spend):
        """The month's spend changes at the service, which tells the program's event stream;
        returns once the page shows the new budget line (its budget bar describes itself with
        the menu's line), that is once it has sent the program the new summary."""
        admin(self.url, "/admin/usage", {"spendUsd": spend, "limitUsd": 100})
        line = f"{100 - spend}% left"

        def shown():
            bar = self.find(self.application(pid=program.pid), "progress bar", "Monthly limit left")
            return bar is not None and bar.get_description().startswith(line)
        self.assertTrue(wait_for(shown, limit=20), self.log())
        return line

    def closings(self):
        return self.desk.log("menu-calls.log").count('string "closed"')

    def held_until_closed(self, before):
        """Whether the first "closed" from the panel after `before` closings was answered after a
        LayoutUpdated: the change that came while the menu was open went out when it closed."""
        def verdict():
            lines = self.desk.log("menu-calls.log").splitlines()
            closed = [i for i, line in enumerate(lines) if line.strip() == 'string "closed"']
            if len(closed) <= before:
                return None
            call = lines[closed[before] - 2]
            serial = dict(f.split("=", 1) for f in call.replace(";", "").split() if "=" in f)["serial"]
            for line in lines[closed[before]:]:
                if line.startswith("signal") and "member=LayoutUpdated" in line:
                    return "held"
                if line.startswith("method return") and f"reply_serial={serial}" in line.split():
                    return "not held"
            return None
        return wait_for(verdict, limit=10) == "held"

    # ---- lxqt-panel: Qt 5.15 offers its tree to the accessibility registry only now and then,
    # so its menu is driven with the pointer and the keyboard and read from its D-Bus traffic.

    def panel_said(self, event):
        return self.desk.log("menu-calls.log").count(f'string "{event}"')

    def lxqt_key_in_menu(self, *keys):
        """Opens the item's menu as a user does (the right button: lxqt-panel's left click
        activates the item instead) and presses `keys` in it, if any. Qt's keyboard skips the disabled
        rows (header, budget line, section title) and separators."""
        for _attempt in range(3):  # a click that came before the panel drew the item opens nothing
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^LXQt Panel$"],
                                   env=self.desk.env, capture_output=True, text=True).stdout.split()
            self.assertTrue(found, self.desk.log("panel.log"))
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]], env=self.desk.env,
                                 capture_output=True, text=True).stdout
            g = {k: int(v) for k, v in (line.split("=", 1) for line in geo.split() if "=" in line)
                 if k in ("X", "Y", "WIDTH", "HEIGHT")}
            opened = self.panel_said("opened")
            # The status notifier is the panel's only plugin, at its right end, with square buttons.
            subprocess.run(["xdotool", "mousemove", str(g["X"] + g["WIDTH"] - g["HEIGHT"] // 2),
                            str(g["Y"] + g["HEIGHT"] // 2), "click", "3"], env=self.desk.env, check=True)
            if wait_for(lambda: self.panel_said("opened") > opened, limit=5):
                break
        self.assertGreater(self.panel_said("opened"), opened, "the panel's menu did not open")
        time.sleep(0.3)  # the menu maps its window after telling the program
        if keys:
            subprocess.run(["xdotool", "key", "--delay", "100", *keys], env=self.desk.env, check=True)

    def panel_layout(self):
        """The rows of the newest layout the panel was answered with: label (or separator), check
        state and whether a key hint came with it."""
        lines = self.desk.log("menu-calls.log").splitlines()
        me = self.bus.get_unique_name()
        calls = {(h.get("sender"), h.get("serial")) for h in (self.head(l) for l in lines)
                 if h.get("member") == "GetLayout" and me != h.get("sender")}
        start = max(i for i, l in enumerate(lines) if l.startswith("method return") and
                    (self.head(l).get("destination"), self.head(l).get("reply_serial")) in calls)
        body = []
        for line in lines[start + 1:]:
            if line.startswith(("method", "signal", "error")):
                break
            body.append(line)
        return "\n".join(body)

    @staticmethod
    def head(line):
        return dict(f.split("=", 1) for f in line.replace(";", "").split() if "=" in f)

    @needs("lxqt-panel")
    def test_menu_in_lxqt_panel_acts_on_the_rows_shown_while_changes_arrive(self):
        self.start_desktop("lxqt-panel")
        program = self.start_program()
        self.sign_in(program)
        self.settle("Codex", budget=True)
        # To the home screen, whose budget bar tells when the page has seen a change.
        skip = wait_for(lambda: self.find(self.application(pid=program.pid), "push button", "Skip for now"),
                        limit=30)
        self.assertIsNotNone(skip, self.log())
        skip.get_action_iface().do_action(0)
        self.settle("Codex", budget=self.usage_arrives(program, 20))
        held = self.panel_layout()
        self.assertIn('string "Codex"', held)
        self.assertFalse('string "shortcut"' in self.desk.log("menu-calls.log"), "the panel was sent a key hint")

        # The month's usage changes while the menu is open; the Codex row the user chose still
        # switches Codex on (the panel says the menu closed before it sends the click), and the
        # row is checked at the next opening, with the new budget line.
        before = self.panel_said("closed")
        self.lxqt_key_in_menu()
        line = self.usage_arrives(program, 60)
        subprocess.run(["xdotool", "key", "--delay", "100", "Down", "Down", "Return"], env=self.desk.env, check=True)
        self.codex_on_gateway()
        self.assertTrue(self.held_until_closed(before), self.desk.log("menu-calls.log")[-4000:])
        self.assertNotIn("no such menu item", self.desk.log("menu-calls.log"))
        self.assertTrue(wait_for(lambda: self.exported_checked("Codex"), limit=20))
        self.settle("Codex", budget=line)
        self.lxqt_key_in_menu()
        self.settle("Codex", budget=line)
        self.assertTrue(self.exported_checked("Codex"))
        self.assertIn(line, self.panel_layout())
        subprocess.run(["xdotool", "key", "Escape"], env=self.desk.env, check=True)

        # Another change while the menu is open, then Quit (the last row): the program quits.
        before = self.panel_said("closed")
        self.lxqt_key_in_menu()
        self.usage_arrives(program, 70)
        subprocess.run(["xdotool", "key", "Up", "Return"], env=self.desk.env, check=True)
        self.assertEqual(program.wait(timeout=15), 0, self.log())
        self.assertTrue(self.held_until_closed(before))

    def exported_checked(self, label):
        name = self.item_name()
        v = self.bus.call_sync(name, "/MenuBar", MENU, "GetLayout", self.GLib.Variant("(iias)", (0, -1, [])),
                               None, 0, 5000, None)
        _rev, (_id, _props, children) = v.unpack()
        return any(p.get("label") == label and p.get("toggle-state") == 1 for _c, p, _ in children)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        unittest.main(verbosity=2)
    cases = [f"PanelMenu.{n}" for n in unittest.TestLoader().getTestCaseNames(PanelMenu)]
    sys.exit(max(subprocess.call([sys.executable, __file__, case]) for case in cases))
