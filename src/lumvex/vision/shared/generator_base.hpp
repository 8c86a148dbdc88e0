// The run base of the generators of both frameworks (lumvex.vision.generation
// for PyTorch, lumvex.vision.keras_synthesis for Keras): what they register
// alike (the neighbours' names a generator module binds at load, the
// generator's parameters and its row of the module table), the run
// configuration as a run reads it (RunConfig), the per-item record (Item), the
// blur schedule, the set-up steps both take alike, and the run itself
// (Run<Twin>): the stage sequence, the step loop, the per-step report decision
// and the final report, written once. A twin derives from Run<Twin> and gives
// its framework's part of each stage (listed at Run). What both check of a
// call is generator_checks.hpp's.
#pragma once

#include "generator_checks.hpp"
#include "host.hpp"
#include "native.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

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

// The same, for a generator that keeps a state across calls.
template <class State>
Function generator_row(nb::module_ &m, const char *doc, nb::object preprocessing, nb::object optim,
                       nb::object (*body)(State &, GeneratorArgs &), State state) {
    Function f("generator");
    f.doc(doc);
    f.body(body, generator_params(m, std::move(preprocessing), std::move(optim)), std::move(state));
    return f;
}

// ---------------------------------------------------------------------------
// The run configuration, read at use.
// ---------------------------------------------------------------------------

// The run configuration as a run reads it. Every field is read from the
// caller's object when it is asked for, the records `config.user_config` and
// `config.vision_config` included, and nothing read is kept: a change the
// caller's code makes during the run (a transform, an objective, a probe) is
// seen by the next read. A field that is missing raises an AttributeError
// naming it ("config.vision_config has no field 'lr'") where it is read, so a
// field the run's path never reaches may be absent. Switches are read for
// their truth, as an `if` reads them.
class RunConfig {
public:
    RunConfig() = default;
    explicit RunConfig(nb::handle config) : config_(nb::borrow(config)) {}

    // The caller's configuration object itself.
    const nb::object &object() const { return config_; }

    // config.user_config.<name>, config.vision_config.<name>.
    nb::object user(const char *name) const {
        return field(field(config_, "config", "user_config"), "config.user_config", name);
    }
    nb::object vision(const char *name) const {
        return field(field(config_, "config", "vision_config"), "config.vision_config", name);
    }
    // config.vision_config.<name> for a check made ahead of the field's own
    // read: the field, or None when it (or the record) is absent, which the
    // field's own read reports where the run needs it.
    nb::object vision_if_given(const char *name) const {
        return getattr_or_none(getattr_or_none(config_, nb::str("vision_config")), nb::str(name));
    }

    // ---- config.user_config ----
    nb::object device() const { return user("device"); }
    // The steps without images report their numbers: the requested verbosity
    // (not the recorder's own level) above 0.
    bool reports_numbers() const { return compare_bool(user("verbose"), nb::int_(0), Py_GT); }

    // ---- config.vision_config: switches ----
    bool alpha_only() const { return truthy(vision("alpha_only")); }
    bool use_blur() const { return truthy(vision("use_blur")); }
    bool logit_clamp() const { return truthy(vision("logit_clamp")); }
    bool always_update() const { return truthy(vision("always_update")); }
    bool use_alpha() const { return truthy(vision("use_alpha")); }
    // Only the sign of objective_weight is used: below 0, both keep tests pass.
    bool negative_objective_weight() const { return compare_bool(vision("objective_weight"), nb::int_(0), Py_LT); }

    // ---- config.vision_config: values ----
    nb::object channel_ix() const { return vision("channel_ix"); }
    nb::object find_lr_steps() const { return vision("find_lr_steps"); }
    nb::object min_lr() const { return vision("min_lr"); }
    nb::object max_lr() const { return vision("max_lr"); }
    nb::object find_lr_windows() const { return vision("find_lr_windows"); }
    nb::object stop_lr_early() const { return vision("stop_lr_early"); }
    nb::object mode() const { return vision("mode"); }
    nb::object max_steps() const { return vision("max_steps"); }
    // max_steps where it sets how many steps the run takes (the loop's start,
    // the blur schedule): an integer of 1 or more, refused by name otherwise.
    nb::object step_count() const {
        nb::object steps = max_steps();
        check_step_count(steps);
        return steps;
    }
    static void check_step_count(nb::handle steps) {
        bool integer = PyIndex_Check(steps.ptr());
        if (integer && compare_bool(steps, nb::int_(0), Py_GT)) return;
        fail(integer ? PyExc_ValueError : PyExc_TypeError,
             "config.vision_config.max_steps must be an integer of 1 or more, the number of optimisation steps; "
             "got {!r}",
             steps);
    }
    // The period of the full reports, an integer: a period of 0 would take a
    // step's remainder by 0, and a fraction would report at the steps its
    // remainders happen to meet. An integer is taken as operator.index takes
    // it (a numpy integer, or any value whose __index__ gives one), as the
    // integer that gives. A float of a whole value (2.0, max_steps / 3,
    // numpy's float32(2.0)) is taken as the integer of that value, so that it
    // reports at the steps that integer does. A negative period reports as
    // its absolute value does (the remainder by -4 is 0 where that by 4 is).
    // Refused by name where it is read.
    nb::object log_freq() const { return period(vision("log_freq")); }
    // log_freq as a run takes it: the integer an integer gives, a whole float
    // as its integer. 0 (or 0.0) is a ValueError, any other value a TypeError.
    static nb::object period(nb::handle value) {
        nb::object taken = integer_of(value);
        if (!taken.is_valid()) taken = whole_float(value);
        if (taken.is_valid() && compare_bool(taken, nb::int_(0), Py_NE)) return taken;
        fail(taken.is_valid() ? PyExc_ValueError : PyExc_TypeError,
             "config.vision_config.log_freq must be an integer other than 0, the number of steps between image "
             "reports (a negative one counts as its absolute value); got {!r}",
             value);
    }
    // The integer a float of a whole value stands for: a Python float (or a
    // subclass, numpy's float64 among them) or a numpy floating scalar. Invalid
    // for any other value, and for a fraction, an infinity or NaN.
    static nb::object whole_float(nb::handle value) {
        if (PyFloat_Check(value.ptr())) {
            double number = PyFloat_AS_DOUBLE(value.ptr());
            if (!std::isfinite(number) || std::floor(number) != number) return {};
            return nb::steal(PyLong_FromDouble(number));
        }
        if (!is_instance(value, attr("numpy", "floating"))) return {};
        // Its own test and conversion, which keep the precision of a long double.
        if (!truthy(value.attr("is_integer")())) return {};
        PyObject *integer = PyNumber_Long(value.ptr());
        if (!integer) throw nb::python_error();
        return nb::steal(integer);
    }
    // The int operator.index gives for `value`; invalid for a value it refuses
    // with a TypeError (no __index__, or an array of several numbers, which
    // claims to be one). Any other error of its __index__ is the caller's.
    static nb::object integer_of(nb::handle value) {
        if (!PyIndex_Check(value.ptr())) return {};
        PyObject *index = PyNumber_Index(value.ptr());
        if (index) return nb::steal(index);
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }

private:
    nb::object config_;
};

// The run type's group, from one comparison of `type` with each name:
// "prototype" runs alone never cap their logits and keep a step only when it
// is no worse; "prototype" and "baseline" runs start from `lr`, may probe the
// learning rate and blur the gradient.
struct RunKind {
    bool prototype = false, probing = false;
    RunKind() = default;
    explicit RunKind(nb::handle type)
        : prototype(equals_text(type, "prototype")), probing(prototype || equals_text(type, "baseline")) {}
};

// ---------------------------------------------------------------------------
// The blur schedule.
// ---------------------------------------------------------------------------

// The blur kernel sizes are 32-bit integers: the largest size the schedule holds.
inline constexpr long kLargestKernel = 2147483647;

// A bound that becomes a kernel size must be finite. A Python int always is
// (and may be too large for a double, which float() would refuse).
inline bool finite_bound(nb::handle x) { return PyLong_Check(x.ptr()) || std::isfinite(to_double(x)); }

// The blur kernel size of every step: none during the learning-rate probe,
// then sizes falling geometrically from min(size, size * blur_max) to
// max(1, size * blur_min), size being the largest input dimension. Kernel
// sizes are odd: an even one goes one down. The vision fields are read from
// `config` at each of their uses, in this order: input_dim, blur_max,
// input_dim (the largest kernel), input_dim, blur_min (the smallest),
// max_steps (checked as a step count), find_lr_steps (the steps after the
// probe), then max_steps again for a schedule without blurred steps, or
// find_lr_steps again for the probe's zeros before the sizes. `input_dim`
// receives each read of input_dim; the last one stays, for messages.
//
// The bounds are computed as the interpreter computes them, with its unbounded
// integers, and refused before numpy turns them into 32-bit sizes: a size past
// that range would come out as an arbitrary kernel size, and a kernel of two
// billion taps is an allocation that takes the machine's memory.
inline nb::object kernel_schedule(const RunConfig &config, nb::handle np, nb::object &input_dim) {
    nb::object builtins = import("builtins");
    nb::object largest_of = builtins.attr("max");
    nb::object one = nb::int_(1), limit = nb::int_(kLargestKernel);
    auto refuse_huge = [&](nb::handle input_dim, nb::handle size) {
        if (finite_bound(size) && compare_bool(builtins.attr("abs")(size), limit, Py_GT))
            fail(PyExc_ValueError,
                 "input_dim {!r} holds the size {}, beyond the 32-bit kernel sizes of the blur schedule "
                 "(at most {}): input_dim should give the images' height and width",
                 input_dim, size, limit);
    };
    // What each read gave, for messages.
    nb::object blur_max, blur_min;
    auto size_of = [&]() {
        input_dim = config.vision("input_dim");
        nb::object size = largest_of(input_dim);
        refuse_huge(input_dim, size);
        return size;
    };
    nb::object max_ks, min_ks;
    try {
        // The smaller of size and size * blur_max (the product when they are equal).
        nb::object size = size_of();
        blur_max = config.vision("blur_max");
        nb::object largest = size * blur_max;
        size = size_of();
        max_ks = compare_bool(size, largest, Py_LT) ? size : largest;
        // The larger of 1 and size * blur_min (the product when they are equal).
        size = size_of();
        blur_min = config.vision("blur_min");
        nb::object smallest = size * blur_min;
        min_ks = compare_bool(one, smallest, Py_GT) ? one : smallest;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        auto shown = [](const nb::object &value) { return value.is_valid() ? value : nb::none(); };
        nb::object error = nb::handle(PyExc_ValueError)(
            nb::str("input_dim {!r}, blur_max {!r} and blur_min {!r} give blur kernel sizes beyond the 32-bit sizes "
                    "of the blur schedule (at most {})")
                .attr("format")(shown(input_dim), shown(blur_max), shown(blur_min), limit));
        raise_from(error, e);
    }
    nb::object max_steps = config.step_count();
    nb::object blur_steps = max_steps - config.find_lr_steps();
    nb::list zero;
    zero.append(nb::int_(0));
    // Nothing is left to blur after the probe.
    if (compare_bool(blur_steps, one, Py_LE)) return zero * config.step_count();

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
             input_dim, blur_max, blur_min, max_ks, min_ks, limit);

    nb::object sizes =
        np.attr("geomspace")(max_ks, min_ks, blur_steps, "endpoint"_a = true, "dtype"_a = np.attr("int32"));
    nb::object even = np.attr("equal")(np.attr("remainder")(sizes, 2), 0);
    setitem(sizes, even, getitem(sizes, even) - one);
    return zero * config.find_lr_steps() + nb::list(sizes);
}

// The largest kernel size of a blur schedule (1 when it holds none larger).
inline Index largest_kernel(nb::handle all_ks) {
    nb::object largest = nb::int_(1);
    for (nb::handle ks : all_ks)
        if (compare_bool(ks, largest, Py_GT)) largest = nb::borrow(ks);
    return to_ssize(largest);
}

// ---------------------------------------------------------------------------
// Set-up steps both twins take alike.
// ---------------------------------------------------------------------------

// The run logger: a new one made by the module's replaceable `Logger` when the
// caller passes none, else the caller's, rebound to this run by `update`.
// Either way it receives the caller's own values (the mask not yet converted,
// the lists not composed), in the same seven positions.
// The generator has warned of an unknown run type itself: the recorder keeps
// its own warning back.
inline nb::object bind_logger(const ModuleAttrs &own, const GeneratorArgs &a) {
    return run_type_judged([&]() -> nb::object {
        if (a.logger.is_none())
            return own("Logger")(a.config, a.target_mask, a.objectives, a.transforms, a.base_classes, a.base_class_ix,
                                 a.type);
        a.logger.attr("update")(a.config, a.target_mask, a.objectives, a.transforms, a.base_classes, a.base_class_ix,
                                a.type);
        return a.logger;
    });
}

// The input mask a run applies to every item's gradient: the caller's mask
// when it has exactly the shape of one item of `input` with its batch axis of
// one, the batch as the caller gave it (before any conversion; `shapes` read
// it once); None when the caller gave None. A mask whose own shape leaves its
// rank or a length unknown (a tf.Variable made with shape=tf.TensorShape(None),
// whose value may change its shape) is judged by the shape of its value as it
// is now. A mask of another shape cannot be applied: the caller is warned once
// and the run goes on unmasked. One without a shape is refused: "input_mask
// must be <form> or None".
inline nb::object fitting_input_mask(nb::handle input_mask, nb::handle input, const CallShapes &shapes,
                                     const char *form) {
    if (input_mask.is_none()) return nb::none();
    nb::object mask_shape = getattr_or_none(input_mask, nb::str("shape"));
    if (mask_shape.is_none())
        raise(PyExc_TypeError,
              std::string("input_mask must be ") + form + " or None; got " + lumvex::native::type_name(input_mask));
    nb::object item_shape;
    if (shapes.input) {
        Shape item = *shapes.input;
        item[0] = 1;
        item_shape = shape_tuple(item);
    } else {
        item_shape = getitem(input, nb::slice(nb::none(), nb::int_(1), nb::none())).attr("shape");
    }
    if (compare_bool(mask_shape, item_shape, Py_EQ)) return nb::borrow(input_mask);
    nb::object shown;
    if (given_shape(input_mask)) {
        shown = checked(PySequence_Tuple(mask_shape.ptr()));
    } else if (std::optional<Shape> now = value_shape(input_mask)) {
        shown = shape_tuple(*now);
        if (compare_bool(shown, item_shape, Py_EQ)) return nb::borrow(input_mask);
    } else {
        shown = nb::str(mask_shape);
    }
    nb::object message = nb::str(
                             "input_mask of shape {} does not match the shape of one input item {}; "
                             "the gradient is not masked")
                             .attr("format")(shown, checked(PySequence_Tuple(item_shape.ptr())));
    attr("lumvex.common_utils.console", "print_warning")(message);
    return nb::none();
}

// The axes a spatial starting output is reduced over, to one score per class:
// every axis of a batch of `batch_axes` axes but the batch axis and the one
// numbered channel_ix (compared as the interpreter compares them).
inline nb::list start_reduction_axes(Index batch_axes, nb::handle channel_ix) {
    nb::list axes;
    for (Index a = 1; a < batch_axes; ++a) {
        nb::int_ axis(a);
        if (compare_bool(axis, channel_ix, Py_NE)) axes.append(axis);
    }
    return axes;
}

// The axes every step's spatial output is reduced over: the two spatial axes
// of the framework's layout, whatever channel_ix says.
inline nb::tuple step_reduction_axes(const Layout &layout) {
    return layout.channels_last ? nb::make_tuple(1, 2) : nb::make_tuple(2, 3);
}

// ---------------------------------------------------------------------------
// What a step reads to decide: its keep tests and its blur.
// ---------------------------------------------------------------------------

// The keep tests of item step i past always_update (`always`, read by the
// caller): the step's target-class probability being no lower than the stored
// one (`improved()`), step 1, a run type other than "prototype", a negative
// objective_weight; the first that holds decides. Step 1 and the run type read
// nothing and are tried before the probabilities, whose sums wait for the
// device; objective_weight is read only when the others fail. The Keras
// generator's compiled steps decide the first four terms inside their graphs
// (keras_synthesis's `keeps`) and call back to this where they do not decide,
// so that objective_weight is read there exactly as here.
template <class Improved>
bool keep_after(const RunConfig &config, const RunKind &kind, Index i, bool always, Improved &&improved) {
    if (always || i == 1 || !kind.prototype || improved()) return true;
    return config.negative_objective_weight();
}

// The blur kernel size of step i when the step blurs the gradient: use_blur
// read now, in a prototype or baseline run, and the schedule's size above 1.
// Invalid otherwise. The schedule (`all_ks`, invalid without one) is made when
// the run starts, from the use_blur of then: a run that switches it on later
// has none to blur with.
inline nb::object step_kernel(const RunConfig &config, const RunKind &kind, const nb::object &all_ks, Index i) {
    if (!config.use_blur() || !kind.probing) return {};
    if (!all_ks.is_valid())
        raise(PyExc_RuntimeError,
              "config.vision_config.use_blur was switched on during a run that started without the blur "
              "schedule: the schedule is made when the run starts, so set use_blur before calling generator");
    Index sizes = length(all_ks);
    if (i > sizes)
        fail(PyExc_IndexError,
             "the blur schedule holds kernel sizes for steps 1 to {}, the config.vision_config.max_steps it was "
             "made from, and none for step {}",
             sizes, i);
    nb::object ks = getitem(all_ks, i - 1);
    return compare_bool(ks, nb::int_(1), Py_GT) ? ks : nb::object();
}

// The Gaussian sigma the gradient blur takes for kernel size `ks` (a number or
// a tensor): a sixth of the size, as a true quotient.
inline nb::object blur_sigma(nb::handle ks) { return ks / nb::int_(6); }

// ---------------------------------------------------------------------------
// The run.
// ---------------------------------------------------------------------------

// What the run optimises of one item (one image of the input, one row of the
// target mask): what the base makes for every item. A twin's per-item record
// (Run's ItemT) extends it.
struct Optimised {
    // The item with a batch axis of one (its alpha channels alone when only
    // alpha is optimised).
    nb::object input;
    nb::object optimiser;
    nb::object rate;   // its learning rate now
    nb::object probe;  // its learning-rate probe; invalid when the run does not probe
};

// An item with what the run keeps of it, as a twin that keeps each item's best
// so far in the item's own fields holds it.
struct Item : Optimised {
    // The best so far: the model input before the transforms, the same after
    // the transforms and the preprocessing, and that step's logits and
    // probabilities (1, K); None until step 1 stores them, but for the logits
    // and probabilities, which start as the item's starting rows. `losses` are
    // the weighted losses (objectives, 1) as the loss keep test last stored them.
    nb::object best_input, best_transformed, best_logits, best_probs, losses;
};

// What an item keeps is read before any step stored it: step 1 keeps every
// item's step, so only a progress bar that begins past step 1 leaves an item
// with nothing kept, when no step it yields passes the item's keep test.
[[noreturn]] inline void refuse_unkept(Index ix) {
    fail(PyExc_RuntimeError,
         "item {} has no kept step to report: every item keeps step 1, but the progress bar (tqdm) over "
         "range(1, max_steps + 1) began past it, and no step it yielded passed the item's keep test",
         ix);
}

// One call of `generator`, from its arguments to its result. The base drives
// the stages in this order, reading each configuration field where the stage
// needs it:
//
//   set-up        the twin's check_context() and the call's own arguments
//                 checked (before the run recorder is made: the batch and
//                 mask forms, the objectives and
//                 post-processing as lists, the weight count, one preprocessing
//                 callable, an optimiser class, no objective or transform of
//                 the other framework, finite starting images; warnings for
//                 an unknown run type and for mask rows that mark no class),
//                 the run recorder made or rebound, config.user_config.
//                 device read, handed to the twin's check_device() and
//                 reported; then the twin's set_up() (objective
//                 weights, input mask) and, inside on_device(), its convert()
//                 (the input, the target mask, post-processing, alpha mask, model);
//   start_outputs the twin's starting pass, whose scores it hands to
//                 check_class_labels() (class_list read there, in a
//                 prototype run recorded by the run recorder's Logger);
//   item_state    alpha_only; one Item per value of the twin's optimised_values();
//                 the run type's group; the starting learning rate (lr or
//                 isolation_lr; min_lr when find_lr_steps > 0 in a prototype or
//                 baseline run, with one LRFinder per item, its fields read afresh
//                 for each); the twin's make_optimiser() per item; the alpha
//                 preview and the composed transforms; the twin's best_state();
//   blur_schedule use_blur (then the bounds, max_steps checked at its reads as
//                 at the loop's start) in prototype and baseline runs; the
//                 twin's check_blur_fits();
//   optimise      max_steps, read once when the loop starts and refused unless
//                 an integer of 1 or more (and, in a run of more steps, a
//                 log_freq of 0 or of no whole value refused before the first);
//                 the progress bar, described by run type when it has
//                 set_description; every
//                 step the twin's optimise_step() (by default item_step() for every item
//                 in turn), then the step's report: the twin's full_report(step,
//                 false) at step 1 and every log_freq-th step but the last
//                 (log_freq read when the step is not 1, max_steps when one of
//                 those holds), else its numbers_report(step) when
//                 config.user_config.verbose is above 0 (read then);
//   finish_run    the twin's full_report(last step, true), release_caches() and
//                 result().
//
// A twin implements set_up, convert, start_outputs, optimised_values,
// make_optimiser, best_state, check_blur_fits, item_step (or optimise_step),
// full_report, numbers_report and result, and may replace the defaults of
// on_device (the stages from convert() on run inside it), in_report_scope
// (each report, its test included, runs inside it), optimise_step,
// release_caches, check_context and check_device. It hands its starting
// scores to check_class_labels. Inside a step it reads the configuration
// through `config` and the helpers below (step_kernel, clamps_logits,
// keep_best, keep_losses).
template <class Twin, class ItemT = Item>
class Run {
public:
    nb::object run() {
        check_call();
        a.logger = bind_logger(own, a);
        device = config.device();
        twin().check_device(device);
        own("log")(nb::str("Using device {}").attr("format")(device));
        twin().set_up();
        return twin().on_device([&] {
            twin().convert();
            twin().start_outputs();
            item_state();
            blur_schedule();
            optimise();
            return finish_run();
        });
    }

protected:
    // `own` looks the module's replaceable names up at call time; `layout` is
    // the framework's image layout.
    Run(ModuleAttrs own_attrs, const Layout &image_layout, GeneratorArgs &&args)
        : own(own_attrs), layout(image_layout), a(std::move(args)), config(a.config) {
        a.alpha_slice = alpha_selection(a.alpha_slice, layout);
        a.channel_slice = channel_selection(a.channel_slice, layout);
    }

    Twin &twin() { return static_cast<Twin &>(*this); }

    // ---- the defaults a twin may replace ----
    template <class Stages>
    nb::object on_device(Stages &&stages) {
        return stages();
    }
    template <class Report>
    void in_report_scope(Report &&report) {
        report();
    }
    void optimise_step(nb::handle, Index i) {
        for (Index ix = 0; ix < count(); ++ix) twin().item_step(i, ix);
    }
    void release_caches() {}
    // What the caller's framework state must allow (checked first, before the
    // run recorder is made), and the device the run was given.
    void check_context() const {}
    void check_device(nb::handle) const {}

    // ---- what the set-up checks of the starting outputs ----

    // A prototype run's final report makes the run recorder's table of every
    // target against every output class, which needs a label per column of
    // the logits: a config.vision_config.class_list shorter than the model's
    // outputs is refused there, once every step has run and written its
    // images. The width of the scores is known from the starting pass
    // (`start_scores`, one row per image), so a twin hands them here, and such
    // a list is refused before the first step, in the recorder's words. Only
    // the run recorder's own Logger makes that table, and only when it records
    // (its level above 0): a Logger of the caller's own kind may take any
    // list. The field is read once, here, as the recorder reads it (from the
    // run's configuration, not from what a Logger kept of an earlier one).
    void check_class_labels(nb::handle start_scores) const {
        if (!equals_text(a.type, "prototype")) return;
        if (!is_instance(a.logger, attr("lumvex.common_utils.run_recorder", "Logger"))) return;
        nb::object level = getattr_or_none(a.logger, nb::str("verbose"));
        if (level.is_none() || compare_bool(level, nb::int_(0), Py_LE)) return;
        std::optional<Shape> scores = given_shape(start_scores);
        if (!scores || scores->size() != 2 || (shapes.items() >= 0 && (*scores)[0] != shapes.items())) return;
        Index labels = length(config.vision("class_list"));
        if (labels < (*scores)[1])
            raise(PyExc_ValueError, lumvex::common_utils::run_recorder::fewer_labels_text(
                                        labels, "config.vision_config.class_list", (*scores)[1], "logits"));
    }

    // ---- what a step reads ----

    // The blur kernel size of step i when the step blurs the gradient (below).
    nb::object step_kernel(Index i) const { return generator_base::step_kernel(config, kind, all_ks, i); }

    // The step's logits are capped at the item's starting logits: logit_clamp
    // read now, in a run other than "prototype".
    bool clamps_logits() const { return config.logit_clamp() && !kind.prototype; }

    // The keep-best test of item step i: always_update read now, then the rest
    // of the test (keep_after).
    template <class Improved>
    bool keep_best(Index i, Improved &&improved) const {
        return keep_after(config, kind, i, config.always_update(), improved);
    }
    // The loss keep test of a twin that does not ask always_update again (the
    // PyTorch one; the Keras twin's loss keep test is a second keep_best, which
    // reads always_update again, as its step reads it).
    template <class Improved>
    bool keep_losses(Index i, Improved &&improved) const {
        return keep_after(config, kind, i, false, improved);
    }

    // ---- the run's values ----
    Index count() const { return static_cast<Index>(items.size()); }
    ItemT &item(Index ix) { return items[static_cast<size_t>(ix)]; }
    const ItemT &item(Index ix) const { return items[static_cast<size_t>(ix)]; }
    // The items' `member` (of Optimised or of the twin's ItemT), in item order, as a new list.
    template <class C, class M>
    nb::list joined(M C::*member) const {
        nb::list out;
        for (const ItemT &it : items) out.append(it.*member);
        return out;
    }
    // The same for a value the keep tests store (None until they do): an item
    // that has stored none is refused (refuse_unkept).
    template <class C>
    nb::list joined_kept(nb::object C::*member) const {
        nb::list out;
        for (Index ix = 0; ix < count(); ++ix) {
            const nb::object &value = item(ix).*member;
            if (!value.is_valid() || value.is_none()) refuse_unkept(ix);
            out.append(value);
        }
        return out;
    }

    ModuleAttrs own;
    Layout layout;
    // The call's arguments; the set-up rebinds those it converts and `logger`
    // to the run's logger.
    GeneratorArgs a;
    RunConfig config;
    CallShapes shapes;                       // of the caller's input and target mask
    std::vector<nb::object> objective_list;  // the caller's objectives, collected once
    nb::object device;                       // config.user_config.device, as read at set-up
    RunKind kind;
    bool find_lr = false;              // the items' learning rates are probed
    const char *rate_field = nullptr;  // the field the starting learning rate came from
    nb::object transforms_a;           // the alpha preview: add_alpha(channel_slice, alpha_slice)
    nb::object all_ks;                 // the blur kernel size of every step; invalid without the schedule
    nb::object schedule_input_dim;     // input_dim as the schedule last read it, for messages
    nb::object last_step;              // the number of the last step run
    const char *steps_label = "";      // what the step progress bar counts
    // One entry per item from item_state() on, so an item index never depends
    // on what a caller's object says about its length.
    std::vector<ItemT> items;

private:
    // The call's own arguments, before the run recorder is made: it keeps the
    // caller's target mask and reads each row's target classes from it, and
    // making it may open a remote job. No configuration field is read here.
    // What is refused comes first; then what the run goes on with, warned of.
    void check_call() {
        twin().check_context();
        shapes = generator_base::check_call(a.input, a.target_mask, layout);
        check_listed(a.objectives, "objectives", "objective functions", false);
        objective_list = collect_objectives(a.objectives);
        check_objective_weights(a.objective_weights, static_cast<Index>(objective_list.size()));
        check_preprocessing(a.preprocessing);
        check_listed(a.post_processing, "post_processing", "callables applied to the logged images", true);
        check_optimiser_class(a.optim);
        check_frameworks(own.name(), objective_list, a.transforms, a.preprocessing, a.post_processing);
        check_finite_input(a.input);
        warn_unknown_run_type(a.type);
        steps_label = steps_description(a.type);
        warn_unmarked_rows(a.target_mask);
    }

    void item_state() {
        bool alpha_only = config.alpha_only();
        for (nb::object &value : twin().optimised_values(alpha_only)) {
            ItemT it;
            it.input = std::move(value);
            items.push_back(std::move(it));
        }
        kind = RunKind(a.type);
        rate_field = kind.probing ? "lr" : "isolation_lr";
        nb::object rate = config.vision(rate_field);
        find_lr = kind.probing && compare_bool(config.find_lr_steps(), nb::int_(0), Py_GT);
        if (find_lr) {
            rate_field = "min_lr";
            rate = config.min_lr();
            make_probes();
        }
        for (ItemT &it : items) {
            it.rate = rate;
            it.optimiser = twin().make_optimiser(it);
        }
        transforms_a = own("add_alpha")(a.channel_slice, a.alpha_slice);
        a.transforms = own("compose")(a.transforms);
        twin().best_state();
    }

    // One learning-rate probe per item, made by the module's replaceable
    // `LRFinder` from the probe's fields, read afresh for each item, and named
    // after the item's target row (the logger's label of row ix).
    void make_probes() {
        nb::object LRFinder = own("LRFinder");
        for (Index ix = 0; ix < count(); ++ix) {
            nb::object min_lr = config.min_lr();
            nb::object max_lr = config.max_lr();
            nb::object windows = config.find_lr_windows();
            nb::object steps = config.find_lr_steps();
            nb::object stop_early = config.stop_lr_early();
            nb::object mode = config.mode();
            nb::object label = getitem(a.logger.attr("target_class_labels"), ix);
            item(ix).probe = LRFinder(min_lr, max_lr, windows, steps, stop_early, mode, label);
        }
    }

    void blur_schedule() {
        if (!config.use_blur() || !kind.probing) return;
        all_ks = kernel_schedule(config, own("np"), schedule_input_dim);
        twin().check_blur_fits();
    }

    void optimise() {
        nb::object max_steps = config.step_count();
        refuse_zero_period_ahead(max_steps);
        nb::object range = import("builtins").attr("range");
        nb::object steps = own("tqdm")(range(1, max_steps + nb::int_(1)));
        // The bar says what it counts; a replaced tqdm may give a plain iterable.
        nb::object describe = getattr_or_none(steps, nb::str("set_description"));
        if (!describe.is_none()) describe(nb::str(steps_label));
        for (nb::handle step : steps) {
            last_step = nb::borrow(step);
            Index i = to_ssize(step);
            twin().optimise_step(step, i);
            report(step);
        }
    }

    // A run of more than one step takes step 2's remainder by log_freq, so a
    // log_freq of 0, or one that is neither an integer nor a whole float, is
    // refused before the first step. The field is looked at, not required: a
    // record without it fails where a step reads it.
    void refuse_zero_period_ahead(nb::handle max_steps) const {
        if (!compare_bool(max_steps, nb::int_(1), Py_GT)) return;
        nb::object period = config.vision_if_given("log_freq");
        if (!period.is_none()) RunConfig::period(period);
    }

    // Whether step `step` gets the full report (numbers and images): step 1 and
    // every log_freq-th step, but never the last, which the final report covers.
    bool full_report_due(nb::handle step) const {
        bool due = compare_bool(step, nb::int_(1), Py_EQ);
        if (!due) due = compare_bool(step % config.log_freq(), nb::int_(0), Py_EQ);
        return due && compare_bool(step, config.max_steps(), Py_NE);
    }

    void report(nb::handle step) {
        twin().in_report_scope([&] {
            if (full_report_due(step))
                twin().full_report(step, false);
            else if (config.reports_numbers())
                twin().numbers_report(step);
        });
    }

    nb::object finish_run() {
        // max_steps is 1 or more: only a replaced progress bar yields no step.
        if (!last_step.is_valid())
            raise(PyExc_RuntimeError,
                  "generator ran no optimisation step: the progress bar (tqdm) over range(1, max_steps + 1) "
                  "yielded none");
        twin().in_report_scope([&] { twin().full_report(last_step, true); });
        twin().release_caches();
        return twin().result();
    }
};

}  // namespace lumvex::vision::generator_base
