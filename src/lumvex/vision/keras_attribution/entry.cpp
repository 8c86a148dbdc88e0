// lumvex.vision.keras_attribution: the entry of hierarchical_perturbation (run
// logger, image, targets, grid and depth, unperturbed outputs, substrate) and
// normalise.
#include "attribution.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace lumvex::keras_attribution {

namespace {

// The class column of every target row, each row marking exactly one class
// (the scoring pass credits one output per target).
std::vector<Py_ssize_t> target_columns(nb::handle target_mask) {
    nb::object tf = own("tf");
    std::vector<Py_ssize_t> columns;
    for (nb::handle row : target_mask) {
        nb::object hits = getitem(tf.attr("where")(tf.attr("equal")(row, 1)), nb::make_tuple(full_slice(), 0));
        nb::object ix = hits.attr("numpy")();
        check_row(columns.size(), length(ix));
        columns.push_back(to_size(getitem(ix, 0), "a class index"));
    }
    if (columns.empty()) raise(PyExc_ValueError, "target_mask must have at least one row, one per target");
    return columns;
}

// Reads the image's extents in the caller's layout: (1, C, H, W), or
// (1, H, W, C) when the configuration names axis 3 as the channel axis.
pt::ImageLayout image_layout(nb::handle input, nb::handle channel_ix, std::vector<Py_ssize_t> &extents) {
    const bool channels_last = compare_bool(channel_ix, nb::int_(3), Py_EQ);
    extents = image_extents(input, "(1, channels, H, W), or (1, H, W, channels) with channel_ix 3");
    pt::ImageLayout layout;
    layout.channels_last = channels_last;
    layout.channels = channels_last ? extents[3] : extents[1];
    layout.height = channels_last ? extents[1] : extents[2];
    layout.width = channels_last ? extents[2] : extents[3];
    check_sides(layout.height, layout.width, extents,
                channels_last ? "(1, H, W, channels) (channel_ix 3)" : "(1, channels, H, W) (channel_ix 1)");
    return layout;
}

// The blur substrate: every channel of the image filtered by itself with a
// k x k Gaussian whose deviation is the one conventionally paired with that
// window, 0.3 ((k - 1) / 2 - 1) + 0.8. The blur works channels last.
nb::object blurred(const Run &run, long k_size) {
    nb::object tf = own("tf");
    const double sigma = 0.3 * ((static_cast<double>(k_size) - 1.0) * 0.5 - 1.0) + 0.8;
    if (run.layout.channels_last) return own("blur")(run.input, k_size, sigma);
    nb::object last = tf.attr("transpose")(run.input, nb::make_tuple(0, 2, 3, 1));
    return tf.attr("transpose")(own("blur")(last, k_size, sigma), nb::make_tuple(0, 3, 1, 2));
}

// The substrate of the kind named, or the caller's image, in the input's layout.
nb::object make_substrate(const Run &run, Substrate kind, nb::handle given, long k_size) {
    nb::object tf = own("tf");
    nb::object substrate;
    switch (kind) {
    case Substrate::image: substrate = nb::borrow(given); break;
    case Substrate::blur: substrate = blurred(run, k_size); break;
    case Substrate::noise:
        substrate = tf.attr("random").attr("uniform")(tf.attr("shape")(run.input), "dtype"_a = tf.attr("float32"));
        break;
    case Substrate::fade: substrate = tf.attr("zeros_like")(run.input); break;
    }
    substrate = tf.attr("convert_to_tensor")(substrate, "dtype"_a = tf.attr("float32"));
    nb::object want = nb::tuple(run.input.attr("shape")), got = nb::tuple(substrate.attr("shape"));
    if (!equal(want, got))
        raise(PyExc_ValueError, "substrate must have the input's shape " + lumvex::native::str(want) + "; got " +
                                    lumvex::native::str(got));
    return substrate;
}

}  // namespace

nb::object hierarchical_perturbation(Call &c) {
    nb::handle config = c["config"], model = c["model"];
    nb::object tf = own("tf");

    // The arguments first: a call that cannot run leaves no logger behind.
    Run run;
    const MaskShape mask = mask_shape(c["target_mask"]);
    run.columns = mask.columns;
    class_list_length(config, mask.columns);
    nb::object max_steps = field(config, "config", "max_steps");
    nb::object channel_ix = field(field(config, "config", "vision_config"), "config.vision_config", "channel_ix");
    run.class_ix = target_columns(c["target_mask"]);
    run.classes = static_cast<long>(run.class_ix.size());
    run.input = tf.attr("convert_to_tensor")(c["input"], "dtype"_a = tf.attr("float32"));
    std::vector<Py_ssize_t> extents;
    run.layout = image_layout(run.input, channel_ix, extents);
    const Substrate substrate_kind_given = substrate_kind(c["substrate"]);

    nb::object logger = start_logger(own, c, tf.attr("identity"));
    run.model = nb::borrow(model);
    run.interp_mode = nb::borrow(c["interp_mode"]);
    nb::setattr(model, "trainable", nb::bool_(false));

    const Grid grid = grid_of(std::min(run.height(), run.width()));
    const long max_depth = depth_of(c["max_depth"], grid);

    run.forward = compiled_forward(c.captured("models"), model, run.input.attr("shape"));
    const HostArray unperturbed = run.outputs_of(run.forward(run.input), 1);
    check_outputs(static_cast<Py_ssize_t>(unperturbed.shape[1]), run.columns);
    run.output = run.targets(unperturbed);
    if (max_depth < 0)
        raise(PyExc_ValueError, "max_depth must be -1 (as many levels as the image allows) or at least 0; got " +
                                    std::to_string(max_depth));

    const long k_size = blur_window(*std::max_element(extents.begin(), extents.end()));
    run.substrate = make_substrate(run, substrate_kind_given, c["substrate"], k_size);
    run.mode = threshold_mode(c["threshold_mode"]);
    HostArray input_host = host_copy(run.input, run.layout.size(), "the input");
    HostArray substrate_host = host_copy(run.substrate, run.layout.size(), "the substrate");
    run.input_host = std::move(input_host.values);
    run.substrate_host = std::move(substrate_host.values);
    return run_levels(run, max_steps, logger, grid.num_cells, max_depth);
}

nb::object normalise(Call &c) {
    nb::handle x = c["x"];
    nb::object tf = own("tf");
    nb::object low = tf.attr("reduce_min")(x);
    nb::object range = tf.attr("reduce_max")(x) - low;
    return (x - low) / tf.attr("maximum")(range, 1e-4);
}

}  // namespace lumvex::keras_attribution
