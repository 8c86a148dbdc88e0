"""How the generators read their run configuration: the tests' run configuration (generator_config, with
CLASSES) and target mask (diagonal_mask), a copy of a configuration that notes every read of a field
(recording_config), the fields each path of a run reads and in what order (part_reads, recorder_reads), and
the tables and checks of reads (READ_CASES), of fields changed during a run (CHANGE_CASES), missing
(MISSING_CASES), of the class list (CLASS_LIST_CASES) and of recorded runs on a record of only the fields
read. Also the order of a run's reports (schedule), which every generator test module reads.

The checks take the test module's kit `k` (its `run`, `config`, `images`, `objective`, `channels`, `module`
and `mode`, as GeneratorContract has them). No framework is imported here.
"""

import types
from pathlib import Path

import numpy as np
import pytest

from support.configs import make_config

CLASSES = ["zero", "one", "two"]


def generator_config(**fields):
    """A run configuration: `verbose` and `device` go to the user record, every other field to the vision
    record, whose class list is CLASSES unless given."""
    user = {k: fields.pop(k) for k in ("verbose", "device") if k in fields}
    fields.setdefault("class_list", CLASSES)
    return make_config(user=user, vision=fields)


def diagonal_mask(n=2, classes=3):
    return np.eye(n, classes)


def schedule(logger):
    """The reports of a run in order, as in SCHEDULE_CASES."""
    marks = {"verbose_log": "V", "step_log": "S"}
    return [("F" if args.get("final") else marks[kind]) + str(step) for kind, step, args in logger.logged()]


class OnlyIndex:
    """An integer only through __index__, as operator.index takes it (it has no arithmetic of its own)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"OnlyIndex({self.value})"


def without_field(config, record, name):
    """`config` without the field `name` of `record` ("config", "user_config" or "vision_config")."""
    delattr(config if record == "config" else getattr(config, record), name)
    return config


# ---------------------------------------------------------------- the run configuration, read at use


def recording_config(full, names):
    """A copy of the run configuration `full` whose records hold only the fields `names` ("user.<field>",
    "vision.<field>", "config.<field>"): reading any other field raises AttributeError, as it does on a plain
    object. Every read of a field is noted, in order, in the list returned with the copy, as "user.<field>",
    "vision.<field>" or "config.<field>" (the reads of config.user_config and config.vision_config too)."""
    reads = []

    def record(prefix, source, extra=None):
        fields = {n.split(".", 1)[1]: None for n in names if n.startswith(prefix + ".")}
        fields = {name: getattr(source, name) for name in fields}

        class Record(types.SimpleNamespace):
            def __getattribute__(self, key):
                if not key.startswith("__"):
                    reads.append(f"{prefix}.{key}")
                return super().__getattribute__(key)

        return Record(**fields, **(extra or {}))

    user, vision = record("user", full.user_config), record("vision", full.vision_config)
    return record("config", full, dict(user_config=user, vision_config=vision)), reads


def field_reads(reads):
    """The reads of fields among `reads`, without the reads of the two records themselves."""
    return [r for r in reads if r not in ("config.user_config", "config.vision_config")]


PROBE_FIELDS = [
    "vision.min_lr",
    "vision.max_lr",
    "vision.find_lr_windows",
    "vision.find_lr_steps",
    "vision.stop_lr_early",
    "vision.mode",
]


def part_reads(type_, v, items, improves, keras=False, compiled_from=None):
    """The fields a generator run of `type_` reads with the vision settings `v` (its record) and a stand-in run
    recorder, in order: at set-up the device; for the items alpha_only, the starting learning rate (lr or
    isolation_lr), in prototype and baseline runs find_lr_steps and, when it is above 0, min_lr and each
    item's probe fields; use_blur and, in prototype and baseline runs with it on, the blur bounds; max_steps
    once when the loop starts, and log_freq to refuse a 0 before the first step of a run of more steps. In each
    item's step: alpha_only (and channel_ix to join the channels), logit_clamp, always_update, objective_weight
    only when the keep test's earlier terms fail (`improves`: every step is no worse than the kept one; else
    only step 1 is), use_blur, and objective_weight again when the loss keep test's terms fail (the Keras
    generator's loss keep test asks always_update first: `keras`). At each step's report log_freq (not at step
    1), max_steps (when step 1 or a multiple of log_freq), then use_alpha for a full report or verbose for the
    numbers; use_alpha at the final report.

    A Keras step compiled for every item at once (from step `compiled_from` on) reads each item's fields in the
    same order, the items' reads of one kind together: every item's alpha_only (and channel_ix), then every
    item's logit_clamp and always_update, then (the graph's call back) every item's objective_weight where its
    keep test comes to it, then every item's use_blur and loss keep test."""
    probing = type_ in ("prototype", "baseline")
    steps, probe = v.max_steps, v.find_lr_steps
    reads = ["user.device", "vision.alpha_only", "vision.lr" if probing else "vision.isolation_lr"]
    if probing:
        reads.append("vision.find_lr_steps")
    if probing and probe > 0:
        reads += ["vision.min_lr"] + PROBE_FIELDS * items
    reads.append("vision.use_blur")
    if v.use_blur and probing:
        reads += [
            "vision.input_dim",
            "vision.blur_max",
            "vision.input_dim",
            "vision.input_dim",
            "vision.blur_min",
            "vision.max_steps",
            "vision.find_lr_steps",
        ]
        reads.append("vision.max_steps" if steps - probe <= 1 else "vision.find_lr_steps")
    reads.append("vision.max_steps")
    if steps > 1:
        reads.append("vision.log_freq")
    for i in range(1, steps + 1):
        # Each item's reads in four parts: its input's structure, the rest before its comparison, the keep
        # test's objective_weight, and use_blur with the loss keep test.
        parts = []
        for _ in range(items):
            structure = ["vision.alpha_only"] + (["vision.channel_ix"] if v.alpha_only else [])
            before = ["vision.logit_clamp", "vision.always_update"]
            decided = []
            kept = v.always_update or i == 1 or type_ != "prototype" or improves
            if not kept:
                decided.append("vision.objective_weight")
                kept = v.objective_weight < 0
            after = ["vision.use_blur"] + (["vision.always_update"] if keras else [])
            if not kept:  # a step kept by the first test has the kept probabilities: the loss test holds
                after.append("vision.objective_weight")
            parts.append([structure, before, decided, after])
        if compiled_from is not None and i >= compiled_from:
            reads += [read for part in range(4) for item in parts for read in item[part]]
        else:
            reads += [read for item in parts for part in item for read in part]
        due = i == 1
        if not due:
            reads.append("vision.log_freq")
            due = i % v.log_freq == 0
        if due:
            reads.append("vision.max_steps")
            due = i != steps
        reads.append("vision.use_alpha" if due else "user.verbose")
    reads.append("vision.use_alpha")
    return reads


# The fields the run recorder reads of a run at its level (Parts of the run recorder): binding, the run
# configuration dictionary and the tracking key always; the image records' channel axis, alpha switch and
# labels from level 1; the prototype table's target indices at the final step.
RECORDER_READS = ["user.vorn_logging", "user.verbose", "vision.class_list", "user.project_name", "user.wandb_api_key"]
RECORDER_IMAGE_READS = ["vision.channel_ix", "vision.use_alpha", "vision.class_list"]


def recorder_reads(type_, level):
    reads = list(RECORDER_READS)
    if level >= 1 and type_ != "baseline":
        reads += RECORDER_IMAGE_READS
        if type_ == "prototype":
            reads.append("vision.target_class_ix")
    return reads


def read_call(k, call, items=2):
    """The generator arguments of a reading test's call on `items` images in `k`'s layout: "still" (an objective
    weighted by 0, so that no step moves an item and every step is no worse than the kept one), "falling" (one
    item whose objective lowers its target's probability, so that only step 1 is no worse), "rising" (one item
    whose objective raises its target's logit), "alpha" (as "still", on images of a colour and an alpha
    channel, only alpha optimised, the model seeing the colour channel)."""
    if call in ("falling", "rising"):
        items = 1
    kwargs = dict(input=k.images(items, 2 if call == "alpha" else 1), target_mask=diagonal_mask(items))
    if call == "falling":
        kwargs["objectives"] = [lambda **kw: -k.objective(**kw)]
    elif call == "rising":
        kwargs["objectives"] = [k.objective]
    else:
        kwargs["objective_weights"] = [0.0]
    if call == "alpha":
        colour = k.channels["channel_slice"]
        kwargs["preprocessing"] = lambda t: t[colour]
    return kwargs


# Runs along each path of the configuration's reads, with a stand-in run recorder: (label, type, settings,
# the call as `read_call` makes it). Each runs on a record that holds only the fields `part_reads` says its
# path reads.
BLUR_BOUNDS = dict(use_blur=True, input_dim=(4, 4), blur_max=0.5, blur_min=0.25)
READ_CASES = [
    ("isolation at verbosity 0", "isolation", dict(max_steps=3, log_freq=2, verbose=0), "still"),
    (
        "sample isolation at verbosity 2, blur and probe asked",
        "sample_isolation",
        dict(max_steps=4, log_freq=3, verbose=2, find_lr_steps=2, **BLUR_BOUNDS),
        "still",
    ),
    ("prototype without probe or blur", "prototype", dict(max_steps=3, log_freq=2, verbose=0), "still"),
    (
        "prototype with probe and blur",
        "prototype",
        dict(max_steps=5, log_freq=2, verbose=2, find_lr_steps=2, find_lr_windows=2, **BLUR_BOUNDS),
        "still",
    ),
    ("prototype whose steps fall", "prototype", dict(max_steps=4, log_freq=2, verbose=2), "falling"),
    ("prototype whose steps fall, negative weight", "prototype", dict(max_steps=3, objective_weight=-1.0), "falling"),
    ("prototype whose steps fall, always updated", "prototype", dict(max_steps=3, always_update=True), "falling"),
    (
        "baseline whose blur schedule is all probe",
        "baseline",
        dict(max_steps=3, verbose=2, find_lr_steps=2, find_lr_windows=2, **BLUR_BOUNDS),
        "still",
    ),
    ("baseline of one step", "baseline", dict(max_steps=1, verbose=1), "still"),
    ("isolation of the alpha channel", "isolation", dict(max_steps=2, verbose=2, alpha_only=True), "alpha"),
]


def check_reads(k, type_, settings, call, expected=None):
    """A READ_CASES run on a record holding only the fields its path reads: it runs, and reads them in the
    order `part_reads` gives (or `expected`)."""
    full = k.config(**settings)
    items = 1 if call in ("falling", "rising") else 2
    if expected is None:
        # A Keras run of the module's own objective on a Keras model compiles every step.
        keras = k.mode == "tf"
        compiled_from = 1 if keras and call == "still" else None
        expected = part_reads(type_, full.vision_config, items, call not in ("falling", "rising"), keras, compiled_from)
    config, reads = recording_config(full, expected)
    k.run(config, type=type_, **read_call(k, call))
    assert field_reads(reads) == expected


def reported(events):
    """The reports among `events`, in order, as in SCHEDULE_CASES."""
    marks = {"verbose_log": "V", "step_log": "S"}
    return [
        ("F" if e[2].get("final") else marks[e[0]]) + str(e[1]) for e in events if e[0] in ("step_log", "verbose_log")
    ]


class Editing:
    """A transform that sets `record.name` to `value` when it runs for the `at`-th time (in a run of one item:
    during step `at`, after the step has read alpha_only and channel_ix, before everything else it reads), and
    notes the number of values of every image it sees (`sizes`)."""

    def __init__(self, record, name, value, at):
        self.record, self.name, self.value, self.at = record, name, value, at
        self.calls = 0
        self.sizes = []

    def __call__(self, x):
        self.calls += 1
        self.sizes.append(int(np.prod(tuple(x.shape))))
        if self.calls == self.at:
            setattr(self.record, self.name, self.value)
        return x


# A field changed during a run by a transform: (label, type, settings, (record, field, value, step), the call as
# `read_call` makes it, what follows). What follows: ("schedule", the reports in order); ("raises", error, words,
# the reports before it); ("previews", whether each full report's alpha preview is the composited one);
# ("kept first", whether each report's probabilities are step 1's); ("capped", whether each report's logits
# are capped at the starting logits); ("blurred", the steps whose gradient was blurred); ("sizes", the number
# of values of each step's model input, 16 per channel).
CHANGE_CASES = [
    (
        "log_freq 100 to 2 at step 1",
        "prototype",
        dict(max_steps=5, log_freq=100, verbose=1),
        ("vision_config", "log_freq", 2, 1),
        "still",
        ("schedule", ["V1", "V2", "S3", "V4", "S5", "F5"]),
    ),
    (
        "log_freq 100 to an integer only through __index__ at step 1",
        "prototype",
        dict(max_steps=5, log_freq=100, verbose=1),
        ("vision_config", "log_freq", OnlyIndex(2), 1),
        "still",
        ("schedule", ["V1", "V2", "S3", "V4", "S5", "F5"]),
    ),
    (
        "log_freq 2 to 0 at step 2",
        "prototype",
        dict(max_steps=5, log_freq=2, verbose=1),
        ("vision_config", "log_freq", 0, 2),
        "still",
        ("raises", ValueError, "config.vision_config.log_freq must be an integer other than 0", ["V1"]),
    ),
    (
        "log_freq 2 to 2.5 at step 2",
        "prototype",
        dict(max_steps=5, log_freq=2, verbose=1),
        ("vision_config", "log_freq", 2.5, 2),
        "still",
        (
            "raises",
            TypeError,
            "config.vision_config.log_freq must be an integer other than 0, the number of steps "
            "between image reports (a negative one counts as its absolute value); got 2.5",
            ["V1"],
        ),
    ),
    (
        "verbose 0 to 1 at step 2",
        "prototype",
        dict(max_steps=4, log_freq=100, verbose=0),
        ("user_config", "verbose", 1, 2),
        "still",
        ("schedule", ["V1", "S2", "S3", "S4", "F4"]),
    ),
    # The loop keeps the number of steps it read when it started; the report test reads the new last step.
    (
        "max_steps 4 to 2 at step 1",
        "prototype",
        dict(max_steps=4, log_freq=1, verbose=1),
        ("vision_config", "max_steps", 2, 1),
        "still",
        ("schedule", ["V1", "S2", "V3", "V4", "F4"]),
    ),
    (
        "use_alpha off to on at step 2",
        "prototype",
        dict(max_steps=3, log_freq=1, use_alpha=False),
        ("vision_config", "use_alpha", True, 2),
        "still",
        ("previews", [False, True, True]),
    ),
    (
        "always_update off to on at step 2",
        "prototype",
        dict(max_steps=4, log_freq=1, verbose=2),
        ("vision_config", "always_update", True, 2),
        "falling",
        ("kept first", [True, False, False, False, False]),
    ),
    (
        "objective_weight 1 to -1 at step 3",
        "prototype",
        dict(max_steps=4, log_freq=1, verbose=2),
        ("vision_config", "objective_weight", -1.0, 3),
        "falling",
        ("kept first", [True, True, False, False, False]),
    ),
    (
        "logit_clamp off to on at step 3",
        "isolation",
        dict(max_steps=4, log_freq=1, verbose=2, isolation_lr=0.5),
        ("vision_config", "logit_clamp", True, 3),
        "rising",
        ("capped", [True, False, True, True, True]),
    ),
    (
        "use_blur on to off at step 2",
        "prototype",
        dict(max_steps=3, use_blur=True, input_dim=(4, 4), blur_max=1.0, blur_min=0.9),
        ("vision_config", "use_blur", False, 2),
        "still",
        ("blurred", [1]),
    ),
    (
        "use_blur switched on without a schedule",
        "prototype",
        dict(max_steps=3, use_blur=False),
        ("vision_config", "use_blur", True, 2),
        "still",
        ("raises", RuntimeError, "config.vision_config.use_blur was switched on during a run", ["V1"]),
    ),
    # alpha_only and channel_ix are read before the transforms: a change during step 2 joins step 3's input.
    (
        "alpha_only on to off at step 2",
        "isolation",
        dict(max_steps=3, alpha_only=True),
        ("vision_config", "alpha_only", False, 2),
        "alpha",
        ("sizes", [32, 32, 16]),
    ),
    (
        "channel_ix to the batch axis at step 1",
        "isolation",
        dict(max_steps=3, alpha_only=True),
        ("vision_config", "channel_ix", 0, 1),
        "alpha",
        ("raises", ValueError, None, ["V1"]),
    ),
]


def check_change(k, monkeypatch, events, blurs, type_, settings, change, call, expected):
    """A CHANGE_CASES run of one item (`k`'s kit, the stand-in recorder's `events`, the recorded `blurs`)."""
    record, name, value, at = change
    config = k.config(**settings)
    kwargs = read_call(k, call, items=1)
    editor = Editing(getattr(config, record), name, value, at)
    kwargs["transforms"] = [editor]
    kind, *what = expected
    if kind == "previews":  # the alpha preview marks its images
        monkeypatch.setattr(k.module, "add_alpha", lambda channel, alpha: lambda x: x * 0 + 7)
    if kind == "raises":
        error, words, before = what
        with pytest.raises(error) as caught:
            k.run(config, type=type_, **kwargs)
        assert words is None or words in str(caught.value), str(caught.value)
        assert reported(events) == before
        return
    *_, logger = k.run(config, type=type_, **kwargs)
    if kind == "schedule":
        assert schedule(logger) == what[0]
    elif kind == "previews":
        previews = [args["post_proc_alpha_collapsed"] for kind_, _, args in logger.logged("verbose_log")]
        assert [bool(np.all(p == 7)) for p in previews] == what[0]
    elif kind == "kept first":
        probs = [args["probs"] for *_, args in logger.logged()]
        assert [bool(np.array_equal(p, probs[0])) for p in probs] == what[0]
    elif kind == "capped":
        start = logger.final()["orig_logits"]
        assert [bool(np.all(args["logits"] <= start + 1e-6)) for *_, args in logger.logged()] == what[0]
    elif kind == "blurred":
        assert [step for step, *_ in blurs] == what[0]
    elif kind == "sizes":
        assert editor.sizes == what[0]


# A field missing from the record: (label, type, settings, the call as `read_call` makes it, (record, field), the
# reports made before its first read stops the run).
MISSING_CASES = [
    ("device", "prototype", {}, "still", ("user_config", "device"), []),
    ("alpha_only", "prototype", {}, "still", ("vision_config", "alpha_only"), []),
    ("lr", "prototype", {}, "still", ("vision_config", "lr"), []),
    ("isolation_lr", "isolation", {}, "still", ("vision_config", "isolation_lr"), []),
    ("find_lr_steps", "baseline", {}, "still", ("vision_config", "find_lr_steps"), []),
    ("min_lr", "prototype", dict(find_lr_steps=2), "still", ("vision_config", "min_lr"), []),
    ("mode", "prototype", dict(find_lr_steps=2), "still", ("vision_config", "mode"), []),
    ("use_blur", "prototype", {}, "still", ("vision_config", "use_blur"), []),
    ("blur_min", "baseline", dict(use_blur=True, input_dim=(4, 4)), "still", ("vision_config", "blur_min"), []),
    ("max_steps", "prototype", {}, "still", ("vision_config", "max_steps"), []),
    ("logit_clamp", "prototype", {}, "still", ("vision_config", "logit_clamp"), []),
    ("always_update", "prototype", {}, "still", ("vision_config", "always_update"), []),
    ("use_alpha", "prototype", {}, "still", ("vision_config", "use_alpha"), []),
    ("channel_ix", "isolation", dict(alpha_only=True), "alpha", ("vision_config", "channel_ix"), []),
    # First read at step 2: only when step 2 falls below step 1 in a prototype run.
    (
        "objective_weight",
        "prototype",
        dict(max_steps=3, log_freq=1),
        "falling",
        ("vision_config", "objective_weight"),
        ["V1"],
    ),
    # Looked at before the first step, but first read by step 2's report.
    ("log_freq", "prototype", dict(max_steps=3), "still", ("vision_config", "log_freq"), ["V1"]),
    ("verbose", "prototype", dict(max_steps=3, log_freq=100), "still", ("user_config", "verbose"), ["V1"]),
]


def check_missing(k, events, type_, settings, call, field_, before):
    """A MISSING_CASES run: AttributeError naming the record and the field, raised after the run recorder was
    made (which the stand-in recorder makes without reading the configuration) and after the reports `before`;
    the device line only when the device was there to read."""
    record, name = field_
    config = without_field(k.config(**settings), record, name)
    with pytest.raises(AttributeError, match=rf"^config\.{record} has no field '{name}'$"):
        k.run(config, type=type_, **read_call(k, call))
    assert events[0][0] == "Logger"
    assert any(e[0] == "log" for e in events) == (name != "device")
    assert reported(events) == before


# The class list checked against the model's outputs (the real recorder): (label, type, recording level, the
# configuration's changes, the error and words of the refusal, or None when the run completes). The final table of
# a prototype run recorded at level 1 or more needs a label per output; the generator knows the outputs after its
# starting pass and refuses a shorter list there, in the recorder's words, before any step. It reads the list of
# the run's configuration, as the recorder does, not that of the run a Logger passed in was made for
# (`logger_class_list`).
SHORT_LIST = (ValueError, "config.vision_config.class_list holds 2 labels, fewer than the 3 columns of logits")
CLASS_LIST_CASES = [
    ("baseline at level 0, two labels for three classes", "baseline", 0, dict(class_list=["zero", "one"]), None),
    ("prototype at level 0, two labels for three classes", "prototype", 0, dict(class_list=["zero", "one"]), None),
    (
        "sample isolation at level 1, two labels for three classes",
        "sample_isolation",
        1,
        dict(class_list=["zero", "one"]),
        None,
    ),
    ("isolation at level 1, two labels for three classes", "isolation", 1, dict(class_list=["zero", "one"]), None),
    (
        "prototype at level 1, two labels for three classes",
        "prototype",
        1,
        dict(class_list=["zero", "one"]),
        SHORT_LIST,
    ),
    (
        "prototype at level 4, two labels for three classes",
        "prototype",
        4,
        dict(class_list=["zero", "one"]),
        SHORT_LIST,
    ),
    (
        "prototype at level 1, two labels now, a Logger passed in from a run of three",
        "prototype",
        1,
        dict(class_list=["zero", "one"], logger_class_list=CLASSES),
        SHORT_LIST,
    ),
    (
        "prototype at level 1, three labels now, a Logger passed in from a run of two",
        "prototype",
        1,
        dict(logger_class_list=["zero", "one"]),
        None,
    ),
    # The top-level list names the outputs that level 4 records, from the first.
    (
        "prototype at level 4, one top-level label for three classes",
        "prototype",
        4,
        dict(top_class_list=["zero"]),
        None,
    ),
]
FULL_KEY_MARKER = "-full-"


def check_class_list(k, monkeypatch, type_, level, settings, outcome):
    """A CLASS_LIST_CASES run of two items with the real run recorder (level 4 by a key holding the marker), in
    a folder of its own. A refused run takes no step and writes no file."""
    settings = dict(settings)
    top = settings.pop("top_class_list", None)
    logger_labels = settings.pop("logger_class_list", None)

    def configured(**changes):
        config = k.config(max_steps=2, verbose=level, **{**settings, **changes})
        config.user_config.vorn_api_key = f"key{FULL_KEY_MARKER}"
        return config

    monkeypatch.setenv("full_verbosity_key_marker", FULL_KEY_MARKER)
    config = configured()
    if top is not None:
        config.class_list = top
    logger = None
    if logger_labels is not None:
        logger = k.module.Logger(
            configured(class_list=logger_labels), diagonal_mask(), [k.objective], [], None, None, type_
        )
    steps = []

    def counted(**kwargs):
        steps.append(1)
        return k.objective(**kwargs)

    if outcome is None:
        *_, logger = k.run(config, type=type_, base_class_ix=3, logger=logger, objectives=[counted])
        logger.finish()
        assert steps
        return
    error, words = outcome
    with pytest.raises(error) as caught:
        k.run(config, type=type_, logger=logger, objectives=[counted])
    assert words in str(caught.value), str(caught.value)
    assert steps == []
    assert [p for p in Path("vorn_files").rglob("*") if p.is_file()] == []


# Recorded runs on a record of only the fields their path reads, the run recorder's included: (label, type,
# recording level, settings).
RECORDED_READ_CASES = [
    ("prototype at level 0", "prototype", 0, dict(max_steps=3, log_freq=2)),
    ("prototype at level 2", "prototype", 2, dict(max_steps=3, log_freq=2, find_lr_steps=2, find_lr_windows=2)),
    ("baseline asking for level 2", "baseline", 2, dict(max_steps=2, **BLUR_BOUNDS)),
    ("isolation at level 0", "isolation", 0, dict(max_steps=2)),
    ("sample isolation at level 2", "sample_isolation", 2, dict(max_steps=2)),
]


def check_recorded_reads(k, type_, level, settings):
    """A RECORDED_READ_CASES run of two still items with the real run recorder: it runs on a record of the
    fields its generator path reads (`part_reads`) and the recorder's (`recorder_reads`), and reads every one
    of them."""
    full = k.config(verbose=level, **settings)
    generator = part_reads(type_, full.vision_config, 2, True, k.mode == "tf")
    wanted = set(generator) | set(recorder_reads(type_, level))
    config, reads = recording_config(full, wanted)
    *_, logger = k.run(config, type=type_, base_class_ix=5, **read_call(k, "still"))
    logger.finish()
    assert set(field_reads(reads)) == wanted
