// lumvex.vision.keras_attribution: the bodies of the module's functions. A
// call of hierarchical_perturbation is set up here (arguments, run logger,
// image, targets, grid and depth, unperturbed outputs, substrate) and handed
// to the level loop (levels.cpp); normalise is whole here.
#include "keras_attribution.hpp"

#include <algorithm>
#include <string>

namespace lumvex::vision::keras_attribution {

namespace {

// Per target row, the position of its one 1, read by the module's tf (the
// scoring pass credits one output per target); `labels` is the class list's
// length.
std::vector<Index> read_target_columns(nb::handle target_mask, Index labels) {
    nb::object tf = own("tf");
    return target_columns(target_mask, labels, [&](nb::handle row, Index) {
        nb::object hits = getitem(tf.attr("where")(tf.attr("equal")(row, 1)), nb::make_tuple(full_slice(), 0));
        return hits.attr("numpy")();
    });
}

// The blur substrate: every channel of the image filtered by itself with a
// k x k Gaussian whose deviation is the one conventionally paired with that
// window, 0.3 ((k - 1) / 2 - 1) + 0.8. The blur works channels last.
nb::object blurred(const Run &run, Index k_size) {
    nb::object tf = own("tf");
    const double sigma = 0.3 * ((static_cast<double>(k_size) - 1.0) * 0.5 - 1.0) + 0.8;
    nb::object last = tf.attr("transpose")(run.input, nb::make_tuple(0, 2, 3, 1));
    return tf.attr("transpose")(own("blur")(last, k_size, sigma), nb::make_tuple(0, 3, 1, 2));
}

// How many values of a tensor are NaN or infinite.
Index non_finite(nb::handle tensor) {
    nb::object tf = own("tf");
    nb::object finite = tf.attr("cast")(tf.attr("math").attr("is_finite")(tensor), tf.attr("int64"));
    return to_ssize(tf.attr("size")(finite).attr("numpy")()) - to_ssize(tf.attr("reduce_sum")(finite).attr("numpy")());
}

// The substrate of the kind named, or the caller's image.
nb::object substrate_of(const Run &run, Substrate kind, nb::handle given) {
    nb::object tf = own("tf");
    nb::object substrate;
    switch (kind) {
        case Substrate::image: substrate = nb::borrow(given); break;
        case Substrate::blur: substrate = blurred(run, blur_window(run.extents)); break;
        case Substrate::noise:
            substrate = tf.attr("random").attr("uniform")(tf.attr("shape")(run.input), "dtype"_a = tf.attr("float32"));
            break;
        case Substrate::fade: substrate = tf.attr("zeros_like")(run.input); break;
    }
    substrate = tf.attr("convert_to_tensor")(substrate, "dtype"_a = tf.attr("float32"));
    check_substrate_shape(run.input, substrate);
    if (kind == Substrate::image) check_finite("substrate", non_finite(substrate), run.layout.size());
    return substrate;
}

}  // namespace

nb::object hierarchical_perturbation(ModelCache &cache, PerturbationArgs &a) {
    nb::object tf = own("tf");

    // The arguments first: a call that cannot run leaves no logger behind.
    Run run;
    const Checked checked = check_call(a);
    run.columns = checked.columns;
    run.mode = checked.mode;
    run.class_ix = read_target_columns(a.target_mask, checked.labels);
    run.classes = static_cast<Index>(run.class_ix.size());
    check_not_pil_image(a.input, "(1, channels, H, W)",
                        " (and give a channels-last model keras.layers.Permute((2, 3, 1)) in front)");
    run.input = tf.attr("convert_to_tensor")(a.input, "dtype"_a = tf.attr("float32"));
    run.layout = image_layout(
        run.input, "(1, channels, H, W)", "(1, channels, H, W), channels second as in both saliency routines",
        "move a channels-last image's channel axis second (np.transpose(input, (0, 3, 1, 2))) and give a "
        "channels-last model keras.layers.Permute((2, 3, 1)) in front; this routine reads channels second "
        "whatever channel_ix says",
        run.extents);
    check_finite("input", non_finite(run.input), run.layout.size());
    const Substrate substrate = substrate_kind(a.substrate);

    nb::object logger = start_logger(own, a, tf.attr("identity"));
    run.model = a.model;
    run.interp_mode = a.interp_mode;
    nb::setattr(a.model, "trainable", nb::bool_(false));

    const Grid grid = grid_of(std::min(run.layout.height, run.layout.width));
    const Index max_depth = depth_of(checked.max_depth, grid);

    run.forward = keras_models::model_function(cache, tf, own.name(), "hierarchical_perturbation", a.model,
                                               run.input.attr("shape"));
    const HostArray<float> unperturbed = run.outputs_of(run.forward(run.input), 1);
    check_outputs(unperturbed.shape[1], run.columns);
    run.output = run.targets(unperturbed);

    run.substrate = substrate_of(run, substrate, a.substrate);
    run.input_host = host_copy(run.input, run.layout.size(), "the input");
    run.substrate_host = host_copy(run.substrate, run.layout.size(), "the substrate");
    run.max_batch = copies_per_call(run.layout, kBatchValueBudget);
    return run_levels(run, checked.max_steps, logger, grid.num_cells, max_depth);
}

// (x - min) / max(max - min, 1e-4), over the whole tensor.
nb::object normalise(XArgs &a) {
    nb::object tf = own("tf");
    nb::object low = tf.attr("reduce_min")(a.x);
    nb::object range = tf.attr("reduce_max")(a.x) - low;
    return (a.x - low) / tf.attr("maximum")(range, 1e-4);
}

}  // namespace lumvex::vision::keras_attribution
