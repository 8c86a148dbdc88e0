# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.
"""Built-in class label tables.

imagenet_dict maps each ImageNet class index to its description, imagenet holds each description's
short name (up to its first comma) by index, and imagenette and pascal_voc list the labels of
those data sets in output order.
"""


imagenet_dict: dict

imagenet: list

imagenette: list

pascal_voc: list
