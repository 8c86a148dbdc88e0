// The optimisation step of every item: transforms, preprocessing and model under
// a gradient tape, the keep test, the weighted objectives, and the masked,
// blurred gradient applied by the item's optimiser.
//
// The body runs eagerly for step 1 and once more, traced, for the graph that
// every later step calls; so a choice on the run's settings is made here in C++
// and a choice on a step's values (the keep test, the kernel size) is a graph
// operation. What the items keep is read from the run's variables once when the
// step starts, carried from item to item as tensors (an item's objectives see
// what the items before it kept in this step), and written back once when the
// step ends: a handful of operations per step, not per item.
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
          grad_mask(c.captured("grad_mask")), channel_ix(c.captured("channel_ix")),
          target_mask(c.captured("target_mask")), items(c.captured("items")), optimisers(c.captured("optimisers")),
          starts(c.captured("starts")), colours(c.captured("colours")), start_logits(c.captured("start_logits")),
          targets(c.captured("targets")), inputs(c.captured("best_inputs")), logits(c.captured("best_logits")),
          probs(c.captured("best_probs")), later(c.captured("best_later")) {
        alpha_only = truthy(c.captured("alpha_only"));
        clamp = truthy(c.captured("clamp"));
        keep_always = truthy(c.captured("keep_always"));
        blur_on = truthy(c.captured("blur_on"));
        probing = truthy(c.captured("probing"));
        numbers = truthy(c.captured("numbers"));
        n = nb::len(items);
    }
    nb::object tf;
    nb::handle model, preprocessing, transforms, objectives, weights, blur, alpha_mask, alpha_slice, grad_mask,
        channel_ix, target_mask, items, optimisers, starts, colours, start_logits, targets;
    nb::handle inputs, logits, probs, later;  // what the items keep, across steps
    bool alpha_only, clamp, keep_always, blur_on, probing, numbers;
    size_t n;

    nb::object item(nb::handle tuple, size_t ix) const { return getitem(tuple, Py_ssize_t(ix)); }
};

// What the step's items keep, in five kinds: the stored value of each lives in
// one variable of the run (the losses: one column per item, the others one row).
enum Kind : size_t { kInputs, kTransformedInputs, kLogits, kProbs, kLossColumns, kKinds };

// One step's view of what the items keep. `inputs` and `logits` hold the rows
// the joined keywords are made of: the stored rows, each replaced by its item's
// kept one in the item's turn. `fresh` gathers every item's values of this step
// and `keep` its keep test; the stored values are replaced where the test
// passed, all at once when the step ends.
struct Kept {
    nb::list inputs, logits;
    nb::list masses;  // each item's stored probability mass on its targets
    std::array<nb::list, kKinds> fresh;
    nb::list keep;  // per item: True, or a boolean tensor
};

nb::object stored(const Plan &p, Kind kind) {
    switch (kind) {
    case kInputs: return nb::borrow(p.inputs);
    case kLogits: return nb::borrow(p.logits);
    case kProbs: return nb::borrow(p.probs);
    case kTransformedInputs: return getitem(p.later, kTransformed);
    default: return getitem(p.later, kLosses);
    }
}

int join_axis(Kind kind) { return kind == kLossColumns ? -1 : 0; }

// The rows of `variable` along its first axis, one per item.
nb::list split(const Plan &p, nb::handle variable) { return nb::list(p.tf.attr("split")(variable, nb::int_(p.n))); }

nb::list nothing(size_t n) {
    nb::list out;
    for (size_t ix = 0; ix < n; ++ix) out.append(nb::none());
    return out;
}

Kept read_kept(const Plan &p, bool first) {
    Kept k;
    // Step 1 keeps every item's values whatever was stored, and its objectives
    // get no joined inputs: only the starting logits are read.
    k.logits = split(p, p.logits);
    k.inputs = first ? nothing(p.n) : split(p, p.inputs);
    if (!first && !p.keep_always) {
        nb::object masses = p.tf.attr("reduce_sum")(p.tf.attr("convert_to_tensor")(p.probs) * p.target_mask,
                                                    "axis"_a = -1);
        k.masses = nb::list(p.tf.attr("unstack")(masses, "num"_a = nb::int_(p.n)));
    }
    return k;
}

// The keep tests of all items, shaped to select along the join axis of a
// value of rank `rank`.
nb::object keep_selector(const Plan &p, const Kept &k, Py_ssize_t rank, Kind kind) {
    nb::list shape;
    for (Py_ssize_t a = 0; a < rank; ++a) shape.append(nb::int_(1));
    setitem(shape, nb::int_(join_axis(kind) == 0 ? 0 : rank - 1), nb::int_(-1));
    return p.tf.attr("reshape")(p.tf.attr("stack")(k.keep), shape);
}

// Writes the step's kept values into the run's variables (step 1 makes the
// variables of the transformed inputs and losses) and returns them, by kind.
std::array<nb::object, kKinds> write_kept(const Plan &p, const Kept &k, bool first) {
    bool all_kept = first || p.keep_always;
    std::array<nb::object, kKinds> kept;
    for (size_t kind = 0; kind < kKinds; ++kind) {
        Kind which = Kind(kind);
        nb::object value = p.tf.attr("concat")(k.fresh[kind], "axis"_a = join_axis(which));
        nb::object variable = stored(p, which);
        if (!all_kept) {
            nb::object selector = keep_selector(p, k, length(value.attr("shape")), which);
            value = p.tf.attr("where")(selector, value, variable);
        }
        if (variable.is_none()) {
            nb::object unknown = p.tf.attr("TensorShape")(nb::none());
            setitem(p.later, nb::int_(which == kTransformedInputs ? kTransformed : kLosses),
                    p.tf.attr("Variable")(value, "shape"_a = unknown, "trainable"_a = false));
        } else {
            variable.attr("assign")(value);
        }
        kept[kind] = value;
    }
    return kept;
}

// The fresh value where the keep test passed, the stored one where it failed.
nb::object choose(const Plan &p, nb::handle keep, nb::handle fresh, nb::handle stored) {
    if (keep.is(Py_True)) return nb::borrow(fresh);
    return p.tf.attr("where")(keep, fresh, stored);
}

// The keep test: this step's probability mass on the item's targets against
// the stored one, unless the run keeps every step (or this is step 1). Both of
// the step's keep tests read the same values, so they pass together.
nb::object keep_test(const Plan &p, const Kept &k, size_t ix, nb::handle probs, bool first) {
    if (first || p.keep_always) return nb::bool_(true);
    nb::object mass = p.tf.attr("reduce_sum")(probs * p.item(p.targets, ix));
    return compare(mass, getitem(k.masses, Py_ssize_t(ix)), Py_GE);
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

// The item's input: its variable read once (every use sees the same value), or,
// with only alpha optimised, its colour channels joined to the variable.
nb::object item_input(const Plan &p, size_t ix) {
    nb::object var = p.item(p.items, ix);
    if (!p.alpha_only) return p.tf.attr("identity")(var);
    nb::list parts;
    parts.append(p.item(p.colours, ix));
    parts.append(var);
    return p.tf.attr("concat")(parts, "axis"_a = p.channel_ix);
}

// Forward pass, keep test and weighted losses of one item, inside its tape.
nb::object forward(const Plan &p, Kept &k, size_t ix, bool first) {
    nb::object tf = p.tf;
    nb::object input_a = item_input(p, ix);
    nb::object transformed = p.preprocessing(p.transforms(input_a));
    nb::object logits = p.model(transformed);
    if (length(logits.attr("shape")) == 4)
        logits = tf.attr("math").attr("reduce_max")(logits, "axis"_a = nb::make_tuple(1, 2));  // the best place
    nb::object probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);
    if (p.clamp) logits = tf.attr("minimum")(logits, p.item(p.start_logits, ix));

    nb::object keep = keep_test(p, k, ix, probs, first);
    k.keep.append(keep);
    k.fresh[kInputs].append(input_a);
    k.fresh[kTransformedInputs].append(transformed);
    k.fresh[kLogits].append(logits);
    k.fresh[kProbs].append(probs);
    Py_ssize_t i = Py_ssize_t(ix);
    setitem(k.inputs, nb::int_(ix), choose(p, keep, input_a, getitem(k.inputs, i)));
    setitem(k.logits, nb::int_(ix), choose(p, keep, logits, getitem(k.logits, i)));

    // The joined keywords carry this step's kept values with their gradient.
    nb::object concat = tf.attr("concat");
    nb::object all_inputs = first ? nb::object(nb::list()) : concat(k.inputs, "axis"_a = 0);
    nb::object all_logits = concat(k.logits, "axis"_a = 0);
    return call_objectives(p, {{input_a, all_inputs, p.item(p.starts, ix), p.item(p.start_logits, ix), all_logits,
                                logits, p.item(p.targets, ix), nb::borrow(p.alpha_mask),
                                getitem(input_a, p.alpha_slice)}});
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

nb::object item_step(const Plan &p, Kept &k, size_t ix, bool first, nb::handle ks, nb::handle sigma) {
    nb::object tape, losses, loss;
    with_context_void(p.tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(p.item(p.items, ix));
        losses = forward(p, k, ix, first);
        loss = p.tf.attr("reduce_sum")(losses);
    });
    k.fresh[kLossColumns].append(losses);
    apply_gradient(p, ix, tape, loss, ks, sigma);
    return losses;
}

nb::object step_body(Call &c) {
    Plan p(c);
    bool first = truthy(c.captured("first"));
    // Without the blur schedule the step takes no arguments at all: the graph
    // is then called with none to bind.
    nb::object ks = nb::none(), sigma = nb::none();
    if (p.blur_on) ks = nb::borrow(c["ks"]), sigma = nb::borrow(c["sigma"]);
    Kept k = read_kept(p, first);
    nb::list losses;
    for (size_t ix = 0; ix < p.n; ++ix) losses.append(item_step(p, k, ix, first, ks, sigma));
    std::array<nb::object, kKinds> kept = write_kept(p, k, first);
    // What the host reads after the step: the probes' losses, and the numbers
    // of every step's report, handed out here rather than read again from the
    // variables.
    if (!p.probing && !p.numbers) return nb::none();
    nb::object probe_losses = p.probing ? nb::object(nb::tuple(losses)) : nb::none();
    nb::object numbers = nb::none();
    if (p.numbers) numbers = nb::make_tuple(kept[kLogits], kept[kProbs], kept[kLossColumns]);
    return nb::make_tuple(probe_losses, numbers);
}

}  // namespace

nb::object make_step(const StepPlan &plan, bool first) {
    const Best &best = *plan.best;
    Function step = branch(first ? "first_step" : "step");
    if (plan.blur_on) step.param("ks").param("sigma");
    return step.capture("first", nb::bool_(first))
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
        .capture("target_mask", plan.target_mask)
        .capture("items", plan.items)
        .capture("optimisers", plan.optimisers)
        .capture("starts", plan.starts)
        .capture("colours", plan.colours)
        .capture("start_logits", plan.start_logits)
        .capture("targets", plan.targets)
        .capture("best_inputs", best.inputs)
        .capture("best_logits", best.logits)
        .capture("best_probs", best.probs)
        .capture("best_later", best.later)
        .capture("alpha_only", nb::bool_(plan.alpha_only))
        .capture("clamp", nb::bool_(plan.clamp))
        .capture("keep_always", nb::bool_(plan.keep_always))
        .capture("blur_on", nb::bool_(plan.blur_on))
        .capture("probing", nb::bool_(plan.probing))
        .capture("numbers", nb::bool_(plan.numbers))
        .body(step_body)
        .build();
}

}  // namespace lumvex::keras_synthesis
