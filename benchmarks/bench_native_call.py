"""Calling overhead of the native function type: a closure call, positional and keyword binding,
and the making of a closure, each against a Python def doing the same.

For each case: nanoseconds per call (the best of the repeats, loop included) of lumvex and of the
Python def, and their ratio. With --baseline ROOT (the root of another checkout with an in-place
build, e.g. an older commit) the cases run in child interpreters, this build and the baseline taking
turns round by round, and the medians of both builds are printed with their ratio, so that a change
of the native layer can be compared with the build before it under the same machine load.

    scripts/dev python benchmarks/bench_native_call.py [--calls N] [--repeats N]
    scripts/dev python benchmarks/bench_native_call.py --baseline /path/to/other/checkout [--rounds N]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def python_twins():
    def compose(transforms):
        def inner(x):
            if transforms is None:
                return x
            for transform in transforms:
                x = transform(x)
            return x

        return inner

    def simple_warning_format(message, category, filename, lineno, line=None):
        return "\n\nWARNING: " + str(message) + "\n\n"

    return compose, simple_warning_format


def cases(compose, simple_warning_format):
    """(label, function of no arguments making one call)."""
    closure = compose([])
    empty = []
    return [
        ("closure call inner(x)", lambda: closure(1)),
        ("4 positional arguments", lambda: simple_warning_format("m", UserWarning, "f.py", 3)),
        (
            "4 keyword arguments",
            lambda: simple_warning_format(message="m", category=UserWarning, filename="f.py", lineno=3),
        ),
        ("making a closure compose(t)", lambda: compose(empty)),
    ]


def per_call_ns(fn, calls, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, time.perf_counter() - start)
    return 1e9 * best / calls


def measure(calls, repeats, which):
    if which == "lumvex":
        from lumvex.common_utils.console import simple_warning_format
        from lumvex.vision.transforms import compose
    else:
        compose, simple_warning_format = python_twins()
    return {label: per_call_ns(fn, calls, repeats) for label, fn in cases(compose, simple_warning_format)}


def child_run(root, calls, repeats):
    env = dict(os.environ, PYTHONPATH=str(root))
    out = subprocess.run(
        [sys.executable, __file__, "--child", "--calls", str(calls), "--repeats", str(repeats)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--baseline", type=pathlib.Path)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()

    if args.child:
        print(json.dumps(measure(args.calls, args.repeats, "lumvex")))
        return

    if args.baseline is None:
        ours = measure(args.calls, args.repeats, "lumvex")
        theirs = measure(args.calls, args.repeats, "python")
        print(f"best of {args.repeats} x {args.calls} calls, ns per call")
        for label in ours:
            print(
                f"{label:30s} lumvex {ours[label]:7.1f}   Python def {theirs[label]:7.1f}   "
                f"{theirs[label] / ours[label]:5.2f}x the Python def's speed"
            )
        return

    runs = {"this build": [], "baseline": []}
    for i in range(args.rounds):
        order = [("this build", ROOT), ("baseline", args.baseline)]
        if i % 2:
            order.reverse()
        for name, root in order:
            runs[name].append(child_run(root, args.calls, args.repeats))
    print(f"median of {args.rounds} interleaved rounds (best of {args.repeats} x {args.calls} calls each), ns per call")
    for label in runs["this build"][0]:
        new = statistics.median(r[label] for r in runs["this build"])
        old = statistics.median(r[label] for r in runs["baseline"])
        print(f"{label:30s} this build {new:7.1f}   baseline {old:7.1f}   this / baseline {new / old:5.3f}")


if __name__ == "__main__":
    main()
