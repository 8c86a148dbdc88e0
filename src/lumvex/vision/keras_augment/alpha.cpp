// Alpha compositing over a random background.
#include "keras_augment.hpp"

namespace lumvex::keras_augment {

namespace {

nb::object noise_background(Call &c) {
    nb::object t = tf();
    return t.attr("random").attr("uniform")(t.attr("shape")(c.captured("colour")));
}

nb::object shuffled_background(Call &c) { return shuffled_copy(c.captured("colour")); }

// The background is drawn on every call: noise when the colour part of the
// whole batch holds a single value (a shuffle of it would be that same value),
// otherwise each image's own colour values, shuffled. Which one is decided on
// each call's batch inside the graph, so one trace serves blank and non-blank
// batches; the sigmoid flag is the factory's and settled at tracing.
nb::object add_alpha_inner(Call &c) {
    nb::object t = tf();
    nb::handle x = c["x"];
    nb::object colour = getitem(x, c.captured("channel_slice"));
    nb::object flat = t.attr("equal")(t.attr("reduce_min")(colour), t.attr("reduce_max")(colour));
    nb::object noise = branch("add_alpha", "noise_background").capture("colour", colour).body(noise_background).build();
    nb::object shuffled =
        branch("add_alpha", "shuffled_background").capture("colour", colour).body(shuffled_background).build();
    nb::object bgd = t.attr("cond")(flat, noise, shuffled);
    nb::object alpha = getitem(x, c.captured("alpha_slice"));
    return transform_base::composite(t, "clip_by_value", colour, bgd, alpha, c.captured("sigmoid"));
}

}  // namespace

nb::object add_alpha(Call &c) {
    return graph_closure("add_alpha", add_alpha_inner, c, {"channel_slice", "alpha_slice", "sigmoid"});
}

}  // namespace lumvex::keras_augment
