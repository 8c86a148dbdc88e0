from pathlib import Path

import pytest

import lumvex.vision.label_sets as label_sets


def test_imagenet_dict_shape_and_order():
    d = label_sets.imagenet_dict
    assert list(d) == list(range(1000))
    assert "0" not in d
    assert len(set(d.values())) == 999
    counts = {}
    for text in d.values():
        n = len(text.split(", "))
        counts[n] = counts.get(n, 0) + 1
    assert counts == {1: 508, 2: 279, 3: 122, 4: 53, 5: 23, 6: 8, 7: 5, 8: 1, 10: 1}
    assert max(d.values(), key=len) == d[319] and len(d[319]) == 121
    assert sorted(i for i, t in d.items() if "'" in t) == [319, 400, 477, 607, 633, 697, 726, 731, 739, 815, 986]


@pytest.mark.parametrize(
    "index, description, short",
    [
        (0, "tench, Tinca tinca", "tench"),
        (134, "crane", "crane"),
        (
            412,
            "ashcan, trash can, garbage can, wastebin, ash bin, ash-bin, ashbin, dustbin, trash barrel, trash bin",
            "ashcan",
        ),
        (517, "crane", "crane"),
        (607, "jack-o'-lantern", "jack-o'-lantern"),
        (638, "maillot", "maillot"),
        (639, "maillot, tank suit", "maillot"),
        (757, "recreational vehicle, RV, R.V.", "recreational vehicle"),
        (
            986,
            "yellow lady's slipper, yellow lady-slipper, Cypripedium calceolus, Cypripedium parviflorum",
            "yellow lady's slipper",
        ),
        (998, "ear, spike, capitulum", "ear"),
        (999, "toilet tissue, toilet paper, bathroom tissue", "toilet tissue"),
    ],
)
def test_telling_rows(index, description, short):
    assert label_sets.imagenet_dict[index] == description
    assert label_sets.imagenet[index] == short


def test_short_names_and_small_tables():
    assert len(label_sets.imagenet) == 1000 and len(set(label_sets.imagenet)) == 998
    indices = [0, 217, 482, 491, 497, 566, 569, 571, 574, 701]
    assert label_sets.imagenette == [label_sets.imagenet[i] for i in indices]
    assert len(label_sets.pascal_voc) == 21
    assert label_sets.pascal_voc[0] == "background" and label_sets.pascal_voc[-1] == "tvmonitor"
    assert [n for n in vars(label_sets) if not n.startswith("_")] == [
        "imagenet_dict",
        "imagenet",
        "imagenette",
        "pascal_voc",
    ]


def test_table_matches_the_shipped_class_list():
    path = Path(__file__).resolve().parents[2] / "data" / "imagenet_classes.txt"
    lines = path.read_text(encoding="ascii").splitlines()
    assert lines == list(label_sets.imagenet_dict.values())
