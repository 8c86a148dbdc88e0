"""Run recorder host-side work at ImageNet scale: level-4 numbers records, the prototype
result table with its image placement, an isolation fill, and get_table.

Runs in a temporary folder with Weights & Biases replaced by a no-op and remote logging off.
Prints seconds per call (best of a few repeats). The "python loop" figures are a plain
interpreter version of the same record, for comparison.
"""

import os
import tempfile
import time
from types import SimpleNamespace

import numpy as np

import lumvex.common_utils.run_recorder as rr
from lumvex.common_utils.utils import get_labels

N_TARGETS, N_CLASSES, REPEATS = 100, 1000, 3


class NoWandb:
    class Image:
        def __init__(self, *args, **kwargs):
            pass


def config(verbose):
    classes = [f"class {i}" for i in range(N_CLASSES)]
    targets = list(range(0, N_CLASSES, N_CLASSES // N_TARGETS))[:N_TARGETS]
    user = SimpleNamespace(
        verbose=verbose,
        vorn_logging=False,
        vorn_api_key="k-marker",
        vorn_org_slug=None,
        project_name="bench",
        wandb_api_key=None,
        wandb_entity=None,
    )
    vision = SimpleNamespace(
        channel_ix=1,
        use_alpha=False,
        class_list=classes,
        target_classes=[[t] for t in targets],
        target_class_ix=targets,
        project_name="bench",
    )
    return SimpleNamespace(user_config=user, vision_config=vision, class_list=classes), targets


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def python_level4(logits, probs, labels, classes):
    record_l, record_p = {}, {}
    for w, label in enumerate(labels):
        record_l.update({f"target_{label}_output_{classes[c]}": logits[w, c].tolist() for c in range(len(classes))})
        record_p.update({f"target_{label}_output_{classes[c]}": probs[w, c].tolist() for c in range(len(classes))})
    return record_l, record_p


def main():
    os.environ["full_verbosity_key_marker"] = "marker"
    rr.wandb = NoWandb
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        cfg, targets = config(verbose=4)
        mask = np.zeros((N_TARGETS, N_CLASSES))
        mask[np.arange(N_TARGETS), targets] = 1
        logits = rng.random((N_TARGETS, N_CLASSES)).astype(np.float32)
        probs = logits / logits.sum(1, keepdims=True)
        losses = rng.random((1, N_TARGETS)).astype(np.float32)
        lrs = [0.1] * N_TARGETS
        logger = rr.Logger(cfg, mask, [], [], None, None, "prototype")
        logger.logging_fn = lambda s, d, f: None

        print(f"targets {N_TARGETS}, output classes {N_CLASSES} ({N_TARGETS * N_CLASSES} table rows)")
        t = best(lambda: logger.step_log(1, logits, probs, losses, lrs, return_log=True))
        print(f"step_log level 4 (2 x {N_TARGETS * N_CLASSES} per-output entries): {t:.4f} s")
        labels = get_labels([[t] for t in targets], cfg.class_list)
        t = best(lambda: python_level4(logits, probs, labels, cfg.class_list))
        print(f"  same entries, python loop: {t:.4f} s")

        pics = rng.random((N_TARGETS, 3, 8, 8)).astype(np.float32)
        cfg.user_config.verbose = 1
        logger.update(cfg, mask, [], [], None, None, "prototype")
        t = best(lambda: logger.verbose_log(9, logits, probs, None, lrs, pics, pics, pics, logits * 0.5, final=True))
        print(f"final prototype step (table, placement, chart rows JSON, {N_TARGETS} PNGs): {t:.4f} s")
        placed = sum(cell is not None for cell in logger.table[:, 9])
        print(f"  images placed: {placed}")
        t = best(logger.get_table)
        print(f"get_table: {t:.4f} s")

        iso_mask = np.zeros((N_TARGETS, N_CLASSES))
        iso_mask[np.arange(N_TARGETS), (np.array(targets) + 1) % N_CLASSES] = 1
        logger.update(cfg, iso_mask, [], [], [targets[0]], 0, "isolation")
        t = best(lambda: logger.verbose_log(9, logits, probs, None, lrs, pics, pics, pics, logits, final=True))
        print(f"final isolation step (fill of the kept table, {N_TARGETS} PNGs): {t:.4f} s")
        os.chdir("/")


if __name__ == "__main__":
    main()
