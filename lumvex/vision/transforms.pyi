# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Image transforms on PyTorch batches (batch, channels, height, width).

Augmentation closures (random affine, crop, roll), compositing over a random background, Gaussian
blur, min-max and ImageNet normalisation, sigmoids, the centre mask, rank equalisation and the
level-named transform lists of get_transforms. No function changes the tensor it is given, and
every random draw comes from the process-wide torch or numpy generator, one draw per batch.
"""


from typing import Callable, Iterable

import torch as torch
from torchvision.transforms.functional import InterpolationMode as InterpolationMode
from torchvision.transforms.functional import affine as affine
from torchvision.transforms.transforms import GaussianBlur as GaussianBlur
from torchvision.transforms.transforms import Normalize as Normalize
from torchvision.transforms.transforms import RandomResizedCrop as RandomResizedCrop

def blur(x, ks=..., sigma=...):
    """Gaussian blur of the last two axes of x (an image batch or its gradient).

    An even kernel size ks is raised by one; sigma is the standard deviation on both axes.
    """

def get_transforms(transf, height, width, channel_slice, alpha_slice, alpha=...) -> list[Callable[[torch.Tensor], torch.Tensor]]:
    """The augmentation list of the level name transf ("s", "m", "l", "xl", "shift", "shift_scale",
    "roll", "random_crop"), with the alpha compositing transform first when alpha is true.

    An unknown name adds no augmentation, with a warning naming the level names (None adds none
    without one). height and width, the image size in pixels, must be numbers: TypeError otherwise.
    """

def random_crop(height, width, scale=...):
    """Transform cutting one random square crop (area fraction within scale) from the whole batch,
    resized to height x width.
    """

def roll(height, width, translate=...):
    """Transform rolling the batch cyclically by up to translate * height rows and translate * width
    columns, either way (numpy's global generator).
    """

def random_transform(height, width, degrees=..., translate=..., scale=..., interpolation=...):
    """Transform applying one random affine move to the whole batch: an integer angle in
    [-degrees, degrees), a non-negative shift of up to translate * (height, width) pixels and a scale
    within scale. Pixels left empty (channel mean exactly 0) are filled from a shuffled copy of the
    input unless the input sums to 0.
    """

def sigmoid(x):
    """The logistic function of x."""

def add_alpha(channel_slice, alpha_slice, sigmoid=...):
    """Transform laying the colour channels x[channel_slice] over a random background by the alpha
    channel x[alpha_slice] (clamped to [0, 1], or passed through a sigmoid when sigmoid is true).

    The background is uniform noise when the colour part holds a single value, otherwise the
    colour part with its values shuffled (one permutation for the batch). It carries no gradient.
    """

def get_mask(height, width):
    """A (height, width) centre-weighted mask in [0, 1], largest at the centre."""

def compose(transforms: Iterable[Callable[[torch.Tensor], torch.Tensor]] | None) -> Callable[[torch.Tensor], torch.Tensor]:
    """Transform applying the given transforms in order (none: the identity)."""

def normalise(x):
    """x min-max scaled to [0, 1] over all its elements."""

def normalise_each(x):
    """Each item of x min-max scaled to [0, 1] on its own, stacked."""

def p_sigmoid(x, k=..., x0=...):
    """The logistic of x steepened by k and centred on x0: 1 / (1 + exp(-k (x - x0)))."""

def img_normalise(mean=..., std=...):
    """Transform normalising each channel c to (x - mean[c]) / std[c]."""

def enhance(channel_slice, alpha_slice, channel, equalise=..., omit_alpha=..., alpha_only=...):
    """Transform spreading an image batch over [0, 1] for display: equalise * rank equalisation +
    (1 - equalise) * per-image min-max normalisation.

    When the batch has an alpha channel, omit_alpha leaves it alone, and otherwise alpha_only
    changes only it. equalise 0 returns the input itself. channel is unused.
    """

def equalise_channels(image_batch):
    """Rank equalisation: every value replaced by its rank within its image and channel, divided
    by the number of pixels (float32, no gradient).
    """
