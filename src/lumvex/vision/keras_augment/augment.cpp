// lumvex.vision.keras_augment: random moves (crop, roll, affine) and the
// level-named lists.
//
// Every draw is a TensorFlow random operation inside the graph, so a traced
// closure draws anew on every call; none takes a seed, so a run repeats only as
// far as the caller has fixed TensorFlow's global seed (and, for the Keras
// layers, Keras's own).
#include "keras_augment.hpp"

#include <vector>

namespace lumvex::vision::keras_augment {

namespace {

struct Strength {
    const char *name;
    double value;
};

struct Level {
    const char *name;
    const char *factory;
    std::vector<Strength> strengths;  // keyword arguments after height and width
};

// The affine levels from small to extra large, then the shift-only ones, the
// roll and the crop. Rotation is a fraction of a full turn; translation and zoom
// fractions of the image's sides.
const std::vector<Level> &levels() {
    static const std::vector<Level> table = {
        {"s", "random_transform", {{"rotation", 0.05}, {"translate", 0.05}, {"scale", 0.05}}},
        {"m", "random_transform", {{"rotation", 0.1}, {"translate", 0.05}, {"scale", 0.1}}},
        {"l", "random_transform", {{"rotation", 0.2}, {"translate", 0.1}, {"scale", 0.2}}},
        {"xl", "random_transform", {{"rotation", 0.2}, {"translate", 0.2}, {"scale", 0.2}}},
        {"shift", "random_transform", {{"translate", 0.2}}},
        {"shift_scale", "random_transform", {{"translate", 0.2}, {"scale", 0.2}}},
        {"roll", "roll", {{"translate", 0.2}}},
        {"random_crop", "random_crop", {}},
    };
    return table;
}

nb::object empty_shape() { return nb::list(); }

// One window at a random offset and of a random fraction s of each side (the
// aspect ratio kept), the same for every image and channel, resized to
// (height, width).
nb::object random_crop_inner(RandomCropArgs &s, ImageArgs &a) {
    nb::object t = tf();
    nb::handle x = a.x;
    nb::object shape = t.attr("shape")(x);
    nb::object f32 = t.attr("float32"), i32 = t.attr("int32");
    nb::object h = t.attr("cast")(getitem(shape, 1), f32);
    nb::object w = t.attr("cast")(getitem(shape, 2), f32);
    nb::object scale = t.attr("random").attr("uniform")(empty_shape(), s.scale_min, s.scale_max);
    nb::list size;
    size.append(getitem(shape, 0));
    size.append(t.attr("cast")(h * scale, i32));
    size.append(t.attr("cast")(w * scale, i32));
    size.append(getitem(shape, 3));
    nb::object image = t.attr("image");
    nb::object crop = image.attr("random_crop")(x, "size"_a = size);
    nb::list out;
    out.append(s.height);
    out.append(s.width);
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
nb::object roll_inner(RollArgs &s, ImageArgs &a) {
    nb::object dy = shift(s.height * s.translate);
    nb::object dx = shift(s.width * s.translate);
    return tf().attr("roll")(a.x, "shift"_a = nb::make_tuple(dy, dx), "axis"_a = nb::make_tuple(1, 2));
}

// The three Keras layers the factory made, each with its own random state.
struct LayersState {
    nb::object rotation, zoom, translation;
};

// The input and what the layers made of it, for the branches of the fill.
struct MovedState {
    nb::object x, moved;
};

// Pixels whose channels average exactly 0 (those the layers left empty, and
// black ones) take the values of a shuffled copy of the input.
nb::object fill_empty(MovedState &s, NoArgs &) {
    nb::object t = tf();
    nb::object bgd = shuffled_copy(s.x);
    nb::object mean = t.attr("reduce_mean")(s.moved, "axis"_a = -1, "keepdims"_a = true);
    return t.attr("where")(t.attr("equal")(mean, nb::int_(0)), bgd, s.moved);
}

nb::object keep_moved(MovedState &s, NoArgs &) { return s.moved; }

nb::object random_transform_inner(LayersState &s, ImageArgs &a) {
    nb::object t = tf();
    nb::handle x = a.x;
    nb::object moved = s.rotation(x, "training"_a = true);
    moved = s.zoom(moved, "training"_a = true);
    moved = s.translation(moved, "training"_a = true);
    // An input summing to 0 has nothing to shuffle in; decided on each call's batch.
    MovedState state{a.x, moved};
    nb::object fill = branch("random_transform", "fill_empty", fill_empty, state);
    nb::object keep = branch("random_transform", "keep_moved", keep_moved, state);
    nb::object nonzero = t.attr("not_equal")(t.attr("reduce_sum")(x), nb::int_(0));
    return t.attr("cond")(nonzero, fill, keep);
}

}  // namespace

// Every name is compared, whatever the earlier comparisons gave; a name outside
// the table adds nothing, so the list may hold only the alpha closure, or be
// empty.
nb::object get_transforms(GetTransformsArgs &a) {
    nb::handle transf = a.transf, height = a.height, width = a.width;
    nb::list transforms = transform_base::level_list(own, a);
    for (const Level &level : levels()) {
        if (!equals_text(transf, level.name)) continue;
        nb::dict keywords;
        for (const Strength &s : level.strengths) keywords[s.name] = nb::float_(s.value);
        transforms.append(own(level.factory)(height, width, **keywords));
    }
    return std::move(transforms);
}

nb::object random_crop(RandomCropArgs &a) { return graph_closure("random_crop", random_crop_inner, a); }

nb::object roll(RollArgs &a) { return graph_closure("roll", roll_inner, a); }

// Each factory call builds its own three layers, each with its own random state.
nb::object random_transform(RandomTransformArgs &a) {
    nb::object layers = tf().attr("keras").attr("layers");
    nb::handle rotation = a.rotation, translate = a.translate, scale = a.scale;
    nb::object zoom = layers.attr("RandomZoom")("height_factor"_a = scale, "width_factor"_a = scale,
                                                "fill_mode"_a = "constant", "interpolation"_a = "bilinear");
    nb::object translation =
        layers.attr("RandomTranslation")("height_factor"_a = translate, "width_factor"_a = translate,
                                         "fill_mode"_a = "constant", "interpolation"_a = "bilinear");
    nb::object rotate = layers.attr("RandomRotation")("factor"_a = rotation, "fill_mode"_a = "constant",
                                                      "interpolation"_a = "bilinear");
    return graph_closure("random_transform", random_transform_inner, LayersState{rotate, zoom, translation});
}

}  // namespace lumvex::vision::keras_augment
