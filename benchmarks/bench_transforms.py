"""Gaussian blur of lumvex.vision.transforms (two one-dimensional passes) against torchvision's
GaussianBlur (one two-dimensional convolution), the blur prototype generation applies to each
step's gradient.

For each case: milliseconds per call (median of the repeats) of both, the ratio, and the
largest difference between their results. The first case is the schedule's largest kernel
at 224 x 224 (ks 111, sigma ks / 6, one item's gradient).

    scripts/dev python benchmarks/bench_transforms.py [--threads N] [--repeats N]
"""

import argparse
import statistics
import time

import torch
import torchvision.transforms as tv

from lumvex.vision.transforms import blur

CASES = [
    ("ks 111, 1 x 3 x 224 x 224", (1, 3, 224, 224), 111),
    ("ks 111, 4 x 3 x 224 x 224", (4, 3, 224, 224), 111),
    ("ks 31, 1 x 3 x 224 x 224", (1, 3, 224, 224), 31),
    ("ks 15, 1 x 3 x 224 x 224", (1, 3, 224, 224), 15),
    ("ks 7, 1 x 3 x 224 x 224", (1, 3, 224, 224), 7),
]


def per_call(fn, repeats):
    fn()  # warm-up: kernels and allocator caches
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return 1000 * statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"torch threads: {torch.get_num_threads()}, median of {args.repeats}")
    for label, shape, ks in CASES:
        x = torch.rand(shape, generator=torch.Generator().manual_seed(0))
        sigma = ks / 6
        reference = tv.GaussianBlur(ks, sigma=sigma)
        ours = per_call(lambda: blur(x, ks, sigma), args.repeats)
        theirs = per_call(lambda: reference(x), args.repeats)
        difference = (blur(x, ks, sigma) - reference(x)).abs().max().item()
        print(
            f"{label:28s} lumvex {ours:8.2f} ms   torchvision {theirs:8.2f} ms   "
            f"{theirs / ours:6.1f}x faster   largest difference {difference:.1e}"
        )


if __name__ == "__main__":
    main()
