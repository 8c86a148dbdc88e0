// lumvex.vision.keras_synthesis: the graphs of the compiled steps.
//
// A compiled step is one TensorFlow graph function of every item, traced once
// for the run (and again only when what it is given changes shape). Inside it
// every item, in item order, goes from its input through the compiled part of
// its transforms and preprocessing and through the model to its probabilities
// and the comparison of its target probability with the kept one; then one call
// back to the host (a py_function, KerasRun::decide) reads the configuration
// fields of every item's step in item order and returns the logit caps, the
// keep tests and the blur kernel sizes; then every item stores what it keeps,
// its objectives are evaluated, and one gradient tape gives every item's
// gradient. An item's objectives see the other items' kept values without
// their gradients, so the gradient of the sum of the items' losses gives each
// item the gradient of its own loss. With the whole chain compiled the graph
// then masks, blurs and applies each gradient; with a chain whose first part is
// called in Python it returns the gradients with respect to each item's input
// and the input of its compiled part, and a second graph applies what Python
// makes of them.
//
// The transforms of an item run after the random draws of the item before (their
// stateful operations: random numbers and the state of their generators), so that
// their draws reach the items in item order whatever runs first.
#include "keras_synthesis.hpp"

#include <mutex>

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

// ---------------------------------------------------------------- the call back

struct DecideState {
    std::shared_ptr<RunLink> link;
    template <class V>
    void visit(V &&) {}
};

struct DecideArgs {
    nb::object improved, self_equal;
};

nb::object decide_body(DecideState &s, DecideArgs &a) {
    if (!s.link->run) raise(PyExc_RuntimeError, "the run of this step has ended");
    return s.link->run->decide(a.improved, a.self_equal);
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

// ---------------------------------------------------------------- the step

// What the compiled step works on: per item (in item order) its variable,
// optimiser, target-mask row, starting logits, preprocessed and raw colour
// channels; the compiled part of the chain, the model, the objectives and their
// weights, the objectives' alpha mask and selection, the gradient mask, the blur
// (None without the schedule), the call back, the structure of an item's input
// (alpha only, joined on channel_ix), the axes of a spatial output; whether the
// chain starts in Python.
struct GraphPlan {
    std::vector<nb::object> variables, optimisers, target_rows, start_logits, start_inputs, colours;
    std::vector<nb::object> chain, objectives;
    nb::object model, weight_column, alpha_mask, alpha_slice, grad_mask, blur, decide, channel_ix, step_axes;
    bool alpha_only = false, prefixed = false;

    template <class V>
    void visit(V &&v) {
        v(variables), v(optimisers), v(target_rows), v(start_logits), v(start_inputs), v(colours);
        v(chain), v(objectives);
        v(model), v(weight_column), v(alpha_mask), v(alpha_slice), v(grad_mask), v(blur), v(decide), v(channel_ix),
            v(step_axes);
    }
};

// The compiled step's arguments: what the items keep so far (one list each of
// inputs, logits and probabilities, in item order) and, when the chain starts
// in Python, each item's input and the input of the compiled part of its chain.
struct StepArgs {
    nb::object kept_inputs, kept_logits, kept_probs;
};
struct PrefixedArgs {
    nb::object inputs, chained, kept_inputs, kept_logits, kept_probs;
};

// A masked and, on the item's kernel size, blurred gradient, applied by the
// item's optimiser. None (the loss does not reach the item) is applied as it is.
void apply_gradient(nb::handle tf, const GraphPlan &p, Index ix, nb::object grads, nb::handle ks, nb::handle sigma) {
    if (!grads.is_none()) {
        grads = tf.attr("convert_to_tensor")(grads);
        if (!p.grad_mask.is_none()) grads = grads * p.grad_mask;
        if (p.blur.is_valid() && !p.blur.is_none()) grads = blurred(tf, p.blur, grads, ks, sigma);
    }
    nb::object zip = import("builtins").attr("zip");
    p.optimisers[static_cast<size_t>(ix)].attr("apply_gradients")(
        zip(list_of({grads}), list_of({p.variables[static_cast<size_t>(ix)]})));
}

nb::object step_graph(GraphPlan &p, nb::handle given_inputs, nb::handle given_chained, nb::handle kept_inputs_arg,
                      nb::handle kept_logits_arg, nb::handle kept_probs_arg) {
    nb::object tf = own("tf");
    bool eager = truthy(tf.attr("executing_eagerly")());
    TraceLock lock(!eager);
    Index n = static_cast<Index>(p.variables.size());
    auto at = [](std::vector<nb::object> &v, Index ix) -> nb::object & { return v[static_cast<size_t>(ix)]; };
    std::vector<nb::object> kept_inputs = elements(kept_inputs_arg, n), kept_logits = elements(kept_logits_arg, n),
                            kept_probs = elements(kept_probs_arg, n);
    std::vector<nb::object> inputs(n), transformed(n), logits(n), probs(n), losses(n), sources;
    nb::object stop = tf.attr("stop_gradient"), concat = tf.attr("concat"), reduce_sum = tf.attr("reduce_sum");
    nb::object tape, total, clamp, keep, ks, sigma;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        // Every item's forward pass, its transforms after the draws of the item before.
        nb::object token = tf.attr("constant")(nb::int_(0), "dtype"_a = tf.attr("int32"));
        nb::list improved, self_equal;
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
            nb::object graph = tf.attr("compat").attr("v1").attr("get_default_graph")();
            Index made_before = length(graph.attr("get_operations")());
            x = with_context(tf.attr("control_dependencies")(list_of({token})), [&](nb::handle) {
                nb::object y = x;
                for (const nb::object &callable : p.chain) y = callable(y);
                return y;
            });
            token = with_context(tf.attr("control_dependencies")(draws_since(tf, graph, made_before)),
                                 [&](nb::handle) { return tf.attr("identity")(token); });
            at(transformed, ix) = x;
            nb::object scores = p.model(x);
            check_item_scores(scores);
            if (length(scores.attr("shape")) == 4)
                scores = tf.attr("math").attr("reduce_max")(scores, "axis"_a = p.step_axes);  // the best place
            at(logits, ix) = scores;
            at(probs, ix) = tf.attr("nn").attr("softmax")(scores, "axis"_a = -1);
            nb::object row = at(p.target_rows, ix);
            nb::object mass = reduce_sum(at(probs, ix) * row);
            improved.append(compare(mass, reduce_sum(at(kept_probs, ix) * row), Py_GE));
            self_equal.append(compare(mass, mass, Py_GE));
        }

        // The host reads the step's fields, item after item, and decides.
        nb::object stack = tf.attr("stack");
        nb::list types;
        for (const char *dtype : {"bool", "bool", "int32", "float64"}) types.append(tf.attr(dtype));
        nb::object decided =
            tf.attr("py_function")(p.decide, list_of({stop(stack(improved)), stop(stack(self_equal))}), types);
        std::vector<nb::object> parts = unpack(decided, 4);
        for (nb::object &part : parts) part.attr("set_shape")(list_of({nb::int_(n)}));
        clamp = parts[0], keep = parts[1], ks = parts[2], sigma = parts[3];

        // What each item keeps, then its objectives, seeing the other items'
        // kept values without their gradients.
        for (Index ix = 0; ix < n; ++ix) {
            nb::object keeps = getitem(keep, ix);
            nb::object capped = tf.attr("where")(
                getitem(clamp, ix), tf.attr("minimum")(at(logits, ix), at(p.start_logits, ix)), at(logits, ix));
            at(kept_inputs, ix) = choose(tf, keeps, at(inputs, ix), at(kept_inputs, ix));
            at(kept_logits, ix) = choose(tf, keeps, capped, at(kept_logits, ix));
            at(kept_probs, ix) = choose(tf, keeps, at(probs, ix), at(kept_probs, ix));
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
            nb::object loss = reduce_sum(at(losses, ix));
            total = total.is_valid() ? total + loss : loss;
        }
    });
    nb::object grads = tape.attr("gradient")(total, list_of(sources));

    nb::list out_inputs, out_logits, out_probs, out_losses, out_transformed;
    for (Index ix = 0; ix < n; ++ix) {
        out_inputs.append(stop(at(kept_inputs, ix)));
        out_logits.append(stop(at(kept_logits, ix)));
        out_probs.append(stop(at(kept_probs, ix)));
        out_losses.append(stop(at(losses, ix)));
        out_transformed.append(stop(at(transformed, ix)));
    }
    if (p.prefixed) return nb::make_tuple(out_inputs, out_logits, out_probs, out_losses, out_transformed, grads);
    for (Index ix = 0; ix < n; ++ix) apply_gradient(tf, p, ix, getitem(grads, ix), getitem(ks, ix), getitem(sigma, ix));
    return nb::make_tuple(out_inputs, out_logits, out_probs, out_losses, out_transformed);
}

nb::object compiled_body(GraphPlan &p, StepArgs &a) {
    return step_graph(p, nb::none(), nb::none(), a.kept_inputs, a.kept_logits, a.kept_probs);
}

nb::object prefixed_body(GraphPlan &p, PrefixedArgs &a) {
    return step_graph(p, a.inputs, a.chained, a.kept_inputs, a.kept_logits, a.kept_probs);
}

// ---------------------------------------------------------------- applying gradients made in Python

struct DescendArgs {
    nb::object grads, ks, sigma;
};

nb::object descend_body(GraphPlan &p, DescendArgs &a) {
    nb::object tf = own("tf");
    TraceLock lock(!truthy(tf.attr("executing_eagerly")()));
    Index n = static_cast<Index>(p.variables.size());
    for (Index ix = 0; ix < n; ++ix)
        apply_gradient(tf, p, ix, getitem(a.grads, ix), getitem(a.ks, ix), getitem(a.sigma, ix));
    return nb::none();
}

}  // namespace

// ---------------------------------------------------------------- making the graphs

namespace {

GraphPlan graph_plan(const std::vector<KerasItem> &items) {
    GraphPlan p;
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

nb::object KerasRun::make_compiled_step(bool prefixed) {
    GraphPlan p = graph_plan(items);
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
    p.decide = branch("decide")
                   .body(decide_body, {{"improved", &DecideArgs::improved}, {"self_equal", &DecideArgs::self_equal}},
                         DecideState{link})
                   .build();
    nb::object body;
    if (prefixed) {
        using A = PrefixedArgs;
        body = branch("step")
                   .body(prefixed_body,
                         {{"inputs", &A::inputs},
                          {"chained", &A::chained},
                          {"kept_inputs", &A::kept_inputs},
                          {"kept_logits", &A::kept_logits},
                          {"kept_probs", &A::kept_probs}},
                         p)
                   .build();
    } else {
        using A = StepArgs;
        body = branch("step")
                   .body(compiled_body,
                         {{"kept_inputs", &A::kept_inputs},
                          {"kept_logits", &A::kept_logits},
                          {"kept_probs", &A::kept_probs}},
                         p)
                   .build();
    }
    return tf.attr("function")(body, "autograph"_a = false);
}

nb::object KerasRun::make_descend_step() {
    GraphPlan p = graph_plan(items);
    p.grad_mask = grad_mask;
    p.blur = all_ks.is_valid() ? own("blur") : nb::none();
    using A = DescendArgs;
    nb::object body =
        branch("descend").body(descend_body, {{"grads", &A::grads}, {"ks", &A::ks}, {"sigma", &A::sigma}}, p).build();
    return tf.attr("function")(body, "autograph"_a = false);
}

}  // namespace lumvex::vision::keras_synthesis
