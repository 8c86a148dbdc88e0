// lumvex.vision.transforms: alpha compositing over a random background.
#include "transforms.hpp"

namespace lumvex::vision::transforms {

nb::object shuffle_images(nb::handle batch, nb::handle idx) {
    // The columns of the (N, C*H*W) flattening are reordered, so values move
    // across channels as well as positions. reshape, not view: a channel slice
    // or a channels-last batch is not always viewable as rows, and where it is,
    // reshape is that same view.
    nb::tuple shape = sizes_of(batch);
    nb::object rows = batch.attr("reshape")(getitem(shape, 0), nb::int_(-1));
    nb::object picked = getitem(rows, nb::make_tuple(full_slice(), idx));
    return picked.attr("view")(shape);
}

namespace {

// One draw per call: noise for a single-valued colour part (a shuffle of it
// would be that same value), else one permutation for the whole batch. The
// background carries no gradient.
nb::object background(nb::handle colour) {
    nb::object t = torch();
    if (compare_bool(colour.attr("min")(), colour.attr("max")(), Py_EQ)) return t.attr("rand_like")(colour);
    nb::object bgd = colour.attr("detach")();
    nb::object idx = t.attr("randperm")(getitem(bgd, 0).attr("numel")());
    return shuffle_images(bgd, idx);
}

nb::object add_alpha_inner(AddAlphaArgs &s, ImageArgs &a) {
    nb::object input = getitem(a.x, s.channel_slice);
    nb::object bgd = background(input);
    nb::object alpha = getitem(a.x, s.alpha_slice);
    return transform_base::composite(torch(), "clamp", input, bgd, alpha, s.sigmoid);
}

}  // namespace

nb::object add_alpha(AddAlphaArgs &a) { return closure("add_alpha", add_alpha_inner, a).build(); }

}  // namespace lumvex::vision::transforms
