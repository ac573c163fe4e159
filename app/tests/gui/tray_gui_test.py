#!/usr/bin/python3
"""The real program's status item under Xvfb, each case on a session bus of its own: the
StatusNotifierItem read and clicked over D-Bus through a small test watcher, the XEmbed icon in a
real tray (trayer), the menu-bar setting, and a login start on a desktop without any tray.

Needs DISPLAY (run under xvfb-run), DUDO_BIN_DIR (the folder with corvanta-dudo); with
DUDO_SCREENSHOTS set, the open XEmbed menu is saved there as tray-menu.png."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import gi
from gi.repository import Gio, GLib

import gui_support
from gui_support import read

HERE = os.path.dirname(os.path.abspath(__file__))
BIN_DIR = os.environ.get("DUDO_BIN_DIR", "")
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

# Signed in, 85% of a $100 budget used, Claude Code and Codex installed, Codex on until switched.
FAKE_ENGINE = r"""#!/bin/sh
echo "$@" >> "$ENGINE_LOG"
me='{"user":{"name":"Test User","email":"t@example.com"},"organization":{"name":"Org"},"monthlyLimitUsd":100}'
case "$1" in
  whoami) if [ -n "$SIGN_IN_GATE" ]; then while [ ! -e "$SIGN_IN_GATE" ]; do sleep 0.05; done; fi
    echo "{\"me\":$me}" ;;
  api-get)
    case "$2" in
      /api/cli/me) echo "{\"body\":$me}" ;;
      *) if [ -n "$USAGE_GATE" ]; then while [ ! -e "$USAGE_GATE" ]; do sleep 0.05; done; fi
        echo '{"body":{"spendUsd":85,"requests":3,"limitUsd":100,"daily":[]}}'
        echo "usage served" >> "$ENGINE_LOG" ;;
    esac ;;
  detect) if [ -e "$ENGINE_LOG.codex-off" ]; then c=false; else c=true; fi
    if [ -e "$ENGINE_LOG.claude-on" ]; then a=true; else a=false; fi
    echo '{"tools":[{"id":"claude","installed":true,"enabled":'$a',"modified":false},{"id":"codex","installed":true,"enabled":'$c',"modified":false}],"desktopApps":[]}' ;;
  agent) if [ "$3" = on ]; then e=true; rm -f "$ENGINE_LOG.$2-off"; : > "$ENGINE_LOG.$2-on"
    else e=false; rm -f "$ENGINE_LOG.$2-on"; : > "$ENGINE_LOG.$2-off"; fi
    echo "{\"status\":{\"id\":\"$2\",\"enabled\":$e}}" ;;
  *) echo '{"error":"failed","message":"unexpected"}' ;;
esac
"""


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = max(a, b), min(a, b)
    return (hi + 0.05) / (lo + 0.05)


def readable_share(argb, panel):
    """Of the icon's visible pixels (alpha-weighted), the share that stands out from a panel of
    the colour `panel` (r, g, b) by at least 3:1, the least contrast asked of graphics."""
    bg = luminance(panel)
    seen = readable = 0.0
    for i in range(0, len(argb), 4):
        a = argb[i] / 255
        if a < 0.05:
            continue
        over = [argb[i + 1 + k] * a + panel[k] * (1 - a) for k in range(3)]
        seen += a
        if contrast(luminance(over), bg) >= 3:
            readable += a
    return readable / seen if seen else 0.0


def ink_bands(x, y, width, height):
    """The horizontal bands of the screen's rectangle that hold ink (pixels away from its
    commonest colour), top to bottom, as (top, bottom, left, right) in the rectangle; the outer
    3 pixels (a menu's border) are left out."""
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    pix = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height)
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    colour = lambda px, py: tuple(data[py * stride + px * n + k] for k in range(3))  # noqa: E731
    counts = {}
    for py in range(0, height, 3):
        for px in range(0, width, 3):
            counts[colour(px, py)] = counts.get(colour(px, py), 0) + 1
    bg = max(counts, key=counts.get)
    bands, band = [], None
    for py in range(3, height - 3):
        xs = [px for px in range(3, width - 3) if sum(abs(a - b) for a, b in zip(colour(px, py), bg)) > 60]
        if xs:
            band = [py, py, min(xs), max(xs)] if band is None else [band[0], py, min(band[2], min(xs)),
                                                                   max(band[3], max(xs))]
        elif band:
            bands.append(tuple(band))
            band = None
    return bands + ([tuple(band)] if band else [])


def wait_for(pred, limit=15.0):
    # Each case here waits 15 s at the most unless it says otherwise.
    return gui_support.wait_for(pred, limit)


class Session:
    """A private session bus, a temporary home and the program copied beside a fake engine."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dudo-tray-")
        self.procs = []
        self.files = []
        self.bus_proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus_proc.stdout.readline().strip()
        self.env = dict(os.environ)
        for k in [k for k in self.env if k.startswith("CORVANTALINK_") or k.startswith("VESKO_")]:
            del self.env[k]
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        self.env.update({"DBUS_SESSION_BUS_ADDRESS": self.address, "HOME": home,
                         "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                         "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                         "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                         "ENGINE_LOG": os.path.join(self.dir, "engine.log")})
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        self.program = os.path.join(bindir, "corvanta-dudo")
        shutil.copy(os.path.join(BIN_DIR, "corvanta-dudo"), self.program)
        engine = os.path.join(bindir, "corvantalink-engine")
        with open(engine, "w") as f:
            f.write(FAKE_ENGINE)
        os.chmod(engine, 0o755)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def settings(self, text):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "ai.corvanta.dudo")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "mac-settings.json"), "w") as f:
            f.write(text)

    def spawn(self, args, log):
        out = open(os.path.join(self.dir, log), "w")
        self.files.append(out)
        p = subprocess.Popen(args, env=self.env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(p)
        return p

    def watcher(self, log, *flags):
        p = self.spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), *flags], log)
        assert wait_for(lambda: "watcher ready" in self.log(log)), self.log(log)
        return p

    def start(self, *args):
        return self.spawn([self.program, *args], "program.log")

    def log(self, name):
        return read(os.path.join(self.dir, name))

    def call(self, name, path, iface, method, params, reply=None):
        v = self.bus.call_sync(name, path, iface, method, params,
                               GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 5000, None)
        return v.unpack() if v is not None else None

    def prop(self, name, prop):
        return self.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (ITEM, prop)))[0]

    def layout(self, name):
        self.call(name, "/MenuBar", MENU, "AboutToShow", GLib.Variant("(i)", (0,)))
        _rev, (_id, _props, children) = self.call(name, "/MenuBar", MENU, "GetLayout",
                                                  GLib.Variant("(iias)", (0, -1, [])))
        return [(cid, props) for cid, props, _ in children]

    def event(self, name, item_id, event_id):
        self.call(name, "/MenuBar", MENU, "Event", GLib.Variant("(isvu)", (item_id, event_id, GLib.Variant("i", 0), 0)))

    def click(self, name, item_id):
        self.event(name, item_id, "clicked")

    def item_names(self):
        names = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                          None)[0]
        return [n for n in names if n.startswith(ITEM)]

    def visible_windows(self, proc, min_width=0):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)],
                             capture_output=True, text=True).stdout.split()
        found = []
        for w in out:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", w], capture_output=True,
                                 text=True).stdout
            values = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            if int(values.get("WIDTH", 0)) >= min_width:
                found.append(values)
        return found

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        self.bus.close_sync(None)
        self.bus_proc.kill()
        self.bus_proc.wait()
        self.bus_proc.stdout.close()
        for f in self.files:
            f.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def shown(children):
    """A layout's rows as a host draws them: label (or separator) and check state."""
    return [(p.get("label", p.get("type")), p.get("toggle-state")) for _cid, p, _ in children]


def pump():
    ctx = GLib.MainContext.default()
    while ctx.iteration(False):
        pass


class QtHost:
    """A host that keeps the menu as libdbusmenu-qt (lxqt-panel, KDE Plasma) does: it reads the
    layout again on every LayoutUpdated, except the one that follows an AboutToShow answered
    true, and tells the menu when it opens ("opened") and closes ("closed"). Its calls and the
    program's signals are handled in the order they arrive."""

    def __init__(self, session, name):
        self.s, self.name = session, name
        self.rows, self.ids = None, {}
        self.skip_next = False
        session.bus.signal_subscribe(None, MENU, "LayoutUpdated", "/MenuBar", None, Gio.DBusSignalFlags.NONE,
                                     self.on_layout_updated)
        self.refresh()

    def on_layout_updated(self, *_args):
        if self.skip_next:
            self.skip_next = False
        else:
            self.refresh()

    def refresh(self):
        self.s.bus.call(self.name, "/MenuBar", MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), None,
                        Gio.DBusCallFlags.NONE, 5000, None, self.on_layout)

    def on_layout(self, bus, res):
        _rev, (_id, _props, children) = bus.call_finish(res).unpack()
        self.rows = shown(children)
        self.ids = {p.get("label"): cid for cid, p, _ in children if "label" in p}

    def open(self):
        self.s.bus.call(self.name, "/MenuBar", MENU, "AboutToShow", GLib.Variant("(i)", (0,)), None,
                        Gio.DBusCallFlags.NONE, 5000, None, self.on_about_to_show)
        self.s.event(self.name, 0, "opened")

    def on_about_to_show(self, bus, res):
        if bus.call_finish(res).unpack()[0]:
            self.skip_next = True
            self.refresh()

    def holds(self, rows):
        """Whether the host comes to hold `rows` (its layout requests answered meanwhile)."""
        return wait_for(lambda: pump() or self.rows == rows, limit=5)


def registered(session, log):
    line = wait_for(lambda: next((l for l in session.log(log).splitlines() if l.startswith("registered ")), None))
    return line.split()[1] if line else None


@unittest.skipUnless(os.environ.get("DISPLAY") and BIN_DIR, "needs an X display and DUDO_BIN_DIR")
class StatusItem(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)

    def test_notifier_item_menu_is_read_and_clicked_over_dbus(self):
        s = self.s
        s.watcher("watcher.log")
        program = s.start()
        name = registered(s, "watcher.log")
        self.assertIsNotNone(name, s.log("program.log"))
        self.assertTrue(s.prop(name, "ItemIsMenu"))
        self.assertEqual(s.prop(name, "Menu"), "/MenuBar")
        self.assertEqual(s.prop(name, "Status"), "Active")
        self.assertEqual(s.prop(name, "ToolTip")[2], "Corvanta Dudo")
        pixmaps = s.prop(name, "IconPixmap")
        self.assertEqual([(w, h) for w, h, _ in pixmaps], [(22, 22), (44, 44)])
        # The mark reads on dark and light panels alike at the size panels draw it.
        for panel in [(0, 0, 0), (0xff, 0xff, 0xff)]:
            share = readable_share(bytes(pixmaps[0][2]), panel)
            print(f"icon 22 px on {panel}: {share:.0%} of its pixels stand out", file=sys.stderr)
            self.assertGreaterEqual(share, 0.7, panel)

        # The page signs in with the fake engine and sends its summary; the menu follows it. The
        # tools may be found before the month's usage is read: wait for the summary holding both.
        def complete(r):
            labels = [p.get("label", "") for _, p in r]
            return r if "Codex" in labels and any(l.startswith("15% left") for l in labels) else None
        rows = wait_for(lambda: complete(s.layout(name)))
        self.assertIsNotNone(rows, s.layout(name))
        shown = [p.get("label", "---" if p.get("type") == "separator" else "?") for _, p in rows]
        self.assertEqual(shown[0], "Corvanta Dudo")
        self.assertTrue(shown[1].startswith("15% left \u00b7 Resets "), shown)
        self.assertEqual(shown[2:], ["---", "Use Corvanta Dudo in", "Claude Code", "Codex", "---",
                                     "Open Corvanta Dudo", "---", "Quit Corvanta Dudo"])
        by_label = {p.get("label"): (i, p) for i, p in rows}
        self.assertTrue(bytes(by_label["Corvanta Dudo"][1]["icon-data"]).startswith(b"\x89PNG"))
        self.assertFalse(by_label["Use Corvanta Dudo in"][1]["enabled"])
        codex_id, codex = by_label["Codex"]
        self.assertEqual((codex["toggle-type"], codex["toggle-state"]), ("checkmark", 1))
        self.assertEqual(by_label["Claude Code"][1]["toggle-state"], 0)
        self.assertEqual(codex["accessible-desc"], "Use Codex with Corvanta Dudo")
        self.assertIn("Use Codex with Corvanta Dudo: on", s.prop(name, "ToolTip")[3])
        # The host owns its open menu and hands us no keys: no row promises one.
        self.assertEqual([p["label"] for _, p in rows if "shortcut" in p], [])

        s.click(name, codex_id)
        self.assertTrue(wait_for(lambda: "agent codex off" in s.log("engine.log")), s.log("engine.log"))

        # The watcher goes (the item moves to the XEmbed side) and a new one comes: the item is
        # registered with it again and serves its menu.
        s.procs[0].kill()
        s.procs[0].wait()
        s.watcher("watcher2.log")
        name = registered(s, "watcher2.log")
        self.assertIsNotNone(name)
        rows = s.layout(name)
        quit_id = next(i for i, p in rows if p.get("label") == "Quit Corvanta Dudo")
        s.click(name, quit_id)
        self.assertEqual(program.wait(timeout=10), 0)

    def test_exported_menu_follows_the_summary_before_any_opening(self):
        s = self.s
        s.watcher("watcher.log")
        gate = os.path.join(s.dir, "signed-in")
        s.env["SIGN_IN_GATE"] = gate  # the session is restored only once the gate is there
        changes = []
        s.bus.signal_subscribe(None, MENU, "LayoutUpdated", "/MenuBar", None, Gio.DBusSignalFlags.NONE,
                               lambda *a: changes.append(a[5].unpack()[0]))
        program = s.start("--autostart")  # the window stays hidden while a tray shows the item
        name = registered(s, "watcher.log")
        self.assertIsNotNone(name, s.log("program.log"))

        def read():
            rev, (_id, _props, children) = s.call(name, "/MenuBar", MENU, "GetLayout",
                                                  GLib.Variant("(iias)", (0, -1, [])))
            return rev, {cid: props for cid, props, _ in children}
        # Read as a host does, without AboutToShow: the signed-out rows, then the signed-in ones
        # once the page's summary arrived.
        first_rev, first = read()
        self.assertIn("Sign In\u2026", [p.get("label") for p in first.values()])
        open(gate, "w").close()
        # The tools may be found before the month's usage is read: wait for the summary with both.
        signed_in = wait_for(lambda: (lambda r: r if any(p.get("label") == "Codex" for p in r[1].values())
                                      and any("% left" in p.get("label", "") for p in r[1].values())
                                      else None)(read()))
        self.assertIsNotNone(signed_in, s.log("program.log"))
        rev, rows = signed_in
        self.assertGreater(rev, first_rev)
        ctx = GLib.MainContext.default()
        self.assertTrue(wait_for(lambda: ctx.iteration(False) or rev in changes), changes)
        # An id a host has seen never names a row with other properties.
        for cid in set(first) & set(rows):
            self.assertEqual(first[cid], rows[cid], cid)
        # Opening finds the layout current.
        self.assertEqual(s.call(name, "/MenuBar", MENU, "AboutToShow", GLib.Variant("(i)", (0,))), (False,))
        self.assertEqual(read(), (rev, rows))

        # A switch from a menu the host says is open: nothing changes the open menu; the change
        # comes when the host says it closed, with new rows.
        codex_id = next(i for i, p in rows.items() if p.get("label") == "Codex")
        s.event(name, 0, "opened")
        s.click(name, codex_id)
        self.assertTrue(wait_for(lambda: "agent codex off" in s.log("engine.log")), s.log("engine.log"))
        self.assertEqual(read(), (rev, rows))
        s.event(name, 0, "closed")
        after = wait_for(lambda: (lambda r: r if any(p.get("label") == "Codex" and p.get("toggle-state") == 0
                                                     for p in r[1].values()) else None)(read()))
        self.assertIsNotNone(after)
        self.assertGreater(after[0], rev)
        for cid in set(rows) & set(after[1]):
            self.assertEqual(rows[cid], after[1][cid], cid)

        # Activate (a host that ignores ItemIsMenu) brings the window forward.
        self.assertEqual(s.visible_windows(program, min_width=300), [])
        s.call(name, "/StatusNotifierItem", ITEM, "Activate", GLib.Variant("(ii)", (0, 0)))
        self.assertTrue(wait_for(lambda: s.visible_windows(program, min_width=300)))

    def exported(self, name):
        _rev, (_id, _props, children) = self.s.call(name, "/MenuBar", MENU, "GetLayout",
                                                    GLib.Variant("(iias)", (0, -1, [])))
        return children

    def test_a_click_after_the_menu_closed_does_what_the_clicked_row_said(self):
        # libdbusmenu-qt's order: "opened", a change arrives while the menu is open, "closed", then
        # "clicked" with the id of the row the user saw.
        s = self.s
        s.watcher("watcher.log")
        usage_gate = os.path.join(s.dir, "usage")
        s.env["USAGE_GATE"] = usage_gate  # the month's usage is read only once the gate is there
        program = s.start("--autostart")
        name = registered(s, "watcher.log")
        self.assertIsNotNone(name, s.log("program.log"))
        self.assertTrue(wait_for(lambda: "Claude Code" in [l for l, _ in shown(self.exported(name))]),
                        s.log("program.log"))
        before = {p.get("label"): cid for cid, p, _ in self.exported(name)}
        s.event(name, 0, "opened")
        open(usage_gate, "w").close()
        self.assertTrue(wait_for(lambda: "usage served" in s.log("engine.log")), s.log("engine.log"))
        time.sleep(1)  # time for the page's summary with the budget to arrive while the menu is open
        s.event(name, 0, "closed")
        self.assertTrue(wait_for(lambda: any("% left" in (l or "") for l, _ in shown(self.exported(name)))))
        self.assertNotIn(before["Claude Code"], [cid for cid, _, _ in self.exported(name)])
        s.click(name, before["Claude Code"])
        self.assertTrue(wait_for(lambda: "agent claude on" in s.log("engine.log")), s.log("engine.log"))
        self.assertTrue(wait_for(lambda: ("Claude Code", 1) in shown(self.exported(name))))

        # A click on Quit after a switch made while the menu was open.
        before = {p.get("label"): cid for cid, p, _ in self.exported(name)}
        s.event(name, 0, "opened")
        s.click(name, before["Codex"])
        self.assertTrue(wait_for(lambda: "agent codex off" in s.log("engine.log")), s.log("engine.log"))
        s.event(name, 0, "closed")
        s.click(name, before["Quit Corvanta Dudo"])
        self.assertEqual(program.wait(timeout=10), 0)

    def test_every_change_reaches_a_host_that_skips_an_update_after_a_true_answer(self):
        s = self.s
        s.watcher("watcher.log")
        s.start("--autostart")
        name = registered(s, "watcher.log")
        self.assertIsNotNone(name, s.log("program.log"))
        self.assertTrue(wait_for(lambda: any("% left" in (l or "") for l, _ in shown(self.exported(name)))
                                 and ("Codex", 1) in shown(self.exported(name))), s.log("program.log"))
        host = QtHost(s, name)
        self.assertTrue(host.holds(shown(self.exported(name))))

        # The menu opened and its "closed" got lost (the panel died with it open, say), with a
        # change held meanwhile: the next opening brings it.
        s.event(name, 0, "opened")
        s.click(name, host.ids["Codex"])
        self.assertTrue(wait_for(lambda: s.log("engine.log").count("agent codex off") == 1))
        host.open()
        self.assertTrue(host.holds(shown(self.exported(name))), (host.rows, shown(self.exported(name))))
        self.assertIn(("Codex", 0), host.rows)
        s.event(name, 0, "closed")

        # Each of the next two changes reaches the host.
        for count, state, word in [(1, 1, "on"), (2, 0, "off")]:
            s.click(name, host.ids["Codex"])
            self.assertTrue(wait_for(lambda: s.log("engine.log").count("agent codex " + word) == count))
            self.assertTrue(wait_for(lambda: ("Codex", state) in shown(self.exported(name))))
            self.assertTrue(host.holds(shown(self.exported(name))), (word, host.rows, shown(self.exported(name))))

        # After another lost "closed", a host that never says "opened" or "closed" (xfce4-panel)
        # opens the menu: from then on, changes go out at once.
        s.event(name, 0, "opened")
        s.call(name, "/MenuBar", MENU, "AboutToShow", GLib.Variant("(i)", (0,)))
        s.click(name, host.ids["Codex"])
        self.assertTrue(wait_for(lambda: ("Codex", 1) in shown(self.exported(name))))

    def test_a_watcher_that_comes_after_the_program_gets_the_item(self):
        s = self.s
        s.start("--autostart")
        self.assertTrue(wait_for(lambda: "whoami" in s.log("engine.log")))
        s.watcher("watcher.log")
        name = registered(s, "watcher.log")
        self.assertIsNotNone(name, s.log("program.log"))
        self.assertEqual(s.prop(name, "ToolTip")[2], "Corvanta Dudo")

    def test_menu_bar_setting_decides_whether_there_is_an_item(self):
        s = self.s
        s.settings('{"menuBar":false,"loginDefaultApplied":true}')
        s.watcher("watcher.log")
        program = s.start()
        self.assertTrue(wait_for(lambda: "whoami" in s.log("engine.log")))
        time.sleep(2)
        self.assertNotIn("registered", s.log("watcher.log"))
        self.assertEqual(s.item_names(), [])
        program.kill()
        program.wait()
        s.settings('{"menuBar":true,"loginDefaultApplied":true}')
        s.start()
        self.assertIsNotNone(registered(s, "watcher.log"))

    def test_login_start_without_any_tray_shows_the_window(self):
        s = self.s
        program = s.start("--autostart")
        self.assertTrue(wait_for(lambda: "shows no tray" in s.log("program.log"), limit=10), s.log("program.log"))
        self.assertTrue(wait_for(lambda: s.visible_windows(program, min_width=300)))
        self.assertEqual(s.log("program.log").count("shows no tray"), 1)

    def test_login_start_with_a_tray_keeps_the_window_hidden(self):
        s = self.s
        s.watcher("watcher.log")
        program = s.start("--autostart")
        self.assertIsNotNone(registered(s, "watcher.log"))
        time.sleep(1.5)
        self.assertEqual(s.visible_windows(program, min_width=300), [])

    def test_xembed_icon_in_a_tray_opens_its_menu(self):
        s = self.s
        s.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                 "--transparent", "true", "--alpha", "0", "--tint", "0x202020"], "trayer.log")
        program = s.start("--autostart")
        icon = wait_for(lambda: [w for w in s.visible_windows(program) if int(w["WIDTH"]) <= 48])
        self.assertTrue(icon, s.log("program.log"))
        x = int(icon[0]["X"]) + int(icon[0]["WIDTH"]) // 2
        y = int(icon[0]["Y"]) + int(icon[0]["HEIGHT"]) // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
        menu = wait_for(lambda: s.visible_windows(program, min_width=280))
        self.assertTrue(menu, "the menu did not open")
        self.assertNotIn("shows no tray", s.log("program.log"))

        # The drawn rows line up with the plain rows' labels, and the budget bar (the one band
        # 4 pixels high) spans the rows' width, to the end of the key hint of the last row.
        def drawn():
            m = s.visible_windows(program, min_width=280)
            if not m:
                return None
            time.sleep(0.3)  # drawn a moment after it maps
            bands = ink_bands(*(int(m[0][k]) for k in ("X", "Y", "WIDTH", "HEIGHT")))
            bands = [b for b in bands if b[1] - b[0] > 1]  # not the separators
            if any(b[1] - b[0] <= 5 for b in bands):
                return bands
            # Opened before the summary with the month's usage came: again.
            subprocess.run(["xdotool", "key", "Escape"], check=True)
            time.sleep(0.3)
            subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
            return None
        bands = wait_for(drawn)
        self.assertIsNotNone(bands, s.log("program.log"))
        header, quit_row = bands[0], bands[-1]
        bar = next(b for b in bands if b[1] - b[0] <= 5)
        self.assertLessEqual(abs(header[2] - quit_row[2]), 4, bands)
        self.assertLessEqual(abs(bar[2] - quit_row[2]), 4, bands)
        self.assertLessEqual(abs(bar[3] - quit_row[3]), 4, bands)
        shots = os.environ.get("DUDO_SCREENSHOTS")
        if shots:
            time.sleep(0.5)
            subprocess.run(["import", "-window", "root", os.path.join(shots, "tray-menu.png")], check=False)
        # The key the menu shows beside Quit works while it is open.
        subprocess.run(["xdotool", "key", "ctrl+q"], check=True)
        self.assertEqual(program.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
