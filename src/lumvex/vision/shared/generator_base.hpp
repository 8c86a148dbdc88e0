// What the generators of both frameworks (lumvex.vision.generation for
// PyTorch, lumvex.vision.keras_synthesis for Keras) register alike: the
// neighbours' names a generator module binds at load, and the generator's row
// of the module table, its parameters with the defaults the twins share, and the
// blur schedule. The run itself stays in each module.
#pragma once

#include "native.hpp"

#include <cmath>

namespace lumvex::vision::generator_base {

namespace nb = nanobind;
using namespace lumvex::native;

// The names a generator module binds at load, in this order (later bindings of
// a name win): the progress bar, the run recorder, the learning-rate probe, the
// framework's objectives (`criteria`) and transforms (`augment`), the common
// utilities and the console's `log`.
inline void bind_neighbours(nb::module_ &m, const char *criteria, const char *augment) {
    bind_from(m, "tqdm", {"tqdm"});
    bind_from(m, "lumvex.common_utils.run_recorder", {"Logger"});
    bind_from(m, "lumvex.common_utils.rate_probe", {"LRFinder"});
    bind_star(m, criteria);
    bind_star(m, augment);
    bind_star(m, "lumvex.common_utils");
    bind_from(m, "lumvex.common_utils.console", {"log"});
}

// The generator's row, with the framework's own `preprocessing` and `optim`
// defaults. The default objects are made once, here, and shared by every call
// that omits the argument; the objectives default to the module's own
// `logit_objective`, bound by bind_neighbours.
inline Def generator_def(nb::module_ &m, const char *doc, nb::object preprocessing, nb::object optim, Body body) {
    nb::object none = nb::none();
    nb::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    return {"generator",
            doc,
            {{"config"},
             {"model"},
             {"target_mask"},
             {"input"},
             {"objectives", default_objectives},
             {"objective_weights", none},
             {"transforms", nb::list()},
             {"preprocessing", preprocessing},
             {"post_processing", nb::list()},
             {"optim", optim},
             {"alpha_mask", none},
             {"alpha_slice", none},
             {"channel_slice", none},
             {"input_mask", none},
             {"type", nb::str("prototype")},
             {"base_classes", none},
             {"base_class_ix", none},
             {"logger", none}},
            body};
}

// The blur kernel size of every step, or an invalid object when the run does
// not blur: none during the learning-rate probe, then sizes falling
// geometrically from min(size, size * blur_max) to max(1, size * blur_min),
// size being the largest input dimension. Kernel sizes are odd: an even one
// goes one down.
inline nb::object blur_kernel_sizes(nb::handle vision, nb::handle np) {
    nb::object builtins = import("builtins");
    nb::object one = nb::int_(1);
    nb::object size = builtins.attr("max")(vision.attr("input_dim"));
    nb::object largest = size * vision.attr("blur_max");
    nb::object max_ks = compare_bool(size, largest, Py_LT) ? size : largest;
    nb::object smallest = size * vision.attr("blur_min");
    nb::object min_ks = compare_bool(one, smallest, Py_GT) ? one : smallest;
    nb::object blur_steps = vision.attr("max_steps") - vision.attr("find_lr_steps");
    nb::list zero;
    zero.append(nb::int_(0));
    // Nothing is left to blur after the probe.
    if (compare_bool(blur_steps, one, Py_LE)) return zero * vision.attr("max_steps");

    // A NaN, infinite or negative bound would turn into arbitrary 32-bit kernel
    // sizes, and a kernel of two billion taps into an allocation that takes the
    // machine's memory.
    double largest_ks = to_double(max_ks), smallest_ks = to_double(min_ks);
    if (!std::isfinite(largest_ks) || !std::isfinite(smallest_ks))
        fail(PyExc_ValueError, "the blur kernel sizes must be finite: input_dim, blur_max and blur_min give {} and {}",
             max_ks, min_ks);
    if (largest_ks <= 0)
        fail(PyExc_ValueError, "the largest blur kernel size must be positive: input_dim and blur_max give {}", max_ks);

    nb::object sizes =
        np.attr("geomspace")(max_ks, min_ks, blur_steps, "endpoint"_a = true, "dtype"_a = np.attr("int32"));
    nb::object even = np.attr("equal")(np.attr("remainder")(sizes, 2), 0);
    setitem(sizes, even, getitem(sizes, even) - one);
    return zero * vision.attr("find_lr_steps") + nb::list(sizes);
}

}  // namespace lumvex::vision::generator_base
