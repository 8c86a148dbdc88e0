"""The hostile calls that the robustness suites of the two image-transform modules share.

lumvex.vision.transforms (PyTorch) and lumvex.vision.keras_augment (TensorFlow) offer the same functions
with the same parameters wherever their frameworks allow; the tables of those calls are written once here,
with the module's alias, the names of the table's batches and the framework's value tables put in. No
framework is imported: the cases are source text run in the suites' child interpreters.
"""

from robustness.harness import Case


def shared_templates(m, x, x3, tensors, numbers, flags, slices):
    """Rows (label, template, values) by group, for module alias `m`, a four-channel batch `x` and its
    colour channels `x3`; the channel selections are `C` and `A` in the table's set-up."""
    return {
        "scaling": [
            ("sigmoid x", f"{m}.sigmoid({{}})", tensors),
            ("p_sigmoid x", f"{m}.p_sigmoid({{}})", tensors),
            ("normalise x", f"{m}.normalise({{}})", tensors),
            ("normalise_each x", f"{m}.normalise_each({{}})", tensors),
            ("img_normalise mean", f"{m}.img_normalise({{}})({x3})", numbers),
            ("img_normalise std", f"{m}.img_normalise(std={{}})({x3})", numbers),
            ("img_normalise x", f"{m}.img_normalise()({{}})", tensors),
            ("compose transforms", f"{m}.compose({{}})({x})", numbers),
            ("compose x", f"{m}.compose([{m}.sigmoid, {m}.normalise])({{}})", tensors),
            ("get_mask height", f"{m}.get_mask({{}}, 4)", numbers),
            ("get_mask width", f"{m}.get_mask(4, {{}})", numbers),
        ],
        "augment": [
            ("random_crop height", f"{m}.random_crop({{}}, 8)({x})", numbers),
            ("random_crop x", f"{m}.random_crop(4, 4)({{}})", tensors),
            ("roll height", f"{m}.roll({{}}, 8)({x})", numbers),
            ("roll translate", f"{m}.roll(8, 8, {{}})({x})", numbers),
            ("roll x", f"{m}.roll(8, 8)({{}})", tensors),
        ],
        "lists and alpha": [
            ("get_transforms transf", f"{m}.get_transforms({{}}, 8, 8, C, A)", numbers),
            ("get_transforms roll height", f"{m}.compose({m}.get_transforms('roll', {{}}, 8, C, A))({x})", numbers),
            (
                "get_transforms crop width",
                f"{m}.compose({m}.get_transforms('random_crop', 8, {{}}, C, A))({x})",
                numbers,
            ),
            ("get_transforms alpha", f"{m}.get_transforms('s', 8, 8, C, A, alpha={{}})", flags),
            (
                "get_transforms channel_slice",
                f"{m}.compose({m}.get_transforms('s', 8, 8, {{}}, A, alpha=True))({x})",
                slices,
            ),
            ("add_alpha channel_slice", f"{m}.add_alpha({{}}, A)({x})", slices),
            ("add_alpha alpha_slice", f"{m}.add_alpha(C, {{}})({x})", slices),
            ("add_alpha sigmoid", f"{m}.add_alpha(C, A, {{}})({x})", flags),
            ("add_alpha x", f"{m}.add_alpha(C, A)({{}})", tensors),
        ],
        "enhancement": [
            ("enhance channel_slice", f"{m}.enhance({{}}, A, 3)({x})", slices),
            ("enhance alpha_slice", f"{m}.enhance(C, {{}}, 3)({x})", slices),
            ("enhance channel", f"{m}.enhance(C, A, {{}})({x})", numbers),
            ("enhance equalise", f"{m}.enhance(C, A, 3, equalise={{}})({x})", numbers),
            ("enhance omit_alpha", f"{m}.enhance(C, A, 3, omit_alpha={{}})({x})", flags),
            ("enhance alpha_only", f"{m}.enhance(C, A, 3, omit_alpha=False, alpha_only={{}})({x})", flags),
            ("enhance x", f"{m}.enhance(C, A, 3)({{}})", tensors),
            ("equalise_channels image_batch", f"{m}.equalise_channels({{}})", tensors),
        ],
    }


def with_own(shared, own):
    """The shared groups with a module's own rows added, group by group."""
    groups = {name: list(rows) for name, rows in shared.items()}
    for name, rows in own.items():
        groups.setdefault(name, []).extend(rows)
    return groups


def shared_uses(m, x, tensor):
    """Hostile uses of the composition, the level lists, the closures and the calls themselves; `tensor`
    is the framework's tensor constructor ("torch.tensor", "tf.constant")."""
    more = f"[{m}.sigmoid, {m}.normalise, {m}.normalise_each]"
    return [
        Case(
            "compose: a transform that extends its own list",
            f"t = []\nt.append(AppendsOnce(t, {more}))\n{m}.compose(t)({x})",
            returns="ok",
            check="assert len(t) == 4",
        ),
        Case(
            "compose: a transform that empties its own list",
            f"t = []\nt.append(Clears(t))\nt.append({m}.sigmoid)\nout = {m}.compose(t)({x})",
            returns="ok",
            check=f"assert t == [] and out is {x}",
        ),
        Case(
            "compose: a generator is used up by the first call",
            f"f = {m}.compose(g for g in [{m}.sigmoid])\nf({x})\nout = f({x})",
            returns="ok",
            check=f"assert out is {x}",
        ),
        Case(
            "compose: a shrinking list", f"{m}.compose(ShrinkingList([{m}.sigmoid, {m}.normalise]))({x})", returns="ok"
        ),
        Case("compose: one transform alone", f"{m}.compose({m}.sigmoid)", raises=("TypeError",)),
        Case("compose: a class", f"{m}.compose(LyingLen)", raises=("TypeError",)),
        Case(
            "compose: a type that says it is not iterable",
            f"class NoIter:\n    __iter__ = None\n{m}.compose(NoIter())({x})",
            raises=("TypeError",),
        ),
        Case(
            "compose: an iterable whose __iter__ raises",
            f"{m}.compose(RaisingIter())({x})",
            raises=("RuntimeError",),
        ),
        Case(
            "compose: a list whose len lies", f"{m}.compose(LyingLen([{m}.sigmoid], claimed=10**9))({x})", returns="ok"
        ),
        Case(
            "get_transforms: a name whose == answers a tensor",
            f"{m}.get_transforms(EqAnswers({tensor}([True, False])), 8, 8, C, A)",
        ),
        Case(
            "get_transforms: a name whose == answers a big array",
            f"{m}.get_transforms(np.zeros(3).view(big_eq_array()), 8, 8, C, A)",
        ),
        Case(
            "get_transforms: tensor sizes",
            f"{m}.compose({m}.get_transforms('random_crop', {tensor}(5), 6, C, A))({x})",
            returns="ok",
        ),
        Case("closures: a dict batch", f"{m}.roll(8, 8)({{'x': {x}}})"),
        Case(
            "equalise_channels: a shape that lies",
            f"class S:\n    shape = LyingLen([1, 2, 2, 1], claimed=4)\n{m}.equalise_channels(S())",
        ),
        Case("factory called with too many arguments", f"{m}.roll(8, 8, 0.2, 1)", raises=("TypeError",)),
        Case("closure called with no argument", f"{m}.roll(8, 8)()", raises=("TypeError",)),
        Case("function with an unknown keyword", f"{m}.blur({x}, kernel=3)", raises=("TypeError",)),
        Case("function with a surrogate keyword", f"{m}.normalise(**{{SURROGATE: {x}}})", raises=("TypeError",)),
        Case("closure with a non-text keyword", f"{m}.compose([])(**{{1: {x}}})", raises=("TypeError",)),
    ]
