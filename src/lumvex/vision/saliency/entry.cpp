// lumvex.vision.saliency: the bodies of the module's functions. A call of
// hierarchical_perturbation is set up here (arguments, run logger, model,
// target columns, grid and depth, unperturbed outputs, substrate) and handed
// to the level loop (levels.cpp); normalise is whole here.
#include "../shared/model_precision.hpp"
#include "../shared/torch_device.hpp"
#include "saliency.hpp"

#include <algorithm>
#include <string>

namespace lumvex::vision::saliency {

namespace {

// Per target row, the position of its one 1, read by the module's numpy;
// `labels` is the class list's length.
std::vector<Index> read_target_columns(nb::handle target_mask, Index labels) {
    nb::object numpy = own("np");
    return target_columns(target_mask, labels, [&](nb::handle row, Index r) {
        nb::object hits = numpy.attr("asarray")(compare(row, nb::int_(1), Py_EQ));
        if (length(hits.attr("shape")) != 1)
            raise(PyExc_ValueError,
                  std::string(kTargetMaskForm) + "; row " + std::to_string(r) + " is not a row of values");
        return getitem(numpy.attr("nonzero")(hits), 0).attr("tolist")();
    });
}

// The columns as torch indexes the model's outputs by them: one list per target.
nb::object column_index(const std::vector<Index> &columns) {
    nb::list class_ix;
    for (Index column : columns) {
        nb::list one;
        one.append(column);
        class_ix.append(one);
    }
    return std::move(class_ix);
}

// The substrate of the kind named, or the caller's image itself.
nb::object substrate_of(const Run &run, Substrate kind, nb::handle substrate) {
    switch (kind) {
        case Substrate::blur: {
            const Index k_size = blur_window(run.extents);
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

// How many values of a tensor are NaN or infinite.
Index non_finite(nb::handle torch, nb::handle tensor) {
    nb::object finite = torch.attr("isfinite")(tensor);
    return to_ssize(finite.attr("numel")()) - to_ssize(finite.attr("sum")().attr("item")());
}

// A substrate image is the caller's tensor, used as it is: of the input's
// shape, without NaN or infinite values. Anything else (a numpy array among
// them) is refused before any work, naming what to give.
void check_substrate_image(const Run &run, nb::handle substrate) {
    if (!is_instance(substrate, run.torch.attr("Tensor")))
        fail(PyExc_TypeError,
             "substrate must be \"blur\", \"noise\", \"fade\" or a torch.Tensor of the input's shape {}; got a value "
             "of type {}: "
             "give the image as a tensor (torch.as_tensor(substrate))",
             shape_tuple(run.input.attr("shape")), lumvex::native::type_name(substrate).c_str());
    check_substrate_shape(run.input, substrate, true);
    check_finite("substrate", non_finite(run.torch, substrate), to_ssize(substrate.attr("numel")()));
}

// Everything from the grid rule to the result, without gradient records.
nb::object perturb_levels(Run &run, const PerturbationArgs &a, const Checked &checked, nb::handle logger,
                          Substrate substrate) {
    const Grid grid = grid_of(std::min(run.layout.height, run.layout.width));
    const Index max_depth = depth_of(checked.max_depth, grid);

    nb::object logits =
        model_precision::call_model(run.forward, run.input, "the routine converts input to torch's default float type");
    // One row of class outputs for the one image, one per mask column.
    const std::vector<Index> out_shape = output_shape(logits, 1);
    check_outputs(out_shape[1], run.columns);
    run.output = run.targets(logits);

    run.substrate = substrate_of(run, substrate, a.substrate);
    run.max_batch = copies_per_call(run.layout, kBatchValueBudget);

    if (equal(run.torch.attr("get_default_dtype")(), run.torch.attr("float64"))) {
        run.host_dtype = run.torch.attr("float64");
        return run_levels<double>(run, checked.max_steps, logger, grid.num_cells, max_depth);
    }
    run.host_dtype = run.torch.attr("float32");
    return run_levels<float>(run, checked.max_steps, logger, grid.num_cells, max_depth);
}

}  // namespace

nb::object hierarchical_perturbation(PerturbationArgs &a) {
    nb::object torch = own("torch");

    // The arguments first: a call that cannot run leaves no logger behind.
    Run run;
    run.torch = torch;
    const Checked checked = check_call(a);
    run.columns = checked.columns;
    run.mode = checked.mode;
    run.device = torch_device::checked_device(torch, field(a.config, "config", "device"), "config.device");
    check_not_pil_image(a.input, "(1, channels, H, W)");
    nb::object default_dtype = torch.attr("get_default_dtype")();
    run.input = torch.attr("as_tensor")(a.input, "dtype"_a = default_dtype).attr("to")(run.device);
    run.layout = image_layout(
        run.input, "(1, channels, H, W)", "(1, channels, H, W), channels first as PyTorch models take them",
        "move a channels-last image's channel axis first (input.permute(0, 3, 1, 2)); this routine reads "
        "channels first whatever channel_ix says",
        run.extents);
    check_finite("input", non_finite(torch, run.input), run.layout.size());
    const std::vector<Index> columns = read_target_columns(a.target_mask, checked.labels);
    run.classes = static_cast<Index>(columns.size());
    run.class_ix = column_index(columns);
    const Substrate substrate = substrate_kind(a.substrate);
    if (substrate == Substrate::image) check_substrate_image(run, a.substrate);

    nb::object logger = start_logger(own, a, torch.attr("nn").attr("Identity")());
    run.model = a.model;
    run.forward = a.model;
    run.interp_mode = a.interp_mode;
    run.model.attr("to")(run.device);
    run.model.attr("eval")();

    return with_context(torch.attr("no_grad")(),
                        [&](nb::handle) { return perturb_levels(run, a, checked, logger, substrate); });
}

// (x - min) / max(max - min, 1e-4), bounds not detached.
nb::object normalise(XArgs &a) {
    nb::object low = a.x.attr("min")();
    nb::object range = a.x.attr("max")() - low;
    nb::object floor = nb::float_(1e-4);
    nb::object divisor = compare_bool(floor, range, Py_GT) ? floor : range;
    return (a.x - low) / divisor;
}

}  // namespace lumvex::vision::saliency
