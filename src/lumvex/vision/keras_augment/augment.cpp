// Random augmentations: crop, roll and affine.
//
// Every draw is a TensorFlow random operation inside the graph, so a traced
// closure draws anew on every call; none takes a seed, so a run repeats only as
// far as the caller has fixed TensorFlow's global seed (and, for the Keras
// layers, Keras's own).
#include "keras_augment.hpp"

namespace lumvex::keras_augment {

namespace {

nb::object empty_shape() { return nb::list(); }

// One window at a random offset and of a random fraction s of each side (the
// aspect ratio kept), the same for every image and channel, resized to
// (height, width).
nb::object random_crop_inner(Call &c) {
    nb::object t = tf();
    nb::handle x = c["x"];
    nb::object shape = t.attr("shape")(x);
    nb::object f32 = t.attr("float32"), i32 = t.attr("int32");
    nb::object h = t.attr("cast")(getitem(shape, 1), f32);
    nb::object w = t.attr("cast")(getitem(shape, 2), f32);
    nb::object s = t.attr("random").attr("uniform")(empty_shape(), c.captured("scale_min"), c.captured("scale_max"));
    nb::list size;
    size.append(getitem(shape, 0));
    size.append(t.attr("cast")(h * s, i32));
    size.append(t.attr("cast")(w * s, i32));
    size.append(getitem(shape, 3));
    nb::object image = t.attr("image");
    nb::object crop = image.attr("random_crop")(x, "size"_a = size);
    nb::list out;
    out.append(c.captured("height"));
    out.append(c.captured("width"));
    return image.attr("resize")(crop, out, "method"_a = image.attr("ResizeMethod").attr("BILINEAR"),
                                "antialias"_a = true);
}

// extent * u, u uniform in [-1, 1) drawn inside the graph, truncated toward
// zero: an integer of magnitude at most extent.
nb::object shift(nb::handle extent) {
    nb::object t = tf();
    nb::object u = t.attr("random").attr("uniform")(empty_shape(), nb::float_(-1.0), nb::float_(1.0),
                                                    "dtype"_a = t.attr("float64"));
    return t.attr("cast")(extent * u, t.attr("int32"));
}

// The shift pair is drawn on every call, the height's first, so that one
// closure keeps augmenting for the whole run; every image moves by the same
// pair.
nb::object roll_inner(Call &c) {
    nb::handle translate = c.captured("translate");
    nb::object dy = shift(c.captured("height") * translate);
    nb::object dx = shift(c.captured("width") * translate);
    return tf().attr("roll")(c["x"], "shift"_a = nb::make_tuple(dy, dx), "axis"_a = nb::make_tuple(1, 2));
}

// Pixels whose channels average exactly 0 (those the layers left empty, and
// black ones) take the values of a shuffled copy of the input.
nb::object fill_empty(Call &c) {
    nb::object t = tf();
    nb::handle moved = c.captured("moved");
    nb::object bgd = shuffled_copy(c.captured("x"));
    nb::object mean = t.attr("reduce_mean")(moved, "axis"_a = -1, "keepdims"_a = true);
    return t.attr("where")(t.attr("equal")(mean, nb::int_(0)), bgd, moved);
}

nb::object keep_moved(Call &c) { return nb::borrow(c.captured("moved")); }

nb::object random_transform_inner(Call &c) {
    nb::object t = tf();
    nb::handle x = c["x"];
    nb::object moved = c.captured("rotation")(x, "training"_a = true);
    moved = c.captured("zoom")(moved, "training"_a = true);
    moved = c.captured("translation")(moved, "training"_a = true);
    // An input summing to 0 has nothing to shuffle in; decided on each call's batch.
    nb::object fill =
        branch("random_transform", "fill_empty").capture("x", x).capture("moved", moved).body(fill_empty).build();
    nb::object keep = branch("random_transform", "keep_moved").capture("moved", moved).body(keep_moved).build();
    nb::object nonzero = t.attr("not_equal")(t.attr("reduce_sum")(x), nb::int_(0));
    return t.attr("cond")(nonzero, fill, keep);
}

}  // namespace

nb::object shuffled_copy(nb::handle part) {
    nb::object t = tf();
    nb::object bgd = t.attr("stop_gradient")(t.attr("identity")(part));
    nb::object flat = t.attr("reshape")(bgd, nb::make_tuple(getitem(bgd.attr("shape"), 0), nb::int_(-1)));
    nb::object idx = t.attr("random").attr("shuffle")(t.attr("range")(t.attr("size")(getitem(bgd, 0))));
    nb::object shuffled = t.attr("gather")(flat, idx, "axis"_a = 1);
    return t.attr("reshape")(shuffled, t.attr("shape")(bgd));
}

nb::object random_crop(Call &c) {
    return graph_closure("random_crop", random_crop_inner, c, {"height", "width", "scale_min", "scale_max"});
}

nb::object roll(Call &c) {
    return graph_closure("roll", roll_inner, c, {"height", "width", "translate"});
}

// height, width and channel_dim are accepted for the twin's argument list and
// have no effect: the layers read the batch's own size. Each factory call
// builds its own three layers, each with its own random state.
nb::object random_transform(Call &c) {
    nb::object layers = tf().attr("keras").attr("layers");
    nb::handle rotation = c["rotation"], translate = c["translate"], scale = c["scale"];
    nb::object zoom = layers.attr("RandomZoom")("height_factor"_a = scale, "width_factor"_a = scale,
                                                "fill_mode"_a = "constant", "interpolation"_a = "bilinear");
    nb::object translation =
        layers.attr("RandomTranslation")("height_factor"_a = translate, "width_factor"_a = translate,
                                         "fill_mode"_a = "constant", "interpolation"_a = "bilinear");
    nb::object rotate =
        layers.attr("RandomRotation")("factor"_a = rotation, "fill_mode"_a = "constant", "interpolation"_a = "bilinear");
    return graph_function(closure("random_transform")
                              .capture("rotation", rotate)
                              .capture("zoom", zoom)
                              .capture("translation", translation)
                              .body(random_transform_inner)
                              .build());
}

}  // namespace lumvex::keras_augment
