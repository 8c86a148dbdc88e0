// lumvex.common_utils.rate_probe: the learning-rate probe of one optimised item.
//
// The probe climbs a geometric ladder from min_lr to max_lr, one rung per window
// of steps, judges each window by its worst loss and settles on the rate of the
// window whose worst loss is lowest (or earlier, when the loss diverges and the
// caller allows an early stop). All arithmetic goes through the interpreter's
// number protocol, so plain numbers, numpy scalars and tensors behave as they
// would in Python code.
#include "native.hpp"

#include <cmath>

namespace lumvex::common_utils::rate_probe {

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

const ModuleAttrs own{"lumvex.common_utils.rate_probe"};

bool is_tf(nb::handle self) { return equals_text(self.attr("mode"), "tf"); }

struct InitArgs {
    nb::object self, min_lr, max_lr, num_windows, num_steps, stop_lr_early, mode, class_name;
};

// A value for a message: its repr, cut short (with "..."); a value whose
// repr cannot be made (an int past the interpreter's digit limit) is not shown.
nb::object shown(nb::handle value) {
    nb::object text;
    try {
        text = nb::repr(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("a value too long to show");
    }
    if (nb::len(text) <= 60) return text;
    return getitem(text, nb::slice(nb::none(), nb::int_(57), nb::none())) + nb::str("...");
}

// A bound of the ladder must be a positive finite number: every rung is a
// learning rate, and a zero, negative, infinite or NaN bound (or one past the
// floats) gives no usable rate. The bound itself is kept as given.
void check_bound(nb::handle value, const char *name) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        // A conversion refused for what the value is (TypeError, or ValueError
        // for an array of several numbers) keeps its class and names the bound.
        PyObject *kind = PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                         : PyErr_ExceptionMatches(PyExc_TypeError)   ? PyExc_TypeError
                         : PyErr_ExceptionMatches(PyExc_ValueError)  ? PyExc_ValueError
                                                                     : nullptr;
        if (!kind) throw nb::python_error();
        nb::python_error e;
        nb::object error =
            kind == PyExc_OverflowError
                ? nb::handle(PyExc_ValueError)(
                      nb::str("LRFinder: {} ({}) must be a positive finite number: it is past the largest "
                              "float")
                          .attr("format")(name, shown(value)))
                : nb::handle(kind)(nb::str("LRFinder: {} must be a positive finite number (a learning rate); got {}")
                                       .attr("format")(name, nb::str(lumvex::native::type_name(value).c_str())));
        raise_from(error, e);
    }
    if (!(v > 0.0) || !std::isfinite(v))
        fail(PyExc_ValueError,
             "LRFinder: {} ({}) must be a positive finite number: the probe climbs a ladder of "
             "learning rates from min_lr to max_lr",
             name, shown(value));
}

// `value >= least`, its failure to compare named as the parameter's.
bool at_least(nb::handle value, nb::handle least, const char *name) {
    try {
        return compare_bool(value, least, Py_GE);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object error =
            nb::handle(PyExc_TypeError)(nb::str("LRFinder: {} must be a number; got {}")
                                            .attr("format")(name, text(lumvex::native::type_name(value))));
        raise_from(error, e);
    }
}

nb::object init(InitArgs &a) {
    nb::handle self = a.self, min_lr = a.min_lr, max_lr = a.max_lr, num_windows = a.num_windows,
               num_steps = a.num_steps;
    check_bound(min_lr, "min_lr");
    check_bound(max_lr, "max_lr");
    // The ladder climbs one rung per window, the last at max_lr.
    if (!at_least(num_windows, nb::int_(1), "num_windows"))
        fail(PyExc_ValueError,
             "LRFinder: num_windows ({}) must be at least 1: the ladder climbs from min_lr to "
             "max_lr one rung per window",
             shown(num_windows));
    // Every window needs at least one step: with fewer steps than windows the
    // window length is 0 and no step could ever close a window.
    if (!at_least(num_steps, num_windows, "num_steps"))
        fail(PyExc_ValueError,
             "LRFinder: num_steps ({!r}) must be at least num_windows ({!r}): each window "
             "needs one step or more",
             num_steps, num_windows);
    nb::object lr_window = num_steps.floor_div(num_windows);
    nb::setattr(self, "min_lr", min_lr);
    nb::setattr(self, "max_lr", max_lr);
    nb::setattr(self, "num_windows", num_windows);
    nb::setattr(self, "lr_window", lr_window);
    nb::setattr(self, "best_loss", nb::float_(999999999.0));
    nb::setattr(self, "best_lr", min_lr);
    nb::setattr(self, "lr_losses", nb::list());
    nb::setattr(self, "mult", power(max_lr / min_lr, nb::int_(1) / num_windows));
    nb::setattr(self, "lr", min_lr);
    nb::setattr(self, "stop_lr_early", a.stop_lr_early);
    nb::setattr(self, "mode", a.mode);
    nb::setattr(self, "class_name", a.class_name);
    nb::setattr(self, "find_lr", nb::bool_(true));
    return nb::none();
}

// losses[0], the step's loss; a `losses` that holds none is named.
nb::object first_loss(nb::handle losses) {
    try {
        return getitem(losses, 0);
    } catch (nb::python_error &e) {
        bool empty = e.matches(PyExc_IndexError);
        if (!empty && !e.matches(PyExc_TypeError)) throw;
        nb::object error =
            empty ? nb::handle(PyExc_ValueError)(nb::str("LRFinder.update: losses holds no loss; losses[0] must be the "
                                                         "step's loss (the losses hold one row per objective)"))
                  : nb::handle(PyExc_TypeError)(
                        nb::str("LRFinder.update: losses must be the step's losses, indexable by 0 (one row per "
                                "objective); got {}")
                            .attr("format")(nb::str(lumvex::native::type_name(losses).c_str())));
        raise_from(error, e);
    }
}

// The step's loss as a host number: the mean of the first element of `losses`.
// Which reading applies is asked anew on each recording, before `losses` is
// touched.
void record_loss(nb::handle self, nb::handle losses, const nb::object &tf) {
    nb::object loss = is_tf(self) ? tf.attr("reduce_mean")(first_loss(losses)).attr("numpy")()
                                  : first_loss(losses).attr("mean")().attr("item")();
    self.attr("lr_losses").attr("append")(loss);
}

// A window closes: judge it by its worst loss, step the rate up, and settle
// when the ladder is done or the loss diverges. Returns the rate to use next.
nb::object close_window(nb::handle self, nb::handle i, nb::object lr) {
    nb::object np = own("np");
    nb::object lr_window = self.attr("lr_window");
    nb::object recent = getitem(self.attr("lr_losses"), nb::slice(-lr_window, nb::none(), nb::none()));
    nb::object max_loss = np.attr("max")(recent);
    if (compare_bool(max_loss, self.attr("best_loss"), Py_LT) || compare_bool(i, nb::int_(0), Py_EQ)) {
        nb::setattr(self, "best_loss", max_loss);
        nb::setattr(self, "best_lr", lr);
    }
    lr *= self.attr("mult");

    // A window whose worst loss exceeds the best by more than twice the best's
    // magnitude counts as diverging.
    nb::object best_loss = self.attr("best_loss");
    bool diverging =
        compare_bool(np.attr("abs")(max_loss - best_loss), np.attr("abs")(best_loss) * nb::int_(2), Py_GT) &&
        compare_bool(max_loss, best_loss, Py_GT) && truthy(self.attr("stop_lr_early"));
    bool stop = compare_bool(i, lr_window * self.attr("num_windows"), Py_GE) ||
                (diverging && compare_bool(i, lr_window, Py_GT));
    if (!stop) return lr;

    own("log")(nb::str("Setting lr for ") + nb::str(format_value(self.attr("class_name"))) + nb::str(" to ") +
               nb::str(format_value(self.attr("best_lr"))));
    lr = self.attr("best_lr");
    nb::setattr(self, "find_lr", nb::bool_(false));
    return lr;
}

struct UpdateArgs {
    nb::object self, i, lr, losses;
};

nb::object update(UpdateArgs &a) {
    nb::handle self = a.self, i = a.i;
    nb::object lr = a.lr;
    // TensorFlow is loaded only by probes that work on its tensors.
    nb::object tf;
    if (is_tf(self)) tf = import("tensorflow");
    if (!truthy(self.attr("find_lr"))) return lr;
    record_loss(self, a.losses, tf);
    if (compare_bool(i % self.attr("lr_window"), nb::int_(0), Py_NE)) return lr;
    return close_window(self, i, lr);
}

const char *const kLRFinderDoc =
    "The learning-rate probe of one optimised item: a geometric ladder of rates, one rung per window.\n"
    "\n"
    "The probe starts at min_lr and multiplies the rate by a fixed factor at the end of every window of\n"
    "steps, so that the last window runs at max_lr. Each window is judged by its worst (largest) loss,\n"
    "and the probe keeps the rate of the window whose worst loss is lowest. After the last window, or\n"
    "earlier when the loss diverges (a window's worst loss more than twice the best's magnitude above\n"
    "it) and stop_lr_early is true, it settles on that rate, writes the info line \"Setting lr for\n"
    "<class_name> to <rate>\", and from then on hands back whatever rate it is given.\n"
    "\n"
    "Args:\n"
    "    min_lr (float): The first rate of the ladder.\n"
    "    max_lr (float): The last rate of the ladder.\n"
    "    num_windows (int): The number of windows after the first step, at least 1.\n"
    "    num_steps (int): The probing steps; each window is num_steps // num_windows steps long.\n"
    "    stop_lr_early: Whether a diverging loss ends the probe early (its truth value counts).\n"
    "    mode (str): \"tf\" for losses that are TensorFlow tensors, \"pt\" for PyTorch ones.\n"
    "    class_name (str): The item's label, shown in the info line.\n"
    "\n"
    "Raises:\n"
    "    ValueError: when min_lr or max_lr is not a positive finite number, num_windows is less than 1,\n"
    "        or num_steps is smaller than num_windows (a window needs a step or more).\n"
    "    TypeError: when one of them is not a number.\n";

const char *const kUpdateDoc =
    "Records one probing step and returns the learning rate to use next.\n"
    "\n"
    "The step's loss (the mean of losses[0]) is recorded while the probe runs. A step whose index is a\n"
    "multiple of the window length closes a window: its worst loss is judged, the rate steps up, and\n"
    "the probe may settle. Once settled, the probe records nothing and returns lr unchanged.\n"
    "\n"
    "Args:\n"
    "    i (int): The 0-based probe step.\n"
    "    lr (float): The item's current learning rate.\n"
    "    losses: The step's losses, one row per objective; losses[0] is a PyTorch tensor (mode \"pt\")\n"
    "        or a value TensorFlow's reduce_mean takes (mode \"tf\").\n"
    "\n"
    "Returns:\n"
    "    float: lr when the step closes no window (or the probe has settled), lr times the ladder's\n"
    "    factor at the end of a window, and the chosen rate when the probe settles.\n";

std::vector<Function> methods() {
    using I = InitArgs;
    using U = UpdateArgs;
    return {
        def("__init__", nullptr,
            {{"self", &I::self},
             {"min_lr", &I::min_lr},
             {"max_lr", &I::max_lr},
             {"num_windows", &I::num_windows},
             {"num_steps", &I::num_steps},
             {"stop_lr_early", &I::stop_lr_early},
             {"mode", &I::mode},
             {"class_name", &I::class_name}},
            init),
        def("update", kUpdateDoc, {{"self", &U::self}, {"i", &U::i}, {"lr", &U::lr}, {"losses", &U::losses}}, update),
    };
}

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "The learning-rate probe of prototype generation: LRFinder, one per optimised item.\n"
        "\n"
        "The probe walks a geometric ladder of learning rates in windows of steps and settles on the rate of\n"
        "the window with the lowest worst loss.";
    Module mod(m, own.name());
    m.attr("np") = import("numpy");
    bind_from(m, "lumvex.common_utils.console", {"log"});
    Class cls = mod.cls("LRFinder").doc(kLRFinderDoc);
    for (const Function &f : methods()) cls.method(f);
    mod.add("LRFinder", cls.build());
}

}  // namespace lumvex::common_utils::rate_probe

NB_MODULE(rate_probe, m) { lumvex::common_utils::rate_probe::define_module(m); }
