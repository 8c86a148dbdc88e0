// lumvex.vision.keras_augment: alpha compositing over a random background.
#include "keras_augment.hpp"

namespace lumvex::vision::keras_augment {

nb::object shuffled_copy(nb::handle part) {
    nb::object t = tf();
    nb::object bgd = t.attr("stop_gradient")(t.attr("identity")(part));
    nb::object flat = t.attr("reshape")(bgd, nb::make_tuple(getitem(bgd.attr("shape"), 0), nb::int_(-1)));
    nb::object idx = t.attr("random").attr("shuffle")(t.attr("range")(t.attr("size")(getitem(bgd, 0))));
    nb::object shuffled = t.attr("gather")(flat, idx, "axis"_a = 1);
    return t.attr("reshape")(shuffled, t.attr("shape")(bgd));
}

namespace {

// The colour part of the batch a background is drawn for.
struct ColourState {
    nb::object colour;
};

nb::object noise_background(ColourState &s, NoArgs &) {
    nb::object t = tf();
    return t.attr("random").attr("uniform")(t.attr("shape")(s.colour));
}

nb::object shuffled_background(ColourState &s, NoArgs &) { return shuffled_copy(s.colour); }

// The background is drawn on every call: noise when the colour part of the
// whole batch holds a single value (a shuffle of it would be that same value),
// otherwise each image's own colour values, shuffled. Which one is decided on
// each call's batch inside the graph, so one trace serves blank and non-blank
// batches; the sigmoid flag is the factory's and settled at tracing.
nb::object add_alpha_inner(AddAlphaArgs &s, ImageArgs &a) {
    nb::object t = tf();
    nb::object colour = getitem(a.x, s.channel_slice);
    nb::object flat = t.attr("equal")(t.attr("reduce_min")(colour), t.attr("reduce_max")(colour));
    nb::object noise = branch("add_alpha", "noise_background", noise_background, ColourState{colour});
    nb::object shuffled = branch("add_alpha", "shuffled_background", shuffled_background, ColourState{colour});
    nb::object bgd = t.attr("cond")(flat, noise, shuffled);
    nb::object alpha = getitem(a.x, s.alpha_slice);
    return transform_base::composite(t, "clip_by_value", colour, bgd, alpha, s.sigmoid);
}

}  // namespace

nb::object add_alpha(AddAlphaArgs &a) { return graph_closure("add_alpha", add_alpha_inner, a); }

}  // namespace lumvex::vision::keras_augment
