"""PyTorch image transforms: closures, normalisation, blur, compositing, augmentations, enhancement."""

import inspect
import math
import re

import numpy as np
import pytest
import torch
import torch.nn.functional as torch_F
import torchvision.transforms as tv
import torchvision.transforms.functional as TF
from torchvision.transforms.functional import InterpolationMode

import lumvex.vision.transforms as T
from support.level_checks import (
    COMPOSE_ITERABLES,
    COMPOSE_SLIPS,
    NUMBER_SIZES,
    SIZE_SLIPS,
    UNKNOWN_NAMES,
    check_compose_slip,
    check_size_slip,
    check_unknown_name,
)

RGB = np.s_[:, :3]
ALPHA = np.s_[:, 3:]
NO_ALPHA = np.s_[:, 3:]  # on a three-channel batch: an empty channel axis


def rgba(n=2, h=6, w=6, seed=7):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(n, 4, h, w, generator=g)


def next_draws():
    """What the process-wide generators give next: equal after two runs only if both drew alike."""
    return torch.rand(3), np.random.uniform(size=3)


def replay(seed, fn):
    torch.manual_seed(seed)
    np.random.seed(seed)
    out = fn()
    return out, next_draws()


def assert_same_run(a, b, atol=0.0):
    """The same results (to `atol`) and the same draws: what the generators give next is equal."""
    (out_a, (t_a, n_a)), (out_b, (t_b, n_b)) = a, b
    if atol:
        torch.testing.assert_close(out_a, out_b, rtol=0, atol=atol)
    else:
        assert torch.equal(out_a, out_b)
    assert torch.equal(t_a, t_b)
    assert np.array_equal(n_a, n_b)


# ---------------------------------------------------------------- module surface


def test_module_binds_its_public_names_in_order():
    public = [k for k in vars(T) if not k.startswith("_")]
    assert public == [
        "torch",
        "Normalize",
        "GaussianBlur",
        "RandomResizedCrop",
        "affine",
        "InterpolationMode",
        "F",
        "np",
        "blur",
        "get_transforms",
        "random_crop",
        "roll",
        "random_transform",
        "sigmoid",
        "add_alpha",
        "get_mask",
        "compose",
        "normalise",
        "normalise_each",
        "p_sigmoid",
        "img_normalise",
        "enhance",
        "equalise_channels",
    ]
    assert not hasattr(T, "__all__")
    assert T.torch is torch and T.np is np and T.F is torch_F
    assert (T.Normalize, T.GaussianBlur, T.RandomResizedCrop) == (tv.Normalize, tv.GaussianBlur, tv.RandomResizedCrop)
    assert T.affine is TF.affine and T.InterpolationMode is InterpolationMode


def test_star_import_brings_the_framework_names():
    namespace = {}
    exec("from lumvex.vision.transforms import *", namespace)
    assert namespace["torch"] is torch and namespace["np"] is np
    assert namespace["compose"] is T.compose and namespace["add_alpha"] is T.add_alpha


@pytest.mark.parametrize(
    "fn, signature",
    [
        (T.blur, "(x, ks=3, sigma=1)"),
        (T.get_transforms, "(transf, height, width, channel_slice, alpha_slice, alpha=False)"),
        (T.random_crop, "(height, width, scale=(0.6, 0.8))"),
        (T.roll, "(height, width, translate=0.2)"),
        (
            T.random_transform,
            "(height, width, degrees=0, translate=(0, 0), scale=(1, 1), "
            "interpolation=<InterpolationMode.BILINEAR: 'bilinear'>)",
        ),
        (T.sigmoid, "(x)"),
        (T.add_alpha, "(channel_slice, alpha_slice, sigmoid=False)"),
        (T.get_mask, "(height, width)"),
        (T.compose, "(transforms)"),
        (T.normalise, "(x)"),
        (T.normalise_each, "(x)"),
        (T.p_sigmoid, "(x, k=10, x0=0.5)"),
        (T.img_normalise, "(mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225))"),
        (T.enhance, "(channel_slice, alpha_slice, channel, equalise=0.5, omit_alpha=True, alpha_only=False)"),
        (T.equalise_channels, "(image_batch)"),
    ],
)
def test_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "lumvex.vision.transforms"
    assert fn.__qualname__ == fn.__name__


def test_default_types():
    assert [type(v) for v in T.blur.__defaults__] == [int, int]
    assert [type(v) for v in T.p_sigmoid.__defaults__] == [int, float]
    assert T.random_transform.__defaults__[3] is InterpolationMode.BILINEAR
    assert T.random_transform.__defaults__[:3] == (0, (0, 0), (1, 1))
    assert all(type(v) is int for v in T.random_transform.__defaults__[1])


FACTORIES = [
    ("compose", lambda: T.compose([])),
    ("add_alpha", lambda: T.add_alpha(RGB, ALPHA)),
    ("random_transform", lambda: T.random_transform(6, 6)),
    ("random_crop", lambda: T.random_crop(4, 4)),
    ("roll", lambda: T.roll(6, 6)),
    ("img_normalise", lambda: T.img_normalise()),
    ("enhance", lambda: T.enhance(RGB, ALPHA, 0)),
]


@pytest.mark.parametrize("factory, make", FACTORIES, ids=[f for f, _ in FACTORIES])
def test_closures_look_like_python_closures(factory, make):
    inner, other = make(), make()
    qualname = f"{factory}.<locals>.inner"
    assert inner is not other
    assert inner.__name__ == "inner" and inner.__qualname__ == qualname
    assert inner.__module__ == "lumvex.vision.transforms"
    assert re.fullmatch(rf"<function {re.escape(qualname)} at 0x[0-9a-f]+>", repr(inner))
    assert str(inspect.signature(inner)) == "(x)"
    with pytest.raises(TypeError, match=re.escape(f"{qualname}() missing 1 required positional argument: 'x'")):
        inner()
    with pytest.raises(TypeError, match=re.escape(f"{qualname}() takes 1 positional argument but 2 were given")):
        inner(1, 2)


# ---------------------------------------------------------------- compose


def test_compose_order_identity_and_live_list():
    x = torch.arange(4.0)
    assert T.compose(None)(x) is x
    assert T.compose([])(x) is x
    assert T.compose(())(x=x) is x

    f, g = (lambda t: t + 1), (lambda t: t * 10)
    steps = [f, g]
    composed = T.compose(steps)
    assert torch.equal(composed(x), g(f(x)))
    steps.append(lambda t: -t)  # the closure holds the caller's list itself
    assert torch.equal(composed(x), -g(f(x)))


def test_compose_one_shot_iterator_applies_once():
    x = torch.ones(2)
    composed = T.compose(iter([lambda t: t * 3]))
    assert torch.equal(composed(x), x * 3)
    assert composed(x) is x


@pytest.mark.parametrize("label, made, words", COMPOSE_SLIPS, ids=[c[0] for c in COMPOSE_SLIPS])
def test_compose_refuses_what_is_no_list_of_transforms(label, made, words):
    check_compose_slip(T.compose, made(torch.sigmoid), words)


@pytest.mark.parametrize("label, made", COMPOSE_ITERABLES, ids=[c[0] for c in COMPOSE_ITERABLES])
def test_compose_takes_any_iterable_of_transforms(label, made):
    x = torch.arange(4.0)
    assert torch.equal(T.compose(made(torch.sigmoid, T.normalise))(x), T.normalise(torch.sigmoid(x)))


def test_compose_stops_at_the_first_error():
    seen = []

    def boom(t):
        raise KeyError("stop")

    composed = T.compose([lambda t: seen.append("a") or t, boom, lambda t: seen.append("c") or t])
    with pytest.raises(KeyError):
        composed(torch.ones(1))
    assert seen == ["a"]


# ---------------------------------------------------------------- normalisation, sigmoids


def test_normalise_values_and_gradient():
    assert torch.equal(T.normalise(torch.tensor([0.0, 5.0, 10.0])), torch.tensor([0.0, 0.5, 1.0]))
    assert torch.equal(T.normalise(torch.full((2, 3), 4.0)), torch.zeros(2, 3))
    assert T.normalise(torch.tensor([1, 3])).dtype == torch.get_default_dtype()

    x = torch.tensor([1.0, 2.0, 4.0], requires_grad=True)
    T.normalise(x).sum().backward()
    # min and max are taken detached: the gradient is the numerator's alone.
    assert torch.allclose(x.grad, torch.full((3,), 1 / (3 + 1e-8)))


def test_normalise_each_scales_items_on_their_own():
    x = torch.stack([torch.linspace(0, 1, 8).view(2, 2, 2), torch.linspace(10, 20, 8).view(2, 2, 2)])
    out = T.normalise_each(x)
    assert out.shape == x.shape
    for item in out:
        assert item.min() == 0 and torch.isclose(item.max(), torch.tensor(1.0))
    assert torch.equal(T.normalise_each(x[:1])[0], T.normalise(x[0]))
    assert torch.equal(T.normalise_each(list(x)), out)


def test_sigmoids():
    x = torch.tensor([-2.0, 0.0, 3.0])
    assert torch.equal(T.sigmoid(x), torch.sigmoid(x))
    assert T.p_sigmoid(torch.tensor(0.5)).item() == 0.5
    assert T.p_sigmoid(torch.tensor(2.0), k=3, x0=2.0).item() == 0.5
    assert torch.isclose(T.p_sigmoid(torch.tensor(0.0)), torch.tensor(1 / (1 + math.exp(5))))
    assert torch.equal(T.p_sigmoid(x, 4, 1.0), 1 / (1 + torch.exp(-4 * (x - 1.0))))


def test_img_normalise_builds_its_transform_once(monkeypatch):
    pixel = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1).repeat(2, 1, 2, 2)
    assert torch.allclose(T.img_normalise()(pixel), torch.zeros_like(pixel), atol=1e-7)

    made = []

    class Recording(tv.Normalize):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(T, "Normalize", Recording)
    inner = T.img_normalise((1, 2), std=(2, 4))
    x = torch.ones(1, 2, 1, 1)
    assert torch.equal(inner(x), torch.tensor([0.0, -0.25]).view(1, 2, 1, 1))
    inner(x)
    assert made == [((), {"mean": [1, 2], "std": [2, 4]})]


# ---------------------------------------------------------------- blur


# torchvision's GaussianBlur is the reference: from 7 taps on, T.blur takes the same kernel, padding
# and border as two one-dimensional passes, which sum in another order (equal to 1e-5), and draws the
# same sigma from torch's generator; smaller kernels are torchvision's own. Each case: (x, ks, sigma,
# kernel torchvision is made with). The passes are band-matrix products where the kernel is long
# against the axis and sliding convolutions where it is short; the cases take both, on either axis.
def image(*shape, dtype=torch.float32, seed=3):
    return torch.rand(shape, generator=torch.Generator().manual_seed(seed), dtype=dtype)


BLUR_CASES = {
    "ks 4 raised to 5": (rgba(), 4, 1.5, 5),
    "ks 3": (rgba(), 3, 0.7, 3),
    "ks 5": (rgba(), 5, 1.5, 5),
    "ks 2 raised to 3": (rgba(), 2, 0.7, 3),
    "defaults": (rgba(), 3, 1, 3),
    "ks 0 raised to 1": (rgba(), 0, 1, 1),
    "largest reflection of a 6 x 6 image": (rgba(), 11, 3.0, 11),
    "ks 111 on 224 x 224": (image(1, 3, 224, 224), 111, 111 / 6, 111),
    "ks 110 raised to 111 on 224 x 224": (image(1, 3, 224, 224), 110, 110 / 6, 111),
    "ks 9 on 224 x 224 (sliding passes)": (image(2, 3, 224, 224), 9, 1.5, 9),
    "ks 7 on 128 x 128": (image(1, 3, 128, 128), 7, 1.2, 7),
    "ks 6 raised to 7 on 16 x 16": (image(2, 3, 16, 16), 6, 1.0, 7),
    "non-square, tall": (image(2, 3, 200, 31), 9, 2.0, 9),
    "non-square, wide": (image(1, 2, 17, 300), 16, 3.0, 17),
    "one image without batch axis": (image(3, 40, 24), 7, 1.2, 7),
    "double precision": (image(2, 3, 30, 50, dtype=torch.float64), 21, 4.0, 21),
    "sigma drawn from a range": (image(1, 3, 32, 32), 9, (0.5, 3.0), 9),
    "values far from [0, 1]": (image(1, 3, 64, 48) * 200 - 100, 31, 5.0, 31),
}


@pytest.mark.parametrize("case", list(BLUR_CASES))
def test_blur_equals_torchvisions_gaussian_blur(case):
    x, ks, sigma, kernel = BLUR_CASES[case]
    reference = tv.GaussianBlur(kernel, sigma=sigma)
    scale = float(x.abs().max()) if x.numel() else 1.0
    assert_same_run(
        replay(5, lambda: T.blur(x, ks, sigma)), replay(5, lambda: reference(x)), atol=1e-5 * max(scale, 1.0)
    )
    assert_same_run(
        replay(6, lambda: T.blur(x, ks=ks, sigma=sigma)), replay(6, lambda: reference(x)), atol=1e-5 * max(scale, 1.0)
    )
    out = T.blur(x, ks, sigma)
    assert out.dtype == x.dtype and out.shape == x.shape


def test_blur_at_the_border():
    # A single bright pixel in each corner and on each edge: the reflected border decides every value near it.
    x = torch.zeros(1, 1, 40, 64)
    for r, c in [(0, 0), (0, 63), (39, 0), (39, 63), (0, 30), (20, 0), (39, 40), (10, 63)]:
        x[0, 0, r, c] = 1.0
    for ks, sigma in [(3, 1.0), (7, 1.5), (9, 2.0), (31, 6.0), (79, 13.0)]:
        torch.manual_seed(0)
        out = T.blur(x, ks, sigma)
        torch.manual_seed(0)
        ref = tv.GaussianBlur(ks, sigma=sigma)(x)
        torch.testing.assert_close(out, ref, rtol=0, atol=1e-5)
        border = torch.ones_like(x, dtype=torch.bool)
        border[..., ks // 2 : -(ks // 2) or None, ks // 2 : -(ks // 2) or None] = False
        torch.testing.assert_close(out[border], ref[border], rtol=0, atol=1e-5)


def test_blur_gradient_equals_torchvisions():
    x = image(1, 3, 64, 64).requires_grad_(True)
    ref = x.detach().clone().requires_grad_(True)
    weights = image(1, 3, 64, 64, seed=9)
    (T.blur(x, 41, 7.0) * weights).sum().backward()
    (tv.GaussianBlur(41, sigma=7.0)(ref) * weights).sum().backward()
    torch.testing.assert_close(x.grad, ref.grad, rtol=0, atol=1e-5)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_blur_keeps_non_finite_values_where_torchvision_does(value):
    # A NaN or an infinity reaches only the pixels within the kernel's reach, as in torchvision's blur.
    x = image(1, 3, 48, 48)
    x[0, 1, 5, 7] = value
    for ks in (7, 41):
        out, ref = T.blur(x, ks, 3.0), tv.GaussianBlur(ks, sigma=3.0)(x)
        assert torch.equal(out.isnan(), ref.isnan()) and torch.equal(out.isinf(), ref.isinf())
        finite = out.isfinite()
        torch.testing.assert_close(out[finite], ref[finite], rtol=0, atol=1e-5)


@pytest.mark.parametrize(
    "x",
    [
        torch.randint(0, 255, (1, 3, 16, 16), dtype=torch.uint8),
        torch.rand(1, 3, 16, 16).half(),
        torch.rand(2, 1, 3, 16, 16),
        torch.rand(16, 16),
    ],
    ids=["uint8", "half", "five axes", "two axes"],
)
def test_blur_leaves_other_inputs_to_torchvision(x):
    # What the passes do not serve goes through torchvision's transform itself, results and errors alike.
    torch.manual_seed(2)
    try:
        expected = tv.GaussianBlur(7, sigma=1.5)(x)
    except Exception as error:  # noqa: BLE001 - the same failure is expected
        with pytest.raises(type(error)):
            T.blur(x, 7, 1.5)
        return
    torch.manual_seed(2)
    assert torch.equal(T.blur(x, 7, 1.5), expected)


def test_blur_of_small_kernels_is_torchvisions_own():
    x = image(2, 3, 32, 32)
    for ks, kernel in [(0, 1), (2, 3), (3, 3), (4, 5), (5, 5)]:
        assert torch.equal(T.blur(x, ks, 1.3), tv.GaussianBlur(kernel, sigma=1.3)(x))
    assert torch.equal(T.blur(x), tv.GaussianBlur(3, sigma=1)(x))
    assert torch.equal(T.blur(x, ks=0), x)


@pytest.mark.parametrize(
    "x, ks, sigma, error",
    [
        (rgba(), -3, 1, ValueError),  # still not positive after the even-size rule
        (rgba(), 3, 0, ValueError),
        (rgba(), 3, -1.0, ValueError),
        (rgba(), 13, 1, RuntimeError),  # a reflection as wide as the image
        (image(1, 1, 40, 5), 11, 2.0, RuntimeError),
    ],
)
def test_blur_failures_are_torchvisions(x, ks, sigma, error):
    with pytest.raises(error):
        tv.GaussianBlur(ks + 1 if ks % 2 == 0 else ks, sigma=sigma)(x)
    with pytest.raises(error):
        T.blur(x, ks, sigma)


def test_blur_refuses_a_kernel_wider_than_the_image_before_making_it():
    # torchvision would first try to make a kernel of 10^24 weights.
    with pytest.raises(RuntimeError, match="Padding size"):
        T.blur(image(1, 1, 40, 5), 10**12 + 1, 2.0)


# ---------------------------------------------------------------- centre mask


@pytest.mark.parametrize(
    "size, expected",
    [
        ((1, 1), [[0.0]]),
        ((2, 2), [[0.0, 0.0], [0.0, 0.0]]),
        ((3, 3), [[0, 0, 0], [0, 1, 0], [0, 0, 0]]),
        ((4, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
        (
            (5, 5),
            [[0, 0, 0, 0, 0], [0, 0.25, 0.5, 0.25, 0], [0, 0.5, 1, 0.5, 0], [0, 0.25, 0.5, 0.25, 0], [0, 0, 0, 0, 0]],
        ),
    ],
)
def test_get_mask_values(size, expected):
    mask = T.get_mask(*size)
    assert mask.dtype == torch.float32
    assert torch.equal(mask, torch.tensor(expected, dtype=torch.float32))


@pytest.mark.parametrize("height, width", [(3, 7), (8, 5)])
def test_get_mask_non_square(height, width):
    mask = T.get_mask(height, width)
    assert mask.shape == (height, width)
    assert mask.min() >= 0 and torch.isclose(mask.max(), torch.tensor(1.0))
    longer_axis_ends = mask[:, [0, -1]] if width > height else mask[[0, -1], :]
    assert torch.equal(longer_axis_ends, torch.zeros_like(longer_axis_ends))


# ---------------------------------------------------------------- alpha compositing


def expected_add_alpha(x, cs, a_s, sigmoid=False):
    colour = x[cs]
    if colour.min() == colour.max():
        bgd = torch.rand_like(colour)
    else:
        bgd = colour.detach()
        idx = torch.randperm(bgd[0].numel())
        bgd = bgd.reshape(bgd.shape[0], -1)[:, idx].view(bgd.shape)
    alpha = torch.sigmoid(x[a_s]) if sigmoid else torch.clamp(x[a_s], 0, 1)
    return colour * alpha + bgd * (1 - alpha)


@pytest.mark.parametrize("sigmoid", [False, True])
@pytest.mark.parametrize("constant", [False, True], ids=["shuffled", "noise"])
def test_add_alpha_replays_its_one_draw(sigmoid, constant):
    x = rgba() * 3 - 1  # alpha outside [0, 1] too
    if constant:
        x[:, :3] = 0.25
    inner = T.add_alpha(RGB, ALPHA, sigmoid)
    assert_same_run(replay(3, lambda: inner(x)), replay(3, lambda: expected_add_alpha(x, RGB, ALPHA, sigmoid)))


def test_add_alpha_backgrounds():
    x = rgba()
    x[:, 3] = 0.0
    torch.manual_seed(1)
    composite = T.add_alpha(RGB, ALPHA)(x)
    # Alpha 0: the result is the background, a shuffle of each image's own values.
    for out, img in zip(composite, x[:, :3], strict=True):
        assert torch.equal(out.flatten().sort().values, img.flatten().sort().values)

    same = torch.cat([x[:1], x[:1]])
    out = T.add_alpha(RGB, ALPHA)(same)
    assert torch.equal(out[0], out[1])  # one permutation for the whole batch

    # Each image constant but the batch not: the shuffled background equals the image.
    flat = torch.zeros(2, 4, 3, 3)
    flat[0, :3], flat[1, :3], flat[:, 3] = 0.2, 0.7, 0.4
    assert torch.allclose(T.add_alpha(RGB, ALPHA)(flat), flat[:, :3])

    # One value everywhere: uniform noise behind, alpha 1 gives the colour back.
    flat[:, :3] = 0.0
    torch.manual_seed(5)
    noise = torch.rand(2, 3, 3, 3)
    torch.manual_seed(5)
    flat[:, 3] = 0.0
    assert torch.equal(T.add_alpha(RGB, ALPHA)(flat), noise)
    flat[:, 3] = 1.0
    assert torch.equal(T.add_alpha(RGB, ALPHA)(flat), flat[:, :3])


@pytest.mark.parametrize(
    "alpha, sigmoid, colour_weight",
    [(2.0, False, 1.0), (-1.0, False, 0.0), (0.0, True, 0.5), (0.3, False, 0.3)],
)
def test_add_alpha_alpha_handling(alpha, sigmoid, colour_weight):
    x = rgba(n=1)
    x[:, 3] = alpha
    torch.manual_seed(2)
    out = T.add_alpha(RGB, ALPHA, sigmoid=sigmoid)(x)
    torch.manual_seed(2)
    bgd = x[:, :3].reshape(1, -1)[:, torch.randperm(3 * 36)].view(1, 3, 6, 6)
    assert out.shape == (1, 3, 6, 6)
    assert torch.allclose(out, x[:, :3] * colour_weight + bgd * (1 - colour_weight))


def test_add_alpha_gradient_skips_the_background():
    x = rgba(n=1)
    x[:, 3] = 0.3
    x.requires_grad_(True)
    torch.manual_seed(4)
    out = T.add_alpha(RGB, ALPHA)(x)
    torch.manual_seed(4)
    bgd = x.detach()[:, :3].reshape(1, -1)[:, torch.randperm(3 * 36)].view(1, 3, 6, 6)
    out.sum().backward()
    assert torch.allclose(x.grad[:, :3], torch.full((1, 3, 6, 6), 0.3))
    assert torch.allclose(x.grad[:, 3:], (x.detach()[:, :3] - bgd).sum(1, keepdim=True))


def test_add_alpha_on_channels_last_batch():
    x = rgba().contiguous(memory_format=torch.channels_last)
    assert_same_run(
        replay(0, lambda: T.add_alpha(RGB, ALPHA)(x)), replay(0, lambda: expected_add_alpha(x.contiguous(), RGB, ALPHA))
    )


# ---------------------------------------------------------------- random augmentations


# The move as torchvision was handed it before: one-element tensors. The closure hands it plain
# numbers from the same draws, so its results equal this to float rounding.
def expected_random_transform(
    x, height, width, degrees=0, translate=(0, 0), scale=(1, 1), interpolation=InterpolationMode.BILINEAR
):
    angle = torch.randint(-degrees, degrees, (1,)).item() if degrees != 0 else 0
    tx = height * torch.rand((1,)) * translate[0]
    ty = width * torch.rand((1,)) * translate[1]
    s = scale[0] + torch.rand((1,)) * (scale[1] - scale[0])
    out = TF.affine(x, angle=angle, translate=[tx, ty], scale=s, shear=0, interpolation=interpolation, fill=0)
    if x.sum() != 0:
        bgd = x.clone().detach()
        idx = torch.randperm(x[0].numel())
        bgd = bgd.reshape(x.shape[0], -1)[:, idx].view(x.shape)
        out = torch.where(out.mean(1, keepdim=True) == 0, bgd, out)
    return out


@pytest.mark.parametrize(
    "args",
    [
        dict(),
        dict(degrees=1),
        dict(degrees=10, translate=(0.05, 0.05), scale=(0.9, 1.1)),
        dict(degrees=30, translate=(0.2, 0.4), scale=(0.7, 1.3), interpolation=InterpolationMode.NEAREST),
    ],
    ids=["defaults", "degrees-1", "m", "xl-nearest"],
)
@pytest.mark.parametrize("batch", ["random", "zeros", "sum-zero", "channels-last"])
def test_random_transform_replays_its_draws(args, batch):
    x = {
        "random": rgba(h=7, w=9),
        "zeros": torch.zeros(2, 3, 7, 9),
        "sum-zero": torch.cat([rgba(1, 7, 9), -rgba(1, 7, 9)]),
        "channels-last": rgba(h=7, w=9).contiguous(memory_format=torch.channels_last),
    }[batch]
    inner = T.random_transform(7, 9, **args)
    assert_same_run(
        replay(11, lambda: inner(x)), replay(11, lambda: expected_random_transform(x, 7, 9, **args)), atol=1e-5
    )


def test_random_transform_fills_empty_pixels_from_the_input():
    x = rgba(h=8, w=8) + 0.1
    x[0, :, 0, 0] = 0.0  # an empty pixel of the image itself is filled as well
    torch.manual_seed(0)
    out = T.random_transform(8, 8)(x)  # identity move
    assert torch.equal(out[:, :, 1:, :], x[:, :, 1:, :])
    assert out[0, :, 0, 0].any()
    assert set(out[0, :, 0, 0].tolist()) <= set(x[0].flatten().tolist())


def test_random_transform_shift_is_never_negative_and_follows_height_then_width():
    # The closure's own (height, width) scale the shifts, not the batch's size; the amount from
    # height moves the image sideways, the one from width moves it down. The batch sums to 0,
    # so nothing fills the emptied pixels.
    x = torch.zeros(1, 1, 60, 60)
    x[0, 0, 10, 10], x[0, 0, 5, 55] = 1.0, -1.0
    inner = T.random_transform(5, 40, translate=(1.0, 1.0))
    torch.manual_seed(3)
    u1, u2 = torch.rand(1).item(), torch.rand(1).item()
    torch.manual_seed(3)
    out = inner(x)[0, 0].clamp(min=0)
    rows, cols = torch.meshgrid(torch.arange(60.0), torch.arange(60.0), indexing="ij")
    centre = ((out * rows).sum() / out.sum(), (out * cols).sum() / out.sum())
    assert math.isclose(centre[0].item(), 10 + 40 * u2, abs_tol=1e-3)
    assert math.isclose(centre[1].item(), 10 + 5 * u1, abs_tol=1e-3)


def test_random_transform_gradient_stops_at_the_background():
    # The filled pixels come from a detached shuffle: the gradient is the affine move's alone
    # (its empty pixels pass none either way).
    x = rgba(n=1, h=6, w=6).requires_grad_(True)
    inner = T.random_transform(6, 6, degrees=20, translate=(0.3, 0.3), scale=(0.6, 0.7))
    torch.manual_seed(8)
    out = inner(x)
    out.sum().backward()

    ref = x.detach().clone().requires_grad_(True)
    torch.manual_seed(8)
    angle = torch.randint(-20, 20, (1,)).item()
    tx, ty = 6 * torch.rand((1,)) * 0.3, 6 * torch.rand((1,)) * 0.3
    s = 0.6 + torch.rand((1,)) * (0.7 - 0.6)
    moved = TF.affine(
        ref, angle=angle, translate=[tx, ty], scale=s, shear=0, interpolation=InterpolationMode.BILINEAR, fill=0
    )
    moved.sum().backward()
    assert (moved.detach().mean(1) == 0).any()  # some pixels were filled
    assert torch.allclose(x.grad, ref.grad)


def test_random_transform_reads_the_callers_objects_at_each_call():
    translate = [0.0, 0.0]
    inner = T.random_transform(6, 6, translate=translate)
    x = rgba(h=6, w=6)
    translate[0] = 0.5
    assert_same_run(
        replay(2, lambda: inner(x)),
        replay(2, lambda: expected_random_transform(x, 6, 6, translate=(0.5, 0.0))),
        atol=1e-5,
    )


def test_random_transform_bad_parameters_fail_at_call():
    inner = T.random_transform(6, 6, degrees=-3)
    with pytest.raises(RuntimeError):
        inner(rgba())
    with pytest.raises(ValueError, match="scale should be positive"):
        T.random_transform(6, 6, scale=(0, 0))(rgba())


@pytest.mark.parametrize("scale", [(0.6, 0.8), (0.2, 0.3)])
def test_random_crop_replays_torchvisions_crop(scale):
    x = rgba(h=12, w=10)
    inner = T.random_crop(5, 4, scale) if scale != (0.6, 0.8) else T.random_crop(5, 4)
    crop = tv.RandomResizedCrop([5, 4], scale=scale, ratio=(1, 1), antialias=True)
    a = replay(9, lambda: inner(x))
    assert a[0].shape == (2, 4, 5, 4)
    assert_same_run(a, replay(9, lambda: crop(x)))


@pytest.mark.parametrize("height, width, translate", [(224, 224, 0.2), (10, 30, 0.5), (9, 9, 0)])
def test_roll_replays_numpy_draws(height, width, translate):
    x = rgba(h=height, w=width)

    def expected():
        dy = int(height * translate * np.random.uniform(-1, 1))
        dx = int(width * translate * np.random.uniform(-1, 1))
        return torch.roll(x, shifts=[dy, dx], dims=[2, 3])

    inner = T.roll(height, width, translate)
    assert_same_run(replay(6, lambda: inner(x)), replay(6, expected))


def test_roll_shifts_both_ways_within_bound():
    np.random.seed(0)
    x = torch.zeros(1, 1, 224, 224)
    x[0, 0, 112, 112] = 1
    inner = T.roll(224, 224)
    seen = set()
    for _ in range(40):
        r, c = inner(x)[0, 0].nonzero()[0].tolist()
        assert abs(r - 112) <= 44 and abs(c - 112) <= 44
        seen.add((r > 112, c > 112))
    assert len(seen) == 4


# ---------------------------------------------------------------- transform lists

LEVELS = {
    "s": ("random_transform", {"degrees": 5, "translate": (0.05, 0.05), "scale": (0.95, 1.05)}),
    "m": ("random_transform", {"degrees": 10, "translate": (0.05, 0.05), "scale": (0.9, 1.1)}),
    "l": ("random_transform", {"degrees": 20, "translate": (0.1, 0.1), "scale": (0.8, 1.2)}),
    "xl": ("random_transform", {"degrees": 30, "translate": (0.2, 0.2), "scale": (0.7, 1.3)}),
    "shift": ("random_transform", {"translate": (0.2, 0.2)}),
    "shift_scale": ("random_transform", {"translate": (0.2, 0.2), "scale": (0.8, 1.2)}),
    "roll": ("roll", {"translate": 0.2}),
    "random_crop": ("random_crop", {}),
}


@pytest.fixture
def recorded_factories(monkeypatch):
    """Replaces the factories with recorders, so a list shows how each entry was made."""

    def recorder(name):
        def make(*args, **kwargs):
            return (name, args, kwargs)

        return make

    for name in ("add_alpha", "random_transform", "roll", "random_crop"):
        monkeypatch.setattr(T, name, recorder(name))


@pytest.mark.parametrize("level", list(LEVELS))
@pytest.mark.parametrize("alpha", [False, True])
def test_get_transforms_levels(recorded_factories, level, alpha):
    cs, a_s = object(), object()
    made = T.get_transforms(level, 30, 40, cs, a_s, alpha)
    factory, kwargs = LEVELS[level]
    expected = [(factory, (30, 40), kwargs)]
    if alpha:
        expected.insert(0, ("add_alpha", (cs, a_s), {}))
    assert made == expected
    for (_, _, got), (_, _, want) in zip(made, expected, strict=True):
        assert [type(v) for v in got.values()] == [type(v) for v in want.values()]


@pytest.mark.parametrize("level", ["M", "x", None, *UNKNOWN_NAMES])
def test_get_transforms_unknown_names(level):
    assert check_unknown_name(T.get_transforms, level, alpha=False) == []
    (only,) = check_unknown_name(T.get_transforms, level, alpha=1)
    assert only.__qualname__ == "add_alpha.<locals>.inner"


@pytest.mark.parametrize("transf, height, width, words", SIZE_SLIPS)
def test_get_transforms_refuses_sizes_that_are_no_numbers(monkeypatch, transf, height, width, words):
    made = []
    monkeypatch.setattr(T, "add_alpha", lambda *args: made.append(args))
    check_size_slip(T.get_transforms, transf, height, width, words)
    assert made == []  # refused before anything was made


@pytest.mark.parametrize("height, width", NUMBER_SIZES)
def test_get_transforms_takes_sizes_of_any_number_type(height, width):
    (move,) = T.get_transforms("s", height, width, RGB, ALPHA)
    assert move(torch.rand(1, 3, 16, 16)).shape == (1, 3, 16, 16)


def test_get_transforms_builds_working_closures():
    made = T.get_transforms("m", 6, 6, RGB, ALPHA, alpha=True)
    assert [f.__qualname__ for f in made] == ["add_alpha.<locals>.inner", "random_transform.<locals>.inner"]
    x = rgba(h=6, w=6)

    def expected():
        return expected_random_transform(
            expected_add_alpha(x, RGB, ALPHA), 6, 6, degrees=10, translate=(0.05, 0.05), scale=(0.9, 1.1)
        )

    assert_same_run(replay(1, lambda: T.compose(made)(x)), replay(1, expected), atol=1e-5)


# ---------------------------------------------------------------- display enhancement


def test_equalise_channels_ranks():
    batch = torch.tensor([[[[3.0, 1.0], [2.0, 0.0]], [[0.0, 5.0], [-1.0, 9.0]]]])
    out = T.equalise_channels(batch)
    assert torch.equal(out, torch.tensor([[[[0.75, 0.25], [0.5, 0.0]], [[0.25, 0.5], [0.0, 0.75]]]]))

    ints = T.equalise_channels(torch.full((2, 1, 3, 3), 4))
    assert ints.dtype == torch.float32
    for channel in ints.flatten(1):
        assert torch.equal(channel.sort().values * 9, torch.arange(9.0))  # ties get distinct ranks

    assert torch.equal(T.equalise_channels(torch.rand(3, 2, 1, 1)), torch.zeros(3, 2, 1, 1))
    grad_in = torch.rand(1, 1, 2, 2, requires_grad=True)
    assert not T.equalise_channels(grad_in).requires_grad
    assert torch.is_grad_enabled()


@pytest.mark.parametrize(
    "batch, error, message",
    [
        (torch.zeros(2, 2, 2), ValueError, "not enough values to unpack (expected 4, got 3)"),
        (torch.zeros(1, 2, 2, 2, 2), ValueError, "too many values to unpack (expected 4)"),
        (torch.zeros(0, 1, 2, 2), RuntimeError, None),
        (torch.zeros(1, 2, 3, 4).transpose(2, 3), RuntimeError, None),
    ],
)
def test_equalise_channels_failures_leave_grad_mode_on(batch, error, message):
    with pytest.raises(error) as info:
        T.equalise_channels(batch)
    if message:
        assert str(info.value) == message
    assert torch.is_grad_enabled()


def test_enhance_equalise_zero_returns_the_input_itself():
    x = rgba().requires_grad_(True) * 2
    assert T.enhance(RGB, ALPHA, 0, equalise=0)(x) is x
    assert T.enhance(RGB, ALPHA, 0, equalise=0.0)(x) is x
    out = T.enhance(RGB, ALPHA, 0)(x)
    assert out is not x and not out.requires_grad


def blend(part, w):
    return T.equalise_channels(part) * w + T.normalise_each(part) * (1 - w)


@pytest.mark.parametrize(
    "omit_alpha, alpha_only, changed",
    [
        (True, False, "colour"),
        (True, True, "colour"),
        (False, True, "alpha"),
        (False, False, "all"),
        (1, 0, "colour"),
        ([], "yes", "alpha"),
    ],
)
def test_enhance_with_alpha(omit_alpha, alpha_only, changed):
    x = rgba() * 4
    out = T.enhance(RGB, ALPHA, None, 0.3, omit_alpha, alpha_only)(x)
    if changed == "colour":
        assert torch.allclose(out[:, :3], blend(x[:, :3], 0.3)) and torch.equal(out[:, 3:], x[:, 3:])
    elif changed == "alpha":
        assert torch.allclose(out[:, 3:], blend(x[:, 3:], 0.3)) and torch.equal(out[:, :3], x[:, :3])
    else:
        assert torch.allclose(out, blend(x, 0.3))


def test_enhance_without_alpha_changes_everything():
    x = rgba()[:, :3]
    out = T.enhance(RGB, NO_ALPHA, None, omit_alpha=True)(x)
    assert torch.allclose(out, blend(x, 0.5))
    with pytest.raises(RuntimeError):
        T.enhance(RGB, NO_ALPHA, None)(torch.zeros(0, 3, 2, 2))


def test_enhance_defaults_mix_half_and_half():
    x = rgba()
    out = T.enhance(RGB, ALPHA, "ignored")(x)
    colour = x[:, :3]
    assert torch.allclose(out[:, :3], 0.5 * T.equalise_channels(colour) + 0.5 * T.normalise_each(colour))
    assert torch.equal(out[:, 3], x[:, 3])


# ---------------------------------------------------------------- inputs are never written


def test_no_transform_changes_its_input():
    x = rgba(h=8, w=8) * 2 - 0.5
    x[:, :, 0, 0] = 0.0
    keep = x.clone()
    calls = [
        lambda: T.blur(x, 4),
        lambda: T.sigmoid(x),
        lambda: T.p_sigmoid(x),
        lambda: T.normalise(x),
        lambda: T.normalise_each(x),
        lambda: T.equalise_channels(x),
        lambda: T.img_normalise()(x[:, :3]),
        lambda: T.add_alpha(RGB, ALPHA)(x),
        lambda: T.add_alpha(RGB, ALPHA, True)(x),
        lambda: T.random_transform(8, 8, 20, (0.2, 0.2), (0.7, 1.3))(x),
        lambda: T.random_transform(8, 8)(x),
        lambda: T.random_crop(4, 4)(x),
        lambda: T.roll(8, 8)(x),
        lambda: T.compose(T.get_transforms("xl", 8, 8, RGB, ALPHA, True))(x),
        *(lambda o=o, a=a: T.enhance(RGB, ALPHA, 0, 0.7, o, a)(x) for o in (True, False) for a in (True, False)),
    ]
    for call in calls:
        out = call()
        assert out is not x
        assert torch.equal(x, keep)
