// The optimisation step of every item: transforms, preprocessing and model under
// a gradient tape, the keep test and its stores, the weighted objectives, and
// the masked, blurred gradient applied by the item's optimiser.
//
// The body runs eagerly for step 1 and once more, traced, for the graph that
// every later step calls; so a choice on the run's settings is made here in C++
// and a choice on a step's values (the keep test, the kernel size) is a graph
// operation.
#include "keras_synthesis.hpp"

#include <array>

namespace lumvex::keras_synthesis {

namespace {

// The keywords every objective is called with, in call order.
constexpr const char *kKeywords[] = {"input",      "all_inputs", "orig_input",  "orig_logits", "all_logits",
                                     "logits",     "target_mask", "alpha_mask", "alpha"};
constexpr size_t kKeywordCount = sizeof(kKeywords) / sizeof(kKeywords[0]);

// What the step closure captured, by name.
struct Plan {
    explicit Plan(Call &c)
        : tf(own("tf")), model(c.captured("model")), preprocessing(c.captured("preprocessing")),
          transforms(c.captured("transforms")), objectives(c.captured("objectives")), weights(c.captured("weights")),
          blur(c.captured("blur")), alpha_mask(c.captured("alpha_mask")), alpha_slice(c.captured("alpha_slice")),
          grad_mask(c.captured("grad_mask")), channel_ix(c.captured("channel_ix")), items(c.captured("items")),
          optimisers(c.captured("optimisers")), starts(c.captured("starts")), colours(c.captured("colours")),
          start_logits(c.captured("start_logits")), targets(c.captured("targets")),
          best_inputs(c.captured("best_inputs")), best_logits(c.captured("best_logits")),
          best_probs(c.captured("best_probs")), best_transformed(c.captured("best_transformed")),
          best_losses(c.captured("best_losses")) {
        alpha_only = truthy(c.captured("alpha_only"));
        clamp = truthy(c.captured("clamp"));
        check_mass = truthy(c.captured("check_mass"));
        keep_always = truthy(c.captured("keep_always"));
        blur_on = truthy(c.captured("blur_on"));
        probing = truthy(c.captured("probing"));
    }
    nb::object tf;
    nb::handle model, preprocessing, transforms, objectives, weights, blur, alpha_mask, alpha_slice, grad_mask,
        channel_ix, items, optimisers, starts, colours, start_logits, targets, best_inputs, best_logits, best_probs,
        best_transformed, best_losses;
    bool alpha_only, clamp, check_mass, keep_always, blur_on, probing;

    nb::object item(nb::handle tuple, size_t ix) const { return getitem(tuple, Py_ssize_t(ix)); }
};

// One item's step up to its loss, made inside the tape.
struct Forward {
    nb::object keep;  // True, or a boolean tensor
    nb::object losses, loss;
};

nb::object row(size_t ix) { return nb::slice(nb::int_(ix), nb::int_(ix + 1), nb::none()); }

// The stored value where the keep test failed, the fresh one where it passed.
nb::object choose(const Plan &p, nb::handle keep, nb::handle fresh, nb::handle stored) {
    if (keep.is(Py_True)) return nb::borrow(fresh);
    return p.tf.attr("where")(keep, fresh, stored);
}

// A step's value becomes the item's stored one in a variable of its own, made
// by the first step from that step's value.
void store_own(const Plan &p, nb::handle slots, size_t ix, nb::handle keep, nb::handle value) {
    nb::object slot = getitem(slots, Py_ssize_t(ix));
    if (slot.is_none()) {
        nb::object unknown = p.tf.attr("TensorShape")(nb::none());
        setitem(slots, nb::int_(ix), p.tf.attr("Variable")(value, "shape"_a = unknown, "trainable"_a = false));
        return;
    }
    slot.attr("assign")(choose(p, keep, value, slot));
}

// The first keep test: this step's probability mass on the item's targets
// against the stored one, unless the run keeps every step (or this is step 1).
nb::object keep_test(const Plan &p, size_t ix, nb::handle probs, bool first) {
    nb::object mass_test;
    if (p.check_mass) {
        nb::object target = p.item(p.targets, ix);
        nb::object reduce_sum = p.tf.attr("reduce_sum");
        nb::object stored = getitem(p.best_probs, row(ix));
        mass_test = compare(reduce_sum(probs * target), reduce_sum(stored * target), Py_GE);
    }
    if (!p.check_mass || first || p.keep_always) return nb::bool_(true);
    return mass_test;
}

nb::object call_objectives(const Plan &p, const std::array<nb::object, kKeywordCount> &values) {
    nb::list names;
    for (const char *k : kKeywords) names.append(nb::str(k));
    nb::tuple kwnames(names);
    PyObject *args[kKeywordCount];
    for (size_t k = 0; k < kKeywordCount; ++k) args[k] = values[k].ptr();
    nb::list results;
    for (nb::handle objective : p.objectives)
        results.append(checked(PyObject_Vectorcall(objective.ptr(), args, 0, kwnames.ptr())));
    return p.tf.attr("stack")(results) * p.weights;
}

Forward forward(const Plan &p, size_t ix, bool first) {
    nb::object tf = p.tf;
    nb::object var = p.item(p.items, ix), start = p.item(p.starts, ix);
    nb::object input_a;
    if (p.alpha_only) {
        nb::list parts;
        parts.append(p.item(p.colours, ix));
        parts.append(var);
        input_a = tf.attr("concat")(parts, "axis"_a = p.channel_ix);
    } else {
        input_a = tf.attr("identity")(var);  // one read: every use sees the same value
    }
    nb::object transformed = p.preprocessing(p.transforms(input_a));
    nb::object logits = p.model(transformed);
    if (length(logits.attr("shape")) == 4)
        logits = tf.attr("math").attr("reduce_max")(logits, "axis"_a = nb::make_tuple(1, 2));  // the best place
    nb::object probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);
    if (p.clamp) logits = tf.attr("minimum")(logits, p.item(p.start_logits, ix));

    Forward f;
    f.keep = keep_test(p, ix, probs, first);
    nb::object kept_input = choose(p, f.keep, input_a, getitem(p.best_inputs, row(ix)));
    nb::object kept_logits = choose(p, f.keep, logits, getitem(p.best_logits, row(ix)));
    nb::object kept_probs = choose(p, f.keep, probs, getitem(p.best_probs, row(ix)));
    getitem(p.best_inputs, row(ix)).attr("assign")(kept_input);
    store_own(p, p.best_transformed, ix, f.keep, transformed);
    getitem(p.best_logits, row(ix)).attr("assign")(kept_logits);
    getitem(p.best_probs, row(ix)).attr("assign")(kept_probs);

    // The joined keywords carry this step's kept values with their gradient.
    nb::list index;
    index.append(nb::make_tuple(nb::int_(ix)));
    nb::object scatter = tf.attr("tensor_scatter_nd_update");
    nb::object all_inputs = first ? nb::object(nb::list()) : scatter(p.best_inputs, index, kept_input);
    nb::object all_logits = scatter(p.best_logits, index, kept_logits);
    f.losses = call_objectives(p, {{input_a, all_inputs, start, p.item(p.start_logits, ix), all_logits, logits,
                                   p.item(p.targets, ix), nb::borrow(p.alpha_mask), getitem(input_a, p.alpha_slice)}});
    f.loss = tf.attr("reduce_sum")(f.losses);
    return f;
}

nb::object blurred_branch(Call &c) {
    return c.captured("blur")(c.captured("grads"), "ks"_a = c.captured("ks"), "sigma"_a = c.captured("sigma"));
}

nb::object unblurred_branch(Call &c) { return nb::borrow(c.captured("grads")); }

// The gradient blurred by the step's kernel size, when it is above 1.
nb::object blurred(const Plan &p, nb::handle grads, nb::handle ks, nb::handle sigma) {
    nb::object on = branch("blurred")
                        .capture("blur", p.blur)
                        .capture("grads", grads)
                        .capture("ks", ks)
                        .capture("sigma", sigma)
                        .body(blurred_branch)
                        .build();
    nb::object off = branch("unblurred").capture("grads", grads).body(unblurred_branch).build();
    return p.tf.attr("cond")(compare(ks, nb::int_(1), Py_GT), on, off);
}

void apply_gradient(const Plan &p, size_t ix, nb::handle tape, nb::handle loss, nb::handle ks, nb::handle sigma) {
    nb::object var = p.item(p.items, ix);
    nb::object grads = tape.attr("gradient")(loss, var);
    if (!p.grad_mask.is_none()) grads = grads * p.grad_mask;
    if (p.blur_on) grads = blurred(p, grads, ks, sigma);
    nb::list gradient, variable;
    gradient.append(grads);
    variable.append(var);
    p.item(p.optimisers, ix).attr("apply_gradients")(import("builtins").attr("zip")(gradient, variable));
}

nb::object item_step(const Plan &p, size_t ix, bool first, nb::handle ks, nb::handle sigma) {
    nb::object tape;
    Forward f;
    with_context_void(p.tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(p.item(p.items, ix));
        f = forward(p, ix, first);
    });
    // The second keep test reads the same values as the first after its
    // stores, so it passes exactly where the first did.
    store_own(p, p.best_losses, ix, f.keep, f.losses);
    apply_gradient(p, ix, tape, f.loss, ks, sigma);
    return f.losses;
}

nb::object step_body(Call &c) {
    Plan p(c);
    bool first = truthy(c["first"]);
    nb::list losses;
    size_t n = nb::len(p.items);
    for (size_t ix = 0; ix < n; ++ix) losses.append(item_step(p, ix, first, c["ks"], c["sigma"]));
    if (!p.probing) return nb::none();
    return nb::tuple(losses);
}

}  // namespace

nb::object make_step(const StepPlan &plan) {
    const Best &best = *plan.best;
    return branch("step")
        .param("first")
        .param("ks")
        .param("sigma")
        .capture("model", plan.model)
        .capture("preprocessing", plan.preprocessing)
        .capture("transforms", plan.transforms)
        .capture("objectives", plan.objectives)
        .capture("weights", plan.weights)
        .capture("blur", plan.blur)
        .capture("alpha_mask", plan.alpha_mask)
        .capture("alpha_slice", plan.alpha_slice)
        .capture("grad_mask", plan.grad_mask)
        .capture("channel_ix", plan.channel_ix)
        .capture("items", plan.items)
        .capture("optimisers", plan.optimisers)
        .capture("starts", plan.starts)
        .capture("colours", plan.colours)
        .capture("start_logits", plan.start_logits)
        .capture("targets", plan.targets)
        .capture("best_inputs", best.inputs)
        .capture("best_logits", best.logits)
        .capture("best_probs", best.probs)
        .capture("best_transformed", best.transformed)
        .capture("best_losses", best.losses)
        .capture("alpha_only", nb::bool_(plan.alpha_only))
        .capture("clamp", nb::bool_(plan.clamp))
        .capture("check_mass", nb::bool_(plan.check_mass))
        .capture("keep_always", nb::bool_(plan.keep_always))
        .capture("blur_on", nb::bool_(plan.blur_on))
        .capture("probing", nb::bool_(plan.probing))
        .body(step_body)
        .build();
}

}  // namespace lumvex::keras_synthesis
