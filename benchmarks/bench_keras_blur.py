"""Benchmark of lumvex.vision.keras_augment.blur: two 1-D passes against one 2-D pass.

The TensorFlow generator blurs its gradient on most steps with a kernel size taken from a
shrinking schedule (for a 224 x 224 input with blur_max 0.5: 111, 63, 35, 19, 11, 5, 3). A Gaussian
table is the outer product of one 1-D profile with itself, so the blur can run as a depthwise pass
down the columns and one along the rows (2 ks weights per pixel) instead of one depthwise pass with
the whole ks x ks table. The module keeps the two-pass form; this script times both, as traced
graph functions on the same batch, and prints the largest difference between their results (which
must stay below 1e-5).

Usage: scripts/dev python benchmarks/bench_keras_blur.py [--batch N] [--size S] [--channels C]
                                                         [--seconds T] [--threads N]
"""

import argparse
import os
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import tensorflow as tf  # noqa: E402

import lumvex.vision.keras_augment as ka  # noqa: E402

SIZES = [2, 3, 5, 11, 19, 35, 63, 111]


@tf.function
def whole_table_blur(x, ks=3, sigma=1.0):
    """The blur as one depthwise convolution with the whole (ks, ks) table."""
    kernel = tf.reshape(ka.gaussian_kernel(ks, sigma), [ks, ks, 1, 1])
    kernel = tf.cast(kernel, dtype=x.dtype)
    kernel = tf.tile(kernel, [1, 1, tf.shape(x)[-1], 1])
    return tf.nn.depthwise_conv2d(x, kernel, strides=[1, 1, 1, 1], padding="SAME")


def per_call(f, x, ks, sigma, seconds):
    f(x, ks, sigma).numpy()  # trace and warm up
    calls, start = 0, time.perf_counter()
    while True:
        f(x, ks, sigma).numpy()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds and calls >= 3:
            return elapsed / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", type=int, default=1)
    parser.add_argument("--size", type=int, default=224)
    parser.add_argument("--channels", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=0.5, help="timing budget per form and size")
    parser.add_argument("--threads", type=int, default=0, help="TensorFlow intra-op threads (0: its default)")
    args = parser.parse_args()
    if args.threads:
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)

    x = tf.random.uniform((args.batch, args.size, args.size, args.channels))
    print("batch %s, float32; seconds per call of each traced graph function" % (tuple(x.shape),))
    print("%5s %12s %12s %8s %12s" % ("ks", "two passes", "whole table", "ratio", "max diff"))
    worst = 0.0
    for ks in SIZES:
        sigma = ks / 6
        diff = float(tf.reduce_max(tf.abs(ka.blur(x, ks, sigma) - whole_table_blur(x, ks, sigma))))
        worst = max(worst, diff)
        two = per_call(ka.blur, x, ks, sigma, args.seconds)
        whole = per_call(whole_table_blur, x, ks, sigma, args.seconds)
        print("%5d %10.2fms %10.2fms %7.1fx %12.2e" % (ks, two * 1e3, whole * 1e3, whole / two, diff))
    print("largest difference %.2e (%s 1e-5)" % (worst, "below" if worst < 1e-5 else "NOT below"))


if __name__ == "__main__":
    main()
