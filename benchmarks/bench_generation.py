"""Steps per second of `generator` against a plain PyTorch loop doing the same optimisation.

Both optimise the same items with the same work per item and step: the same augmentations,
forward pass, objective, backward pass and Adam step. The generator adds what it is for:
keep-best tracking, loss weighting, its progress bar and the step logging (verbosity 0: the
image-logging steps only; verbosity 2: numbers every step), through a real Logger that writes
into a temporary folder and sends nothing anywhere.

    python benchmarks/bench_generation.py [--threads N] [--repeats N]

Prints, per model, the steps per second of each variant and the overhead ratio (time per step
of the generator / time per step of the plain loop).
"""
import argparse
import contextlib
import io
import os
import tempfile
import time
from types import SimpleNamespace

import numpy as np
import torch
import torchvision

from lumvex.vision.generation import generator
from lumvex.vision.objectives import logit_objective
from lumvex.vision.transforms import compose, get_transforms

CHANNELS = np.s_[:, :3]
NO_ALPHA = np.s_[:, 3:]


class SmallCNN(torch.nn.Module):
    def __init__(self, classes=10):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
            torch.nn.Conv2d(32, 64, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
            torch.nn.Conv2d(64, 64, 3, padding=1), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(1),
        )
        self.classifier = torch.nn.Linear(64, classes)

    def forward(self, x):
        return self.classifier(self.features(x).flatten(1))


def make_config(size, classes, items, steps, verbose):
    user = SimpleNamespace(device="cpu", verbose=verbose, vorn_logging=False, vorn_api_key=None, vorn_org_slug=None,
                           project_name="bench", wandb_api_key=None, wandb_entity=None)
    vision = SimpleNamespace(
        channel_ix=1, alpha_only=False, lr=0.05, isolation_lr=0.05, find_lr_steps=0, min_lr=1e-3, max_lr=1.0,
        find_lr_windows=4, stop_lr_early=False, mode="pt", use_blur=False, input_dim=(size, size), blur_max=0.5,
        blur_min=0.05, max_steps=steps, logit_clamp=False, always_update=False, objective_weight=1.0,
        log_freq=steps, use_alpha=False, target_classes=[[c] for c in range(items)],
        class_list=[f"class {c}" for c in range(classes)], target_class_ix=list(range(items)), project_name="bench")
    return SimpleNamespace(user_config=user, vision_config=vision, class_list=vision.class_list, device="cpu",
                           max_steps=steps)


def targets(items, classes):
    return np.eye(items, classes)


def run_generator(model, start, size, classes, steps, verbose):
    config = make_config(size, classes, len(start), steps, verbose)
    transforms = get_transforms("s", size, size, CHANNELS, NO_ALPHA)
    with contextlib.redirect_stderr(io.StringIO()):  # the progress bar
        t0 = time.perf_counter()
        generator(config, model, targets(len(start), classes), start, transforms=transforms,
                  channel_slice=CHANNELS, alpha_slice=NO_ALPHA)
        return time.perf_counter() - t0


def run_plain(model, start, size, classes, steps):
    model.eval()
    transform = compose(get_transforms("s", size, size, CHANNELS, NO_ALPHA))
    mask = torch.tensor(targets(len(start), classes), dtype=torch.float32)
    t0 = time.perf_counter()
    items = [torch.nn.Parameter(torch.tensor(x).unsqueeze(0)) for x in start]
    optimisers = [torch.optim.Adam([x], lr=0.05) for x in items]
    for _ in range(steps):
        for ix, x in enumerate(items):
            logits = model(transform(x))
            loss = logit_objective(logits=logits, target_mask=mask[ix].unsqueeze(0)).sum()
            optimisers[ix].zero_grad()
            loss.backward()
            optimisers[ix].step()
    return time.perf_counter() - t0


def bench(name, model, size, classes, items, steps, repeats):
    rng = np.random.default_rng(0)
    start = rng.random((items, 3, size, size), dtype=np.float32)
    variants = {
        "plain PyTorch loop": lambda: run_plain(model, start, size, classes, steps),
        "generator, verbosity 0": lambda: run_generator(model, start, size, classes, steps, 0),
        "generator, verbosity 2": lambda: run_generator(model, start, size, classes, steps, 2),
    }
    for run in variants.values():  # warm-up
        run()
    best = {label: float("inf") for label in variants}
    for _ in range(repeats):  # interleaved, so that a busy moment hits every variant alike
        for label, run in variants.items():
            torch.manual_seed(0)
            best[label] = min(best[label], run())
    print(f"\n{name}: {items} items, {steps} steps, best of {repeats}")
    for label, seconds in best.items():
        print(f"  {label:<24} {steps / seconds:9.2f} steps/s")
    plain = best["plain PyTorch loop"]
    for verbose in (0, 2):
        print(f"  overhead ratio, verbosity {verbose}: {best[f'generator, verbosity {verbose}'] / plain:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None, help="torch threads (default: torch's own choice)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, CPU")
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)  # the Logger's vorn_files/
        torch.manual_seed(0)
        bench("small CNN, 3x32x32", SmallCNN(), 32, 10, items=4, steps=60, repeats=args.repeats)
        torch.manual_seed(0)
        resnet = torchvision.models.resnet18(weights=None)
        bench("resnet18 (random weights), 3x224x224", resnet, 224, 1000, items=2, steps=20, repeats=args.repeats)


if __name__ == "__main__":
    main()
