# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Image transforms on TensorFlow batches (batch, height, width, channels).

The twin of lumvex.vision.transforms, with a Gaussian-kernel blur and Keras preprocessing layers:
augmentation closures, compositing over a random background, normalisations, sigmoids, the centre
mask, rank equalisation and the level-named transform lists of get_transforms.
"""


from typing import Callable, Iterable

import tensorflow

def gaussian_kernel(kernel_size, sigma):
    """A normalised (kernel_size, kernel_size) float32 Gaussian table with standard deviation sigma.

    The offsets run from floor(-kernel_size / 2) + 1 to floor(kernel_size / 2): an even size is kept
    and reaches one further on the positive side.
    """

def blur(x, ks=..., sigma=...):
    """Gaussian blur of every channel of the channels-last batch x with gaussian_kernel(ks, sigma),
    zero-padded at the border; the result has the shape and dtype of x.
    """

def get_transforms(transf, height, width, channel_slice, alpha_slice, alpha=...) -> list[Callable[[tensorflow.Tensor], tensorflow.Tensor]]:
    """The augmentation list of the level name transf ("s", "m", "l", "xl", "shift", "shift_scale",
    "roll", "random_crop"), with the alpha compositing transform first when alpha is true.

    An unknown name adds no augmentation, with a warning naming the level names (None adds none
    without one). height and width, the image size in pixels, must be numbers: TypeError otherwise.
    """

def random_crop(height, width, scale_min=..., scale_max=...):
    """Transform cutting one random window (a fraction in [scale_min, scale_max) of each side) from the
    whole batch, resized to height x width.
    """

def roll(height, width, translate=...):
    """Transform rolling the batch cyclically by up to translate * height rows and translate * width
    columns either way, drawn anew on every call.
    """

def random_transform(height, width, rotation=..., translate=..., scale=..., channel_dim=...):
    """Transform applying a random rotation, zoom and translation (Keras preprocessing layers, factors
    rotation, scale and translate) to the whole batch. Pixels left empty (channel mean exactly 0) are
    filled from a shuffled copy of the input unless the input sums to 0. height, width and
    channel_dim have no effect.
    """

def sigmoid(x):
    """The logistic function of x."""

def add_alpha(channel_slice, alpha_slice, sigmoid=...):
    """Transform laying the colour channels x[channel_slice] over a random background by the alpha
    channel x[alpha_slice] (clipped to [0, 1], or passed through a sigmoid when sigmoid is true).

    The background is uniform noise when the colour part holds a single value, otherwise the
    colour part with its values shuffled (one permutation for the batch). It carries no gradient.
    """

def get_mask(height, width):
    """A (height, width) centre-weighted mask in [0, 1], largest at the centre."""

def compose(transforms: Iterable[Callable[[tensorflow.Tensor], tensorflow.Tensor]] | None) -> Callable[[tensorflow.Tensor], tensorflow.Tensor]:
    """Transform applying the given transforms in order (None: the identity)."""

def normalise(x):
    """x min-max scaled to [0, 1] over all its elements; a constant tensor gives zeros."""

def normalise_each(x):
    """Each item of x (along axis 0) min-max scaled to [0, 1] on its own."""

def p_sigmoid(x, c=...):
    """The logistic of x with slope factor c: 1 / (1 + exp(-c x))."""

def img_normalise(mean=..., std=...):
    """Transform normalising each channel k to (x - mean[k]) / std[k]."""

def enhance(channel_slice, alpha_slice, channel, equalise=..., omit_alpha=..., alpha_only=...):
    """Transform spreading an image batch over [0, 1] for display: equalise * rank equalisation +
    (1 - equalise) * per-image min-max normalisation, without gradient.

    When the batch has an alpha channel, omit_alpha leaves it alone, and otherwise alpha_only
    changes only it; the parts are joined again along the axis channel. equalise 0 returns the
    input itself.
    """

def equalise_channels(image_batch):
    """Rank equalisation: every value replaced by its rank within its image and channel, divided
    by the number of pixels (float32, no gradient).
    """
