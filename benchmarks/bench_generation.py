"""Time and memory of `generator` against the limit: a plain loop taking gradients for the images only.

The plain loop optimises the same items with the least work a prototype run needs per item and
step: the same augmentations, forward pass, objective, gradient of the loss with respect to the
image alone, Adam step, and, with the blur schedule on, the same `blur` call with the schedule's
kernel sizes. The generator adds what it is for: its starting and final passes, keep-best
tracking, loss weighting, its progress bar and the step logging through a real Logger writing
into a temporary folder (verbosity 0: the image-logging steps only; verbosity 2: numbers every
step) that sends nothing anywhere.

    python benchmarks/bench_generation.py [--threads N] [--repeats N] [--steps-scale X]
        [--only small|resnet|fixed|memory]

Prints, per model and blur setting, the median time per item-step of each variant (runs
interleaved, so that a busy moment on a shared machine hits every variant alike) and the ratio
of the generator's median to the limit's, in the process's CPU time (steadier than wall time
when other work shares the machine) and in wall time; then, in CPU time, the fixed cost of a run
(its set-up, its end, and what its first steps take beyond the steady step) and its steady step
on the small CNN for 1, 4 and 16 items, against a plain per-item loop, beside the time of the two
batched forward passes (starting outputs, final logits) that the generator makes and the loop
does not; then the peak memory of a 4-item resnet18 run of each, measured in fresh child
processes.
"""

import os

# One thread everywhere, numpy's BLAS included (its idle workers would otherwise spin on other
# cores and be counted in the process's CPU time).
for _name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import contextlib
import io
import json
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch
import torchvision
from helpers.generation import BLUR_MAX, BLUR_MIN, LR, make_config, targets

import lumvex.vision.generation as generation
from lumvex.vision.generation import generator
from lumvex.vision.objectives import logit_objective
from lumvex.vision.transforms import blur, compose, get_transforms

SCRIPT = os.path.abspath(__file__)
CHANNELS = np.s_[:, :3]
NO_ALPHA = np.s_[:, 3:]


class SmallCNN(torch.nn.Module):
    def __init__(self, classes=10):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 32, 3, padding=1),
            torch.nn.ReLU(),
            torch.nn.MaxPool2d(2),
            torch.nn.Conv2d(32, 64, 3, padding=1),
            torch.nn.ReLU(),
            torch.nn.MaxPool2d(2),
            torch.nn.Conv2d(64, 64, 3, padding=1),
            torch.nn.ReLU(),
            torch.nn.AdaptiveAvgPool2d(1),
        )
        self.classifier = torch.nn.Linear(64, classes)

    def forward(self, x):
        return self.classifier(self.features(x).flatten(1))


MODELS = {
    "small CNN, 3x32x32": dict(make=lambda: SmallCNN(), size=32, classes=10, items=4, steps=60),
    "resnet18 (random weights), 3x224x224": dict(
        make=lambda: torchvision.models.resnet18(weights=None), size=224, classes=1000, items=2, steps=30
    ),
}


def blur_sizes(size, steps):
    """The generator's kernel size for each step (no probe steps): odd sizes falling geometrically."""
    max_ks = min(size, size * BLUR_MAX)
    min_ks = max(1, size * BLUR_MIN)
    if steps <= 1:
        return [0] * steps
    sizes = np.geomspace(max_ks, min_ks, steps, endpoint=True, dtype=np.int32)
    sizes[sizes % 2 == 0] -= 1
    return list(sizes)


class Clock:
    """CPU time of the process and wall time, from its making to `stop()`."""

    def __init__(self):
        self.cpu, self.wall = time.process_time(), time.perf_counter()

    def stop(self):
        return time.process_time() - self.cpu, time.perf_counter() - self.wall


def call_generator(config, model, start, classes, transforms):
    """The generator over `start`, item c aiming at class c, the colour channels optimised and no alpha."""
    generator(
        config,
        model,
        targets(len(start), classes),
        start,
        transforms=transforms,
        channel_slice=CHANNELS,
        alpha_slice=NO_ALPHA,
    )


def run_generator(model, start, size, classes, steps, use_blur, verbose):
    config = make_config(size, classes, len(start), steps, verbose, "cpu", 1, "pt", use_blur)
    transforms = get_transforms("s", size, size, CHANNELS, NO_ALPHA)
    with contextlib.redirect_stderr(io.StringIO()):  # the progress bar
        clock = Clock()
        call_generator(config, model, start, classes, transforms)
        return clock.stop()


def run_limit(model, start, size, classes, steps, use_blur):
    model.eval()
    transform = compose(get_transforms("s", size, size, CHANNELS, NO_ALPHA))
    mask = torch.tensor(targets(len(start), classes), dtype=torch.float32)
    sizes = blur_sizes(size, steps) if use_blur else [0] * steps
    clock = Clock()
    items = [torch.tensor(x).unsqueeze(0).requires_grad_() for x in start]
    optimisers = [torch.optim.Adam([x], lr=LR) for x in items]
    for ks in sizes:
        for ix, x in enumerate(items):
            logits = model(transform(x))
            loss = logit_objective(logits=logits, target_mask=mask[ix].unsqueeze(0)).sum()
            (grad,) = torch.autograd.grad(loss, [x])
            x.grad = blur(grad, ks=ks, sigma=ks / 6) if ks > 1 else grad
            optimisers[ix].step()
    return clock.stop()


def bench(name, setup, repeats, scale):
    size, classes, items = setup["size"], setup["classes"], setup["items"]
    steps = max(2, round(setup["steps"] * scale))
    torch.manual_seed(0)
    model = setup["make"]()
    start = np.random.default_rng(0).random((items, 3, size, size), dtype=np.float32)
    for use_blur in (False, True):
        variants = {
            "limit: plain loop, image gradients": lambda: run_limit(model, start, size, classes, steps, use_blur),
            "generator, verbosity 0": lambda: run_generator(model, start, size, classes, steps, use_blur, 0),
            "generator, verbosity 2": lambda: run_generator(model, start, size, classes, steps, use_blur, 2),
        }
        times = {label: [] for label in variants}
        for r in range(repeats + 1):  # the first round warms up
            for label, run in variants.items():
                torch.manual_seed(0)
                measured = run()
                if r:
                    times[label].append(measured)
        limit = medians(times["limit: plain loop, image gradients"])
        print(f"\n{name}, blur {'on' if use_blur else 'off'}: {items} items, {steps} steps, median of {repeats}")
        print(f"  {'':<36} {'CPU ms per item-step':>21} {'ratio':>6} {'wall ms':>8} {'ratio':>6}")
        for label, measured in times.items():
            cpu, wall = medians(measured)
            print(
                f"  {label:<36} {cpu / (steps * items) * 1e3:21.2f} {cpu / limit[0]:6.3f}"
                f" {wall / (steps * items) * 1e3:8.2f} {wall / limit[1]:6.3f}"
            )


# The fixed costs are a few milliseconds: they are timed in the process's CPU time, which other work on a
# shared machine moves less than wall time.
now = time.process_time


class StepClock:
    """The generator's progress bar, replaced: a timestamp as each step starts and when the last ends."""

    def __init__(self):
        self.times = []

    def __call__(self, steps):
        for step in steps:
            self.times.append(now())
            yield step
        self.times.append(now())


STEADY_FROM = 3  # the first steps of either variant warm the allocator and the optimiser's state


def fixed_cost(times, total):
    """What a run spends besides its steps: before its first step and after its last; what its first steps
    take beyond the median of the steps from STEADY_FROM on; and that median step."""
    durations = np.diff(times)
    step = statistics.median(durations[STEADY_FROM - 1 :])
    first = sum(durations[: STEADY_FROM - 1]) - (STEADY_FROM - 1) * step
    return total - (times[-1] - times[0]), first, step


def timed_generator(model, start, size, classes, steps):
    """One generator run at verbosity 0, blur off: its step timestamps and its whole time (both from the
    call)."""
    config = make_config(size, classes, len(start), steps, 0, "cpu", 1, "pt")
    transforms = get_transforms("s", size, size, CHANNELS, NO_ALPHA)
    clock, bar = StepClock(), generation.tqdm
    generation.tqdm = clock
    try:
        t0 = now()
        call_generator(config, model, start, classes, transforms)
        return clock.times, now() - t0
    finally:
        generation.tqdm = bar


def timed_plain(model, start, size, classes, steps):
    """The plain per-item loop of run_limit, blur off: its step timestamps and its whole time."""
    t0 = now()
    model.eval()
    transform = compose(get_transforms("s", size, size, CHANNELS, NO_ALPHA))
    mask = torch.tensor(targets(len(start), classes), dtype=torch.float32)
    items = [torch.tensor(x).unsqueeze(0).requires_grad_() for x in start]
    optimisers = [torch.optim.Adam([x], lr=LR) for x in items]
    times = []
    for _ in range(steps):
        times.append(now())
        for ix, x in enumerate(items):
            logits = model(transform(x))
            loss = logit_objective(logits=logits, target_mask=mask[ix].unsqueeze(0)).sum()
            (grad,) = torch.autograd.grad(loss, [x])
            x.grad = grad
            optimisers[ix].step()
    times.append(now())
    return times, now() - t0


def timed_forward(model, start):
    """One forward pass over all the items at once without gradients: what the generator's starting
    outputs and its final logits each cost."""
    with torch.no_grad():
        t0 = now()
        model(torch.tensor(start))
        return now() - t0


def bench_fixed(repeats, steps=60, size=32, classes=16):
    """Fixed costs and steady step of the generator against the plain per-item loop, for 1, 4 and 16 items,
    with the time of the two batched forward passes (starting outputs, final logits) the run is defined
    to make and the plain loop does not."""
    torch.manual_seed(0)
    model = SmallCNN(classes)
    print(
        f"\nsmall CNN, 3x{size}x{size}, {steps} steps, verbosity 0, blur off, CPU time in ms, median of {repeats}:"
        f" outside the steps (set-up and end), the first {STEADY_FROM - 1} steps' excess over the steady step, the"
        f" steady step; and two batched forward passes over the items"
    )
    print(
        f"  {'items':>5} {'outside: plain':>15} {'generator':>10} {'ratio':>6} {'2 passes':>9}"
        f" {'excess: plain':>14} {'generator':>10} {'step: plain':>12} {'generator':>10} {'ratio':>6}"
    )
    for items in (1, 4, 16):
        start = np.random.default_rng(0).random((items, 3, size, size), dtype=np.float32)
        runs = {
            "plain": lambda: timed_plain(model, start, size, classes, steps),
            "generator": lambda: timed_generator(model, start, size, classes, steps),
        }
        measured = {label: [] for label in runs}
        passes = []
        with contextlib.redirect_stderr(io.StringIO()):
            for r in range(repeats + 1):  # the first round warms up
                for label, run in runs.items():
                    torch.manual_seed(0)
                    times, total = run()
                    if r:
                        measured[label].append(fixed_cost(times, total))
                if r:
                    passes.append(2 * timed_forward(model, start))
        outside, excess, step = (
            {label: statistics.median(m[k] for m in ms) for label, ms in measured.items()} for k in range(3)
        )
        print(
            f"  {items:>5} {outside['plain'] * 1e3:15.1f} {outside['generator'] * 1e3:10.1f}"
            f" {outside['generator'] / outside['plain']:6.2f} {statistics.median(passes) * 1e3:9.1f}"
            f" {excess['plain'] * 1e3:14.1f} {excess['generator'] * 1e3:10.1f}"
            f" {step['plain'] * 1e3:12.2f} {step['generator'] * 1e3:10.2f} {step['generator'] / step['plain']:6.3f}"
        )


def medians(measured):
    """The medians of the CPU and the wall times of several runs."""
    return tuple(statistics.median(m[k] for m in measured) for k in (0, 1))


def peak_memory_child(variant, steps):
    """Runs one 4-item resnet18 variant and prints its peak resident memory above the start."""
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None)
    start = np.random.default_rng(0).random((4, 3, 224, 224), dtype=np.float32)
    # Both paths run once on a small image first: the kernels, pools and modules they load
    # are not the run's memory.
    run_limit(model, start[:1, :, :32, :32], 32, 1000, 1, False)
    run_generator(model, start[:1, :, :32, :32], 32, 1000, 2, False, 0)
    before = rss("VmRSS")
    if variant == "limit":
        run_limit(model, start, 224, 1000, steps, False)
    else:
        run_generator(model, start, 224, 1000, steps, False, 0)
    print(json.dumps({"peak": rss("VmHWM") - before}))


def rss(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_memory(threads):
    print("\nresnet18, 4 items, 3 steps: peak resident memory above the start, each in a fresh process")
    peaks = {}
    for variant in ("limit", "generator"):
        # With a fixed mmap threshold every tensor-sized block is handed back to the system when
        # it is freed, so the resident peak follows the peak of live memory rather than what the
        # allocator happens to keep.
        env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
        out = subprocess.run(
            [sys.executable, SCRIPT, "--memory-child", variant, "--threads", str(threads)],
            capture_output=True,
            text=True,
            check=True,
            cwd=os.getcwd(),
            env=env,
        )
        peaks[variant] = json.loads(out.stdout.strip().splitlines()[-1])["peak"]
        print(f"  {variant:<10} {peaks[variant] / 2**20:8.1f} MiB")
    print(f"  ratio {peaks['generator'] / peaks['limit']:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1, help="torch threads (default 1)")
    parser.add_argument("--repeats", type=int, default=6)
    parser.add_argument("--steps-scale", type=float, default=1.0, help="scales every model's step count")
    parser.add_argument("--only", choices=["small", "resnet", "fixed", "memory"], default=None)
    parser.add_argument("--memory-child", choices=["limit", "generator"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)  # the Logger's vorn_files/
        if args.memory_child:
            peak_memory_child(args.memory_child, 3)
            return
        print(f"torch {torch.__version__}, {torch.get_num_threads()} thread(s), CPU")
        for name, setup in MODELS.items():
            if args.only in (None, "small" if "small" in name else "resnet"):
                bench(name, setup, args.repeats, args.steps_scale)
        if args.only in (None, "fixed"):
            bench_fixed(args.repeats)
        if args.only in (None, "memory"):
            peak_memory(args.threads)


if __name__ == "__main__":
    main()
