// What the generators of both frameworks (lumvex.vision.generation for
// PyTorch, lumvex.vision.keras_synthesis for Keras) register alike: the
// neighbours' names a generator module binds at load, and the generator's row
// of the module table, its parameters with the defaults the twins share, and the
// blur schedule. The run configuration as both read it is generator_settings.hpp's,
// the set-up steps both take generator_setup.hpp's; the run itself stays in each
// module.
#pragma once

#include "native.hpp"

#include <cmath>
#include <utility>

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

// The generator's arguments, in parameter order: the body of a typed row
// reads them as members.
struct GeneratorArgs {
    nb::object config, model, target_mask, input, objectives, objective_weights, transforms, preprocessing,
        post_processing, optim, alpha_mask, alpha_slice, channel_slice, input_mask, type, base_classes, base_class_ix,
        logger;
};

// The generator's parameters, with the framework's own `preprocessing` and
// `optim` defaults. The default objects are made once, here, and shared by
// every call that omits the argument; the objectives default to the module's
// own `logit_objective`, bound by bind_neighbours.
inline Params<GeneratorArgs> generator_params(nb::module_ &m, nb::object preprocessing, nb::object optim) {
    using A = GeneratorArgs;
    nb::object none = nb::none();
    nb::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    return {{"config", &A::config},
            {"model", &A::model},
            {"target_mask", &A::target_mask},
            {"input", &A::input},
            {"objectives", &A::objectives, std::move(default_objectives)},
            {"objective_weights", &A::objective_weights, none},
            {"transforms", &A::transforms, nb::list()},
            {"preprocessing", &A::preprocessing, std::move(preprocessing)},
            {"post_processing", &A::post_processing, nb::list()},
            {"optim", &A::optim, std::move(optim)},
            {"alpha_mask", &A::alpha_mask, none},
            {"alpha_slice", &A::alpha_slice, none},
            {"channel_slice", &A::channel_slice, none},
            {"input_mask", &A::input_mask, none},
            {"type", &A::type, nb::str("prototype")},
            {"base_classes", &A::base_classes, none},
            {"base_class_ix", &A::base_class_ix, none},
            {"logger", &A::logger, none}};
}

// The generator's row of the module table.
inline Function generator_row(nb::module_ &m, const char *doc, nb::object preprocessing, nb::object optim,
                              nb::object (*body)(GeneratorArgs &)) {
    return def("generator", doc, generator_params(m, std::move(preprocessing), std::move(optim)), body);
}

// The blur kernel sizes are 32-bit integers: the largest size the schedule holds.
inline constexpr long kLargestKernel = 2147483647;

// A bound that becomes a kernel size must be finite. A Python int always is
// (and may be too large for a double, which float() would refuse).
inline bool finite_bound(nb::handle x) { return PyLong_Check(x.ptr()) || std::isfinite(to_double(x)); }

// What the blur schedule is made of: config.vision_config's input_dim,
// blur_max and blur_min, the run's max_steps and the length of its
// learning-rate probe (find_lr_steps).
struct BlurBounds {
    nb::object input_dim, blur_max, blur_min, max_steps, find_lr_steps;
    template <class V>
    void visit(V &&v) {
        v(input_dim);
        v(blur_max);
        v(blur_min);
        v(max_steps);
        v(find_lr_steps);
    }
};

// The blur kernel size of every step: none during the learning-rate probe,
// then sizes falling geometrically from min(size, size * blur_max) to
// max(1, size * blur_min), size being the largest input dimension. Kernel
// sizes are odd: an even one goes one down.
//
// The bounds are computed as the interpreter computes them, with its unbounded
// integers, and refused before numpy turns them into 32-bit sizes: a size past
// that range would come out as an arbitrary kernel size, and a kernel of two
// billion taps is an allocation that takes the machine's memory.
inline nb::object blur_kernel_sizes(const BlurBounds &b, nb::handle np) {
    nb::object builtins = import("builtins");
    nb::object one = nb::int_(1), limit = nb::int_(kLargestKernel);
    nb::object size = builtins.attr("max")(b.input_dim);
    if (finite_bound(size) && compare_bool(builtins.attr("abs")(size), limit, Py_GT))
        fail(PyExc_ValueError,
             "input_dim {!r} holds the size {}, beyond the 32-bit kernel sizes of the blur schedule "
             "(at most {}): input_dim should give the images' height and width",
             b.input_dim, size, limit);
    nb::object max_ks, min_ks;
    try {
        nb::object largest = size * b.blur_max;
        max_ks = compare_bool(size, largest, Py_LT) ? size : largest;
        nb::object smallest = size * b.blur_min;
        min_ks = compare_bool(one, smallest, Py_GT) ? one : smallest;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        nb::object error = nb::handle(PyExc_ValueError)(
            nb::str("input_dim {!r}, blur_max {!r} and blur_min {!r} give blur kernel sizes beyond the 32-bit sizes "
                    "of the blur schedule (at most {})")
                .attr("format")(b.input_dim, b.blur_max, b.blur_min, limit));
        raise_from(error, e);
    }
    nb::object blur_steps = b.max_steps - b.find_lr_steps;
    nb::list zero;
    zero.append(nb::int_(0));
    // Nothing is left to blur after the probe.
    if (compare_bool(blur_steps, one, Py_LE)) return zero * b.max_steps;

    // A NaN, infinite or negative bound would turn into arbitrary kernel sizes.
    if (!finite_bound(max_ks) || !finite_bound(min_ks))
        fail(PyExc_ValueError, "the blur kernel sizes must be finite: input_dim, blur_max and blur_min give {} and {}",
             max_ks, min_ks);
    if (compare_bool(max_ks, nb::int_(0), Py_LE))
        fail(PyExc_ValueError, "the largest blur kernel size must be positive: input_dim and blur_max give {}", max_ks);
    if (compare_bool(max_ks, limit, Py_GT) || compare_bool(min_ks, limit, Py_GT))
        fail(PyExc_ValueError,
             "input_dim {!r}, blur_max {!r} and blur_min {!r} give blur kernel sizes from {} to {}, "
             "beyond the 32-bit sizes of the blur schedule (at most {})",
             b.input_dim, b.blur_max, b.blur_min, max_ks, min_ks, limit);

    nb::object sizes =
        np.attr("geomspace")(max_ks, min_ks, blur_steps, "endpoint"_a = true, "dtype"_a = np.attr("int32"));
    nb::object even = np.attr("equal")(np.attr("remainder")(sizes, 2), 0);
    setitem(sizes, even, getitem(sizes, even) - one);
    return zero * b.find_lr_steps + nb::list(sizes);
}

}  // namespace lumvex::vision::generator_base
