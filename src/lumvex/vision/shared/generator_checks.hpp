// What the generators of both frameworks check of a caller's call before they
// act on it, and the defaults of the channel selections. A mistake in the call
// (an image without its batch axis, a target mask given as class ids, a weight
// list that does not match the objectives, a number the framework cannot hold)
// is refused here in the caller's terms: the parameter, the form it needs and
// what was given. These checks look at the call's own arguments only: no field
// of the run configuration is read here (the run reads each where it needs it,
// see generator_base.hpp). The checks that need the run's values (the
// converted batch, the model's outputs) stay in each module.
#pragma once

#include "../../common_utils/run_recorder/run_types.hpp"
#include "host.hpp"
#include "native.hpp"
#include "pil_image.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumvex::vision::generator_base {

namespace nb = nanobind;
using namespace lumvex::native;

using Shape = std::vector<Index>;

// How a generator lays out its image batches: the form messages name, and
// where the channel axis is (second in PyTorch, last in Keras).
struct Layout {
    const char *batch;  // the batch as messages write it
    bool channels_last;
};
inline constexpr Layout kChannelsFirst{"(N, C, H, W)", false};
inline constexpr Layout kChannelsLast{"(N, H, W, C)", true};

// ---- channel selections ----

// `[:, sel]` in the channels-first layout, `[..., sel]` in the channels-last one.
inline nb::object on_channels(const Layout &layout, nb::handle selection) {
    nb::object before = layout.channels_last ? nb::borrow(Py_Ellipsis) : full_slice();
    return nb::make_tuple(before, selection);
}

// channel_slice=None selects every channel.
inline nb::object channel_selection(nb::handle given, const Layout &layout) {
    return given.is_none() ? on_channels(layout, full_slice()) : nb::borrow(given);
}

// alpha_slice=None selects no channel: a selection with a zero-length channel
// axis, which the transforms and the run recorder read as "no alpha channel".
inline nb::object alpha_selection(nb::handle given, const Layout &layout) {
    return given.is_none() ? on_channels(layout, nb::slice(nb::int_(0), nb::int_(0), nb::none())) : nb::borrow(given);
}

// ---- shapes of a caller's values ----

// The lengths of `value`'s axes as the caller gave it, before any framework
// conversion: its own `shape` when it has one (arrays, tensors, variables), else
// the shape numpy reads from it (nested lists, numbers: ()). Empty when neither
// gives plain lengths (a ragged or too deep list, a shape that is no sequence
// of sizes or goes on past numpy's most axes): the framework's conversion then
// reports the value.
inline std::optional<Shape> given_shape(nb::handle value) {
    constexpr size_t kMostAxes = 64;
    try {
        nb::object shape = getattr_or_none(value, nb::str("shape"));
        if (shape.is_none()) shape = attr("numpy", "shape")(value);
        Shape lengths;
        for (nb::handle length : shape) {
            if (lengths.size() == kMostAxes) return std::nullopt;
            lengths.push_back(to_size(length, "an axis length"));
        }
        return lengths;
    } catch (nb::python_error &e) {
        // What is not an Exception (KeyboardInterrupt, SystemExit) is the caller's to see.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// The lengths of the axes of `value`'s value as it is now, read by numpy (for
// a value whose own shape leaves its rank or a length unknown); empty when
// numpy cannot read it as an array.
inline std::optional<Shape> value_shape(nb::handle value) {
    nb::object array;
    try {
        array = attr("numpy", "asarray")(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    return given_shape(array);
}

// A shape as the interpreter's tuple of lengths.
inline nb::tuple shape_tuple(const Shape &shape) {
    nb::list lengths;
    for (Index length : shape) lengths.append(nb::int_(length));
    return nb::tuple(lengths);
}

// What the caller gave, for messages: "shape (2, 3)" for an array or tensor,
// "a list of shape (2,)" for a nested sequence, "a single int" for a number.
inline std::string given_text(nb::handle value, const Shape &shape) {
    if (!getattr_or_none(value, nb::str("shape")).is_none()) return "shape " + shape_text(shape);
    if (shape.empty()) return "a single " + lumvex::native::type_name(value);
    return "a " + lumvex::native::type_name(value) + " of shape " + shape_text(shape);
}

// ---- the call, before the run recorder is made ----

// `input` must be a batch of images with its batch axis first. A PIL image is
// one image with its channels last: it is told how to become a batch of the
// generator's layout, which input[None] alone does not make of it.
inline void check_image_batch(nb::handle input, const std::optional<Shape> &shape, const Layout &layout) {
    if (pil_image::is_pil_image(input))
        raise(PyExc_ValueError, "input must be a batch of images of shape " + std::string(layout.batch) +
                                    ", one image per row of target_mask; got " +
                                    pil_image::given_text(input, layout.channels_last));
    if (!shape || shape->size() == 4) return;
    std::string hint = shape->size() == 3 ? " (one image without its batch axis: input[None] adds it)" : "";
    raise(PyExc_ValueError, "input must be a batch of images of shape " + std::string(layout.batch) +
                                ", one image per row of target_mask; got " + given_text(input, *shape) + hint);
}

// `target_mask` must be a 2-D array, one row per image of input (`items`, when
// known) and one column per class. The run recorder reads each row's target classes from it, so a
// mask of any other form is refused before the recorder sees it.
inline void check_target_mask(nb::handle target_mask, const std::optional<Shape> &shape, Index items) {
    if (!shape) return;
    if (shape->size() == 2 && (items < 0 || (*shape)[0] == items)) return;
    std::string rows = items < 0 ? "N" : std::to_string(items);
    std::string hint = shape->size() < 2 ? " (class ids `ids` make that mask as np.eye(classes)[ids])" : "";
    raise(PyExc_ValueError,
          "target_mask must be a 2-D array with one row per image of input and one column per class of the model, "
          "1 marking each row's target classes, shape (" +
              rows + ", classes); got " + given_text(target_mask, *shape) + hint);
}

// The shapes read from the caller's input and target mask, once.
struct CallShapes {
    std::optional<Shape> input, target_mask;
    // The number of images, or -1 when the input's shape is unknown.
    Index items() const { return input && !input->empty() ? (*input)[0] : -1; }
};

// What a generator checks of its call before it makes or updates the run
// recorder: the batch's form and the mask's form (the recorder reads each
// row's target classes from the mask).
inline CallShapes check_call(nb::handle input, nb::handle target_mask, const Layout &layout) {
    CallShapes shapes{given_shape(input), given_shape(target_mask)};
    check_image_batch(input, shapes.input, layout);
    check_target_mask(target_mask, shapes.target_mask, shapes.items());
    return shapes;
}

// A weight count against the objectives' count: one weight per objective, or
// one weight for all of them (the weights are a column that multiplies the
// losses' rows, and a column of one weight multiplies every row). Any other
// count is refused: more weights than objectives would make as many loss rows
// as weights, summed into the one loss, and fewer cannot be matched to rows.
inline void check_weight_count(Index weights, Index objectives) {
    if (weights == objectives || (weights == 1 && objectives > 1)) return;
    raise(PyExc_ValueError, "objective_weights holds " + std::to_string(weights) + " weight(s) for " +
                                std::to_string(objectives) +
                                " objective(s): one weight per objective, or one weight for all of them, is expected");
}

// The caller's objectives, collected once: a list that an objective changes
// while the run goes on cannot change how many losses a step makes.
inline std::vector<nb::object> collect_objectives(nb::handle objectives) {
    std::vector<nb::object> collected;
    for (nb::handle objective : objectives) collected.push_back(nb::borrow(objective));
    return collected;
}

// `objective_weights` must hold one weight per objective, or one for all of
// them (or be None, for all ones): the weighted losses have one row per
// objective, and a weight list of another length would either fail inside the
// first step or make as many loss rows as weights. The count is the number of
// values the caller gave (a nested list counts its numbers); a value whose
// numbers cannot be counted here is left to the conversion, and the generator
// checks the converted weights again.
inline void check_objective_weights(nb::handle weights, Index objectives) {
    if (weights.is_none()) return;
    std::optional<Shape> shape = given_shape(weights);
    if (!shape) return;
    // The number of values, saturating: the lengths a caller's `shape` gives may multiply past any count.
    Index count = 1;
    for (Index length : *shape) {
        if (length == 0) {
            count = 0;
            break;
        }
        count = count > PY_SSIZE_T_MAX / length ? PY_SSIZE_T_MAX : count * length;
    }
    check_weight_count(count, objectives);
}

// ---- the model's outputs, after the starting pass ----

// One target-mask column per class score. The class labels are the run
// recorder's to check, where it reads them (the final result tables, and the
// per-class records of verbosity 4).
inline void check_class_columns(Index columns, Index classes) {
    if (columns != classes)
        raise(PyExc_ValueError, "target_mask has " + std::to_string(columns) + " columns but the model gives " +
                                    std::to_string(classes) + " class scores: one column per class is expected");
}

// ---- framework calls on a caller's values ----

// The builtin error class of a framework error that a caller's value caused,
// or null for any other error (which passes on unchanged).
inline PyObject *plain_kind(const nb::python_error &e) {
    for (PyObject *kind : {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError, PyExc_IndexError})
        if (e.matches(kind)) return kind;
    return nullptr;
}

// `framework_call` applied to a caller's value; its conversion error is raised
// again, of the same builtin class, naming the parameter (`what`, worded as the
// message's subject). The framework's message follows on its first line; a
// message that carries a C++ backtrace is not chained, so the backtrace never
// reaches the caller.
template <typename F>
nb::object named(const std::string &what, F &&framework_call) {
    try {
        return framework_call();
    } catch (nb::python_error &e) {
        PyObject *kind = plain_kind(e);
        if (!kind) throw;
        nb::object message = nb::str(e.value());
        nb::object first_line = getitem(message.attr("partition")("\n"), 0);
        nb::object error = nb::handle(kind)(text(what + ": ") + first_line);
        if (contains(message, nb::str("Exception raised from")) || contains(message, nb::str("frame #")))
            raise_instance(error);
        raise_from(error, e);
    }
}

// batch[selection], the selection being the caller's `name`.
inline nb::object selected(nb::handle batch, nb::handle selection, const char *name) {
    return named(std::string(name) + " does not select channels of the batch of shape " +
                     shape_text(given_shape(batch).value_or(Shape{})),
                 [&] { return getitem(batch, selection); });
}

// ---- slips a new caller makes: refused, or warned of, before any work ----

// `preprocessing` is one callable, applied to every batch before the model (a
// model loader returns a list of them, which compose() makes one callable of).
inline void check_preprocessing(nb::handle preprocessing) {
    if (PyCallable_Check(preprocessing.ptr())) return;
    bool listed = PyList_Check(preprocessing.ptr()) || PyTuple_Check(preprocessing.ptr());
    raise(PyExc_TypeError, "preprocessing must be one callable, applied to every batch before the model; got " +
                               lumvex::native::type_name(preprocessing) +
                               (listed ? " (compose(preprocessing) makes one callable of a list of callables)" : ""));
}

// A caller's callable as messages name it: its qualified name, else its repr.
inline nb::object callable_name(nb::handle f) {
    nb::object name = getattr_or_none(f, nb::str("__qualname__"));
    return PyUnicode_Check(name.ptr()) ? name : nb::repr(f);
}

// `value` is exactly the str `name` (no caller's code runs).
inline bool is_text(nb::handle value, const char *name) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), name) == 0;
}

// `objectives` and `post_processing` are lists of callables (any iterable
// serves; None, where `allow_none`, stands for none). One callable given alone
// is refused naming the list it belongs in, as is any other value that cannot
// be iterated; `what` is what the list holds ("objective functions").
inline void check_listed(nb::handle value, const char *name, const char *what, bool allow_none) {
    if ((allow_none && value.is_none()) || iterator_of(value).is_valid()) return;
    if (PyCallable_Check(value.ptr()))
        fail(PyExc_TypeError, "{} must be a list of {}; got one callable, {} (a list of one, [{}], runs it alone)",
             name, what, callable_name(value), callable_name(value));
    fail(PyExc_TypeError, "{} must be a list of {}; got {}", name, what, text(lumvex::native::type_name(value)));
}

// `optim` is the optimiser's class (or any callable that makes an optimiser):
// the run makes one optimiser per item, over that item, with the item's
// learning rate from the run configuration. An optimiser made by the caller
// cannot be called to make them.
inline void check_optimiser_class(nb::handle optim) {
    if (PyCallable_Check(optim.ptr())) return;
    std::string kind = lumvex::native::type_name(optim);
    // An instance of a class of the caller's or a library's (an optimiser made
    // ahead) is told to pass the class; a builtin value is only named.
    nb::object module = getattr_or_none(nb::handle((PyObject *)Py_TYPE(optim.ptr())), nb::str("__module__"));
    std::string given = is_text(module, "builtins") ? kind
                                                    : "an instance of " + kind + ": pass the class itself (" + kind +
                                                          ", not " + kind + "(...))";
    raise(PyExc_TypeError,
          "optim must be an optimiser class, which the generator instantiates once per item with the item's learning "
          "rate from the run configuration; got " +
              given);
}

// This system's objectives and transforms exist once per framework, under the
// same names; each generator works on its own framework's tensors.
struct FrameworkModules {
    const char *generator;   // the generator's module
    const char *tensors;     // what its objectives and transforms work on
    const char *objectives;  // its framework's objectives module
    const char *transforms;  // its framework's transforms module
};
inline constexpr FrameworkModules kFrameworks[] = {
    {"lumvex.vision.generation", "PyTorch tensors", "lumvex.vision.objectives", "lumvex.vision.transforms"},
    {"lumvex.vision.keras_synthesis", "TensorFlow tensors", "lumvex.vision.keras_criteria",
     "lumvex.vision.keras_augment"},
};

// An object of the other framework's objectives or transforms module (a
// function of it, or a closure one of its factories made: both carry the
// module's name), handed to the generator of module `generator` as `where`, is
// refused naming that module and the one this generator takes instead. Each
// module's `compose` only chains the callables it is given, whatever their
// framework, and is not refused.
inline void check_framework_of(nb::handle object, const std::string &where, const char *generator) {
    // A module name that cannot be read is none of this system's.
    PyObject *name = PyObject_GetAttrString(object.ptr(), "__module__");
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object module = nb::steal(name);
    if (!PyUnicode_Check(module.ptr())) return;
    const FrameworkModules *own = nullptr;
    for (const FrameworkModules &f : kFrameworks)
        if (std::string(f.generator) == generator) own = &f;
    if (!own) return;
    for (const FrameworkModules &other : kFrameworks) {
        if (&other == own) continue;
        bool objectives = is_text(module, other.objectives);
        if (!objectives && !is_text(module, other.transforms)) continue;
        nb::object qualname = getattr_or_none(object, nb::str("__qualname__"));
        if (is_text(qualname, "compose") || is_text(qualname, "compose.<locals>.inner")) return;
        const char *kind = objectives ? "objectives" : "transforms";
        fail(PyExc_TypeError,
             "{} is {} from {}, which works on {}: this generator ({}) works on {}; use the {} of {} instead",
             text(where), PyUnicode_Check(qualname.ptr()) ? qualname : nb::repr(object),
             objectives ? other.objectives : other.transforms, other.tensors, own->generator, own->tensors, kind,
             objectives ? own->objectives : own->transforms);
    }
}

// The callables a generator is handed, each checked by check_framework_of:
// every objective, the preprocessing, and every entry of the transform and
// post-processing lists. Those lists are looked into only when they can be
// read again (not a one-shot iterator, which the run needs whole) and read as
// lists; what cannot be iterated is left to where the run reads it.
inline void check_frameworks(const char *generator, const std::vector<nb::object> &objectives, nb::handle transforms,
                             nb::handle preprocessing, nb::handle post_processing) {
    Index k = 0;
    for (const nb::object &objective : objectives)
        check_framework_of(objective, "objectives[" + std::to_string(k++) + "]", generator);
    check_framework_of(preprocessing, "preprocessing", generator);
    for (auto [list, name] : {std::pair{transforms, "transforms"}, std::pair{post_processing, "post_processing"}}) {
        if (list.is_none()) continue;
        nb::object iterator = iterator_of(list);
        if (!iterator.is_valid() || iterator.is(list)) continue;
        k = 0;
        for (nb::handle entry : iterator)
            check_framework_of(entry, std::string(name) + "[" + std::to_string(k++) + "]", generator);
    }
}

// `value` as a numpy array of numbers (booleans, integers or floats), read as
// numpy reads it or, failing that, as numpy reads its `tolist()` (a tensor on
// a device or under autograd). Invalid when neither gives numbers (text,
// objects, a ragged or too deep list): the conversion reports such a value
// where the run converts it.
inline nb::object host_numbers(nb::handle value) {
    nb::object np = import("numpy");
    auto read = [&](nb::handle source) -> nb::object {
        try {
            return np.attr("asarray")(source);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};
        }
    };
    nb::object values = read(value);
    if (!values.is_valid()) {
        nb::object tolist = getattr_or_none(value, nb::str("tolist"));
        if (tolist.is_none()) return {};
        try {
            values = read(tolist());
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};
        }
    }
    if (!values.is_valid()) return {};
    nb::object kind = values.attr("dtype").attr("kind");
    for (const char *numbers : {"b", "i", "u", "f"})
        if (equals_text(kind, numbers)) return values;
    return {};
}

// Up to the first eight of `positions` (a list of ints), for messages: "0, 3, 5".
inline std::string listed_positions(nb::handle positions) {
    std::string out;
    Index shown = 0;
    for (nb::handle p : positions) {
        if (shown == 8) return out + ", ...";
        out += (shown++ ? ", " : "") + lumvex::native::str(p);
    }
    return out;
}

// The starting images must be finite numbers within the run's 32-bit floats:
// an image holding NaN or an infinity gives NaN logits, probabilities and
// images at every step, with nothing to say why.
inline void check_finite_input(nb::handle input) {
    nb::object values = host_numbers(input);
    if (!values.is_valid() || !equals_text(values.attr("dtype").attr("kind"), "f")) return;
    nb::object np = import("numpy");
    // NaN fails the comparison as an infinity does.
    nb::object largest = np.attr("finfo")(np.attr("float32")).attr("max");
    nb::object fits = np.attr("less_equal")(np.attr("abs")(values), largest);
    if (truthy(np.attr("all")(fits))) return;
    std::string where;
    if (length(values.attr("shape")) >= 1 && extent(values, 0) > 0) {
        nb::object per_item = fits.attr("reshape")(extent(values, 0), -1).attr("all")("axis"_a = 1);
        where = " (item(s) " +
                listed_positions(np.attr("flatnonzero")(np.attr("logical_not")(per_item)).attr("tolist")()) + ")";
    }
    raise(PyExc_ValueError, "input holds NaN or infinite values, or values beyond 32-bit floats" + where +
                                ": the starting images must be finite numbers");
}

// Each row of the target mask marks its target classes with 1 (the run
// recorder reads a row's classes as its entries equal to 1). A row that marks
// none runs, but its objectives have no target to raise and its files are
// named with an empty label: the caller is warned once, naming the rows.
inline void warn_unmarked_rows(nb::handle target_mask) {
    nb::object values = host_numbers(target_mask);
    if (!values.is_valid() || length(values.attr("shape")) != 2) return;
    nb::object np = import("numpy");
    nb::object marked = np.attr("any")(np.attr("equal")(values, 1), "axis"_a = 1);
    nb::object rows = np.attr("flatnonzero")(np.attr("logical_not")(marked)).attr("tolist")();
    Index unmarked = length(rows);
    if (unmarked == 0) return;
    warn_user(text("target_mask row" + std::string(unmarked > 1 ? "s " : " ") + listed_positions(rows) +
                   (unmarked > 1 ? " mark" : " marks") +
                   " no class (no entry equals 1): the objectives have no target class to raise for that item, and its "
                   "files get an empty label"));
}

// ---- run types ----

// The run types a generator knows; any other runs as "isolation" does. They and
// the warning about any other are the run recorder's, which records the runs.
using lumvex::common_utils::run_recorder::known_run_type;
using lumvex::common_utils::run_recorder::run_type_judged;

// A run type the generator does not know (a misspelt "prototype", say) runs as
// an isolation: the caller is warned once, naming the known ones. (The run
// recorder the generator makes or rebinds keeps its own warning back.)
inline void warn_unknown_run_type(nb::handle type) {
    if (known_run_type(type)) return;
    warn_user(lumvex::common_utils::run_recorder::unknown_run_type_message(type));
}

// What the step progress bar of a run of `type` counts.
inline const char *steps_description(nb::handle type) {
    const char *name = known_run_type(type);
    if (!name || std::string(name) == "isolation") return "isolation steps";
    if (std::string(name) == "sample_isolation") return "sample isolation steps";
    return std::string(name) == "prototype" ? "prototype steps" : "baseline steps";
}

// ---- the model's output ----

// The model must give one tensor of class scores (`is_tensor`); `given` names
// what it was given ("the input batch", "one item"). A model of several
// outputs returns them together, as a list, tuple or dict.
inline void check_model_output(nb::handle output, bool is_tensor, const char *given) {
    if (is_tensor) return;
    bool several = PyList_Check(output.ptr()) || PyTuple_Check(output.ptr()) || PyDict_Check(output.ptr());
    raise(PyExc_TypeError, "the model returned " + lumvex::native::type_name(output) + " for " + given +
                               ", expected a tensor of logits" +
                               (several ? " (a model of several outputs must be wrapped so that it returns the "
                                          "logits alone)"
                                        : ""));
}

}  // namespace lumvex::vision::generator_base
