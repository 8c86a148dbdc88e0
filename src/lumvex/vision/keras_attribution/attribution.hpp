// lumvex.vision.keras_attribution: what the sources of the module share.
#pragma once

#include "../shared/saliency_base.hpp"

#include <nanobind/ndarray.h>

#include <cstddef>
#include <vector>

namespace lumvex::keras_attribution {

namespace nb = nanobind;
using namespace lumvex::native;
using namespace lumvex::vision::saliency_base;

inline constexpr const char *kModule = "lumvex.vision.keras_attribution";
// The module's own bindings, read at call time so callers can replace them.
inline constexpr ModuleAttrs own{kModule};

// A C-contiguous float32 numpy array that this module made and owns, its
// shape and its data.
struct HostArray {
    nb::object array;
    // What the array exported: `data` points into memory this export keeps
    // alive, whatever the array hands out (an array may export a copy).
    nb::ndarray<float, nb::c_contig, nb::device::cpu> exported;
    std::vector<size_t> shape;
    float *data = nullptr;
    size_t size() const;
};
// A new array of `shape` filled with `fill`, or left unset when `fill` is None.
HostArray host_full(nb::handle shape, nb::handle fill);
// A new float32 array holding the values of a tensor or array, with its axes.
HostArray host_copy(nb::handle x);
// The same, refused with ValueError naming `what` unless it holds `count` values:
// what native code reads from it is bounded by that count.
HostArray host_copy(nb::handle x, size_t count, const char *what);

// The state of one call that the level loop works on.
struct Run {
    nb::object model, interp_mode;
    // The image and the substrate as float32 tensors in the caller's layout,
    // (1, C, H, W), or (1, H, W, C) when the configuration says channels last,
    // and host copies of both from which perturbed copies are built.
    nb::object input, substrate;
    HostArray input_host, substrate_host;
    pt::ImageLayout layout;
    // One class column per target, and the model's outputs there on the input.
    std::vector<Py_ssize_t> class_ix;
    std::vector<float> output;
    long classes = 0;
    ThresholdMode mode = ThresholdMode::mid_range;
    // Perturbed copies per model call; dropped to 1 when the model's outputs
    // for an image depend on the other images of its batch.
    long max_batch = 1;
    bool batch_checked = false;

    long height() const { return layout.height; }
    long width() const { return layout.width; }
    // The shape of a batch of `count` images in the caller's layout.
    nb::object batch_shape(long count) const;
    // The target outputs, rows x classes, of the model's outputs on a batch of
    // `rows` images; the outputs must be (rows, K) with every target column
    // inside K.
    std::vector<float> targets_of(nb::handle logits, long rows) const;
};

// Levels, scoring passes, reports and the result triple.
nb::object run_levels(Run &run, nb::handle config, nb::handle logger, long num_cells, long max_depth);

}  // namespace lumvex::keras_attribution
