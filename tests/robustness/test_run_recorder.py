"""The run recorder under hostile input: every public callable, in child interpreters.

Arrays and lists that disagree with themselves or with the run, object arrays whose
cells are bytes, NaN, huge integers, surrogate texts and deep nesting must end in an
ordinary exception (a ValueError naming the expected shape where a shape does not fit)
or a sound result, never a crash. Loggers, with or without their dual_log, are freed by
the cycle collector.
"""

import gc
import weakref

import numpy as np
import pytest

from robustness.harness import Case, check_table

SETUP = r"""
import contextlib, itertools, os, tempfile
from types import SimpleNamespace
import numpy as np
from robustness.hostile import *
import lumvex.common_utils.run_recorder as rr

os.chdir(tempfile.mkdtemp())
os.environ["full_verbosity_key_marker"] = "-marker-"


class NoWandb:
    class Image:
        def __init__(self, *args, **kwargs):
            pass

    class Table(Image):
        pass

    def init(self, **kwargs):
        pass

    def log(self, *args, **kwargs):
        pass

    def finish(self, *args, **kwargs):
        pass


rr.wandb = NoWandb()

CLASSES = ["cat", "dog", "fish"]
MASK = np.array([[1, 0, 0], [0, 1, 0]])
LOGITS = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], dtype=np.float32)
PROBS = np.array([[0.2, 0.3, 0.5], [0.1, 0.6, 0.3]], dtype=np.float32)
LOSSES = np.ones((1, 2), dtype=np.float32)
LRS = [0.1, 0.2]
BigEq = big_eq_array()


def objective(logits, target_mask, **kwargs):
    return None


class ShapeSays:
    # a mask whose own shape answers `shape`, whatever numpy reads of its values
    def __init__(self, values, shape):
        self.values, self.shape = np.asarray(values), shape

    def __array__(self, dtype=None, copy=None):
        return self.values


class ListsOnly:
    # a mask that numpy cannot read (as a tensor on a device), but its tolist() can be
    def __init__(self, rows):
        self.rows, self.shape = rows, np.shape(rows)

    def __array__(self, dtype=None, copy=None):
        raise TypeError("cannot convert a device tensor")

    def tolist(self):
        return self.rows


def config(verbose=4, wandb_api_key=None, **vision):
    user = SimpleNamespace(verbose=verbose, vorn_logging=False, vorn_api_key="key-marker-", vorn_org_slug=None,
                           project_name="p", wandb_api_key=wandb_api_key, wandb_entity=None)
    fields = dict(channel_ix=1, use_alpha=False, class_list=CLASSES, target_classes=[[0], [1]],
                  target_class_ix=[0, 1], project_name="p")
    fields.update(vision)
    return SimpleNamespace(user_config=user, vision_config=SimpleNamespace(**fields), class_list=fields["class_list"])


def logger(type="prototype", mask=MASK, base_classes=None, base_class_ix=None, **kwargs):
    return rr.Logger(config(**kwargs), mask, [objective], [], base_classes, base_class_ix, type)


def images(n=2, channels=3):
    return np.random.default_rng(0).random((n, channels, 4, 4)).astype(np.float32)


def step(lg, logits=LOGITS, probs=PROBS, losses=LOSSES, lrs=LRS):
    return lg.step_log(1, logits, probs, losses, lrs, return_log=True)


def final(lg, logits=LOGITS, probs=PROBS, post=None, orig=LOGITS, losses=LOSSES, lrs=LRS):
    post = images() if post is None else post
    lg.verbose_log(1, logits, probs, losses, lrs, images(), post, images(), orig, final=True)


def isolation_after_prototype():
    lg = logger(verbose=1)
    final(lg)
    lg.update(config(verbose=1), np.array([[0, 1, 0], [0, 0, 1]]), [objective], [], [0], 0, "isolation")
    return lg


def bytes_as_objects(shape=(2, 3)):
    # An object array made over plain bytes: its cells are no objects at all.
    return np.ndarray(shape, dtype=object, buffer=bytearray(b"\x11" * 8 * int(np.prod(shape))))


def misaligned_objects():
    held = np.array([1, 2, 3], dtype=object)
    return np.ndarray((2,), dtype=object, buffer=held, offset=4)


class LyingShape(np.ndarray):
    @property
    def shape(self):
        return (10**30, 3)


class Endless(list):
    # sized, but its iteration never ends

    def __init__(self, n):
        super().__init__(range(n))

    def __iter__(self):
        return itertools.count()


class RaisingItems(dict):
    def items(self):
        raise RuntimeError("items refused")


class Regrows:
    # Grows the array held in `arrays[0]` in place (its memory moves) the first time
    # it is dropped, compared, hashed or asked for `path`, as Python code running in
    # the middle of a native call may do.

    def __init__(self, arrays, text="x", equal=False):
        self.arrays, self.text, self.equal = arrays, text, equal

    def regrow(self):
        if self.arrays:
            self.arrays.pop().resize((300, 300), refcheck=False)

    def __del__(self):
        self.regrow()

    def __eq__(self, other):
        self.regrow()
        return self.equal

    def __hash__(self):
        self.regrow()
        return hash(self.text)

    @property
    def path(self):
        self.regrow()
        return "p.png"


def numpy_with(**replaced):
    fake = SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("_")})
    fake.__dict__.update(replaced)
    return fake


def regrowing_tables():
    # A numpy whose new object tables grow themselves when a cell is first overwritten.
    def full(shape, fill, dtype=None):
        table = np.full(shape, fill, dtype=dtype)
        arrays = [table]
        for index in np.ndindex(table.shape):
            table[index] = Regrows(arrays)
        return table
    return numpy_with(full=full)


@contextlib.contextmanager
def replaced(name, value):
    kept = getattr(rr, name)
    setattr(rr, name, value)
    try:
        yield
    finally:
        setattr(rr, name, kept)
"""

BINDING = [
    Case("mask whose == answers a larger array", "logger(mask=MASK.view(BigEq))", raises=("ValueError",)),
    Case("mask of object cells made of bytes", "logger(mask=bytes_as_objects())", raises=("ValueError",)),
    Case("mask of misaligned object cells", "logger(mask=misaligned_objects())", raises=("ValueError",)),
    Case("mask of one axis", "logger(mask=np.array([1, 0, 0]))", raises=("ValueError",)),
    Case("mask of three axes", "logger(mask=np.ones((2, 3, 1)))", raises=("ValueError",)),
    Case("mask without rows", "assert logger(mask=np.zeros((0, 3))).target_classes == []", returns="ok"),
    Case("mask of NaN", "assert logger(mask=np.full((2, 3), np.nan)).target_classes == [[], []]", returns="ok"),
    Case(
        "mask as nested lists", "assert logger(mask=[[1, 0, 0], [0, 1, 0]]).target_classes == [[0], [1]]", returns="ok"
    ),
    Case("mask as ragged lists", "logger(mask=[[1, 0, 0], [0, 1]])", raises=("ValueError",)),
    Case("mask that is a number", "logger(mask=1)", raises=("ValueError",)),
    Case("mask of class ids", "logger(mask=[0, 1])", raises=("ValueError",)),
    Case("mask whose shape says three axes", "logger(mask=ShapeSays(MASK, (2, 3, 4)))", raises=("ValueError",)),
    Case(
        "mask whose shape says two axes of a row", "logger(mask=ShapeSays([1, 0, 0], (1, 3)))", raises=("ValueError",)
    ),
    Case("mask whose shape is huge", "logger(mask=ShapeSays(MASK, (HUGE, 3)))", raises=None),
    Case(
        "mask whose shape is no sequence of sizes", "logger(mask=ShapeSays(MASK, (2, 'three')))", raises=("TypeError",)
    ),
    Case(
        "mask that numpy reads only through its list",
        "assert logger(mask=ListsOnly([[0, 1, 1], [0, 0, 0]])).target_classes == [[1, 2], []]",
        returns="ok",
    ),
    Case(
        "objectives whose iteration raises",
        "rr.Logger(config(), MASK, RaisingIter([objective]), [], None, None, 'prototype')",
        raises=("RuntimeError",),
    ),
    Case(
        "objectives nested 100,000 deep",
        "rr.Logger(config(), MASK, deep_list(), [], None, None, 'prototype')",
        raises=("RecursionError",),
    ),
    Case(
        "objective without a blank in its text",
        "rr.Logger(config(), MASK, [1], [], None, None, 'prototype')",
        raises=("IndexError",),
    ),
    Case(
        "objective named with a surrogate",
        "class O:\n    def __str__(self): return 'x ' + SURROGATE\n"
        "assert rr.Logger(config(), MASK, [O()], [], None, None, 'prototype').objective_names == [SURROGATE]",
        returns="ok",
    ),
    Case(
        "transforms whose len lies",
        "rr.Logger(config(), MASK, [], LyingLen(['t'], claimed=10**6), None, None, 'prototype')",
        returns="ok",
    ),
    Case("huge level", "assert logger(verbose=HUGE).verbose == HUGE", returns="ok"),
    Case("NaN level", "logger(verbose=NAN)", returns="ok"),
    Case("level that cannot be compared", "logger(type='baseline', verbose=object())", raises=("TypeError",)),
    Case("level that is text", "logger(verbose='1')", raises=("TypeError",)),
    Case(
        "objectives that are no list",
        "rr.Logger(config(), MASK, 5, [], None, None, 'prototype')",
        raises=("TypeError",),
    ),
    Case("huge base index", "logger(base_classes=[0], base_class_ix=HUGE)", raises=("ValueError",)),
    Case(
        "base index whose __index__ raises",
        "logger(base_classes=[0], base_class_ix=LyingIndex(RuntimeError('no')))",
        raises=("RuntimeError",),
    ),
    Case("sample number with a surrogate", "logger(type='sample_isolation', base_class_ix=SURROGATE)", returns="ok"),
    Case("run type with a surrogate", "logger(type=SURROGATE)", returns="ok"),
    Case("run type that is no text", "assert logger(type=5).file_path == 'vorn_files/5_'", returns="ok"),
    Case("run type whose == raises", "logger(type=RaisingEq())", raises=("RuntimeError",)),
    Case("labels with surrogates", "logger(class_list=[SURROGATE, '\\ud800', 'x'])", returns="ok"),
    Case(
        "configuration without records",
        "rr.Logger(object(), MASK, [], [], None, None, 'prototype')",
        raises=("AttributeError",),
    ),
    Case("class list shorter than the mask's columns", "logger(class_list=CLASSES[:2])", returns="ok"),
    Case("class list shorter than the marked classes", "logger(class_list=CLASSES[:1])", raises=("ValueError",)),
    Case("class list empty", "logger(class_list=[])", raises=("ValueError",)),
    Case(
        "class list whose len lies, shorter than the marked classes",
        "logger(class_list=LyingLen(CLASSES[:1], claimed=10**6))",
        raises=("IndexError",),
    ),
    Case(
        "class list whose len is huge, shorter than the marked classes",
        "logger(class_list=LyingLen(CLASSES[:1], claimed=HUGE))",
        raises=("IndexError",),
    ),
    Case(
        "class list whose len raises, shorter than the marked classes",
        "logger(class_list=RaisingLen(CLASSES[:1]))",
        raises=("IndexError",),
    ),
    Case(
        "class list without a len, shorter than the marked classes",
        "class Labels:\n    def __getitem__(self, i):\n        return ['cat'][i]\nlogger(class_list=Labels())",
        raises=("IndexError",),
    ),
    Case("run type whose text raises", "logger(type=RaisingStr())", raises=("RuntimeError",)),
    Case(
        "run type whose repr raises",
        "class T:\n    def __str__(self): return 't'\n    def __repr__(self): raise RuntimeError('no')\n"
        "logger(type=T())",
        raises=("RuntimeError",),
    ),
    Case("class list whose len raises", "logger(class_list=RaisingLen(CLASSES))", returns="ok"),
    Case(
        "class list whose len raises, final table",
        "lg = logger(verbose=1, class_list=RaisingLen(CLASSES))\nfinal(lg)",
        raises=("RuntimeError",),
    ),
    Case(
        "update on an object that is no Logger",
        "rr.Logger.update(object(), config(), MASK, [], [], None, None, 'prototype')",
        raises=("AttributeError",),
    ),
    Case(
        "vision configuration without attributes",
        "c = config()\nc.vision_config = 5\nrr.Logger(c, MASK, [], [], None, None, 'prototype')",
        raises=("AttributeError", "TypeError"),
    ),
]

STEP_LOG = [
    Case("lrs shorter than the targets", "step(logger(), lrs=[0.1])", raises=("ValueError",)),
    Case("lrs emptied while read", "step(logger(), lrs=ShrinkingList(LRS))", raises=("IndexError",)),
    Case("lrs whose len lies", "step(logger(), lrs=LyingLen([0.1], claimed=2))", raises=("IndexError",)),
    Case("lrs whose len raises", "step(logger(), lrs=RaisingLen(LRS))", raises=("RuntimeError",)),
    Case("lrs that is a number", "step(logger(), lrs=0.1)", raises=("TypeError",)),
    Case("logits with fewer rows than targets", "step(logger(), logits=LOGITS[:1])", raises=("ValueError",)),
    Case("logits of one axis", "step(logger(), logits=LOGITS[0])", raises=("ValueError",)),
    Case("logits of no axis", "step(logger(), logits=np.float32(1))", raises=("ValueError",)),
    Case("logits as nested lists", "step(logger(), logits=LOGITS.tolist())", raises=("TypeError",)),
    Case("logits whose shape lies", "step(logger(), logits=LOGITS.view(LyingShape))", raises=("OverflowError",)),
    Case("logits of object cells made of bytes", "step(logger(), logits=bytes_as_objects())", raises=("ValueError",)),
    Case("probabilities of NaN", "step(logger(), probs=np.full((2, 3), np.nan))", returns="ok"),
    Case("fewer output columns than classes (level 4)", "step(logger(), logits=LOGITS[:, :2])", raises=("ValueError",)),
    Case(
        "fewer classes than output columns (level 4)",
        "lg = logger()\nlg.config.class_list = CLASSES[:1]\nassert len(step(lg)['_prototype_logits']) == 2 + 2",
        returns="ok",
    ),
    Case(
        "no classes (level 4)",
        "lg = logger()\nlg.config.class_list = ()\nassert len(step(lg)['_prototype_logits']) == 2",
        returns="ok",
    ),
    Case("losses with fewer objectives than names", "step(logger(), losses=np.ones((0, 2)))", raises=("ValueError",)),
    Case("losses with fewer targets", "step(logger(), losses=np.ones((1, 1)))", raises=("ValueError",)),
    Case("losses missing with objectives", "step(logger(), losses=None)", raises=("TypeError",)),
    Case(
        "losses of object cells made of bytes",
        "step(logger(), losses=bytes_as_objects((1, 2)))",
        raises=("ValueError",),
    ),
    Case(
        "class list whose len lies (level 4)",
        "lg = logger()\nlg.config.class_list = LyingLen(CLASSES, claimed=10**6)\nstep(lg)",
        raises=("ValueError",),
    ),
    Case(
        "class list that iterates without end (level 4)",
        "lg = logger()\nlg.config.class_list = Endless(3)\nstep(lg)",
        raises=("ValueError",),
    ),
    Case(
        "class list longer than the outputs (level 4)",
        "lg = logger()\nlg.config.class_list = CLASSES + ['x']\nstep(lg)",
        raises=("ValueError",),
    ),
    Case(
        "labels fewer than targets", "lg = logger()\nlg.target_class_labels = ['cat']\nstep(lg)", raises=("ValueError",)
    ),
    Case(
        "target classes whose len lies",
        "lg = logger()\nlg.target_classes = LyingLen([[0], [1]], claimed=10**9)\nstep(lg)",
        raises=("ValueError",),
    ),
    Case(
        "labels that cannot be keys",
        "lg = logger()\nlg.target_class_labels = [[1], [2]]\nstep(lg)",
        raises=("TypeError",),
    ),
    Case("level that cannot be compared", "lg = logger()\nlg.verbose = object()\nstep(lg)", raises=("TypeError",)),
    Case(
        "return_log whose truth raises",
        "logger().step_log(1, LOGITS, PROBS, LOSSES, LRS, RaisingBool())",
        raises=("RuntimeError",),
    ),
    Case("huge step number", "logger().step_log(HUGE, LOGITS, PROBS, LOSSES, LRS)", returns="ok"),
]

VERBOSE_LOG = [
    Case(
        "class list whose len says more than it holds, final",
        "final(logger(verbose=1, class_list=LyingLen(CLASSES, claimed=1000)))",
        raises=("ValueError",),
    ),
    Case(
        "class list whose len says less than it holds, final",
        "final(logger(verbose=1, class_list=LyingLen(CLASSES, claimed=1)))",
        raises=("ValueError",),
    ),
    Case(
        "class list that iterates without end, final",
        "lg = logger(verbose=1)\nlg.config.vision_config.class_list = Endless(3)\nfinal(lg)",
        raises=("ValueError",),
    ),
    Case("post_proc that never ends", "final(logger(), post=itertools.repeat(images()[0]))", raises=("ValueError",)),
    Case("post_proc with fewer images than targets, final", "final(logger(), post=images(1))", raises=("ValueError",)),
    Case("post_proc with more images than targets", "final(logger(), post=images(3))", raises=("ValueError",)),
    Case("post_proc images of two axes", "final(logger(), post=np.ones((2, 4, 4)))", raises=("ValueError",)),
    Case(
        "post_proc of object cells made of bytes",
        "final(logger(), post=bytes_as_objects((2, 3, 4, 4)))",
        raises=("ValueError",),
    ),
    Case(
        "post_proc whose iteration raises",
        "final(logger(), post=RaisingIter(list(images())))",
        raises=("RuntimeError",),
    ),
    Case("post_proc nested 100,000 deep", "final(logger(), post=deep_list())", raises=("TypeError",)),
    Case("starting logits of another shape, final", "final(logger(), orig=LOGITS[:, :2])", raises=("ValueError",)),
    Case("starting logits missing, final", "final(logger(), orig=None)", raises=("TypeError",)),
    Case("logits transposed, final", "final(logger(verbose=1), logits=LOGITS.T.copy())", raises=("ValueError",)),
    Case(
        "entanglement of another shape, final",
        "with replaced('calc_entanglement', lambda o, l: np.ones(6)):\n    final(logger())",
        raises=("ValueError",),
    ),
    Case(
        "fewer captions than images",
        "with replaced('get_labels', lambda *a: ['x'] * (2 if len(a) == 2 else 1)):\n    final(logger())",
        raises=("ValueError",),
    ),
    Case("target_class_ix shorter than the targets", "final(logger(target_class_ix=[0]))", raises=("ValueError",)),
    Case("target_class_ix of huge numbers", "final(logger(target_class_ix=[HUGE, HUGE]))", returns="ok"),
    Case("target_class_ix of NaN", "final(logger(target_class_ix=[NAN, NAN]))", returns="ok"),
    Case("target that marks no class, final", "final(logger(mask=np.array([[0, 0, 0], [0, 1, 0]])))", returns="ok"),
    Case("labels that are no text", "lg = logger()\nlg.target_class_labels = [1, 2]\nfinal(lg)", raises=("TypeError",)),
    Case("huge channel index", "final(logger(channel_ix=HUGE))", returns="ok"),
    Case("NaN channel index", "final(logger(channel_ix=NAN))", returns="ok"),
    Case("use_alpha whose truth raises", "final(logger(use_alpha=RaisingBool()))", raises=("RuntimeError",)),
    Case(
        "final whose truth raises",
        "logger().verbose_log(1, LOGITS, PROBS, LOSSES, LRS, images(), images(), images(), LOGITS, RaisingBool())",
        raises=("RuntimeError",),
    ),
    Case(
        "isolation into a kept table made of bytes",
        "lg = isolation_after_prototype()\nlg.table = bytes_as_objects((6, 10))\nfinal(lg)",
        raises=("ValueError",),
    ),
    Case(
        "isolation into a kept table of two columns",
        "lg = isolation_after_prototype()\nlg.table = np.full((3, 2), None, dtype=object)\nfinal(lg)",
        raises=("ValueError",),
    ),
    Case(
        "isolation into a kept table of one axis",
        "lg = isolation_after_prototype()\nlg.table = np.full(3, None, dtype=object)\nfinal(lg)",
        raises=("ValueError",),
    ),
    Case(
        "isolation into a kept table that is a list",
        "lg = isolation_after_prototype()\nlg.table = lg.table.tolist()\nfinal(lg)",
        raises=("TypeError",),
    ),
    Case(
        "isolation into a read-only kept table",
        "lg = isolation_after_prototype()\nlg.table.flags.writeable = False\nfinal(lg)",
        raises=("ValueError",),
    ),
    Case("isolation after a prototype run", "final(isolation_after_prototype())", returns="ok"),
    Case(
        "isolation without base classes",
        "lg = isolation_after_prototype()\nlg.base_classes = None\nfinal(lg)",
        raises=("TypeError",),
    ),
    Case(
        "isolation with empty base classes",
        "lg = isolation_after_prototype()\nlg.base_classes = []\nfinal(lg)",
        raises=("ValueError",),
    ),
    Case(
        "isolation target that marks no class",
        "lg = isolation_after_prototype()\nlg.update(config(verbose=1), np.array([[0, 0, 0], [0, 0, 1]]), [objective], "
        "[], [0], 0, 'isolation')\nfinal(lg)",
        returns="ok",
    ),
    Case(
        "sample isolation with a row of two classes",
        "final(logger(type='sample_isolation', base_class_ix=0, verbose=1, mask=np.array([[1, 1, 0], [0, 1, 0]])))",
        raises=("ValueError",),
    ),
    Case(
        "prototype with a class index per target missing",
        "final(logger(verbose=1, target_class_ix=[0]))",
        raises=("ValueError",),
    ),
    Case(
        "sample isolation with a mask of another shape",
        "lg = logger(type='sample_isolation', base_class_ix=0, verbose=1)\nlg.target_mask = np.ones((5, 5))\nfinal(lg)",
        raises=("IndexError", "ValueError"),
    ),
    Case(
        "feature isolation after a table was made of bytes",
        "lg = logger(type='sample_isolation', base_class_ix=0, verbose=1)\nfinal(lg)\nlg.table = bytes_as_objects((2, 5))\n"
        "lg.type = 'feature_isolation'\nfinal(lg)",
        raises=("ValueError",),
    ),
]

TABLES_AND_FINISH = [
    Case(
        "get_table of a kept table made of bytes",
        "lg = logger(verbose=1)\nfinal(lg)\nlg.table = bytes_as_objects((6, 10))\nlg.get_table()",
        raises=("ValueError",),
    ),
    Case(
        "get_table with fewer column names",
        "lg = logger(verbose=1)\nfinal(lg)\nlg.columns = ['a']\nlg.get_table()",
        raises=("IndexError",),
    ),
    Case(
        "get_table of a table of one axis",
        "lg = logger(verbose=1)\nfinal(lg)\nlg.table = np.full(10, None, dtype=object)\nlg.get_table()",
        raises=("AxisError",),
    ),
    Case(
        "get_table of a table of numbers",
        "lg = logger(verbose=1)\nfinal(lg)\nlg.table = np.ones((6, 10))\nlg.get_table()",
        raises=("AttributeError",),
    ),
    Case("get_table before any table", "logger().get_table()", raises=("AttributeError",)),
    Case(
        "get_table of a run type whose == raises",
        "lg = logger()\nlg.type = RaisingEq()\nlg.get_table()",
        raises=("RuntimeError",),
    ),
    Case(
        "finish with a client whose finish raises",
        "lg = logger()\nclass C:\n    def wait_for_completion(self): pass\n    def finish(self): raise RuntimeError('no')\n"
        "lg.vorn_run = C()\nlg.finish()",
        raises=("RuntimeError",),
    ),
    Case("finish without a configuration", "lg = logger()\nlg.config = None\nlg.finish()", raises=("AttributeError",)),
    Case(
        "dual_log with items that are no pairs",
        "lg = logger(wandb_api_key='k')\nclass D(dict):\n    def items(self): return [(1, 2, 3)]\nlg.logging_fn(1, {}, D())",
        raises=("ValueError",),
    ),
    Case(
        "dual_log with a value whose iteration raises",
        "lg = logger(wandb_api_key='k')\nlg.logging_fn(1, {}, {'a': RaisingIter([1])})",
        raises=("RuntimeError",),
    ),
    Case(
        "dual_log with records whose items raise",
        "lg = logger(wandb_api_key='k')\nlg.logging_fn(1, RaisingItems(), {})",
        raises=("RuntimeError",),
    ),
    Case(
        "dual_log with a file-record value that never ends",
        "lg = logger(wandb_api_key='k')\nlg.logging_fn(1, {}, {'a': itertools.count()})",
        returns="ok",
    ),
    Case(
        "dual_log with records that are no dicts",
        "logger(wandb_api_key='k').logging_fn(1, 5, {})",
        raises=("AttributeError",),
    ),
    Case(
        "dual_log with a remote flag whose truth raises",
        "lg = logger(wandb_api_key='k')\nlg.vorn_logging = RaisingBool()\nlg.logging_fn(1, {}, {})",
        raises=("RuntimeError",),
    ),
]

VORN_FILE = [
    Case("image without pixels", "rr.VornFile(1, 'IMAGE', 'a.png')", raises=("TypeError",)),
    Case("image of two axes", "rr.VornFile(1, 'IMAGE', 'a.png', np.ones((4, 4)))", raises=("ValueError",)),
    Case("image of five axes", "rr.VornFile(1, 'IMAGE', 'a.png', np.ones((1, 1, 3, 4, 4)))", raises=("ValueError",)),
    Case("empty batch", "rr.VornFile(1, 'IMAGE', 'a.png', np.ones((0, 3, 4, 4)))", raises=("IndexError",)),
    Case(
        "image of object cells made of bytes",
        "rr.VornFile(3, 'IMAGE', 'a.png', bytes_as_objects((4, 4, 3)))",
        raises=("ValueError",),
    ),
    Case(
        "image whose shape lies",
        "rr.VornFile(3, 'IMAGE', 'a.png', np.ones((4, 4, 3)).view(LyingShape))",
        raises=("OverflowError",),
    ),
    Case("image of NaN", "rr.VornFile(3, 'IMAGE', 'a.png', np.full((4, 4, 3), np.nan))", returns="ok"),
    Case("image without channels", "rr.VornFile(3, 'IMAGE', 'a.png', np.ones((4, 4, 0)))", raises=("ValueError",)),
    Case(
        "image of text cells",
        "rr.VornFile(3, 'IMAGE', 'a.png', np.full((4, 4, 3), 'x', dtype=object))",
        raises=("ValueError",),
    ),
    Case("image of 300 channels", "rr.VornFile(1, 'IMAGE', 'a.png', np.ones((300, 4, 4)))", returns="ok"),
    Case("huge channel index", "rr.VornFile(HUGE, 'IMAGE', 'a.png', np.ones((4, 4, 3)))", returns="ok"),
    Case(
        "channel index that is no number",
        "rr.VornFile(object(), 'IMAGE', 'a.png', np.ones((4, 4, 3)))",
        raises=("TypeError",),
    ),
    Case(
        "path with a surrogate",
        "rr.VornFile(3, 'IMAGE', '\\ud800.png', np.ones((4, 4, 3)))",
        raises=("UnicodeEncodeError",),
    ),
    Case("path without a format", "rr.VornFile(3, 'IMAGE', 'noformat', np.ones((4, 4, 3)))", raises=("ValueError",)),
    Case(
        "path into a missing folder",
        "rr.VornFile(3, 'IMAGE', 'no/such/a.png', np.ones((4, 4, 3)))",
        raises=("FileNotFoundError",),
    ),
    Case(
        "content type whose == raises",
        "rr.VornFile(3, RaisingEq(), 'a.png', np.ones((4, 4, 3)))",
        raises=("RuntimeError",),
    ),
    Case("path whose truth raises", "rr.VornFile(3, 'TEXT', RaisingBool())", raises=("RuntimeError",)),
    Case("huge priority", "assert rr.VornFile(3, 'TEXT', 'a', priority=HUGE).priority == HUGE", returns="ok"),
    Case(
        "to_wandb_image of replaced pixels",
        "f = rr.VornFile(3, 'IMAGE', 'a.png', np.ones((4, 4, 3)))\nf.pixels = None\nf.to_wandb_image()",
        raises=("AttributeError",),
    ),
    Case(
        "to_wandb_image of pixels whose shape lies",
        "f = rr.VornFile(3, 'IMAGE', 'a.png', np.ones((4, 4, 3)))\nf.pixels = f.pixels.view(LyingShape)\nf.to_wandb_image()",
        returns="ok",
    ),
]

VORN_DATA = [
    Case(
        "rows of object cells made of bytes",
        "rr.VornData('WANDB_TABLE', columns=['a'], rows=bytes_as_objects())",
        raises=("ValueError",),
    ),
    Case(
        "chart rows of object cells made of bytes",
        "rr.VornData('VEGA', columns=['a'], rows=bytes_as_objects(), vega_preset='x')",
        raises=("ValueError",),
    ),
    Case(
        "chart rows of misaligned object cells",
        "rr.VornData('VEGA', columns=['a'], rows=misaligned_objects(), vega_preset='x')",
        raises=("ValueError",),
    ),
    Case(
        "chart rows as a one-axis object array",
        "r = np.empty(2, dtype=object)\nr[0] = [1, 2]\nr[1] = [3, 4]\n"
        "assert rr.VornData('VEGA', columns=['a', 'b'], rows=r, vega_preset='x').vega_values == "
        "[{'a': 1, 'b': 2}, {'a': 3, 'b': 4}]",
        returns="ok",
    ),
    Case(
        "chart rows nested 100,000 deep",
        "r = np.empty((1, 1), dtype=object)\nr[0, 0] = deep_list()\nrr.VornData('VEGA', columns=['a'], rows=r, vega_preset='x')",
        raises=("RecursionError",),
    ),
    Case(
        "chart rows of NaN and surrogates",
        "r = np.array([[NAN, SURROGATE]], dtype=object)\nrr.VornData('VEGA', columns=['a', 'b'], rows=r, vega_preset='x')",
        returns="ok",
    ),
    Case(
        "chart columns whose len lies",
        "rr.VornData('VEGA', columns=LyingLen(['a'], claimed=10**6), rows=np.ones((2, 3), dtype=object), vega_preset='x')",
        returns="ok",
    ),
    Case(
        "chart columns that never end",
        "rr.VornData('VEGA', columns=itertools.count(), rows=np.ones((2, 3), dtype=object), vega_preset='x')",
        returns="ok",
    ),
    Case(
        "chart columns that never end, rows of numbers",
        "rr.VornData('VEGA', columns=itertools.count(), rows=np.ones((2, 3)), vega_preset='x')",
        returns="ok",
    ),
    Case(
        "chart without columns",
        "rr.VornData('VEGA', rows=np.ones((2, 3), dtype=object), vega_preset='x')",
        raises=("TypeError",),
    ),
    Case(
        "chart without a preset",
        "rr.VornData('VEGA', columns=['a'], rows=np.ones((2, 3), dtype=object))",
        raises=("TypeError",),
    ),
    Case(
        "graph chart without rows",
        "rr.VornData('VEGA', columns=['a'], rows=np.ones((0, 1), dtype=object), vega_preset='entanglement_graph')",
        raises=("IndexError",),
    ),
    Case(
        "chart path with a surrogate",
        "rr.VornData('VEGA', path='\\ud800', columns=['a'], rows=np.ones((1, 1), dtype=object), vega_preset='x')",
        raises=("UnicodeEncodeError",),
    ),
    Case("rows without tolist", "rr.VornData('WANDB_TABLE', columns=['a'], rows=[[1]])", raises=("TypeError",)),
    Case("chart without rows", "rr.VornData('VEGA', columns=['a'], vega_preset='x')", raises=("TypeError",)),
    Case(
        "rows whose shape lies",
        "rr.VornData('VEGA', columns=['a'], rows=np.ones((2, 3), dtype=object).view(LyingShape), vega_preset='x')",
        raises=("OverflowError",),
    ),
    Case(
        "to_wandb of rows that are no rows",
        "d = rr.VornData('WANDB_TABLE', columns=['a'], rows=np.ones((1, 1)))\nd.rows = 5\nd.to_wandb()",
        raises=("TypeError",),
    ),
    Case("to_st with anything", "assert rr.VornData('X').to_st(RaisingBool(), deep_list()) is None", returns="ok"),
    Case("content type whose == raises", "rr.VornData(RaisingEq())", raises=("RuntimeError",)),
]

# Arrays that Python code grows in place (so that their memory moves) while native
# code works on them: native code keeps no pointer into them across such code.
REGROWN = [
    Case(
        "prototype table grown by a dropped cell",
        "with replaced('np', regrowing_tables()):\n    final(logger(verbose=1))",
        raises=None,
    ),
    Case(
        "sample isolation table grown by a dropped cell",
        "with replaced('np', regrowing_tables()):\n    final(logger(type='sample_isolation', base_class_ix=0, verbose=1))",
        raises=None,
    ),
    Case(
        "kept table grown by a comparison while isolation images go in",
        "lg = isolation_after_prototype()\nheld = [lg.table]\nlg.table[:, -3] = [Regrows(held, equal=True) for _ in range(6)]\n"
        "final(lg)",
        raises=None,
    ),
    Case(
        "kept table grown by an image record while isolation images go in",
        "lg = isolation_after_prototype()\nheld = [lg.table]\n"
        "class Grows(rr.VornFile):\n    def to_wandb_image(self):\n        Regrows(held).regrow()\n"
        "        return super().to_wandb_image()\n"
        "with replaced('VornFile', Grows):\n    final(lg)",
        raises=None,
    ),
    Case(
        "kept table grown by a comparison while prototype images are placed",
        "lg = logger(verbose=1)\nheld = []\n"
        "def full(shape, fill, dtype=None):\n    t = np.full(shape, fill, dtype=dtype)\n    held.append(t)\n    return t\n"
        "def repeat(a, k):\n    return np.array([Regrows(held, equal=True) for _ in range(len(a) * k)], dtype=object)\n"
        "with replaced('np', numpy_with(full=full, repeat=repeat)):\n    final(lg)",
        raises=None,
    ),
    Case(
        "table handed out grown by an image path",
        "lg = logger(verbose=1)\nfinal(lg)\nheld = []\nlg.table[2, -1] = Regrows(held)\n"
        "def delete(*a, **k):\n    t = np.delete(*a, **k).copy()\n    held.append(t)\n    return t\n"
        "with replaced('np', numpy_with(delete=delete)):\n    lg.get_table()",
        raises=None,
    ),
    Case(
        "chart rows grown by a column name's hash",
        "rows = np.full((4, 3), 1.5, dtype=object)\nheld = [rows]\n"
        "rr.VornData('VEGA', columns=['a', Regrows(held), 'c'], rows=rows, vega_preset='x')",
        raises=None,
    ),
]

TABLES = {
    "binding": BINDING,
    "step_log": STEP_LOG,
    "verbose_log": VERBOSE_LOG,
    "tables_and_finish": TABLES_AND_FINISH,
    "vorn_file": VORN_FILE,
    "vorn_data": VORN_DATA,
    "regrown arrays": REGROWN,
}


@pytest.mark.parametrize("name", list(TABLES))
def test_run_recorder_survives_hostile_input(name):
    check_table(SETUP, TABLES[name])


# ---- cycle collection ----


@pytest.fixture
def recorder(tmp_path, monkeypatch):
    import lumvex.common_utils.run_recorder as rr

    class NoWandb:
        def init(self, **kwargs):
            pass

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(rr, "wandb", NoWandb())
    for name in ("WANDB_API_KEY", "WANDB_SILENT"):
        monkeypatch.setenv(name, "")
    return rr


@pytest.mark.parametrize("wandb_key", [None, "key"])  # with the key, the Logger holds its dual_log
def test_loggers_are_freed_by_the_cycle_collector(recorder, wandb_key):
    from support.configs import make_config

    config = make_config(user={"verbose": 1, "wandb_api_key": wandb_key}, vision={"class_list": ["a", "b"]})
    logger = recorder.Logger(config, np.array([[1, 0]]), [], [], None, None, "prototype")
    assert (logger.logging_fn.__name__ == "dual_log") == (wandb_key is not None)
    logger.cycle = logger  # a cycle of its own besides the one through dual_log
    ref = weakref.ref(logger)
    del logger
    gc.collect()
    assert ref() is None
