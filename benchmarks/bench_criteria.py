"""Per-call time of every loss term of lumvex.vision.objectives (PyTorch) and lumvex.vision.keras_criteria
(TensorFlow graph functions, traced before timing), called as the generators call them: with the whole
keyword set, on one item of a 32 x 32 image and 10 classes.

For each term: microseconds per call (the best of the repeats, loop included). With --baseline ROOT
(the root of another checkout with an in-place build, e.g. an older commit) the terms run in child
interpreters, this build and the baseline taking turns round by round, and the medians of both builds
are printed with their ratio, so that a change to the terms can be compared with the build before it
under the same machine load. Each framework runs in an interpreter of its own.

    scripts/dev python benchmarks/bench_criteria.py [--calls N] [--repeats N] [--only torch|keras]
    scripts/dev python benchmarks/bench_criteria.py --baseline /path/to/other/checkout [--rounds N]
"""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
for _name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
FRAMEWORKS = ("torch", "keras")


def torch_terms():
    """(name, term, keywords) of every PyTorch objective, with the generator's keyword set."""
    import numpy as np
    import torch

    import lumvex.vision.objectives as objectives

    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    image = torch.tensor(rng.random((1, 4, 32, 32), dtype=np.float32))
    logits = torch.tensor(rng.standard_normal((1, 10), dtype=np.float32))
    keywords = dict(
        input=image,
        all_inputs=[],
        orig_logits=logits * 0.5,
        all_logits=torch.tensor(rng.standard_normal((4, 10), dtype=np.float32)),
        logits=logits,
        target_mask=torch.eye(10)[[3]],
        alpha_mask=torch.ones((1, 1, 32, 32)),
        alpha=image[:, 3:],
    )
    names = [
        n for n, f in vars(objectives).items() if callable(f) and getattr(f, "__module__", "") == objectives.__name__
    ]
    return [(n, getattr(objectives, n), keywords) for n in names]


def keras_terms():
    """(name, term, keywords) of every Keras term, with the generator's keyword set."""
    import numpy as np
    import tensorflow as tf

    import lumvex.vision.keras_criteria as criteria

    tf.config.threading.set_intra_op_parallelism_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    rng = np.random.default_rng(0)
    image = tf.constant(rng.random((1, 32, 32, 4), dtype=np.float32))
    logits = tf.constant(rng.standard_normal((1, 10), dtype=np.float32))
    keywords = dict(
        input=image,
        all_inputs=[],
        orig_input=image[..., :3],
        orig_logits=logits * 0.5,
        all_logits=tf.constant(rng.standard_normal((4, 10), dtype=np.float32)),
        logits=logits,
        target_mask=tf.one_hot([3], 10),
        alpha_mask=tf.ones((1, 32, 32, 1)),
        alpha=image[..., 3:],
    )
    graph_type = type(criteria.logit_objective)
    names = [n for n, f in vars(criteria).items() if isinstance(f, graph_type)]
    return [(n, getattr(criteria, n), keywords) for n in names]


def per_call_us(term, keywords, calls, repeats):
    term(**keywords)  # warm-up: the trace, caches
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            term(**keywords)
        best = min(best, time.perf_counter() - start)
    return 1e6 * best / calls


def measure(framework, calls, repeats):
    terms = torch_terms() if framework == "torch" else keras_terms()
    return {f"{framework} {name}": per_call_us(term, kw, calls, repeats) for name, term, kw in terms}


def child_run(root, framework, calls, repeats):
    env = dict(os.environ, PYTHONPATH=str(root))
    out = subprocess.run(
        [sys.executable, __file__, "--child", framework, "--calls", str(calls), "--repeats", str(repeats)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=FRAMEWORKS)
    parser.add_argument("--baseline", type=pathlib.Path)
    parser.add_argument("--child", choices=FRAMEWORKS)
    args = parser.parse_args()
    frameworks = [args.only] if args.only else list(FRAMEWORKS)

    if args.child:
        print(json.dumps(measure(args.child, args.calls, args.repeats)))
        return

    if args.baseline is None:
        print(f"best of {args.repeats} x {args.calls} calls, microseconds per call")
        for framework in frameworks:
            for label, us in child_run(ROOT, framework, args.calls, args.repeats).items():
                print(f"{label:40s} {us:8.1f}")
        return

    print(
        f"median of {args.rounds} interleaved rounds (best of {args.repeats} x {args.calls} calls each), "
        "microseconds per call"
    )
    for framework in frameworks:
        runs = {"this build": [], "baseline": []}
        for i in range(args.rounds):
            order = [("this build", ROOT), ("baseline", args.baseline)]
            if i % 2:
                order.reverse()
            for name, root in order:
                runs[name].append(child_run(root, framework, args.calls, args.repeats))
        for label in runs["this build"][0]:
            new = statistics.median(r[label] for r in runs["this build"])
            old = statistics.median(r[label] for r in runs["baseline"])
            print(f"{label:40s} this build {new:8.1f}   baseline {old:8.1f}   this / baseline {new / old:5.3f}")


if __name__ == "__main__":
    main()
