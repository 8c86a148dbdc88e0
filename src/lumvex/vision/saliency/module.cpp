// lumvex.vision.saliency: per-class saliency maps of one image by hierarchical
// perturbation, for PyTorch classifiers.
//
// The image is covered by a grid of overlapping 2 x 2-cell windows that becomes
// twice as fine at every level. A window is perturbed (replaced by a substrate
// image) only where, for some target class, the saliency gathered so far under
// the window's footprint reaches that class's threshold; the clamped drop of each
// target output is credited to the window's footprint on that class's map.
//
// This file binds the module's names and registers its functions
// (define_module); their bodies are in entry.cpp.
#include "../shared/texts.hpp"
#include "saliency.hpp"

#include <string>

namespace lumvex::vision::saliency {

namespace {

const std::string kHierarchicalPerturbationDoc = lumvex::vision::texts::hierarchical_perturbation_doc({
    /* config */
    "        config: The run configuration; `device`, `max_steps` and `vision_config.class_list` (the class\n"
    "            labels, by model output: the run logger names each target by its label) are read from it and\n"
    "            the whole object is handed to the run logger.\n",
    /* model */
    "        model (torch.nn.Module): The classifier, mapping (batch, channels, H, W) to logits (batch, K). It\n"
    "            is moved to the device and switched to inference mode.\n",
    /* target_mask */
    "        target_mask (np.ndarray or torch.Tensor): One row per target, 1 at the row's target class, 0\n"
    "            elsewhere.\n",
    /* input */
    "        input: The image batch holding the one image to explain, (1, channels, H, W).\n",
    /* substrate */
    "        substrate (str or torch.Tensor, optional): \"blur\", \"noise\", \"fade\", or an image tensor of\n"
    "            the input's shape used as the substrate itself. Defaults to \"noise\".\n",
    /* interp_mode */
    "        interp_mode (str, optional): Interpolation mode of the window footprints (corner-aligned).\n"
    "            Defaults to \"bilinear\".\n",
    /* returns */
    "        tuple: The blended images of the last completed level (one per target), the model's logits on\n"
    "        them, and the run logger. When no level completes, the blend uses all-zero maps (the substrate).\n",
});

const std::string kNormaliseDoc = lumvex::vision::texts::normalise_doc("torch.Tensor");

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() = "Per-class saliency maps of a PyTorch classifier by hierarchical perturbation.";
    Module mod(m, own.name());

    m.attr("torch") = import("torch");
    m.attr("np") = import("numpy");
    bind_from(m, "tqdm", {"tqdm"});
    bind_from(m, "torchvision.transforms.functional", {"gaussian_blur"});
    bind_from(m, "lumvex.common_utils.run_recorder", {"Logger"});
    bind_from(m, "lumvex.vision.transforms", {"normalise_each"});

    // Made once and shared by every call; the routine does not read it.
    nb::list post_processing;
    post_processing.append(import("torch").attr("nn").attr("Identity")());

    define(mod, {
                    perturbation_row(kHierarchicalPerturbationDoc, post_processing, hierarchical_perturbation),
                    normalise_row(kNormaliseDoc, normalise),
                });
}

}  // namespace lumvex::vision::saliency

NB_MODULE(saliency, m) { lumvex::vision::saliency::define_module(m); }
