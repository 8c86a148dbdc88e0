// lumvex.vision.transforms: display enhancement and rank equalisation.
#include "transforms.hpp"

namespace lumvex::vision::transforms {

namespace {

// The factory's arguments but `channel`, which is accepted and unused.
struct EnhanceState {
    nb::object channel_slice, alpha_slice, equalise, omit_alpha, alpha_only;
};

nb::object enhance_inner(EnhanceState &s, ImageArgs &a) {
    if (equal(s.equalise, nb::int_(0))) return a.x;
    // Work on a detached copy: the caller's batch is never written.
    nb::object x = a.x.attr("detach")().attr("clone")();
    using transform_base::Part;
    const Part part = transform_base::enhanced_part(x, s.alpha_slice, s.omit_alpha, s.alpha_only);
    nb::object x_img = part == Part::colour  ? getitem(x, s.channel_slice)
                       : part == Part::alpha ? getitem(x, s.alpha_slice)
                                             : x;
    nb::object blend = transform_base::enhanced(own, x_img, s.equalise);
    if (part == Part::whole) return blend;
    setitem(x, part == Part::colour ? s.channel_slice : s.alpha_slice, blend);
    return x;
}

}  // namespace

nb::object enhance(EnhanceArgs &a) {
    EnhanceState state{a.channel_slice, a.alpha_slice, a.equalise, a.omit_alpha, a.alpha_only};
    return closure("enhance", enhance_inner, state).build();
}

// Every value's rank within its image and channel over the pixel count: the
// sort's indices, inverted by a second argsort. Both reshapes are views.
nb::object equalise_channels(EqualiseArgs &a) {
    nb::object batch = a.image_batch;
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
