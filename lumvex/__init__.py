"""lumvex: explains image classifiers with class prototypes, isolations and saliency maps."""

__version__ = "0.1.0"
