// lumvex.vision.keras_synthesis: what every way of running a step does alike
// for one item, in Python or inside a graph: the model's scores, the call of
// the objectives, and the gradient's application (mask, blur, optimiser); and
// the lock that keeps traces from running side by side.
#include "keras_synthesis.hpp"

#include <array>
#include <mutex>
#include <utility>

namespace lumvex::vision::keras_synthesis {

Function branch(const char *name) { return local_function(kModule, "generator", name); }

// ---------------------------------------------------------------- the trace lock

namespace {

std::recursive_mutex &trace_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

}  // namespace

TraceLock::TraceLock(bool hold) : held_(hold) {
    if (!held_) return;
    nb::gil_scoped_release released;
    trace_mutex().lock();
}

TraceLock::~TraceLock() {
    if (held_) trace_mutex().unlock();
}

// ---------------------------------------------------------------- the model's scores

nb::object as_float32(nb::handle tf, nb::handle scores) {
    nb::object float32 = tf.attr("float32");
    nb::object dtype = getattr_or_none(scores, nb::str("dtype"));
    if (dtype.is_none() || compare_bool(dtype, float32, Py_EQ)) return nb::borrow(scores);
    return tf.attr("cast")(scores, float32);
}

nb::object item_scores(nb::handle tf, nb::handle model, nb::handle x, nb::handle step_axes) {
    nb::object logits = model(x);
    check_item_scores(logits);
    logits = as_float32(tf, logits);
    // A spatial map: its best place.
    if (length(logits.attr("shape")) == 4) logits = tf.attr("math").attr("reduce_max")(logits, "axis"_a = step_axes);
    return logits;
}

nb::object joined_stack(nb::handle tf, nb::handle stack) {
    nb::object rows = tf.attr("shape")(stack);
    nb::list head;
    head.append(nb::int_(-1));
    nb::object tail = getitem(rows, nb::slice(nb::int_(2), nb::none(), nb::none()));
    return tf.attr("reshape")(stack, tf.attr("concat")(list_of({tf.attr("constant")(head), tail}), "axis"_a = 0));
}

// ---------------------------------------------------------------- the objectives

namespace {

// The keywords in the order every objective receives them.
constexpr MemberTable<Keywords> kKeywords{{{"input", &Keywords::input},
                                           {"all_inputs", &Keywords::all_inputs},
                                           {"orig_input", &Keywords::orig_input},
                                           {"orig_logits", &Keywords::orig_logits},
                                           {"all_logits", &Keywords::all_logits},
                                           {"logits", &Keywords::logits},
                                           {"target_mask", &Keywords::target_mask},
                                           {"alpha_mask", &Keywords::alpha_mask},
                                           {"alpha", &Keywords::alpha}}};
static_assert(covers(kKeywords), "every objective keyword is passed, each once");

// Their names as one tuple, for the calls. Made once and kept for the life of
// the process (never released, so no destructor runs after the interpreter).
nb::handle keyword_names() {
    static nb::handle names = [] {
        nb::list out;
        for (const auto &k : kKeywords) out.append(nb::str(k.first));
        return nb::tuple(out).release();
    }();
    return names;
}

}  // namespace

Keywords keywords(nb::handle input, nb::object all_inputs, nb::object all_logits, nb::handle logits,
                  const FixedRow &fixed, nb::handle alpha_mask, nb::handle alpha_slice) {
    Keywords k;
    k.input = nb::borrow(input);
    k.all_inputs = std::move(all_inputs);
    k.orig_input = fixed.start_input;
    k.orig_logits = fixed.start_logits;
    k.all_logits = std::move(all_logits);
    k.logits = nb::borrow(logits);
    k.target_mask = fixed.target;
    k.alpha_mask = nb::borrow(alpha_mask);
    k.alpha = getitem(input, alpha_slice);
    return k;
}

nb::object call_objectives(nb::handle tf, const std::vector<nb::object> &objectives, nb::handle weight_column,
                           const Keywords &k, Index images) {
    std::array<PyObject *, kKeywords.size()> args;
    for (size_t n = 0; n < kKeywords.size(); ++n) args[n] = (k.*(kKeywords[n].second)).ptr();
    nb::list results;
    for (const nb::object &objective : objectives)
        results.append(item_loss(
            objective, checked(PyObject_Vectorcall(objective.ptr(), args.data(), 0, keyword_names().ptr())), images));
    return tf.attr("stack")(results) * weight_column;
}

// ---------------------------------------------------------------- the gradient's application

namespace {

// The branches of the blur's tf.cond: the gradient blurred by the kernel size,
// and the gradient as it is.
struct Blurring {
    nb::object grads, ks;
};

nb::object blurred_branch(Blurring &s, NoArgs &) {
    return own("blur")(s.grads, "ks"_a = s.ks, "sigma"_a = base::blur_sigma(s.ks));
}

nb::object unblurred_branch(Blurring &s, NoArgs &) { return s.grads; }

}  // namespace

void apply_gradient(nb::handle tf, nb::handle optimiser, nb::handle variable, nb::object grads, nb::handle mask,
                    nb::handle ks) {
    if (!grads.is_none()) {
        grads = tf.attr("convert_to_tensor")(grads);
        if (!mask.is_none()) grads = grads * mask;
        if (ks.is_valid() && is_instance(ks, tf.attr("Tensor"))) {
            // A kernel size the host read after a graph, given to a graph: blurred when above 1.
            Blurring state{grads, nb::borrow(ks)};
            nb::object on = branch("blurred").body(blurred_branch, {}, state).build();
            nb::object off = branch("unblurred").body(unblurred_branch, {}, state).build();
            grads = tf.attr("cond")(compare(ks, nb::int_(1), Py_GT), on, off);
        } else if (ks.is_valid()) {
            grads = own("blur")(grads, "ks"_a = ks, "sigma"_a = base::blur_sigma(ks));
        }
    }
    nb::object zip = import("builtins").attr("zip");
    optimiser.attr("apply_gradients")(zip(list_of({grads}), list_of({variable})));
}

}  // namespace lumvex::vision::keras_synthesis
