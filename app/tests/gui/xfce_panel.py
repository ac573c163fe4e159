"""A desktop of its own for a test: Xvfb, a session bus with the accessibility bus, openbox and
xfce4-panel with only its notification-area plugin, configured by the files written here (the
panel reads them through xfconfd, which the bus starts). Everything is started in a process group
of its own and ended by stop()."""
import os
import shutil
import signal
import subprocess

PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="icon-size" type="uint" value="22"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
"""


# A session bus that starts only what the panel and the accessibility tree need: the desktop's
# own would also start GNOME Keyring on the engine's first call, whose prompt nobody answers here.
BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
SERVICES = ["org.xfce.Xfconf.service", "org.a11y.Bus.service"]
SYSTEM_SERVICES = "/usr/share/dbus-1/services"


class Desktop:
    def __init__(self, root, env):
        """`env` is the environment of everything started here (HOME, XDG_* under `root`)."""
        self.root = root
        self.env = dict(env)
        self.procs = []
        self.files = []
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "xfce4/xfconf/xfce-perchannel-xml")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML)
        services = os.path.join(root, "services")
        os.makedirs(services, exist_ok=True)
        for name in SERVICES:
            shutil.copy(os.path.join(SYSTEM_SERVICES, name), services)
        self.bus_conf = os.path.join(root, "session-bus.conf")
        with open(self.bus_conf, "w") as f:
            f.write(BUS_CONF.format(services=services))

    def spawn(self, args, log, env=None):
        out = open(os.path.join(self.root, log), "w")
        self.files.append(out)
        p = subprocess.Popen(args, env=env or self.env, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def log(self, name):
        try:
            with open(os.path.join(self.root, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self):
        # A display of its own: the panel reserves the top of the screen and owns the tray.
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        self.procs.append(xvfb)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        # The bus starts xfconfd and the accessibility bus with this environment.
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.pop("AT_SPI_BUS_ADDRESS", None)
        self.env.pop("NO_AT_BRIDGE", None)
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + self.bus_conf, "--nofork",
                                "--print-address=1"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, start_new_session=True)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        bus.stdout.close()
        a11y = subprocess.run(["dbus-send", "--session", "--print-reply=literal",
                               "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                              env=self.env, capture_output=True, text=True, timeout=20)
        self.env["AT_SPI_BUS_ADDRESS"] = a11y.stdout.strip()
        self.spawn(["openbox", "--sm-disable"], "openbox.log")
        self.panel = self.spawn(["xfce4-panel", "--disable-wm-check"], "panel.log")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            p.wait()
        # What the buses started on our behalf (xfconfd, the accessibility bus and its daemon) is
        # known by the runtime folder in its environment; only those are ended, by pid.
        marker = ("XDG_RUNTIME_DIR=" + self.env["XDG_RUNTIME_DIR"]).encode()
        for pid in [int(p) for p in os.listdir("/proc") if p.isdigit()]:
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for f in self.files:
            f.close()


def available():
    return all(shutil.which(t) for t in ["Xvfb", "dbus-daemon", "dbus-send", "openbox", "xfce4-panel",
                                         "xdotool"]) and all(
        os.path.exists(os.path.join(SYSTEM_SERVICES, n)) for n in SERVICES)
