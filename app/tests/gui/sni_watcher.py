#!/usr/bin/python3
"""A small org.kde.StatusNotifierWatcher for tests: accepts item registrations, reports a host as
registered (unless --no-host), drops items whose bus name goes away, and prints one line per change:
"registered NAME" / "unregistered NAME"."""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

host = "--no-host" not in sys.argv
items = {}
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def say(text):
    print(text, flush=True)


def vanished(_conn, name):
    if name in items:
        Gio.bus_unwatch_name(items.pop(name))
        bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierItemUnregistered", GLib.Variant("(s)", (name,)))
        say("unregistered " + name)


def call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        name = params.unpack()[0]
        if name.startswith("/"):
            name = sender
        if name not in items:
            items[name] = Gio.bus_watch_name_on_connection(conn, name, Gio.BusNameWatcherFlags.NONE,
                                                           None, vanished)
        say("registered " + name)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
    inv.return_value(None)


def get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", list(items))
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host)
    return GLib.Variant("i", 0)


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get, None)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: say("watcher ready"), lambda *a: say("watcher lost name"))
GLib.MainLoop().run()
