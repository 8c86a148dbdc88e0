"""Benchmark of lumvex.vision.keras_attribution.hierarchical_perturbation.

1. Speed, 224 x 224: Keras MobileNetV2 (weights None), channels last, two target classes, default
   settings. Wall time, model calls and the time spent outside model calls, for the routine and for
   a plain TensorFlow run of the same algorithm that scores and perturbs one window at a time (a
   full-size resized mask per window, one model call per perturbed copy;
   tests/support/keras_saliency_reference.py). Also the largest difference between the two runs'
   saliency maps and blends.
2. Memory, 512 x 512: the peak resident memory of a run above the model's own peak (the process
   after one forward pass of the model on the image), each case in a fresh process.

MobileNetV2 with fresh weights gives logits of the order of 1e-11, far too small to move a saliency
map (1 + credit rounds to 1 in float32); its classifier weights are scaled once so that its logits
on the benchmark image spread over a few units. That changes no cost.

Usage: scripts/dev python benchmarks/bench_keras_saliency.py [--threads N] [--max-depth D]
       [--skip-reference] [--skip-memory]
(--threads sets TensorFlow's intra-op threads; on a machine shared with other jobs, fewer threads
than cores avoid contention. --max-depth limits the levels of the speed runs, -1 for all.)
"""
import os
import time

import numpy as np
from saliency_bench import (BENCH_DIR, argument_parser, make_config, print_memory_table, print_timing,
                            recording_logger, run_parts)


class ModelClock:
    """Counts a model's calls and images and the time spent inside them."""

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


def mobilenet(size):
    """MobileNetV2 with fresh weights and raw logits."""
    import keras

    keras.utils.set_random_seed(0)
    return keras.applications.MobileNetV2(weights=None, input_shape=(size, size, 3), classifier_activation=None)


def spread_logits(model, logits):
    """Scales the classifier so that the logits it gave (`logits`) span a few units."""
    head = model.layers[-1]
    head.kernel.assign(head.kernel * (4.0 / float(np.ptp(np.asarray(logits)))))


def small_cnn(size):
    import keras

    keras.utils.set_random_seed(0)
    inputs = keras.Input((size, size, 3))
    x = keras.layers.Conv2D(16, 7, strides=4, padding="same", activation="relu")(inputs)
    x = keras.layers.Conv2D(32, 3, strides=2, padding="same", activation="relu")(x)
    x = keras.layers.GlobalAveragePooling2D()(x)
    return keras.Model(inputs, keras.layers.Dense(10)(x))


def speed(max_depth, skip_reference):
    import tensorflow as tf

    from lumvex.vision import keras_attribution as ka
    from support import keras_saliency_reference as reference

    print(f"== speed: MobileNetV2 (weights None), 224 x 224 channels last, 2 targets, mid-range threshold, noise "
          f"substrate, max_depth {max_depth}")
    print(f"TensorFlow intra-op threads: {tf.config.threading.get_intra_op_parallelism_threads() or 'default'}")
    image = tf.random.stateless_uniform((1, 224, 224, 3), seed=(0, 1))
    model = mobilenet(224)
    spread_logits(model, model(image))
    mask = np.eye(1000)[[1, 7]]
    config = make_config(channel_ix=3)
    maps = []
    ka.Logger = recording_logger(lambda step, input_c, input_a: maps.append((step, input_a[..., -1], input_c)))
    ka.tqdm = lambda iterable: iterable
    clock = ModelClock(model)
    tf.random.set_seed(1)
    start = time.perf_counter()
    ka.hierarchical_perturbation(config, clock, mask, image, max_depth=max_depth)
    wall = time.perf_counter() - start
    print_timing("lumvex:", wall, clock, f"   logged steps {[m[0] for m in maps]}")
    if skip_reference:
        return
    ref_clock = ModelClock(model)
    tf.random.set_seed(1)
    start = time.perf_counter()
    reports, _ = reference.hierarchical_perturbation(config, ref_clock, mask, image, max_depth=max_depth)
    ref_wall = time.perf_counter() - start
    print_timing("reference:", ref_wall, ref_clock)
    map_diff = max(np.abs(m[1] - r[4][..., -1]).max() for m, r in zip(maps, reports))
    blend_diff = max(np.abs(m[2] - r[3]).max() for m, r in zip(maps, reports))
    print(f"speed-up {ref_wall / wall:.2f}x; largest difference of the maps {map_diff:.2e}, of the blends "
          f"{blend_diff:.2e}; map range of the last level {maps[-1][1].min():.2f} .. {maps[-1][1].max():.2f}")


MEMORY_CASE = r"""
import json, sys, time
import numpy as np
import tensorflow as tf
if {threads!r}:
    tf.config.threading.set_intra_op_parallelism_threads({threads!r})
sys.path.insert(0, {bench_dir!r})
from bench_keras_saliency import mobilenet, small_cnn, spread_logits, ModelClock
from memory_probe import peak_during, status
from saliency_bench import make_config
from lumvex.vision import keras_attribution as ka

case, max_depth = {case!r}, {max_depth!r}
image = tf.random.stateless_uniform((1, 512, 512, 3), seed=(0, 1))
model = mobilenet(512) if case == "mobilenet" else small_cnn(512)
classes = 1000 if case == "mobilenet" else 10
clock = ModelClock(model)
ka.tqdm = lambda iterable: iterable
config = make_config(classes=classes, channel_ix=3)
timing = {{}}


def run():
    start = time.perf_counter()
    ka.hierarchical_perturbation(config, clock, np.eye(classes)[[1, 7]], image, max_depth=max_depth)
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
    print("   (both above the process before any forward pass; the model's own: the peak of one forward pass of the "
          "image)")
    print_memory_table(MEMORY_CASE, (("small-cnn", -1, "small CNN, all 6 levels (8 to 256 cells)"),
                                     ("mobilenet", 2, "MobileNetV2, levels 1-2 (8, 16 cells)")), threads, BENCH_DIR)


def main():
    parser = argument_parser()
    parser.add_argument("--max-depth", type=int, default=-1)
    args = parser.parse_args()
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    import tensorflow as tf

    if args.threads:
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    run_parts(args, lambda: speed(args.max_depth, args.skip_reference), memory)


if __name__ == "__main__":
    main()
