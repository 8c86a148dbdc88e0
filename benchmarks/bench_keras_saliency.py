"""Benchmark of lumvex.vision.keras_attribution.hierarchical_perturbation.

1. Speed, 224 x 224: Keras MobileNetV2 (weights None), given the image channels second through a
   keras.layers.Permute((2, 3, 1)) in front of it, two target classes, default settings. Wall time, model calls and the time spent outside model calls, for the routine and for
   a plain TensorFlow run of the same algorithm that scores and perturbs one window at a time (a
   full-size resized mask per window, one eager model call per perturbed copy;
   tests/support/keras_saliency_reference.py). Also the largest difference between the two runs'
   saliency maps and blends.
2. Peers, 224 x 224, the same model, image and targets: the routine against xplique's `Occlusion` at
   the routine's finest window and stride (at level d the grid has 4 * 2**d cells per side, a window
   covers 2 x 2 cells and moves by one cell: 28 and 14 pixels at level 2 of a 224-pixel image), one
   explanation per target (xplique on the model itself, channels last). The contenders run interleaved in one process, several rounds; the first
   round includes each one's graph tracing. xplique is an optional, benchmark-only dependency
   (benchmarks/requirements.txt): without it this part says so and is skipped.
3. Memory, 512 x 512: the peak resident memory of a run above the model's own peak (the process
   after one forward pass of the model on the image), each case in a fresh process.

The routine calls a Keras model through a graph function it makes with its module's `tf.function`;
the benchmark counts and times those calls by standing in for the module's `tf` (CompiledClock).

MobileNetV2 with fresh weights gives logits of the order of 1e-11, far too small to move a saliency
map (1 + credit rounds to 1 in float32); its classifier weights are scaled once so that its logits
on the benchmark image spread over a few units. That changes no cost.

Usage: scripts/dev python benchmarks/bench_keras_saliency.py [--threads N] [--max-depth D]
       [--rounds R] [--skip-reference] [--skip-peers] [--skip-memory]
(--threads sets TensorFlow's intra-op threads; on a machine shared with other jobs, fewer threads
than cores avoid contention; the figures of the peer comparison are taken with --threads 2.
--max-depth limits the levels of the speed and peer runs, -1 for all.)
"""

import os
import time

import numpy as np
from helpers.saliency import (
    BENCH_DIR,
    argument_parser,
    make_config,
    print_memory_table,
    print_timing,
    recording_logger,
    run_parts,
)


class ModelClock:
    """Counts a model's calls and images and the time spent inside them (a plain callable around the model,
    which the routine calls as it is)."""

    def __init__(self, model):
        self.model = model
        self.calls = 0
        self.images = 0
        self.seconds = 0.0

    @property
    def trainable(self):
        return self.model.trainable

    @trainable.setter
    def trainable(self, value):
        self.model.trainable = value

    def __call__(self, x):
        start = time.perf_counter()
        out = self.model(x)
        self.seconds += time.perf_counter() - start
        self.calls += 1
        self.images += int(x.shape[0])
        return out


class CompiledClock:
    """Stands in for the routine's module `tf`: every graph function made through it is counted and timed when
    called (the routine makes one per Keras model, for its model calls). `calls`, `images` and `seconds` as
    ModelClock's; `tracing`, the time its traces took (the routine asks for them before the first call)."""

    def __init__(self, tf):
        self._tf = tf
        self.reset()

    def reset(self):
        self.calls = 0
        self.images = 0
        self.seconds = 0.0
        self.tracing = 0.0

    def __getattr__(self, name):
        return getattr(self._tf, name)

    def function(self, *args, **kwargs):
        return _Timed(self._tf.function(*args, **kwargs), self)


class _Timed:
    def __init__(self, compiled, clock):
        self._compiled, self._clock = compiled, clock

    def __call__(self, x):
        start = time.perf_counter()
        out = self._compiled(x)
        self._clock.seconds += time.perf_counter() - start
        self._clock.calls += 1
        self._clock.images += int(x.shape[0])
        return out

    def get_concrete_function(self, *args, **kwargs):
        start = time.perf_counter()
        out = self._compiled.get_concrete_function(*args, **kwargs)
        self._clock.tracing += time.perf_counter() - start
        return out

    def __getattr__(self, name):
        return getattr(self._compiled, name)


def channels_second(model, size):
    """`model` (channels-last images) given channels-second ones, as the routine reads them."""
    import keras

    return keras.Sequential([keras.Input((3, size, size)), keras.layers.Permute((2, 3, 1)), model])


def mobilenet(size):
    """MobileNetV2 with fresh weights and raw logits, taking channels-second images."""
    import keras

    keras.utils.set_random_seed(0)
    model = keras.applications.MobileNetV2(weights=None, input_shape=(size, size, 3), classifier_activation=None)
    return channels_second(model, size)


def spread_logits(model, logits):
    """Scales the classifier so that the logits it gave (`logits`) span a few units."""
    head = model.layers[-1].layers[-1]
    head.kernel.assign(head.kernel * (4.0 / float(np.ptp(np.asarray(logits)))))


def small_cnn(size):
    import keras

    keras.utils.set_random_seed(0)
    inputs = keras.Input((size, size, 3))
    x = keras.layers.Conv2D(16, 7, strides=4, padding="same", activation="relu")(inputs)
    x = keras.layers.Conv2D(32, 3, strides=2, padding="same", activation="relu")(x)
    x = keras.layers.GlobalAveragePooling2D()(x)
    return channels_second(keras.Model(inputs, keras.layers.Dense(10)(x)), size)


def speed_case(max_depth):
    """The model, image (channels second), mask and configuration of the speed and peer runs."""
    import tensorflow as tf

    image = tf.random.stateless_uniform((1, 3, 224, 224), seed=(0, 1))
    model = mobilenet(224)
    spread_logits(model, model(image))
    return model, image, np.eye(1000)[[1, 7]], make_config()


def speed(max_depth, skip_reference):
    import tensorflow as tf

    from lumvex.vision import keras_attribution as ka
    from support import keras_saliency_reference as reference

    print(
        f"== speed: MobileNetV2 (weights None), 224 x 224 channels second, 2 targets, mid-range threshold, noise "
        f"substrate, max_depth {max_depth}"
    )
    print(f"TensorFlow intra-op threads: {tf.config.threading.get_intra_op_parallelism_threads() or 'default'}")
    model, image, mask, config = speed_case(max_depth)
    maps = []
    ka.Logger = recording_logger(lambda step, input_c, input_a: maps.append((step, input_a[:, -1], input_c)))
    ka.tqdm = lambda iterable: iterable
    clock = CompiledClock(tf)
    ka.tf = clock
    tf.random.set_seed(1)
    start = time.perf_counter()
    ka.hierarchical_perturbation(config, model, mask, image, max_depth=max_depth)
    wall = time.perf_counter() - start
    ka.tf = tf
    print_timing("lumvex:", wall, clock, f"   logged steps {[m[0] for m in maps]} (graph tracing included)")
    if skip_reference:
        return
    ref_clock = ModelClock(model)
    tf.random.set_seed(1)
    start = time.perf_counter()
    reports, _ = reference.hierarchical_perturbation(config, ref_clock, mask, image, max_depth=max_depth)
    ref_wall = time.perf_counter() - start
    print_timing("reference:", ref_wall, ref_clock)
    map_diff = max(np.abs(m[1] - r[4][:, -1]).max() for m, r in zip(maps, reports, strict=True))
    blend_diff = max(np.abs(m[2] - r[3]).max() for m, r in zip(maps, reports, strict=True))
    print(
        f"speed-up {ref_wall / wall:.2f}x; largest difference of the maps {map_diff:.2e}, of the blends "
        f"{blend_diff:.2e}; map range of the last level {maps[-1][1].min():.2f} .. {maps[-1][1].max():.2f}"
    )


def finest_window(size, max_depth):
    """The window side and stride, in pixels, of the routine's finest level on a square image of `size`."""
    num_cells = int(max(np.ceil(np.log2(size)), 1) / 2)
    base_max_depth = int(np.log2(size / num_cells)) - 1
    depth = base_max_depth if max_depth == -1 or max_depth > base_max_depth else max_depth
    cell = size // (num_cells * 2**depth)
    return 2 * cell, cell


def peers(max_depth, rounds):
    import tensorflow as tf

    from lumvex.vision import keras_attribution as ka

    try:
        from xplique.attributions import Occlusion
    except ImportError as missing:
        print(f"== peers: skipped, xplique is not installed ({missing}); see benchmarks/requirements.txt")
        return
    window, stride = finest_window(224, max_depth)
    print(
        f"== peers: MobileNetV2 (weights None), 224 x 224, 2 targets; lumvex max_depth {max_depth} "
        f"(defaults otherwise: noise substrate, mid-range threshold) against xplique Occlusion, patch {window} "
        f"stride {stride} (its finest window and stride; xplique's defaults otherwise: batch 32, occlusion 0), "
        f"one explanation per target; interleaved, {rounds} rounds, the first with graph tracing"
    )
    print(f"TensorFlow intra-op threads: {tf.config.threading.get_intra_op_parallelism_threads() or 'default'}")
    model, image, mask, config = speed_case(max_depth)
    ka.Logger = recording_logger(lambda step, input_c, input_a: None)
    ka.tqdm = lambda iterable: iterable
    clock = CompiledClock(tf)
    # xplique occludes channels-last images: it explains the model itself (behind the Permute layer).
    occlusion = Occlusion(model.layers[-1], patch_size=window, patch_stride=stride)
    inputs = tf.repeat(tf.transpose(image, (0, 2, 3, 1)), len(mask), axis=0)
    targets = tf.constant(mask, dtype=tf.float32)
    walls = {"lumvex": [], "xplique": []}
    for round_ in range(rounds):
        clock.reset()
        ka.tf = clock
        start = time.perf_counter()
        ka.hierarchical_perturbation(config, model, mask, image, max_depth=max_depth)
        walls["lumvex"].append(time.perf_counter() - start)
        ka.tf = tf
        print_timing(f"lumvex {round_ + 1}:", walls["lumvex"][-1], clock)
        start = time.perf_counter()
        occlusion.explain(inputs, targets)
        walls["xplique"].append(time.perf_counter() - start)
        print(
            f"xplique {round_ + 1}: wall {walls['xplique'][-1]:8.2f} s   model images "
            f"{len(mask) * ((224 - window) // stride + 1) ** 2 + len(mask)}"
        )
    later = slice(1, None) if rounds > 1 else slice(None)
    lumvex, xplique = (float(np.median(walls[k][later])) for k in ("lumvex", "xplique"))
    print(
        f"median wall{' after the first round' if rounds > 1 else ''}: lumvex {lumvex:.2f} s, xplique "
        f"{xplique:.2f} s: lumvex / xplique = {lumvex / xplique:.2f}; first round (with tracing): "
        f"{walls['lumvex'][0] / walls['xplique'][0]:.2f}"
    )


MEMORY_CASE = r"""
import json, sys, time
import numpy as np
import tensorflow as tf
if {threads!r}:
    tf.config.threading.set_intra_op_parallelism_threads({threads!r})
sys.path.insert(0, {bench_dir!r})
from bench_keras_saliency import mobilenet, small_cnn, spread_logits, CompiledClock
from helpers.memory import peak_during, status
from helpers.saliency import make_config
from lumvex.vision import keras_attribution as ka

case, max_depth = {case!r}, {max_depth!r}
image = tf.random.stateless_uniform((1, 3, 512, 512), seed=(0, 1))
model = mobilenet(512) if case == "mobilenet" else small_cnn(512)
classes = 1000 if case == "mobilenet" else 10
clock = CompiledClock(tf)
ka.tf = clock
ka.tqdm = lambda iterable: iterable
config = make_config(classes=classes)
timing = {{}}


def run():
    start = time.perf_counter()
    ka.hierarchical_perturbation(config, model, np.eye(classes)[[1, 7]], image, max_depth=max_depth)
    timing["wall"] = time.perf_counter() - start


# Both peaks above the same base: the process before the model's first forward pass of the image.
# (The framework keeps much of what a pass allocated, so a second pass would show no peak of its own.)
base = status("VmRSS")
logits = []
own = peak_during(lambda: logits.append(model(image))) - base
if case == "mobilenet":
    spread_logits(model, logits[0])
extra = peak_during(run) - base
print(json.dumps(dict(process_mib=status("VmRSS"), own_mib=own, run_mib=extra, wall=timing["wall"],
                      calls=clock.calls, images=clock.images)))
"""


def memory(threads):
    print("== memory: 512 x 512, peak resident memory of a run above the model's own (fresh process per case)")
    print(
        "   (both above the process before any forward pass; the model's own: the peak of one forward pass of the "
        "image)"
    )
    print_memory_table(
        MEMORY_CASE,
        (
            ("small-cnn", -1, "small CNN, all 6 levels (8 to 256 cells)"),
            ("mobilenet", 2, "MobileNetV2, levels 1-2 (8, 16 cells)"),
        ),
        threads,
        BENCH_DIR,
    )


def main():
    parser = argument_parser()
    parser.add_argument("--max-depth", type=int, default=-1)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip-peers", action="store_true")
    args = parser.parse_args()
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    import tensorflow as tf

    if args.threads:
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)

    def speed_and_peers():
        speed(args.max_depth, args.skip_reference)
        if not args.skip_peers:
            peers(args.max_depth, args.rounds)

    run_parts(args, speed_and_peers, memory)


if __name__ == "__main__":
    main()
