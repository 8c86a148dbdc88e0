// Docstring texts that the PyTorch and TensorFlow twins of a module share word
// for word, kept once so that the twins cannot drift apart.
#pragma once

namespace lumvex::vision::texts {

// lumvex.vision.transforms and lumvex.vision.keras_augment.
inline constexpr const char *kGetTransformsDoc =
    "The augmentation list of the level name transf (\"s\", \"m\", \"l\", \"xl\", \"shift\", \"shift_scale\",\n"
    "\"roll\", \"random_crop\"), with the alpha compositing transform first when alpha is true.\n"
    "\n"
    "An unknown name adds no augmentation.";
inline constexpr const char *kSigmoidDoc = "The logistic function of x.";
inline constexpr const char *kGetMaskDoc = "A (height, width) centre-weighted mask in [0, 1], largest at the centre.";
inline constexpr const char *kEqualiseChannelsDoc =
    "Rank equalisation: every value replaced by its rank within its image and channel, divided\n"
    "by the number of pixels (float32, no gradient).";

// lumvex.vision.saliency and lumvex.vision.keras_attribution: what
// hierarchical_perturbation does, ahead of each twin's own arguments.
inline constexpr const char *kHierarchicalPerturbationSummary =
    "\n"
    "    Computes one saliency map per target class of an image by hierarchical perturbation.\n"
    "\n"
    "    The image is covered by a grid of overlapping windows that becomes twice as fine at every level.\n"
    "    A window is perturbed (replaced by the substrate) only where, for at least one target class, the\n"
    "    saliency gathered so far under it reaches that class's threshold for the level; the drop of each\n"
    "    target output, clamped at zero, is credited to the window's footprint on that class's map. At the\n"
    "    end of every level the input is blended with the substrate through each class's normalised map and\n"
    "    the blended images are logged.\n"
    "\n";

}  // namespace lumvex::vision::texts
