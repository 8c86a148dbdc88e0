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


def run_case(code):
    """Runs benchmark source `code` in a fresh interpreter (in a scratch folder); returns the JSON record it
    prints last: `own_mib`, `run_mib`, `calls`, `images`, `wall`, `process_mib`."""
    import json
    import subprocess
    import sys
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, text=True)
    if out.returncode:
        raise SystemExit(out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def print_row(label, r):
    """One line of a memory table from a `run_case` record."""
    print(
        f"{label:42s} model's own {r['own_mib']:6.0f} MiB   run {r['run_mib']:6.0f} MiB   "
        f"above the model's own {r['run_mib'] - r['own_mib']:6.0f} MiB   "
        f"({r['calls']} model calls, {r['images']} images, {r['wall']:.1f} s; process {r['process_mib']:.0f} MiB)"
    )
