// lumvex.vision.saliency: what the module's sources share.
//
// module.cpp registers the module; entry.cpp holds the bodies of its two
// functions (a call's set-up up to the level loop, and normalise); levels.cpp
// a level's thresholds and footprint profiles by torch, and the level loop;
// model.cpp how the model is called (the perturbed batches and their drops,
// the blends); host.cpp the host copies the shared kernels work on. What the
// Keras twin does the same way is in ../shared/saliency_base.hpp.
#pragma once

#include "../shared/saliency_base.hpp"

#include <vector>

namespace lumvex::vision::saliency {

namespace nb = nanobind;
using namespace lumvex::native;
using namespace lumvex::vision::saliency_base;

// The module's own bindings are read at call time, so callers can replace them.
inline constexpr ModuleAttrs own{"lumvex.vision.saliency"};

// The input values the perturbed copies of one model call may hold together
// (copies_per_call): 27 copies of a 224 x 224 x 3 image, 5 at 512 x 512 x 3.
inline constexpr double kBatchValueBudget = 1 << 22;

// One call's values: the shared ones, and torch's.
struct Run : RunBase {
    nb::object torch, device;
    // Per target, the list of its class column, to index the model's outputs
    // by: (B, K) gives (B, C, 1).
    nb::object class_ix;
    // The model's target outputs on the input, (1, C, 1).
    nb::object output;
    // torch's default dtype, in which the host values are kept.
    nb::object host_dtype;

    // Target outputs of a batch of logits: (B, C, ...) by the target columns.
    nb::object targets(nb::handle logits) const;
};

// entry.cpp: the module's functions.
nb::object hierarchical_perturbation(PerturbationArgs &a);
nb::object normalise(XArgs &a);

// levels.cpp: the levels and the result triple, with host values of T (float
// or double, as torch's default dtype).
template <typename T>
nb::object run_levels(Run &run, nb::handle max_steps, nb::handle logger, Index num_cells, Index max_depth);

// A host copy of a tensor, detached, for the run logger (never sharing storage
// with the tensors the routine returns); host.cpp.
nb::object to_numpy(nb::handle t);

// What a level asks of torch (the Framework of saliency_base's Levels).
template <typename T>
class Framework {
public:
    explicit Framework(Run &r) : run(r) {}

    // levels.cpp
    LevelPlan<T> plan(const HostArray<T> &saliency, Index n) const;
    std::vector<T> spreads(const HostArray<T> &scores) const;
    // model.cpp
    std::vector<T> drops(const std::vector<pt::Window> &windows, const std::vector<Index> &items, Index cell_h,
                         Index cell_w);
    LevelValues blend(const HostArray<T> &product, nb::handle step);
    // The caller gets the tensors themselves, detached; the logger host copies.
    static nb::object result(nb::handle x) { return x.attr("detach")(); }
    static nb::object host(nb::handle x) { return to_numpy(x); }

    Run &run;

private:
    // The footprint profiles along the rows (len H) or the columns (len W).
    pt::AxisProfiles<T> profile(Index n, Index len, bool rows) const;
};

// model.cpp: the shape of the model's outputs on a batch of `rows` images:
// one row of class outputs per image (ValueError otherwise).
std::vector<Index> output_shape(nb::handle logits, Index rows);

// host.cpp: the values of a tensor, detached and brought to the host as T,
// copied out at once; ValueError naming `what` unless it holds `count` values.
template <typename T>
HostArray<T> host_values(const Run &run, nb::handle tensor, Index count, const char *what);
// A host tensor over a copy of `array`, in memory the caller's code cannot
// reallocate.
template <typename T>
nb::object host_tensor(const Run &run, const HostArray<T> &array);

}  // namespace lumvex::vision::saliency
