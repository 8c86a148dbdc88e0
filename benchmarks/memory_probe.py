"""Resident memory of this process, and its peak while a piece of work runs (Linux, from /proc/self)."""
import re


def status(key):
    """A memory figure of /proc/self/status ("VmRSS", "VmHWM"), in MiB."""
    with open("/proc/self/status") as f:
        return int(re.search(key + r":\s+(\d+)", f.read()).group(1)) / 1024


def peak_during(work):
    """The highest resident memory, in MiB, while `work()` runs."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident size
    work()
    return status("VmHWM")
