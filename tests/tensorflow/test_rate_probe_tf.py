import numpy as np
import pytest
import tensorflow as tf

import lumvex.common_utils.rate_probe as rate_probe
from lumvex.common_utils.rate_probe import LRFinder


def test_tf_mode_records_tensorflow_means(monkeypatch):
    lines = []
    monkeypatch.setattr(rate_probe, "log", lines.append)
    probe = LRFinder(0.125, 0.5, 2, 2, False, "tf", "dog")
    lr, returned = 0.125, []
    for i, loss in enumerate([3.0, 1.0, 2.0]):
        # The mean runs over every element of the first loss tensor.
        lr = probe.update(i, lr, [tf.constant([[loss - 1.0, loss + 1.0]]), tf.constant([100.0])])
        returned.append(lr)
    assert returned == [0.25, 0.5, 0.25]
    assert all(isinstance(v, np.floating) for v in probe.lr_losses)
    assert [float(v) for v in probe.lr_losses] == [3.0, 1.0, 2.0]
    assert probe.find_lr is False and lines == ["Setting lr for dog to 0.25"]
    # Settled: the rate passes through.
    assert probe.update(3, 0.9, None) == 0.9


def test_tf_mode_refuses_a_negative_bound_at_construction():
    # Once a ladder of complex rates, which TensorFlow refused deep inside the first update.
    with pytest.raises(ValueError, match=r"^LRFinder: max_lr \(-1\) must be a positive finite number"):
        LRFinder(0.125, -1, 2, 2, False, "tf", "dog")
