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

nb::object img_normalise_inner(Call &c) { return c.captured("normal")(c["x"]); }

}  // namespace

nb::object compose(Call &c) { return transform_base::compose(own.name(), c); }

// The bounds come from a detached view: the gradient flows through x alone.
nb::object normalise(Call &c) {
    nb::handle x = c["x"];
    nb::object xmin = x.attr("detach")().attr("min")();
    nb::object xmax = x.attr("detach")().attr("max")();
    return (x - xmin) / (xmax - xmin + nb::float_(1e-8));
}

nb::object normalise_each(Call &c) {
    nb::object normalise = own("normalise");
    nb::list items;
    for (nb::handle xi : c["x"]) items.append(normalise(xi));
    return torch().attr("stack")(items);
}

nb::object sigmoid(Call &c) { return torch().attr("sigmoid")(c["x"]); }

// Evaluated in the order 1 / (1 + exp(-k * (x - x0))) is written in.
nb::object p_sigmoid(Call &c) {
    nb::object minus_k = -c["k"];
    nb::object shifted = c["x"] - c["x0"];
    nb::object e = torch().attr("exp")(minus_k * shifted);
    return nb::int_(1) / (nb::int_(1) + e);
}

// The normalisation transform is made once, by the factory.
nb::object img_normalise(Call &c) {
    nb::object normal = own("Normalize")("mean"_a = nb::list(c["mean"]), "std"_a = nb::list(c["std"]));
    return closure("img_normalise").capture("normal", normal).body(img_normalise_inner).build();
}

// A tent over the longer side (0 at both ends), its outer product with itself,
// resampled to (height, width) and scaled to [0, 1].
nb::object get_mask(Call &c) {
    nb::handle height = c["height"], width = c["width"];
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
