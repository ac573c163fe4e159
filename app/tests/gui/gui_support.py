"""Small helpers the Python GUI tests share."""
import os
import time
import warnings


def wait_for(pred, limit=20.0, step=0.1):
    """The first true value of `pred` within `limit` seconds, else its last value."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def read(path):
    """The text of the file at `path`, empty when there is none."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def home_env(root, home, extra):
    """The environment of a program with the throw-away home `home` and its runtime folder under
    `root` (made here): the test's own without its CORVANTALINK_, VESKO_ and XDG_ settings, plus
    `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CORVANTALINK_", "VESKO_", "XDG_"))}
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_RUNTIME_DIR": os.path.join(root, "run"), "TMPDIR": root})
    env.update(extra)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return env


def accessibility(desk_env):
    """The accessibility library's Atspi and GLib, reading the tree of the desktop whose
    environment is `desk_env` (the library finds its bus through the environment when first
    used)."""
    for k in ["DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"]:
        os.environ[k] = desk_env[k]
    import gi
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    warnings.filterwarnings("ignore", category=ImportWarning)
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
    return Atspi, GLib
