import inspect
import math

import pytest
import torch

import lumvex.common_utils.utils as utils
import lumvex.vision.objectives as objectives
import lumvex.vision.transforms as transforms
import support.criteria_terms as terms

# The class-score terms (centred cosine similarity is this module's own), then the others.
CLASS_SCORE = terms.CLASS_SCORE[:1] + ["centered_cs_objective"] + terms.CLASS_SCORE[1:]
OTHERS = terms.SPREAD + list(terms.OTHER_PARAMS)
# The parameters of the terms that read other than (logits, target_mask).
PARAMS = {
    "centered_cs_objective": "logits, orig_logits, target_mask",
    **{name: "input, logits" for name in terms.SPREAD},
    **{name: ", ".join(params) for name, params in terms.OTHER_PARAMS.items()},
}

E = math.e
S = E + E**2 + E**3  # softmax denominator of l = (1, 2, 3)


def row(*values):
    return torch.tensor([values], dtype=torch.float32)


def test_module_bindings():
    public = [k for k in vars(objectives) if not k.startswith("_")]
    assert public == [
        "torch",
        "F",
        "normalise",
        "normalise_each",
        "blur",
        "equalise_channels",
        "get_device",
        "cosine_similarity",
        *CLASS_SCORE,
        *OTHERS,
    ]
    assert objectives.torch is torch and objectives.F is torch.nn.functional
    for name in ("normalise", "normalise_each", "blur", "equalise_channels"):
        assert getattr(objectives, name) is getattr(transforms, name)
    assert objectives.get_device is utils.get_device
    cos = objectives.cosine_similarity
    assert type(cos) is torch.nn.CosineSimilarity and cos.dim == 1 and cos.eps == 1e-8


@pytest.mark.parametrize("name", CLASS_SCORE + OTHERS)
def test_signature_and_printed_name(name):
    f = getattr(objectives, name)
    params = PARAMS.get(name, "logits, target_mask")
    assert str(inspect.signature(f)) == f"({params}, **kwargs)"
    # The run recorder labels losses with the second word of str(objective).
    assert str(f).split(" ")[1] == name


# (name, logits, orig_logits, target_mask, expected)
L, ORIG = (1, 2, 3), (1, 2, 1)
CLASS_SCORE_CASES = [
    # one target, the worked row
    ("cs_objective", L, ORIG, (0, 0, 1), 1 - 2 / math.sqrt(5)),
    ("centered_cs_objective", L, ORIG, (0, 0, 1), -1.0),
    ("ce_objective", L, ORIG, (0, 0, 1), math.log(S) - 3),
    ("logit_objective", L, ORIG, (0, 0, 1), -1.0),
    ("combined_logit_objective", L, ORIG, (0, 0, 1), -2.0),
    ("prob_objective", L, ORIG, (0, 0, 1), -(E**3) / S),
    ("combined_objective", L, ORIG, (0, 0, 1), math.log(S) - 4),
    ("log_prob_objective", L, ORIG, (0, 0, 1), math.log(S) - 3),
    # a mask row of zeros
    ("cs_objective", L, ORIG, (0, 0, 0), 1.0),
    ("centered_cs_objective", L, ORIG, (0, 0, 0), 0.0),
    ("ce_objective", L, ORIG, (0, 0, 0), math.log(S) - 1),
    ("logit_objective", L, ORIG, (0, 0, 0), 0.0),
    ("combined_logit_objective", L, ORIG, (0, 0, 0), 2.0),
    ("prob_objective", L, ORIG, (0, 0, 0), 0.0),
    ("combined_objective", L, ORIG, (0, 0, 0), math.log(S) - 1),
    ("log_prob_objective", L, ORIG, (0, 0, 0), 0.0),
    # a single class
    ("cs_objective", (5,), (2,), (1,), 1.0),
    ("centered_cs_objective", (5,), (2,), (1,), -1.0),
    ("ce_objective", (5,), (2,), (1,), 0.0),
    ("logit_objective", (5,), (2,), (1,), -5.0),
    ("combined_logit_objective", (5,), (2,), (1,), -5.0),
    ("prob_objective", (5,), (2,), (1,), -1.0),
    ("combined_objective", (5,), (2,), (1,), -5.0),
    ("log_prob_objective", (5,), (2,), (1,), 0.0),
    # several targets: the cross entropy takes the lowest-index one
    ("cs_objective", L, ORIG, (0, 1, 1), 1 - 3 / math.sqrt(10)),
    ("centered_cs_objective", L, ORIG, (0, 1, 1), -1 / math.sqrt(2)),
    ("ce_objective", L, ORIG, (0, 1, 1), math.log(S) - 2),
    ("logit_objective", L, ORIG, (0, 1, 1), -5 / 3),
    ("combined_logit_objective", L, ORIG, (0, 1, 1), -5 + 1 / 3),
    ("prob_objective", L, ORIG, (0, 1, 1), -(E**2 + E**3) / S),
    ("combined_objective", L, ORIG, (0, 1, 1), -5 / 3 + math.log(S) - 2),
    ("log_prob_objective", L, ORIG, (0, 1, 1), math.log(S) - 2.5),
    # all logits equal
    ("cs_objective", (0.5,) * 4, (0,) * 4, (0, 1, 0, 1), 1.0),
    ("ce_objective", (0.5,) * 4, (0,) * 4, (0, 1, 0, 1), math.log(4)),
    ("prob_objective", (0.5,) * 4, (0,) * 4, (0, 1, 0, 1), -0.5),
    ("log_prob_objective", (0.5,) * 4, (0,) * 4, (0, 1, 0, 1), math.log(4)),
]


@pytest.fixture
def keywords():
    """The generator's whole keyword set for one item, plus a stray keyword."""

    def make(logits, orig_logits, target_mask):
        return dict(
            input=torch.rand(1, 4, 6, 5),
            all_inputs=[],
            orig_logits=orig_logits,
            all_logits=torch.cat([logits.detach(), torch.rand_like(logits)]),
            logits=logits,
            target_mask=target_mask,
            alpha_mask=None,
            alpha=torch.rand(1, 1, 6, 5),
            unrelated="ignored",
        )

    return make


@pytest.mark.parametrize(
    "name, logits, orig, mask, expected", CLASS_SCORE_CASES, ids=[f"{c[0]}-{c[3]}" for c in CLASS_SCORE_CASES]
)
def test_class_score_values(name, logits, orig, mask, expected, keywords):
    f = getattr(objectives, name)
    kw = keywords(row(*logits), row(*orig), row(*mask))
    result = f(**kw)
    assert result.shape == (1,) and result.dtype == torch.float32
    assert result.item() == pytest.approx(expected, abs=1e-5)
    # The same with only its own parameters, by position.
    own = [kw[p] for p in PARAMS.get(name, "logits, target_mask").split(", ")]
    assert torch.equal(f(*own), result)


@pytest.mark.parametrize("name", CLASS_SCORE)
@pytest.mark.parametrize("mask", [(0, 1, 0), (1, 1, 0)])
def test_class_score_gradients_raise_the_targets(name, mask):
    logits = row(1.0, 2.0, 3.0).requires_grad_()
    target = torch.tensor([mask], dtype=torch.float32)
    loss = getattr(objectives, name)(logits=logits, orig_logits=torch.zeros(1, 3), target_mask=target)
    (grad,) = torch.autograd.grad(loss.sum(), logits)
    assert torch.isfinite(grad).all()
    # Gradient descent moves each logit against its gradient: the first target
    # must rise.
    assert grad[0, mask.index(1)] < 0


def test_combined_logit_objective_lowers_the_non_targets():
    logits = row(1.0, 2.0, 3.0).requires_grad_()
    loss = objectives.combined_logit_objective(logits, row(0, 0, 1))
    (grad,) = torch.autograd.grad(loss.sum(), logits)
    assert grad[0].tolist() == pytest.approx([1 / 3, 1 / 3, -1.0])


def test_log_prob_objective_is_finite_where_probabilities_underflow():
    # p of class 0 underflows to 0 in single precision; log-softmax stays finite.
    logits = row(0.0, 200.0, -50.0).requires_grad_()
    loss = objectives.log_prob_objective(logits, row(1, 0, 0))
    assert loss.item() == pytest.approx(200.0)
    (grad,) = torch.autograd.grad(loss.sum(), logits)
    assert grad[0].tolist() == pytest.approx([-1.0, 1.0, 0.0])


def test_log_prob_objective_matches_the_plain_formula_on_full_masks():
    logits = torch.randn(1, 7)
    mask = torch.ones(1, 7)
    plain = -torch.mean(torch.log(torch.softmax(logits, dim=-1) * mask), dim=-1)
    assert torch.allclose(objectives.log_prob_objective(logits, mask), plain)


def test_results_stack_as_the_generator_stacks_them(keywords):
    kw = keywords(torch.randn(1, 5, requires_grad=True), torch.randn(1, 5), row(0, 1, 0, 0, 0))
    kw["alpha_mask"] = torch.zeros(1, 1, 6, 5)
    names = CLASS_SCORE + OTHERS
    results = [getattr(objectives, n)(**kw) for n in names]
    assert all(r.shape == (1,) for r in results)
    total = (torch.stack(results) * torch.ones(len(names), 1)).sum()
    assert total.requires_grad


@pytest.mark.parametrize("name", OTHERS)
def test_other_objectives_ignore_extra_keywords(name, keywords):
    torch.manual_seed(0)
    kw = keywords(torch.randn(1, 5), torch.randn(1, 5), row(0, 1, 0, 0, 0))
    kw["alpha_mask"] = torch.rand(1, 1, 6, 5)
    f = getattr(objectives, name)
    own = [kw[p] for p in PARAMS[name].split(", ")]
    assert torch.equal(f(**kw), f(*own))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: objectives.logit_objective(row(1, 2)), "missing 1 required positional argument: 'target_mask'"),
        (lambda: objectives.cs_objective(row(1), row(1), row(1)), "takes 2 positional arguments but 3 were given"),
        (
            lambda: objectives.minimise_hf(torch.zeros(1, 1, 2, 2), input=torch.zeros(1, 1, 2, 2)),
            "got multiple values for argument 'input'",
        ),
    ],
)
def test_bad_calls_raise_type_error(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_call_time_lookups(monkeypatch):
    calls = []

    def recorder(tag, value):
        def f(*args, **kwargs):
            calls.append((tag, len(args), kwargs))
            return torch.tensor([value])

        return f

    monkeypatch.setattr(objectives, "ce_objective", recorder("ce", 10.0))
    monkeypatch.setattr(objectives, "logit_objective", recorder("logit", 1.0))
    result = objectives.combined_objective(logits=row(1, 2), target_mask=row(0, 1), extra=1)
    # Both parts are called by position, without the extra keywords.
    assert result.item() == 11.0 and calls == [("ce", 2, {}), ("logit", 2, {})]

    monkeypatch.setattr(objectives, "minimise_hf", recorder("hf", 3.0))
    assert objectives.minimise_alpha_hf(alpha=torch.zeros(1, 1, 2, 2)).item() == 3.0
    assert calls[-1] == ("hf", 1, {})

    monkeypatch.setattr(objectives, "cosine_similarity", lambda a, b: torch.tensor([0.25]))
    assert objectives.cs_objective(row(1, 2), row(0, 1)).item() == 0.75
    assert objectives.centered_cs_objective(row(1, 2), row(0, 0), row(0, 1)).item() == -0.25
    assert objectives.maximise_diversity(row(1, 2, 3), row(1, 2, 3), row(0, 0, 1)).item() == 0.25


def test_centered_cs_and_cs_cut_the_reference_from_the_graph():
    logits = row(1.0, 2.0, 3.0).requires_grad_()
    orig = row(1.0, 2.0, 1.0).requires_grad_()
    loss = objectives.centered_cs_objective(logits, orig, row(0, 1, 1))
    loss.sum().backward()
    assert orig.grad is None and logits.grad is not None
    # cs_objective is unchanged by a shift or a positive scale of the row.
    a = objectives.cs_objective(row(1.0, 2.0, 4.0), row(0, 1, 1))
    b = objectives.cs_objective(row(11.0, 12.0, 14.0) * 3, row(0, 1, 1))
    assert torch.allclose(a, b)


# ---- spread terms ----


def test_spread_terms_on_a_row():
    logits = row(1.0, 2.0, 3.0)
    x = torch.zeros(1, 3, 4, 4)
    probs = torch.softmax(logits, dim=-1)[0]
    assert objectives.minimise_logit_variance(x, logits).item() == pytest.approx(1.0)
    assert objectives.minimise_logit_range(x, logits).item() == pytest.approx(2.0)
    assert objectives.minimise_prob_range(x, logits).item() == pytest.approx((probs[2] - probs[0]).item())
    assert objectives.minimise_prob_variance(x, logits).item() == pytest.approx(probs.var().item())


def test_spread_terms_count_rows_on_input():
    logits = torch.tensor([[0.0, 1.0], [0.0, 4.0], [9.0, 9.0]])
    out = objectives.minimise_logit_range(torch.zeros(2, 3, 4, 4), logits)
    assert out.tolist() == [1.0, 4.0]
    with pytest.raises(IndexError):
        objectives.minimise_logit_variance(torch.zeros(4, 3, 2, 2), logits)


@pytest.mark.parametrize("name", ["minimise_logit_range", "minimise_prob_range"])
def test_range_terms_of_a_single_class_are_zero(name):
    assert getattr(objectives, name)(torch.zeros(1, 1, 2, 2), row(3.0)).item() == 0.0


@pytest.mark.filterwarnings("ignore:var")
@pytest.mark.parametrize("name", ["minimise_logit_variance", "minimise_prob_variance"])
def test_variance_terms_of_a_single_class_are_nan(name):
    assert math.isnan(getattr(objectives, name)(torch.zeros(1, 1, 2, 2), row(3.0)).item())


def test_prob_range_within_unit_interval():
    torch.manual_seed(1)
    logits = torch.randn(8, 10) * 20
    out = objectives.minimise_prob_range(torch.zeros(8, 1, 1, 1), logits)
    assert ((out >= 0) & (out <= 1)).all()


# ---- alpha terms ----


def test_alpha_terms():
    alpha = torch.zeros(2, 1, 3, 3)
    assert objectives.alpha_objective(alpha).tolist() == [0.5, 0.5]
    mixed = torch.randn(1, 1, 3, 3)
    assert torch.equal(objectives.masked_alpha_objective(mixed, torch.zeros(3, 3)), objectives.alpha_objective(mixed))
    assert objectives.masked_alpha_objective(mixed, torch.ones(1, 1, 3, 3)).tolist() == [0.0]
    half = torch.tensor([[1.0, 0.0, 1.0]]).expand(3, 3)
    assert objectives.masked_alpha_objective(alpha[:1], half).item() == pytest.approx(0.5 / 3)
    with pytest.raises(TypeError):
        objectives.masked_alpha_objective(alpha, None)


# ---- diversity ----


@pytest.mark.parametrize("stored", [1, 4])
def test_maximise_diversity_shape_and_self_similarity(stored):
    logits = row(1.0, 4.0, 2.0, 3.0).requires_grad_()
    all_logits = logits.detach().repeat(stored, 1)
    out = objectives.maximise_diversity(logits, all_logits, row(0, 1, 0, 0))
    assert out.shape == (1,) and out.item() == pytest.approx(1.0)
    (grad,) = torch.autograd.grad(out.sum(), logits)
    assert torch.isfinite(grad).all()


def test_maximise_diversity_values():
    logits = row(0.0, 5.0, 1.0, 0.0)
    mask = row(0, 1, 0, 0)
    # Non-target profile (0, 0, 1, 0) against (0, 0, 0, 1) and itself.
    all_logits = torch.tensor([[0.0, 9.0, 0.0, 1.0], [0.0, 0.0, 1.0, 0.0]])
    assert objectives.maximise_diversity(logits, all_logits, mask).item() == pytest.approx(0.5)
    # A mask over every class leaves zero rows, whose cosine is 0.
    assert objectives.maximise_diversity(logits, all_logits, row(1, 1, 1, 1)).item() == 0.0


# ---- image regularisers ----


def test_constant_image_is_free():
    x = torch.full((1, 3, 5, 6), 0.7)
    for name in ("minimise_hf", "minimise_var"):
        assert getattr(objectives, name)(x).tolist() == [pytest.approx(0.0)]
    assert objectives.minimise_alpha_hf(x[:, :1]).tolist() == [pytest.approx(0.0)]


def test_minimise_hf_alternating_columns():
    cols = torch.tensor([0.0, 1.0, 0.0, 1.0]).expand(4, 4).reshape(1, 1, 4, 4)
    assert objectives.minimise_hf(cols).tolist() == [0.5]
    assert objectives.minimise_hf(cols.transpose(2, 3)).tolist() == [0.5]
    assert objectives.minimise_alpha_hf(alpha=cols).tolist() == [0.5]


def test_minimise_hf_wraps_around_and_keeps_items_apart():
    # One step to the last pixel along the width: the wrap counts it twice.
    x = torch.zeros(2, 1, 4, 5)
    x[1, 0, 0, 4] = 1.0
    out = objectives.minimise_hf(x)
    assert out.tolist() == [0.0, pytest.approx((2 / 20 + 2 / 20) / 2)]
    with pytest.raises(RuntimeError):
        objectives.minimise_hf(torch.zeros(3))


def test_minimise_var_population_variance():
    x = torch.zeros(2, 2, 2, 2)
    x[0, 0] = 1.0
    x[1] = torch.arange(8.0).reshape(2, 2, 2)
    out = objectives.minimise_var(x)
    assert out.tolist() == [pytest.approx(0.25), pytest.approx(torch.arange(8.0).var(unbiased=False).item())]
