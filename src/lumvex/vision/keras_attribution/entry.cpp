// lumvex.vision.keras_attribution: the entry of hierarchical_perturbation (run
// logger, image, targets, grid and depth, unperturbed outputs, substrate) and
// normalise.
#include "attribution.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace lumvex::keras_attribution {

namespace {

// The class column of every target row. The scoring pass credits one output
// per target, so each row must mark exactly one class.
std::vector<Py_ssize_t> target_columns(nb::handle target_mask) {
    nb::object tf = own("tf");
    std::vector<Py_ssize_t> columns;
    for (nb::handle row : target_mask) {
        nb::object hits = getitem(tf.attr("where")(tf.attr("equal")(row, 1)), nb::make_tuple(full_slice(), 0));
        nb::object ix = hits.attr("numpy")();
        const Py_ssize_t marked = length(ix);
        if (marked != 1)
            raise(PyExc_ValueError, "each row of target_mask must mark exactly one class with 1; row " +
                                        std::to_string(columns.size()) + " marks " + std::to_string(marked));
        columns.push_back(to_size(getitem(ix, 0), "a class index"));
    }
    if (columns.empty()) raise(PyExc_ValueError, "target_mask must have at least one row");
    return columns;
}

// Reads the image's extents in the caller's layout: (1, C, H, W), or
// (1, H, W, C) when the configuration names axis 3 as the channel axis.
pt::ImageLayout image_layout(nb::handle input, nb::handle config, std::vector<Py_ssize_t> &extents) {
    nb::object channel_ix = config.attr("vision_config").attr("channel_ix");
    std::vector<nb::object> shape = unpack(input.attr("shape"), 4);
    for (const nb::object &s : shape) extents.push_back(to_size(s, "an image extent"));
    if (extents[0] != 1)
        raise(PyExc_ValueError, "input must hold one image (a batch of 1); got a batch of " +
                                    std::to_string(extents[0]));
    pt::ImageLayout layout;
    layout.channels_last = compare_bool(channel_ix, nb::int_(3), Py_EQ);
    layout.channels = layout.channels_last ? extents[3] : extents[1];
    layout.height = layout.channels_last ? extents[1] : extents[2];
    layout.width = layout.channels_last ? extents[2] : extents[3];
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

// The substrate: a name is looked up only when the argument is a text;
// anything else is the substrate image itself, in the input's layout.
nb::object make_substrate(const Run &run, nb::handle given, long k_size) {
    nb::object tf = own("tf");
    nb::object substrate;
    if (!PyUnicode_Check(given.ptr())) {
        substrate = nb::borrow(given);
    } else if (equal(given, nb::str("blur"))) {
        substrate = blurred(run, k_size);
    } else if (equal(given, nb::str("noise"))) {
        substrate = tf.attr("random").attr("uniform")(tf.attr("shape")(run.input), "dtype"_a = tf.attr("float32"));
    } else if (equal(given, nb::str("fade"))) {
        substrate = tf.attr("zeros_like")(run.input);
    } else {
        raise(PyExc_ValueError, "substrate must be \"blur\", \"noise\", \"fade\" or an image of the input's shape; got " +
                                    lumvex::native::repr(given));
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
    // Run logger first: everything it does happens before any model work.
    nb::object logger = start_logger(own, c, tf.attr("identity"));

    Run run;
    run.model = nb::borrow(model);
    run.interp_mode = nb::borrow(c["interp_mode"]);
    run.input = tf.attr("convert_to_tensor")(c["input"], "dtype"_a = tf.attr("float32"));
    nb::setattr(model, "trainable", nb::bool_(false));
    run.class_ix = target_columns(c["target_mask"]);
    run.classes = static_cast<long>(run.class_ix.size());

    std::vector<Py_ssize_t> extents;
    run.layout = image_layout(run.input, config, extents);
    const Grid grid = grid_of(std::min(run.height(), run.width()));
    const long max_depth = depth_of(c["max_depth"], grid);

    nb::object unperturbed = model(run.input);
    run.output = run.targets_of(unperturbed, 1);
    if (max_depth < 0)
        raise(PyExc_ValueError, "max_depth must be -1 (as many levels as the image allows) or at least 0; got " +
                                    std::to_string(max_depth));

    const long k_size = blur_window(*std::max_element(extents.begin(), extents.end()));
    run.substrate = make_substrate(run, c["substrate"], k_size);
    run.mode = threshold_mode(c["threshold_mode"]);
    run.input_host = host_copy(run.input, run.layout.size(), "the input");
    run.substrate_host = host_copy(run.substrate, run.layout.size(), "the substrate");
    return run_levels(run, config, logger, grid.num_cells, max_depth);
}

nb::object normalise(Call &c) {
    nb::handle x = c["x"];
    nb::object tf = own("tf");
    nb::object low = tf.attr("reduce_min")(x);
    nb::object range = tf.attr("reduce_max")(x) - low;
    return (x - low) / tf.attr("maximum")(range, 1e-4);
}

}  // namespace lumvex::keras_attribution
