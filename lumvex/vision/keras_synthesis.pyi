# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Class prototypes, baselines and isolations for a Keras classifier, by input optimisation: generator."""


from typing import Any, Callable, Sequence

import keras
import keras.optimizers
import keras.src.losses.losses
import numpy
import tensorflow
from tqdm.std import tqdm as tqdm

from lumvex.common_utils import console as console
from lumvex.common_utils import job_reporter as job_reporter
from lumvex.common_utils import monitoring as monitoring
from lumvex.common_utils import rate_probe as rate_probe
from lumvex.common_utils import run_recorder as run_recorder
from lumvex.common_utils import utils as utils
from lumvex.common_utils.console import log as log
from lumvex.common_utils.rate_probe import LRFinder as LRFinder
from lumvex.common_utils.run_recorder import Logger as Logger
from lumvex.vision.keras_augment import add_alpha as add_alpha
from lumvex.vision.keras_augment import blur as blur
from lumvex.vision.keras_augment import compose as compose
from lumvex.vision.keras_augment import enhance as enhance
from lumvex.vision.keras_augment import equalise_channels as equalise_channels
from lumvex.vision.keras_augment import gaussian_kernel as gaussian_kernel
from lumvex.vision.keras_augment import get_mask as get_mask
from lumvex.vision.keras_augment import get_transforms as get_transforms
from lumvex.vision.keras_augment import img_normalise as img_normalise
from lumvex.vision.keras_augment import normalise as normalise
from lumvex.vision.keras_augment import normalise_each as normalise_each
from lumvex.vision.keras_augment import p_sigmoid as p_sigmoid
from lumvex.vision.keras_augment import random_crop as random_crop
from lumvex.vision.keras_augment import random_transform as random_transform
from lumvex.vision.keras_augment import roll as roll
from lumvex.vision.keras_augment import sigmoid as sigmoid
from lumvex.vision.keras_criteria import alpha_objective as alpha_objective
from lumvex.vision.keras_criteria import ce_objective as ce_objective
from lumvex.vision.keras_criteria import combined_logit_objective as combined_logit_objective
from lumvex.vision.keras_criteria import combined_objective as combined_objective
from lumvex.vision.keras_criteria import cs_objective as cs_objective
from lumvex.vision.keras_criteria import log_prob_objective as log_prob_objective
from lumvex.vision.keras_criteria import logit_objective as logit_objective
from lumvex.vision.keras_criteria import masked_alpha_objective as masked_alpha_objective
from lumvex.vision.keras_criteria import maximise_diversity as maximise_diversity
from lumvex.vision.keras_criteria import minimise_alpha_hf as minimise_alpha_hf
from lumvex.vision.keras_criteria import minimise_diff as minimise_diff
from lumvex.vision.keras_criteria import minimise_hf as minimise_hf
from lumvex.vision.keras_criteria import minimise_logit_range as minimise_logit_range
from lumvex.vision.keras_criteria import minimise_logit_variance as minimise_logit_variance
from lumvex.vision.keras_criteria import minimise_prob_range as minimise_prob_range
from lumvex.vision.keras_criteria import minimise_prob_variance as minimise_prob_variance
from lumvex.vision.keras_criteria import minimise_var as minimise_var
from lumvex.vision.keras_criteria import prob_objective as prob_objective

cosine_similarity: keras.src.losses.losses.CosineSimilarity

def generator(config: Any, model: keras.Model, target_mask: numpy.ndarray | tensorflow.Tensor | tensorflow.Variable | Sequence[Sequence[float]], input: numpy.ndarray | tensorflow.Tensor, objectives: Sequence[Callable[..., Any]] = ..., objective_weights: Sequence[float] | None = ..., transforms: Sequence[Callable[[tensorflow.Tensor], tensorflow.Tensor]] = ..., preprocessing: Callable[[tensorflow.Tensor], tensorflow.Tensor] = ..., post_processing: Sequence[Callable[[tensorflow.Tensor], tensorflow.Tensor]] = ..., optim: Callable[..., keras.optimizers.Optimizer] = ..., alpha_mask: numpy.ndarray | tensorflow.Tensor | None = ..., alpha_slice: Any = ..., channel_slice: Any = ..., input_mask: numpy.ndarray | tensorflow.Tensor | tensorflow.Variable | None = ..., type: str = ..., base_classes: Sequence[int] | None = ..., base_class_ix: int | None = ..., logger: Logger | None = ...) -> tuple[numpy.ndarray, numpy.ndarray, Logger]:
    """Optimises one input image per target row and returns (final_inputs, final_logits, logger).

    Each item of `input` (one per row of `target_mask`) is optimised alone, as a batch of one, in a
    variable of its own (the caller's `input` is never changed) by its own `optim` instance and, for
    "prototype" and "baseline" runs with `find_lr_steps` > 0, its own learning-rate probe. Every step
    passes each item through `transforms`, `preprocessing` and `model` under a gradient tape, keeps
    its best input, logits and probabilities, minimises the weighted `objectives`, masks the gradient
    with `input_mask` and blurs it on the blur schedule. Steps are reported to the run's `Logger`
    (made from `config` when `logger` is None, else updated for this run).

    Every callable is called once per item and step, item after item. Plain Python callables
    (functions, lambdas) are called in Python. TensorFlow graph functions (`tf.function`, the
    keras_augment transforms, the keras_criteria objectives), Keras layers and models, Keras
    optimisers and `tf.identity` run inside compiled graphs: one graph of every item per step, or,
    when plain transforms or a plain preprocessing come first, one graph per item after them. When
    the model or an objective is a plain callable, every step runs item after item in Python. A
    compiled step reads the fields it needs before its comparison of the target probabilities ahead
    of its graph, `objective_weight` from inside it (only when the keep test comes to it) and the
    rest after it, each value read being the value used. Each item's gradient is applied in its
    turn, as item after item; when a run raises, the updates of the item steps that completed are
    applied before the error leaves it (an error inside the graph of every item leaves that step
    unapplied). `input_mask` is read as it is at each step. A mixed-precision model's scores are
    taken as float32.

    Each field of `config` is read where the run uses it, and no value read is kept:
    - once, before the first step: `user_config.device`; `alpha_only` (what each item optimises);
      `channel_ix` when the model's output for the starting images has four axes; `class_list` (its
      length against the model's outputs) in a "prototype" run that the run recorder's `Logger`
      records at level 1 or more; `lr` in "prototype"
      and "baseline" runs, `isolation_lr` in the others; in "prototype" and "baseline" runs
      `find_lr_steps` and, when it is above 0, `min_lr`, `max_lr`, `find_lr_windows`, `stop_lr_early`
      and `mode` (for each item's probe); `use_blur`, and with it on in those runs `input_dim`,
      `blur_max`, `blur_min`, `max_steps` and `find_lr_steps` (the blur schedule); and `max_steps`,
      which fixes the number of steps when the loop starts;
    - at every step, for each item, so that a change made during the run (by a transform, the
      preprocessing, the model or an objective) steers the steps after it: `alpha_only` and, when it
      is on, `channel_ix` (the axis joining the starting colour channels to the optimised alpha);
      `logit_clamp`; `always_update`; `objective_weight` (its sign, when the other keep terms leave
      the choice to it); and `use_blur` (switched off, the steps after it are not blurred; switched on
      in a "prototype" or "baseline" run that started without the blur schedule, RuntimeError);
    - for each step's report: `log_freq` (from step 2 on; a float of a whole value, such as `2.0`,
      counts as that integer, a value whose `__index__` gives an integer as that integer, and a
      negative one as its absolute value; a 0, or a value of no whole number such as `2.5`, is
      refused before the first step),
      `max_steps` (at step 1 and at every `log_freq`-th step, to leave the last step to the final
      report), `user_config.verbose` (at the steps without images) and `use_alpha` (at the steps with
      images and at the final report).
    The run's Logger takes its recording level from `config` when it is made or updated, reads
    `channel_ix`, `class_list` and `use_alpha` at every report with images, and `target_class_ix` at
    the final report of a "prototype" run.

    Args:
        config: run configuration with the records `user_config` and `vision_config`.
        model: Keras classifier mapping a preprocessed channels-last batch to (N, K) scores or an
            (N, h, w, K) score map.
        target_mask: numpy array, tf.Tensor, tf.Variable or nested lists, one row per target, 1
            marking the row's target class(es).
        input: starting images (N, H, W, C), one per target row.
        objectives: objective functions, each called with the common keyword set.
        objective_weights: one weight per objective, one weight for all of them, or None for all
            ones.
        transforms: augmentations applied, in list order, before every forward pass.
        preprocessing: callable applied to every batch before the model.
        post_processing: callables applied to the logged images.
        optim: optimiser class, instantiated once per item with `learning_rate`.
        alpha_mask: handed to the objectives as `alpha_mask`, or None.
        alpha_slice: index selecting the alpha channel of a batch; None when there is none.
        channel_slice: index selecting the colour channels of a batch; None for every channel.
        input_mask: gradient mask, a numpy array, tf.Tensor or tf.Variable of shape (1, H, W, C), or
            None.
            The mask multiplies each item's gradient before the gradient blur: 0 takes a pixel's
            own gradient away, but with `use_blur` on the blur then spreads the free pixels' gradient
            back over the masked ones up to half the step's kernel away from them, so those still
            change. To hold pixels exactly, switch `use_blur` off ("isolation" and
            "sample_isolation" runs have no blur). A mask of another shape than one item's is not
            applied, with a warning at the start of the run.
        type: run type: "prototype", "baseline", "isolation" or "sample_isolation".
        base_classes: class indices of the base of an isolation run, or None.
        base_class_ix: index of the base target, or the sample number of a sample isolation.
        logger: a Logger to reuse, or None to create one.

    Returns:
        The best inputs (colour channels, preprocessed) and the model's scores for them, both as
        numpy arrays, and the run's Logger (not finished).

    Raises:
        ValueError: when `input` is not an image batch or holds NaN or infinite values, or
            `target_mask`, `objective_weights`, the model's scores or an objective's losses do not fit
            the items (one target row, one row of scores and one loss per item, or one per starting
            image, one weight per objective, or one weight for all), when `input_dim` gives blur
            kernels of more than 8192 pixels (a Gaussian table of more than 256 MiB), when `max_steps`
            is below 1, when `log_freq` is 0 (or 0.0) in a run of more than one step (before the
            first step, or at the step that reads it), when `channel_ix` does not join the colour
            and alpha channels, when `input_mask`, changed during the run, no longer spreads over
            an item's gradient, or when `class_list` holds fewer labels than the model gives scores
            in a "prototype" run that a `Logger` of the run recorder records at level 1 or more (its
            final table needs every output's label: refused after the starting pass, before the
            first step). An objective's loss that does not reach an item leaves it without a
            gradient, which its Keras optimiser refuses ("No gradients provided for any variable.").
        AttributeError: when a configuration field the run reads is missing (each field is read
            where the run needs it, so a field the run never reaches may be absent).
        RuntimeError: when `use_blur` is switched on during a run that started without it.
        TypeError: when a parameter is not of its kind: `objectives` or `post_processing` not a
            list, `preprocessing` not one callable, `optim` an optimiser instance rather than its
            class, an objective or transform of lumvex.vision.objectives or transforms (the PyTorch
            ones), `input_mask` not an array, `max_steps` or (with `alpha_only`) `channel_ix` not
            an integer, `log_freq` neither an integer nor a float of a whole value (`2.0` counts as
            2, and a value whose `__index__` gives 2 as 2; `2.5`, an infinity or NaN is refused), a
            model that gives several outputs (a list, tuple or dict).

    Warns:
        UserWarning: when `type` is none of the four run types (the run goes on as an
            "isolation" run), and when a row of `target_mask` marks no class.
    """
