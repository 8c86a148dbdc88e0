// lumvex.vision.saliency: what the module's sources share.
//
// module.cpp sets a run up and registers the module; levels.cpp runs the level
// loop; run.cpp holds the model's side of a run (the perturbed batches, the
// blended images); host.cpp the host copies the shared kernels work on. What
// the Keras twin does the same way is in ../shared/saliency_base.hpp.
#pragma once

#include "../shared/saliency_base.hpp"

#include <vector>

namespace lumvex::vision::saliency {

namespace nb = nanobind;
using namespace lumvex::native;
using namespace lumvex::vision::saliency_base;

// The module's own bindings are read at call time, so callers can replace them.
inline constexpr ModuleAttrs own{"lumvex.vision.saliency"};

// One call's model, input and substrate, and how it evaluates perturbed copies.
struct Run {
    nb::object torch, model, input, substrate, device, class_ix, output, interp_mode;
    Py_ssize_t batch = 0, channels = 0, H = 0, W = 0;
    Py_ssize_t classes = 0;
    // Columns of the target mask: one per model output.
    Py_ssize_t columns = 0;
    nb::object host_dtype;
    // Batching state: decided once per call.
    Py_ssize_t max_batch = 1;
    bool batch_checked = false;

    nb::object forward(nb::handle x) const { return model(x); }
    // Target outputs of a batch of logits: (B, C, ...) by the target columns.
    nb::object targets(nb::handle logits) const;
    // The clamped target drops of the perturbed copies of `items` (indices into
    // `windows`), as a tensor (len(items), C).
    nb::object drops(const std::vector<pt::Window> &windows, const std::vector<size_t> &items, Py_ssize_t cell_h,
                     Py_ssize_t cell_w);
};

// The shape of the model's outputs on a batch of `rows` images: one row of
// class outputs per image (ValueError otherwise).
std::vector<Py_ssize_t> output_shape(nb::handle logits, size_t rows);

// The values of a tensor, detached and brought to the host as T, copied out
// at once; ValueError naming `what` unless it holds `count` values.
template <typename T>
HostValues<T> host_values(const Run &run, nb::handle tensor, size_t count, const char *what);
// A host tensor over a copy of `count` values of T, of the given shape, in
// memory the caller's code cannot reallocate.
template <typename T>
nb::object host_tensor(const Run &run, const T *data, size_t count, const std::vector<size_t> &shape);

// The saliency maps (host values (C, H, W)) blended with the input, and the
// model's outputs on them.
template <typename T>
LevelValues blend(Run &run, const std::vector<T> &product, nb::handle step);
// A host copy of a tensor, detached, for the run logger (never sharing storage
// with the tensors the routine returns).
nb::object to_numpy(nb::handle t);

// The level loop and the result triple, with host values of T (float or
// double, as torch's default dtype).
template <typename T>
nb::object run_levels(Run &run, nb::handle max_steps, nb::handle logger, Py_ssize_t num_cells, Py_ssize_t max_depth,
                      ThresholdMode mode);

}  // namespace lumvex::vision::saliency
