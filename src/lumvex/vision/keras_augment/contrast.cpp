// Contrast enhancement, rank equalisation and the centre mask.
#include "keras_augment.hpp"

namespace lumvex::keras_augment {

namespace {

// Every test is on the closure's arguments and the static shape, so each trace
// takes one path; the batch comes back without gradient, colour channels before
// alpha.
nb::object enhance_inner(Call &c) {
    nb::handle equalise = c.captured("equalise");
    if (compare_bool(equalise, nb::int_(0), Py_EQ)) return nb::borrow(c["x"]);
    nb::object t = tf();
    nb::object x = t.attr("stop_gradient")(c["x"]);
    nb::handle channel_slice = c.captured("channel_slice"), alpha_slice = c.captured("alpha_slice");
    using transform_base::Part;
    const Part part = transform_base::enhanced_part(c, x);
    nb::object x_img = part == Part::colour  ? getitem(x, channel_slice)
                       : part == Part::alpha ? getitem(x, alpha_slice)
                                             : x;
    x_img = transform_base::enhanced(own, x_img, equalise);
    if (part == Part::whole) return x_img;
    nb::list joined;
    joined.append(part == Part::colour ? x_img : getitem(x, channel_slice));
    joined.append(part == Part::colour ? getitem(x, alpha_slice) : x_img);
    return t.attr("concat")(joined, "axis"_a = c.captured("channel"));
}

}  // namespace

nb::object enhance(Call &c) {
    return graph_closure("enhance", enhance_inner, c,
                         {"channel_slice", "alpha_slice", "channel", "equalise", "omit_alpha", "alpha_only"});
}

// Ranks by two sorts (the argsort of the argsort) over a (B, C, H * W)
// arrangement, one row per image and channel. The divisor is H * W, so the
// values never reach 1; equal values get distinct consecutive ranks.
nb::object equalise_channels(Call &c) {
    nb::object t = tf();
    nb::object imgs = t.attr("stop_gradient")(c["image_batch"]);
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

// A tent along the longer side, 0 at both ends, its outer product with itself
// resized to (height, width) and scaled to [0, 1].
nb::object get_mask(Call &c) {
    nb::object t = tf();
    nb::handle height = c["height"], width = c["width"];
    nb::handle dim = compare_bool(width, height, Py_GT) ? width : height;
    nb::object r = t.attr("range")(dim, "dtype"_a = t.attr("float32"));
    nb::object mask1d = (dim - nb::int_(1)) - t.attr("abs")(r - t.attr("reverse")(r, "axis"_a = nb::make_tuple(-1)));
    nb::object mask = t.attr("linalg").attr("matmul")(t.attr("expand_dims")(mask1d, -1), t.attr("expand_dims")(mask1d, 0));
    nb::list size;
    size.append(height);
    size.append(width);
    mask = t.attr("image").attr("resize")(t.attr("expand_dims")(mask, -1), size, "method"_a = "bilinear");
    mask = getitem(mask, nb::make_tuple(nb::ellipsis(), 0));
    return own("normalise")(mask);
}

}  // namespace lumvex::keras_augment
