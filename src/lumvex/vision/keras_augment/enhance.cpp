// lumvex.vision.keras_augment: display enhancement and rank equalisation.
#include "keras_augment.hpp"

#include <vector>

namespace lumvex::vision::keras_augment {

namespace {

// Every test is on the closure's arguments and the static shape, so each trace
// takes one path; the batch comes back without gradient, colour channels before
// alpha.
nb::object enhance_inner(EnhanceArgs &s, ImageArgs &a) {
    if (compare_bool(s.equalise, nb::int_(0), Py_EQ)) return a.x;
    nb::object t = tf();
    nb::object x = t.attr("stop_gradient")(a.x);
    using transform_base::Part;
    const Part part = transform_base::enhanced_part(x, s.alpha_slice, s.omit_alpha, s.alpha_only);
    nb::object x_img = part == Part::colour  ? getitem(x, s.channel_slice)
                       : part == Part::alpha ? getitem(x, s.alpha_slice)
                                             : x;
    x_img = transform_base::enhanced(own, x_img, s.equalise);
    if (part == Part::whole) return x_img;
    nb::list joined;
    joined.append(part == Part::colour ? x_img : getitem(x, s.channel_slice));
    joined.append(part == Part::colour ? getitem(x, s.alpha_slice) : x_img);
    return t.attr("concat")(joined, "axis"_a = s.channel);
}

}  // namespace

nb::object enhance(EnhanceArgs &a) { return graph_closure("enhance", enhance_inner, a); }

// Ranks by two sorts (the argsort of the argsort) over a (B, C, H * W)
// arrangement, one row per image and channel. The divisor is H * W, so the
// values never reach 1; equal values get distinct consecutive ranks.
nb::object equalise_channels(EqualiseArgs &a) {
    nb::object t = tf();
    nb::object imgs = t.attr("stop_gradient")(a.image_batch);
    std::vector<nb::object> bhwc = unpack(imgs.attr("shape"), 4);
    nb::object &B = bhwc[0], &H = bhwc[1], &W = bhwc[2], &C = bhwc[3];
    nb::object pixels = H * W;
    nb::object to_rows = nb::make_tuple(0, 3, 1, 2), to_images = nb::make_tuple(0, 2, 3, 1);
    nb::object flattened = t.attr("reshape")(t.attr("transpose")(imgs, to_rows), nb::make_tuple(B, C, pixels));
    nb::object sorted_indices = t.attr("argsort")(flattened, "axis"_a = -1);
    nb::object ranks = t.attr("argsort")(sorted_indices, "axis"_a = -1);
    nb::object normalized_ranks = t.attr("cast")(ranks, t.attr("float32")) / pixels;
    nb::object grouped = t.attr("reshape")(normalized_ranks, nb::make_tuple(B, C, H, W));
    return t.attr("transpose")(grouped, to_images);
}

}  // namespace lumvex::vision::keras_augment
