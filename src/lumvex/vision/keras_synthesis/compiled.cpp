// lumvex.vision.keras_synthesis: the graph of a compiled step.
//
// One graph function of every item, traced once for the run (and again only
// when what it is given changes shape). It first applies the previous step's
// gradients (masked, blurred by the kernel size that step read, by each item's
// optimiser, then the learning rates that step's probes chose), then takes the
// step: every item, in item order, goes from its input through the compiled
// part of its transforms and preprocessing and through the model to its
// probabilities and the comparison of its target probability with the kept
// one; stores what it keeps (by the comparison and what the host gave for the
// keep test), caps its logits (as the host says) and evaluates its objectives;
// one gradient tape gives every item's gradient. An item's objectives see the
// other items' kept values without their gradients, and each item's loss is a
// target of its own, so each item gets the gradient of its own loss, as soon
// as its own step allows. With the whole chain compiled the gradients are with
// respect to the items' variables; with a chain whose first part runs before
// the graph, with respect to each item's input and the input of the chain's
// compiled part, and Python carries them back. The lead graph runs the compiled
// callables that come first in a chain that continues in Python, for every item.
//
// The transforms of an item run after the random draws of the item before (their
// stateful operations: random numbers and the state of their generators), so that
// their draws reach the items in item order whatever runs first.
#include "keras_synthesis.hpp"

#include <mutex>
#include <type_traits>

namespace lumvex::vision::keras_synthesis {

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

// The keywords every objective is called with, in call order. Made once and kept
// for the life of the process (never released, so no destructor runs after the
// interpreter).
nb::handle objective_keywords() {
    static nb::handle names = nb::make_tuple("input", "all_inputs", "orig_input", "orig_logits", "all_logits", "logits",
                                             "target_mask", "alpha_mask", "alpha")
                                  .release();
    return names;
}

nb::object call_objectives(nb::handle tf, const std::vector<nb::object> &objectives, nb::handle weight_column,
                           const std::vector<nb::object> &values) {
    constexpr size_t kKeywords = 9;
    PyObject *args[kKeywords];
    for (size_t k = 0; k < kKeywords; ++k) args[k] = values[k].ptr();
    nb::list results;
    for (const nb::object &objective : objectives)
        results.append(checked(PyObject_Vectorcall(objective.ptr(), args, 0, objective_keywords().ptr())));
    return tf.attr("stack")(results) * weight_column;
}

namespace {

nb::object list_of(std::initializer_list<nb::handle> values) {
    nb::list out;
    for (nb::handle v : values) out.append(v);
    return out;
}

template <class Values>
nb::object list_of(const Values &values) {
    nb::list out;
    for (const nb::object &v : values) out.append(v);
    return out;
}

// The elements of a sequence the graph function was given, `n` of them.
std::vector<nb::object> elements(nb::handle sequence, Index n) {
    std::vector<nb::object> out;
    for (Index k = 0; k < n; ++k) out.push_back(getitem(sequence, k));
    return out;
}

// ---------------------------------------------------------------- branches

// The branches of the blur's tf.cond: the blur, the gradient and the item's
// kernel size and sigma (the unblurred branch reads the gradient only).
struct Blurring {
    nb::object blur, grads, ks, sigma;
    template <class V>
    void visit(V &&v) {
        v(blur), v(grads), v(ks), v(sigma);
    }
};

nb::object blurred_branch(Blurring &s, NoArgs &) { return s.blur(s.grads, "ks"_a = s.ks, "sigma"_a = s.sigma); }

nb::object unblurred_branch(Blurring &s, NoArgs &) { return s.grads; }

// The gradient blurred by the item's kernel size, when it is above 1.
nb::object blurred(nb::handle tf, nb::handle blur, nb::handle grads, nb::handle ks, nb::handle sigma) {
    Blurring state{nb::borrow(blur), nb::borrow(grads), nb::borrow(ks), nb::borrow(sigma)};
    nb::object on = branch("blurred").body(blurred_branch, {}, state).build();
    nb::object off = branch("unblurred").body(unblurred_branch, {}, Blurring{{}, nb::borrow(grads), {}, {}}).build();
    return tf.attr("cond")(compare(ks, nb::int_(1), Py_GT), on, off);
}

// The branches that choose between a step's value and the kept one.
struct Choice {
    nb::object value;
    template <class V>
    void visit(V &&v) {
        v(value);
    }
};

nb::object chosen_branch(Choice &s, NoArgs &) { return s.value; }

// `fresh` where `keep` holds, else `kept`. Values of one shape are chosen
// element by element; values whose shapes may differ (an item whose structure
// changed during the run) by a tf.cond.
nb::object choose(nb::handle tf, nb::handle keep, nb::handle fresh, nb::handle kept) {
    nb::object a = fresh.attr("shape"), b = kept.attr("shape");
    if (truthy(a.attr("is_fully_defined")()) && compare_bool(a, b, Py_EQ)) return tf.attr("where")(keep, fresh, kept);
    nb::object on = branch("kept_now").body(chosen_branch, {}, Choice{nb::borrow(fresh)}).build();
    nb::object off = branch("kept_before").body(chosen_branch, {}, Choice{nb::borrow(kept)}).build();
    return tf.attr("cond")(keep, on, off);
}

// The stateful operations made in `graph` after its first `made_before`: the
// random draws of an item's transforms and the reads and writes of their
// generators' state. A call of a graph function counts as one; a control
// dependency on it waits for the stateful operations inside. Eagerly, none.
nb::list draws_since(nb::handle tf, nb::handle graph, Index made_before) {
    nb::list draws;
    if (truthy(tf.attr("executing_eagerly")())) return draws;
    nb::object ops = graph.attr("get_operations")();
    Index count = length(ops);
    for (Index k = made_before; k < count; ++k) {
        nb::object op = getitem(ops, k);
        if (truthy(op.attr("_is_stateful"))) draws.append(op);
    }
    return draws;
}

// `x` through `chain` once the stateful operations of the items before have
// run (`token` stands for them); `token` then stands for this item's as well.
nb::object in_item_order(nb::handle tf, const std::vector<nb::object> &chain, nb::object x, nb::object &token) {
    nb::object graph = tf.attr("compat").attr("v1").attr("get_default_graph")();
    Index made_before = length(graph.attr("get_operations")());
    x = with_context(tf.attr("control_dependencies")(list_of({token})), [&](nb::handle) {
        nb::object y = x;
        for (const nb::object &callable : chain) y = callable(y);
        return y;
    });
    token = with_context(tf.attr("control_dependencies")(draws_since(tf, graph, made_before)),
                         [&](nb::handle) { return tf.attr("identity")(token); });
    return x;
}

// ---------------------------------------------------------------- the step

// What the compiled step works on: per item (in item order) its variable,
// optimiser, target-mask row, starting logits, preprocessed and raw colour
// channels; the compiled part of the chain, the model, the objectives and their
// weights, the objectives' alpha mask and selection, the gradient mask, the blur
// (None without the schedule), the structure of an item's input (alpha only,
// joined on channel_ix), the axes of a spatial output; whether the chain starts
// before the graph.
struct GraphPlan {
    std::vector<nb::object> variables, optimisers, target_rows, start_logits, start_inputs, colours;
    std::vector<nb::object> chain, objectives;
    nb::object model, weight_column, alpha_mask, alpha_slice, grad_mask, blur, channel_ix, step_axes;
    bool alpha_only = false, prefixed = false, probing = false;

    template <class V>
    void visit(V &&v) {
        v(variables), v(optimisers), v(target_rows), v(start_logits), v(start_inputs), v(colours);
        v(chain), v(objectives);
        v(model), v(weight_column), v(alpha_mask), v(alpha_slice), v(grad_mask), v(blur), v(channel_ix), v(step_axes);
    }
};

// The step graph's arguments. What the items keep so far, each stacked over the
// items: inputs, logits, probabilities. What the host gives for each item (one
// value each, in item order): the logit cap, the keep-best test passing whatever
// the comparison says, and failing whatever it says. The previous step's
// gradients (stacked), whether they are applied, the blur kernel size and sigma
// each is blurred with, and the learning rate each item's optimiser takes after
// it when the run probes. With the chain started before the graph, first each
// item's input and the input of the compiled part of its chain.
struct StepArgs {
    nb::object kept_inputs, kept_logits, kept_probs, clamp, keep, drop, grads, apply, ks, sigma, lr;
};
struct PrefixedArgs {
    nb::object inputs, chained, kept_inputs, kept_logits, kept_probs, clamp, keep, drop, grads, apply, ks, sigma, lr;
};

// The branch of the tf.cond that applies the previous step's gradients: the
// plan (what every item's gradient is masked, blurred and applied with) and the
// gradients, kernel sizes, sigmas and learning rates.
struct ApplyAll {
    GraphPlan plan;
    nb::object grads, ks, sigma, lr;
    template <class V>
    void visit(V &&v) {
        plan.visit(v);
        v(grads), v(ks), v(sigma), v(lr);
    }
};

nb::object apply_all_branch(ApplyAll &s, NoArgs &) {
    nb::object tf = own("tf");
    nb::object zip = import("builtins").attr("zip");
    const GraphPlan &p = s.plan;
    Index n = static_cast<Index>(p.variables.size());
    for (Index ix = 0; ix < n; ++ix) {
        size_t k = static_cast<size_t>(ix);
        nb::object grads = getitem(s.grads, ix);
        if (!p.grad_mask.is_none()) grads = grads * p.grad_mask;
        if (!p.blur.is_none()) grads = blurred(tf, p.blur, grads, getitem(s.ks, ix), getitem(s.sigma, ix));
        p.optimisers[k].attr("apply_gradients")(zip(list_of({grads}), list_of({p.variables[k]})));
    }
    // The probes' learning rates reach the optimisers after the gradients.
    if (p.probing)
        for (Index ix = 0; ix < n; ++ix)
            p.optimisers[static_cast<size_t>(ix)].attr("learning_rate").attr("assign")(getitem(s.lr, ix));
    return tf.attr("constant")(nb::int_(0));
}

nb::object nothing_branch(ApplyAll &, NoArgs &) { return own("tf").attr("constant")(nb::int_(0)); }

// The previous step's gradients, masked and blurred, applied by the items'
// optimisers, and the probes' learning rates set, when `apply` says so.
void apply_previous(nb::handle tf, const GraphPlan &p, const StepArgs &a) {
    nb::object apply = branch("apply").body(apply_all_branch, {}, ApplyAll{p, a.grads, a.ks, a.sigma, a.lr}).build();
    nb::object none = branch("nothing").body(nothing_branch, {}, ApplyAll{}).build();
    tf.attr("cond")(a.apply, apply, none);
}

nb::object step_body(GraphPlan &p, nb::handle given_inputs, nb::handle given_chained, const StepArgs &a) {
    nb::object tf = own("tf");
    bool eager = truthy(tf.attr("executing_eagerly")());
    TraceLock lock(!eager);
    Index n = static_cast<Index>(p.variables.size());
    // With a chain started in Python the previous step's gradients were applied before it.
    if (!p.prefixed) apply_previous(tf, p, a);

    auto at = [](std::vector<nb::object> &v, Index ix) -> nb::object & { return v[static_cast<size_t>(ix)]; };
    nb::object unstack = tf.attr("unstack");
    std::vector<nb::object> kept_inputs = elements(unstack(a.kept_inputs), n),
                            kept_logits = elements(unstack(a.kept_logits), n),
                            kept_probs = elements(unstack(a.kept_probs), n);
    std::vector<nb::object> inputs(n), transformed(n), losses(n), sources;
    nb::list targets, improved, self_equal;
    nb::object stop = tf.attr("stop_gradient"), concat = tf.attr("concat"), reduce_sum = tf.attr("reduce_sum");
    nb::object where = tf.attr("where");
    nb::object tape;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        nb::object token = tf.attr("constant")(nb::int_(0), "dtype"_a = tf.attr("int32"));
        for (Index ix = 0; ix < n; ++ix) {
            nb::object x;
            if (p.prefixed) {
                at(inputs, ix) = getitem(given_inputs, ix);
                x = getitem(given_chained, ix);
                tape.attr("watch")(at(inputs, ix));
                tape.attr("watch")(x);
                sources.push_back(at(inputs, ix));
                sources.push_back(x);
            } else {
                nb::object variable = at(p.variables, ix);
                tape.attr("watch")(variable);
                sources.push_back(variable);
                at(inputs, ix) =
                    p.alpha_only ? concat(list_of({at(p.colours, ix), variable}), "axis"_a = p.channel_ix) : variable;
                x = at(inputs, ix);
            }
            // The item's transforms, after the draws of the item before.
            x = in_item_order(tf, p.chain, x, token);
            at(transformed, ix) = x;
            nb::object logits = p.model(x);
            check_item_scores(logits);
            if (length(logits.attr("shape")) == 4)
                logits = tf.attr("math").attr("reduce_max")(logits, "axis"_a = p.step_axes);  // the best place
            nb::object probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);

            // The keep-best test: the comparison, unless the host decided it.
            nb::object row = at(p.target_rows, ix);
            nb::object mass = reduce_sum(probs * row);
            nb::object better = compare(mass, reduce_sum(at(kept_probs, ix) * row), Py_GE);
            improved.append(better);
            self_equal.append(compare(mass, mass, Py_GE));
            nb::object keeps = tf.attr("logical_and")(tf.attr("logical_or")(getitem(a.keep, ix), better),
                                                      tf.attr("logical_not")(getitem(a.drop, ix)));
            nb::object capped = where(getitem(a.clamp, ix), tf.attr("minimum")(logits, at(p.start_logits, ix)), logits);
            at(kept_inputs, ix) = choose(tf, keeps, at(inputs, ix), at(kept_inputs, ix));
            at(kept_logits, ix) = choose(tf, keeps, capped, at(kept_logits, ix));
            at(kept_probs, ix) = choose(tf, keeps, probs, at(kept_probs, ix));

            // The objectives, seeing the other items' kept values without their gradients.
            nb::list all_inputs, all_logits;
            for (Index j = 0; j < n; ++j) {
                all_inputs.append(j == ix ? at(kept_inputs, j) : stop(at(kept_inputs, j)));
                all_logits.append(j == ix ? at(kept_logits, j) : stop(at(kept_logits, j)));
            }
            nb::object input_a = at(inputs, ix);
            at(losses, ix) = call_objectives(tf, p.objectives, p.weight_column,
                                             {input_a, concat(all_inputs, "axis"_a = 0), at(p.start_inputs, ix),
                                              at(p.start_logits, ix), concat(all_logits, "axis"_a = 0), capped,
                                              at(p.target_rows, ix), p.alpha_mask, getitem(input_a, p.alpha_slice)});
            targets.append(reduce_sum(at(losses, ix)));
        }
    });
    // Each item's loss a target of its own: an item's backward pass waits for its own step only.
    nb::object grads = tape.attr("gradient")(targets, list_of(sources));

    nb::object stack = tf.attr("stack");
    auto stacked = [&](std::vector<nb::object> &values) {
        nb::list rows;
        for (const nb::object &v : values) rows.append(stop(v));
        return stack(rows);
    };
    // Transformed inputs of different shapes (a transform that changes an
    // item's size) go back as a list.
    nb::list rows;
    bool same_shapes = true;
    for (Index ix = 0; ix < n; ++ix) {
        rows.append(stop(at(transformed, ix)));
        same_shapes = same_shapes && truthy(at(transformed, ix).attr("shape").attr("is_fully_defined")()) &&
                      compare_bool(at(transformed, ix).attr("shape"), at(transformed, 0).attr("shape"), Py_EQ);
    }
    nb::object out_transformed = same_shapes ? stack(rows) : nb::object(rows);
    nb::object out_grads = grads;
    nb::list has_grads;
    if (!p.prefixed) {
        // An item whose loss does not reach it has no gradient: zeros it does not apply.
        nb::list filled;
        for (Index ix = 0; ix < n; ++ix) {
            nb::object g = getitem(grads, ix);
            has_grads.append(nb::bool_(!g.is_none()));
            filled.append(g.is_none() ? tf.attr("zeros_like")(at(p.variables, ix)) : tf.attr("convert_to_tensor")(g));
        }
        out_grads = stack(filled);
    }
    return nb::make_tuple(stacked(kept_inputs), stacked(kept_logits), stacked(kept_probs), stacked(losses),
                          out_transformed, out_grads, stack(improved), stack(self_equal),
                          tf.attr("constant")(has_grads, "dtype"_a = tf.attr("bool")));
}

nb::object compiled_body(GraphPlan &p, StepArgs &a) { return step_body(p, nb::none(), nb::none(), a); }

nb::object prefixed_body(GraphPlan &p, PrefixedArgs &a) {
    StepArgs step{a.kept_inputs, a.kept_logits, a.kept_probs, a.clamp, a.keep, a.drop,
                  a.grads,       a.apply,       a.ks,         a.sigma, a.lr};
    return step_body(p, a.inputs, a.chained, step);
}

// ---------------------------------------------------------------- the previous step's gradients alone

struct ApplyArgs {
    nb::object grads, apply, ks, sigma, lr;
};

// The gradients a compiled step left, applied before the next step's Python
// callables read the variables.
nb::object apply_body(GraphPlan &p, ApplyArgs &a) {
    nb::object tf = own("tf");
    TraceLock lock(!truthy(tf.attr("executing_eagerly")()));
    StepArgs step{{}, {}, {}, {}, {}, {}, a.grads, a.apply, a.ks, a.sigma, a.lr};
    apply_previous(tf, p, step);
    return nb::none();
}

// ---------------------------------------------------------------- the chain's leading compiled part

struct LeadArgs {
    nb::object inputs, grads, apply, ks, sigma, lr;
};

// The previous step's gradients applied first (as apply_body), then every
// item's input through the compiled callables that come first in its chain,
// item after item.
nb::object lead_body(GraphPlan &p, LeadArgs &a) {
    nb::object tf = own("tf");
    TraceLock lock(!truthy(tf.attr("executing_eagerly")()));
    Index n = static_cast<Index>(p.variables.size());
    StepArgs step{{}, {}, {}, {}, {}, {}, a.grads, a.apply, a.ks, a.sigma, a.lr};
    apply_previous(tf, p, step);
    nb::list out;
    nb::object token = tf.attr("constant")(nb::int_(0), "dtype"_a = tf.attr("int32"));
    for (Index ix = 0; ix < n; ++ix) out.append(in_item_order(tf, p.chain, getitem(a.inputs, ix), token));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- making the graphs

namespace {

// The step graph's parameters, in the order of StepArgs (after the inputs
// and chained inputs of a chain started before the graph).
template <class A>
Params<A> step_params() {
    Params<A> params;
    if constexpr (std::is_same_v<A, PrefixedArgs>) {
        params.push_back({"inputs", &A::inputs});
        params.push_back({"chained", &A::chained});
    }
    params.push_back({"kept_inputs", &A::kept_inputs});
    params.push_back({"kept_logits", &A::kept_logits});
    params.push_back({"kept_probs", &A::kept_probs});
    params.push_back({"clamp", &A::clamp});
    params.push_back({"keep", &A::keep});
    params.push_back({"drop", &A::drop});
    params.push_back({"grads", &A::grads});
    params.push_back({"apply", &A::apply});
    params.push_back({"ks", &A::ks});
    params.push_back({"sigma", &A::sigma});
    params.push_back({"lr", &A::lr});
    return params;
}

GraphPlan graph_plan(const std::vector<KerasItem> &items, bool probing) {
    GraphPlan p;
    p.probing = probing;
    for (const KerasItem &it : items) {
        p.variables.push_back(it.input);
        p.optimisers.push_back(it.optimiser);
        p.target_rows.push_back(it.target_row);
        p.start_logits.push_back(it.start_logits);
        p.start_inputs.push_back(it.start_input);
        p.colours.push_back(it.colours);
    }
    return p;
}

}  // namespace

nb::object KerasRun::make_step_graph(bool prefixed) {
    GraphPlan p = graph_plan(items, find_lr);
    p.prefixed = prefixed;
    p.chain.assign(plan.chain.begin() + (prefixed ? plan.in_python : 0), plan.chain.end());
    p.objectives = objective_list;
    p.model = a.model;
    p.weight_column = weight_column;
    p.alpha_mask = a.alpha_mask;
    p.alpha_slice = a.alpha_slice;
    p.grad_mask = grad_mask;
    p.blur = all_ks.is_valid() ? own("blur") : nb::none();
    p.alpha_only = plan.alpha_only;
    p.channel_ix = plan.channel_ix.is_valid() ? plan.channel_ix : nb::none();
    p.step_axes = step_axes;
    nb::object body = prefixed ? branch("step").body(prefixed_body, step_params<PrefixedArgs>(), p).build()
                               : branch("step").body(compiled_body, step_params<StepArgs>(), p).build();
    return tf.attr("function")(body, "autograph"_a = false);
}

nb::object KerasRun::make_apply_graph() {
    GraphPlan p = graph_plan(items, find_lr);
    p.grad_mask = grad_mask;
    p.blur = all_ks.is_valid() ? own("blur") : nb::none();
    using A = ApplyArgs;
    nb::object body =
        branch("apply")
            .body(apply_body,
                  {{"grads", &A::grads}, {"apply", &A::apply}, {"ks", &A::ks}, {"sigma", &A::sigma}, {"lr", &A::lr}}, p)
            .build();
    return tf.attr("function")(body, "autograph"_a = false);
}

nb::object KerasRun::make_lead_graph() {
    GraphPlan p = graph_plan(items, find_lr);
    p.chain.assign(plan.chain.begin(), plan.chain.begin() + plan.leading);
    p.grad_mask = grad_mask;
    p.blur = all_ks.is_valid() ? own("blur") : nb::none();
    using A = LeadArgs;
    nb::object body = branch("lead")
                          .body(lead_body,
                                {{"inputs", &A::inputs},
                                 {"grads", &A::grads},
                                 {"apply", &A::apply},
                                 {"ks", &A::ks},
                                 {"sigma", &A::sigma},
                                 {"lr", &A::lr}},
                                p)
                          .build();
    return tf.attr("function")(body, "autograph"_a = false);
}

}  // namespace lumvex::vision::keras_synthesis
