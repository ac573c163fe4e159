"""Small helpers the Python GUI tests share."""
import time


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
