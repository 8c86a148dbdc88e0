"""lumvex.vision.keras_attribution under hostile arguments, in child interpreters that import TensorFlow.

`hierarchical_perturbation` is called with hostile values for each of its parameters (and with
models, loggers and progress bars that lie, raise or change what they are handed), `normalise`
with odd tensors. Each call must end in a result or an ordinary Python exception: never a crash,
never SystemError, never a C++ text.
"""

from robustness.harness import Case, check_table
from robustness.hostile import PIL_IMAGES

SETUP = """
import itertools, os, tempfile
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
os.chdir(tempfile.mkdtemp())
import numpy as np
import tensorflow as tf
import lumvex.vision.keras_attribution as ka
from robustness.hostile import *
from support.configs import make_config
from support.saliency_resizing import Kept, Resizing, Through

ka.tqdm = lambda iterable: iterable
real_tqdm, real_tf, real_blur, real_normalise_each = ka.tqdm, ka.tf, ka.blur, ka.normalise_each


class Rec:
    def __init__(self, *args, **kwargs):
        self.logs = []

    def update(self, *args, **kwargs):
        pass

    def verbose_log(self, *args, **kwargs):
        self.logs.append(args)


ka.Logger = Rec


class Model:
    \"\"\"Two logits: the mean of the image and of its left half (channels first).\"\"\"

    trainable = True

    def __call__(self, x):
        x = tf.convert_to_tensor(x)
        return tf.stack([tf.reduce_mean(x, axis=(1, 2, 3)), tf.reduce_mean(x[:, :, :, :4], axis=(1, 2, 3))], axis=1)


class Output(Model):
    \"\"\"A model whose outputs are `make(logits)`.\"\"\"

    def __init__(self, make):
        self.make = make

    def __call__(self, x):
        return self.make(super().__call__(x))


class CountingOutput(Model):
    \"\"\"Good outputs for the first `good` calls, then `make(logits)`.\"\"\"

    def __init__(self, good, make):
        self.good, self.make, self.calls = good, make, 0

    def __call__(self, x):
        self.calls += 1
        logits = super().__call__(x)
        return logits if self.calls <= self.good else self.make(logits)


class ReadOnlyTrainable(Model):
    @property
    def trainable(self):
        return True


img = np.random.default_rng(0).random((1, 1, 8, 8)).astype(np.float32)
mask = np.eye(2)
config = make_config(max_steps=4)
# A Keras generator's configuration: channel_ix 3, which the routine does not read (it reads images
# channels second).
last_config = make_config(vision={"channel_ix": 3}, max_steps=4)


def hp(*args, **kwargs):
    values = dict(config=config, model=Model(), target_mask=mask, input=img, substrate="fade")
    values.update(kwargs)
    return ka.hierarchical_perturbation(*args, **values)


class MutatingLogger(Rec):
    \"\"\"Scribbles over every array it is handed.\"\"\"

    def verbose_log(self, *args, **kwargs):
        for a in args:
            if isinstance(a, np.ndarray):
                a[...] = np.nan
        super().verbose_log(*args, **kwargs)


class ReentrantLogger(Rec):
    \"\"\"Runs a whole second call from inside each report of the first.\"\"\"

    def verbose_log(self, *args, **kwargs):
        super().verbose_log(*args, **kwargs)
        if len(self.logs) == 1:
            hp(logger=Rec())


class ClearingModel(Model):
    \"\"\"Empties the target mask and the logger's records while the call runs.\"\"\"

    def __init__(self, target_mask):
        self.target_mask = target_mask

    def __call__(self, x):
        self.target_mask.clear()
        return super().__call__(x)


class NoUpdate:
    pass


class ResizingLogger(Rec):
    \"\"\"Keeps every array it is handed and resizes all it kept, in place, at every report.\"\"\"

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.kept = Kept()

    def verbose_log(self, *args, **kwargs):
        for a in args:
            self.kept.keep(a)
        self.kept.resize_all()
        super().verbose_log(*args, **kwargs)


def resized_run(**kwargs):
    \"\"\"hp(**kwargs) with the module's numpy and tensorflow keeping every array they make or are handed, and
    the model resizing all of them in place before each of its calls; also the same call run plainly.\"\"\"
    kept = Kept()
    ka.np = Through(real_np, kept, ["array", "asarray", "full", "empty", "zeros", "ones"])
    ka.tf = Through(real_tf, kept, ["convert_to_tensor", "identity", "reshape", "transpose"])
    model = Resizing(kwargs.pop("model", Model()), kept)
    # The caller's own arrays are copied: what is resized is what the routine makes or hands over.
    given = {"input": np.copy(kwargs.get("input", img)), "target_mask": np.copy(kwargs.get("target_mask", mask))}
    try:
        out = hp(model=model, **{**kwargs, **given})
    finally:
        ka.np, ka.tf = real_np, real_tf
    return out, hp(model=model.model, **kwargs), model.grown


class Lent(np.ndarray):
    \"\"\"Exports, through DLPack, a copy of itself in memory that lives only as long as the export.\"\"\"

    def __dlpack__(self, *args, **kwargs):
        big = np.zeros(self.size + (1 << 22), np.float32)
        part = big[: self.size].reshape(self.shape)
        part[...] = self
        return part.__dlpack__(*args, **kwargs)


def numpy_with(**replaced):
    import types
    fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith('_')})
    fake.__dict__.update(replaced)
    return fake


real_np = ka.np


class Blur:
    \"\"\"A blur that answers a tensor of another shape.\"\"\"

    def __call__(self, x, ks, sigma):
        return tf.zeros((1, 3, 3, 1))
"""

CONFIG = {
    "None": "hp(config=None)",
    "no vision record": "hp(config=type('C', (), {'user_config': config.user_config, 'max_steps': 4})())",
    "channel_ix raises on ==": "c = make_config(vision={'channel_ix': RaisingEq()}); hp(config=c)",
    "channel_ix as text": "hp(config=make_config(vision={'channel_ix': '3'}))",
    "max_steps text": "hp(config=make_config(max_steps='abc'))",
    "max_steps nan": "hp(config=make_config(max_steps=NAN))",
    "max_steps huge": "hp(config=make_config(max_steps=HUGE))",
    "max_steps lying float": "hp(config=make_config(max_steps=LyingFloat(RuntimeError('no'))))",
    "class list without a target's label": "hp(config=make_config(vision={'class_list': ['only']}))",
    "class list claiming a huge length": "hp(config=make_config(vision={'class_list': LyingLen(['a'], claimed=HUGE)}))",
}

MODELS = {
    "None": "hp(model=None)",
    "raises": "hp(model=Output(lambda l: 1 / 0))",
    "read-only trainable": "hp(model=ReadOnlyTrainable())",
    "1-d outputs": "hp(model=Output(lambda l: l[:, 0]))",
    "3-d outputs": "hp(model=Output(lambda l: l[:, :, None]))",
    "0-d outputs": "hp(model=Output(lambda l: tf.constant(1.0)))",
    "no classes": "hp(model=Output(lambda l: l[:, :0]))",
    "one class": "hp(model=Output(lambda l: l[:, :1]))",
    "one row fewer": "hp(model=Output(lambda l: l[:-1]))",
    "one row more": "hp(model=Output(lambda l: tf.concat([l, l[:1]], 0)))",
    "rows drop after the first call": "hp(model=CountingOutput(1, lambda l: l[:1]))",
    "rows grow after two calls": "hp(model=CountingOutput(2, lambda l: tf.tile(l, [3, 1])))",
    "nan outputs": "hp(model=Output(lambda l: l * NAN))",
    "inf outputs": "hp(model=Output(lambda l: l * float('inf')))",
    "nan after the first call": "hp(model=CountingOutput(1, lambda l: l * NAN))",
    "text outputs": "hp(model=Output(lambda l: 'abc'))",
    "dict outputs": "hp(model=Output(lambda l: {'a': l}))",
    "an object whose logits raise": "hp(model=Output(lambda l: type('O', (), {'logits': property(lambda s: 1 / 0)})()))",
    "list outputs": "hp(model=Output(lambda l: l.numpy().tolist()))",
    "ragged outputs": "hp(model=Output(lambda l: [[1.0], [1.0, 2.0]]))",
    "int outputs": "hp(model=Output(lambda l: tf.cast(l * 10, tf.int32)))",
    "float16 outputs": "hp(model=Output(lambda l: tf.cast(l, tf.float16)))",
    "bfloat16 outputs": "hp(model=Output(lambda l: tf.cast(l, tf.bfloat16)))",
    "outputs whose dtype raises": "hp(model=Output(lambda l: type('T', (), {'dtype': property(lambda s: 1 / 0)})()))",
    "outputs whose dtype raises on ==": "hp(model=Output(lambda l: type('T', (), {'dtype': RaisingEq()})()))",
    "float64 outputs": "hp(model=Output(lambda l: tf.cast(l, tf.float64)))",
    "complex outputs": "hp(model=Output(lambda l: tf.cast(l, tf.complex64)))",
    "big-eq array outputs": "hp(model=Output(lambda l: l.numpy().view(big_eq_array())))",
    "clears the target mask": "m = [[1, 0], [0, 1]]; hp(model=ClearingModel(m), target_mask=m)",
}

TARGET_MASKS = {
    "None": "hp(target_mask=None)",
    "empty": "hp(target_mask=[])",
    "empty rows": "hp(target_mask=[[], []])",
    "1-d": "hp(target_mask=[0, 1])",
    "3-d": "hp(target_mask=np.ones((1, 1, 2)))",
    "two classes in a row": "hp(target_mask=[[1, 1]])",
    "class beyond the outputs": "hp(target_mask=[[0, 0, 0, 1]])",
    "text": "hp(target_mask='ab')",
    "surrogate rows": "hp(target_mask=[[SURROGATE]])",
    "nan": "hp(target_mask=[[NAN, 1]])",
    "huge": "hp(target_mask=[[HUGE, 1]])",
    "lying len": "hp(target_mask=LyingLen([[1, 0]], claimed=1000))",
    "raising len": "hp(target_mask=RaisingLen([[1, 0]]))",
    "raising iter": "hp(target_mask=RaisingIter([[1, 0]]))",
    "big-eq array": "hp(target_mask=np.eye(2).view(big_eq_array()))",
    "deep list": "hp(target_mask=deep_list(20_000))",
    "ragged": "hp(target_mask=[[1, 0], [0, 0, 1]])",
    "tensor": "hp(target_mask=tf.eye(2))",
    "one row of 1000 classes": "hp(target_mask=[np.eye(1000)[999]])",
}

INPUTS = {
    "None": "hp(input=None)",
    "text": "hp(input='abc')",
    "0-d": "hp(input=tf.constant(1.0))",
    "rank 3": "hp(input=img[0])",
    "rank 5": "hp(input=img[None])",
    "batch of 2": "hp(input=np.concatenate([img, img]))",
    "empty batch": "hp(input=img[:0])",
    "no channels": "hp(input=np.zeros((1, 0, 8, 8), np.float32))",
    "no channels, channels last": "hp(config=last_config, input=np.zeros((1, 8, 8, 0), np.float32))",
    "no rows": "hp(input=np.zeros((1, 1, 0, 8), np.float32))",
    "3 x 3": "hp(input=np.ones((1, 1, 3, 3), np.float32))",
    "3 x 200": "hp(input=np.ones((1, 1, 3, 200), np.float32))",
    "many channels": "hp(input=np.ones((1, 300, 8, 8), np.float32), substrate='blur')",
    "nan image": "hp(input=np.full((1, 1, 8, 8), NAN, np.float32), substrate='noise')",
    "inf image": "hp(input=np.full((1, 1, 8, 8), float('inf'), np.float32), substrate='blur')",
    "int image": "hp(input=tf.ones((1, 1, 8, 8), tf.int32))",
    "float16 image": "hp(input=tf.ones((1, 1, 8, 8), tf.float16))",
    "complex image": "hp(input=tf.ones((1, 1, 8, 8), tf.complex64))",
    "string tensor": "hp(input=tf.fill((1, 1, 8, 8), 'a'))",
    "ragged": "hp(input=[[[[1.0]], [[1.0, 2.0]]]])",
    "deep list": "hp(input=deep_list(20_000))",
    "lying len": "hp(input=LyingLen([img[0]], claimed=1000))",
    "big-eq array": "hp(input=img.view(big_eq_array()))",
    "variable": "hp(input=tf.Variable(img))",
    "channels last": "hp(config=last_config, input=np.transpose(img, (0, 2, 3, 1)))",
}

SUBSTRATES = {
    "None": "hp(substrate=None)",
    "unknown name": "hp(substrate='grey')",
    "surrogate": "hp(substrate=SURROGATE)",
    "text raising on ==": "hp(substrate=type('S', (str,), {'__eq__': lambda s, o: 1 / 0, '__hash__': str.__hash__})('x'))",
    "wrong shape": "hp(substrate=np.zeros((1, 1, 8, 7)))",
    "broadcastable shape": "hp(substrate=np.zeros((1, 1, 1, 8)))",
    "more values": "hp(substrate=np.zeros((2, 1, 8, 8)))",
    "0-d": "hp(substrate=tf.constant(0.5))",
    "nan": "hp(substrate=np.full((1, 1, 8, 8), NAN))",
    "int tensor": "hp(substrate=tf.zeros((1, 1, 8, 8), tf.int32))",
    "big-eq array": "hp(substrate=np.zeros((1, 1, 8, 8)).view(big_eq_array()))",
    "list": "hp(substrate=np.zeros((1, 1, 8, 8)).tolist())",
    "blur answers another shape": "ka.blur = Blur()\ntry:\n    hp(substrate='blur')\nfinally:\n    ka.blur = real_blur",
    "blur channels last": "hp(config=last_config, input=np.transpose(img, (0, 2, 3, 1)), substrate='blur')",
}

MODES = {
    "threshold None": "hp(threshold_mode=None)",
    "threshold raising ==": "hp(threshold_mode=RaisingEq())",
    "threshold surrogate": "hp(threshold_mode=SURROGATE)",
    "threshold tensor": "hp(threshold_mode=tf.constant([1.0, 2.0]))",
    "var with one target": "hp(threshold_mode='var', target_mask=[[1, 0]])",
    "interp None": "hp(interp_mode=None)",
    "interp unknown": "hp(interp_mode='nearest-exact')",
    "interp surrogate": "hp(interp_mode=SURROGATE)",
    "interp huge": "hp(interp_mode=HUGE)",
    "interp raising ==": "hp(interp_mode=RaisingEq())",
}

DEPTHS = {
    "None": "hp(max_depth=None)",
    "huge": "hp(max_depth=HUGE)",
    "minus huge": "hp(max_depth=-HUGE)",
    "-2": "hp(max_depth=-2)",
    "nan": "hp(max_depth=NAN)",
    "float": "hp(max_depth=1.5)",
    "text": "hp(max_depth='abc')",
    "lying index huge": "hp(max_depth=LyingIndex(HUGE))",
    "lying index raises": "hp(max_depth=LyingIndex(RuntimeError('no')))",
    "raising ==": "hp(max_depth=RaisingEq())",
    "numpy int": "hp(max_depth=np.int64(1))",
    "bool": "hp(max_depth=True)",
    "0-d tensor": "hp(max_depth=tf.constant(1))",
    "0 with warnings as errors": "import warnings\nwith warnings.catch_warnings():\n"
    "    warnings.simplefilter('error')\n    hp(max_depth=0)",
}

LOGGERS = {
    "no update": "hp(logger=NoUpdate())",
    "update raises": "l = Rec(); l.update = lambda *a: 1 / 0; hp(logger=l)",
    "verbose_log raises": "l = Rec(); l.verbose_log = lambda *a, **k: 1 / 0; hp(logger=l)",
    "type and base classes hostile": "hp(type=SURROGATE, base_classes=deep_list(20_000))",
    "reentrant": "hp(logger=ReentrantLogger())",
    "logger constructor raises": "ka.Logger = lambda *a: 1 / 0\ntry:\n    hp()\nfinally:\n    ka.Logger = Rec",
}

BINDINGS = {
    "tqdm yields nothing": "ka.tqdm = lambda it: iter(())\ntry:\n    hp()\nfinally:\n    ka.tqdm = real_tqdm",
    "tqdm never ends": "ka.tqdm = lambda it: itertools.count()\ntry:\n    hp()\nfinally:\n    ka.tqdm = real_tqdm",
    "tqdm raises": "ka.tqdm = lambda it: RaisingIter([1])\ntry:\n    hp()\nfinally:\n    ka.tqdm = real_tqdm",
    "normalise_each answers another shape": "ka.normalise_each = lambda x: tf.zeros((3, 1, 2, 2))\ntry:\n    hp()\nfinally:\n    ka.normalise_each = real_normalise_each",
    "tf replaced by numpy": "ka.tf = np\ntry:\n    hp()\nfinally:\n    ka.tf = real_tf",
    "resize answers another shape": "import types\nfake = types.SimpleNamespace(**{k: getattr(tf, k) for k in dir(tf) if not k.startswith('_')})\n"
    "fake.image = types.SimpleNamespace(resize=lambda x, size, method: tf.zeros((2, 3, 1, 1)))\n"
    "ka.tf = fake\ntry:\n    hp()\nfinally:\n    ka.tf = real_tf",
    "reduce_variance answers another shape": "import types\nfake = types.SimpleNamespace(**{k: getattr(tf, k) for k in dir(tf) if not k.startswith('_')})\n"
    "fake.math = types.SimpleNamespace(reduce_variance=lambda x, axis=None: tf.zeros((1,)))\n"
    "ka.tf = fake\ntry:\n    hp(threshold_mode='var')\nfinally:\n    ka.tf = real_tf",
    "np.empty and np.full answer one value": "ka.np = numpy_with(empty=lambda shape, dtype=None: np.empty((1,), dtype),\n"
    "                   full=lambda shape, fill, dtype=None: np.full((1,), fill, dtype))\ntry:\n    hp()\n"
    "finally:\n    ka.np = real_np",
    "np arrays export a copy that goes with the export": "ka.np = numpy_with(array=lambda *a, **k: np.array(*a, **k).view(Lent),\n"
    "                   full=lambda *a, **k: np.full(*a, **k).view(Lent))\ntry:\n    hp()\n"
    "finally:\n    ka.np = real_np",
    "reduce_min answers a larger tensor": "import types\nfake = types.SimpleNamespace(**{k: getattr(tf, k) for k in dir(tf) if not k.startswith('_')})\n"
    "fake.reduce_min = lambda x, axis=None: tf.zeros((50, 50))\n"
    "ka.tf = fake\ntry:\n    hp()\nfinally:\n    ka.tf = real_tf",
}

NORMALISE = {
    "None": "ka.normalise(None)",
    "text": "ka.normalise('abc')",
    "surrogate": "ka.normalise(SURROGATE)",
    "empty list": "ka.normalise([])",
    "empty tensor": "ka.normalise(tf.zeros((0,)))",
    "deep list": "ka.normalise(deep_list(20_000))",
    "nan": "ka.normalise(tf.constant([NAN, 1.0]))",
    "huge int": "ka.normalise(HUGE)",
    "int tensor": "ka.normalise(tf.constant([1, 2]))",
    "string tensor": "ka.normalise(tf.constant(['a']))",
    "ragged": "ka.normalise(tf.ragged.constant([[1.0], [2.0, 3.0]]))",
    "lying len": "ka.normalise(LyingLen([1.0, 2.0]))",
    "big-eq array": "ka.normalise(np.zeros((2, 2)).view(big_eq_array()))",
    "no argument": "ka.normalise()",
    "two arguments": "ka.normalise(1.0, 2.0)",
    "keyword with a surrogate": "ka.normalise(**{SURROGATE: 1})",
}

RETURNS = {
    # Calls that must succeed, and what they must give.
    "logger scribbling over its arrays": (
        "out = hp(logger=MutatingLogger())",
        "assert np.isfinite(out[0]).all() and np.isfinite(out[1]).all()",
    ),
    "channel_ix 3 in the configuration": (
        "m = Output(lambda l: l)\nout = hp(config=last_config, model=m)",
        "assert out[0].shape == (2, 1, 8, 8)",
    ),
    "numpy int depth": ("out = hp(max_depth=np.int64(1))", "assert len(out[2].logs) == 1"),
    # 16-bit scores (a mixed-precision model's) are taken as float32.
    "half-precision outputs": (
        "out = hp(model=Output(lambda l: tf.cast(l, tf.float16)))",
        "assert out[1].dtype == np.float32 and out[2].logs[-1][2].dtype == np.float32",
    ),
    "depth 0, warned about": (
        "import warnings\nwith warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n    out = hp(max_depth=np.int64(0))",
        "assert [w.category for w in caught if 'max_depth' in str(w.message)] == [UserWarning]\n"
        "assert out[0].shape == (2, 1, 8, 8) and len(out[2].logs) == 1",
    ),
    "a class list with the targets' labels alone": (
        "out = hp(config=make_config(vision={'class_list': ['a', 'b']}), model=Output(lambda l: tf.concat([l, l], 1)),"
        " target_mask=np.eye(4)[[0, 1]])",
        "assert out[1].shape == (2, 4)",
    ),
    "logger resizing every array it is handed": (
        "out = hp(logger=ResizingLogger())",
        "assert np.isfinite(out[0]).all() and np.isfinite(out[1]).all()",
    ),
    # Arrays made or handed over while the model runs, resized in place: what native code works on is its own.
    "arrays resized while the model runs": (
        "out, clean, grown = resized_run()",
        "assert grown > 0 and np.array_equal(out[0], clean[0]) and np.array_equal(out[1], clean[1])",
    ),
    "arrays resized while the model runs, var mode, channel_ix 3 in the configuration": (
        "out, clean, grown = resized_run(config=last_config, threshold_mode='var', model=Output(lambda l: l))",
        "assert grown > 0 and np.array_equal(out[0], clean[0]) and np.array_equal(out[1], clean[1])",
    ),
}


# The module's numpy replaced by one whose arrays are smaller than asked: what native code reads from them
# is refused before it reads past them.
SMALL_ARRAYS = {
    "np.array answers one value": "ka.np = numpy_with(array=lambda *a, **k: np.zeros((1,), np.float32))",
    "np.array answers one value after the input": "made = []\n"
    "ka.np = numpy_with(array=lambda *a, **k: np.array(*a, **k) if made.append(1) or len(made) < 3 "
    "else np.zeros((1,), np.float32))",
}


def cases():
    table = []
    groups = {
        "config": CONFIG,
        "model": MODELS,
        "target_mask": TARGET_MASKS,
        "input": INPUTS,
        "substrate": SUBSTRATES,
        "modes": MODES,
        "max_depth": DEPTHS,
        "logger": LOGGERS,
        "bindings": BINDINGS,
    }
    for name, group in groups.items():
        for label, code in group.items():
            table.append(Case(f"hierarchical_perturbation, {name}: {label}", code))
    table += [
        Case(
            "hierarchical_perturbation, bindings: " + label,
            code + "\ntry:\n    hp()\nfinally:\n    ka.np = real_np",
            raises=("ValueError",),
        )
        for label, code in SMALL_ARRAYS.items()
    ]
    table += [
        Case("hierarchical_perturbation, input: " + label, "hp(input=%s)" % code, raises=("ValueError",))
        for label, code in PIL_IMAGES.items()
    ]
    table += [
        Case(
            "hierarchical_perturbation, model: an object holding the outputs, refused",
            "hp(model=Output(lambda l: type('O', (), {'logits': l})()))",
            raises=("TypeError",),
        )
    ]
    table += [Case("normalise: " + label, code) for label, code in NORMALISE.items()]
    table += [Case("returns: " + label, code, returns="ok", check=check) for label, (code, check) in RETURNS.items()]
    return table


def test_keras_attribution_survives_hostile_arguments():
    check_table(SETUP, cases())
