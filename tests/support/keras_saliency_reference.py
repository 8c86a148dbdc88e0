"""Hierarchical-perturbation saliency for Keras models in plain TensorFlow, one window at a time.

The algorithm as written out step by step: a full-size resized mask per window for its score and
again for its credit, one model call per perturbed copy. It is the yardstick of
`lumvex.vision.keras_attribution.hierarchical_perturbation` in the tests and the benchmark. The only
liberty taken: a selected window's perturbed copy is built when its turn comes to be scored rather
than held from the walk on (the same values, without holding a level's copies at once).
"""

import math

import numpy as np
import tensorflow as tf

from support.saliency_windows import all_windows, blur_window, grid, window_cells


def normalise_each(x):
    """Every item scaled to [0, 1] over all its values."""
    return tf.stack([(v - tf.reduce_min(v)) / (tf.reduce_max(v) - tf.reduce_min(v) + 1e-8) for v in x])


def gaussian_blur(x, k_size):
    """Every channel of a channels-last batch blurred by itself, k x k window, zero border.

    The deviation is the one conventionally paired with the window, 0.3 ((k - 1) / 2 - 1) + 0.8.
    """
    sigma = 0.3 * ((k_size - 1) * 0.5 - 1) + 0.8
    offsets = np.arange(math.floor(-k_size / 2) + 1, k_size // 2 + 1)
    u, v = np.meshgrid(offsets, offsets, indexing="ij")
    kernel = np.exp(-(u**2 + v**2) / (2 * sigma**2))
    kernel = (kernel / kernel.sum()).astype(np.float32).reshape(k_size, k_size, 1, 1)
    kernel = np.repeat(kernel, x.shape[-1], axis=2)
    return tf.nn.depthwise_conv2d(x, kernel, strides=[1, 1, 1, 1], padding="SAME")


def _first(x):
    """Channels last (batch, H, W, C) to channels first (batch, C, H, W)."""
    return tf.transpose(x, [0, 3, 1, 2])


def _last(x):
    return tf.transpose(x, [0, 2, 3, 1])


def _substrate(substrate, image, k_size):
    """The substrate (channels first, as the image); a name is a name only when it is a str."""
    if isinstance(substrate, str) and substrate == "blur":
        return _first(gaussian_blur(_last(image), k_size))
    if isinstance(substrate, str) and substrate == "noise":
        return tf.random.uniform(tf.shape(image), dtype=tf.float32)
    if isinstance(substrate, str) and substrate == "fade":
        return tf.zeros_like(image)
    return tf.convert_to_tensor(substrate, dtype=tf.float32)


def hierarchical_perturbation(
    config,
    model,
    target_mask,
    input,
    substrate="noise",
    threshold_mode="mid-range",
    interp_mode="bilinear",
    max_depth=-1,
):
    """Returns the reports [(step, logits, probs, input_c, input_a, n_input, final)] and (input_c, logits).

    Images are channels second, (1, channels, H, W), and the model gets them so.
    """
    image = tf.convert_to_tensor(input, dtype=tf.float32)
    model.trainable = False
    class_ix = [tf.where(tf.equal(t, 1))[:, 0] for t in target_mask]
    _, channels, height, width = image.shape
    num_cells, max_depth = grid(height, width, max_depth)
    classes = len(class_ix)

    def targets(out):
        return tf.stack([tf.gather(out, ix, axis=1) for ix in class_ix], axis=1)

    def resize(masks):
        """(T, 1, n, n) cell masks to (T, 1, H, W), the cell axes resized as a channels-last image's."""
        return _first(tf.image.resize(_last(masks), (height, width), method=interp_mode))

    output = targets(model(image))
    saliency = tf.zeros((classes, 1, height, width), dtype=tf.float32)
    depth_saliency = tf.zeros((max_depth + 1, classes, 1, height, width), dtype=tf.float32)
    k_size = blur_window(image.shape)
    substrate = _substrate(substrate, image, k_size)
    image_np, substrate_np = image.numpy(), substrate.numpy()

    depth, level, reports = 0, None, []
    while depth < max_depth:
        masks_list, class_masks, subs_list = [], [], []
        num_cells *= 2
        depth += 1
        if threshold_mode == "mean":
            threshold = tf.reduce_mean(saliency, axis=(-1, -2))
        else:
            low, high = tf.reduce_min(saliency, axis=(-1, -2)), tf.reduce_max(saliency, axis=(-1, -2))
            threshold = low + (high - low) / 2
        if threshold_mode == "var":
            threshold = -tf.math.reduce_variance(threshold)
        y_cell_dim, x_cell_dim = height // num_cells, width // num_cells
        for x, y in all_windows(num_cells):
            x1, y1, x2, y2 = window_cells(x, y, num_cells)
            mask = np.zeros((classes, 1, num_cells, num_cells), dtype=np.float32)
            mask[:, :, y1:y2, x1:x2] = 1.0
            local = resize(mask) * saliency
            if threshold_mode == "var":
                score = -tf.math.reduce_variance(tf.reduce_max(local, axis=(-1, -2)))
            else:
                score = tf.reduce_max(tf.nn.relu(local), axis=(-1, -2))
            passed = tf.cast(tf.reshape(score, [-1]) >= tf.reshape(threshold, [-1]), tf.int32)
            if tf.reduce_sum(passed) >= 1:
                class_masks.append(passed)
                masks_list.append(np.abs(mask - 1))
                subs_list.append((slice(y1 * y_cell_dim, y2 * y_cell_dim), slice(x1 * x_cell_dim, x2 * x_cell_dim)))
        if not masks_list:
            break
        for _ in range(len(subs_list)):
            (rows, cols), class_mask, masks = subs_list.pop(), class_masks.pop(), masks_list.pop()
            subs_in = image_np.copy()
            subs_in[:, :, rows, cols] = substrate_np[:, :, rows, cols]
            masks = resize(masks)
            perturbed = tf.nn.relu(output - targets(model(tf.constant(subs_in))))
            sal = (
                tf.reshape(perturbed, (-1, 1, 1, 1))
                * tf.math.abs(masks - 1)
                * tf.cast(tf.reshape(class_mask, (-1, 1, 1, 1)), tf.float32)
            )
            saliency = saliency + sal
            depth_saliency = tf.tensor_scatter_nd_add(depth_saliency, [[depth]], sal[None])
        n_saliency = normalise_each(tf.math.reduce_prod(depth_saliency + 1, axis=0))
        level = _blend(model, image, substrate, n_saliency, int(depth / max_depth * config.max_steps))
        if depth != max_depth:
            reports.append(level + (False,))
    if level is None:
        level = _blend(model, image, substrate, tf.zeros((classes, 1, height, width)), 0)
    reports.append(level + (True,))
    return reports, (level[3], level[1])


def _blend(model, image, substrate, n_saliency, step):
    n_input = tf.tile(normalise_each(image), [n_saliency.shape[0], 1, 1, 1])
    input_a = tf.concat([n_input, n_saliency], axis=1)
    input_c = n_input * n_saliency + substrate * (1 - n_saliency)
    logits = model(input_c)
    probs = tf.nn.softmax(logits, axis=-1)
    return (step, logits.numpy(), probs.numpy(), input_c.numpy(), input_a.numpy(), n_input.numpy())
