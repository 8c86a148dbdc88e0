"""`generator` under hostile input: callers' objects that disagree with the run or with themselves."""

from robustness.harness import Case, check_table
from robustness.hostile import PIL_IMAGES

SETUP = """
import numpy as np
import torch
import lumvex.vision.generation as generation
from robustness.hostile import *
from support.configs import make_config

generation.log = lambda message: None
LRFinder = generation.LRFinder
CHANNELS = dict(channel_slice=np.s_[:, :1], alpha_slice=np.s_[:, 1:])


class QuietLogger:
    '''Stands in for the run recorder; `hook(name, args)` may change what it is handed.'''

    def __init__(self, hook=None, labels=None):
        self.hook = hook or (lambda name, args: None)
        self.labels = labels
        self.lrs_seen = []

    def update(self, config, target_mask, *rest):
        self.target_class_labels = self.labels if self.labels is not None else ["a", "b", "c", "d"]

    def step_log(self, step, logits, probs, losses, lrs, return_log=False):
        self.lrs_seen.append(list(lrs))
        self.hook("step_log", [logits, probs, losses, lrs])

    def verbose_log(self, step, logits, probs, losses, lrs, *images, final=False):
        self.lrs_seen.append(list(lrs))
        self.hook("verbose_log", [logits, probs, losses, lrs, *images])


def model(classes=3):
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(16, classes))


class Fixed(torch.nn.Module):
    '''A model whose output does not follow its input's batch size.'''

    def __init__(self, rows, start_rows=None):
        super().__init__()
        self.rows, self.start_rows = rows, start_rows
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        rows = self.start_rows if self.calls == 1 and self.start_rows is not None else self.rows
        return x.flatten(1)[:1, :3].sum() * torch.ones(rows, 3)


def config(**vision):
    user = {k: vision.pop(k) for k in ("verbose",) if k in vision}
    return make_config(user=user, vision={"max_steps": 3, "log_freq": 2, **vision})


def images(n=2, channels=1):
    return np.random.default_rng(0).random((n, channels, 4, 4), dtype=np.float32)


class Net(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x):
        return self.fn(x)


def run(cfg=None, net=None, target_mask=None, input=None, logger=None, steps=None, probe=None, **kwargs):
    generation.tqdm = steps or (lambda steps: steps)
    generation.LRFinder = probe or LRFinder
    for key, value in CHANNELS.items():
        kwargs.setdefault(key, value)
    return generation.generator(cfg or config(), model() if net is None else net,
                                np.eye(2, 3) if target_mask is None else target_mask,
                                images() if input is None else input,
                                logger=QuietLogger() if logger is None else logger, **kwargs)


def error_of(**kwargs):
    '''The error run(**kwargs) raises, as "Kind: message", or None.'''
    try:
        run(**kwargs)
    except Exception as e:
        return type(e).__name__ + ": " + str(e)


def one_loss(logits, target_mask, **_):
    return -(logits * target_mask).mean(dim=-1)


def emptying(name, args):
    args[3].clear()


def scribbling(name, args):
    args[3][:] = ["rate"] * 7
    for a in args[:3] + args[4:]:
        if isinstance(a, np.ndarray) and a.flags.writeable:
            a[...] = np.nan


class ChangingSteps:
    '''A vision record whose max_steps grows every time it is read.'''

    def __init__(self, record):
        self.__dict__.update(vars(record))
        self.reads = 0

    @property
    def max_steps(self):
        self.reads += 1
        return 2 + self.reads


def editing(target, name, value, at=2):
    '''A transform that sets `target.name` to `value` when it runs for the `at`-th time.'''
    calls = []

    def edit(x):
        calls.append(x)
        if len(calls) == at:
            setattr(target, name, value)
        return x

    return edit


class RaisingField:
    '''A vision record whose always_update cannot be read.'''

    def __init__(self, record):
        self.__dict__.update(vars(record))
        self.__dict__.pop("always_update")

    @property
    def always_update(self):
        raise RuntimeError("always_update refused")


KEEP = object()


def recorded(class_list, verbose=1, level=KEEP):
    '''A prototype run of three classes recorded by the run recorder's own Logger (in a folder of its own) at
    `verbose`, the configuration's class list `class_list`; `level`, when given, replaces the Logger's own level
    each time it is bound (None takes it away).'''
    import os, tempfile
    from lumvex.common_utils.run_recorder import Logger

    class Leveled(Logger):
        def update(self, *args):
            super().update(*args)
            if level is None:
                del self.verbose
            elif level is not KEEP:
                self.verbose = level

    os.chdir(tempfile.mkdtemp())
    cfg = config(verbose=verbose)
    logger = Leveled(cfg, np.eye(2, 3), [one_loss], [], None, None, 'prototype')
    cfg.vision_config.class_list = class_list
    return run(cfg, logger=logger, objectives=[one_loss])


class NoGroups(torch.optim.SGD):
    def __init__(self, params, lr):
        super().__init__(params, lr=lr)
        self.param_groups = []
"""

ValueErrors = ("ValueError",)
# A RuntimeError in torch's own words, not the generator's naming of a model's precision.
TORCHS_OWN = "assert said.startswith('RuntimeError: ') and 'the model holds' not in said"

CASES = [
    # A model whose output disagrees with the items it was given.
    Case("start output has fewer rows than items", "run(net=Fixed(rows=1, start_rows=1))", raises=ValueErrors),
    Case("start output has more rows than items", "run(net=Fixed(rows=1, start_rows=5))", raises=ValueErrors),
    Case("step output has several rows", "run(net=Fixed(rows=3, start_rows=2))", raises=ValueErrors),
    Case("step output has no rows", "run(net=Fixed(rows=0, start_rows=2))", raises=ValueErrors),
    Case("model returns a dict", "run(net=Net(lambda x: {'logits': x}))", raises=("AttributeError", "TypeError")),
    Case("model returns a tensor whose dim() lies", "run(net=Net(lambda x: lying_dim_tensor(model()(x), dim=4)))"),
    Case("model returns NaN", "run(net=Net(lambda x: model()(x) * np.nan))", returns="ok"),
    # A run logger that changes what it is handed.
    Case(
        "logger empties lrs",
        "lg = QuietLogger(emptying)\nrun(config(verbose=2), logger=lg)",
        returns="ok",
        check="assert all(len(s) == 2 for s in lg.lrs_seen), lg.lrs_seen",
    ),
    Case(
        "logger scribbles over lrs and arrays",
        "lg = QuietLogger(scribbling)\nout = run(config(verbose=2, find_lr_steps=2, find_lr_windows=2, min_lr=0.01), logger=lg)",
        returns="ok",
        check="assert all(len(s) == 2 and 'rate' not in s for s in lg.lrs_seen), lg.lrs_seen",
    ),
    Case(
        "logger with too few labels while probing",
        "run(config(find_lr_steps=2, find_lr_windows=2), logger=QuietLogger(labels=['a']))",
        raises=("IndexError",),
    ),
    Case(
        "logger labels whose len lies while probing",
        "run(config(find_lr_steps=2, find_lr_windows=2), logger=QuietLogger(labels=LyingLen(['a'], claimed=2)))",
        raises=("IndexError",),
    ),
    # Target masks, inputs and masks that disagree with each other.
    Case("target mask with fewer rows than items", "run(target_mask=np.eye(1, 3))", raises=ValueErrors),
    Case("target mask with more rows than items", "run(target_mask=np.eye(3, 3))", raises=ValueErrors),
    Case("target mask with one axis", "run(target_mask=np.array([1.0, 0.0, 0.0]))", raises=ValueErrors),
    Case("target mask with three axes", "run(target_mask=np.ones((2, 3, 1)))", raises=ValueErrors),
    Case("target mask with other class count", "run(target_mask=np.eye(2, 5))", raises=ValueErrors),
    Case("target mask whose len lies", "run(target_mask=LyingLen([[1, 0, 0], [0, 1, 0]], claimed=9))"),
    Case("target mask of NaN", "run(target_mask=np.full((2, 3), np.nan))", returns="ok"),
    Case(
        "target mask of rows that mark nothing, as a tensor under autograd",
        "run(target_mask=torch.full((2, 3), 2.0, requires_grad=True))",
        returns="ok",
    ),
    # A model of another precision than the images, named at the starting pass; one whose parameters cannot be
    # read, or that fails for another cause, fails in torch's own words.
    Case(
        "a double-precision model",
        "said = error_of(net=model().double())",
        returns="ok",
        check="assert said.startswith('RuntimeError: the model holds torch.float64 parameters')",
    ),
    Case(
        "a half-precision model given double images",
        "said = error_of(net=model().half(), input=images().astype(np.float64))",
        returns="ok",
        check="assert said.startswith('RuntimeError: the model holds torch.float16 parameters')",
    ),
    Case(
        "a double-precision model whose parameters raise",
        "net = model().double()\nnet.parameters = lambda: 1 / 0\nsaid = error_of(net=net)",
        returns="ok",
        check=TORCHS_OWN,
    ),
    Case(
        "a double-precision model whose parameters' dtype raises",
        "net = model().double()\n"
        "P = type('P', (), {'is_floating_point': lambda s: True, 'dtype': property(lambda s: 1 / 0)})\n"
        "net.parameters = lambda: iter([P()])\nsaid = error_of(net=net)",
        returns="ok",
        check=TORCHS_OWN,
    ),
    Case(
        "a double-precision model that casts its input, then fails on shapes",
        "net = Net(None)\nnet.inner = model().double()\n"
        "net.fn = lambda x: net.inner(x.double()) @ torch.ones(2, 2, dtype=torch.float64)\nsaid = error_of(net=net)",
        returns="ok",
        check=TORCHS_OWN + " and 'shapes' in said",
    ),
    Case("input with three axes", "run(input=images()[:, 0])", raises=ValueErrors),
    Case("input with five axes", "run(input=images()[None])", raises=ValueErrors),
    Case("0-d input", "run(input=np.float32(1))", raises=ValueErrors + ("TypeError",)),
    Case("empty input", "run(input=images(n=0), target_mask=np.zeros((0, 3)))"),
    Case("input of NaN", "run(input=np.full((2, 1, 4, 4), np.nan, dtype=np.float32))", raises=ValueErrors),
    Case(
        "input of infinities in a tensor under autograd",
        "run(input=torch.full((2, 1, 4, 4), np.inf, requires_grad=True))",
        raises=ValueErrors,
    ),
    Case(
        "input whose array view and tolist raise",
        "class X:\n    shape = (2, 1, 4, 4)\n    def __array__(self, *a, **k): raise RuntimeError('no')\n"
        "    def tolist(self): raise RuntimeError('no')\nrun(input=X())",
    ),
    Case("input whose dim() lies", "run(input=lying_dim_tensor(torch.tensor(images()), dim=2))", returns="ok"),
    Case("input list whose len lies", "run(input=LyingLen(list(images()), claimed=5))"),
    Case("deeply nested input", "run(input=deep_list(100_000))"),
    Case(
        "alpha slice along the batch axis",
        "run(config(alpha_only=True), input=images(channels=2), alpha_slice=np.s_[:1])",
        raises=ValueErrors,
    ),
    Case("channel slice along the batch axis", "run(channel_slice=np.s_[:1])", raises=ValueErrors),
    Case(
        "input mask whose shape lies",
        "class M:\n    shape = (1, 1, 4, 4)\n    def to(self, d): return self\nrun(input_mask=M())",
    ),
    Case(
        "input mask over a gradient that is a broadcast view",
        "run(objectives=[lambda input, **_: input.sum().reshape(1)], input_mask=torch.zeros(1, 1, 4, 4))",
        returns="ok",
    ),
    Case("input mask of NaN", "run(input_mask=torch.full((1, 1, 4, 4), np.nan))", returns="ok"),
    Case(
        "alpha only with a huge channel axis", "run(config(alpha_only=True, channel_ix=HUGE), input=images(channels=2))"
    ),
    # Objectives and their weights.
    Case(
        "more weights than objectives", "run(objectives=[one_loss], objective_weights=[1.0, 2.0])", raises=ValueErrors
    ),
    Case(
        "one weight for several objectives",
        "run(objectives=[one_loss] * 3, objective_weights=[1.0])",
        returns="ok",
    ),
    Case(
        "weights whose shape lies",
        "class W(list):\n    shape = (2 ** 40, 2 ** 40, 2 ** 40)\n"
        "run(objectives=[one_loss] * 2, objective_weights=W([1.0, 2.0]))",
        raises=ValueErrors,
    ),
    Case(
        "fewer weights than objectives",
        "run(objectives=[one_loss] * 3, objective_weights=[1.0, 2.0])",
        raises=ValueErrors,
    ),
    Case("weights whose len lies", "run(objectives=[one_loss] * 2, objective_weights=LyingLen([1.0, 2.0], claimed=1))"),
    Case("a NaN weight", "run(objective_weights=[np.nan])", returns="ok"),
    Case("a huge weight", "run(objective_weights=[HUGE])"),
    Case("objectives whose len lies", "run(objectives=LyingLen([one_loss], claimed=1000))", returns="ok"),
    Case("objectives whose len raises", "run(objectives=RaisingLen([one_loss]))", returns="ok"),
    Case("objectives whose iteration raises", "run(objectives=RaisingIter([one_loss]))", raises=("RuntimeError",)),
    Case(
        "objective emptying the objective list",
        "objs = []\ndef clearing(**kw):\n    objs.clear()\n    return one_loss(**kw)\nobjs += [clearing, one_loss]\n"
        "run(objectives=objs)",
        returns="ok",
    ),
    Case("objective returning a 0-d loss", "run(objectives=[lambda logits, **_: logits.sum()] * 2)", returns="ok"),
    Case(
        "objective returning one loss per class", "run(objectives=[lambda logits, **_: logits[0]])", raises=ValueErrors
    ),
    Case("objective returning a (1, 1) loss", "run(objectives=[lambda logits, **_: logits[:, :1]])", returns="ok"),
    Case("objective returning a float", "run(objectives=[lambda **_: 1.0])", raises=("TypeError",)),
    Case("objective returning None", "run(objectives=[lambda **_: None])", raises=("TypeError",)),
    Case(
        "objective returning a tensor whose dim() lies",
        "run(objectives=[lambda logits, **_: lying_dim_tensor(-logits[:, 0], dim=3)])",
    ),
    Case("objective independent of the item", "run(objectives=[lambda **_: torch.zeros(1)])", raises=("RuntimeError",)),
    Case(
        "objective changing what it is handed",
        "def rude(logits, orig_logits, target_mask, all_logits, input, **_):\n"
        "    orig_logits.mul_(np.nan); target_mask.zero_(); all_logits.zero_()\n"
        "    return one_loss(logits, target_mask)\nrun(objectives=[rude])",
        returns="ok",
    ),
    Case(
        "transform changing the item's shape",
        "def t(x):\n    x.data = torch.zeros(3)\n    return x\nrun(transforms=[t])",
    ),
    # Numbers that are huge, NaN or not numbers.
    Case(
        "huge max_steps with blur", "run(config(max_steps=HUGE, use_blur=True))", raises=("OverflowError", "ValueError")
    ),
    Case("NaN max_steps", "run(config(max_steps=np.nan))", raises=("TypeError",)),
    Case("huge log_freq", "run(config(log_freq=HUGE))", returns="ok"),
    Case("huge find_lr_steps", "run(config(find_lr_steps=HUGE, use_blur=True))"),
    Case("negative find_lr_steps with blur", "run(config(find_lr_steps=-3, use_blur=True))", returns="ok"),
    Case("NaN learning rate", "run(config(lr=np.nan))", raises=ValueErrors),
    Case("NaN blur bounds", "run(config(use_blur=True, blur_max=np.nan, blur_min=np.nan))", raises=ValueErrors),
    Case("infinite smallest blur", "run(config(use_blur=True, blur_min=np.inf))", raises=ValueErrors),
    # Read once when the loop starts (3 steps) and in the report tests of steps 1 and 2.
    Case(
        "max_steps that changes when read",
        "cfg = config()\ncfg.vision_config = ChangingSteps(cfg.vision_config)\nlg = QuietLogger()\nrun(cfg, logger=lg)",
        returns="ok",
        check="assert cfg.vision_config.reads == 3 and len(lg.lrs_seen) == 3, lg.lrs_seen",
    ),
    # The blur schedule is made from an earlier read than the loop's: it has no size for the last step.
    Case(
        "max_steps that changes when read, blurred",
        "cfg = config(use_blur=True)\ncfg.vision_config = ChangingSteps(cfg.vision_config)\nrun(cfg)",
        raises=("IndexError",),
    ),
    Case("log_freq of 0", "run(config(log_freq=0))", raises=ValueErrors),
    # The configuration changed during the run, by a transform: each field is read where the step needs it.
    Case(
        "log_freq turned to text during the run",
        "cfg = config()\nrun(cfg, transforms=[editing(cfg.vision_config, 'log_freq', 'x')])",
        raises=("TypeError",),
    ),
    Case(
        "log_freq turned to 2.0 during the run",
        "cfg = config()\nrun(cfg, transforms=[editing(cfg.vision_config, 'log_freq', 2.0)])",
        returns="ok",
    ),
    Case(
        "log_freq turned to 0.0 during the run",
        "cfg = config()\nrun(cfg, transforms=[editing(cfg.vision_config, 'log_freq', 0.0)])",
        raises=ValueErrors,
    ),
    Case(
        "log_freq turned to 0 during the run",
        "cfg = config()\nrun(cfg, transforms=[editing(cfg.vision_config, 'log_freq', 0)])",
        raises=ValueErrors,
    ),
    Case(
        "max_steps turned to NaN during the run",
        "cfg = config()\nrun(cfg, transforms=[editing(cfg.vision_config, 'max_steps', np.nan)])",
        returns="ok",
    ),
    Case(
        "use_blur switched on during the run",
        "cfg = config()\nrun(cfg, transforms=[editing(cfg.vision_config, 'use_blur', True)])",
        raises=("RuntimeError",),
    ),
    Case(
        "use_blur turned to a flag whose truth test raises during the run",
        "cfg = config()\nrun(cfg, transforms=[editing(cfg.vision_config, 'use_blur', RaisingBool())])",
        raises=("RuntimeError",),
    ),
    Case(
        "vision record taken away during the run",
        "cfg = config()\nrun(cfg, transforms=[editing(cfg, 'vision_config', None)])",
        raises=("AttributeError",),
    ),
    Case(
        "channel axis turned huge during an alpha-only run",
        "cfg = config(alpha_only=True)\n"
        "run(cfg, input=images(channels=2), preprocessing=lambda t: t[:, :1],\n"
        "    transforms=[editing(cfg.vision_config, 'channel_ix', HUGE)])",
        raises=ValueErrors,
    ),
    Case(
        "a field whose read raises",
        "cfg = config()\ncfg.vision_config = RaisingField(cfg.vision_config)\nrun(cfg)",
        raises=("RuntimeError",),
    ),
    Case("log_freq of 0.0", "run(config(log_freq=0.0))", raises=ValueErrors),
    Case("flag whose truth test raises", "run(config(use_blur=RaisingBool()))", raises=("RuntimeError",)),
    Case("progress bar yielding text", "run(steps=lambda steps: ['a'])", raises=("TypeError",)),
    Case("progress bar yielding a huge step", "run(steps=lambda steps: [HUGE])", raises=("OverflowError",)),
    Case(
        "progress bar yielding an index-like",
        "run(steps=lambda steps: [LyingIndex(1), LyingIndex(2)])",
        raises=("TypeError",),
    ),
    Case("progress bar skipping step 1", "run(steps=lambda steps: [2, 3])"),
    Case("progress bar yielding no steps", "run(steps=lambda steps: [])", raises=("RuntimeError", "TypeError")),
    # Optimisers and probes that answer oddly.
    Case(
        "optimiser without parameter groups",
        "run(config(find_lr_steps=2, find_lr_windows=2), optim=NoGroups)",
        raises=("IndexError",),
    ),
    Case(
        "probe answering text",
        "class P:\n    def __init__(self, *a): pass\n    def update(self, i, lr, losses): return 'fast'\n"
        "run(config(find_lr_steps=2, find_lr_windows=2), probe=P)",
        raises=("TypeError",),
    ),
    Case("surrogate run type", "run(type=SURROGATE)", returns="ok"),
    Case("run type whose == raises", "run(type=RaisingEq())", raises=("RuntimeError",)),
    Case(
        "run type whose repr raises",
        "class T:\n    def __repr__(self): raise RuntimeError('no')\nrun(type=T())",
        raises=("RuntimeError",),
    ),
    # A new user's slips.
    Case("preprocessing as a list", "run(preprocessing=[lambda t: t])", raises=("TypeError",)),
    Case("preprocessing of None", "run(preprocessing=None)", raises=("TypeError",)),
    Case("max_steps of 0", "run(config(max_steps=0))", raises=ValueErrors),
    Case("max_steps of 5.0", "run(config(max_steps=5.0))", raises=("TypeError",)),
    Case("max_steps an index-like", "run(config(max_steps=LyingIndex(3)))", raises=("TypeError",)),
    Case(
        "max_steps an index-like that raises",
        "run(config(max_steps=LyingIndex(RuntimeError('no'))))",
        raises=("RuntimeError", "TypeError"),
    ),
    Case("model of two outputs", "run(net=Net(lambda x: (model()(x), model()(x))))", raises=("TypeError",)),
    Case(
        "progress bar whose set_description raises",
        "class Bar(list):\n    def set_description(self, d): raise RuntimeError('no')\n"
        "run(steps=lambda steps: Bar(steps))",
        raises=("RuntimeError",),
    ),
    Case(
        "progress bar whose set_description is no callable",
        "class Bar(list):\n    set_description = 3\nrun(steps=lambda steps: Bar(steps))",
        raises=("TypeError",),
    ),
    # The signature's channel selections: every channel, no alpha.
    Case("default channel selections", "run(channel_slice=None, alpha_slice=None)", returns="ok"),
    # Numbers past what the schedule's sizes or the framework's numbers hold: refused naming the parameter.
    Case(
        "input_dim huge",
        "try:\n    run(config(use_blur=True, input_dim=(HUGE,)))\nexcept ValueError as e:\n"
        "    assert 'input_dim' in str(e) and str(HUGE) in str(e), e\n    raise",
        raises=ValueErrors,
    ),
    Case(
        "input_dim larger than the images",
        "try:\n    run(config(use_blur=True, input_dim=(400,), blur_max=1.0))\n"
        "except ValueError as e:\n    assert 'input_dim' in str(e) and '4 x 4' in str(e), e\n    raise",
        raises=ValueErrors,
    ),
    Case("input a number past 64 bits", "run(input=2**63)", raises=ValueErrors),
    Case("a single weight past 64 bits", "run(objective_weights=2**63)", raises=("TypeError",)),
    Case("weights past 64 bits", "run(objective_weights=[10**400])", raises=("OverflowError",)),
    Case(
        "target mask of numbers past 64 bits",
        "run(target_mask=[[10**400, 0, 0], [0, 1, 0]])",
        raises=("OverflowError",),
    ),
    Case("input of numbers past 64 bits", "run(input=[[[[10**400] * 4] * 4]] * 2)", raises=("OverflowError",)),
    Case("alpha mask of numbers past 64 bits", "run(alpha_mask=[[10**400]])", raises=("TypeError",)),
    Case(
        "channel axis past 64 bits, alpha only",
        "run(config(alpha_only=True, channel_ix=2**63), input=images(channels=2))",
        raises=ValueErrors,
    ),
    Case("learning rate past a double", "run(config(lr=10**400))", raises=("OverflowError",)),
    # Lists given as one callable, an optimiser made ahead, a period that is no integer.
    Case("objectives as one callable", "run(objectives=one_loss)", raises=("TypeError",)),
    Case("objectives of None", "run(objectives=None)", raises=("TypeError",)),
    Case("post_processing as one callable", "run(post_processing=lambda t: t)", raises=("TypeError",)),
    Case("post_processing of None", "run(post_processing=None)", returns="ok"),
    Case("post_processing as a one-shot iterator", "run(post_processing=iter([lambda t: t]))", returns="ok"),
    Case("post_processing whose iteration raises", "run(post_processing=RaisingIter([]))", raises=("RuntimeError",)),
    Case("transforms whose iteration raises", "run(transforms=RaisingIter([]))", raises=("RuntimeError",)),
    Case("transforms as a one-shot iterator", "run(transforms=iter([lambda t: t]))", returns="ok"),
    Case(
        "an optimiser made ahead",
        "run(optim=torch.optim.Adam([torch.nn.Parameter(torch.zeros(1))], lr=0.01))",
        raises=("TypeError",),
    ),
    Case("optim of None", "run(optim=None)", raises=("TypeError",)),
    Case(
        "optim an instance of a class whose module is no text",
        "class O:\n    pass\nO.__module__ = 3\nrun(optim=O())",
        raises=("TypeError",),
    ),
    Case("log_freq of 2.5", "run(config(log_freq=2.5))", raises=("TypeError",)),
    Case("log_freq of NaN", "run(config(log_freq=np.nan))", raises=("TypeError",)),
    Case("log_freq of infinity", "run(config(log_freq=-np.inf))", raises=("TypeError",)),
    Case("log_freq of 2.0", "run(config(log_freq=2.0))", returns="ok"),
    Case("log_freq of a huge whole float", "run(config(log_freq=1e308))", returns="ok"),
    Case("log_freq a numpy integer", "run(config(log_freq=np.int64(2)))", returns="ok"),
    Case("log_freq a numpy float of 2.0", "run(config(log_freq=np.float32(2.0)))", returns="ok"),
    Case("log_freq a numpy long double of 2.0", "run(config(log_freq=np.longdouble(2.0)))", returns="ok"),
    Case("log_freq a numpy array of one float", "run(config(log_freq=np.array(2.0)))", raises=("TypeError",)),
    Case(
        "log_freq a float whose is_integer and int lie",
        "class F(float):\n    def is_integer(self): return True\n    def __int__(self): return 0\n"
        "run(config(log_freq=F(2.5)))",
        raises=("TypeError",),
    ),
    Case(
        "log_freq a numpy float whose is_integer raises",
        "class F(np.float32):\n    def is_integer(self): raise RuntimeError('no')\nrun(config(log_freq=F(2.0)))",
        raises=("RuntimeError",),
    ),
    Case("log_freq an array of two integers", "run(config(log_freq=np.array([2, 3])))", raises=("TypeError",)),
    # An integer through __index__ alone is taken as the integer it gives.
    Case("log_freq an index-like", "run(config(log_freq=LyingIndex(2)))", returns="ok"),
    Case("log_freq an index-like giving 0", "run(config(log_freq=LyingIndex(0)))", raises=ValueErrors),
    Case("log_freq an index-like giving a huge number", "run(config(log_freq=LyingIndex(HUGE)))", returns="ok"),
    Case("log_freq an index-like giving a negative number", "run(config(log_freq=LyingIndex(-2)))", returns="ok"),
    Case("log_freq negative", "run(config(log_freq=-HUGE))", returns="ok"),
    Case(
        "log_freq an index-like that is interrupted",
        "run(config(log_freq=LyingIndex(KeyboardInterrupt('index'))))",
        raises=("KeyboardInterrupt",),
    ),
    Case(
        "log_freq an index-like that raises",
        "run(config(log_freq=LyingIndex(RuntimeError('no'))))",
        raises=("RuntimeError",),
    ),
    Case("log_freq whose == raises", "run(config(log_freq=RaisingEq()))", raises=("TypeError",)),
    Case(
        "log_freq turned to 2.5 during the run",
        "cfg = config()\ntry:\n    run(cfg, transforms=[editing(cfg.vision_config, 'log_freq', 2.5)])\n"
        "except TypeError as e:\n    assert 'log_freq must be an integer other than 0' in str(e), e\n    raise",
        raises=("TypeError",),
    ),
    # The class list of a prototype run the run recorder records, against the model's three outputs: its len is
    # taken once, after the starting pass, as the recorder's final table takes it.
    Case("recorded with a short class list", "recorded(['a', 'b'])", raises=ValueErrors),
    Case(
        "recorded with a class list whose len raises", "recorded(RaisingLen(['a', 'b', 'c']))", raises=("RuntimeError",)
    ),
    Case(
        "recorded with a class list whose len claims fewer",
        "recorded(LyingLen(['a', 'b', 'c'], claimed=1))",
        raises=ValueErrors,
    ),
    Case(
        "recorded with a class list whose len claims more",
        "recorded(LyingLen(['a', 'b'], claimed=3))",
        raises=ValueErrors,
    ),
    Case("recorded with a class list whose len is huge", "recorded(LyingLen(['a', 'b', 'c'], claimed=HUGE))"),
    Case("recorded at level 0 with a short class list", "recorded(['a', 'b'], verbose=0)", returns="ok"),
    Case(
        "recorded by a Logger whose level cannot be compared",
        "recorded(['a', 'b'], level=RaisingEq())",
        raises=("TypeError", "RuntimeError"),
    ),
    Case(
        "recorded by a Logger whose level is taken away", "recorded(['a', 'b'], level=None)", raises=("AttributeError",)
    ),
    # Gradients switched off by the caller: the steps take them all the same.
    Case("run under no_grad", "with torch.no_grad():\n    out = run()", returns="ok"),
    Case(
        "run under inference mode",
        "try:\n    with torch.inference_mode():\n        out = run()\nexcept RuntimeError as e:\n"
        "    assert 'generator cannot run under torch.inference_mode()' in str(e), e\n    raise",
        raises=("RuntimeError",),
    ),
    Case(
        "run under inference mode switched off inside",
        "with torch.inference_mode():\n    with torch.inference_mode(False):\n        out = run()",
        returns="ok",
    ),
    # The device, refused naming the field before any tensor is moved.
    Case(
        "device no torch device",
        "cfg = config()\ncfg.user_config.device = 'gpu'\ntry:\n    run(cfg)\nexcept ValueError as e:\n"
        "    assert str(e).startswith('config.user_config.device must be a torch device'), e\n    raise",
        raises=ValueErrors,
    ),
    Case("device surrogate", "cfg = config()\ncfg.user_config.device = SURROGATE\nrun(cfg)", raises=ValueErrors),
    Case("device huge", "cfg = config()\ncfg.user_config.device = HUGE\nrun(cfg)", raises=ValueErrors + ("TypeError",)),
    Case(
        "device whose == raises",
        "cfg = config()\ncfg.user_config.device = RaisingEq()\nrun(cfg)",
        raises=("TypeError",),
    ),
    Case(
        "device whose repr raises",
        "class D:\n    def __repr__(self): raise RuntimeError('no')\ncfg = config()\ncfg.user_config.device = D()\n"
        "run(cfg)",
        raises=("RuntimeError", "TypeError"),
    ),
    Case("device None", "cfg = config()\ncfg.user_config.device = None\nrun(cfg)", returns="ok"),
    # Values whose shape raises what is not an Exception: passed on.
    Case(
        "input whose shape is interrupted",
        "class X:\n    @property\n    def shape(self): raise KeyboardInterrupt('shape')\nrun(input=X())",
        raises=("KeyboardInterrupt",),
    ),
    Case(
        "weights whose shape exits",
        "class W(list):\n    @property\n    def shape(self): raise SystemExit('shape')\n"
        "run(objective_weights=W([1.0]))",
        raises=("SystemExit",),
    ),
    # Callables that claim the other framework's modules, or whose names cannot be read.
    Case(
        "objective claiming the Keras objectives' module",
        "def f(**kw): return one_loss(**kw)\nf.__module__ = 'lumvex.vision.keras_criteria'\nrun(objectives=[f])",
        raises=("TypeError",),
    ),
    Case(
        "transform claiming the Keras transforms' module, with a surrogate name",
        "def f(x): return x\nf.__module__, f.__qualname__ = 'lumvex.vision.keras_augment', SURROGATE\n"
        "run(transforms=[f])",
        raises=("TypeError",),
    ),
    Case(
        "transform claiming the Keras transforms' module, whose name raises",
        "class T:\n    __module__ = 'lumvex.vision.keras_augment'\n"
        "    @property\n    def __qualname__(self): raise RuntimeError('no')\n"
        "    def __call__(self, x): return x\nrun(transforms=[T()])",
        raises=("TypeError", "RuntimeError"),
    ),
    Case(
        "preprocessing whose module cannot be read",
        "class P:\n    @property\n    def __module__(self): raise RuntimeError('no')\n"
        "    def __call__(self, x): return x\nrun(preprocessing=P())",
        returns="ok",
    ),
    Case(
        "preprocessing whose module is a text that lies about equality",
        "class S(str):\n    def __eq__(self, o): raise RuntimeError('no')\n    __hash__ = str.__hash__\n"
        "class P:\n    def __call__(self, x): return x\nP.__module__ = S('lumvex.vision.keras_augment')\n"
        "run(preprocessing=P())",
        raises=("TypeError",),
    ),
    Case(
        "the Keras transforms' compose as preprocessing",
        "def inner(x): return x\ninner.__module__, inner.__qualname__ = 'lumvex.vision.keras_augment', "
        "'compose.<locals>.inner'\nrun(preprocessing=inner)",
        returns="ok",
    ),
] + [
    Case("PIL input: " + label, "run(input=%s, target_mask=np.eye(1, 3))" % code, raises=ValueErrors)
    for label, code in PIL_IMAGES.items()
]


def test_generator_survives_hostile_input():
    check_table(SETUP, CASES)


# The Keras generator's own objectives and transforms, as they are (a child that imports TensorFlow too): refused
# by name, before any work; its compose, which only chains what it is given, is taken.
OTHER_FRAMEWORK_SETUP = (
    SETUP
    + """
import lumvex.vision.keras_criteria as keras_criteria
import lumvex.vision.keras_augment as keras_augment


def refused(where, **kwargs):
    try:
        run(**kwargs)
    except TypeError as e:
        assert str(e).startswith(where + " is ") and "use the" in str(e) and "lumvex.vision." in str(e), e
        raise
"""
)

OTHER_FRAMEWORK_CASES = [
    Case(
        "a Keras objective",
        "refused('objectives[1]', objectives=[one_loss, keras_criteria.logit_objective])",
        raises=("TypeError",),
    ),
    Case(
        "a Keras transform closure",
        "refused('transforms[0]', transforms=[keras_augment.roll(1, 1)])",
        raises=("TypeError",),
    ),
    Case(
        "Keras transforms from get_transforms",
        "refused('transforms[0]', transforms=keras_augment.get_transforms('s', 4, 4, *CHANNELS.values()))",
        raises=("TypeError",),
    ),
    Case(
        "a Keras graph function as preprocessing",
        "refused('preprocessing', preprocessing=keras_augment.normalise)",
        raises=("TypeError",),
    ),
    Case(
        "a Keras transform as post-processing",
        "refused('post_processing[0]', post_processing=[keras_augment.sigmoid])",
        raises=("TypeError",),
    ),
    Case("the Keras compose as preprocessing", "out = run(preprocessing=keras_augment.compose([]))", returns="ok"),
]


def test_generator_refuses_the_other_frameworks_objects():
    check_table(OTHER_FRAMEWORK_SETUP, OTHER_FRAMEWORK_CASES)
