// lumvex.vision.transforms: Gaussian blur as two one-dimensional passes.
//
// torchvision's GaussianBlur convolves with the full k x k kernel: at the sizes
// the gradient blur of prototype generation starts with (k = 111 at 224 px) that
// costs more than the model's whole step. The kernel is the outer product of
// one 1-D Gaussian with itself and the border is reflected axis by axis, so a
// pass along the width and one along the height, with the same 1-D kernel and
// the same reflection, give torchvision's result (to float rounding: the sums
// are taken in another order). torchvision's transform is still made on every
// call: it checks the size and sigma as before and draws the sigma it blurs
// with (one draw from torch's generator, even for a fixed sigma), so a seeded
// run keeps its random sequence.
#include "transforms.hpp"

namespace lumvex::vision::transforms {

namespace {

// A pass is one matrix product (a band matrix holding the kernel and the
// reflected border) where the kernel is long against the axis, and a sliding
// 1-D convolution of each channel where it is short: past about an eighth of
// the axis, the product's larger but denser work is the faster. The product
// also multiplies every value by the zeros outside the band, which would
// spread an infinity or a NaN over its whole row, so it serves finite images
// only.
constexpr Py_ssize_t kMatrixRatio = 8;

// The 1-D Gaussian of `size` taps, computed as torchvision computes it, in the
// dtype and on the device of `like`.
nb::object gaussian_kernel(nb::handle t, Py_ssize_t size, nb::handle sigma, nb::handle like) {
    double half = static_cast<double>(size - 1) * 0.5;
    nb::object x = t.attr("linspace")(-half, half, "steps"_a = size, "dtype"_a = like.attr("dtype"),
                                      "device"_a = like.attr("device"));
    nb::object pdf = t.attr("exp")(nb::float_(-0.5) * (x / sigma).attr("pow")(2));
    return pdf / pdf.attr("sum")();
}

// The (size, size) matrix M with (M @ v)[i] the kernel's weighted sum around
// v[i], the positions beyond either end reflected back (the edge itself not
// repeated), as torch's "reflect" padding does; needs pad < size.
nb::object band_matrix(nb::handle t, nb::handle kernel, Py_ssize_t size, Py_ssize_t taps) {
    nb::object device = kernel.attr("device");
    nb::object rows = t.attr("arange")(size, "device"_a = device).attr("unsqueeze")(1);
    nb::object offsets = t.attr("arange")(taps, "device"_a = device).attr("unsqueeze")(0);
    nb::object source = t.attr("abs")(rows + offsets - nb::int_(taps / 2));
    nb::object last = nb::int_(size - 1);
    source = t.attr("where")(source.attr("gt")(last), last * nb::int_(2) - source, source);
    nb::object matrix = t.attr("zeros")(size, size, "dtype"_a = kernel.attr("dtype"), "device"_a = device);
    return matrix.attr("scatter_add_")(1, source, kernel.attr("expand")(size, taps));
}

enum class Axis { width, height };

// Whether every value of x is finite, asked once and only if a pass needs it.
class Finite {
public:
    Finite(nb::handle t, nb::handle x) : t_(t), x_(x) {}
    bool operator()() {
        if (!known_) value_ = truthy(t_.attr("isfinite")(x_).attr("all")()), known_ = true;
        return value_;
    }

private:
    nb::handle t_, x_;
    bool known_ = false, value_ = false;
};

// One pass along the last (width) or second last (height) axis of x with the
// Gaussian of `taps` taps. The kernel is made once the axis is known to take
// it: torch's padding refuses a reflection as wide as the axis, as
// torchvision's blur does, before a huge kernel is ever allocated.
nb::object blur_pass(nb::handle t, nb::handle x, Py_ssize_t taps, nb::handle sigma, Axis axis, Finite &finite) {
    const bool along_width = axis == Axis::width;
    Py_ssize_t size = extent(x, along_width ? -1 : -2);
    Py_ssize_t pad = taps / 2;
    if (taps >= size / kMatrixRatio && pad < size && finite()) {
        nb::object matrix = band_matrix(t, gaussian_kernel(t, taps, sigma, x), size, taps);
        return along_width ? t.attr("matmul")(x, matrix.attr("mT")) : t.attr("matmul")(matrix, x);
    }
    // (left, right, top, bottom), as torchvision pads, one axis at a time.
    nb::object padding = along_width ? nb::make_tuple(pad, pad, 0, 0) : nb::make_tuple(0, 0, pad, pad);
    nb::object F = import("torch.nn.functional");
    nb::object padded = F.attr("pad")(x, padding, "mode"_a = "reflect");
    nb::object channels = getitem(x.attr("shape"), -3);
    nb::object kernel = gaussian_kernel(t, taps, sigma, x);
    nb::object weights = along_width ? kernel.attr("view")(1, 1, 1, taps) : kernel.attr("view")(1, 1, taps, 1);
    weights = weights.attr("expand")(channels, 1, -1, -1);
    return F.attr("conv2d")(padded, weights, "groups"_a = channels);
}

// Below this size the full 2-D kernel has at most 25 taps, and torchvision's
// one convolution costs less than two passes.
constexpr Py_ssize_t kSeparableFrom = 7;

// What the two passes serve: torchvision's own transform on a tensor image of
// one or more planes in single or double precision. Anything else (a PIL
// image, an integer or half-precision tensor, a replaced GaussianBlur) goes
// through the transform itself.
bool separable(nb::handle t, nb::handle transform, nb::handle x) {
    if (!transform.type().is(attr("torchvision.transforms", "GaussianBlur"))) return false;
    if (!is_instance(x, t.attr("Tensor"))) return false;
    nb::object dtype = x.attr("dtype");
    if (!dtype.is(t.attr("float32")) && !dtype.is(t.attr("float64"))) return false;
    Py_ssize_t axes = to_ssize(x.attr("dim")());
    return axes == 3 || axes == 4;
}

}  // namespace

nb::object blur(BlurArgs &a) {
    nb::object ks = a.ks;
    if (equal(ks % nb::int_(2), nb::int_(0))) ks = ks + nb::int_(1);
    nb::object transform = own("GaussianBlur")(ks, "sigma"_a = a.sigma);
    nb::handle x = a.x;
    nb::object t = torch();
    if (!separable(t, transform, x)) return transform(x);
    // The transform's sizes are (width, height); its sigma is drawn from its range.
    std::vector<nb::object> sizes = unpack(transform.attr("kernel_size"), 2);
    Py_ssize_t kx = to_size(sizes[0], "a kernel size"), ky = to_size(sizes[1], "a kernel size");
    if (kx < kSeparableFrom || ky < kSeparableFrom) return transform(x);
    std::vector<nb::object> range = unpack(transform.attr("sigma"), 2);
    nb::object sigma = transform.attr("get_params")(range[0], range[1]);
    Finite finite(t, x);
    nb::object across = blur_pass(t, x, kx, sigma, Axis::width, finite);
    return blur_pass(t, across, ky, sigma, Axis::height, finite);
}

}  // namespace lumvex::vision::transforms
