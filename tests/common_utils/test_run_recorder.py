"""The run recorder: binding, levels, records, PNG and chart files, result tables and hand-over."""

import json
import logging
import os
import re
import warnings

import numpy as np
import pytest
import torch
from PIL import Image

import lumvex.common_utils.run_recorder as rr
from lumvex.common_utils.utils import calc_entanglement, normalise
from support.configs import make_config
from support.job_server import BATCH, END, START, UPLOAD, Answer

MARKER = "-internal-"
INTERNAL_KEY = "key" + MARKER + "abc"


def logit_objective(logits, target_mask, **kwargs):
    return None


def cs_objective(logits, target_mask, **kwargs):
    return None


# ---- stand-ins for the two outside clients ----


class FakeWandb:
    """Records the Weights & Biases calls; images and tables keep their arguments."""

    class Image:
        def __init__(self, data, caption=None, mode=None):
            self.data, self.caption, self.mode = data, caption, mode

    class Table:
        def __init__(self, columns=None, data=None):
            self.columns, self.data = columns, data

    def __init__(self, events):
        self.events = events

    def init(self, **kwargs):
        self.events.append(("wandb.init", kwargs))

    def log(self, *args, **kwargs):
        self.events.append(("wandb.log", args, kwargs))

    def finish(self, *args, **kwargs):
        self.events.append(("wandb.finish", args, kwargs))


def fake_vorn_logger(events, job_id="job-1"):
    class FakeVornLogger:
        def __init__(self, *args):
            events.append(("VornLogger", args))
            self.job_id = job_id

        def log(self, step, data_log, file_log):
            events.append(("vorn.log", step, data_log, file_log))

        def wait_for_completion(self):
            events.append(("vorn.wait",))

        def finish(self):
            events.append(("vorn.finish",))

    return FakeVornLogger


@pytest.fixture
def events():
    return []


@pytest.fixture(autouse=True)
def fake_wandb(monkeypatch, events):
    """Weights & Biases calls are recorded; the one offline-run test puts the real client back."""
    fake = FakeWandb(events)
    monkeypatch.setattr(rr, "wandb", fake)
    return fake


@pytest.fixture
def fake_remote(monkeypatch, events):
    monkeypatch.setattr(rr, "VornLogger", fake_vorn_logger(events))


@pytest.fixture
def marker(monkeypatch):
    monkeypatch.setenv("full_verbosity_key_marker", MARKER)
    return MARKER


@pytest.fixture(autouse=True)
def no_marker_by_default(monkeypatch):
    for name in ("full_verbosity_key_marker", "FULL_VERBOSITY_KEY_MARKER"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(autouse=True)
def work_in_tmp(in_tmp_dir, monkeypatch):
    monkeypatch.setenv("WANDB_DIR", str(in_tmp_dir))
    # The Logger sets these for the process: have them restored after each test.
    for name in ("WANDB_API_KEY", "WANDB_SILENT"):
        monkeypatch.setenv(name, "")
        monkeypatch.delenv(name)
    return in_tmp_dir


CLASSES = ["cat", "dog", "fish"]
MASK = np.array([[1, 0, 0], [0, 1, 1]])  # targets "cat" and "dog & fish"
LOGITS = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], dtype=np.float32)
PROBS = np.array([[0.125, 0.25, 0.625], [0.25, 0.25, 0.5]], dtype=np.float32)
LOSSES = np.array([[1.0, 2.0], [3.0, 4.0]], dtype=np.float32)
LRS = [0.5, 0.25]


def make_logger(
    mask=MASK,
    type="prototype",
    objectives=(logit_objective, cs_objective),
    transforms=(),
    base_classes=None,
    base_class_ix=None,
    user=None,
    vision=None,
    sink=None,
):
    vision = {"class_list": CLASSES, "target_classes": [[0], [1, 2]], "target_class_ix": [0, 1], **(vision or {})}
    config = make_config(user={"verbose": 1, **(user or {})}, vision=vision)
    logger = rr.Logger(config, mask, list(objectives), list(transforms), base_classes, base_class_ix, type)
    if sink is not None:
        logger.logging_fn = lambda step, data_log, file_log: sink.append((step, data_log, file_log))
    return logger


def images(n=2, channels=3, size=4, seed=0):
    return np.random.default_rng(seed).random((n, channels, size, size)).astype(np.float32)


def png(path):
    with Image.open(path) as im:
        return im.mode, np.asarray(im)


# ---- loading ----


def test_loading_binds_its_names_and_prints_arrays_in_full():
    import lumvex.common_utils.console as console
    import lumvex.common_utils.job_reporter as job_reporter
    import lumvex.common_utils.utils as utils
    import lumvex.vision.plot_specs as plot_specs

    assert rr.VornLogger is job_reporter.VornLogger
    assert (rr.get_labels, rr.normalise, rr.calc_entanglement) == (
        utils.get_labels,
        utils.normalise,
        utils.calc_entanglement,
    )
    assert (
        rr.entanglement_chart is plot_specs.entanglement_chart
        and rr.entanglement_graph is plot_specs.entanglement_graph
    )
    assert rr.log is console.log and rr.np is np and rr.makedirs is os.makedirs and rr.Image is Image
    assert np.get_printoptions()["threshold"] == np.inf
    assert [k for k in vars(rr.Logger) if not k.startswith("__") or k == "__init__"] == [
        "update",
        "__init__",
        "step_log",
        "verbose_log",
        "get_table",
        "finish",
    ]
    assert rr.Logger.__bases__ == rr.VornFile.__bases__ == rr.VornData.__bases__ == (object,)


# ---- run binding ----


def test_binding_sets_the_run_attributes_in_order(work_in_tmp):
    logger = make_logger(transforms=[1.5, "crop"])
    assert list(vars(logger)) == [
        "vorn_logging",
        "config",
        "user_config",
        "transforms",
        "type",
        "base_classes",
        "base_class_labels",
        "base_class_labels_str",
        "target_mask",
        "target_classes",
        "target_class_labels",
        "objective_names",
        "transform_names",
        "verbose",
        "file_path",
        "vision_config",
        "logging_fn",
    ]
    assert logger.target_classes == [[0], [1, 2]]
    assert logger.target_class_labels == ["cat", "dog & fish"]
    assert logger.objective_names == ["logit_objective", "cs_objective"]
    assert logger.transform_names == ["1.5", "crop"]
    assert logger.target_mask is MASK and logger.config.vision_config is logger.vision_config
    assert (work_in_tmp / "vorn_files").is_dir()


@pytest.mark.parametrize(
    "type, base_classes, base_class_ix, label, infix, file_path",
    [
        ("prototype", None, None, "", "", "vorn_files/prototype_"),
        ("isolation", [3], 1, "dog & fish", "base_dog & fish_target_", "vorn_files/isolation_"),
        ("sample_isolation", None, 7, "7", "sample_7_", "vorn_files/sample_isolation_"),
        ("sample_isolation", [3], 0, "cat", "base_cat_target_", "vorn_files/sample_isolation_"),
    ],
)
def test_base_label_infix_and_file_prefix(type, base_classes, base_class_ix, label, infix, file_path):
    logger = make_logger(type=type, base_classes=base_classes, base_class_ix=base_class_ix)
    assert (logger.base_class_labels, logger.base_class_labels_str, logger.file_path) == (label, infix, file_path)


def test_target_classes_count_only_entries_equal_to_one():
    mask = np.array([[0, 1, 0, 1], [0, 0, 0, 0], [1.0, 0.0, 1.0, 0.0], [2, 0.5, 1, 0]])
    logger = make_logger(mask=mask, vision={"class_list": ["a", "b", "c", "d"]})
    assert logger.target_classes == [[1, 3], [], [0, 2], [2]]
    assert all(type(i) is int for row in logger.target_classes for i in row)


MASK_FORM = (
    "target_mask must be a 2-D array with one row per target and one column per model output, 1 marking "
    "the row's class (for classes 3 and 7: np.eye(num_classes)[[3, 7]]); got "
)
IDS_HINT = " (a list of class ids, or a single one-hot row, needs one row per target)"


@pytest.mark.parametrize(
    "mask, got",
    [
        ([0, 2], "a 1-D array of shape (2,)" + IDS_HINT),
        (np.array([1, 0, 0]), "a 1-D array of shape (3,)" + IDS_HINT),
        (torch.tensor([0.0, 1.0, 0.0]), "a 1-D array of shape (3,)" + IDS_HINT),
        (2, "int 2"),
        (np.zeros((1, 2, 3)), "shape (1, 2, 3)"),
    ],
    ids=["class ids", "one-hot row", "tensor row", "one int", "three axes"],
)
def test_a_target_mask_of_another_form_is_refused_by_name(mask, got):
    with pytest.raises(ValueError) as caught:
        make_logger(mask=mask)
    assert str(caught.value) == MASK_FORM + got


def test_a_target_mask_of_ragged_rows_is_refused_by_name():
    with pytest.raises(ValueError, match=re.escape(MASK_FORM[: -len("; got ")] + "; its rows differ in length")):
        make_logger(mask=[[1, 0, 0], [0, 1]])


@pytest.mark.parametrize(
    "mask",
    [[[1, 0, 0], [0, 1, 1]], [np.array([1, 0, 0]), np.array([0, 1, 1])], torch.tensor([[1, 0, 0], [0, 1, 1]])],
    ids=["nested list", "list of rows", "tensor"],
)
def test_a_target_mask_of_two_axes_in_any_container_is_read(mask, work_in_tmp):
    sink = []
    logger = make_logger(mask=mask, type="sample_isolation", base_class_ix=0, sink=sink)
    assert logger.target_classes == [[0], [1, 2]] and logger.target_class_labels == ["cat", "dog & fish"]
    assert logger.target_mask is mask


@pytest.mark.parametrize(
    "vision, base_class_ix, error, message",
    [
        (
            {"target_classes": [[0], [7]]},
            1,
            ValueError,
            r"^config.vision_config.target_classes names a class past the 3 label\(s\) of config.vision_config.class_list: "
            r"each entry lists class indices into that list; got \[\[0\], \[7\]\]$",
        ),
        (
            {"target_classes": 3},
            0,
            TypeError,
            r"^config.vision_config.target_classes must be a list with the class indices of each base target "
            r"\(for example \[\[3\], \[7\]\]\); got int$",
        ),
        (
            {},
            2,
            ValueError,
            r"^base_class_ix \(2\) must be the position of the base target in config.vision_config.target_classes "
            r"\(0 to 1\)$",
        ),
        (
            {},
            None,
            TypeError,
            r"^base_class_ix must be an int, the position of the base target in config.vision_config.target_classes "
            r"\(0 to 1\); got NoneType$",
        ),
    ],
    ids=["class past the list", "not a list", "position past the targets", "no position"],
)
def test_the_base_label_lookup_names_the_field(vision, base_class_ix, error, message):
    with pytest.raises(error, match=message):
        make_logger(type="isolation", base_classes=[0], base_class_ix=base_class_ix, vision=vision)


@pytest.mark.parametrize(
    "mask, class_list, message",
    [
        ([[1, 0, 0], [0, 0, 1]], ["cat", "dog"], "class_list has 2 labels; target 1 marks class 2 (row 1 of "),
        ([[0, 1, 1]], ("cat",), "class_list has 1 label; target 0 marks class 1 (row 0 of "),
        ([[0, 0, 0], [0, 1, 0]], [], "class_list has 0 labels; target 1 marks class 1 (row 1 of "),
    ],
    ids=["past a list", "past a tuple", "an empty list"],
)
@pytest.mark.parametrize("bind", ["make", "update"])
def test_a_target_past_the_class_list_is_named(mask, class_list, message, bind, work_in_tmp):
    # Whoever binds the run (a generator, a saliency routine or the caller): the target and its class are named,
    # from the lookup's own IndexError.
    vision = {"class_list": class_list}
    logger = make_logger() if bind == "update" else None
    with pytest.raises(ValueError) as caught:
        if logger is None:
            make_logger(mask=np.array(mask), vision=vision)
        else:
            logger.update(make_config(vision=vision), np.array(mask), [], [], None, None, "prototype")
    assert str(caught.value) == (
        "config.vision_config." + message + "target_mask): every class a target marks needs its label in that list"
    )
    assert isinstance(caught.value.__cause__, IndexError)


UNRECORDED_TYPE = (
    'type {!r} is not a run type of the generators, which know "prototype", "baseline", "isolation" and '
    '"sample_isolation" and run any other type as an "isolation" run does; the run recorder records it with no '
    "result table of its own (get_table() gives (None, None))"
)


@pytest.mark.parametrize(
    "type, warned",
    [
        ("protoype", True),
        ("Prototype", True),
        ("cat_photo_0", True),
        (5, True),
        ("prototype", False),
        ("baseline", False),
        ("isolation", False),
        ("sample_isolation", False),
        ("feature_isolation", False),
    ],
)
def test_a_run_type_the_recorder_does_not_know_is_warned_of(type, warned, work_in_tmp):
    # Made or rebound by the caller's own code, as the generators would warn; recorded all the same.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        logger = make_logger(type=type, base_class_ix=0)
        logger.update(logger.config, MASK, [], [], None, 0, type)
    assert [str(w.message) for w in caught] == [UNRECORDED_TYPE.format(type)] * 2 * warned
    assert all(w.category is UserWarning and w.filename == __file__ for w in caught)
    assert logger.type == type and logger.file_path == f"vorn_files/{type}_"
    if warned:
        assert logger.get_table() == (None, None)


@pytest.mark.parametrize(
    "requested, marker_set, key, type, level",
    [
        (4, False, None, "prototype", 2),
        (2, False, None, "prototype", 2),
        (1, False, None, "prototype", 1),
        (0, False, None, "prototype", 0),
        (-1, False, None, "prototype", -1),
        (4, True, INTERNAL_KEY, "prototype", 4),
        (7, True, INTERNAL_KEY, "prototype", 7),
        (4, True, "ordinary-key", "prototype", 2),
        (4, True, None, "prototype", 2),  # a key that is no text lifts nothing, and is no error
        (2, False, None, "baseline", 0),
        (4, False, INTERNAL_KEY, "baseline", 0),  # marker unset: no key lifts the cap
        (3, True, INTERNAL_KEY, "baseline", 3),
    ],
)
def test_verbosity_level(requested, marker_set, key, type, level, monkeypatch):
    if marker_set:
        monkeypatch.setenv("full_verbosity_key_marker", MARKER)
    logger = make_logger(type=type, user={"verbose": requested, "vorn_api_key": key})
    assert logger.verbose == level


def test_update_rebinds_the_run_and_keeps_the_rest(work_in_tmp, fake_remote, events):
    logger = make_logger(user={"vorn_logging": True, "vorn_api_key": "k"})
    client, logging_fn = logger.vorn_run, logger.logging_fn
    logger.table, logger.columns = "kept table", "kept columns"
    (work_in_tmp / "vorn_files").rmdir()
    config = make_config(user={"verbose": 0, "vorn_logging": False}, vision={"class_list": CLASSES})
    assert logger.update(config, np.array([[0, 0, 1]]), [logit_objective], [], None, 5, "sample_isolation") is None
    assert logger.config is config and logger.vorn_logging is False and logger.verbose == 0
    assert logger.target_classes == [[2]] and logger.target_class_labels == ["fish"]
    assert logger.objective_names == ["logit_objective"] and logger.file_path == "vorn_files/sample_isolation_"
    assert logger.vorn_run is client and logger.logging_fn == logging_fn
    assert (logger.table, logger.columns) == ("kept table", "kept columns")
    assert (work_in_tmp / "vorn_files").is_dir()
    assert [e[0] for e in events] == ["VornLogger"]  # no second job


# ---- construction and the logging functions ----


def test_run_configuration_dictionary(fake_remote, events):
    config = make_config(
        user={
            "verbose": 4,
            "vorn_logging": True,
            "vorn_api_key": "secret",
            "vorn_org_slug": "org",
            "project_name": "user project",
        },
        vision={"class_list": CLASSES},
    )
    config.vision_config = type(config.vision_config)(lr=0.1, vorn_api_key="secret", project_name="wandb project")
    config.vision_config.class_list = CLASSES
    rr.Logger(config, MASK, [logit_objective], ["t"], None, None, "prototype")
    ((name, (key, slug, config_dict)),) = events
    assert (key, slug) == ("secret", "org")
    assert list(config_dict) == [
        "lr",
        "project_name",
        "class_list",
        "objectives",
        "transforms",
        "base class labels",
        "target class labels",
        "type",
        "verbose",
    ]
    assert config_dict["project_name"] == "user project" and config_dict["verbose"] == 4
    assert config_dict["objectives"] == ["logit_objective"] and config_dict["target class labels"] == [
        "cat",
        "dog & fish",
    ]
    assert vars(config.vision_config)["vorn_api_key"] == "secret"  # the caller's record is untouched


@pytest.mark.parametrize(
    "remote, wandb_key, kind",
    [(False, None, "silent"), (True, None, "remote"), (False, "wk", "dual"), (True, "", "dual")],
)
def test_logging_function_by_destination(remote, wandb_key, kind, fake_remote, events, monkeypatch):
    monkeypatch.delenv("WANDB_SILENT", raising=False)
    logger = make_logger(
        user={"vorn_logging": remote, "vorn_api_key": "k", "wandb_api_key": wandb_key, "wandb_entity": "ent"},
        vision={"project_name": "proj"},
    )
    fn = logger.logging_fn
    if kind == "silent":
        assert fn.__qualname__ == "Logger.__init__.<locals>.<lambda>" and fn(1, {}, {}) is None
        assert events == [] and "WANDB_API_KEY" not in os.environ
    elif kind == "remote":
        assert fn.__self__ is logger.vorn_run and fn.__name__ == "log"
    else:
        assert fn.__qualname__ == "Logger.__init__.<locals>.dual_log"
        assert os.environ["WANDB_API_KEY"] == wandb_key and os.environ["WANDB_SILENT"] == "true"
        init = [e for e in events if e[0] == "wandb.init"]
        assert init[0][1]["entity"] == "ent" and init[0][1]["project"] == "proj" and init[0][1]["reinit"] is True
        assert list(init[0][1]) == ["entity", "project", "reinit", "config"]
    assert hasattr(logger, "vorn_run") == remote


def test_dual_log_hands_over_then_converts_for_wandb(work_in_tmp, fake_remote, events):
    logger = make_logger(user={"vorn_logging": True, "vorn_api_key": "k", "wandb_api_key": "wk"})
    del events[:]
    pics = [rr.VornFile(1, "IMAGE", f"vorn_files/p{i}.png", images(1)[0], caption=f"c{i}") for i in range(2)]
    table = rr.VornData("WANDB_TABLE", columns=["a"], rows=np.array([[1]], dtype=object))
    chart = rr.VornData(
        "VEGA",
        path="vorn_files/x_",
        columns=["a"],
        rows=np.array([[1]], dtype=object),
        vega_preset="prototype_entanglement",
    )
    numbers = {"n": 1.0}
    data_log = {"numbers": numbers, "wandb_table": table, "prototype_entanglement": chart, "both": 1}
    file_log = {"both": [], "two": pics, "one": pics[0], "other": "text"}
    logger.logging_fn(3, data_log, file_log)
    (remote, wandb_log) = events
    assert remote[0] == "vorn.log" and remote[1] == 3 and remote[2] is data_log and remote[3] is file_log
    record = wandb_log[1][0]
    assert list(record) == ["both", "two", "one", "other", "numbers", "wandb_table", "prototype_entanglement"]
    assert [im.caption for im in record["two"]] == ["c0", "c1"] and all(im.mode == "RGB" for im in record["two"])
    assert record["one"].caption == "c0" and record["other"] == "text"
    assert record["both"] == 1 and record["numbers"] is numbers
    assert record["wandb_table"].columns == ["a"] and record["wandb_table"].data == [[1]]
    assert record["prototype_entanglement"] is None and wandb_log[2] == {}
    logger.vorn_logging = False  # a later binding with remote logging off
    logger.logging_fn(4, {}, {})
    assert events[2:] == [("wandb.log", ({},), {})]


def test_finish_closes_every_destination(fake_remote, events):
    logger = make_logger(user={"vorn_logging": True, "vorn_api_key": "k", "wandb_api_key": "wk"})
    logger.update(
        make_config(user={"vorn_logging": False, "wandb_api_key": "wk"}, vision={"class_list": CLASSES}),
        MASK,
        [],
        [],
        None,
        None,
        "prototype",
    )
    del events[:]
    assert logger.finish() is None
    # The client is drained and closed although the last binding has remote logging off.
    assert events == [("vorn.wait",), ("vorn.finish",), ("wandb.finish", (), {})]


def test_finish_without_destinations_does_nothing(events):
    make_logger().finish()
    assert events == []


# ---- numbers record ----

LEVEL2 = {
    "_prototype_probs": {"cat": 0.125, "dog & fish": 0.375},
    "_prototype_logits": {"cat": 1.0, "dog & fish": 5.5},
    "_prototype_lrs": {"cat": 0.5, "dog & fish": 0.25},
}
LEVEL3 = {
    "_prototype_loss": {"cat": 2.0, "dog & fish": 3.0},
    "logit_objective": {"cat": 1.0, "dog & fish": 2.0},
    "cs_objective": {"cat": 3.0, "dog & fish": 4.0},
}


def per_output(values):
    return {
        f"target_{t}_output_{c}": float(values[i, j])
        for i, t in enumerate(["cat", "dog & fish"])
        for j, c in enumerate(CLASSES)
    }


@pytest.mark.parametrize(
    "level, run_type, expected",
    [
        (1, "prototype", {}),
        (2, "prototype", LEVEL2),
        (3, "prototype", {**LEVEL2, **LEVEL3}),
        (
            4,
            "prototype",
            {
                "_prototype_probs": {**LEVEL2["_prototype_probs"], **per_output(PROBS)},
                "_prototype_logits": {**LEVEL2["_prototype_logits"], **per_output(LOGITS)},
                "_prototype_lrs": LEVEL2["_prototype_lrs"],
                **LEVEL3,
            },
        ),
        (2, "baseline", {}),
        (
            3,
            "baseline",
            {
                "_baseline_probs": {},
                "_baseline_logits": {},
                "_baseline_lrs": {},
                "_baseline_loss": LEVEL3["_prototype_loss"],
                "logit_objective": LEVEL3["logit_objective"],
                "cs_objective": LEVEL3["cs_objective"],
            },
        ),
        (
            4,
            "baseline",
            {
                "_baseline_probs": per_output(PROBS),
                "_baseline_logits": per_output(LOGITS),
                "_baseline_lrs": {},
                "_baseline_loss": LEVEL3["_prototype_loss"],
                "logit_objective": LEVEL3["logit_objective"],
                "cs_objective": LEVEL3["cs_objective"],
            },
        ),
    ],
)
def test_step_log_records_by_level_and_run_type(level, run_type, expected, marker):
    sink = []
    logger = make_logger(type=run_type, user={"verbose": level, "vorn_api_key": INTERNAL_KEY}, sink=sink)
    record = logger.step_log(5, LOGITS, PROBS, LOSSES, LRS, return_log=True)
    assert record == expected and sink == []
    assert list(record) == list(expected)
    for key, value in expected.items():
        assert list(record[key]) == list(value)  # means first, then every output of target 0, then target 1
        assert all(type(v) is float for v in record[key].values() if v not in LRS)
    assert logger.step_log(5, LOGITS, PROBS, LOSSES, LRS) is None
    assert sink == [(5, expected, {})]


def test_step_log_edge_values(marker):
    logger = make_logger(
        mask=np.array([[1, 0, 0], [0, 0, 0]]), objectives=(), user={"verbose": 3, "vorn_api_key": INTERNAL_KEY}
    )
    with pytest.warns(RuntimeWarning):
        record = logger.step_log(1, LOGITS, PROBS, None, None, return_log=1)
    # No learning rates (feature isolation): their record is left out; no losses: "_loss" stays empty.
    assert list(record) == ["_prototype_probs", "_prototype_logits", "_prototype_loss"]
    assert np.isnan(record["_prototype_probs"][""]) and record["_prototype_loss"] == {}


@pytest.mark.parametrize("class_list", [CLASSES[:2], CLASSES[:1], []], ids=["two of three", "one", "none"])
def test_level_four_records_the_outputs_its_class_list_names(class_list, marker):
    # config.class_list names the output columns, from the first: a shorter list records fewer outputs per
    # target, and the run goes on.
    sink = []
    logger = make_logger(user={"verbose": 4, "vorn_api_key": INTERNAL_KEY}, sink=sink)
    logger.config.class_list = class_list
    record = logger.step_log(5, LOGITS, PROBS, LOSSES, LRS, return_log=True)
    for name, values in (("_prototype_logits", LOGITS), ("_prototype_probs", PROBS)):
        outputs = {
            f"target_{t}_output_{c}": float(values[i, j])
            for i, t in enumerate(["cat", "dog & fish"])
            for j, c in enumerate(class_list)
        }
        assert list(record[name].items()) == list({**LEVEL2[name], **outputs}.items())
    logger.step_log(5, LOGITS, PROBS, LOSSES, LRS)
    assert sink == [(5, record, {})]


def test_two_objectives_of_one_name_share_a_record(marker):
    logger = make_logger(
        objectives=(logit_objective, logit_objective), user={"verbose": 3, "vorn_api_key": INTERNAL_KEY}
    )
    record = logger.step_log(1, LOGITS, PROBS, LOSSES, LRS, return_log=True)
    assert record["logit_objective"] == {"cat": 3.0, "dog & fish": 4.0}


# ---- arrays that do not fit the run ----


def final_call(post=None, orig=LOGITS, logits=LOGITS):
    post = images() if post is None else post
    return lambda lg: lg.verbose_log(1, logits, PROBS, LOSSES, LRS, images(), post, images(), orig, final=True)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda lg: lg.step_log(1, LOGITS[:1], PROBS, LOSSES, LRS),
            r"logits: expected a 2-D array with a row of logits per target \(2 rows\), got shape \(1, 3\)",
        ),
        (lambda lg: lg.step_log(1, LOGITS, PROBS[0], LOSSES, LRS), r"probs: expected .* got shape \(3,\)"),
        (
            lambda lg: lg.step_log(1, LOGITS, PROBS, LOSSES, [0.5]),
            r"lrs: expected a learning rate per target \(2\), got 1",
        ),
        (
            lambda lg: lg.step_log(1, LOGITS, PROBS, LOSSES[:, :1], LRS),
            r"losses: expected a 2-D array of a row per objective \(2\) and a column per target \(2\), got shape \(2, 1\)",
        ),
        (
            lambda lg: setattr(lg.config, "class_list", CLASSES + ["x"]) or lg.step_log(1, LOGITS, PROBS, LOSSES, LRS),
            r"logits: expected .* a column per output class \(4\), got shape \(2, 3\)",
        ),
        (final_call(post=images(1)), r"post_proc: expected one image per target \(2\), got 1"),
        (final_call(post=images(3)), r"post_proc: expected at most one image per target \(2\), got more"),
        (final_call(orig=LOGITS[:, :2]), r"orig_logits: expected shape \(2, 3\) .*got shape \(2, 2\)"),
        (final_call(post=np.ones((2, 4, 4))), r"pixels: expected an image of three axes .*got shape \(4, 4\)"),
    ],
)
def test_arrays_that_do_not_fit_the_run_are_refused_by_name(call, message, marker, work_in_tmp):
    logger = make_logger(user={"verbose": 4, "vorn_api_key": INTERNAL_KEY}, sink=[])
    with pytest.raises(ValueError, match=message):
        call(logger)


# ---- mistakes of the caller's configuration ----


def without(record, name):
    """Removes one field from a configuration record (SimpleNamespace)."""
    delattr(record, name)


@pytest.mark.parametrize(
    "record, name, user, call",
    [
        ("user_config", "vorn_logging", {}, "make"),
        ("user_config", "verbose", {}, "make"),
        ("user_config", "vorn_api_key", {}, "make"),
        ("user_config", "project_name", {}, "make"),
        ("user_config", "wandb_api_key", {}, "make"),
        ("user_config", "vorn_org_slug", {"vorn_logging": True}, "make"),
        ("user_config", "wandb_entity", {"wandb_api_key": "k"}, "make"),
        ("vision_config", "class_list", {}, "make"),
        ("vision_config", "target_classes", {}, "make with base"),
        ("vision_config", "project_name", {"wandb_api_key": "k"}, "make"),
        ("vision_config", "channel_ix", {}, "final"),
        ("vision_config", "use_alpha", {}, "final"),
        ("vision_config", "target_class_ix", {}, "final"),
        ("", "class_list", {"verbose": 4, "vorn_api_key": INTERNAL_KEY}, "step"),
        ("", "vision_config", {}, "make"),
        ("", "user_config", {}, "make"),
    ],
)
def test_a_missing_configuration_field_is_named_with_its_record(
    record, name, user, call, marker, fake_remote, work_in_tmp
):
    vision = {"class_list": CLASSES, "target_classes": [[0], [1, 2]], "target_class_ix": [0, 1]}
    config = make_config(user={"verbose": 1, **user}, vision=vision)
    without(getattr(config, record) if record else config, name)
    where = "config." + record if record else "config"
    expected = rf"^{where} has no field '{name}'$"
    base = ([0], 0) if call == "make with base" else (None, None)
    if call in ("make", "make with base"):
        with pytest.raises(AttributeError, match=expected) as caught:
            rr.Logger(config, MASK, [logit_objective], [], *base, "prototype")
    else:
        # The field is read only when the step needs it: the Logger is made first.
        logger = rr.Logger(
            make_config(user={"verbose": 1, **user}, vision=vision),
            MASK,
            [logit_objective],
            [],
            None,
            None,
            "prototype",
        )
        logger.logging_fn = lambda *a: None
        logger.config = config
        with pytest.raises(AttributeError, match=expected) as caught:
            if call == "step":
                logger.step_log(1, LOGITS, PROBS, LOSSES[:1], LRS)
            else:
                logger.verbose_log(1, LOGITS, PROBS, None, LRS, images(), images(), images(), LOGITS, final=True)
    assert isinstance(caught.value.__cause__, AttributeError)


@pytest.mark.parametrize(
    "call, message",
    [
        # A list that covers the marked classes binds; the result table refuses it.
        (
            lambda: final_call()(make_logger(mask=SHORT_LIST_MASK, vision={"class_list": CLASSES[:2]}, sink=[])),
            r"config.vision_config.class_list holds 2 labels, fewer than the 3 columns of logits: expected one "
            r"label per output class",
        ),
        (
            lambda: final_call(logits=np.ones((2, 5)), orig=np.ones((2, 5)))(make_logger(sink=[])),
            r"config.vision_config.class_list holds 3 labels, fewer than the 5 columns of logits",
        ),
    ],
)
def test_a_class_list_shorter_than_the_outputs_is_refused_by_name(call, message, marker, work_in_tmp):
    with pytest.raises(ValueError, match=message):
        call()


SHORT_LIST_MASK = np.array([[1, 0, 0], [0, 1, 0]])


@pytest.mark.parametrize(
    "level, type, final, logged",
    [(0, "prototype", True, 1), (2, "baseline", True, 1), (1, "sample_isolation", True, 2), (1, "prototype", False, 2)],
)
def test_a_class_list_covering_the_marked_classes_serves_where_no_table_reads_it(
    level, type, final, logged, work_in_tmp
):
    # The labels of the marked classes are all that binding a run and recording its steps read: a list without
    # the other classes' labels serves every record but the prototype result table (and level 4's).
    sink = []
    logger = make_logger(
        mask=SHORT_LIST_MASK,
        type=type,
        base_class_ix=1,
        user={"verbose": level},
        vision={"class_list": CLASSES[:2]},
        sink=sink,
    )
    assert logger.target_class_labels == ["cat", "dog"]
    logger.step_log(1, LOGITS, PROBS, LOSSES, LRS)
    logger.verbose_log(1, LOGITS, PROBS, LOSSES, LRS, images(), images(), images(), LOGITS, final=final)
    assert len(sink) == logged


PROTOTYPE_MASK = np.array([[0, 1, 0], [1, 0, 0]])


def isolation_after_prototype(mask=PROTOTYPE_MASK, base_classes=(0,)):
    logger = make_logger(sink=[])
    final_call()(logger)
    logger.update(logger.config, mask, [], [], list(base_classes), 0, "isolation")
    return logger


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: make_logger(user={"verbose": 2}, sink=[]).step_log(1, LOGITS, PROBS, None, 0.5),
            TypeError,
            r"^lrs: expected a learning rate per target \(2\), got float$",
        ),
        (
            lambda: make_logger(user={"verbose": "1"}),
            TypeError,
            r"^config.user_config.verbose: expected a verbosity level, an int from 0 to 4, got str$",
        ),
        (
            lambda: rr.Logger(make_config(vision={"class_list": CLASSES}), MASK, None, [], None, None, "prototype"),
            TypeError,
            r"^objectives: expected a list of objective functions, got "
            r"NoneType$",
        ),
        (
            lambda: rr.Logger(make_config(vision={"class_list": CLASSES}), MASK, [], 3, None, None, "prototype"),
            TypeError,
            r"^transforms: expected a list of transforms, got int$",
        ),
        (
            lambda: make_logger(sink=[]).verbose_log(1, LOGITS, PROBS, None, LRS, images(), None, images(), LOGITS),
            TypeError,
            r"^post_proc: expected a batch of images, one per target, got NoneType$",
        ),
        (
            lambda: final_call()(isolation_after_prototype(base_classes=())),
            ValueError,
            r"^base_classes: an isolation run fills the rows of its base class, base_classes\[0\]: expected the base "
            r"class indices \(a list such as \[3\]\), got an empty list$",
        ),
        (
            lambda: final_call()(make_logger(vision={"target_class_ix": [0]}, sink=[])),
            ValueError,
            r"^config.vision_config.target_class_ix: expected one class index per target \(2\), got 1$",
        ),
        (
            lambda: final_call()(make_logger(type="sample_isolation", base_class_ix=0, sink=[])),
            ValueError,
            r"^target_mask: a sample_isolation run takes one class per target, each row of the mask marking one; its 2 "
            r"rows mark 3 in all$",
        ),
        (
            lambda: final_call(logits=LOGITS[:1])(
                make_logger(mask=np.eye(3)[[0, 1]], type="sample_isolation", base_class_ix=0, sink=[])
            ),
            ValueError,
            r"^logits: expected the shape of target_mask, \(2, 3\) \(a row per target, a column per output class\), "
            r"got shape \(1, 3\)$",
        ),
        (
            lambda: rr.VornData("WANDB_TABLE", columns=["a"], rows=[[1]]),
            TypeError,
            r"^rows: expected a 2-D array \(numpy\) of the table's cells, row by row, got list$",
        ),
        (
            lambda: rr.VornData("VEGA", path="vorn_files/x_", columns=["a"], vega_preset="p"),
            TypeError,
            r"^VornData: a VEGA record needs columns, rows and vega_preset; rows is None$",
        ),
    ],
    ids=[
        "lrs a number",
        "verbose text",
        "objectives None",
        "transforms a number",
        "images None",
        "no base class",
        "class index per target missing",
        "two classes in a sample row",
        "logits of another shape",
        "rows a list",
        "chart without rows",
    ],
)
def test_plain_mistakes_are_named(call, error, message, work_in_tmp):
    with pytest.raises(error, match=message):
        call()


def test_an_isolation_target_that_marks_no_class_keeps_no_image(work_in_tmp):
    logger = isolation_after_prototype(mask=np.array([[0, 0, 0], [0, 0, 1]]))
    final_call()(logger)
    placed = [r for r, cell in enumerate(logger.table[:, 9]) if cell is not None]
    # The prototype images on the diagonal (rows 0 and 4); the second target's image in the base class's block
    # (target_ix 0) on the row of its class (output_ix 2), the first target having no row.
    assert placed == [0, 2, 4]
    assert logger.table[2, 9].path == "vorn_files/isolation_1_1_base_cat_target_fish.png"


def test_a_mask_whose_comparison_answers_another_shape_is_refused():
    class BigEq(np.ndarray):
        def __eq__(self, other):
            return np.ones((64, 64), dtype=bool)

        __hash__ = None

    with pytest.raises(
        ValueError,
        match=r"target_mask == 1: expected one truth value per mask entry, shape \(2, 3\), "
        r"got shape \(64, 64\)",
    ):
        make_logger(mask=MASK.view(BigEq))


class LyingLen(list):
    def __init__(self, items, claimed):
        super().__init__(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


def test_lists_that_lie_about_their_length_are_refused(work_in_tmp):
    sink = []
    logger = make_logger(user={"verbose": 1}, vision={"class_list": LyingLen(CLASSES, 1000)}, sink=sink)
    with pytest.raises(ValueError, match=r"class_list: len\(\) gives 1000 but iterating gives 3"):
        logger.verbose_log(1, LOGITS, PROBS, None, LRS, images(), images(), images(), LOGITS, final=True)
    logger = make_logger(user={"verbose": 2}, sink=sink)
    logger.target_classes = LyingLen(logger.target_classes, 1)
    with pytest.raises(ValueError, match=r"target_classes: len\(\) gives 1 but iterating gives more"):
        logger.step_log(1, LOGITS, PROBS, None, LRS)


def test_object_arrays_whose_cells_are_not_their_own_are_refused(work_in_tmp):
    foreign = np.ndarray((1, 2), dtype=object, buffer=bytearray(16))
    with pytest.raises(
        ValueError, match="rows: an array of objects must hold its own cells; its cells lie in a bytearray"
    ):
        rr.VornData("WANDB_TABLE", columns=["a", "b"], rows=foreign)
    held = np.array([[1, 2], [3, 4]], dtype=object)
    record = rr.VornData("VEGA", path="x_", columns=["a", "b"], rows=held[::-1, ::-1], vega_preset="p")
    assert record.vega_values == [{"a": 4, "b": 3}, {"a": 2, "b": 1}]


# ---- step image records ----


@pytest.mark.parametrize(
    "level, use_alpha, suffixes",
    [
        (1, False, [""]),
        (2, True, ["", "_alpha"]),
        (3, False, ["", "_transformed"]),
        (3, True, ["", "_alpha", "_collapsed", "_transformed"]),
    ],
)
def test_verbose_log_image_records(level, use_alpha, suffixes, marker, work_in_tmp):
    sink = []
    logger = make_logger(
        user={"verbose": level, "vorn_api_key": INTERNAL_KEY}, vision={"use_alpha": use_alpha}, sink=sink
    )
    channels = 4 if use_alpha else 3
    batch = images(channels=channels)
    assert logger.verbose_log(10, LOGITS, PROBS, LOSSES, LRS, batch.copy(), batch.copy(), batch.copy(), LOGITS) is None
    ((step, data_log, file_log),) = sink
    assert step == 10 and data_log == logger.step_log(10, LOGITS, PROBS, LOSSES, LRS, return_log=True)
    assert list(file_log) == ["_prototype" + s for s in suffixes]
    for s in suffixes:
        records = file_log["_prototype" + s]
        assert [r.path for r in records] == [
            f"vorn_files/prototype_10_0_cat{s}.png",
            f"vorn_files/prototype_10_1_dog & fish{s}.png",
        ]
        assert [r.caption for r in records] == ["cat: 0.125", "dog & fish: 0.750"]
        assert all((r.content_type, r.priority) == ("IMAGE", 1) for r in records)
    assert sorted(os.listdir(work_in_tmp / "vorn_files")) == sorted(
        os.path.basename(r.path) for records in file_log.values() for r in records
    )
    if use_alpha:
        mode, alpha = png(file_log["_prototype_alpha"][0].path)
        assert mode == "L" and alpha.shape == (4, 4)


@pytest.mark.parametrize(
    "type, base_classes, base_class_ix, name",
    [
        ("isolation", [0], 1, "vorn_files/isolation_2_0_base_dog & fish_target_cat.png"),
        ("sample_isolation", None, 7, "vorn_files/sample_isolation_2_0_sample_7_cat.png"),
    ],
)
def test_image_names_carry_the_base_or_sample_infix(type, base_classes, base_class_ix, name):
    sink = []
    logger = make_logger(type=type, base_classes=base_classes, base_class_ix=base_class_ix, sink=sink)
    batch = images()
    logger.verbose_log(2, LOGITS, PROBS, None, LRS, batch, batch, batch, LOGITS)
    ((_, _, file_log),) = sink
    prefix = f"{logger.base_class_labels}_{type}"
    assert list(file_log) == [prefix] and file_log[prefix][0].path == name and os.path.exists(name)


def test_level_zero_records_nothing_and_empty_batches_still_log(work_in_tmp):
    sink = []
    logger = make_logger(user={"verbose": 0}, sink=sink)
    logger.verbose_log(1, LOGITS, PROBS, None, LRS, images(), images(), images(), LOGITS, final=True)
    assert sink == [] and os.listdir(work_in_tmp / "vorn_files") == []
    logger.step_log(1, LOGITS, PROBS, None, LRS)
    assert sink == [(1, {}, {})]
    logger = make_logger(user={"verbose": 1}, vision={"use_alpha": True}, sink=sink)
    empty = np.zeros((0, 4, 4, 4), dtype=np.float32)
    logger.verbose_log(2, LOGITS, PROBS, None, LRS, empty, empty, empty, LOGITS)
    assert sink[-1] == (2, {}, {"_prototype": [], "_prototype_alpha": []})


def test_alpha_channel_follows_the_channel_axis():
    sink = []
    logger = make_logger(vision={"use_alpha": True, "channel_ix": 3}, sink=sink)
    batch = np.random.default_rng(1).random((2, 5, 6, 4)).astype(np.float32)
    logger.verbose_log(1, LOGITS, PROBS, None, LRS, batch, batch, batch, LOGITS)
    alpha = sink[0][2]["_prototype_alpha"][0]
    # cut after the main image rescaled the array in place
    np.testing.assert_array_equal(alpha.pixels, normalise(batch[0][:, :, 3:])[:, :, 0])
    assert png(alpha.path)[1].shape == (5, 6)


# Image batches in the other layout than channel_ix names: (channel_ix, batch shape, words of the refusal).
WRONG_LAYOUTS = [
    (
        1,
        (2, 16, 16, 3),
        [
            "channel_ix 1 reads the image of shape (16, 16, 3) as (channels, H, W)",
            "16 channels on a picture of 16 x 3 pixels",
            "need channel_ix 3",
        ],
    ),
    (1, (2, 24, 32, 1), ["channel_ix 1 reads the image of shape (24, 32, 1)", "need channel_ix 3"]),
    (
        3,
        (2, 3, 16, 16),
        [
            "channel_ix 3 reads the image of shape (3, 16, 16) as (H, W, channels)",
            "16 channels on a picture of 3 x 16 pixels",
            "need channel_ix 1",
        ],
    ),
    (3, (2, 4, 20, 20), ["channel_ix 3 reads the image of shape (4, 20, 20)", "need channel_ix 1"]),
]


@pytest.mark.parametrize("channel_ix, shape, words", WRONG_LAYOUTS)
def test_images_in_the_other_layout_are_refused_before_any_file(work_in_tmp, channel_ix, shape, words):
    sink = []
    logger = make_logger(vision={"channel_ix": channel_ix, "use_alpha": True}, sink=sink)
    batch = np.random.default_rng(0).random(shape).astype(np.float32)
    with pytest.raises(ValueError) as refused:
        logger.verbose_log(1, LOGITS, PROBS, None, LRS, batch, batch, batch, LOGITS)
    for word in words:
        assert word in str(refused.value)
    assert os.listdir(work_in_tmp / "vorn_files") == [] and sink == []
    # The same images in the layout channel_ix names are written, one picture of their own size each.
    right = np.moveaxis(batch, 3, 1) if channel_ix == 1 else np.moveaxis(batch, 1, 3)
    logger.verbose_log(1, LOGITS, PROBS, None, LRS, right, right, right, LOGITS)
    ((_, _, file_log),) = sink
    sides = right.shape[2:] if channel_ix == 1 else right.shape[1:3]
    assert all(png(record.path)[1].shape[:2] == sides for records in file_log.values() for record in records)


# ---- image files ----


def rescaled(image):
    """What the file should hold for a channels-last float image (the Logger's rescaling rule)."""
    image = image.copy()
    if image.shape[-1] > 4:
        image[:, :, 3] = image[:, :, -1]
        image = image[:, :, :4]
    if image.shape[-1] == 4:
        image[:, :, :-1] = normalise(image[:, :, :-1])
        image[:, :, -1:] = normalise(image[:, :, -1:])
        if np.mean(image[:, :, -1:]) == 0:
            image[:, :, -1:] = 1
    else:
        image = normalise(image)
    return np.squeeze(image, -1) if image.shape[-1] == 1 else image


@pytest.mark.parametrize(
    "channels, mode, wandb_mode",
    [(1, "L", "RGB"), (2, "LA", "RGBA"), (3, "RGB", "RGB"), (4, "RGBA", "RGBA"), (5, "RGBA", "RGBA")],
)
@pytest.mark.parametrize("channel_ix", [1, 3])
def test_png_pixels(channels, mode, wandb_mode, channel_ix, caplog):
    rng = np.random.default_rng(channels)
    hwc = (rng.random((6, 5, channels)) * 7 - 2).astype(np.float32)
    given = np.ascontiguousarray(hwc.transpose(2, 0, 1)) if channel_ix == 1 else hwc.copy()
    original = given.copy()
    with caplog.at_level(logging.INFO):
        record = rr.VornFile(channel_ix, "IMAGE", "prototype_3_0_cat.png", given[None], caption="cat")
    expected = rescaled(hwc)
    got_mode, pixels = png(record.path)
    assert got_mode == mode and pixels.shape[:2] == (6, 5)
    np.testing.assert_array_equal(pixels, (expected * 255).astype("uint8"))
    np.testing.assert_array_equal(record.pixels, expected)
    messages = ["Found 4D image - assuming batch size 1"]
    if channels > 4:
        messages.append("Found image with 5 channels. Hiding extra channels...")
    assert [r.getMessage() for r in caplog.records] == messages
    # Four channels and more are rescaled inside the caller's array; fewer are not touched.
    assert np.array_equal(given, original) == (channels < 4)
    image = record.to_wandb_image()
    assert (image.mode, image.caption, image.data.shape[-1]) == (wandb_mode, "cat", len(wandb_mode))
    if channels <= 2:
        np.testing.assert_array_equal(image.data[:, :, 1], image.data[:, :, 0])
    assert record.to_wandb_image().mode == wandb_mode


def test_png_edge_values():
    pixels = np.zeros((1, 4, 2, 2), dtype=np.float32)
    pixels[0, :3] = [[[0.0, 0.5]]]
    record = rr.VornFile(1, "IMAGE", "a.png", pixels)
    assert png(record.path)[1][:, :, 3].tolist() == [[255, 255], [255, 255]]  # transparent shown opaque
    values = np.array([[[0.0], [0.999]], [[1.0], [0.5]]], dtype=np.float32)
    assert png(rr.VornFile(3, "IMAGE", "b.png", values).path)[1].tolist() == [[0, 254], [255, 127]]


@pytest.mark.parametrize(
    "path, stored, name",
    [
        ("vorn_files/prototype_3_0_cat.png", "vorn_files/prototype_3_0_cat.png", "prototype_3_0_cat"),
        ("vorn_files/x_3_0_st. bernard.png", "vorn_files/x_3_0_st. bernard.png", "x_3_0_st"),
        (None, "", ""),
        ("", "", ""),
    ],
)
def test_records_that_are_not_images(path, stored, name, work_in_tmp):
    pixels = object()
    record = rr.VornFile(1, "TEXT", path, pixels)
    assert list(vars(record)) == ["content_type", "path", "name", "pixels", "caption", "priority"]
    assert (record.path, record.name, record.caption, record.priority) == (stored, name, "", 1)
    assert record.pixels is pixels and record.to_wandb_image() is None
    assert os.listdir(work_in_tmp) == []


# ---- final result tables ----


def final_prototype(class_list, mask, target_class_ix, sink, **user):
    n = len(mask)
    logger = make_logger(
        mask=np.array(mask), user=user, vision={"class_list": class_list, "target_class_ix": target_class_ix}, sink=sink
    )
    rng = np.random.default_rng(3)
    logits = rng.random((n, len(class_list))).astype(np.float32)
    orig = rng.random((n, len(class_list))).astype(np.float32)
    probs = logits / logits.sum(1, keepdims=True)
    logger.verbose_log(9, logits, probs, None, [0.1] * n, images(n), images(n), images(n), orig, final=True)
    return logger, logits, probs, orig


def test_prototype_table_and_chart_records(work_in_tmp):
    sink = []
    logger, logits, probs, orig = final_prototype(["a", "b", "c"], [[0, 0, 1], [1, 0, 0]], [2, 0], sink)
    ((step, data_log, file_log),) = sink
    table, pics = logger.table, file_log["_prototype"]
    assert logger.columns == [
        "output_class",
        "target_class",
        "logits",
        "probs",
        "entanglement",
        "orig_logits",
        "output_ix",
        "target_ix",
        "input",
        "input",
    ]
    assert table.shape == (6, 10) and table.dtype == object
    assert table[:, 0].tolist() == ["a", "b", "c"] * 2 and table[:, 1].tolist() == ["c"] * 3 + ["a"] * 3
    assert table[:, 2].tolist() == logits.ravel().tolist() and table[:, 3].tolist() == probs.ravel().tolist()
    assert table[:, 4].tolist() == calc_entanglement(orig, logits).ravel().tolist()
    assert table[:, 5].tolist() == orig.ravel().tolist()
    assert table[:, 6].tolist() == [0, 1, 2, 0, 1, 2] and table[:, 7].tolist() == [2, 2, 2, 0, 0, 0]
    assert [table[r, 9] for r in range(6)] == [None, None, pics[0], pics[1], None, None]
    assert table[2, 8].caption == pics[0].caption and table[0, 8] is None

    assert list(data_log)[-2:] == ["wandb_table", "prototype_entanglement"]
    table_record, chart = data_log["wandb_table"], data_log["prototype_entanglement"]
    assert (table_record.content_type, table_record.path, table_record.priority) == (
        "WANDB_TABLE",
        "vorn_files/prototype_",
        3,
    )
    assert table_record.columns == logger.columns[:9] and table_record.rows == table[:, :9].tolist()
    assert not hasattr(table_record, "data")
    assert chart.content_type == "VEGA" and chart.columns == logger.columns[:8]
    text = (work_in_tmp / "vorn_files" / "prototype_prototype_entanglement.json").read_text()
    rows = [dict(zip(logger.columns[:8], row, strict=True)) for row in table[:, :8].tolist()]
    assert json.loads(text) == chart.vega_values == rows
    assert text.startswith('[{"output_class": "a", "target_class": "c", "logits": ') and "\n" not in text
    assert json.loads(chart.data)["title"] == "Prototype Entanglement"

    names, rows = logger.get_table()
    assert names == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert rows[:, 5].tolist() == [
        None,
        None,
        "vorn_files/prototype_9_0_c.png",
        "vorn_files/prototype_9_1_a.png",
        None,
        None,
    ]
    assert rows[:, :5].tolist() == table[:, :5].tolist() and logger.table[2, 9] is pics[0]


@pytest.mark.parametrize(
    "mask, target_class_ix, placed",
    [
        # one walk: each target on the diagonal row of its own block
        ([[0, 1, 0], [0, 1, 0]], [1, 1], {1: 0, 4: 1}),
        ([[0, 1, 1], [1, 0, 0]], [1, 0], {1: 0, 3: 1}),  # first marked class only
        # blocks in another order than the targets' classes: a second walk places the rest
        ([[0, 0, 1], [1, 0, 0]], [0, 2], {5: 0, 0: 1}),
        # a class that no block has: that target stays empty, the next one is still placed
        ([[0, 1, 0], [0, 0, 1]], [0, 2], {5: 1}),
        # a target that marks nothing stays empty
        ([[0, 0, 0], [0, 0, 1]], [0, 2], {5: 1}),
        # a diagonal row after the last target is left alone
        ([[1, 0, 0], [1, 0, 0]], [0, 0], {0: 0, 3: 1}),
        ([[1, 0, 0], [0, 0, 0]], [0, 0], {0: 0}),
    ],
)
def test_image_placement_ends_on_every_input(mask, target_class_ix, placed):
    sink = []
    logger, *_ = final_prototype(["a", "b", "c"], mask, target_class_ix, sink)
    pics = sink[0][2]["_prototype"]
    assert {r: pics.index(logger.table[r, 9]) for r in range(6) if logger.table[r, 9] is not None} == placed
    assert all((logger.table[r, 8] is None) == (logger.table[r, 9] is None) for r in range(6))


@pytest.mark.parametrize("target_class_ix", [[0, 1, 0], [0.0, 1.0, 0.0]])  # table cells of int or float
def test_isolation_runs_fill_the_prototype_table(target_class_ix, work_in_tmp):
    sink = []
    logger, *_ = final_prototype(["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [1, 0, 0]], target_class_ix, sink)
    prototype_pics = sink[0][2]["_prototype"]
    config = make_config(user={"verbose": 1}, vision={"class_list": ["a", "b", "c"], "target_classes": [[0], [1], [0]]})
    # isolate classes b and c out of the base class a (blocks 0 and 2)
    logger.update(config, np.array([[0, 1, 0], [0, 0, 1]]), [logit_objective], [], [0], 0, "isolation")
    logger.verbose_log(4, LOGITS, PROBS, None, LRS, images(), images(), images(), LOGITS, final=True)
    (_, data_log, file_log) = sink[1]
    iso = file_log["a_isolation"]
    assert [logger.table[r, 9] for r in range(9)] == [
        prototype_pics[0],
        iso[0],
        iso[1],
        None,
        prototype_pics[1],
        None,
        prototype_pics[2],
        iso[0],
        iso[1],
    ]
    assert logger.table[1, 8].caption == iso[0].caption
    assert list(data_log)[-1] == "wandb_table" and "prototype_entanglement" not in data_log
    assert data_log["wandb_table"].rows == logger.table[:, :9].tolist()
    names, rows = logger.get_table()
    assert names[-1] == "input" and rows[1, 5] == "vorn_files/isolation_4_0_base_a_target_b.png"


def test_sample_isolation_table(work_in_tmp):
    sink = []
    logger = make_logger(mask=np.array([[0, 1, 0], [0, 0, 1]]), type="sample_isolation", base_class_ix=3, sink=sink)
    logger.verbose_log(6, LOGITS, PROBS, None, LRS, images(), images(), images(), LOGITS, final=True)
    (_, data_log, file_log) = sink[0]
    pics = file_log["3_sample_isolation"]
    assert logger.columns == ["output_class", "logits", "probs", "input", "input"]
    assert logger.table[:, :3].tolist() == [["dog", 2.0, 0.25], ["fish", 6.0, 0.5]]
    assert logger.table[:, 4].tolist() == pics and [im.caption for im in logger.table[:, 3]] == [
        "dog: 0.250",
        "fish: 0.500",
    ]
    assert data_log["wandb_table"].columns == logger.columns[:4] and "prototype_entanglement" not in data_log
    names, rows = logger.get_table()
    assert names == ["output_class", "logits", "probs", "input"]
    assert rows.tolist() == [
        ["dog", 2.0, 0.25, "vorn_files/sample_isolation_6_0_sample_3_dog.png"],
        ["fish", 6.0, 0.5, "vorn_files/sample_isolation_6_1_sample_3_fish.png"],
    ]


@pytest.mark.parametrize("type", ["feature_isolation", "isolation"])
def test_final_step_without_a_table_logs_numbers_and_images(type, work_in_tmp):
    sink = []
    logger = make_logger(type=type, base_classes=[0], base_class_ix=0, user={"verbose": 2}, sink=sink)
    logger.verbose_log(3, LOGITS, PROBS, None, None, images(), images(), images(), LOGITS, final=True)
    ((_, data_log, file_log),) = sink
    assert list(data_log) == [f"cat_{type}_probs", f"cat_{type}_logits"] and list(file_log) == [f"cat_{type}"]
    assert not hasattr(logger, "table")


def test_feature_isolation_logs_a_kept_table():
    sink = []
    logger = make_logger(mask=np.array([[1, 0, 0], [0, 1, 0]]), type="sample_isolation", base_class_ix=0, sink=sink)
    logger.verbose_log(1, LOGITS, PROBS, None, LRS, images(), images(), images(), LOGITS, final=True)
    logger.update(logger.config, MASK, [], [], None, None, "feature_isolation")
    logger.verbose_log(2, LOGITS, PROBS, None, None, images(), images(), images(), LOGITS, final=True)
    assert sink[1][1]["wandb_table"].rows == logger.table[:, :4].tolist()
    assert logger.get_table() == (None, None)


def test_baseline_final_step_builds_no_table(marker):
    sink = []
    logger = make_logger(type="baseline", user={"verbose": 3, "vorn_api_key": INTERNAL_KEY}, sink=sink)
    logger.verbose_log(2, LOGITS, PROBS, LOSSES, LRS, images(), images(), images(), LOGITS, final=True)
    assert "wandb_table" not in sink[0][1] and not hasattr(logger, "table")
    assert logger.get_table() == (None, None)


@pytest.mark.parametrize(
    "verbose, type, final, message",
    [
        (
            0,
            "prototype",
            True,
            r"recorded at verbosity 0, which records nothing: set config.user_config.verbose to 1 "
            r"or more$",
        ),
        (-1, "sample_isolation", True, r"recorded at verbosity -1, which records nothing"),
        (1, "isolation", True, r"an isolation run fills the table of a prototype run recorded by the same Logger"),
        (1, "prototype", False, r"this Logger has recorded no final step yet$"),
    ],
)
def test_get_table_without_a_table_says_how_to_get_one(verbose, type, final, message):
    # As a generator leaves it: the final step is reported, and at verbosity 0 it records nothing.
    logger = make_logger(
        type=type,
        user={"verbose": verbose},
        base_classes=[0] if type == "isolation" else None,
        base_class_ix=0,
        sink=[],
    )
    logger.verbose_log(2, LOGITS, PROBS, None, LRS, images(), images(), images(), LOGITS, final=final)
    with pytest.raises(
        AttributeError,
        match=r"^get_table\(\) needs the result table that the final step of a "
        r"prototype or sample_isolation run makes at verbosity 1 or more; ",
    ) as caught:
        logger.get_table()
    assert re.search(message, str(caught.value))
    assert caught.value.name == "columns" and caught.value.obj is logger


# ---- data records ----


def test_chart_record_writes_its_rows(work_in_tmp):
    (work_in_tmp / "vorn_files").mkdir()
    rows = np.array([[1, 2], [3, 4]], dtype=object)
    record = rr.VornData("VEGA", path="vorn_files/t_", columns=["a", "b"], rows=rows, vega_preset="other")
    assert (work_in_tmp / "vorn_files/t_other.json").read_text() == '[{"a": 1, "b": 2}, {"a": 3, "b": 4}]'
    assert list(vars(record)) == ["content_type", "columns", "rows", "path", "vega_values", "priority"]
    assert record.rows == [[1, 2], [3, 4]] and record.to_wandb() is None and record.to_st("e", "p") is None

    graph = rr.VornData(
        "VEGA",
        path="vorn_files/t_",
        columns=["target_class", "output_class"],
        rows=np.array([["x", "x"], ["x", "y"]], dtype=object),
        vega_preset="entanglement_graph",
    )
    assert json.loads((work_in_tmp / "vorn_files/t_entanglement_graph.json").read_text()) == [
        {"target_class": "x", "output_class": "x"},
        {"target_class": "x", "output_class": "y"},
    ]
    expected = [
        {"target_class": "", "output_class": "x"},
        {"target_class": "x", "output_class": "y"},
        {"target_class": None, "output_class": None},
    ]
    assert graph.vega_values == expected and json.loads(graph.data) == expected


def test_table_record(work_in_tmp):
    record = rr.VornData("WANDB_TABLE", columns=["a", "b"], rows=np.array([[1, "x"]], dtype=object))
    assert (record.path, record.priority, hasattr(record, "data")) == ("", 3, False)
    table = record.to_wandb()
    assert table.columns == ["a", "b"] and table.data == [[1, "x"]]
    assert rr.VornData("WANDB_TABLE", columns=["a"]).rows is None
    assert rr.VornData("WANDB_TABLE", columns=["a"]).to_wandb() is None
    assert os.listdir(work_in_tmp) == []


# ---- file names from outside text ----


@pytest.mark.parametrize(
    "label, type, file_name",
    [
        ("T-shirt/top", "prototype", "prototype_1_0_T-shirt_top.png"),
        ("../x", "prototype", "prototype_1_0____x.png"),
        (".hidden", "prototype", "prototype_1_0__hidden.png"),
        ("a\\b\0c", "prototype", "prototype_1_0_a_b_c.png"),
        ("cat", "../../escape", "___.._escape_1_0_cat.png"),
        ("cat", "..", "___1_0_cat.png"),
    ],
)
@pytest.mark.filterwarnings("ignore:type:UserWarning")  # the run types that are paths are none of the known ones
def test_outside_text_stays_inside_the_output_folder(label, type, file_name, work_in_tmp):
    sink = []
    logger = make_logger(mask=np.array([[1, 0, 0]]), type=type, vision={"class_list": [label, "b", "c"]}, sink=sink)
    logger.verbose_log(1, LOGITS[:1], PROBS[:1], None, LRS, images(1), images(1), images(1), LOGITS[:1])
    assert logger.target_class_labels == [label]  # the label itself is kept for records and captions
    assert os.listdir(work_in_tmp / "vorn_files") == [file_name]
    assert sorted(os.listdir(work_in_tmp)) == ["vorn_files"]


def test_base_label_from_outside_stays_a_single_name_part(work_in_tmp):
    sink = []
    logger = make_logger(
        type="isolation",
        base_classes=[0],
        base_class_ix=0,
        vision={"class_list": ["../up", "b", "c"], "target_classes": [[0]]},
        sink=sink,
    )
    assert logger.base_class_labels == "../up" and logger.base_class_labels_str == "base____up_target_"
    logger.verbose_log(1, LOGITS, PROBS, None, LRS, images(), images(), images(), LOGITS)
    assert sorted(os.listdir(work_in_tmp / "vorn_files")) == [
        "isolation_1_0_base____up_target____up.png",
        "isolation_1_1_base____up_target_b & c.png",
    ]


def test_a_link_out_of_the_output_folder_is_refused(work_in_tmp, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside")
    (work_in_tmp / "vorn_files").mkdir()
    os.symlink(outside / "target.png", work_in_tmp / "vorn_files" / "prototype_1_0_cat.png")
    logger = make_logger(mask=np.array([[1, 0, 0]]), sink=[])
    with pytest.raises(ValueError, match="outside the output folder"):
        logger.verbose_log(1, LOGITS[:1], PROBS[:1], None, LRS, images(1), images(1), images(1), LOGITS[:1])
    assert os.listdir(outside) == []


# ---- Weights & Biases (offline) and the remote job service (loopback) ----


def test_weights_and_biases_offline_run(work_in_tmp, monkeypatch):
    import wandb

    monkeypatch.setattr(rr, "wandb", wandb)
    logger = make_logger(user={"wandb_api_key": "0" * 40, "verbose": 1})
    batch = images()
    logger.verbose_log(1, LOGITS, PROBS, None, LRS, batch, batch, batch, LOGITS * 0.5, final=True)
    logger.finish()
    assert os.environ["WANDB_API_KEY"] == "0" * 40
    runs = [p for p in os.listdir(work_in_tmp / "wandb") if p.startswith("offline-run-")]
    assert len(runs) == 1


@pytest.fixture
def remote(job_server, job_exit_hooks):
    return job_server


def test_remote_hand_over(remote, work_in_tmp, caplog):
    with caplog.at_level(logging.INFO):
        logger = make_logger(user={"vorn_logging": True, "vorn_api_key": "key", "verbose": 1, "project_name": "up"})
    assert f"Run started. View the report at: {remote.url}/report/job-1" in caplog.messages
    config = remote.bodies(START)[0]["config"]
    assert config["type"] == "prototype" and config["project_name"] == "up" and "vorn_api_key" not in config
    batch = images()
    logger.verbose_log(2, LOGITS, PROBS, None, LRS, batch, batch, batch, LOGITS)
    # remote logging is switched off for a later run: its queued step must still arrive
    logger.update(
        make_config(user={"vorn_logging": False, "verbose": 1}, vision={"class_list": CLASSES}),
        MASK,
        [],
        [],
        None,
        None,
        "prototype",
    )
    assert remote.requests(path=BATCH) == []
    logger.finish()
    ((sent,),) = [b["batch"] for b in remote.bodies(BATCH)]
    assert sent["step"] == 2 and [e["name"] for e in sent["payload"]["data"]] == ["_prototype", "_prototype"]
    uploads = remote.uploads()
    files = [
        (work_in_tmp / "vorn_files" / n).read_bytes() for n in ("prototype_2_0_cat.png", "prototype_2_1_dog & fish.png")
    ]
    assert sorted(uploads.values()) == sorted(files)
    assert remote.bodies(END) == [{"job_id": "job-1", "error": False, "error_message": None}]


@pytest.mark.parametrize(
    "start, end_status, failure",
    [
        (Answer(403), 200, "<Response [403]>"),
        (Answer(403), 403, "<Response [403]>"),
        (Answer(200, {"report_url": "r"}), 200, "<Response [200]>: its answer holds no job_id"),
    ],
    ids=["refused", "refused, end refused", "answered without a job"],
)
def test_a_job_that_does_not_start_leaves_the_run_going(start, end_status, failure, remote, caplog, capsys):
    remote.respond(START, start)
    remote.respond(END, status=end_status)
    with caplog.at_level(logging.INFO):
        logger = make_logger(user={"vorn_logging": True, "vorn_api_key": "key", "verbose": 1})
    assert not hasattr(logger, "vorn_run")
    assert [m for m in caplog.messages if m.startswith("Continuing without remote logging")] == [
        m for m in caplog.messages[-1:]
    ]
    # The service hears that the start failed; the user reads that remote logging is off, also on stderr.
    assert remote.bodies(END) == [{"job_id": None, "error": True, "error_message": "Failed to start job: " + failure}]
    assert capsys.readouterr().err.splitlines() == [
        "lumvex: Continuing without remote logging: the remote job did not start"
    ]
    assert logger.logging_fn.__name__ == "<lambda>"
    batch = images()
    logger.verbose_log(1, LOGITS, PROBS, None, LRS, batch, batch, batch, LOGITS, final=True)
    logger.finish()
    assert remote.requests(path=UPLOAD) == [] and remote.requests(path=BATCH) == []


def test_a_refused_access_key_is_not_written_to_the_log(remote, caplog, capsys):
    # requests quotes a header value it refuses; that value is the access key here
    key = "secret-key\n"
    with caplog.at_level(logging.INFO):
        logger = make_logger(user={"vorn_logging": True, "vorn_api_key": key, "verbose": 1})
    assert not hasattr(logger, "vorn_run")
    assert "Continuing without remote logging: the remote job did not start (InvalidHeader)" in caplog.messages
    assert not any("secret-key" in m for m in caplog.messages)
    assert "secret-key" not in capsys.readouterr().err
