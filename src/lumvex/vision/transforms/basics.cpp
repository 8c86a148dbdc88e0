// lumvex.vision.transforms: composition, normalisation, sigmoids and the centre mask.
#include "transforms.hpp"

namespace lumvex::vision::transforms {

nb::tuple sizes_of(nb::handle x) {
    nb::list sizes;
    for (nb::handle length : nb::getattr(x, "shape")) sizes.append(nb::int_(to_size(length, "an axis length")));
    return nb::tuple(sizes);
}

void check_c_integer(nb::handle value) {
    if (PyIndex_Check(value.ptr())) to_ssize(value);
}

namespace {

// The normalisation transform the factory made.
struct NormalState {
    nb::object normal;
};

nb::object img_normalise_inner(NormalState &s, ImageArgs &a) { return s.normal(a.x); }

}  // namespace

nb::object compose(ComposeArgs &a) { return transform_base::compose(own.name(), a); }

// The bounds come from a detached view: the gradient flows through x alone.
nb::object normalise(ImageArgs &a) {
    nb::handle x = a.x;
    nb::object xmin = x.attr("detach")().attr("min")();
    nb::object xmax = x.attr("detach")().attr("max")();
    return (x - xmin) / (xmax - xmin + nb::float_(1e-8));
}

nb::object normalise_each(ImageArgs &a) {
    nb::object normalise = own("normalise");
    nb::list items;
    for (nb::handle xi : a.x) items.append(normalise(xi));
    return torch().attr("stack")(items);
}

nb::object sigmoid(ImageArgs &a) { return torch().attr("sigmoid")(a.x); }

// Evaluated in the order 1 / (1 + exp(-k * (x - x0))) is written in.
nb::object p_sigmoid(PSigmoidArgs &a) {
    nb::object minus_k = -a.k;
    nb::object shifted = a.x - a.x0;
    nb::object e = torch().attr("exp")(minus_k * shifted);
    return nb::int_(1) / (nb::int_(1) + e);
}

// The normalisation transform is made once, by the factory.
nb::object img_normalise(ImgNormaliseArgs &a) {
    nb::object normal = own("Normalize")("mean"_a = nb::list(a.mean), "std"_a = nb::list(a.std));
    return closure("img_normalise", img_normalise_inner, NormalState{normal}).build();
}

// A tent over the longer side (0 at both ends), its outer product with itself,
// resampled to (height, width) and scaled to [0, 1].
nb::object get_mask(MaskArgs &a) {
    nb::handle height = a.height, width = a.width;
    check_c_integer(height);
    check_c_integer(width);
    nb::object t = torch();
    nb::handle dim = compare_bool(width, height, Py_GT) ? width : height;
    nb::object r = t.attr("arange")(dim);
    nb::list axis0;
    axis0.append(nb::int_(0));
    nb::object mask1d = (dim - nb::int_(1)) - t.attr("abs")(r - t.attr("flip")(r, axis0));
    nb::object mask =
        getitem(t.attr("outer")(mask1d, mask1d), nb::make_tuple(nb::none(), nb::none())).attr("to")(t.attr("float32"));
    nb::list size;
    size.append(height);
    size.append(width);
    mask = own("F").attr("interpolate")(mask, size, "mode"_a = "bilinear");
    mask = getitem(mask, nb::make_tuple(nb::int_(0), nb::int_(0)));
    return own("normalise")(mask);
}

}  // namespace lumvex::vision::transforms
