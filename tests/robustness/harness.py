"""Runs tables of hostile calls in child interpreters, so that a crash fails a test instead of the run.

A table is a list of `Case`s sharing one set-up source. All cases of a table run in
one child, one after another; when the child dies (a signal, an abort), the case it
was running is recorded as crashed with the signal's name and the rest of the table
goes on in a fresh child. Every case must end in a result or an ordinary Python
exception: never a crash, never `SystemError`, never a C++ exception's text.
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
    timeout: float = field(default=120.0)


_CHILD = r"""
import json, sys, traceback
cases = json.loads(sys.stdin.read())
namespace = {"__name__": "__robustness__"}
exec(compile(cases["setup"], "<setup>", "exec"), namespace)
for i, case in enumerate(cases["cases"]):
    print("START", i, flush=True)
    scope = dict(namespace)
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
                   "chain": chain, "check_failed": isinstance(e, AssertionError)}
    print("END", json.dumps(outcome), flush=True)
"""


def _signal_name(code: int) -> str:
    try:
        return signal.Signals(-code).name
    except ValueError:
        return "signal %d" % -code


def run_table(setup: str, cases: list[Case], timeout: float = 600.0) -> dict[int, dict]:
    """Runs every case; returns outcome dicts by case index (crashes included)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS_DIR, env.get("PYTHONPATH", "")) if p)
    env.setdefault("WANDB_MODE", "offline")
    env.setdefault("WANDB_SILENT", "true")
    env.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    outcomes: dict[int, dict] = {}
    start = 0
    while start < len(cases):
        payload = {
            "setup": setup,
            "cases": [{"code": c.code, "check": c.check} for c in cases[start:]],
        }
        proc = subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", _CHILD],
            input=json.dumps(payload),
            capture_output=True,
            text=True,
            env=env,
            timeout=timeout,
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
                "the child interpreter ended with status %d before running case %d:\n%s"
                % (proc.returncode, start + len([k for k in outcomes if k >= start]), proc.stderr[-4000:])
            )
        how = _signal_name(proc.returncode) if proc.returncode < 0 else "exit status %d" % proc.returncode
        outcomes[running] = {"i": running, "crashed": how, "stderr": proc.stderr[-3000:]}
        start = running + 1
    return outcomes


def describe(case: Case, outcome: dict) -> str | None:
    """What is wrong with one outcome, or None."""
    if "crashed" in outcome:
        return "%s: the interpreter died (%s)\n%s" % (case.label, outcome["crashed"], outcome["stderr"])
    if outcome["ok"]:
        if case.raises is not None and case.returns != "ok" and case.raises:
            return "%s: returned, expected one of %s" % (case.label, ", ".join(case.raises))
        return None
    if outcome.get("check_failed") and case.check:
        return "%s: check failed: %s" % (case.label, outcome["message"])
    kind, message = outcome["type"], outcome["message"]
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
    problems = [p for i, c in enumerate(cases) if (p := describe(c, outcomes.get(i, {"crashed": "never ran", "stderr": ""}))) is not None]
    assert not problems, "\n\n".join(problems)
