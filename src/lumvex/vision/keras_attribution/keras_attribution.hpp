// lumvex.vision.keras_attribution: what the module's sources share.
//
// module.cpp registers the module; entry.cpp holds the bodies of its two
// functions (a call's set-up up to the level loop, and normalise); levels.cpp
// a level's thresholds and footprint profiles by TensorFlow, and the level
// loop; model.cpp how the model is called (the perturbed batches and their
// drops, the blends; the graph function a Keras model is called through is
// ../shared/keras_models.hpp's); host.cpp
// the host copies the shared kernels work on. What the PyTorch twin does the
// same way is in ../shared/saliency_base.hpp.
#pragma once

#include "../shared/keras_models.hpp"
#include "../shared/saliency_base.hpp"

#include <vector>

namespace lumvex::vision::keras_attribution {

namespace nb = nanobind;
using namespace lumvex::native;
using namespace lumvex::vision::saliency_base;

// The module's own bindings are read at call time, so callers can replace them.
inline constexpr ModuleAttrs own{"lumvex.vision.keras_attribution"};

// The input values the perturbed copies of one model call may hold together
// (copies_per_call): 13 copies of a 224 x 224 x 3 image, 2 at 512 x 512 x 3,
// which bounds what the model's own activations add.
inline constexpr double kBatchValueBudget = 1 << 21;

// What hierarchical_perturbation keeps across calls: the graph functions of
// the Keras models it has seen (../shared/keras_models.hpp).
using keras_models::ModelCache;

// One call's values: the shared ones, and what the host copies need.
struct Run : RunBase {
    // Host copies of the image and the substrate, from which perturbed copies
    // are built.
    HostArray<float> input_host, substrate_host;
    // One class column per target, and the model's outputs there on the input.
    std::vector<Index> class_ix;
    std::vector<float> output;

    // The shape of a batch of `count` images, channels second.
    std::vector<Index> batch_shape(Index count) const;
    // The model's outputs on a batch of `rows` images, rows x K.
    HostArray<float> outputs_of(nb::handle logits, Index rows) const;
    // The target outputs, rows x targets, of such outputs, which must have
    // every target column inside K.
    std::vector<float> targets(const HostArray<float> &outputs) const;
};

// entry.cpp: the module's functions.
nb::object hierarchical_perturbation(ModelCache &cache, PerturbationArgs &a);
nb::object normalise(XArgs &a);

// levels.cpp: the levels and the result triple.
nb::object run_levels(Run &run, nb::handle max_steps, nb::handle logger, Index num_cells, Index max_depth);

// What a level asks of TensorFlow (the Framework of saliency_base's Levels).
class Framework {
public:
    explicit Framework(Run &r) : run(r) {}

    // levels.cpp
    LevelPlan<float> plan(const HostArray<float> &saliency, Index n) const;
    std::vector<float> spreads(const HostArray<float> &scores) const;
    // model.cpp
    std::vector<float> drops(const std::vector<pt::Window> &windows, const std::vector<Index> &items, Index cell_h,
                             Index cell_w);
    LevelValues blend(const HostArray<float> &product, nb::handle step);
    // Host copies, for the caller and the run logger alike, never shared
    // between them.
    static nb::object result(nb::handle x) { return host(x); }
    static nb::object host(nb::handle x) { return own("np").attr("array")(x); }

    Run &run;
};

// host.cpp: the values of a tensor or array as float32, converted by the
// module's `np` and copied out at once.
HostArray<float> host_copy(nb::handle x, const char *what);
// The same, refused with ValueError naming `what` unless it holds `count` values.
HostArray<float> host_copy(nb::handle x, Index count, const char *what);

}  // namespace lumvex::vision::keras_attribution
