// lumvex.vision.keras_attribution: what the sources of the module share.
#pragma once

#include "../shared/saliency_base.hpp"

#include <cstddef>
#include <vector>

namespace lumvex::keras_attribution {

namespace nb = nanobind;
using namespace lumvex::native;
using namespace lumvex::vision::saliency_base;

inline constexpr const char *kModule = "lumvex.vision.keras_attribution";
// The module's own bindings, read at call time so callers can replace them.
inline constexpr ModuleAttrs own{kModule};

using HostArray = HostValues<float>;
// The values of a tensor or array as float32, converted by the module's `np`
// and copied out at once.
HostArray host_copy(nb::handle x, const char *what);
// The same, refused with ValueError naming `what` unless it holds `count` values.
HostArray host_copy(nb::handle x, size_t count, const char *what);

// What the routine calls for the model's outputs: a Keras model through a
// graph function traced once for batches of any length of images of
// `image_shape` (one image, in the caller's layout) and kept for later calls on
// the same model while it lives (`cache`); any other callable as it is.
nb::object compiled_forward(nb::handle cache, nb::handle model, nb::handle image_shape);

// The state of one call that the level loop works on.
struct Run {
    nb::object model, forward, interp_mode;
    // The image and the substrate as float32 tensors in the caller's layout,
    // (1, C, H, W), or (1, H, W, C) when the configuration says channels last,
    // and host copies of both from which perturbed copies are built.
    nb::object input, substrate;
    std::vector<float> input_host, substrate_host;
    pt::ImageLayout layout;
    // One class column per target, and the model's outputs there on the input.
    std::vector<Py_ssize_t> class_ix;
    std::vector<float> output;
    long classes = 0;
    // Columns of the target mask: one per model output.
    Py_ssize_t columns = 0;
    ThresholdMode mode = ThresholdMode::mid_range;
    // Perturbed copies per model call; dropped to 1 when the model's outputs
    // for an image depend on the other images of its batch.
    long max_batch = 1;
    bool batch_checked = false;

    long height() const { return layout.height; }
    long width() const { return layout.width; }
    // The shape of a batch of `count` images in the caller's layout.
    std::vector<size_t> batch_shape(long count) const;
    // The model's outputs on a batch of `rows` images, rows x K.
    HostArray outputs_of(nb::handle logits, long rows) const;
    // The target outputs, rows x targets, of such outputs, which must have
    // every target column inside K.
    std::vector<float> targets(const HostArray &outputs) const;
};

// Levels, scoring passes, reports and the result triple.
nb::object run_levels(Run &run, nb::handle max_steps, nb::handle logger, long num_cells, long max_depth);

}  // namespace lumvex::keras_attribution
