// lumvex.vision.keras_augment: the Gaussian kernel, and blur as two
// one-dimensional passes.
#include "keras_augment.hpp"

namespace lumvex::vision::keras_augment {

namespace {

// One depthwise pass of x with the 1-D weights `weights` laid out as
// `filter_shape` ([ks, 1] runs down the columns, [1, ks] along the rows), the
// same filter for every channel. "SAME" pads with zeros, so pixels near the
// border keep only part of the weight, and for an even size the window reaches
// one pixel further down or right than up or left.
nb::object depthwise_pass(nb::handle x, nb::handle weights, nb::object rows, nb::object cols, nb::handle channels) {
    nb::object t = tf();
    nb::object filter = t.attr("reshape")(weights, nb::make_tuple(rows, cols, nb::int_(1), nb::int_(1)));
    filter = t.attr("cast")(filter, "dtype"_a = x.attr("dtype"));
    filter = t.attr("tile")(filter, nb::make_tuple(nb::int_(1), nb::int_(1), channels, nb::int_(1)));
    nb::object strides = nb::make_tuple(nb::int_(1), nb::int_(1), nb::int_(1), nb::int_(1));
    return t.attr("nn").attr("depthwise_conv2d")(x, filter, "strides"_a = strides, "padding"_a = "SAME");
}

}  // namespace

// Offsets floor(-k / 2) + 1 .. floor(k / 2): k values, centred for an odd k and
// one further on the positive side for an even k, which is kept as it is.
nb::object gaussian_kernel(GaussianKernelArgs &a) {
    nb::object t = tf();
    nb::handle k = a.kernel_size;
    nb::object two = nb::int_(2), one = nb::int_(1);
    nb::object r =
        t.attr("range")((-k).floor_div(two) + one, nb::borrow(k).floor_div(two) + one, "dtype"_a = t.attr("float32"));
    nb::object sigma = t.attr("cast")(a.sigma, t.attr("float32"));
    std::vector<nb::object> grid = unpack(t.attr("meshgrid")(r, r), 2);
    nb::object g = t.attr("exp")(-(power(grid[0], two) + power(grid[1], two)) / (nb::float_(2.0) * power(sigma, two)));
    return g / t.attr("reduce_sum")(g);
}

// The Gaussian table is the outer product of one 1-D profile with itself, so
// the blur runs as two 1-D passes, down the columns and then along the rows:
// 2 ks weights per pixel instead of ks * ks, the same result to float
// rounding. The profiles are the table's row and column sums, so the table
// still comes from the module's gaussian_kernel.
nb::object blur(BlurArgs &a) {
    nb::object t = tf();
    nb::handle x = a.x, ks = a.ks;
    nb::object kernel = own("gaussian_kernel")(ks, a.sigma);
    nb::object channels = getitem(t.attr("shape")(x), -1);
    nb::object down = t.attr("reduce_sum")(kernel, "axis"_a = 1);
    nb::object along = t.attr("reduce_sum")(kernel, "axis"_a = 0);
    nb::object one = nb::int_(1);
    nb::object y = depthwise_pass(x, down, nb::borrow(ks), one, channels);
    return depthwise_pass(y, along, one, nb::borrow(ks), channels);
}

}  // namespace lumvex::vision::keras_augment
