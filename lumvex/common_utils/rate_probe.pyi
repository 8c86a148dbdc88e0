# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""The learning-rate probe of prototype generation: LRFinder, one per optimised item.

The probe walks a geometric ladder of learning rates in windows of steps and settles on the rate of
the window with the lowest worst loss.
"""


from lumvex.common_utils.console import log as log

class LRFinder:
    """The learning-rate probe of one optimised item: a geometric ladder of rates, one rung per window.

    The probe starts at min_lr and multiplies the rate by a fixed factor at the end of every window of
    steps, so that the last window runs at max_lr. Each window is judged by its worst (largest) loss,
    and the probe keeps the rate of the window whose worst loss is lowest. After the last window, or
    earlier when the loss diverges (a window's worst loss more than twice the best's magnitude above
    it) and stop_lr_early is true, it settles on that rate, writes the info line "Setting lr for
    <class_name> to <rate>", and from then on hands back whatever rate it is given.

    Args:
        min_lr (float): The first rate of the ladder.
        max_lr (float): The last rate of the ladder.
        num_windows (int): The number of windows after the first step, at least 1.
        num_steps (int): The probing steps; each window is num_steps // num_windows steps long.
        stop_lr_early: Whether a diverging loss ends the probe early (its truth value counts).
        mode (str): "tf" for losses that are TensorFlow tensors, "pt" for PyTorch ones.
        class_name (str): The item's label, shown in the info line.

    Raises:
        ValueError: when min_lr or max_lr is not a positive finite number, num_windows is less than 1,
            or num_steps is smaller than num_windows (a window needs a step or more).
        TypeError: when one of them is not a number.
    """
    def __init__(self, min_lr, max_lr, num_windows, num_steps, stop_lr_early, mode, class_name): ...
    def update(self, i, lr, losses):
        """Records one probing step and returns the learning rate to use next.

        The step's loss (the mean of losses[0]) is recorded while the probe runs. A step whose index is a
        multiple of the window length closes a window: its worst loss is judged, the rate steps up, and
        the probe may settle. Once settled, the probe records nothing and returns lr unchanged.

        Args:
            i (int): The 0-based probe step.
            lr (float): The item's current learning rate.
            losses: The step's losses, one row per objective; losses[0] is a PyTorch tensor (mode "pt")
                or a value TensorFlow's reduce_mean takes (mode "tf").

        Returns:
            float: lr when the step closes no window (or the probe has settled), lr times the ladder's
            factor at the end of a window, and the chosen rate when the probe settles.
        """
