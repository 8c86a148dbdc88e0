"""Time and memory of the Keras `generator` against a plain TensorFlow loop doing the same optimisation.

Both do the same work in a run: a forward pass over the whole starting batch before the steps; at
every step, for every item, the same augmentations, forward pass, objective, gradient tape and Adam
step; a forward pass over the whole batch of final inputs after the steps, returning those inputs
and their scores as numpy arrays. Both passes go through one graph function of the model, kept
across runs on the same model. The plain loop is what a TensorFlow user writes: one `tf.function`
step over the items, each item with its own variable and optimiser. The generator adds what it is
for: the checks of its arguments, keep-best tracking (the probabilities of every step's scores, the
keep test, the kept inputs, scores and losses; its final pass is over the kept inputs, the loop's
over the last ones), loss weighting, reading its configuration at every step and the step logging
(verbosity 0: the image-logging steps only; verbosity 2: numbers every step), through a real Logger
that writes into a temporary folder and sends nothing anywhere. Its progress bar is replaced by a clock that takes
the timestamps the plain loop takes itself.

    python benchmarks/bench_keras_generation.py [--threads N] [--repeats N] [--items N ...] [--runs N]
        [--only cnn|cnn-empty|cnn-graph|cnn-python|mobilenet|memory|growth]

TensorFlow runs with N intra-op threads (default 2). The contenders run interleaved, so that a
busy moment of a shared machine hits each alike, and every figure is a median over the repeats.
--only runs one part (cnn: the three small-CNN cases); --repeats sets the repeats of every part
(default: 5 timed runs of each contender, 3 processes per contender for the peak memory, 2 for
the growth); --items the item counts of every part, one table per count (default: 16 and 64 for
the small CNN, 2 for the others; the small CNN takes 20 steps at 64 items or more, else 60);
--runs the runs of the growth measurement (default 200).
Prints:
  - small CNN, 32 px, 16 items and 60 steps, then 64 items and 20 steps, in three cases: for each contender the
    steady step (the
    median step from step 3 on, pooled over all repeats: the first steps of either hold its
    traces) and its ratio to the plain loop's; the fixed cost of a run (its whole time less its
    steps at the run's own steady pace: set-up, traces, starting and final forward passes, and the
    generator's reports at step 1 and at the end) and its ratio; the traces of a counting
    graph-function transform (one per trace of the step that calls it), where the case has one.
    The cases:
      cnn-empty   no transforms (`transforms=[]`; the plain loop calls the model on the item's
                  variable), where the step's own cost shows most;
      cnn-graph   only graph-function callables (the keras_augment transforms and the counting one);
      cnn-python  the same with one plain Python transform added (a roll by a shift numpy draws at
                  every call), against the loop a TensorFlow user writes around such a transform:
                  for each item the transforms called eagerly under a gradient tape, the model and
                  objective compiled, the items' gradients applied by one graph; the generator takes
                  its first step item after item in Python, which its fixed cost holds;
  - mobilenet: the cnn-graph case on MobileNetV2 (weights None, so nothing is downloaded), 224 px,
    2 items, 16 steps;
  - memory: the peak resident memory above the model (its weights and one forward pass) of each
    contender on MobileNetV2, 224 px, 2 items, 16 steps, in the cnn-graph case, each run in a fresh
    process, 3 processes per contender, interleaved (a run's peak varies by tens of MiB): every
    run's figure, each contender's median and the medians' ratio;
  - growth: the memory growth over repeated runs (small CNN, 2 items, 3 steps), each contender in a
    fresh process: the resident memory per run after a warm-up, as the slope of a line through
    every run's figure, and the graph functions and gc objects the runs leave behind.

The generator is held to these bounds: with 16 items, its steady step at or below 1.10 times the
plain loop's and its fixed cost at or below 1.3 times; with 64 items, its steady step at or below
1.15 times and its fixed cost at or below 1.5 times; on MobileNetV2, its peak memory above the
model (the medians) at or below 1.5 times the plain loop's.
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
import weakref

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
# Steps 1 and 2 hold the traces (and, with a plain Python transform, the generator's first step taken item after
# item), in either contender.
STEADY_FROM = 3
PLAIN = "plain TensorFlow loop"
TIMED_REPEATS = 5
# The small CNN's item counts; a run of many items takes fewer steps (cnn_steps).
CNN_ITEMS = (16, 64)


def cnn_steps(items):
    """The steps of a small-CNN run of `items` items: 20 from 64 items on, else 60."""
    return 20 if items >= 64 else 60


MOBILENET_ITEMS, MOBILENET_STEPS = 2, 16
# The small-CNN cases, by their --only name: the transforms (none, graph functions only, a plain Python one
# added) and the table's title.
CASES = {
    "cnn-empty": ("empty", "small CNN, 32x32x3, no transforms"),
    "cnn-graph": ("graph", "small CNN, 32x32x3, graph-function transforms"),
    "cnn-python": ("python", "small CNN, 32x32x3, one plain Python transform added"),
}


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


def graph_transforms(size, counting):
    """The graph-function transforms: the counting one, then the keras_augment ones."""
    return [tf.function(counting)] + get_transforms("s", size, size, CHANNELS, NO_ALPHA)


def run_generator(model, start, size, classes, steps, verbose, case="graph"):
    """One generator run on the starting batch `start`, with the transforms of `case` ("empty", "graph" or
    "python"); returns the step timestamps, the run's time and the counting transform's calls (None without it)."""
    config = make_config(size, classes, len(start), steps, verbose, "/CPU:0", 3, "tf")
    counting = Counting()
    transforms = [] if case == "empty" else graph_transforms(size, counting)
    if case == "python":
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
    return clock.times, total, None if case == "empty" else counting.calls


# The plain loop's graph function of each model, for its starting and final passes.
FORWARD = weakref.WeakKeyDictionary()


def run_plain(model, start, size, classes, steps, case="graph"):
    """The plain loop's run of `run_generator`, with the same returns."""
    t0 = time.perf_counter()
    model.trainable = False
    # The starting pass over the whole batch, and below the final one, through one graph function of the model kept
    # across runs, as the generator makes them.
    forward = FORWARD.get(model) or FORWARD.setdefault(model, tf.function(model, autograph=False))
    forward(tf.constant(start))
    counting = Counting()
    compiled = [] if case == "empty" else graph_transforms(size, counting)
    rows = [tf.constant(r[None]) for r in targets(len(start), classes, np.float32)]
    items = [tf.Variable(x[None]) for x in start]
    optimisers = [keras.optimizers.Adam(learning_rate=LR) for _ in items]

    if case == "python":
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
    # The final inputs and their scores, as numpy arrays, as the generator returns them.
    final_inputs = tf.concat(items, axis=0)
    final_inputs.numpy()
    forward(final_inputs).numpy()
    return times, time.perf_counter() - t0, None if case == "empty" else counting.calls


def steady(times):
    """The durations of the steps from STEADY_FROM on."""
    return np.diff(times[STEADY_FROM - 1 :])


def fixed_cost(times, total):
    """The run's time beyond its steps at its own steady pace."""
    return total - (len(times) - 1) * float(np.median(steady(times)))


def bench(name, model, size, classes, items, steps, repeats, case="graph"):
    rng = np.random.default_rng(0)
    start = rng.random((items, size, size, 3), dtype=np.float32)
    contenders = {
        PLAIN: lambda: run_plain(model, start, size, classes, steps, case),
        "generator, verbosity 0": lambda: run_generator(model, start, size, classes, steps, 0, case),
        "generator, verbosity 2": lambda: run_generator(model, start, size, classes, steps, 2, case),
    }
    durations = {label: [] for label in contenders}
    fixed = {label: [] for label in contenders}
    traces = {}
    with contextlib.redirect_stderr(io.StringIO()):
        # Warm-up on one item: Keras builds, the first traces of the library's own graph functions.
        run_plain(model, start[:1], size, classes, STEADY_FROM + 1, case)
        run_generator(model, start[:1], size, classes, STEADY_FROM + 1, 0, case)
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
        counted = "-" if traces[label] is None else traces[label]
        print(
            f"  {label:<24} {per_step[label] * 1e3:9.2f} ms {per_step[label] / per_step[PLAIN]:6.3f}"
            f" {setup[label]:9.2f} s {setup[label] / setup[PLAIN]:6.3f} {counted:>7}"
        )


# ---------------------------------------------------------------- peak memory

MEMORY_ITEMS, MEMORY_STEPS, MEMORY_PROCESSES = 2, 16, 3


def memory_child(contender, threads, items):
    """One contender's run on MobileNetV2 in this fresh process; prints its peak above the model, in MiB."""
    sys.path.insert(0, os.path.dirname(SCRIPT))
    from helpers.memory import peak_during, status

    tf.config.threading.set_intra_op_parallelism_threads(threads)
    model = mobilenet()
    start = np.random.default_rng(0).random((items, 224, 224, 3), dtype=np.float32)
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


def memory(threads, repeats, items):
    print(
        f"\nMobileNetV2 (weights None), 224 px, {items} items, {MEMORY_STEPS} steps: peak resident memory "
        f"above the model (weights and one forward pass), each run in a fresh process, {repeats} processes per "
        "contender, interleaved"
    )
    peaks = {"plain": [], "generator": []}
    for _ in range(repeats):
        for contender in peaks:  # interleaved
            peaks[contender].append(
                run_child("--memory-child", contender, "--threads", str(threads), "--items", str(items))[
                    "above_model_mib"
                ]
            )
    plain = float(np.median(peaks["plain"]))
    for contender, values in peaks.items():
        median = float(np.median(values))
        print(
            f"  {contender:<10} {median:8.1f} MiB (runs: {', '.join(f'{v:.0f}' for v in values)})"
            f"   ratio {median / plain:.3f}"
        )


# ---------------------------------------------------------------- growth over repeated runs

GROWTH_ITEMS, GROWTH_STEPS, GROWTH_WARMUP, GROWTH_PROCESSES = 2, 3, 10, 2
GRAPH_TYPES = ("Function", "ConcreteFunction", "AtomicFunction", "FuncGraph", "GraphFunction", "GraphObjective")


def graph_objects():
    return sum(type(o).__name__ in GRAPH_TYPES for o in gc.get_objects())


def growth_child(contender, runs, threads, items):
    """`runs` runs of one contender in this fresh process, after a warm-up; prints the resident memory per run
    (the slope of a least-squares line through each run's figure), the graph functions and gc objects the
    runs leave behind, and the time of a run."""
    sys.path.insert(0, os.path.dirname(SCRIPT))
    from helpers.memory import status

    tf.config.threading.set_intra_op_parallelism_threads(threads)
    model = small_cnn()
    start = np.random.default_rng(0).random((items, 32, 32, 3), dtype=np.float32)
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


def growth(threads, runs, repeats, items):
    print(
        f"\nRepeated runs (small CNN, 32 px, {items} items, {GROWTH_STEPS} steps): {runs} runs after "
        f"{GROWTH_WARMUP} warm-up runs, each contender in a fresh process, {repeats} repeats"
    )
    figures = {"plain": [], "generator": []}
    for _ in range(repeats):
        for contender in figures:  # interleaved
            figures[contender].append(
                run_child(
                    "--growth-child", contender, "--runs", str(runs), "--threads", str(threads), "--items", str(items)
                )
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
    parser.add_argument(
        "--repeats",
        type=int,
        default=None,
        help=f"repeats of every part (default: {TIMED_REPEATS} timed runs of each contender, {MEMORY_PROCESSES} "
        f"processes per contender for the peak memory, {GROWTH_PROCESSES} for the growth)",
    )
    parser.add_argument(
        "--items",
        type=int,
        nargs="+",
        default=None,
        help=f"item counts of every part, one table per count (default: {' and '.join(map(str, CNN_ITEMS))} for the "
        f"small CNN, {MOBILENET_ITEMS} for MobileNetV2, {MEMORY_ITEMS} for the peak memory, {GROWTH_ITEMS} for the "
        "growth)",
    )
    parser.add_argument("--runs", type=int, default=200, help="runs of the growth measurement (default 200)")
    parser.add_argument(
        "--only",
        choices=["cnn", *CASES, "mobilenet", "memory", "growth"],
        default=None,
        help="one part (cnn: the three small-CNN cases)",
    )
    parser.add_argument("--memory-child", choices=["plain", "generator"], help=argparse.SUPPRESS)
    parser.add_argument("--growth-child", choices=["plain", "generator"], help=argparse.SUPPRESS)
    args = parser.parse_args()

    def chosen(part):
        return args.only in (None, part) or (args.only == "cnn" and part in CASES)

    def repeats(default):
        return default if args.repeats is None else args.repeats

    def counts(default):
        return [default] if args.items is None else args.items

    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)  # the Logger's vorn_files/
        if args.memory_child:
            memory_child(args.memory_child, args.threads, counts(MEMORY_ITEMS)[0])
            return
        if args.growth_child:
            growth_child(args.growth_child, args.runs, args.threads, counts(GROWTH_ITEMS)[0])
            return
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)
        print(f"tensorflow {tf.__version__}, keras {keras.__version__}, CPU, {args.threads} intra-op threads")
        if any(chosen(name) for name in CASES):
            model = small_cnn()
            for items in args.items or CNN_ITEMS:
                for name, (case, title) in CASES.items():
                    if chosen(name):
                        bench(title, model, 32, 10, items, cnn_steps(items), repeats(TIMED_REPEATS), case)
        if chosen("mobilenet"):
            model = mobilenet()
            for items in counts(MOBILENET_ITEMS):
                bench(
                    "MobileNetV2 (weights None), 224x224x3, graph-function transforms",
                    model,
                    224,
                    1000,
                    items,
                    MOBILENET_STEPS,
                    repeats(TIMED_REPEATS),
                )
        if chosen("memory"):
            for items in counts(MEMORY_ITEMS):
                memory(args.threads, repeats(MEMORY_PROCESSES), items)
        if chosen("growth"):
            for items in counts(GROWTH_ITEMS):
                growth(args.threads, args.runs, repeats(GROWTH_PROCESSES), items)


if __name__ == "__main__":
    main()
