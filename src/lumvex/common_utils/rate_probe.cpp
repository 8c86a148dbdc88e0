// lumvex.common_utils.rate_probe: the learning-rate probe of one optimised item.
//
// The probe climbs a geometric ladder from min_lr to max_lr, one rung per window
// of steps, judges each window by its worst loss and settles on the rate of the
// window whose worst loss is lowest (or earlier, when the loss diverges and the
// caller allows an early stop). All arithmetic goes through the interpreter's
// number protocol, so plain numbers, numpy scalars and tensors behave as they
// would in Python code.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.common_utils.rate_probe";

nb::object own(const char *name) { return attr(kModule, name); }

bool is_tf(nb::handle self) { return compare_bool(self.attr("mode"), nb::str("tf"), Py_EQ); }

nb::object init(Call &c) {
    nb::handle self = c.at(0), min_lr = c.at(1), max_lr = c.at(2), num_windows = c.at(3), num_steps = c.at(4);
    nb::setattr(self, "min_lr", min_lr);
    nb::setattr(self, "max_lr", max_lr);
    nb::setattr(self, "num_windows", num_windows);
    nb::setattr(self, "lr_window", num_steps.floor_div(num_windows));
    nb::setattr(self, "best_loss", nb::float_(999999999.0));
    nb::setattr(self, "best_lr", min_lr);
    nb::setattr(self, "lr_losses", nb::list());
    nb::setattr(self, "mult", power(max_lr / min_lr, nb::int_(1) / num_windows));
    nb::setattr(self, "lr", min_lr);
    nb::setattr(self, "stop_lr_early", c.at(5));
    nb::setattr(self, "mode", c.at(6));
    nb::setattr(self, "class_name", c.at(7));
    nb::setattr(self, "find_lr", nb::bool_(true));
    return nb::none();
}

nb::object update(Call &c) {
    nb::handle self = c.at(0), i = c.at(1);
    nb::object lr = nb::borrow(c.at(2));
    nb::handle losses = c.at(3);

    // TensorFlow is loaded only by probes that work on its tensors.
    nb::object tf;
    if (is_tf(self)) tf = import("tensorflow");
    if (!truthy(self.attr("find_lr"))) return lr;

    // Which reading applies is asked anew on each recording, before `losses` is touched.
    nb::object loss = is_tf(self) ? tf.attr("reduce_mean")(getitem(losses, 0)).attr("numpy")()
                                  : getitem(losses, 0).attr("mean")().attr("item")();
    self.attr("lr_losses").attr("append")(loss);

    nb::object lr_window = self.attr("lr_window");
    if (compare_bool(i % lr_window, nb::int_(0), Py_NE)) return lr;

    // The window closes: judge it by its worst loss.
    nb::object np = own("np");
    nb::object recent = self.attr("lr_losses")[nb::slice(-lr_window, nb::none(), nb::none())];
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

    nb::object message = nb::str("Setting lr for ") + nb::str(format_value(self.attr("class_name"))) + nb::str(" to ") +
                         nb::str(format_value(self.attr("best_lr")));
    own("log")(message);
    lr = self.attr("best_lr");
    nb::setattr(self, "find_lr", nb::bool_(false));
    return lr;
}

}  // namespace

NB_MODULE(rate_probe, m) {
    Module mod(m, kModule);
    m.attr("np") = import("numpy");
    bind_from(m, "lumvex.common_utils.console", {"log"});

    nb::object cls = mod.cls("LRFinder")
                         .method(Function("__init__")
                                     .no_doc()
                                     .param("self")
                                     .param("min_lr")
                                     .param("max_lr")
                                     .param("num_windows")
                                     .param("num_steps")
                                     .param("stop_lr_early")
                                     .param("mode")
                                     .param("class_name")
                                     .body(init))
                         .method(Function("update").no_doc().param("self").param("i").param("lr").param("losses").body(update))
                         .build();
    mod.add("LRFinder", cls);
}
