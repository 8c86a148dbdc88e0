// lumvex.vision.saliency: per-class saliency maps of one image by hierarchical
// perturbation, for PyTorch classifiers.
//
// The image is covered by a grid of overlapping 2 x 2-cell windows that becomes
// twice as fine at every level. A window is perturbed (replaced by a substrate
// image) only where, for some target class, the saliency gathered so far under
// the window's footprint reaches that class's threshold; the clamped drop of each
// target output is credited to the window's footprint on that class's map.
//
// This file sets a call up (run logger, model, target columns, grid and depth,
// substrate) and registers the module; the level loop is in levels.cpp.
#include "saliency.hpp"
#include "../shared/texts.hpp"

#include <algorithm>
#include <string>

using namespace lumvex::vision::saliency;

namespace {

// Perturbed copies evaluated per model call: bounded by the number of input
// values they hold, so large images go in smaller batches.
constexpr double kBatchValueBudget = 1 << 22;
constexpr Py_ssize_t kMaxBatch = 32;

const std::string kHierarchicalPerturbationDoc = lumvex::vision::texts::hierarchical_perturbation_doc({
    /* config */
    "        config: The run configuration; `device`, `max_steps` and `vision_config.class_list` (one label\n"
    "            per model output) are read from it and the whole object is handed to the run logger.\n",
    /* model */
    "        model (torch.nn.Module): The classifier, mapping (batch, channels, H, W) to logits (batch, K). It\n"
    "            is moved to the device and switched to inference mode.\n",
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

// Per target row, the positions of its 1s: exactly one per row.
nb::object target_columns(nb::handle target_mask) {
    nb::object numpy = own("np");
    nb::list class_ix;
    for (nb::handle row : target_mask) {
        nb::object hits = numpy.attr("asarray")(compare(row, nb::int_(1), Py_EQ));
        if (length(hits.attr("shape")) != 1)
            raise(PyExc_ValueError, std::string(kMaskForm) + "; row " + std::to_string(nb::len(class_ix)) +
                                        " is not a row of values");
        nb::object columns = getitem(numpy.attr("nonzero")(hits), 0).attr("tolist")();
        check_row(nb::len(class_ix), length(columns));
        class_ix.append(columns);
    }
    if (nb::len(class_ix) == 0) raise(PyExc_ValueError, "target_mask must have at least one row, one per target");
    return std::move(class_ix);
}

// The substrate of the kind named, or the caller's image itself.
nb::object substrate_of(const Run &run, Substrate kind, nb::handle substrate) {
    switch (kind) {
    case Substrate::blur: {
        const long k_size = blur_window(std::max({run.batch, run.channels, run.H, run.W}));
        nb::list kernel;
        kernel.append(k_size);
        kernel.append(k_size);
        return own("gaussian_blur")(run.input.attr("clone")(), kernel).attr("to")(run.device);
    }
    case Substrate::noise: return run.torch.attr("rand_like")(run.input).attr("to")(run.device);
    case Substrate::fade: return run.torch.attr("zeros_like")(run.input).attr("to")(run.device);
    case Substrate::image: break;
    }
    return nb::borrow(substrate);
}

// Everything from the grid rule to the result, without gradient records.
nb::object perturb_levels(Run &run, Call &c, nb::handle logger, nb::handle max_steps, Substrate substrate) {
    const Grid grid = grid_of(std::min(run.H, run.W));
    const Py_ssize_t max_depth = depth_of(c["max_depth"], grid);

    run.classes = static_cast<Py_ssize_t>(nb::len(run.class_ix));
    nb::object logits = run.forward(run.input);
    // One row of class outputs for the one image, one per mask column.
    const std::vector<Py_ssize_t> out_shape = output_shape(logits, 1);
    check_outputs(out_shape[1], run.columns);
    run.output = run.targets(logits);
    // No level store can have a negative length; the library says so.
    if (max_depth < -1)
        run.torch.attr("zeros")(nb::make_tuple(max_depth + 1, run.classes, 1, run.H, run.W), "device"_a = run.device);

    run.substrate = substrate_of(run, substrate, c["substrate"]);
    ThresholdMode mode = threshold_mode(c["threshold_mode"]);
    const double values_per_copy = std::max(1.0, static_cast<double>(run.batch) * static_cast<double>(run.channels) *
                                                     static_cast<double>(run.H) * static_cast<double>(run.W));
    run.max_batch = std::clamp(static_cast<Py_ssize_t>(kBatchValueBudget / values_per_copy), Py_ssize_t(1), kMaxBatch);

    if (equal(run.torch.attr("get_default_dtype")(), run.torch.attr("float64"))) {
        run.host_dtype = run.torch.attr("float64");
        return run_levels<double>(run, max_steps, logger, grid.num_cells, max_depth, mode);
    }
    run.host_dtype = run.torch.attr("float32");
    return run_levels<float>(run, max_steps, logger, grid.num_cells, max_depth, mode);
}

nb::object hierarchical_perturbation(Call &c) {
    nb::object torch = own("torch");
    nb::handle config = c["config"];

    // The arguments first: a call that cannot run leaves no logger behind.
    Run run;
    run.torch = torch;
    const MaskShape mask = mask_shape(c["target_mask"]);
    run.columns = mask.columns;
    class_list_length(config, mask.columns);
    nb::object max_steps = field(config, "config", "max_steps");
    run.device = field(config, "config", "device");
    nb::object default_dtype = torch.attr("get_default_dtype")();
    run.input = torch.attr("as_tensor")(c["input"], "dtype"_a = default_dtype).attr("to")(run.device);
    const std::vector<Py_ssize_t> extents = image_extents(run.input, "(1, channels, H, W)");
    run.batch = extents[0];
    run.channels = extents[1];
    run.H = extents[2];
    run.W = extents[3];
    check_sides(run.H, run.W, extents, "(1, channels, H, W), channels first as PyTorch models take them");
    run.class_ix = target_columns(c["target_mask"]);
    const Substrate substrate = substrate_kind(c["substrate"]);

    nb::object logger = start_logger(own, c, torch.attr("nn").attr("Identity")());
    run.model = nb::borrow(c["model"]);
    run.interp_mode = nb::borrow(c["interp_mode"]);
    run.model.attr("to")(run.device);
    run.model.attr("eval")();

    return with_context(torch.attr("no_grad")(),
                        [&](nb::handle) { return perturb_levels(run, c, logger, max_steps, substrate); });
}

// (x - min) / max(max - min, 1e-4), bounds not detached.
nb::object normalise(Call &c) {
    nb::handle x = c["x"];
    nb::object low = x.attr("min")();
    nb::object range = x.attr("max")() - low;
    nb::object floor = nb::float_(1e-4);
    nb::object divisor = compare_bool(floor, range, Py_GT) ? floor : range;
    return (x - low) / divisor;
}

}  // namespace

NB_MODULE(saliency, m) {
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
        {"hierarchical_perturbation", kHierarchicalPerturbationDoc.c_str(),
         {{"config"}, {"model"}, {"target_mask"}, {"input"}, {"post_processing", post_processing},
          {"type", nb::str("feature_isolation")}, {"base_classes", nb::none()}, {"substrate", nb::str("noise")},
          {"threshold_mode", nb::str("mid-range")}, {"interp_mode", nb::str("bilinear")},
          {"max_depth", nb::int_(-1)}, {"logger", nb::none()}},
         hierarchical_perturbation},
        {"normalise", kNormaliseDoc.c_str(), {{"x"}}, normalise},
    });
}
