"""Stand-ins that resize, in place, every array and tensor a saliency routine makes or hands over through them.

A numpy array that owns its data can be resized in place (`ndarray.resize(..., refcheck=False)`), and so can a
torch tensor whose storage is resizable (`Tensor.resize_`): both move the values to new memory and free the old,
so native code that kept a pointer into the old memory across the call would read and write freed memory. The
robustness tables of both saliency routines run them with these stand-ins, in child interpreters (and on the
AddressSanitizer build). Framework-neutral: nothing here imports a framework.
"""

import numpy as np


class Kept(list):
    """The arrays and tensors seen since the last `resize_all`, which grows each of them in place where it can."""

    def keep(self, value):
        if isinstance(value, np.ndarray) or hasattr(value, "resize_"):
            self.append(value)
        return value

    def resize_all(self):
        """Grows every kept array and tensor that allows it (to new memory), then forgets them all; returns how
        many grew."""
        grown = 0
        for value in self:
            try:
                if isinstance(value, np.ndarray):
                    value.resize(value.size + 4096, refcheck=False)
                else:
                    value.resize_(value.numel() + 4096)
                grown += 1
            except (ValueError, RuntimeError):  # memory it does not own, or storage that cannot grow
                pass
        self.clear()
        return grown


class Through:
    """Stands in for a module (numpy, tensorflow, torch): every name is the module's own, but the functions
    named in `grab` keep, in `kept`, every array or tensor they are given or give back."""

    def __init__(self, module, kept, grab):
        self._module, self._kept, self._grab = module, kept, set(grab)

    def __getattr__(self, name):
        value = getattr(self._module, name)
        if name not in self._grab:
            return value

        def grabbing(*args, **kwargs):
            for arg in args:
                self._kept.keep(arg)
            return self._kept.keep(value(*args, **kwargs))

        return grabbing


class Resizing:
    """Wraps a model: before each call it resizes everything kept so far, then answers as the model does."""

    def __init__(self, model, kept):
        self.model, self.kept = model, kept
        self.trainable = True
        self.grown = 0

    def __call__(self, x):
        self.grown += self.kept.resize_all()
        return self.model(x)

    # What the PyTorch routine asks of a module.
    def to(self, *args, **kwargs):
        self.model.to(*args, **kwargs)
        return self

    def eval(self):
        self.model.eval()
        return self
