"""lumvex.vision.keras_synthesis under hostile arguments, in child interpreters that import TensorFlow.

`generator` is called with hostile values for each of its parameters (and with models, objectives,
transforms, optimisers, loggers, probes and progress bars that lie, raise or change what they are
handed). Each call must end in a result or an ordinary Python exception: never a crash, never
SystemError, never a C++ text.
"""

from robustness.harness import Case, check_table
from robustness.hostile import PIL_IMAGES

SETUP = """
import itertools, os, tempfile, types
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
os.chdir(tempfile.mkdtemp())
import numpy as np
import tensorflow as tf
import lumvex.vision.keras_synthesis as ks
from robustness.hostile import *
from support.configs import make_config

ks.tqdm = lambda iterable: iterable
ks.log = lambda message: None
real = {name: getattr(ks, name) for name in ("tqdm", "tf", "blur", "compose", "add_alpha", "LRFinder")}


def restore():
    for name, value in real.items():
        setattr(ks, name, value)


class Rec:
    def __init__(self, *args, **kwargs):
        self.logs = []
        self.target_class_labels = ["a", "b"]

    def update(self, *args, **kwargs):
        pass

    def step_log(self, *args, **kwargs):
        self.logs.append(args)

    def verbose_log(self, *args, **kwargs):
        self.logs.append(args)


ks.Logger = Rec


class Model:
    \"\"\"Three scores of a (n, 4, 4, channels) batch: a fixed linear map of its first channel.\"\"\"

    trainable = True

    def __init__(self):
        self.w = tf.constant(np.random.default_rng(0).normal(size=(16, 3)).astype(np.float32))

    def __call__(self, x):
        x = tf.convert_to_tensor(x)
        return tf.reshape(x[..., :1], (-1, 16)) @ self.w


class Output(Model):
    \"\"\"A model whose outputs are `make(scores)`.\"\"\"

    def __init__(self, make):
        super().__init__()
        self.make = make

    def __call__(self, x):
        return self.make(super().__call__(x))


class CountingOutput(Output):
    \"\"\"Good outputs for the first `good` Python calls, then `make(scores)`.\"\"\"

    def __init__(self, good, make):
        super().__init__(make)
        self.good, self.calls = good, 0

    def __call__(self, x):
        self.calls += 1
        scores = Model.__call__(self, x)
        return scores if self.calls <= self.good else self.make(scores)


class ReadOnlyTrainable(Model):
    @property
    def trainable(self):
        return True


img = np.random.default_rng(1).random((2, 4, 4, 1)).astype(np.float32)
rgba = np.random.default_rng(1).random((2, 4, 4, 2)).astype(np.float32)
mask = np.eye(2, 3)
VISION = dict(channel_ix=3, mode="tf", max_steps=3, input_dim=(4, 4), log_freq=2)


def cfg(user=None, **vision):
    return make_config(user=user, vision={**VISION, **vision})


config = cfg()
BLURRED = cfg(use_blur=True, max_steps=4, input_dim=(8,), blur_max=1.0, blur_min=0.25)  # kernel sizes 7, 5, 3, 1


def gen(*args, **kwargs):
    values = dict(config=config, model=Model(), target_mask=mask, input=img, channel_slice=np.s_[..., :1],
                  alpha_slice=np.s_[..., 1:])
    values.update(kwargs)
    return ks.generator(*args, **values)


def loss(logits, target_mask, **_):
    return -tf.reduce_sum(logits * target_mask, axis=-1)


class MutatingLogger(Rec):
    \"\"\"Scribbles over every array it is handed and empties the learning rates.\"\"\"

    def verbose_log(self, *args, **kwargs):
        for a in args:
            if isinstance(a, np.ndarray):
                a[...] = np.nan
        super().verbose_log(*args, **kwargs)

    def step_log(self, step, logits, probs, losses, lrs, return_log=False):
        lrs.clear()
        super().step_log(step)


class ReentrantLogger(Rec):
    \"\"\"Runs a whole second call from inside the first report of the first.\"\"\"

    def verbose_log(self, *args, **kwargs):
        super().verbose_log(*args, **kwargs)
        if len(self.logs) == 1:
            gen(logger=Rec())


class ShortLabels(Rec):
    def __init__(self, *args):
        super().__init__()
        self.target_class_labels = ["a"]


class NoUpdate:
    pass


class AlwaysEqual:
    def __eq__(self, other):
        return True

    __hash__ = None


class ShapeLiar:
    \"\"\"A mask whose shape compares equal to anything.\"\"\"

    shape = AlwaysEqual()


class Probe:
    def __init__(self, *args):
        pass

    def update(self, i, lr, losses):
        return self.answer(i, lr, losses)


def probe(answer):
    return type("P", (Probe,), {"answer": staticmethod(answer)})


class Opt:
    \"\"\"An optimiser that applies nothing and has no learning rate to set.\"\"\"

    def __init__(self, learning_rate):
        pass

    def apply_gradients(self, pairs):
        list(pairs)


def kmodel():
    \"\"\"A Keras linear classifier of (4, 4, 1) images: with graph-function objectives the steps after the first
    run compiled.\"\"\"
    import keras
    model = keras.Sequential([keras.Input((4, 4, 1)), keras.layers.Flatten(), keras.layers.Dense(3)])
    model.set_weights([np.random.default_rng(0).normal(size=(16, 3)).astype(np.float32), np.zeros(3, np.float32)])
    return model


gloss = tf.function(loss)
falling = tf.function(lambda logits, target_mask, **_: tf.reduce_sum(logits * target_mask, axis=-1))


def editing(target, name, value, at=2):
    \"\"\"A plain transform that sets `target.name` to `value` when it runs for the `at`-th time.\"\"\"
    calls = []

    def edit(x):
        calls.append(1)
        if len(calls) == at:
            setattr(target, name, value)
        return x

    return edit


class EditingRec(Rec):
    \"\"\"A run recorder that sets `target.name` to `value` when it receives the report of step `at`: the change
    reaches the compiled steps after it.\"\"\"

    def __init__(self, target, name, value, at=2):
        super().__init__()
        self.change = (target, name, value, at)

    def _edit(self, step):
        target, name, value, at = self.change
        if step == at:
            setattr(target, name, value)

    def step_log(self, step, *args, **kwargs):
        super().step_log(step, *args, **kwargs)
        self._edit(step)

    def verbose_log(self, step, *args, **kwargs):
        super().verbose_log(step, *args, **kwargs)
        self._edit(step)


def compiled(change, **vision):
    \"\"\"A run whose steps after the first are compiled, its record changed between steps by `change`
    (target record name, field, value).\"\"\"
    c = cfg(user={"verbose": 1}, max_steps=4, log_freq=1, **vision)
    record, name, value = change
    return gen(config=c, model=kmodel(), objectives=[falling],
               logger=EditingRec(getattr(c, record) if record else c, name, value))


def recorded(class_list, verbose=1):
    \"\"\"A prototype run of three classes recorded by the run recorder's own Logger at `verbose`, the
    configuration's class list `class_list`.\"\"\"
    from lumvex.common_utils.run_recorder import Logger
    c = cfg(user={"verbose": verbose})
    logger = Logger(c, mask, [loss], [], None, None, "prototype")
    c.vision_config.class_list = class_list
    return gen(config=c, logger=logger, objectives=[loss])


class RaisingField:
    \"\"\"A vision record whose field `name` cannot be read.\"\"\"

    def __init__(self, record, name):
        self.__dict__.update(vars(record))
        self.__dict__.pop(name)
        self.name = name

    def __getattr__(self, key):
        if key == self.__dict__["name"]:
            raise RuntimeError(key + " refused")
        raise AttributeError(key)


class ClearingModel(Model):
    \"\"\"Empties the caller's target mask and objective list while the call runs.\"\"\"

    def __init__(self, *lists):
        super().__init__()
        self.lists = lists

    def __call__(self, x):
        for l in self.lists:
            l.clear()
        return super().__call__(x)
"""

CONFIG = {
    "None": "gen(config=None)",
    "no vision record": "gen(config=types.SimpleNamespace(user_config=config.user_config))",
    "no device": "c = cfg(); del c.user_config.device; gen(config=c)",
    "device unknown": "gen(config=cfg(user={'device': '/TPU:9'}))",
    "device surrogate": "gen(config=cfg(user={'device': SURROGATE}))",
    "device raising ==": "gen(config=cfg(user={'device': RaisingEq()}))",
    "max_steps text": "gen(config=cfg(max_steps='abc'))",
    "max_steps nan": "gen(config=cfg(max_steps=NAN))",
    "max_steps zero": "gen(config=cfg(max_steps=0))",
    "max_steps negative": "gen(config=cfg(max_steps=-HUGE))",
    "max_steps huge, logger raises at once": "l = Rec(); l.verbose_log = lambda *a, **k: 1 / 0; gen(config=cfg(max_steps=HUGE), logger=l)",
    "max_steps lying index": "gen(config=cfg(max_steps=LyingIndex(RuntimeError('no'))))",
    "log_freq zero": "gen(config=cfg(log_freq=0))",
    "log_freq nan": "gen(config=cfg(log_freq=NAN))",
    "log_freq infinite": "gen(config=cfg(log_freq=float('inf')))",
    "log_freq a numpy float whose is_integer raises": "class F(np.float32):\n    def is_integer(self): raise RuntimeError('no')\n"
    "gen(config=cfg(log_freq=F(2.0)))",
    "log_freq raising ==": "gen(config=cfg(log_freq=RaisingEq()))",
    "verbose raising ==": "gen(config=cfg(user={'verbose': RaisingEq()}))",
    "verbose surrogate": "gen(config=cfg(user={'verbose': SURROGATE}))",
    "channel_ix raising ==": "gen(config=cfg(channel_ix=RaisingEq()), model=Output(lambda s: s[:, None, None, :]))",
    "channel_ix huge, alpha only": "gen(config=cfg(channel_ix=HUGE, alpha_only=True), input=rgba)",
    "channel_ix text, alpha only": "gen(config=cfg(channel_ix='3', alpha_only=True), input=rgba)",
    "alpha_only raising bool": "gen(config=cfg(alpha_only=RaisingBool()))",
    "logit_clamp raising bool": "gen(config=cfg(logit_clamp=RaisingBool()), type='isolation')",
    "always_update raising bool": "gen(config=cfg(always_update=RaisingBool()))",
    "objective_weight raising ==": "gen(config=cfg(objective_weight=RaisingEq()))",
    "objective_weight nan": "gen(config=cfg(objective_weight=NAN))",
    "use_blur raising bool": "gen(config=cfg(use_blur=RaisingBool()))",
    "use_alpha raising bool": "gen(config=cfg(use_alpha=RaisingBool()))",
    "lr text": "gen(config=cfg(lr='abc'))",
    "lr nan": "gen(config=cfg(lr=NAN))",
    "lr huge": "gen(config=cfg(lr=HUGE))",
    "isolation_lr lying float": "gen(config=cfg(isolation_lr=LyingFloat(RuntimeError('no'))), type='isolation')",
    "find_lr_steps raising ==": "gen(config=cfg(find_lr_steps=RaisingEq()))",
    "find_lr_steps huge": "gen(config=cfg(find_lr_steps=HUGE, use_blur=True))",
    "find_lr_windows zero": "gen(config=cfg(find_lr_steps=2, find_lr_windows=0))",
    "min_lr zero": "gen(config=cfg(find_lr_steps=2, min_lr=0))",
    "mode surrogate": "gen(config=cfg(find_lr_steps=2, mode=SURROGATE))",
    "input_dim empty": "gen(config=cfg(use_blur=True, input_dim=()))",
    "input_dim deep": "gen(config=cfg(use_blur=True, input_dim=deep_list(20_000)))",
    "input_dim text": "gen(config=cfg(use_blur=True, input_dim='ab'))",
    "input_dim huge": "gen(config=cfg(use_blur=True, input_dim=(HUGE,)))",
    "input_dim nan": "gen(config=cfg(use_blur=True, input_dim=(NAN,)))",
    "blur_max negative": "gen(config=cfg(use_blur=True, blur_max=-1.0))",
    "blur_min nan": "gen(config=cfg(use_blur=True, blur_min=NAN))",
    "blur sizes beyond the image": "gen(config=cfg(use_blur=True, input_dim=(400,), blur_max=1.0))",
    "max_steps not an int with blur": "gen(config=cfg(use_blur=True, max_steps=3.5))",
    "log_freq 2.5": "gen(config=cfg(log_freq=2.5))",
    "log_freq an array of two integers": "gen(config=cfg(log_freq=np.array([2, 3])))",
    "log_freq lying index": "gen(config=cfg(log_freq=LyingIndex(2)))",
    "log_freq lying index that raises": "gen(config=cfg(log_freq=LyingIndex(RuntimeError('no'))))",
}

MODELS = {
    "None": "gen(model=None)",
    "raises": "gen(model=Output(lambda s: 1 / 0))",
    "raises in the trace": "gen(model=CountingOutput(3, lambda s: 1 / 0))",
    "read-only trainable": "gen(model=ReadOnlyTrainable())",
    "1-d outputs": "gen(model=Output(lambda s: s[:, 0]))",
    "3-d outputs": "gen(model=Output(lambda s: s[:, :, None]))",
    "0-d outputs": "gen(model=Output(lambda s: tf.constant(1.0)))",
    "5-d outputs": "gen(model=Output(lambda s: s[:, None, None, None, :]))",
    "4-d outputs": "gen(model=Output(lambda s: s[:, None, None, :]))",
    "no classes": "gen(model=Output(lambda s: s[:, :0]))",
    "one row fewer": "gen(model=Output(lambda s: s[:-1]))",
    "one row more": "gen(model=Output(lambda s: tf.concat([s, s[:1]], 0)))",
    "rows drop in step 1": "gen(model=CountingOutput(1, lambda s: s[:0]))",
    "rows grow in the trace": "gen(model=CountingOutput(3, lambda s: tf.tile(s, [3, 1])))",
    "classes change in the trace": "gen(model=CountingOutput(3, lambda s: s[:, :2]))",
    "nan outputs": "gen(model=Output(lambda s: s * NAN))",
    "inf outputs": "gen(model=Output(lambda s: s * float('inf')))",
    "text outputs": "gen(model=Output(lambda s: 'abc'))",
    "dict outputs": "gen(model=Output(lambda s: {'a': s}))",
    "list outputs": "gen(model=Output(lambda s: s.numpy().tolist()))",
    "int outputs": "gen(model=Output(lambda s: tf.cast(s * 10, tf.int32)))",
    "float16 outputs": "gen(model=Output(lambda s: tf.cast(s, tf.float16)))",
    "float64 outputs": "gen(model=Output(lambda s: tf.cast(s, tf.float64)))",
    "complex outputs": "gen(model=Output(lambda s: tf.cast(s, tf.complex64)))",
    "big-eq array outputs": "gen(model=Output(lambda s: s.numpy().view(big_eq_array())))",
    "clears the target mask and objectives": "m, o = [[1, 0, 0], [0, 1, 0]], [loss]; gen(model=ClearingModel(m, o), target_mask=m, objectives=o)",
    "lying dim": "gen(model=Output(lambda s: type('T', (), {'shape': LyingLen([1], claimed=4)})()))",
}

TARGET_MASKS = {
    "None": "gen(target_mask=None)",
    "empty": "gen(target_mask=[])",
    "1-d": "gen(target_mask=[0, 1, 0])",
    "one row": "gen(target_mask=[[1, 0, 0]])",
    "three rows": "gen(target_mask=np.eye(3))",
    "too few classes": "gen(target_mask=np.eye(2))",
    "text": "gen(target_mask='ab')",
    "surrogate": "gen(target_mask=[[SURROGATE]])",
    "nan": "gen(target_mask=[[NAN, 1, 0], [0, 1, 0]])",
    "huge": "gen(target_mask=[[HUGE, 1, 0], [0, 1, 0]])",
    "lying len": "gen(target_mask=LyingLen([[1, 0, 0], [0, 1, 0]], claimed=1000))",
    "raising len": "gen(target_mask=RaisingLen([[1, 0, 0], [0, 1, 0]]))",
    "raising iter": "gen(target_mask=RaisingIter([[1, 0, 0], [0, 1, 0]]))",
    "big-eq array": "gen(target_mask=mask.view(big_eq_array()))",
    "deep list": "gen(target_mask=deep_list(20_000))",
    "ragged": "gen(target_mask=[[1, 0], [0, 0, 1]])",
}

INPUTS = {
    "None": "gen(input=None)",
    "text": "gen(input='abc')",
    "0-d": "gen(input=tf.constant(1.0))",
    "rank 3": "gen(input=img[0])",
    "rank 5": "gen(input=img[None])",
    "empty batch": "gen(input=img[:0])",
    "no channels": "gen(input=np.zeros((2, 4, 4, 0), np.float32))",
    "other size": "gen(input=np.zeros((2, 5, 5, 1), np.float32))",
    "nan image": "gen(input=np.full((2, 4, 4, 1), NAN, np.float32))",
    "inf image": "gen(input=np.full((2, 4, 4, 1), float('inf'), np.float32))",
    "int image": "gen(input=tf.ones((2, 4, 4, 1), tf.int32))",
    "complex image": "gen(input=tf.ones((2, 4, 4, 1), tf.complex64))",
    "string tensor": "gen(input=tf.fill((2, 4, 4, 1), 'a'))",
    "ragged": "gen(input=[[[[1.0]], [[1.0, 2.0]]]])",
    "deep list": "gen(input=deep_list(20_000))",
    "lying len": "gen(input=LyingLen(list(img), claimed=1000))",
    "big-eq array": "gen(input=img.view(big_eq_array()))",
    "surrogate": "gen(input=[[SURROGATE]])",
    "huge": "gen(input=[[[[HUGE]]]])",
}

OBJECTIVES = {
    "None": "gen(objectives=None)",
    "empty": "gen(objectives=[])",
    "not callable": "gen(objectives=[1])",
    "raises": "gen(objectives=[lambda **k: 1 / 0])",
    "raises in the trace": "n = [0]\ndef o(**k):\n    n[0] += 1\n    if n[0] > 2: raise RuntimeError('no')\n    return loss(**k)\ngen(objectives=[o])",
    "positional only": "gen(objectives=[lambda x, /: x])",
    "returns None": "gen(objectives=[lambda **k: None])",
    "returns text": "gen(objectives=[lambda **k: 'abc'])",
    "returns nan": "gen(objectives=[lambda **k: tf.constant([NAN])])",
    "returns a scalar": "gen(objectives=[lambda **k: tf.constant(1.0)])",
    "returns different shapes": "gen(objectives=[loss, lambda **k: tf.zeros((2, 2))])",
    "no gradient": "gen(objectives=[lambda **k: tf.constant([1.0])])",
    "lying len": "gen(objectives=LyingLen([loss], claimed=1000))",
    "raising len": "gen(objectives=RaisingLen([loss]))",
    "raising iter": "gen(objectives=RaisingIter([loss]))",
    "shrinking": "gen(objectives=ShrinkingList([loss, loss]))",
    "deep list": "gen(objectives=deep_list(20_000))",
    "weights text": "gen(objective_weights='abc')",
    "weights nan": "gen(objective_weights=[NAN])",
    "weights huge": "gen(objective_weights=[HUGE])",
    "weights too many": "gen(objective_weights=[1.0, 2.0, 3.0])",
    "weights 0-d": "gen(objective_weights=2.0)",
    "weights deep": "gen(objective_weights=deep_list(20_000))",
    "weights lying float": "gen(objective_weights=[LyingFloat(RuntimeError('no'))])",
    "one callable": "gen(objectives=loss)",
    "one weight, three objectives": "gen(objectives=[loss] * 3, objective_weights=[2.0])",
    "one weight, three compiled objectives": "gen(model=kmodel(), objectives=[gloss] * 3, objective_weights=[HUGE])",
    "two weights, three objectives": "gen(objectives=[loss] * 3, objective_weights=[1.0, 2.0])",
    "one weight, no objective": "gen(objectives=[], objective_weights=[1.0])",
    "claims the PyTorch objectives' module": "def o(**k): return loss(**k)\no.__module__ = 'lumvex.vision.objectives'\ngen(objectives=[o])",
}

CALLABLES = {
    "transforms None": "gen(transforms=None)",
    "transforms not callable": "gen(transforms=[1])",
    "transform raises": "gen(transforms=[lambda x: 1 / 0])",
    "transform answers text": "gen(transforms=[lambda x: 'abc'])",
    "transform answers another shape": "gen(transforms=[lambda x: tf.zeros((3, 5, 5, 1))])",
    "transform answers numpy": "gen(transforms=[lambda x: np.zeros((1, 4, 4, 1), np.float32)])",
    "transform assigns to what it is handed": "gen(transforms=[lambda x: x.assign(x) if hasattr(x, 'assign') else x])",
    "transforms lying len": "gen(transforms=LyingLen([lambda x: x], claimed=1000))",
    "transforms deep": "gen(transforms=deep_list(20_000))",
    "preprocessing None": "gen(preprocessing=None)",
    "preprocessing raises": "gen(preprocessing=lambda x: 1 / 0)",
    "preprocessing answers None": "gen(preprocessing=lambda x: None)",
    "preprocessing changes dtype": "gen(preprocessing=lambda x: tf.cast(x, tf.float64))",
    "post_processing answers None": "gen(post_processing=[lambda x: None])",
    "post_processing answers numpy": "gen(post_processing=[lambda x: np.zeros(3)])",
    "post_processing raises": "gen(post_processing=[lambda x: 1 / 0])",
    "optim None": "gen(optim=None)",
    "optim without learning_rate": "gen(optim=lambda: None)",
    "optim applies nothing": "gen(optim=Opt)",
    "optim without assignable rate, probing": "ks.LRFinder = probe(lambda i, lr, l: lr * 2)\ntry:\n    gen(optim=Opt, config=cfg(find_lr_steps=2))\nfinally:\n    restore()",
    "optim raising apply": "gen(optim=type('O', (Opt,), {'apply_gradients': lambda s, p: 1 / 0}))",
    "optim made ahead": "gen(optim=tf.optimizers.Adam(0.01))",
    "optim an instance of a class whose module is no text": "class O:\n    pass\nO.__module__ = 3\ngen(optim=O())",
    "post_processing one callable": "gen(post_processing=lambda x: x)",
    "post_processing one-shot iterator": "gen(post_processing=iter([lambda x: x]))",
    "post_processing raising iter": "gen(post_processing=RaisingIter([]))",
    "transforms one-shot iterator": "gen(transforms=iter([lambda x: x]))",
    "transforms raising iter": "gen(transforms=RaisingIter([]))",
    "transform claiming the PyTorch transforms' module, surrogate name": "def t(x): return x\n"
    "t.__module__, t.__qualname__ = 'lumvex.vision.transforms', SURROGATE\ngen(transforms=[t])",
    "transform claiming the PyTorch transforms' module, name raises": "class T:\n    __module__ = 'lumvex.vision.transforms'\n"
    "    @property\n    def __qualname__(self): raise RuntimeError('no')\n    def __call__(self, x): return x\ngen(transforms=[T()])",
    "preprocessing whose module cannot be read": "class P:\n    @property\n    def __module__(self): raise RuntimeError('no')\n"
    "    def __call__(self, x): return x\ngen(preprocessing=P())",
    "preprocessing whose module text lies about equality": "class S(str):\n    def __eq__(self, o): raise RuntimeError('no')\n"
    "    __hash__ = str.__hash__\nclass P:\n    def __call__(self, x): return x\nP.__module__ = S('lumvex.vision.transforms')\n"
    "gen(preprocessing=P())",
}

SLICES = {
    "alpha_mask text": "gen(alpha_mask='abc')",
    "alpha_mask deep": "gen(alpha_mask=deep_list(20_000))",
    "alpha_mask nan": "gen(alpha_mask=np.full((1, 4, 4, 1), NAN))",
    "channel_slice None": "gen(channel_slice=None)",
    "channel_slice huge": "gen(channel_slice=HUGE)",
    "channel_slice surrogate": "gen(channel_slice=SURROGATE)",
    "channel_slice raising ==": "gen(channel_slice=RaisingEq())",
    "channel_slice lying index": "gen(channel_slice=LyingIndex(HUGE))",
    "channel_slice empty": "gen(channel_slice=np.s_[..., :0])",
    "alpha_slice None, alpha only": "gen(alpha_slice=None, config=cfg(alpha_only=True))",
    "alpha_slice huge slice, alpha only": "gen(alpha_slice=np.s_[..., HUGE:], config=cfg(alpha_only=True), input=rgba)",
    "alpha_slice empty, alpha only": "gen(alpha_slice=np.s_[..., 2:], config=cfg(alpha_only=True), input=rgba)",
    "alpha_slice raising ==": "gen(alpha_slice=RaisingEq())",
    "input_mask text": "gen(input_mask='abc')",
    "input_mask shape liar": "gen(input_mask=ShapeLiar())",
    "input_mask shape raises": "gen(input_mask=type('M', (), {'shape': property(lambda s: 1 / 0)})())",
    "input_mask big-eq array": "gen(input_mask=np.ones((1, 4, 4, 1)).view(big_eq_array()))",
    "input_mask nan": "gen(input_mask=np.full((1, 4, 4, 1), NAN))",
    "input_mask with alpha only": "gen(input_mask=np.ones((1, 4, 4, 2)), config=cfg(alpha_only=True), input=rgba)",
    "input_mask of a list input": "gen(input_mask=np.ones((1, 4, 4, 1)), input=img.tolist())",
}

RUN = {
    "type None": "gen(type=None)",
    "type raising ==": "gen(type=RaisingEq())",
    "type surrogate": "gen(type=SURROGATE)",
    "type text subclass raising ==": "gen(type=type('S', (str,), {'__eq__': lambda s, o: 1 / 0, '__hash__': str.__hash__})('x'))",
    "base classes hostile": "gen(base_classes=deep_list(20_000), base_class_ix=LyingIndex(HUGE))",
    "logger without update": "gen(logger=NoUpdate())",
    "logger update raises": "l = Rec(); l.update = lambda *a: 1 / 0; gen(logger=l)",
    "logger verbose_log raises": "l = Rec(); l.verbose_log = lambda *a, **k: 1 / 0; gen(logger=l)",
    "logger step_log raises": "l = Rec(); l.step_log = lambda *a, **k: 1 / 0; gen(logger=l, config=cfg(user={'verbose': 2}))",
    "logger constructor raises": "ks.Logger = lambda *a: 1 / 0\ntry:\n    gen()\nfinally:\n    ks.Logger = Rec",
    "logger empties the rates, probing": "ks.LRFinder = probe(lambda i, lr, l: lr)\ntry:\n    gen(logger=MutatingLogger(), config=cfg(find_lr_steps=2, max_steps=5, user={'verbose': 2}))\nfinally:\n    restore()",
    "logger with too few labels, probing": "gen(logger=ShortLabels(), config=cfg(find_lr_steps=2))",
    "logger without labels, probing": "gen(logger=NoUpdate(), config=cfg(find_lr_steps=2))",
    "reentrant logger": "gen(logger=ReentrantLogger())",
}

BINDINGS = {
    "tqdm yields nothing": "ks.tqdm = lambda it: iter(())\ntry:\n    gen()\nfinally:\n    restore()",
    "tqdm yields past the end": "ks.tqdm = lambda it: range(1, 8)\ntry:\n    gen(config=cfg(use_blur=True))\nfinally:\n    restore()",
    "tqdm yields text": "ks.tqdm = lambda it: ['a', 'b']\ntry:\n    gen()\nfinally:\n    restore()",
    "tqdm yields huge": "ks.tqdm = lambda it: [1, HUGE]\ntry:\n    gen(config=cfg(use_blur=True))\nfinally:\n    restore()",
    "tqdm raises": "ks.tqdm = lambda it: RaisingIter([1])\ntry:\n    gen()\nfinally:\n    restore()",
    "tf replaced by numpy": "ks.tf = np\ntry:\n    gen()\nfinally:\n    restore()",
    "compose answers None": "ks.compose = lambda l: None\ntry:\n    gen()\nfinally:\n    restore()",
    "add_alpha raises": "ks.add_alpha = lambda *a: 1 / 0\ntry:\n    gen()\nfinally:\n    restore()",
    "blur answers another shape": "ks.blur = lambda x, ks, sigma: tf.zeros((1, 3, 3, 1))\ntry:\n    gen(config=BLURRED)\nfinally:\n    restore()",
    "blur raises": "ks.blur = lambda x, ks, sigma: 1 / 0\ntry:\n    gen(config=BLURRED)\nfinally:\n    restore()",
    "probe raises": "ks.LRFinder = probe(lambda i, lr, l: 1 / 0)\ntry:\n    gen(config=cfg(find_lr_steps=2))\nfinally:\n    restore()",
    "probe answers text": "ks.LRFinder = probe(lambda i, lr, l: 'abc')\ntry:\n    gen(config=cfg(find_lr_steps=2))\nfinally:\n    restore()",
    "probe answers nan": "ks.LRFinder = probe(lambda i, lr, l: NAN)\ntry:\n    gen(config=cfg(find_lr_steps=2))\nfinally:\n    restore()",
    "probe constructor refuses": "ks.LRFinder = lambda *a: 1 / 0\ntry:\n    gen(config=cfg(find_lr_steps=2))\nfinally:\n    restore()",
}

# The configuration changed during a run, by a plain transform (the step's first part in Python) or, between
# compiled steps, by the run recorder; fields whose reads raise where a compiled step's host reads them; plain
# callables in a run whose other steps are compiled.
CHANGES = {
    "log_freq to text by a transform": "c = cfg()\ngen(config=c, transforms=[editing(c.vision_config, 'log_freq', 'x')])",
    "log_freq to 0 by a transform": "c = cfg()\ngen(config=c, transforms=[editing(c.vision_config, 'log_freq', 0)])",
    "log_freq to 2.5 by a transform": "c = cfg()\ngen(config=c, transforms=[editing(c.vision_config, 'log_freq', 2.5)])",
    "log_freq to 2.5 between compiled steps": "compiled(('vision_config', 'log_freq', 2.5))",
    "use_blur on by a transform, compiled": "c = cfg()\ngen(config=c, model=kmodel(), objectives=[gloss],\n"
    "    transforms=[editing(c.vision_config, 'use_blur', True)])",
    "use_blur raising bool by a transform, compiled": "c = cfg()\ngen(config=c, model=kmodel(), objectives=[gloss],\n"
    "    transforms=[editing(c.vision_config, 'use_blur', RaisingBool())])",
    "vision record taken away by a transform": "c = cfg()\ngen(config=c, transforms=[editing(c, 'vision_config', None)])",
    "channel_ix huge by a transform, alpha only, compiled": "c = cfg(alpha_only=True)\ngen(config=c, model=kmodel(), objectives=[gloss], input=rgba,\n"
    "    preprocessing=lambda t: t[..., :1], transforms=[editing(c.vision_config, 'channel_ix', HUGE)])",
    "alpha_only off by a transform, alpha only, compiled": "c = cfg(alpha_only=True)\ngen(config=c, model=kmodel(), objectives=[gloss], input=rgba,\n"
    "    preprocessing=lambda t: t[..., :1], transforms=[editing(c.vision_config, 'alpha_only', False)])",
    "always_update raising bool between compiled steps": "compiled(('vision_config', 'always_update', RaisingBool()))",
    "objective_weight text between compiled steps": "compiled(('vision_config', 'objective_weight', 'abc'))",
    "objective_weight raising == between compiled steps": "compiled(('vision_config', 'objective_weight', RaisingEq()))",
    "objective_weight None between compiled steps": "compiled(('vision_config', 'objective_weight', None))",
    "logit_clamp raising bool between compiled steps, isolation": "c = cfg(user={'verbose': 1}, max_steps=4, log_freq=1)\n"
    "gen(config=c, model=kmodel(), objectives=[gloss], type='isolation',\n"
    "    logger=EditingRec(c.vision_config, 'logit_clamp', RaisingBool()))",
    "alpha_only on between compiled steps": "compiled(('vision_config', 'alpha_only', True))",
    "channel_ix text between compiled steps, alpha only": "c = cfg(user={'verbose': 1}, max_steps=4, log_freq=1, alpha_only=True)\n"
    "gen(config=c, model=kmodel(), objectives=[gloss], input=rgba, preprocessing=lambda t: t[..., :1],\n"
    "    logger=EditingRec(c.vision_config, 'channel_ix', '3'))",
    "use_blur on between compiled steps": "compiled(('vision_config', 'use_blur', True))",
    "max_steps text between compiled steps": "compiled(('vision_config', 'max_steps', 'abc'))",
    "vision record taken away between compiled steps": "compiled(('', 'vision_config', None))",
    "always_update unreadable, compiled": "c = cfg()\nc.vision_config = RaisingField(c.vision_config, 'always_update')\n"
    "gen(config=c, model=kmodel(), objectives=[gloss])",
    "objective_weight unreadable, compiled falling": "c = cfg()\nc.vision_config = RaisingField(c.vision_config, 'objective_weight')\n"
    "gen(config=c, model=kmodel(), objectives=[falling])",
    "plain transform answers numpy, rest compiled": "gen(model=kmodel(), objectives=[gloss], transforms=[lambda x: np.zeros((1, 4, 4, 1), np.float32)])",
    "plain transform answers another shape, rest compiled": "gen(model=kmodel(), objectives=[gloss], transforms=[lambda x: tf.zeros((1, 5, 5, 1))])",
    "plain transform changes shape at step 3, rest compiled": "n = [0]\ndef t(x):\n    n[0] += 1\n    return x if n[0] < 5 else tf.image.resize(x, (5, 5))\n"
    "gen(model=kmodel(), objectives=[gloss], transforms=[t])",
    "plain transform raises at step 3, rest compiled": "n = [0]\ndef t(x):\n    n[0] += 1\n    if n[0] > 4: raise KeyError('no')\n    return x\n"
    "gen(model=kmodel(), objectives=[gloss], transforms=[t])",
    "plain transform appends to its own list, rest compiled": "ts = []\ndef t(x):\n    ts.append(lambda y: y)\n    return x\nts.append(t)\n"
    "gen(model=kmodel(), objectives=[gloss], transforms=ts)",
    "compiled transform then a plain one, probing and blurred": "gen(config=cfg(use_blur=True, find_lr_steps=2, find_lr_windows=2, max_steps=5), model=kmodel(),\n"
    "    objectives=[gloss], transforms=[tf.function(lambda x: x * 1.0), lambda x: x + 0.0])",
    "graph-function objective answering two rows": "gen(model=kmodel(), objectives=[tf.function(lambda logits, **k: tf.concat([logits[:, 0], logits[:, 0]], 0))])",
}

CALLS = {
    "no arguments": "ks.generator()",
    "too many arguments": "ks.generator(*range(19))",
    "unknown keyword": "gen(colour=1)",
    "keyword with a surrogate": "gen(**{SURROGATE: 1})",
    "config twice": "ks.generator(config, config=config)",
}

RETURNS = {
    # Calls that must succeed, and what they must give.
    "logger scribbling over its arrays": (
        "out = gen(logger=MutatingLogger())",
        "assert np.isfinite(out[0]).all() and np.isfinite(out[1]).all()",
    ),
    "reentrant logger": ("out = gen(logger=ReentrantLogger())", "assert out[0].shape == (2, 4, 4, 1)"),
    "4-d outputs": (
        "out = gen(model=Output(lambda s: s[:, None, None, :]))",
        "assert out[1].shape == (2, 1, 1, 3)",
    ),
    "alpha only": (
        "out = gen(input=rgba, config=cfg(alpha_only=True, use_alpha=True), objectives=[loss])",
        "assert out[0].shape == (2, 4, 4, 1) and np.array_equal(out[0], rgba[..., :1])",
    ),
    "blur and probes": (
        "out = gen(config=cfg(use_blur=True, find_lr_steps=2, find_lr_windows=2, max_steps=5))",
        "assert np.isfinite(out[0]).all()",
    ),
    "tf.Variable input left as it was": (
        "v = tf.Variable(img)\nout = gen(input=v)",
        "assert np.array_equal(v.numpy(), img)",
    ),
    "one weight for every objective, as the weight repeated": (
        "a = gen(objectives=[loss] * 3, objective_weights=[2.0])\n"
        "b = gen(objectives=[loss] * 3, objective_weights=[2.0] * 3)",
        "assert np.allclose(a[0], b[0]) and np.allclose(a[1], b[1])",
    ),
    "one weight for every compiled objective, as the weight repeated": (
        "a = gen(model=kmodel(), objectives=[gloss] * 3, objective_weights=[0.5])\n"
        "b = gen(model=kmodel(), objectives=[gloss] * 3, objective_weights=[0.5] * 3)",
        "assert np.allclose(a[0], b[0]) and np.allclose(a[1], b[1])",
    ),
    "the PyTorch transforms' compose as preprocessing": (
        "def inner(x): return x\ninner.__module__, inner.__qualname__ = 'lumvex.vision.transforms', "
        "'compose.<locals>.inner'\nout = gen(preprocessing=inner)",
        "assert out[0].shape == (2, 4, 4, 1)",
    ),
}


def cases():
    table = []
    groups = {
        "config": CONFIG,
        "model": MODELS,
        "target_mask": TARGET_MASKS,
        "input": INPUTS,
        "objectives": OBJECTIVES,
        "callables": CALLABLES,
        "masks and slices": SLICES,
        "run": RUN,
        "bindings": BINDINGS,
        "changes": CHANGES,
        "call": CALLS,
    }
    for name, group in groups.items():
        for label, code in group.items():
            table.append(Case(f"generator, {name}: {label}", code))
    table += [Case("returns: " + label, code, returns="ok", check=check) for label, (code, check) in RETURNS.items()]
    return table


def test_keras_synthesis_survives_hostile_arguments():
    check_table(SETUP, cases())


# Calls that must be refused, with the error they must end in: numbers past what the blur schedule's sizes
# or the framework's numbers hold, and the signature's default channel selections, which must work.
REFUSED = [
    Case(
        "generator refuses: input_dim huge",
        "try:\n    gen(config=cfg(use_blur=True, input_dim=(HUGE,)))\nexcept ValueError as e:\n"
        "    assert 'input_dim' in str(e) and str(HUGE) in str(e), e\n    raise",
        raises=("ValueError",),
    ),
    Case(
        "generator refuses: blur_min past a double with a float input_dim",
        "gen(config=cfg(use_blur=True, input_dim=(64.0,), blur_min=10**400))",
        raises=("ValueError",),
    ),
    Case("generator refuses: input a number past 64 bits", "gen(input=2**63)", raises=("ValueError",)),
    Case("generator refuses: weights past 64 bits", "gen(objective_weights=[10**400])", raises=("ValueError",)),
    Case(
        "generator refuses: target mask of numbers past 64 bits",
        "gen(target_mask=[[10**400, 0, 0], [0, 1, 0]])",
        raises=("ValueError",),
    ),
    Case(
        "generator refuses: alpha mask of numbers past 64 bits", "gen(alpha_mask=[[10**400]])", raises=("ValueError",)
    ),
    Case("generator refuses: class ids as the target mask", "gen(target_mask=[0, 1])", raises=("ValueError",)),
    Case(
        "generator refuses: an image without its batch axis",
        "gen(input=img[0], target_mask=np.eye(1, 3))",
        raises=("ValueError",),
    ),
    Case(
        "generator refuses: no learning rate",
        "c = cfg(); del c.vision_config.lr; gen(config=c)",
        raises=("AttributeError",),
    ),
    Case("generator takes: default channel selections", "gen(channel_slice=None, alpha_slice=None)", returns="ok"),
    # A new user's slips.
    Case("generator refuses: max_steps of 0", "gen(config=cfg(max_steps=0))", raises=("ValueError",)),
    Case("generator refuses: max_steps of 5.0", "gen(config=cfg(max_steps=5.0))", raises=("TypeError",)),
    Case(
        "generator refuses: max_steps of 5.0 with the blur schedule",
        "gen(config=cfg(max_steps=5.0, use_blur=True))",
        raises=("TypeError",),
    ),
    Case("generator refuses: preprocessing as a list", "gen(preprocessing=[tf.identity])", raises=("TypeError",)),
    Case("generator refuses: a model of two outputs", "gen(model=Output(lambda s: [s, s]))", raises=("TypeError",)),
    Case(
        "generator refuses: a model of a dict output",
        "gen(model=Output(lambda s: {'logits': s}))",
        raises=("TypeError",),
    ),
    Case(
        "generator refuses: a model of two outputs from step 2",
        "gen(model=CountingOutput(2, lambda s: (s, s)))",
        raises=("TypeError",),
    ),
    Case(
        "generator refuses: NaN in a start image",
        "gen(input=np.full((2, 4, 4, 1), NAN, np.float32))",
        raises=("ValueError",),
    ),
    Case(
        "generator refuses: an infinite start variable", "gen(input=tf.Variable(img * np.inf))", raises=("ValueError",)
    ),
    Case("generator takes: a misspelt run type, with a warning", "gen(type='protoype')", returns="ok"),
    Case(
        "generator takes: target-mask rows that mark no class, with a warning",
        "gen(target_mask=np.zeros((2, 3)))",
        returns="ok",
    ),
    Case(
        "generator refuses: objectives as one callable",
        "try:\n    gen(objectives=loss)\nexcept TypeError as e:\n"
        "    assert 'objectives must be a list of objective functions; got one callable, loss' in str(e), e\n    raise",
        raises=("TypeError",),
    ),
    Case(
        "generator refuses: post_processing as one callable", "gen(post_processing=tf.identity)", raises=("TypeError",)
    ),
    Case(
        "generator refuses: an optimiser made ahead",
        "try:\n    gen(optim=tf.optimizers.Adam(0.01))\nexcept TypeError as e:\n"
        "    assert 'pass the class itself (Adam, not Adam(...))' in str(e), e\n    raise",
        raises=("TypeError",),
    ),
    Case("generator refuses: log_freq of 2.5", "gen(config=cfg(log_freq=2.5))", raises=("TypeError",)),
    Case("generator refuses: log_freq of 0.0", "gen(config=cfg(log_freq=0.0))", raises=("ValueError",)),
    Case("generator refuses: log_freq infinite", "gen(config=cfg(log_freq=-float('inf')))", raises=("TypeError",)),
    Case("generator refuses: log_freq NaN", "gen(config=cfg(log_freq=NAN))", raises=("TypeError",)),
    Case("generator takes: log_freq of 2.0", "gen(config=cfg(log_freq=2.0))", returns="ok"),
    Case("generator takes: log_freq a numpy float of 2.0", "gen(config=cfg(log_freq=np.float32(2.0)))", returns="ok"),
    Case(
        "generator takes: log_freq turned to 2.0 by a transform",
        "c = cfg()\ngen(config=c, transforms=[editing(c.vision_config, 'log_freq', 2.0)])",
        returns="ok",
    ),
    Case(
        "generator takes: log_freq turned to 2.0 between compiled steps",
        "compiled(('vision_config', 'log_freq', 2.0))",
        returns="ok",
    ),
    Case(
        "generator refuses: log_freq turned to 2.5 between compiled steps",
        "try:\n    compiled(('vision_config', 'log_freq', 2.5))\nexcept TypeError as e:\n"
        "    assert 'log_freq must be an integer other than 0' in str(e), e\n    raise",
        raises=("TypeError",),
    ),
    Case("generator takes: log_freq an index-like", "gen(config=cfg(log_freq=LyingIndex(2)))", returns="ok"),
    Case(
        "generator refuses: log_freq an index-like giving 0",
        "gen(config=cfg(log_freq=LyingIndex(0)))",
        raises=("ValueError",),
    ),
    Case("generator takes: log_freq negative", "gen(config=cfg(log_freq=LyingIndex(-HUGE)))", returns="ok"),
    # An input mask whose own shape leaves its rank or lengths unknown: judged by its value as it is.
    Case(
        "generator takes: an input mask of unknown rank",
        "gen(input_mask=tf.Variable(np.ones((1, 4, 4, 1), np.float32), shape=tf.TensorShape(None)))",
        returns="ok",
    ),
    Case(
        "generator takes: an input mask of unknown rank in a compiled run",
        "gen(input_mask=tf.Variable(np.ones((1, 4, 4, 1), np.float32), shape=tf.TensorShape(None)), model=kmodel(),\n"
        "    objectives=[gloss])",
        returns="ok",
    ),
    Case(
        "generator takes: an input mask of unknown lengths",
        "gen(input_mask=tf.Variable(np.ones((1, 4, 4, 1), np.float32), shape=tf.TensorShape([None, None, 4, 1])))",
        returns="ok",
    ),
    Case(
        "generator takes: an input mask of unknown rank holding another shape, with a warning",
        "gen(input_mask=tf.Variable(np.ones((4, 4), np.float32), shape=tf.TensorShape(None)))",
        returns="ok",
    ),
    Case(
        "generator takes: an input mask of unknown rank and no value to read, with a warning",
        "class M:\n    shape = tf.TensorShape(None)\n    def __array__(self, *a, **k): raise RuntimeError('no')\n"
        "gen(input_mask=M())",
        returns="ok",
    ),
    Case(
        "generator passes on: an input mask of unknown rank whose value is interrupted",
        "class M:\n    shape = tf.TensorShape(None)\n    def __array__(self, *a, **k): raise KeyboardInterrupt('mask')\n"
        "gen(input_mask=M())",
        raises=("KeyboardInterrupt",),
    ),
    # The class list of a prototype run the run recorder records, against the model's three scores.
    Case("generator refuses: a recorded run with a short class list", "recorded(['a', 'b'])", raises=("ValueError",)),
    Case(
        "generator passes on: a recorded run with a class list whose len raises",
        "recorded(RaisingLen(['a', 'b', 'c']))",
        raises=("RuntimeError",),
    ),
    Case(
        "generator refuses: a recorded run with a class list whose len lies",
        "recorded(LyingLen(['a', 'b', 'c'], claimed=1))",
        raises=("ValueError",),
    ),
    Case(
        "generator takes: a run recorded at level 0 with a short class list",
        "recorded(['a', 'b'], verbose=0)",
        returns="ok",
    ),
    Case(
        "generator refuses: two weights for three objectives",
        "gen(objectives=[loss] * 3, objective_weights=[1.0, 2.0])",
        raises=("ValueError",),
    ),
    Case(
        "generator passes on: an input whose shape is interrupted",
        "class X:\n    @property\n    def shape(self): raise KeyboardInterrupt('shape')\ngen(input=X())",
        raises=("KeyboardInterrupt",),
    ),
    Case(
        "generator passes on: a target mask whose shape exits",
        "class M(list):\n    @property\n    def shape(self): raise SystemExit('shape')\ngen(target_mask=M(mask.tolist()))",
        raises=("SystemExit",),
    ),
    Case(
        "generator refuses: channel_ix whose == raises, alpha only, compiled",
        "try:\n    gen(config=cfg(alpha_only=True, channel_ix=RaisingEq()), model=kmodel(), objectives=[gloss],\n"
        "        input=rgba, preprocessing=tf.function(lambda t: t[..., :1]))\nexcept TypeError as e:\n"
        "    assert 'channel_ix must be an integer' in str(e), e\n    raise",
        raises=("TypeError",),
    ),
    Case(
        "generator passes on: channel_ix whose index is interrupted, alpha only",
        "gen(config=cfg(alpha_only=True, channel_ix=LyingIndex(KeyboardInterrupt('axis'))), input=rgba)",
        raises=("KeyboardInterrupt",),
    ),
    Case(
        "generator passes on: a transform list whose iteration is interrupted at a step, compiled",
        "class Interrupted(list):\n    seen = 0\n    def __iter__(self):\n        Interrupted.seen += 1\n"
        "        if Interrupted.seen > 3:\n            raise KeyboardInterrupt('transforms')\n"
        "        return super().__iter__()\n"
        "gen(model=kmodel(), objectives=[gloss], transforms=Interrupted([tf.function(lambda t: t)]))",
        raises=("KeyboardInterrupt",),
    ),
    Case(
        "generator refuses: a progress bar whose set_description raises",
        "class Bar(list):\n    def set_description(self, d): raise RuntimeError('no')\n"
        "ks.tqdm = Bar\ntry:\n    gen()\nfinally:\n    restore()",
        raises=("RuntimeError",),
    ),
] + [
    Case("generator refuses: " + label, "gen(input=%s, target_mask=np.eye(1, 3))" % code, raises=("ValueError",))
    for label, code in PIL_IMAGES.items()
]


def test_keras_synthesis_refuses_numbers_and_forms_it_cannot_run():
    check_table(SETUP, REFUSED)


# The PyTorch generator's own objectives and transforms, as they are (a child that imports PyTorch too): refused
# by name, before any work; its compose, which only chains what it is given, is taken.
OTHER_FRAMEWORK_SETUP = (
    SETUP
    + """
import lumvex.vision.objectives as objectives
import lumvex.vision.transforms as transforms


def refused(where, **kwargs):
    try:
        gen(**kwargs)
    except TypeError as e:
        assert str(e).startswith(where + " is ") and "use the" in str(e) and "lumvex.vision.keras_" in str(e), e
        raise
"""
)

OTHER_FRAMEWORK_CASES = [
    Case(
        "a PyTorch objective",
        "refused('objectives[0]', objectives=[objectives.logit_objective, loss])",
        raises=("TypeError",),
    ),
    Case(
        "a PyTorch transform closure",
        "refused('transforms[1]', transforms=[tf.identity, transforms.roll(1, 1)])",
        raises=("TypeError",),
    ),
    Case(
        "PyTorch transforms from get_transforms",
        "refused('transforms[0]', transforms=transforms.get_transforms('s', 4, 4, np.s_[..., :1], np.s_[..., 1:]))",
        raises=("TypeError",),
    ),
    Case(
        "a PyTorch function as preprocessing",
        "refused('preprocessing', preprocessing=transforms.normalise)",
        raises=("TypeError",),
    ),
    Case(
        "a PyTorch transform as post-processing",
        "refused('post_processing[0]', post_processing=[transforms.sigmoid])",
        raises=("TypeError",),
    ),
    Case("the PyTorch compose as preprocessing", "out = gen(preprocessing=transforms.compose([]))", returns="ok"),
]


def test_keras_synthesis_refuses_the_other_frameworks_objects():
    check_table(OTHER_FRAMEWORK_SETUP, OTHER_FRAMEWORK_CASES)
