"""TensorFlow suites: collected in their own pytest process, apart from the PyTorch ones."""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
