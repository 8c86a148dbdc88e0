"""Benchmark of lumvex.vision.saliency.hierarchical_perturbation.

1. Speed, 224 x 224: torchvision resnet18 (random weights), two target classes, default settings.
   Wall time, model calls and the time spent outside model calls, for the routine and for a plain
   torch implementation of the same algorithm that scores and perturbs one window at a time
   (a full-size upsampled mask per window, one model call per perturbed copy; the one the
   saliency tests check the routine against, tests/support/saliency_reference.py). Also the
   largest difference between the two runs' saliency maps.
2. Memory, 512 x 512: the peak resident memory of a run above the model's own peak (the process
   after one forward pass of the model on the image), each case in a fresh process.

Usage: scripts/dev python benchmarks/bench_saliency.py [--threads N] [--skip-reference] [--skip-memory]
(--threads sets torch's intra-op threads; on a machine shared with other jobs, fewer threads than
cores avoid the contention that makes single-image calls very slow.)
"""

import time

import numpy as np
import torch
from helpers.saliency import (
    BENCH_DIR,
    argument_parser,
    make_config,
    print_memory_table,
    print_timing,
    recording_logger,
    run_parts,
)

# The window-by-window implementation the saliency tests check the routine against.
from support.saliency_reference import reference  # noqa: E402


class ModelClock:
    """Counts the model's calls and the time spent inside them (hooks on the top module)."""

    def __init__(self, model):
        self.calls = 0
        self.images = 0
        self.seconds = 0.0
        self._start = None
        model.register_forward_pre_hook(self._before)
        model.register_forward_hook(self._after)

    def _before(self, module, args):
        self._start = time.perf_counter()

    def _after(self, module, args, output):
        self.seconds += time.perf_counter() - self._start
        self.calls += 1
        self.images += args[0].shape[0]


def speed(skip_reference):
    import torchvision

    from lumvex.vision import saliency

    print("== speed: resnet18 (random weights), 224 x 224, 2 targets, mid-range threshold, noise substrate")
    print(f"torch threads: {torch.get_num_threads()}")
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None).eval()
    image = torch.rand(1, 3, 224, 224)
    mask = np.eye(1000)[[1, 7]]

    clock = ModelClock(model)
    maps = []
    levels = []

    def record(step, input_c, input_a):
        levels.append(step)
        maps.append(input_a[:, -1:])

    saliency.Logger = recording_logger(record)
    saliency.tqdm = lambda iterable: iterable
    torch.manual_seed(1)
    start = time.perf_counter()
    saliency.hierarchical_perturbation(make_config(), model, mask, image)
    wall = time.perf_counter() - start
    print_timing("lumvex:", wall, clock, f"   logged steps {levels}")
    if skip_reference:
        return
    ref_model = torchvision.models.resnet18(weights=None)
    ref_model.load_state_dict(model.state_dict())
    ref_clock = ModelClock(ref_model)
    torch.manual_seed(1)
    start = time.perf_counter()
    logged, _ = reference(make_config(), ref_model, mask, image)
    ref_maps = logged[-1][1]
    ref_wall = time.perf_counter() - start
    print_timing("reference:", ref_wall, ref_clock)
    print(f"speed-up {ref_wall / wall:.2f}x; largest map difference {np.abs(maps[-1] - ref_maps.numpy()).max():.2e}")


MEMORY_CASE = r"""
import json, sys, time
import numpy as np, torch, torchvision
sys.path.insert(0, {bench_dir!r})
from bench_saliency import ModelClock
from helpers.memory import peak_during, status
from helpers.saliency import make_config
from lumvex.vision import saliency


def extra_peak(work):
    # Resident memory at its highest during `work`, above what the process held before it.
    before = status("VmRSS")
    return peak_during(work) - before


case, max_depth, threads = {case!r}, {max_depth!r}, {threads!r}
if threads:
    torch.set_num_threads(threads)
torch.manual_seed(0)
if case == "resnet18":
    model = torchvision.models.resnet18(weights=None).eval()
else:
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 16, 7, stride=4, padding=3), torch.nn.ReLU(),
                                torch.nn.Conv2d(16, 32, 3, stride=2, padding=1), torch.nn.ReLU(),
                                torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(32, 10)).eval()
classes = 1000 if case == "resnet18" else 10
image = torch.rand(1, 3, 512, 512)
with torch.no_grad():
    model(image)  # warm-up: kernels and allocator caches


def forward():
    with torch.no_grad():
        model(image)


own = extra_peak(forward)
clock = ModelClock(model)
saliency.tqdm = lambda iterable: iterable
config = make_config(classes=classes)
timing = {{}}


def run():
    start = time.perf_counter()
    saliency.hierarchical_perturbation(config, model, np.eye(classes)[[1, 7]], image, max_depth=max_depth)
    timing["wall"] = time.perf_counter() - start


extra = extra_peak(run)
print(json.dumps(dict(process_mib=status("VmRSS"), own_mib=own, run_mib=extra, wall=timing["wall"],
                      calls=clock.calls, images=clock.images)))
"""


def memory(threads):
    print("== memory: 512 x 512, peak resident memory of a run above the model's own (fresh process per case)")
    print("   (model's own: the peak of one forward pass of the image above the process's resident size)")
    print_memory_table(
        MEMORY_CASE,
        (
            ("small-cnn", -1, "small CNN, all 6 levels (8 to 256 cells)"),
            ("resnet18", 2, "resnet18, levels 1-2 (8, 16 cells)"),
        ),
        threads,
        BENCH_DIR,
    )


def main():
    args = argument_parser().parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    run_parts(args, lambda: speed(args.skip_reference), memory)


if __name__ == "__main__":
    main()
