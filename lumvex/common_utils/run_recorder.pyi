# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Run recording: the Logger, and its records VornFile and VornData.

A Logger turns each logged step of a run into a numbers record and an image-file record by
verbosity level, writes the step's images as PNG files and the chart rows as JSON into vorn_files/,
builds the result table on the run's final step, and hands the records to the remote job service
and to Weights & Biases when those are configured. Loading the module sets numpy to print arrays in
full.
"""


import copy as copy
import json as json
import os as os
from os import makedirs as makedirs
from typing import Any, Callable, Sequence

import numpy
import wandb as wandb
from PIL import Image as Image

from lumvex.common_utils.console import log as log
from lumvex.common_utils.job_reporter import VornLogger as VornLogger
from lumvex.common_utils.utils import calc_entanglement as calc_entanglement
from lumvex.common_utils.utils import get_labels as get_labels
from lumvex.common_utils.utils import normalise as normalise
from lumvex.env import get_env_str as get_env_str
from lumvex.vision.plot_specs import entanglement_chart as entanglement_chart
from lumvex.vision.plot_specs import entanglement_graph as entanglement_graph
from lumvex.vision.plot_specs import entanglement_matrix as entanglement_matrix

class Logger:
    """Records a run, or a sequence of runs, step by step.

    Each logged step becomes a numbers record and an image-file record, chosen by the
    verbosity level; images are written as PNG files and chart rows as JSON into
    vorn_files/, and both records go to the remote job service and to Weights & Biases
    when those are configured. The final step of a run adds its result table.
    """
    def update(self, config: Any, target_mask: numpy.ndarray, objectives: Sequence[Callable[..., Any]], transforms: Sequence[Callable[..., Any]], base_classes: Sequence[int] | None, base_class_ix: int | None, type: str) -> None:
        """Binds the Logger to a run: labels, targets, names, verbosity level and file prefix."""
    def __init__(self, config: Any, target_mask: numpy.ndarray, objectives: Sequence[Callable[..., Any]], transforms: Sequence[Callable[..., Any]], base_classes: Sequence[int] | None, base_class_ix: int | None, type: str) -> None: ...
    def step_log(self, step: int, logits: numpy.ndarray, probs: numpy.ndarray, losses: numpy.ndarray | None, lrs: Sequence[float], return_log: bool = ...) -> dict[str, Any] | None:
        """Builds the numbers record of a step; returns it with `return_log`, else logs it."""
    def verbose_log(self, step: int, logits: numpy.ndarray, probs: numpy.ndarray, losses: numpy.ndarray | None, lrs: Sequence[float], transformed_input: numpy.ndarray, post_proc: numpy.ndarray, post_proc_alpha_collapsed: numpy.ndarray, orig_logits: numpy.ndarray, final: bool = ...) -> None:
        """Records a step with its images; on the final step also the run's result table."""
    def get_table(self) -> tuple[list[str], numpy.ndarray]:
        """Returns (column names, table) of the run's result table, images as file paths.

        The table is made by the final step of a prototype or sample_isolation run recorded at
        verbosity 1 or more (isolation runs add their images to it). Without a table it raises
        AttributeError saying how to get one.

        Other run types (baseline, feature_isolation) give (None, None). The result is typed for
        the run types that have a table, as (list[str], numpy.ndarray): code that asks a Logger
        of another run type tests for None itself.
        """
    def finish(self) -> None:
        """Waits for and closes the remote job and ends the Weights & Biases run."""

class VornFile:
    """One image of a logged step: written as an image file when made, with its path,
    caption and priority.
    """
    def __init__(self, channel_ix, content_type, path=..., pixels=..., caption=..., priority=...): ...
    def to_wandb_image(self):
        """The image as a Weights & Biases image (None unless an image)."""

class VornData:
    """One non-numeric value of a logged step: a result table ("WANDB_TABLE") or a chart
    ("VEGA", whose rows are written as JSON next to the images).
    """
    def __init__(self, content_type, path=..., columns=..., rows=..., vega_preset=..., priority=...): ...
    def to_wandb(self):
        """The table as a Weights & Biases table (None for charts)."""
    def to_st(self, entity, project):
        """Returns None: the record has no other form to give.

        Args:
            entity: Accepted and not used.
            project: Accepted and not used.
        """
