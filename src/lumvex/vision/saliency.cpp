// lumvex.vision.saliency: per-class saliency maps of one image by hierarchical
// perturbation, for PyTorch classifiers.
//
// The image is covered by a grid of overlapping 2 x 2-cell windows that becomes
// twice as fine at every level. A window is perturbed (replaced by a substrate
// image) only where, for some target class, the saliency gathered so far under
// the window's footprint reaches that class's threshold; the clamped drop of each
// target output is credited to the window's footprint on that class's map.
//
// Design notes:
// - A window's footprint is the corner-aligned upsampling of its cell mask. Both
//   modes the library allows with corner alignment (bilinear, bicubic) are
//   separable, so the footprint is the outer product of two 1-D profiles, each a
//   sum of the library's own upsampled cell basis vectors. Scores and credits
//   are computed over the footprint's support on host arrays, instead of
//   upsampling a full-size mask per window.
// - The perturbed copies of a level are built when the model evaluates them, a
//   batch at a time, never all at once: at 512 x 512 a level can hold tens of
//   thousands of windows.
// - Batching is used only after checking, once per call, that the model gives the
//   same outputs for an image alone and inside a batch; models whose outputs
//   depend on their batch neighbours are evaluated one image per call.
#include "native.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.vision.saliency";

// Perturbed copies evaluated per model call: bounded by the number of input
// values they hold, so large images go in smaller batches.
constexpr long kBatchValueBudget = 1L << 22;
constexpr long kMaxBatch = 32;

const char *kHierarchicalPerturbationDoc =
    "\n"
    "    Computes one saliency map per target class of an image by hierarchical perturbation.\n"
    "\n"
    "    The image is covered by a grid of overlapping windows that becomes twice as fine at every level.\n"
    "    A window is perturbed (replaced by the substrate) only where, for at least one target class, the\n"
    "    saliency gathered so far under it reaches that class's threshold for the level; the drop of each\n"
    "    target output, clamped at zero, is credited to the window's footprint on that class's map. At the\n"
    "    end of every level the input is blended with the substrate through each class's normalised map and\n"
    "    the blended images are logged.\n"
    "\n"
    "    Args:\n"
    "        config: The run configuration; `device` and `max_steps` are read from it and the whole object is\n"
    "            handed to the run logger.\n"
    "        model (torch.nn.Module): The classifier, mapping (batch, channels, H, W) to logits (batch, K). It\n"
    "            is moved to the device and switched to inference mode.\n"
    "        target_mask (np.ndarray): One row per target, 1 at the row's target class, 0 elsewhere.\n"
    "        input: The image batch holding the one image to explain, (1, channels, H, W).\n"
    "        post_processing (list, optional): Accepted for interface compatibility; not used.\n"
    "        type (str, optional): The run type given to the run logger. Defaults to \"feature_isolation\".\n"
    "        base_classes (optional): Given to the run logger. Defaults to None.\n"
    "        substrate (str or torch.Tensor, optional): \"blur\", \"noise\", \"fade\", or an image tensor of\n"
    "            the input's shape used as the substrate itself. Defaults to \"noise\".\n"
    "        threshold_mode (str, optional): \"mean\", \"var\", or any other value for the mid-range\n"
    "            threshold. Defaults to \"mid-range\".\n"
    "        interp_mode (str, optional): Interpolation mode of the window footprints (corner-aligned).\n"
    "            Defaults to \"bilinear\".\n"
    "        max_depth (int, optional): Number of levels; -1, or more than the image allows, runs as many\n"
    "            levels as the image allows. Defaults to -1.\n"
    "        logger (Logger, optional): A run logger to reuse; None makes a new one. Defaults to None.\n"
    "\n"
    "    Returns:\n"
    "        tuple: The blended images of the last completed level (one per target), the model's logits on\n"
    "        them, and the run logger. When no level completes, the blend uses all-zero maps (the substrate).\n"
    "    ";

const char *kNormaliseDoc =
    "\n"
    "    Scales a tensor to start at 0, dividing by its range (at least 1e-4).\n"
    "\n"
    "    Args:\n"
    "        x (torch.Tensor): The tensor, treated as one set of numbers.\n"
    "\n"
    "    Returns:\n"
    "        torch.Tensor: (x - min) / max(max - min, 1e-4), same shape.\n"
    "    ";

// The module's own bindings are read at call time, so callers can replace them.
nb::object own(const char *name) { return attr(kModule, name); }

// A host copy of a tensor, detached, for the run logger (never sharing storage
// with the tensors the routine returns).
nb::object to_numpy(nb::handle t) { return t.attr("detach")().attr("to")("cpu", "copy"_a = true).attr("numpy")(); }

template <typename T>
T *host_data(nb::handle cpu_tensor) {
    auto a = nb::cast<nb::ndarray<T, nb::c_contig, nb::device::cpu>>(cpu_tensor, false);
    return a.data();
}

// A contiguous host tensor and its buffer.
template <typename T>
struct Host {
    nb::object tensor;
    T *data = nullptr;
};

template <typename T>
Host<T> host_tensor(nb::object t) {
    Host<T> h;
    h.tensor = t.attr("contiguous")();
    h.data = host_data<T>(h.tensor);
    return h;
}

// The footprint profiles of one level along one axis: for every window index
// k = 0..n (window start cell k - 1) the sum of the upsampled basis vectors of
// the window's cells, and the range of pixels where it is not zero.
template <typename T>
struct AxisProfiles {
    int len = 0;
    std::vector<T> values;  // (n + 1) x len
    std::vector<int> lo, hi;
    const T *row(int k) const { return values.data() + static_cast<size_t>(k) * len; }
};

template <typename T>
AxisProfiles<T> make_profiles(const T *basis, int n, int len) {
    AxisProfiles<T> p;
    p.len = len;
    p.values.assign(static_cast<size_t>(n + 1) * len, T(0));
    p.lo.assign(n + 1, 0);
    p.hi.assign(n + 1, 0);
    for (int k = 0; k <= n; ++k) {
        int c1 = std::max(0, k - 1), c2 = std::min(k + 1, n);
        T *out = p.values.data() + static_cast<size_t>(k) * len;
        for (int c = c1; c < c2; ++c) {
            const T *b = basis + static_cast<size_t>(c) * len;
            for (int i = 0; i < len; ++i) out[i] += b[i];
        }
        int lo = 0, hi = len;
        while (lo < hi && out[lo] == T(0)) ++lo;
        while (hi > lo && out[hi - 1] == T(0)) --hi;
        p.lo[k] = lo;
        p.hi[k] = hi;
    }
    return p;
}

// Window scores of one grid column: per window and class, the maximum over all
// pixels of footprint x saliency (pixels outside the support count as 0).
template <typename T>
void score_column(const T *sal, int classes, int H, int W, const AxisProfiles<T> &ys, const AxisProfiles<T> &xs,
                  int kx, int n, T *out /* (n + 1) x classes */) {
    const T *rx = xs.row(kx);
    const int x0 = xs.lo[kx], x1 = xs.hi[kx];
    const size_t plane = static_cast<size_t>(H) * W;
    for (int ky = 0; ky <= n; ++ky) {
        const T *ry = ys.row(ky);
        const int y0 = ys.lo[ky], y1 = ys.hi[ky];
        const bool covers_all = y0 == 0 && y1 == H && x0 == 0 && x1 == W;
        for (int c = 0; c < classes; ++c) {
            const T *s = sal + c * plane;
            T m = -std::numeric_limits<T>::infinity();
            bool nan = false;
            for (int i = y0; i < y1; ++i) {
                const T r = ry[i];
                const T *srow = s + static_cast<size_t>(i) * W;
                for (int j = x0; j < x1; ++j) {
                    const T v = (r * rx[j]) * srow[j];
                    m = v > m ? v : m;
                    nan |= v != v;
                }
            }
            if (!covers_all && T(0) > m) m = T(0);
            out[static_cast<size_t>(ky) * classes + c] = nan ? std::numeric_limits<T>::quiet_NaN() : m;
        }
    }
}

// Adds one window's credit, drop x |footprint|, to the running saliency and to
// the credits of the current level, for every class its class mask admits.
template <typename T>
void credit_window(T *sal, T *level, int classes, int H, int W, const AxisProfiles<T> &ys, int ky,
                   const AxisProfiles<T> &xs, int kx, const T *drop, const int32_t *class_mask, bool shared_mask) {
    const T *ry = ys.row(ky), *rx = xs.row(kx);
    const int y0 = ys.lo[ky], y1 = ys.hi[ky], x0 = xs.lo[kx], x1 = xs.hi[kx];
    const size_t plane = static_cast<size_t>(H) * W;
    for (int c = 0; c < classes; ++c) {
        if (class_mask[shared_mask ? 0 : c] == 0) continue;
        const T d = drop[c];
        if (d == T(0)) continue;
        for (int i = y0; i < y1; ++i) {
            const size_t off = c * plane + static_cast<size_t>(i) * W;
            T *srow = sal + off, *lrow = level + off;
            const T r = ry[i];
            for (int j = x0; j < x1; ++j) {
                const T v = d * std::abs(r * rx[j]);
                srow[j] += v;
                lrow[j] += v;
            }
        }
    }
}

// One selected window: its profile indices and block bounds (cells).
struct Window {
    int kx, ky;
    int x1, x2, y1, y2;
};

enum class ThresholdMode { mean, var, mid_range };

// The values of a completed level that the logger and the result need.
struct LevelValues {
    nb::object input_c, input_a, n_input, logits, probs, step;
};

struct Run {
    nb::object torch, model, input, substrate, device, class_ix, output, interp_mode;
    long batch, channels, H, W;
    long classes;
    nb::object host_dtype;
    // Batching state: decided once per call.
    long max_batch = 1;
    bool batch_checked = false;

    nb::object forward(nb::handle x) const { return model(x); }

    // Target outputs of a batch of logits: (B, C, ...) by the target columns.
    nb::object targets(nb::handle logits) const { return logits[nb::make_tuple(full_slice(), class_ix)]; }

    // Evaluates the perturbed copies of `items` (indices into `windows`) and
    // returns their clamped target drops as a host (len, C) tensor.
    nb::object drops(const std::vector<Window> &windows, const std::vector<size_t> &items, long cell_h,
                     long cell_w) {
        const long count = static_cast<long>(items.size());
        nb::object copies = input.attr("repeat")(count, 1, 1, 1);
        for (long k = 0; k < count; ++k) {
            const Window &w = windows[items[k]];
            nb::object rows = nb::slice(w.y1 * cell_h, w.y2 * cell_h), cols = nb::slice(w.x1 * cell_w, w.x2 * cell_w);
            nb::object block = substrate[nb::make_tuple(full_slice(), full_slice(), rows, cols)];
            copies[nb::make_tuple(nb::slice(k, k + 1), full_slice(), rows, cols)] = block;
        }
        nb::object logits = forward(copies);
        if (count > 1 && !batch_checked) {
            // The first image alone must give what it gives inside the batch.
            batch_checked = true;
            nb::object alone = forward(copies[nb::slice(0, 1)]);
            nb::object first = logits[nb::slice(0, 1)];
            bool same = truthy(
                torch.attr("allclose")(alone, first, "rtol"_a = 1e-4, "atol"_a = 1e-5, "equal_nan"_a = true));
            if (!same) {
                max_batch = 1;
                nb::list parts;
                parts.append(alone);
                for (long k = 1; k < count; ++k) parts.append(forward(copies[nb::slice(k, k + 1)]));
                logits = torch.attr("cat")(parts, 0);
            }
        }
        nb::object drop = torch.attr("relu")(output - targets(logits));
        return drop.attr("reshape")(count, classes).attr("to")("cpu", host_dtype).attr("contiguous")();
    }
};

// The saliency maps blended with the input and the model's outputs on them.
LevelValues blend(Run &run, nb::handle product /* host (C, H, W) */, nb::handle step) {
    nb::object torch = run.torch;
    nb::object default_dtype = torch.attr("get_default_dtype")();
    nb::object normalise_each = own("normalise_each");
    nb::object prod = product.attr("reshape")(run.classes, 1, run.H, run.W).attr("to")(run.device, default_dtype);
    nb::object n_saliency = normalise_each(prod);
    LevelValues v;
    v.n_input = normalise_each(run.input).attr("repeat")(run.classes, 1, 1, 1);
    v.input_a = torch.attr("cat")(nb::make_tuple(v.n_input, n_saliency), "dim"_a = 1);
    v.input_c = v.n_input * n_saliency + run.substrate * (nb::int_(1) - n_saliency);
    v.logits = run.forward(v.input_c);
    v.probs = torch.attr("nn").attr("functional").attr("softmax")(v.logits, "dim"_a = -1);
    v.step = nb::borrow(step);
    return v;
}

void log_level(nb::handle logger, const LevelValues &v, bool final) {
    logger.attr("verbose_log")(v.step, to_numpy(v.logits), to_numpy(v.probs), nb::none(), nb::none(),
                               to_numpy(v.input_c), to_numpy(v.input_a), to_numpy(v.n_input), nb::none(),
                               "final"_a = final);
}

template <typename T>
nb::object run_levels(Run &run, nb::handle config, nb::handle logger, long num_cells, long max_depth,
                      ThresholdMode mode) {
    nb::object torch = run.torch;
    const long C = run.classes, H = run.H, W = run.W;
    const size_t plane = static_cast<size_t>(H) * W;
    nb::object shape = nb::make_tuple(C, H, W);

    // Running saliency (all levels), the current level's credits and the
    // product over the completed levels of (1 + credits).
    Host<T> sal = host_tensor<T>(torch.attr("zeros")(shape, "dtype"_a = run.host_dtype));
    Host<T> level = host_tensor<T>(torch.attr("zeros")(shape, "dtype"_a = run.host_dtype));
    Host<T> product = host_tensor<T>(torch.attr("ones")(shape, "dtype"_a = run.host_dtype));
    nb::object sal4 = sal.tensor.attr("reshape")(C, 1, H, W);

    std::optional<LevelValues> last;
    long depth = 0;
    while (depth < max_depth) {
        const long n = num_cells * 2;
        num_cells = n;
        ++depth;

        // Thresholds from the saliency gathered before this level.
        const bool shared_mask = mode == ThresholdMode::var;
        std::vector<T> threshold;
        {
            nb::object dims = nb::make_tuple(2, 3);
            nb::object thr;
            if (mode == ThresholdMode::mean) {
                thr = sal4.attr("mean")("dim"_a = dims);
            } else {
                nb::object lo = sal4.attr("amin")("dim"_a = dims), hi = sal4.attr("amax")("dim"_a = dims);
                thr = lo + (hi - lo) / nb::int_(2);
                if (shared_mask) thr = -torch.attr("var")(thr);
            }
            Host<T> t = host_tensor<T>(thr.attr("reshape")(-1));
            threshold.assign(t.data, t.data + (shared_mask ? 1 : C));
        }

        // Footprint profiles: the library's corner-aligned upsampling of each cell.
        nb::object F = torch.attr("nn").attr("functional");
        nb::object eye = torch.attr("eye")(n, "dtype"_a = run.host_dtype);
        nb::object by = F.attr("interpolate")(eye.attr("reshape")(1, n, n, 1), "size"_a = nb::make_tuple(H, 1),
                                             "mode"_a = run.interp_mode, "align_corners"_a = true);
        nb::object bx = F.attr("interpolate")(eye.attr("reshape")(1, n, 1, n), "size"_a = nb::make_tuple(1, W),
                                             "mode"_a = run.interp_mode, "align_corners"_a = true);
        Host<T> basis_y = host_tensor<T>(by.attr("reshape")(n, H));
        Host<T> basis_x = host_tensor<T>(bx.attr("reshape")(n, W));
        AxisProfiles<T> ys = make_profiles(basis_y.data, static_cast<int>(n), static_cast<int>(H));
        AxisProfiles<T> xs = make_profiles(basis_x.data, static_cast<int>(n), static_cast<int>(W));

        // Score every window, column by column (x outer, y inner).
        const long per_axis = n + 1;
        Host<T> scores = host_tensor<T>(torch.attr("empty")(nb::make_tuple(per_axis * per_axis, C),
                                                            "dtype"_a = run.host_dtype));
        {
            nb::object bar = own("tqdm")(import("builtins").attr("range")(-1, n));
            for (nb::handle x : bar) {
                const long kx = nb::cast<long>(x) + 1;
                T *out = scores.data + static_cast<size_t>(kx) * per_axis * C;
                nb::gil_scoped_release unlocked;
                score_column(sal.data, static_cast<int>(C), static_cast<int>(H), static_cast<int>(W), ys, xs,
                             static_cast<int>(kx), static_cast<int>(n), out);
            }
        }

        // Select: a window is kept when at least one class reaches its threshold.
        const long mask_len = shared_mask ? 1 : C;
        std::vector<Window> windows;
        std::vector<int32_t> class_masks;
        {
            std::vector<T> window_scores;  // per window, mask_len values
            const T *values = scores.data;
            if (shared_mask) {
                Host<T> v = host_tensor<T>(-torch.attr("var")(scores.tensor, "dim"_a = 1));
                window_scores.assign(v.data, v.data + per_axis * per_axis);
                values = window_scores.data();
            }
            std::vector<int32_t> m(mask_len);
            for (long kx = 0; kx < per_axis; ++kx) {
                for (long ky = 0; ky < per_axis; ++ky) {
                    const T *s = values + static_cast<size_t>(kx * per_axis + ky) * mask_len;
                    const T *sc = s;
                    int32_t any = 0;
                    for (long c = 0; c < mask_len; ++c) {
                        T score = sc[c];
                        if (!shared_mask && T(0) > score) score = T(0);
                        m[c] = score >= threshold[c] ? 1 : 0;
                        any += m[c];
                    }
                    if (any < 1) continue;
                    const long x = kx - 1, y = ky - 1;
                    windows.push_back(Window{static_cast<int>(kx), static_cast<int>(ky),
                                             static_cast<int>(std::max(0L, x)), static_cast<int>(std::min(x + 2, n)),
                                             static_cast<int>(std::max(0L, y)), static_cast<int>(std::min(y + 2, n))});
                    class_masks.insert(class_masks.end(), m.begin(), m.end());
                }
            }
        }
        if (windows.empty()) break;

        // Perturbation pass, from the last selected window back to the first.
        std::fill(level.data, level.data + C * plane, T(0));
        const long cell_h = H / n, cell_w = W / n;
        const size_t num_masks = windows.size();
        {
            nb::object bar = own("tqdm")(import("builtins").attr("range")(num_masks));
            std::vector<size_t> pending;
            size_t next = num_masks;
            auto flush = [&]() {
                if (pending.empty()) return;
                Host<T> drop = host_tensor<T>(run.drops(windows, pending, cell_h, cell_w));
                nb::gil_scoped_release unlocked;
                for (size_t k = 0; k < pending.size(); ++k) {
                    const Window &w = windows[pending[k]];
                    credit_window(sal.data, level.data, static_cast<int>(C), static_cast<int>(H),
                                  static_cast<int>(W), ys, w.ky, xs, w.kx, drop.data + k * C,
                                  class_masks.data() + pending[k] * mask_len, shared_mask);
                }
                pending.clear();
            };
            for (nb::handle ignored : bar) {
                (void)ignored;
                pending.push_back(--next);
                if (static_cast<long>(pending.size()) >= run.max_batch || next == 0) flush();
            }
            flush();
        }

        // The level is complete: fold its credits into the product, blend and log.
        {
            nb::gil_scoped_release unlocked;
            T *p = product.data;
            const T *l = level.data;
            for (size_t i = 0, total = C * plane; i < total; ++i) p[i] *= T(1) + l[i];
        }
        nb::object step =
            nb::int_(nb::float_(static_cast<double>(depth) / static_cast<double>(max_depth)) * config.attr("max_steps"));
        last = blend(run, product.tensor, step);
        if (depth != max_depth) log_level(logger, *last, false);
    }

    // No completed level: the maps are all zero and the blend is the substrate.
    if (!last) last = blend(run, product.tensor, nb::int_(0));
    log_level(logger, *last, true);
    return nb::make_tuple(last->input_c.attr("detach")(), last->logits.attr("detach")(), nb::borrow(logger));
}

nb::object hierarchical_perturbation(Call &c) {
    nb::handle config = c["config"], model = c["model"], target_mask = c["target_mask"];
    nb::handle type = c["type"], base_classes = c["base_classes"];
    nb::object torch = own("torch");

    // Run logger first: everything it does happens before any model work.
    nb::object logger = nb::borrow(c["logger"]);
    nb::list objectives;
    nb::list transforms;
    transforms.append(torch.attr("nn").attr("Identity")());
    if (logger.is_none()) {
        logger = own("Logger")(config, target_mask, objectives, transforms, base_classes, nb::none(), type);
    } else {
        logger.attr("update")(config, target_mask, objectives, transforms, base_classes, nb::none(), type);
    }

    Run run;
    run.torch = torch;
    run.model = nb::borrow(model);
    run.interp_mode = nb::borrow(c["interp_mode"]);
    run.device = config.attr("device");
    nb::object default_dtype = torch.attr("get_default_dtype")();
    run.input = torch.attr("as_tensor")(c["input"], "dtype"_a = default_dtype).attr("to")(run.device);
    model.attr("to")(run.device);
    model.attr("eval")();

    nb::object numpy = own("np");
    nb::list class_ix;
    for (nb::handle row : target_mask) {
        nb::object hits = numpy.attr("asarray")(compare(row, nb::int_(1), Py_EQ));
        class_ix.append(numpy.attr("nonzero")(hits)[0].attr("tolist")());
    }
    run.class_ix = class_ix;

    return with_context(torch.attr("no_grad")(), [&](nb::handle) -> nb::object {
        std::vector<nb::object> shape = unpack(run.input.attr("shape"), 4);
        run.batch = nb::cast<long>(shape[0]);
        run.channels = nb::cast<long>(shape[1]);
        run.H = nb::cast<long>(shape[2]);
        run.W = nb::cast<long>(shape[3]);

        // Grid and depth rule: the base cell count and how many doublings fit.
        const long dim = std::min(run.W, run.H);
        const double lg = std::ceil(std::log2(static_cast<double>(dim)));
        const long num_cells = static_cast<long>(std::max(lg, 1.0) / 2.0);
        if (num_cells == 0) raise(PyExc_ZeroDivisionError, "division by zero");
        const long base_max_depth =
            static_cast<long>(std::trunc(std::log2(static_cast<double>(dim) / static_cast<double>(num_cells)))) - 1;
        nb::object depth_arg = nb::borrow(c["max_depth"]);
        if (equal(depth_arg, nb::int_(-1)) || depth_arg > nb::int_(base_max_depth))
            depth_arg = nb::int_(base_max_depth);
        const long max_depth = nb::cast<long>(import("operator").attr("index")(depth_arg));

        run.classes = static_cast<long>(class_ix.size());
        run.output = run.targets(run.forward(run.input));
        if (max_depth < -1) {
            // No level store can have a negative length; the library says so.
            torch.attr("zeros")(nb::make_tuple(max_depth + 1, run.classes, 1, run.H, run.W), "device"_a = run.device);
        }

        // Substrate.
        long largest = 0;
        for (nb::handle s : shape) largest = std::max(largest, nb::cast<long>(s));
        long k_size = static_cast<long>(std::sqrt(static_cast<double>(largest)));
        if (k_size % 2 == 0) ++k_size;
        // Only a text names a substrate; anything else is the substrate image itself.
        nb::object substrate = nb::borrow(c["substrate"]);
        const bool named = PyUnicode_Check(substrate.ptr());
        if (named && equal(substrate, nb::str("blur"))) {
            nb::list kernel;
            kernel.append(k_size);
            kernel.append(k_size);
            substrate = own("gaussian_blur")(run.input.attr("clone")(), kernel).attr("to")(run.device);
        } else if (named && equal(substrate, nb::str("noise"))) {
            substrate = torch.attr("rand_like")(run.input).attr("to")(run.device);
        } else if (named && equal(substrate, nb::str("fade"))) {
            substrate = torch.attr("zeros_like")(run.input).attr("to")(run.device);
        }
        run.substrate = substrate;

        nb::handle mode_arg = c["threshold_mode"];
        ThresholdMode mode = equal(mode_arg, nb::str("mean"))  ? ThresholdMode::mean
                             : equal(mode_arg, nb::str("var")) ? ThresholdMode::var
                                                               : ThresholdMode::mid_range;

        const long values_per_copy = std::max(1L, run.batch * run.channels * run.H * run.W);
        run.max_batch = std::clamp(kBatchValueBudget / values_per_copy, 1L, kMaxBatch);

        if (equal(default_dtype, torch.attr("float64"))) {
            run.host_dtype = torch.attr("float64");
            return run_levels<double>(run, config, logger, num_cells, max_depth, mode);
        }
        run.host_dtype = torch.attr("float32");
        return run_levels<float>(run, config, logger, num_cells, max_depth, mode);
    });
}

nb::object normalise(Call &c) {
    nb::handle x = c.at(0);
    nb::object low = x.attr("min")();
    nb::object range = x.attr("max")() - low;
    nb::object floor = nb::float_(1e-4);
    nb::object divisor = floor > range ? floor : range;
    return (x - low) / divisor;
}

}  // namespace

NB_MODULE(saliency, m) {
    Module mod(m, kModule);

    m.attr("torch") = import("torch");
    m.attr("np") = import("numpy");
    bind_from(m, "tqdm", {"tqdm"});
    bind_from(m, "torchvision.transforms.functional", {"gaussian_blur"});
    bind_from(m, "lumvex.common_utils.run_recorder", {"Logger"});
    bind_from(m, "lumvex.vision.transforms", {"normalise_each"});

    // Made once and shared by every call; the routine does not read it.
    nb::list post_processing;
    post_processing.append(import("torch").attr("nn").attr("Identity")());

    mod.def(mod.function("hierarchical_perturbation")
                .doc(kHierarchicalPerturbationDoc)
                .param("config")
                .param("model")
                .param("target_mask")
                .param("input")
                .param_default("post_processing", post_processing)
                .param_default("type", nb::str("feature_isolation"))
                .param_default("base_classes", nb::none())
                .param_default("substrate", nb::str("noise"))
                .param_default("threshold_mode", nb::str("mid-range"))
                .param_default("interp_mode", nb::str("bilinear"))
                .param_default("max_depth", nb::int_(-1))
                .param_default("logger", nb::none())
                .body(hierarchical_perturbation));

    mod.def(mod.function("normalise").doc(kNormaliseDoc).param("x").body(normalise));
}
