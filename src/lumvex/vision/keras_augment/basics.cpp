// lumvex.vision.keras_augment: how the module makes its graph functions, and
// composition, normalisation, sigmoids and the centre mask.
#include "keras_augment.hpp"

namespace lumvex::vision::keras_augment {

nb::object graph_function(nb::handle function) {
    return graph_functions::guarded(tf().attr("function")(function), kGraphFunctionClass);
}

Function branch_function(const char *owner, const char *name) {
    return local_function(own.name(), locals_qualname(owner, "inner"), name);
}

namespace {

// The one parameter of normalise_each's per-item function.
struct ItemArgs {
    nb::object i;
};

nb::object normalise_item(ItemArgs &a) { return own("normalise")(a.i); }

nb::object img_normalise_inner(ImgNormaliseArgs &s, ImageArgs &a) { return (a.x - s.mean) / s.std; }

}  // namespace

// A plain closure: each transform runs as its own call (through its own graph
// function where it is one), and the caller's list is held itself, so items
// added later are applied too.
nb::object compose(ComposeArgs &a) { return transform_base::compose(own.name(), a); }

// The bounds come from a copy cut off from gradients, so each element's
// gradient is 1 / range. TensorFlow's graph optimiser may regroup
// (max - min) + 1e-8 as (max + 1e-8) - min, which is 0 for a constant tensor
// whose values swallow the 1e-8, and 0 / 0 would then be NaN; flooring the
// denominator at 1e-8 keeps a constant tensor at zeros however the sum is
// grouped, and changes nothing otherwise.
nb::object normalise(ImageArgs &a) {
    nb::object t = tf();
    nb::handle x = a.x;
    nb::object xmin = t.attr("reduce_min")(t.attr("stop_gradient")(x));
    nb::object xmax = t.attr("reduce_max")(t.attr("stop_gradient")(x));
    nb::object eps = nb::float_(1e-8);
    nb::object range = t.attr("maximum")(xmax - xmin + eps, eps);
    return (x - xmin) / range;
}

// Items along axis 0, each scaled by its own bounds, inside one graph.
nb::object normalise_each(ImageArgs &a) {
    nb::object item = local_function(own.name(), "normalise_each", "normalise_item")
                          .body(normalise_item, {{"i", &ItemArgs::i}})
                          .build();
    return tf().attr("map_fn")(item, a.x);
}

nb::object sigmoid(ImageArgs &a) { return tf().attr("sigmoid")(a.x); }

// No centre shift: 0.5 at x = 0 for every c, c the steepness.
nb::object p_sigmoid(PSigmoidArgs &a) {
    nb::object t = -a.c * a.x;
    return nb::int_(1) / (nb::int_(1) + tf().attr("exp")(t));
}

nb::object img_normalise(ImgNormaliseArgs &a) { return graph_closure("img_normalise", img_normalise_inner, a); }

// A tent along the longer side, 0 at both ends, its outer product with itself
// resized to (height, width) and scaled to [0, 1].
nb::object get_mask(MaskArgs &a) {
    nb::object t = tf();
    nb::handle height = a.height, width = a.width;
    nb::handle dim = compare_bool(width, height, Py_GT) ? width : height;
    nb::object r = t.attr("range")(dim, "dtype"_a = t.attr("float32"));
    nb::object mask1d = (dim - nb::int_(1)) - t.attr("abs")(r - t.attr("reverse")(r, "axis"_a = nb::make_tuple(-1)));
    nb::object mask =
        t.attr("linalg").attr("matmul")(t.attr("expand_dims")(mask1d, -1), t.attr("expand_dims")(mask1d, 0));
    nb::list size;
    size.append(height);
    size.append(width);
    mask = t.attr("image").attr("resize")(t.attr("expand_dims")(mask, -1), size, "method"_a = "bilinear");
    mask = getitem(mask, nb::make_tuple(nb::ellipsis(), 0));
    return own("normalise")(mask);
}

}  // namespace lumvex::vision::keras_augment
