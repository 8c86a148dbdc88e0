"""What the two saliency benchmarks (bench_saliency.py, PyTorch; bench_keras_saliency.py, Keras) share:
the run configuration, a stand-in run logger that keeps what each level reports, and the lines they
print. No framework is imported here.

Importing it puts the tests folder on the path: the benchmarks time the window-by-window references of
tests/support against the routines.
"""

import argparse
import os
import sys
import tempfile
from types import SimpleNamespace

from helpers.configs import user_config
from helpers.memory import print_row, run_case

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH_DIR), "tests"))


def make_config(max_steps=100, classes=1000, channel_ix=1):
    user = user_config()
    class_list = [str(i) for i in range(classes)]
    vision = SimpleNamespace(
        channel_ix=channel_ix,
        alpha_only=False,
        use_alpha=False,
        class_list=class_list,
        target_classes=[],
        target_class_ix=[],
        max_steps=max_steps,
        project_name="bench",
    )
    return SimpleNamespace(
        user_config=user, vision_config=vision, device="cpu", max_steps=max_steps, class_list=class_list
    )


def recording_logger(record):
    """A run logger class whose reports go to `record(step, input_c, input_a)` and nowhere else."""

    class Recorder:
        def __init__(self, *args):
            pass

        def update(self, *args):
            pass

        def verbose_log(self, step, logits, probs, losses, lrs, input_c, input_a, n_input, orig, final=False):
            record(step, input_c, input_a)

    return Recorder


def print_timing(label, wall, clock, tail=""):
    """One line of the speed table: wall time, the model's calls and images (a clock with `calls`, `images`
    and `seconds`, and `tracing` when the model is compiled), the time spent outside the model (and outside
    the tracing of its graph), then `tail`."""
    tracing = getattr(clock, "tracing", None)
    outside = wall - clock.seconds - (tracing or 0.0)
    traced = "" if tracing is None else f"   graph tracing {tracing:5.2f} s"
    print(
        f"{label:10s} wall {wall:8.2f} s   model calls {clock.calls:5d} ({clock.images} images){traced}   "
        f"outside model calls {outside:6.2f} s = {100 * outside / wall:4.1f} %{tail}"
    )


def print_memory_table(code, cases, threads, bench_dir):
    """The memory table: each case (name, max_depth, label) run by the benchmark's source `code` (a format
    string of bench_dir, case, max_depth and threads) in a fresh process, and what the alternative to
    building a level's copies a batch at a time would hold at 512 x 512."""
    for case, max_depth, label in cases:
        print_row(label, run_case(code.format(bench_dir=bench_dir, case=case, max_depth=max_depth, threads=threads)))
    copies = (4 * 2**6 + 1) ** 2  # 256 cells per side at level 6
    print(
        f"(holding every perturbed copy of the last level at once would take {copies} x 3 MiB = "
        f"{copies * 3 * 512 * 512 * 4 / 2**30:.0f} GiB)"
    )


def argument_parser():
    """The options both benchmarks take: --threads N, --skip-reference, --skip-memory."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--skip-reference", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    return parser


def run_parts(args, speed, memory):
    """The speed part in a scratch folder (a run logger may write there), then the memory part unless
    skipped."""
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        speed()
    if not args.skip_memory:
        memory(args.threads)
