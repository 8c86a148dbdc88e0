"""Load test of the remote job-events client.

10,000 steps, each with a numbers record and one image file, are logged from several caller
threads through one client, against the loopback job service (tests/support/job_server.py)
running in a child process. The service refuses (400) every batch that holds a payload of one
of a few "refused" steps (one in 500), and answers one other batch in ten with 503, which the
retry policy repeats. Afterwards the script checks that every other step's entries arrived in an
accepted batch exactly once, that the refused steps were dropped and named in the error lines,
that every entry's file key names an upload whose bytes are those of the file logged, and that
one `finish` closed the job; it prints what `log` cost the callers.

`log` is timed on the calling thread twice: wall time, which includes waiting for the interpreter
lock while the client's worker threads run the HTTP library, and the calling thread's CPU time.
By default the callers log in a tight loop (a stress far above what the loopback service takes);
--pace-ms P pauses P ms between a caller's steps, as a model step that releases the lock would.

Run: scripts/dev python benchmarks/bench_job_reporter.py [--steps N] [--threads T] [--pace-ms P]
"""

import argparse
import hashlib
import logging
import multiprocessing as mp
import os
import pathlib
import re
import statistics
import sys
import tempfile
import threading
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")


REFUSED_EVERY = 500  # the service refuses the entries of steps 250, 750, 1250, ...


def refused_step(step):
    return step % REFUSED_EVERY == REFUSED_EVERY // 2


def serve(conn):
    """Child process: the loopback service, refusing some steps' entries and answering 503 now and then."""
    sys.path.insert(0, TESTS)
    from support.job_server import BATCH, END, Answer, JobServer

    lock = threading.Lock()
    state = {"batches": 0, "refused": 0, "unavailable": 0}
    accepted = []  # (step, [(name, type, value), ...]) of every payload in a batch answered 200

    def batch_answer(request):
        body = request.json()
        if any(refused_step(p["step"]) for p in body["batch"]):
            with lock:
                state["batches"] += 1
                state["refused"] += 1
            return Answer(400)
        with lock:
            state["batches"] += 1
            n = state["batches"]
        if n % 10 == 0:
            with lock:
                state["unavailable"] += 1
            return Answer(503)
        with lock:
            for payload in body["batch"]:
                accepted.append(
                    (payload["step"], [(e["name"], e["type"], e["value"]) for e in payload["payload"]["data"]])
                )
        return Answer(200, {})

    with JobServer() as server:
        server.respond(BATCH, batch_answer)
        conn.send(server.url)
        conn.recv()
        uploads = {key: hashlib.sha256(data).hexdigest() for key, data in server.uploads().items()}
        methods = Counter(
            (r.method, r.path if not r.path.startswith("/upload/") else "/upload/*") for r in server.requests()
        )
        conn.send(
            {
                "accepted": accepted,
                "uploads": uploads,
                "state": state,
                "requests": dict(methods),
                "ends": len(server.requests(path=END)),
            }
        )


class File:
    def __init__(self, path):
        self.path = path
        self.content_type = "IMAGE"
        self.caption = os.path.basename(path)
        self.priority = 1


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=10_000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument(
        "--pace-ms",
        type=float,
        default=0.0,
        help="pause between a caller's steps (a model step that releases the interpreter lock)",
    )
    args = parser.parse_args()

    ctx = mp.get_context("spawn")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=serve, args=(child,), daemon=True)
    proc.start()
    url = parent.recv()
    os.environ["vorn_api_url_base"] = url

    logging.basicConfig(level=logging.WARNING)  # the client's info lines are counted, not printed
    import lumvex.common_utils.job_reporter as jr

    error_lines = []
    jr.print_log = lambda text: error_lines.append(text) if text.startswith("Error") else None
    dropped_line = re.compile(r"Dropped the entries of steps? ([\d, ]+)\.$")

    folder = tempfile.mkdtemp(prefix="vorn_bench_")
    images = []
    for i in range(8):
        path = os.path.join(folder, f"prototype_{i}_0_cat.png")
        with open(path, "wb") as f:
            f.write(os.urandom(2048 + 97 * i))
        images.append(path)
    digests = {os.path.basename(p): hashlib.sha256(pathlib.Path(p).read_bytes()).hexdigest() for p in images}

    client = jr.VornLogger("bench-key", "bench-org", {"bench": True})
    costs = [[] for _ in range(args.threads)]
    cpu_costs = [[] for _ in range(args.threads)]
    per_thread = args.steps // args.threads

    def caller(t):
        clock, cpu_clock = time.perf_counter_ns, time.thread_time_ns
        mine, mine_cpu = costs[t], cpu_costs[t]
        pause = args.pace_ms / 1000.0
        for i in range(per_thread):
            step = t * per_thread + i + 1
            data_log = {"loss": {"target_0": float(step)}, "probs": {"cat": 0.5, "dog": 0.5}}
            file_log = {"image": [File(images[step % len(images)])]}
            c0 = cpu_clock()
            t0 = clock()
            client.log(step, data_log, file_log)
            t1 = clock()
            mine_cpu.append(cpu_clock() - c0)
            mine.append(t1 - t0)
            if pause:
                time.sleep(pause)

    t_start = time.perf_counter()
    threads = [threading.Thread(target=caller, args=(t,)) for t in range(args.threads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    t_logged = time.perf_counter()
    client.wait_for_completion()
    t_waited = time.perf_counter()
    client.finish()  # whatever the service refuses, one finish closes the job
    t_done = time.perf_counter()

    parent.send("report")
    report = parent.recv()
    proc.join(timeout=10)

    # Every step's payload in exactly one accepted batch, with its entries intact.
    total = per_thread * args.threads
    step_counts = Counter(step for step, _ in report["accepted"])
    refused = {s for s in range(1, total + 1) if refused_step(s)}
    missing = [s for s in range(1, total + 1) if step_counts[s] == 0 and s not in refused]
    refused_accepted = [s for s in refused if step_counts[s]]
    named = {int(x) for line in error_lines for m in [dropped_line.search(line)] if m for x in m.group(1).split(", ")}
    duplicated = [s for s, n in step_counts.items() if n > 1]
    bad_entries = 0
    bad_files = 0
    keys = Counter()
    for step, entries in report["accepted"]:
        names = [(n, ty) for n, ty, _ in entries]
        if names != [("loss", "NUMBER"), ("probs", "NUMBER"), ("image", "IMAGE")]:
            bad_entries += 1
            continue
        if entries[0][2] != {"target_0": float(step)}:
            bad_entries += 1
        value = entries[2][2]
        keys[value["key"]] += 1
        if report["uploads"].get(value["key"]) != digests[value["caption"]]:
            bad_files += 1

    all_costs = sorted(c for per in costs for c in per)
    all_cpu = sorted(c for per in cpu_costs for c in per)
    us = lambda ns: ns / 1000.0  # noqa: E731
    print(
        f"steps logged: {total} from {args.threads} threads (pause {args.pace_ms} ms between steps); batch answers: {report['state']['batches']} "
        f"({report['state']['refused']} refused with 400, {report['state']['unavailable']} answered 503)"
    )
    print(f"requests seen by the service: {report['requests']}")
    print(
        f"error lines written: {len(error_lines)}; refused steps {len(refused)}, named as dropped {len(named)}, "
        f"accepted all the same {len(refused_accepted)}; end messages {report['ends']}"
    )
    print(
        f"arrived exactly once: {len(step_counts) - len(duplicated)}/{total - len(refused)}; missing {len(missing)}, "
        f"duplicated {len(duplicated)}, wrong entries {bad_entries}, wrong file bytes {bad_files}, "
        f"keys used twice {sum(1 for n in keys.values() if n > 1)}"
    )
    for label, values in (("wall time", all_costs), ("CPU time of the calling thread", all_cpu)):
        print(
            f"log() {label} per call: median {us(statistics.median(values)):.1f} us, "
            f"p90 {us(percentile(values, 0.90)):.1f} us, p99 {us(percentile(values, 0.99)):.1f} us, "
            f"max {us(values[-1]):.1f} us, mean {us(statistics.fmean(values)):.1f} us"
        )
    print(
        f"time: logging {t_logged - t_start:.2f} s, wait_for_completion {t_waited - t_logged:.2f} s, "
        f"finish {t_done - t_waited:.2f} s; throughput {total / (t_waited - t_start):.0f} steps/s; "
        f"futures kept after the wait {len(client.futures)}"
    )
    ok = (
        not missing
        and not duplicated
        and not bad_entries
        and not bad_files
        and not refused_accepted
        and named == refused
        and client.finished
        and report["ends"] == 1
    )
    print(
        "RESULT:",
        "every accepted entry arrived exactly once, the refused steps were dropped and named"
        if ok
        else "ENTRIES LOST, DUPLICATED OR MISREPORTED",
    )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
