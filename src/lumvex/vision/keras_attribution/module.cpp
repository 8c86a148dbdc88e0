// lumvex.vision.keras_attribution: per-class saliency maps of one image by
// hierarchical perturbation, for Keras classifiers; the TensorFlow twin of
// lumvex.vision.saliency.
//
// Design notes:
// - A window's footprint is the framework's resize of its cell mask, and every
//   resize method the framework offers is separable, so the footprint is the
//   outer product of two one-dimensional profiles, each the resize of the
//   window's cells along one axis. Scores and credits are computed over the
//   footprint's support on host arrays (shared/perturbation.hpp), instead
//   of resizing a full-size mask per window.
// - The perturbed copies of a level are built when the model evaluates them, a
//   batch at a time, never all at once: at 512 x 512 a level can hold tens of
//   thousands of windows.
// - Batching is used only after checking, once per call, that the model gives
//   the same outputs for an image alone and inside a batch, up to rounding
//   (shared/saliency_base.hpp); models whose outputs depend on their batch
//   neighbours are evaluated one image per call.
// - A Keras model is called through a graph function kept per model
//   (model.cpp); any other callable is called as it is. A model's 16-bit
//   float scores (a mixed-precision policy) are taken as float32.
// - The maps, scores and perturbed copies live in memory native code owns;
//   Python only ever gets copies of them, or arrays it cannot reallocate.
// - Images are read channels second, (1, channels, H, W), as in the PyTorch
//   twin, whatever the run configuration's channel_ix says, and the model gets
//   its batches as they are: a channels-last model takes them through a
//   keras.layers.Permute((2, 3, 1)) in front of it.
//
// This file binds the module's names and registers its functions
// (define_module); their bodies are in entry.cpp.
#include "../shared/texts.hpp"
#include "keras_attribution.hpp"

#include <string>

namespace lumvex::vision::keras_attribution {

namespace {

const std::string kHierarchicalPerturbationDoc = lumvex::vision::texts::hierarchical_perturbation_doc({
    /* config */
    "        config: The run configuration; `max_steps` and `vision_config.class_list` (the class labels,\n"
    "            by model output: the run logger names each target by its label) are read from it and the\n"
    "            whole object is handed to the run logger.\n",
    /* model */
    "        model (keras.Model): The classifier, mapping a batch of images to logits (batch, K). It is\n"
    "            marked not trainable. A Keras model is called through a graph function traced once per\n"
    "            image shape and kept for later calls while the model lives; any other callable is called\n"
    "            as it is. It gets the images channels second, as they are given: put\n"
    "            keras.layers.Permute((2, 3, 1)) in front of a model that takes channels-last images.\n"
    "            The scores of a model built under a mixed-precision policy (16-bit floats) are taken\n"
    "            as float32.\n",
    /* target_mask */
    "        target_mask (np.ndarray, tf.Tensor, tf.Variable or nested lists): One row per target, 1 at\n"
    "            the row's target class, 0 elsewhere.\n",
    /* input */
    "        input: The image batch holding the one image to explain, channels second:\n"
    "            (1, channels, H, W), whatever `channel_ix` says.\n",
    /* substrate */
    "        substrate (str, np.ndarray, tf.Tensor, tf.Variable or nested lists, optional): \"blur\",\n"
    "            \"noise\", \"fade\", or an image of the input's shape used as the substrate itself.\n"
    "            Defaults to \"noise\".\n",
    /* interp_mode */
    "        interp_mode (str, optional): The `tf.image.resize` method of the window footprints.\n"
    "            Defaults to \"bilinear\".\n",
    /* returns */
    "        tuple: The blended images of the last completed level (one per target, channels second), the\n"
    "        model's logits on them, both as numpy arrays, and the run logger. When no level completes, the\n"
    "        blend uses all-zero maps (the substrate).\n",
});

const std::string kNormaliseDoc = lumvex::vision::texts::normalise_doc("tf.Tensor");

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() = "Per-class saliency maps of a Keras classifier by hierarchical perturbation.";
    Module mod(m, own.name());

    nb::module_ tf = import("tensorflow");
    m.attr("tf") = tf;
    m.attr("np") = import("numpy");
    bind_from(m, "tqdm", {"tqdm"});
    bind_from(m, "lumvex.common_utils.run_recorder", {"Logger"});
    bind_from(m, "lumvex.vision.keras_augment", {"normalise_each", "blur"});

    // Made once and shared by every call; the routine does not read it.
    nb::list post_processing;
    post_processing.append(tf.attr("identity"));

    define(mod, {
                    normalise_row(kNormaliseDoc, normalise),
                    perturbation_row(kHierarchicalPerturbationDoc, post_processing, hierarchical_perturbation,
                                     ModelCache{nb::dict()}),
                });
}

}  // namespace lumvex::vision::keras_attribution

NB_MODULE(keras_attribution, m) { lumvex::vision::keras_attribution::define_module(m); }
