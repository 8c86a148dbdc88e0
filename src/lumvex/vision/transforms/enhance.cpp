// lumvex.vision.transforms: display enhancement and rank equalisation.
#include "transforms.hpp"

namespace lumvex::vision::transforms {

namespace {

nb::object enhance_inner(Call &c) {
    nb::handle channel_slice = c.captured("channel_slice"), alpha_slice = c.captured("alpha_slice"),
               equalise = c.captured("equalise");
    if (equal(equalise, nb::int_(0))) return nb::borrow(c["x"]);
    // Work on a detached copy: the caller's batch is never written.
    nb::object x = c["x"].attr("detach")().attr("clone")();
    using transform_base::Part;
    const Part part = transform_base::enhanced_part(c, x);
    nb::object x_img = part == Part::colour  ? getitem(x, channel_slice)
                       : part == Part::alpha ? getitem(x, alpha_slice)
                                             : x;
    nb::object blend = transform_base::enhanced(own, x_img, equalise);
    if (part == Part::whole) return blend;
    setitem(x, part == Part::colour ? channel_slice : alpha_slice, blend);
    return x;
}

}  // namespace

// `channel` is accepted and unused.
nb::object enhance(Call &c) {
    return closure_over("enhance", c, {"channel_slice", "alpha_slice", "equalise", "omit_alpha", "alpha_only"},
                        enhance_inner);
}

// Every value's rank within its image and channel over the pixel count: the
// sort's indices, inverted by a second argsort. Both reshapes are views.
nb::object equalise_channels(Call &c) {
    nb::object batch = nb::borrow(c["image_batch"]);
    nb::object t = torch();
    return with_context(t.attr("no_grad")(), [&](nb::handle) -> nb::object {
        std::vector<nb::object> bchw = unpack(sizes_of(batch), 4);
        nb::object &B = bchw[0], &C = bchw[1], &H = bchw[2], &W = bchw[3];
        nb::object flattened = batch.attr("view")(B, C, nb::int_(-1));
        nb::object sorted_indices = getitem(t.attr("sort")(flattened, "dim"_a = nb::int_(2)), 1);
        nb::object ranks = t.attr("argsort")(sorted_indices, "dim"_a = nb::int_(2));
        nb::object normalized_ranks = ranks.attr("to")(t.attr("float32")) / (H * W);
        return normalized_ranks.attr("view")(B, C, H, W);
    });
}

}  // namespace lumvex::vision::transforms
