"""Steps per second of the Keras `generator` against a plain TensorFlow loop doing the same optimisation.

Both optimise the same items with the same work per item and step: the same augmentations,
forward pass, objective, gradient tape and Adam step, one item after another. The plain loop is
what a TensorFlow user writes: one `tf.function` step over the items. The generator adds what it
is for: keep-best tracking, loss weighting, its progress bar and the step logging (verbosity 0:
the image-logging steps only; verbosity 2: numbers every step), through a real Logger that writes
into a temporary folder and sends nothing anywhere.

    python benchmarks/bench_keras_generation.py [--repeats N] [--only cnn|mobilenet]

Prints, per model, the steady steps per second of each variant (the median of its steps from step 3
on, over all repeats: the first two steps of either hold its one trace), the overhead ratio (time per
step of the generator / time per step of the plain loop), the shortest whole run (set-up, traces and,
for the generator, its closing report and final forward pass included) and the number of traces.
"""
import argparse
import contextlib
import io
import os
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
from generation_bench import LR, make_config, targets  # noqa: E402

import lumvex.vision.keras_synthesis as synthesis  # noqa: E402
from lumvex.vision.keras_augment import compose, get_transforms  # noqa: E402
from lumvex.vision.keras_criteria import logit_objective  # noqa: E402

CHANNELS = np.s_[..., :3]
NO_ALPHA = np.s_[..., 3:]
STEADY_FROM = 3  # steps 1 and 2 hold the trace, in either variant


def small_cnn(size=32, classes=10):
    keras.utils.set_random_seed(0)
    return keras.Sequential([
        keras.Input((size, size, 3)),
        keras.layers.Conv2D(32, 3, padding="same", activation="relu"), keras.layers.MaxPooling2D(),
        keras.layers.Conv2D(64, 3, padding="same", activation="relu"), keras.layers.MaxPooling2D(),
        keras.layers.Conv2D(64, 3, padding="same", activation="relu"), keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(classes),
    ])


def mobilenet():
    keras.utils.set_random_seed(0)
    return keras.applications.MobileNetV2(weights=None, input_shape=(224, 224, 3), classes=1000,
                                          classifier_activation=None)


class StepClock:
    """The generator's progress bar, replaced: a timestamp as each step starts and when the last ends."""

    def __init__(self):
        self.times = []

    def __call__(self, steps):
        for step in steps:
            self.times.append(time.perf_counter())
            yield step
        self.times.append(time.perf_counter())


class Counting:
    """A transform that counts its Python calls: one per item eagerly at step 1, one per item per trace."""

    def __init__(self):
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return x


def run_generator(model, start, size, classes, steps, verbose):
    config = make_config(size, classes, len(start), steps, verbose, "/CPU:0", 3, "tf")
    counting = Counting()
    transforms = [counting] + get_transforms("s", size, size, CHANNELS, NO_ALPHA)
    clock = StepClock()
    synthesis.tqdm = clock
    t0 = time.perf_counter()
    *_, logger = synthesis.generator(config, model, targets(len(start), classes, np.float32), start,
                                     transforms=transforms, channel_slice=CHANNELS, alpha_slice=NO_ALPHA)
    total = time.perf_counter() - t0
    logger.finish()
    traces = (counting.calls - len(start)) // len(start)
    return clock.times, total, traces


def run_plain(model, start, size, classes, steps):
    model.trainable = False
    transform = compose(get_transforms("s", size, size, CHANNELS, NO_ALPHA))
    rows = [tf.constant(r[None]) for r in targets(len(start), classes, np.float32)]
    times = []
    t0 = time.perf_counter()
    items = [tf.Variable(x[None]) for x in start]
    optimisers = [keras.optimizers.Adam(learning_rate=LR) for _ in items]

    @tf.function
    def train_step():
        for x, optimiser, row in zip(items, optimisers, rows, strict=True):
            with tf.GradientTape() as tape:
                loss = tf.reduce_sum(logit_objective(logits=model(transform(x)), target_mask=row))
            optimiser.apply_gradients([(tape.gradient(loss, x), x)])

    for optimiser, x in zip(optimisers, items, strict=True):
        optimiser.build([x])
    for _ in range(steps):
        times.append(time.perf_counter())
        train_step()
    times.append(time.perf_counter())
    return times, time.perf_counter() - t0, train_step.experimental_get_tracing_count()


def steady(times):
    """The durations of the steps from STEADY_FROM on."""
    return np.diff(times[STEADY_FROM - 1:])


def bench(name, model, size, classes, items, steps, repeats):
    rng = np.random.default_rng(0)
    start = rng.random((items, size, size, 3), dtype=np.float32)
    variants = {
        "plain TensorFlow loop": lambda: run_plain(model, start, size, classes, steps),
        "generator, verbosity 0": lambda: run_generator(model, start, size, classes, steps, 0),
        "generator, verbosity 2": lambda: run_generator(model, start, size, classes, steps, 2),
    }
    durations = {label: [] for label in variants}
    whole = {label: float("inf") for label in variants}
    traces = {}
    with contextlib.redirect_stderr(io.StringIO()):
        for run in variants.values():  # warm-up: Keras builds, first traces of the library's graph functions
            run()
        for _ in range(repeats):  # interleaved, so that a busy moment hits every variant alike
            for label, run in variants.items():
                tf.random.set_seed(0)
                times, total, traces[label] = run()
                durations[label].append(steady(times))
                whole[label] = min(whole[label], total)
    # The median step over all repeats: a busy moment of the machine moves a mean, hardly a median.
    per_step = {label: float(np.median(np.concatenate(d))) for label, d in durations.items()}
    print(f"\n{name}: {items} items, {steps} steps, {repeats} repeats")
    for label in variants:
        print(f"  {label:<24} {1 / per_step[label]:8.2f} steps/s   whole run {whole[label]:6.2f} s   "
              f"traces {traces[label]}")
    plain = per_step["plain TensorFlow loop"]
    for verbose in (0, 2):
        print(f"  overhead ratio, verbosity {verbose}: {per_step[f'generator, verbosity {verbose}'] / plain:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", choices=["cnn", "mobilenet"], default=None)
    args = parser.parse_args()
    print(f"tensorflow {tf.__version__}, keras {keras.__version__}, CPU")
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)  # the Logger's vorn_files/
        if args.only in (None, "cnn"):
            bench("small CNN, 32x32x3", small_cnn(), 32, 10, items=4, steps=60, repeats=args.repeats)
        if args.only in (None, "mobilenet"):
            bench("MobileNetV2 (weights None), 224x224x3", mobilenet(), 224, 1000, items=2, steps=16,
                  repeats=args.repeats)


if __name__ == "__main__":
    main()
