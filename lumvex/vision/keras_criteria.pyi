# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Loss terms of prototype generation on TensorFlow.

The twin of lumvex.vision.objectives, without centered_cs_objective and with minimise_diff. Every
term is a TensorFlow graph function (tf.function), traced once per argument signature; it takes the
keywords it names, ignores any other keyword and returns one loss per row, lower being better. The
generator calls each one with the whole keyword set (input, all_inputs, orig_input, orig_logits,
all_logits, logits, target_mask, alpha_mask, alpha), weights the results and minimises their sum.
"""


import keras.src.losses.losses

from lumvex.vision.keras_augment import normalise_each as normalise_each

cosine_similarity: keras.src.losses.losses.CosineSimilarity

def cs_objective(logits, target_mask, **kwargs):
    """Minus the cosine between the logits, shifted to start at 0, and the target mask.

    Turns the item's logit profile towards the direction of its target classes. The row's smallest
    logit is subtracted from every logit (the shift carries no gradient), so adding a constant to the
    logits or scaling them by a positive factor leaves the value unchanged.

    Args:
        logits (tf.Tensor): The item's logits at this step, (1, K).
        target_mask (tf.Tensor): The item's row of the target mask, (1, K): 1 at its target classes, 0
            elsewhere.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One loss per row, (1,) for one item, in [-1, 0] for a mask of zeros and ones.
    """

def ce_objective(logits, target_mask, **kwargs):
    """Softmax cross entropy of the logits against the first target class of each row.

    Raises the probability of the row's lowest-index target class (class 0 for a row that marks
    none); other target classes of the row are not counted.

    Args:
        logits (tf.Tensor): The item's logits at this step, (1, K).
        target_mask (tf.Tensor): The item's row of the target mask, (1, K): 1 at its target classes, 0
            elsewhere.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One loss per row, (1,) for one item; lower is better.
    """

def logit_objective(logits, target_mask, **kwargs):
    """Minus the mean, over all classes, of the target logits.

    Raises the target logits: the sum of the logits of the target classes, divided by the number of
    classes K (not by the number of targets), negated.

    Args:
        logits (tf.Tensor): The item's logits at this step, (1, K).
        target_mask (tf.Tensor): The item's row of the target mask, (1, K): 1 at its target classes, 0
            elsewhere.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One loss per row, (1,) for one item; lower is better.
    """

def combined_logit_objective(logits, target_mask, **kwargs):
    """Minus the sum of the target logits, plus the mean of the other logits over all classes.

    Raises the target logits and lowers the others. The mean of the non-target part divides by the
    number of classes K, not by the number of non-targets.

    Args:
        logits (tf.Tensor): The item's logits at this step, (1, K).
        target_mask (tf.Tensor): The item's row of the target mask, (1, K): 1 at its target classes, 0
            elsewhere.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One loss per row, (1,) for one item; lower is better.
    """

def prob_objective(logits, target_mask, **kwargs):
    """Minus the total softmax probability of the target classes.

    Args:
        logits (tf.Tensor): The item's logits at this step, (1, K).
        target_mask (tf.Tensor): The item's row of the target mask, (1, K): 1 at its target classes, 0
            elsewhere.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One loss per row, (1,) for one item, in [-1, 0] for a mask of zeros and ones.
    """

def combined_objective(logits, target_mask, **kwargs):
    """logit_objective plus ce_objective: the target logits up and the first target's probability up.

    Both parts are the module's own graph functions, looked up when this one is traced, and receive
    only the logits and the target mask.

    Args:
        logits (tf.Tensor): The item's logits at this step, (1, K).
        target_mask (tf.Tensor): The item's row of the target mask, (1, K): 1 at its target classes, 0
            elsewhere.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One loss per row, (1,) for one item; lower is better.
    """

def log_prob_objective(logits, target_mask, **kwargs):
    """Mean negative log-probability of the target classes.

    Computed from the log-softmax of the logits, so it stays finite, with a finite gradient, however
    small the probabilities get. A row that marks no class has nothing to raise and gives 0.

    Args:
        logits (tf.Tensor): The item's logits at this step, (1, K).
        target_mask (tf.Tensor): The item's row of the target mask, (1, K): 1 at its target classes, 0
            elsewhere.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One loss per row, (1,) for one item; lower is better.
    """

def minimise_logit_variance(input, logits, **kwargs):
    """Population variance of each logits row: lowering it evens out the logits.

    Args:
        input (tf.Tensor): The item's image batch, (N, H, W, C); only its length N is read: row c of
            the logits is taken for c from 0 to N - 1.
        logits (tf.Tensor): The logits, at least N rows.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item of input, (N,).

    Raises:
        ValueError: when logits has fewer rows than input has items (tf.errors.InvalidArgumentError
            when that is known only as the graph runs).
    """

def minimise_prob_variance(input, logits, **kwargs):
    """Population variance of each row of softmax probabilities: lowering it evens out the probabilities.

    Args:
        input (tf.Tensor): The item's image batch, (N, H, W, C); only its length N is read: row c of
            the logits is taken for c from 0 to N - 1.
        logits (tf.Tensor): The logits, at least N rows; the softmax runs along the last axis.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item of input, (N,).

    Raises:
        ValueError: when logits has fewer rows than input has items (tf.errors.InvalidArgumentError
            when that is known only as the graph runs).
    """

def minimise_prob_range(input, logits, **kwargs):
    """Largest minus smallest softmax probability of each row.

    Args:
        input (tf.Tensor): The item's image batch, (N, H, W, C); only its length N is read: row c of
            the logits is taken for c from 0 to N - 1.
        logits (tf.Tensor): The logits, at least N rows; the softmax runs along the last axis.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item of input, (N,), each in [0, 1].

    Raises:
        ValueError: when logits has fewer rows than input has items (tf.errors.InvalidArgumentError
            when that is known only as the graph runs).
    """

def minimise_logit_range(input, logits, **kwargs):
    """Largest minus smallest logit of each row.

    Args:
        input (tf.Tensor): The item's image batch, (N, H, W, C); only its length N is read: row c of
            the logits is taken for c from 0 to N - 1.
        logits (tf.Tensor): The logits, at least N rows.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item of input, (N,).

    Raises:
        ValueError: when logits has fewer rows than input has items (tf.errors.InvalidArgumentError
            when that is known only as the graph runs).
    """

def minimise_diff(input, orig_input, **kwargs):
    """Mean absolute difference between each image and its own starting image.

    Keeps the item close to where it started. The difference is taken over the starting image's
    channels: the colour channels, which come first in an image that carries an alpha channel after
    them.

    Args:
        input (tf.Tensor): The item's current image batch, (N, H, W, C).
        orig_input (tf.Tensor): The starting image of each item (or one for all), as many axes as
            input, with no more channels.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item, (N,), the mean over every axis but the first.

    Raises:
        ValueError: when orig_input has another number of axes than input, another number of starting
            images than items (other than one), or more channels.
    """

def alpha_objective(alpha, **kwargs):
    """Mean sigmoid of the alpha channel: lowering it makes the image more transparent.

    Args:
        alpha (tf.Tensor): The alpha selection of the item's image, batch first.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item, the mean over every axis but the first.
    """

def masked_alpha_objective(alpha, alpha_mask, **kwargs):
    """Mean sigmoid of the alpha channel where the alpha mask is 0.

    Opacity is free where the mask is 1 and costs where it is 0; the mean still counts every
    position of alpha.

    Args:
        alpha (tf.Tensor): The alpha selection of the item's image, batch first.
        alpha_mask (tf.Tensor): A mask that broadcasts against alpha. None (the generator's value
            when the caller gives no alpha mask) raises TypeError.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item, the mean over every axis but the first.
    """

def maximise_diversity(logits, all_logits, target_mask, **kwargs):
    """Mean cosine similarity between the item's non-target logits and every row of all_logits.

    The item's target classes are set to 0 in its logits and in every stored row, and each row is
    shifted to start at 0 (the shifts carry no gradient). Lowering the value pushes the item's
    logit profile away from those of all items of the run, its own stored row included.

    Args:
        logits (tf.Tensor): The item's logits at this step, (1, K).
        all_logits (tf.Tensor): The kept logits of every item of the run, (M, K).
        target_mask (tf.Tensor): The item's row of the target mask, (1, K): 1 at its target classes, 0
            elsewhere.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: The mean over the M rows, (1,).
    """

def minimise_hf(input, **kwargs):
    """Mean absolute difference between neighbouring pixels: lowering it smooths the image.

    The image is rolled by one step (circularly) along each of its two longest axes, the earlier axis
    counting as longer among equal ones; the mean absolute difference from each rolled copy, over every
    axis but the first, is averaged over the two.

    Args:
        input (tf.Tensor): The image batch, (N, H, W, C), or any tensor of two axes or more.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item, (N,).

    Raises:
        ValueError: when input has fewer than two axes or an axis whose length is not known when the
            graph is traced.
    """

def minimise_alpha_hf(alpha, **kwargs):
    """minimise_hf of the alpha channel: lowering it smooths the transparency.

    Args:
        alpha (tf.Tensor): The alpha selection of the item's image, batch first.
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item.
    """

def minimise_var(input, **kwargs):
    """Population variance of each image over all its channels and pixels together.

    Args:
        input (tf.Tensor): The image batch, (N, H, W, C).
        **kwargs: The other keywords of the objective call; ignored.

    Returns:
        tf.Tensor: One value per item, (N,).
    """
