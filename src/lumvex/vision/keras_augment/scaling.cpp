// Normalisation, sigmoids and composition.
#include "keras_augment.hpp"

namespace lumvex::keras_augment {

namespace {

nb::object normalise_item(Call &c) { return own("normalise")(c["i"]); }

nb::object img_normalise_inner(Call &c) { return (c["x"] - c.captured("mean")) / c.captured("std"); }

}  // namespace

nb::object sigmoid(Call &c) { return tf().attr("sigmoid")(c["x"]); }

// No centre shift: 0.5 at x = 0 for every c, c the steepness.
nb::object p_sigmoid(Call &c) {
    nb::object t = -c["c"] * c["x"];
    return nb::int_(1) / (nb::int_(1) + tf().attr("exp")(t));
}

// The bounds come from a copy cut off from gradients, so each element's
// gradient is 1 / range. TensorFlow's graph optimiser may regroup
// (max - min) + 1e-8 as (max + 1e-8) - min, which is 0 for a constant tensor
// whose values swallow the 1e-8, and 0 / 0 would then be NaN; flooring the
// denominator at 1e-8 keeps a constant tensor at zeros however the sum is
// grouped, and changes nothing otherwise.
nb::object normalise(Call &c) {
    nb::object t = tf();
    nb::handle x = c["x"];
    nb::object xmin = t.attr("reduce_min")(t.attr("stop_gradient")(x));
    nb::object xmax = t.attr("reduce_max")(t.attr("stop_gradient")(x));
    nb::object eps = nb::float_(1e-8);
    nb::object range = t.attr("maximum")(xmax - xmin + eps, eps);
    return (x - xmin) / range;
}

// Items along axis 0, each scaled by its own bounds, inside one graph.
nb::object normalise_each(Call &c) {
    nb::object item = local_function(kModule, "normalise_each", "normalise_item").param("i").body(normalise_item).build();
    return tf().attr("map_fn")(item, c["x"]);
}

nb::object img_normalise(Call &c) {
    return graph_closure("img_normalise", img_normalise_inner, c, {"mean", "std"});
}

// A plain closure: each transform runs as its own call (through its own graph
// function where it is one), and the caller's list is held itself, so items
// added later are applied too.
nb::object compose(Call &c) { return transform_base::compose(kModule, c); }

}  // namespace lumvex::keras_augment
