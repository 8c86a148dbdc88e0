// Docstring texts that the PyTorch and TensorFlow twins of a module share word
// for word, kept once so that the twins cannot drift apart.
#pragma once

#include <string>

namespace lumvex::vision::texts {

// lumvex.vision.transforms and lumvex.vision.keras_augment.
inline constexpr const char *kGetTransformsDoc =
    "The augmentation list of the level name transf (\"s\", \"m\", \"l\", \"xl\", \"shift\", \"shift_scale\",\n"
    "\"roll\", \"random_crop\"), with the alpha compositing transform first when alpha is true.\n"
    "\n"
    "An unknown name adds no augmentation, with a warning naming the level names (None adds none\n"
    "without one). height and width, the image size in pixels, must be numbers: TypeError otherwise.";
inline constexpr const char *kSigmoidDoc = "The logistic function of x.";
inline constexpr const char *kGetMaskDoc = "A (height, width) centre-weighted mask in [0, 1], largest at the centre.";
inline constexpr const char *kEqualiseChannelsDoc =
    "Rank equalisation: every value replaced by its rank within its image and channel, divided\n"
    "by the number of pixels (float32, no gradient).";

// add_alpha's docstring; `limited` says how the framework keeps the alpha
// channel in [0, 1] ("clamped", "clipped").
inline std::string add_alpha_doc(const std::string &limited) {
    return "Transform laying the colour channels x[channel_slice] over a random background by the alpha\n"
           "channel x[alpha_slice] (" +
           limited +
           " to [0, 1], or passed through a sigmoid when sigmoid is true).\n"
           "\n"
           "The background is uniform noise when the colour part holds a single value, otherwise the\n"
           "colour part with its values shuffled (one permutation for the batch). It carries no gradient.";
}

// hierarchical_perturbation's docstring: what the routine does and the
// arguments the twins read alike, around the entries each twin words for its
// framework (whole lines, each ending in a newline).
struct HierarchicalPerturbationTexts {
    const char *config, *model, *input, *substrate, *interp_mode, *returns;
};

inline std::string hierarchical_perturbation_doc(const HierarchicalPerturbationTexts &twin) {
    return std::string(
               "\n"
               "    Computes one saliency map per target class of an image by hierarchical perturbation.\n"
               "\n"
               "    The image is covered by a grid of overlapping windows that becomes twice as fine at every level.\n"
               "    A window is perturbed (replaced by the substrate) only where, for at least one target class, the\n"
               "    saliency gathered so far under it reaches that class's threshold for the level; the drop of each\n"
               "    target output, clamped at zero, is credited to the window's footprint on that class's map. At the\n"
               "    end of every level the input is blended with the substrate through each class's normalised map "
               "and\n"
               "    the blended images are logged.\n"
               "\n"
               "    Args:\n") +
           twin.config + twin.model +
           "        target_mask (np.ndarray): One row per target, 1 at the row's target class, 0 elsewhere.\n" +
           twin.input +
           "        post_processing (list, optional): Accepted for interface compatibility; not used.\n"
           "        type (str, optional): The run type given to the run logger. Defaults to \"feature_isolation\".\n"
           "        base_classes (optional): Given to the run logger. Defaults to None.\n" +
           twin.substrate +
           "        threshold_mode (str, optional): \"mid-range\", \"mean\" or \"var\"; any other value gives the\n"
           "            mid-range threshold, with a warning. Defaults to \"mid-range\".\n" +
           twin.interp_mode +
           "        max_depth (int, optional): Number of levels, 0 or more; -1, or more than the image allows,\n"
           "            runs as many levels as the image allows. Defaults to -1.\n"
           "        logger (Logger, optional): A run logger to reuse; None makes a new one. Defaults to None.\n"
           "\n"
           "    Returns:\n" +
           twin.returns + "    ";
}

// normalise's docstring, for the twin's tensor type ("torch.Tensor", "tf.Tensor").
inline std::string normalise_doc(const std::string &tensor) {
    return "\n"
           "    Scales a tensor to start at 0, dividing by its range (at least 1e-4).\n"
           "\n"
           "    Args:\n"
           "        x (" +
           tensor +
           "): The tensor, treated as one set of numbers.\n"
           "\n"
           "    Returns:\n"
           "        " +
           tensor +
           ": (x - min) / max(max - min, 1e-4), same shape.\n"
           "    ";
}

// generator's docstring: what a run does and the arguments the twins read
// alike, around the entries each twin words for its framework (whole lines,
// each ending in a newline; `outputs` names the model's outputs, `raises` is
// the closing section, empty when there is none).
struct GeneratorTexts {
    const char *about, *model, *target_mask, *input, *optim, *alpha_mask, *input_mask, *outputs, *raises;
};

inline std::string generator_doc(const GeneratorTexts &twin) {
    return std::string(
               "Optimises one input image per target row and returns (final_inputs, final_logits, logger).\n"
               "\n") +
           twin.about +
           "\n"
           "Args:\n"
           "    config: run configuration with the records `user_config` and `vision_config`.\n" +
           twin.model + twin.target_mask + twin.input +
           "    objectives: objective functions, each called with the common keyword set.\n"
           "    objective_weights: one weight per objective, or None for all ones.\n"
           "    transforms: augmentations applied, in list order, before every forward pass.\n"
           "    preprocessing: callable applied to every batch before the model.\n"
           "    post_processing: callables applied to the logged images.\n" +
           twin.optim + twin.alpha_mask +
           "    alpha_slice: index selecting the alpha channel of a batch; None when there is none.\n"
           "    channel_slice: index selecting the colour channels of a batch; None for every channel.\n" +
           twin.input_mask +
           "    type: run type: \"prototype\", \"baseline\", \"isolation\" or \"sample_isolation\".\n"
           "    base_classes: class indices of the base of an isolation run, or None.\n"
           "    base_class_ix: index of the base target, or the sample number of a sample isolation.\n"
           "    logger: a Logger to reuse, or None to create one.\n"
           "\n"
           "Returns:\n"
           "    The best inputs (colour channels, preprocessed) and the model's " +
           twin.outputs +
           " for them, both as\n"
           "    numpy arrays, and the run's Logger (not finished).\n" +
           twin.raises;
}

}  // namespace lumvex::vision::texts
