"""Time and memory of the Keras `generator` against a plain TensorFlow loop doing the same optimisation.

Both optimise the same items with the same work per item and step: the same augmentations,
forward pass, objective, gradient tape and Adam step. The plain loop is what a TensorFlow user
writes: one `tf.function` step over the items, each item with its own variable and optimiser.
The generator adds what it is for: its starting and final passes, its first step taken item after
item, keep-best tracking, loss weighting, reading its configuration at every step, its progress
bar and the step logging (verbosity 0: the image-logging steps only; verbosity 2: numbers every
step), through a real Logger that writes into a temporary folder and sends nothing anywhere.

    python benchmarks/bench_keras_generation.py [--threads N] [--repeats N] [--items N ...]
                                                [--runs N] [--only cnn|mobilenet|memory|growth]

TensorFlow runs with N intra-op threads (default 2). The contenders run interleaved, so that a
busy moment of a shared machine hits each alike, and every figure is a median over the repeats.
Prints:
  - small CNN, 32 px, 16 items, 60 steps, with only graph-function callables (the keras_augment
    transforms): the steady step (the median step from step 3 on, pooled over all repeats: the
    first steps of either hold its traces) and its ratio to the plain loop's; the fixed cost of a
    run (its whole time less its steps at the run's own steady pace: set-up, traces, the
    generator's first step, closing report and final forward pass) and its ratio; the traces of
    a counting graph-function transform (one per trace of the step that calls it);
  - the same with one plain Python transform added to the list (a roll by a shift numpy draws at
    every call), against the loop a TensorFlow user writes around such a transform: for each item the
    transforms called eagerly under a gradient tape, the model and objective compiled, the items'
    gradients applied by one graph;
  - the peak resident memory above the model of each contender on MobileNetV2 (weights None, so
    nothing is downloaded), 224 px, 2 items, 16 steps, each run in a fresh process;
  - the memory growth over repeated runs (small CNN, 2 items, 3 steps), each contender in a fresh
    process: the resident memory per run after a warm-up, as the slope of a line through every
    run's figure, and the graph functions and gc objects the runs leave behind.
"""

import argparse
import contextlib
import gc
import io
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
from helpers.generation import LR, make_config, targets  # noqa: E402

import lumvex.vision.keras_synthesis as synthesis  # noqa: E402
from lumvex.vision.keras_augment import compose, get_transforms  # noqa: E402
from lumvex.vision.keras_criteria import logit_objective  # noqa: E402

SCRIPT = os.path.abspath(__file__)
CHANNELS = np.s_[..., :3]
NO_ALPHA = np.s_[..., 3:]
STEADY_FROM = 3  # steps 1 and 2 hold the traces (and the generator's first step), in either contender
PLAIN = "plain TensorFlow loop"


def small_cnn(size=32, classes=10):
    keras.utils.set_random_seed(0)
    return keras.Sequential(
        [
            keras.Input((size, size, 3)),
            keras.layers.Conv2D(32, 3, padding="same", activation="relu"),
            keras.layers.MaxPooling2D(),
            keras.layers.Conv2D(64, 3, padding="same", activation="relu"),
            keras.layers.MaxPooling2D(),
            keras.layers.Conv2D(64, 3, padding="same", activation="relu"),
            keras.layers.GlobalAveragePooling2D(),
            keras.layers.Dense(classes),
        ]
    )


def mobilenet():
    keras.utils.set_random_seed(0)
    return keras.applications.MobileNetV2(
        weights=None, input_shape=(224, 224, 3), classes=1000, classifier_activation=None
    )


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
    """A transform that counts its Python calls; as a graph function, one per trace of the step calling it."""

    def __init__(self):
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return x


def numpy_roll(x):
    """A plain Python transform: a roll along the width by a shift numpy draws at every call."""
    return tf.roll(x, int(np.random.randint(-2, 3)), axis=2)


def run_generator(model, start, size, classes, steps, verbose, plain_transform=False):
    config = make_config(size, classes, len(start), steps, verbose, "/CPU:0", 3, "tf")
    counting = Counting()
    transforms = [tf.function(counting)] + get_transforms("s", size, size, CHANNELS, NO_ALPHA)
    if plain_transform:
        transforms.append(numpy_roll)
    clock = StepClock()
    synthesis.tqdm = clock
    t0 = time.perf_counter()
    *_, logger = synthesis.generator(
        config,
        model,
        targets(len(start), classes, np.float32),
        start,
        transforms=transforms,
        channel_slice=CHANNELS,
        alpha_slice=NO_ALPHA,
    )
    total = time.perf_counter() - t0
    logger.finish()
    return clock.times, total, counting.calls


def run_plain(model, start, size, classes, steps, plain_transform=False):
    t0 = time.perf_counter()
    model.trainable = False
    counting = Counting()
    compiled = [tf.function(counting)] + get_transforms("s", size, size, CHANNELS, NO_ALPHA)
    rows = [tf.constant(r[None]) for r in targets(len(start), classes, np.float32)]
    items = [tf.Variable(x[None]) for x in start]
    optimisers = [keras.optimizers.Adam(learning_rate=LR) for _ in items]

    if plain_transform:
        # What a TensorFlow user writes around a plain Python transform: for each item the transforms called
        # eagerly under a gradient tape (the graph-function ones run their graphs, the plain one its Python),
        # the model and the objective compiled; the items' gradients applied by one graph.
        transform = compose(compiled + [numpy_roll])

        @tf.function
        def loss_of(x, row):
            return tf.reduce_sum(logit_objective(logits=model(x), target_mask=row))

        @tf.function
        def apply(grads):
            for g, x, optimiser in zip(grads, items, optimisers, strict=True):
                optimiser.apply_gradients([(g, x)])

        def train_step():
            grads = []
            for x, row in zip(items, rows, strict=True):
                with tf.GradientTape() as tape:
                    loss = loss_of(transform(tf.identity(x)), row)
                grads.append(tape.gradient(loss, x))
            apply(grads)

    else:
        transform = compose(compiled)

        @tf.function
        def train_step():
            for x, optimiser, row in zip(items, optimisers, rows, strict=True):
                with tf.GradientTape() as tape:
                    loss = tf.reduce_sum(logit_objective(logits=model(transform(x)), target_mask=row))
                optimiser.apply_gradients([(tape.gradient(loss, x), x)])

    for optimiser, x in zip(optimisers, items, strict=True):
        optimiser.build([x])
    times = []
    for _ in range(steps):
        times.append(time.perf_counter())
        train_step()
    times.append(time.perf_counter())
    return times, time.perf_counter() - t0, counting.calls


def steady(times):
    """The durations of the steps from STEADY_FROM on."""
    return np.diff(times[STEADY_FROM - 1 :])


def fixed_cost(times, total):
    """The run's time beyond its steps at its own steady pace."""
    return total - (len(times) - 1) * float(np.median(steady(times)))


def bench(name, model, size, classes, items, steps, repeats, plain_transform=False):
    rng = np.random.default_rng(0)
    start = rng.random((items, size, size, 3), dtype=np.float32)
    contenders = {
        PLAIN: lambda: run_plain(model, start, size, classes, steps, plain_transform),
        "generator, verbosity 0": lambda: run_generator(model, start, size, classes, steps, 0, plain_transform),
        "generator, verbosity 2": lambda: run_generator(model, start, size, classes, steps, 2, plain_transform),
    }
    durations = {label: [] for label in contenders}
    fixed = {label: [] for label in contenders}
    traces = {}
    with contextlib.redirect_stderr(io.StringIO()):
        # Warm-up on one item: Keras builds, the first traces of the library's own graph functions.
        run_plain(model, start[:1], size, classes, STEADY_FROM + 1, plain_transform)
        run_generator(model, start[:1], size, classes, STEADY_FROM + 1, 0, plain_transform)
        for _ in range(repeats):
            for label, run in contenders.items():
                tf.random.set_seed(0)
                times, total, traces[label] = run()
                durations[label].append(steady(times))
                fixed[label].append(fixed_cost(times, total))
    # The median step over all repeats: a busy moment of the machine moves a mean, hardly a median.
    per_step = {label: float(np.median(np.concatenate(d))) for label, d in durations.items()}
    setup = {label: float(np.median(f)) for label, f in fixed.items()}
    print(f"\n{name}: {items} items, {steps} steps, {repeats} repeats")
    print(f"  {'':<24} {'steady step':>12} {'ratio':>6} {'fixed cost':>11} {'ratio':>6} {'traces':>7}")
    for label in contenders:
        print(
            f"  {label:<24} {per_step[label] * 1e3:9.2f} ms {per_step[label] / per_step[PLAIN]:6.3f}"
            f" {setup[label]:9.2f} s {setup[label] / setup[PLAIN]:6.3f} {traces[label]:7d}"
        )


# ---------------------------------------------------------------- peak memory

MEMORY_ITEMS, MEMORY_STEPS = 2, 16


def memory_child(contender, threads):
    """One contender's run on MobileNetV2 in this fresh process; prints its peak above the model, in MiB."""
    sys.path.insert(0, os.path.dirname(SCRIPT))
    from helpers.memory import peak_during, status

    tf.config.threading.set_intra_op_parallelism_threads(threads)
    model = mobilenet()
    start = np.random.default_rng(0).random((MEMORY_ITEMS, 224, 224, 3), dtype=np.float32)
    # The model's own: its weights and one forward pass, before the run.
    model(start[:1])
    base = status("VmRSS")
    with contextlib.redirect_stderr(io.StringIO()):
        if contender == "plain":
            peak = peak_during(lambda: run_plain(model, start, 224, 1000, MEMORY_STEPS))
        else:
            peak = peak_during(lambda: run_generator(model, start, 224, 1000, MEMORY_STEPS, 0))
    print(json.dumps({"above_model_mib": peak - base, "model_mib": base}))


def child_env():
    # With a fixed mmap threshold every tensor-sized block goes back to the system when it is freed, so the
    # resident figures follow live memory rather than what the allocator happens to keep.
    return dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")


def run_child(*args):
    out = subprocess.run(
        [sys.executable, SCRIPT, *args], capture_output=True, text=True, cwd=os.getcwd(), env=child_env()
    )
    if out.returncode:
        raise SystemExit(out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def memory(threads, repeats):
    print(
        f"\nMobileNetV2 (weights None), 224 px, {MEMORY_ITEMS} items, {MEMORY_STEPS} steps: peak resident memory "
        f"above the model (weights and one forward pass), each run in a fresh process, {repeats} repeats"
    )
    peaks = {"plain": [], "generator": []}
    for _ in range(repeats):
        for contender in peaks:  # interleaved
            peaks[contender].append(
                run_child("--memory-child", contender, "--threads", str(threads))["above_model_mib"]
            )
    plain = float(np.median(peaks["plain"]))
    for contender, values in peaks.items():
        median = float(np.median(values))
        print(
            f"  {contender:<10} {median:8.1f} MiB (runs: {', '.join(f'{v:.0f}' for v in values)})"
            f"   ratio {median / plain:.3f}"
        )


# ---------------------------------------------------------------- growth over repeated runs

GROWTH_ITEMS, GROWTH_STEPS, GROWTH_WARMUP = 2, 3, 10
GRAPH_TYPES = ("Function", "ConcreteFunction", "AtomicFunction", "FuncGraph", "GraphFunction", "GraphObjective")


def graph_objects():
    return sum(type(o).__name__ in GRAPH_TYPES for o in gc.get_objects())


def growth_child(contender, runs, threads):
    """`runs` runs of one contender in this fresh process, after a warm-up; prints the resident memory per run
    (the slope of a least-squares line through each run's figure), the graph functions and gc objects the
    runs leave behind, and the time of a run."""
    sys.path.insert(0, os.path.dirname(SCRIPT))
    from helpers.memory import status

    tf.config.threading.set_intra_op_parallelism_threads(threads)
    model = small_cnn()
    start = np.random.default_rng(0).random((GROWTH_ITEMS, 32, 32, 3), dtype=np.float32)
    if contender == "plain":

        def one():
            run_plain(model, start, 32, 10, GROWTH_STEPS)
    else:

        def one():
            run_generator(model, start, 32, 10, GROWTH_STEPS, 0)

    with contextlib.redirect_stderr(io.StringIO()):
        for _ in range(GROWTH_WARMUP):
            one()
        gc.collect()
        graphs, objects = graph_objects(), len(gc.get_objects())
        rss = []
        t0 = time.perf_counter()
        for _ in range(runs):
            one()
            gc.collect()
            rss.append(status("VmRSS"))
        per_run = (time.perf_counter() - t0) / runs
    slope = float(np.polyfit(np.arange(runs), np.array(rss), 1)[0]) * 1024
    print(
        json.dumps(
            {
                "kib_per_run": slope,
                "graph_functions_left": graph_objects() - graphs,
                "gc_objects_per_run": (len(gc.get_objects()) - objects) / runs,
                "seconds_per_run": per_run,
            }
        )
    )


def growth(threads, runs, repeats):
    print(
        f"\nRepeated runs (small CNN, 32 px, {GROWTH_ITEMS} items, {GROWTH_STEPS} steps): {runs} runs after "
        f"{GROWTH_WARMUP} warm-up runs, each contender in a fresh process, {repeats} repeats"
    )
    figures = {"plain": [], "generator": []}
    for _ in range(repeats):
        for contender in figures:  # interleaved
            figures[contender].append(
                run_child("--growth-child", contender, "--runs", str(runs), "--threads", str(threads))
            )
    for contender, values in figures.items():
        kib = float(np.median([v["kib_per_run"] for v in values]))
        graphs = [v["graph_functions_left"] for v in values]
        objects = float(np.median([v["gc_objects_per_run"] for v in values]))
        seconds = float(np.median([v["seconds_per_run"] for v in values]))
        each = ", ".join(f"{v['kib_per_run']:.0f}" for v in values)
        print(
            f"  {contender:<10} {kib:8.1f} KiB per run (runs: {each})"
            f"   graph functions left after {runs} runs: {graphs}   gc objects per run {objects:.1f}"
            f"   {seconds:.2f} s per run"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2, help="TensorFlow intra-op threads (default 2)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--items", type=int, nargs="+", default=[16], help="items of the small CNN runs")
    parser.add_argument("--runs", type=int, default=200, help="runs of the growth measurement")
    parser.add_argument("--only", choices=["cnn", "mobilenet", "memory", "growth"], default=None)
    parser.add_argument("--memory-child", choices=["plain", "generator"], help=argparse.SUPPRESS)
    parser.add_argument("--growth-child", choices=["plain", "generator"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)  # the Logger's vorn_files/
        if args.memory_child:
            memory_child(args.memory_child, args.threads)
            return
        if args.growth_child:
            growth_child(args.growth_child, args.runs, args.threads)
            return
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)
        print(f"tensorflow {tf.__version__}, keras {keras.__version__}, CPU, {args.threads} intra-op threads")
        if args.only in (None, "cnn"):
            model = small_cnn()
            for items in args.items:
                bench(
                    "small CNN, 32x32x3, graph-function transforms",
                    model,
                    32,
                    10,
                    items=items,
                    steps=60,
                    repeats=args.repeats,
                )
                bench(
                    "small CNN, 32x32x3, one plain Python transform added",
                    model,
                    32,
                    10,
                    items=items,
                    steps=60,
                    repeats=args.repeats,
                    plain_transform=True,
                )
        if args.only in (None, "mobilenet"):
            bench(
                "MobileNetV2 (weights None), 224x224x3", mobilenet(), 224, 1000, items=2, steps=16, repeats=args.repeats
            )
        if args.only in (None, "memory"):
            memory(args.threads, args.repeats)
        if args.only in (None, "growth"):
            growth(args.threads, args.runs, max(1, args.repeats // 2))


if __name__ == "__main__":
    main()
