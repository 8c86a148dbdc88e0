"""Runs tables of hostile calls in child interpreters, so that a crash fails a test instead of the run.

A table is a list of `Case`s sharing one set-up source. All cases of a table run in
one child, one after another; when the child dies (a signal, an abort), the case it
was running is recorded as crashed with the signal's name and the rest of the table
goes on in a fresh child. Every case must end in a result or an ordinary Python
exception: never a crash, never `SystemError`, never a C++ exception's text.

A child may use only so much memory (`child_memory_mb()`): an allocation past that
fails in the child as `MemoryError`, which fails the case, instead of taking the
machine's memory. A case that runs past its `timeout` ends its child with the
tracebacks of its threads, and the table goes on in a fresh child.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

TESTS_DIR = str(Path(__file__).resolve().parents[1])

# Words that show a C++ exception or an internal failure reached the caller.
FOREIGN_TEXTS = ("std::", "bad_cast", "bad_alloc", "internal:", "unknown C++ exception", "nanobind")


@dataclass
class Case:
    """One hostile call: `code` is Python source run after the table's set-up.

    `raises` lists the exception types (names) that may end the case; None allows any
    ordinary exception. `returns` may say "ok" to require that the case returns.
    `check` is optional source run after `code` (in the same namespace) that must not raise.
    """

    label: str
    code: str
    raises: tuple[str, ...] | None = None
    returns: str | None = None
    check: str | None = None
    # Seconds on an ordinary build; scaled by time_scale().
    timeout: float = field(default=120.0)


# Seconds a child may take to import what a table needs and run its set-up.
SETUP_TIMEOUT = 300.0


def under_sanitizer() -> bool:
    """Whether the children run with AddressSanitizer's runtime preloaded."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def time_scale() -> float:
    """The factor on every timeout: AddressSanitizer builds run several times slower,
    and the suite runs in parallel on machines that are busy with other work."""
    scale = os.environ.get("LUMVEX_TEST_TIME_SCALE")
    if scale:
        return float(scale)
    return 4.0 if under_sanitizer() else 1.0


def child_memory_mb() -> int:
    """The most memory a child may take, in MiB (LUMVEX_CHILD_MEMORY_MB overrides).

    On an ordinary build this caps the child's address space: a child that has loaded
    PyTorch or TensorFlow maps about 4 GiB (both: about 5 GiB), most of it never
    touched. Under AddressSanitizer, whose shadow memory takes terabytes of address
    space, it caps the largest single allocation and the child's resident memory
    (a child of the suite keeps under 2 GiB there).
    """
    given = os.environ.get("LUMVEX_CHILD_MEMORY_MB")
    if given:
        return int(given)
    return 6144


def child_env(memory_mb: int | None = None) -> dict[str, str]:
    """The environment of a child: the tests folder importable, quiet frameworks,
    one compute thread per framework, and the memory cap."""
    memory_mb = child_memory_mb() if memory_mb is None else memory_mb
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS_DIR, env.get("PYTHONPATH", "")) if p)
    env.setdefault("WANDB_MODE", "offline")
    env.setdefault("WANDB_SILENT", "true")
    env.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    # Hostile cases need no parallel arithmetic, and many children run at once: a
    # pool of compute threads per framework and child would only fight for the cores.
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "TF_NUM_INTRAOP_THREADS", "TF_NUM_INTEROP_THREADS"):
        env.setdefault(name, "1")
    if under_sanitizer():
        # The sanitizer's allocator refuses a single allocation past the cap (the
        # caller sees MemoryError, as allocator_may_return_null is on) and stops a
        # child whose resident memory passes it, with a report saying so. Its
        # quarantine of freed memory is kept smaller than the default 256 MiB: a
        # use after free that a case provokes comes right after the free.
        options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = ":".join(
            o
            for o in (
                options,
                "allocator_may_return_null=1",
                f"max_allocation_size_mb={memory_mb}",
                f"hard_rss_limit_mb={memory_mb}",
                "quarantine_size_mb=64",
            )
            if o
        )
        env.pop("LUMVEX_CHILD_ADDRESS_SPACE", None)
    else:
        env["LUMVEX_CHILD_ADDRESS_SPACE"] = str(memory_mb << 20)
    return env


_CHILD = r"""
import faulthandler, json, os, sys, traceback
limit = int(os.environ.get("LUMVEX_CHILD_ADDRESS_SPACE") or 0)
if limit:
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
cases = json.loads(sys.stdin.read())
namespace = {"__name__": "__robustness__"}
faulthandler.dump_traceback_later(cases["setup_timeout"], exit=True)
exec(compile(cases["setup"], "<setup>", "exec"), namespace)
faulthandler.cancel_dump_traceback_later()

def out_of_memory(e):
    # Besides the interpreter's own MemoryError, the frameworks' allocators have
    # errors of their own for an allocation that fails.
    return isinstance(e, MemoryError) or type(e).__name__ in ("OutOfMemoryError", "ResourceExhaustedError") \
        or "can't allocate memory" in str(e)

for i, case in enumerate(cases["cases"]):
    print("START", i, flush=True)
    scope = dict(namespace)
    faulthandler.dump_traceback_later(case["timeout"], exit=True)
    try:
        exec(compile(case["code"], "<case %d>" % i, "exec"), scope)
        if case.get("check"):
            exec(compile(case["check"], "<check %d>" % i, "exec"), scope)
        outcome = {"i": i, "ok": True}
    except BaseException as e:  # noqa: BLE001 - every outcome is reported
        chain = []
        x = e
        while x is not None and len(chain) < 8:
            chain.append("%s: %s" % (type(x).__name__, x))
            x = x.__cause__ or x.__context__
        outcome = {"i": i, "ok": False, "type": type(e).__name__, "message": str(e)[:2000],
                   "chain": chain, "check_failed": isinstance(e, AssertionError),
                   "out_of_memory": out_of_memory(e)}
    faulthandler.cancel_dump_traceback_later()
    print("END", json.dumps(outcome), flush=True)
"""


def _signal_name(code: int) -> str:
    try:
        return signal.Signals(-code).name
    except ValueError:
        return "signal %d" % -code


def _how_it_ended(returncode: int, stderr: str, memory_mb: int) -> str:
    if "Timeout (" in stderr and returncode == 1:
        return "timed out"
    if "hard rss limit exhausted" in stderr:
        return "passed the memory limit of %d MiB" % memory_mb
    return _signal_name(returncode) if returncode < 0 else "exit status %d" % returncode


def run_table(setup: str, cases: list[Case], memory_mb: int | None = None) -> dict[int, dict]:
    """Runs every case; returns outcome dicts by case index (crashes and timeouts included)."""
    memory_mb = child_memory_mb() if memory_mb is None else memory_mb
    env = child_env(memory_mb)
    scale = time_scale()
    outcomes: dict[int, dict] = {}
    start = 0
    while start < len(cases):
        payload = {
            "setup": setup,
            "setup_timeout": SETUP_TIMEOUT * scale,
            "cases": [{"code": c.code, "check": c.check, "timeout": c.timeout * scale} for c in cases[start:]],
        }
        # Each case stops itself at its own timeout; this one is only the backstop
        # for a child that cannot even do that.
        backstop = (SETUP_TIMEOUT + sum(c.timeout for c in cases[start:])) * scale + 60
        proc = subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", _CHILD],
            input=json.dumps(payload),
            capture_output=True,
            text=True,
            env=env,
            timeout=backstop,
        )
        running = None
        for line in proc.stdout.splitlines():
            if line.startswith("START "):
                running = start + int(line.split()[1])
            elif line.startswith("END "):
                outcome = json.loads(line[4:])
                outcomes[start + outcome["i"]] = outcome
                running = None
        if proc.returncode == 0 and running is None:
            break
        if running is None:
            # The set-up itself failed, or the child died between cases.
            raise AssertionError(
                "the child interpreter ended (%s) before running case %d:\n%s"
                % (
                    _how_it_ended(proc.returncode, proc.stderr, memory_mb),
                    start + len([k for k in outcomes if k >= start]),
                    proc.stderr[-4000:],
                )
            )
        how = _how_it_ended(proc.returncode, proc.stderr, memory_mb)
        outcomes[running] = {"i": running, "crashed": how, "stderr": proc.stderr[-3000:]}
        start = running + 1
    return outcomes


def describe(case: Case, outcome: dict) -> str | None:
    """What is wrong with one outcome, or None."""
    if "crashed" in outcome:
        if outcome["crashed"] == "timed out":
            return "%s: timed out (%.0f s)\n%s" % (case.label, case.timeout * time_scale(), outcome["stderr"])
        return "%s: the interpreter died (%s)\n%s" % (case.label, outcome["crashed"], outcome["stderr"])
    if outcome["ok"]:
        if case.raises is not None and case.returns != "ok" and case.raises:
            return "%s: returned, expected one of %s" % (case.label, ", ".join(case.raises))
        return None
    if outcome.get("check_failed") and case.check:
        return "%s: check failed: %s" % (case.label, outcome["message"])
    kind, message = outcome["type"], outcome["message"]
    if outcome.get("out_of_memory"):
        return "%s: ran out of memory in its child (%s: %s)" % (case.label, kind, message)
    if case.returns == "ok":
        return "%s: raised %s: %s, expected it to return" % (case.label, kind, message)
    if kind in ("SystemError", "MemoryError") or kind.startswith("Fatal"):
        return "%s: raised %s: %s" % (case.label, kind, message)
    for text in FOREIGN_TEXTS:
        for link in outcome["chain"]:
            if text in link:
                return "%s: a C++ or internal text reached the caller: %s" % (case.label, link)
    if case.raises is not None and kind not in case.raises:
        return "%s: raised %s: %s, expected one of %s" % (case.label, kind, message, ", ".join(case.raises))
    return None


def check_table(setup: str, cases: list[Case]) -> None:
    """Runs the table and fails with every case that crashed or ended wrongly."""
    labels = [c.label for c in cases]
    assert len(set(labels)) == len(labels), "case labels must be unique"
    outcomes = run_table(setup, cases)
    problems = [
        p
        for i, c in enumerate(cases)
        if (p := describe(c, outcomes.get(i, {"crashed": "never ran", "stderr": ""}))) is not None
    ]
    assert not problems, "\n\n".join(problems)
