// lumvex.vision.saliency: what the module's sources share.
//
// module.cpp sets a run up and registers the module; levels.cpp runs the level
// loop; run.cpp holds the model's side of a run (the perturbed batches, the
// blended images, the logged steps); windows.cpp the host-side arithmetic over
// the window footprints.
#pragma once

#include "native.hpp"

#include <optional>
#include <vector>

namespace lumvex::vision::saliency {

namespace nb = nanobind;
using namespace lumvex::native;

// The module's own bindings are read at call time, so callers can replace them.
inline constexpr ModuleAttrs own{"lumvex.vision.saliency"};

enum class ThresholdMode { mean, var, mid_range };

// One selected window: its footprint indices and its block bounds (cells).
struct Window {
    Py_ssize_t kx, ky;
    Py_ssize_t x1, x2, y1, y2;
};

// The values of a completed level that the logger and the result need.
struct LevelValues {
    nb::object input_c, input_a, n_input, logits, probs, step;
};

// One call's model, input and substrate, and how it evaluates perturbed copies.
struct Run {
    nb::object torch, model, input, substrate, device, class_ix, output, interp_mode;
    Py_ssize_t batch = 0, channels = 0, H = 0, W = 0;
    Py_ssize_t classes = 0;
    nb::object host_dtype;
    // Batching state: decided once per call.
    Py_ssize_t max_batch = 1;
    bool batch_checked = false;

    nb::object forward(nb::handle x) const { return model(x); }
    // Target outputs of a batch of logits: (B, C, ...) by the target columns.
    nb::object targets(nb::handle logits) const;
    // The clamped target drops of the perturbed copies of `items` (indices into
    // `windows`), as a host tensor (len(items), C) of the host dtype.
    nb::object drops(const std::vector<Window> &windows, const std::vector<size_t> &items, Py_ssize_t cell_h,
                     Py_ssize_t cell_w);
};

// The saliency maps (host tensor (C, H, W)) blended with the input, and the
// model's outputs on them.
LevelValues blend(Run &run, nb::handle product, nb::handle step);
void log_level(nb::handle logger, const LevelValues &v, bool final);

// Runs `step(k)` for k = 0 .. count - 1 while a progress bar (the module's
// replaceable `tqdm`) goes over `items`: the bar shows progress only, and the
// work is counted here whatever the bar yields or however long it runs.
template <typename Step>
void with_progress(nb::handle items, Py_ssize_t count, Step step) {
    nb::object bar = own("tqdm")(items);
    Py_ssize_t k = 0;
    for (nb::handle ignored : bar) {
        (void)ignored;
        if (k == count) break;
        step(k++);
    }
    while (k < count) step(k++);
}

// The level loop and the result triple, with host arrays of T (float or double,
// as torch's default dtype).
template <typename T>
nb::object run_levels(Run &run, nb::handle config, nb::handle logger, Py_ssize_t num_cells, Py_ssize_t max_depth,
                      ThresholdMode mode);

}  // namespace lumvex::vision::saliency
