# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.

import typing
from typing import *
import keras.src.losses.losses
from lumvex.vision.keras_augment import normalise_each as normalise_each
import numpy as np
import tensorflow as tf

cosine_similarity: keras.src.losses.losses.CosineSimilarity

def cs_objective(logits, target_mask, **kwargs):
    """Minus the cosine between each logits row, shifted to start at 0, and its mask row."""

def ce_objective(logits, target_mask, **kwargs):
    """Softmax cross entropy of the logits against the first marked class of each row."""

def logit_objective(logits, target_mask, **kwargs):
    """Minus the mean over all classes of the marked logits."""

def combined_logit_objective(logits, target_mask, **kwargs):
    """Minus the sum of the marked logits plus the mean of the unmarked ones."""

def prob_objective(logits, target_mask, **kwargs):
    """Minus the total probability of the marked classes."""

def combined_objective(logits, target_mask, **kwargs):
    """logit_objective plus ce_objective."""

def log_prob_objective(logits, target_mask, **kwargs):
    """Mean negative log-probability of the marked classes (0 for a row marking none)."""

def minimise_logit_variance(input, logits, **kwargs):
    """Population variance of each item's logits row, one per item of input."""

def minimise_prob_variance(input, logits, **kwargs):
    """Population variance of each item's softmax row, one per item of input."""

def minimise_prob_range(input, logits, **kwargs):
    """Largest minus smallest of each item's softmax row, one per item of input."""

def minimise_logit_range(input, logits, **kwargs):
    """Largest minus smallest of each item's logits row, one per item of input."""

def minimise_diff(input, orig_input, **kwargs):
    """Mean absolute difference between each item and its own starting image, over the starting
    image's (colour) channels, which come first in input.
    """

def alpha_objective(alpha, **kwargs):
    """Mean sigmoid of the alpha channel, per row."""

def masked_alpha_objective(alpha, alpha_mask, **kwargs):
    """Mean sigmoid of the alpha channel where the mask is 0, per row."""

def maximise_diversity(logits, all_logits, target_mask, **kwargs):
    """Mean cosine similarity between the item's non-target logits and every row of all_logits,
    each shifted to start at 0; lower means more diverse items.
    """

def minimise_hf(input, **kwargs):
    """Mean absolute circular neighbour difference along the two longest axes, per row."""

def minimise_alpha_hf(alpha, **kwargs):
    """minimise_hf of the alpha channel."""

def minimise_var(input, **kwargs):
    """Population variance of each row over all its other axes."""
