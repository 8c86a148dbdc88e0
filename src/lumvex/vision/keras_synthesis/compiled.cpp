// lumvex.vision.keras_synthesis: the graphs of the compiled steps, and what a
// step does alike in Python and in a graph (the objectives, the gradient's
// application).
//
// The compiled step is one graph function of every item, traced once for the
// run (per structure of the items' inputs). It first applies the gradients the
// step before left (blurred by the kernel sizes the host read after it), then
// takes the step: every item, in item order, goes from its input through the
// compiled chain of its transforms and preprocessing and through the model to
// its probabilities and the comparison of its target probability with the kept
// one; where the keep test's other terms do not decide, a call back to the host
// (a tf.py_function, run only then, and for the items in item order) reads
// objective_weight for it (the run base's keep_after); the item stores what it
// keeps and evaluates its objectives. One gradient tape gives every item's
// gradient, which the graph gives back masked, for the next step to apply. An
// item's objectives see the other items' kept values without their gradients,
// and each item's loss is a target of its own, so each item gets the gradient
// of its own loss.
//
// The prefixed item step is one graph function of one item, called for each
// item after its Python callables: the rest of its chain, the model, the
// comparison, the call back where the keep test needs it, and the objectives;
// it gives the gradients with respect to its inputs, which the host carries
// back through the Python callables. The apply graph applies the gradients a
// step left when the next step is not a compiled one.
//
// The transforms of an item run after the random draws of the item before (their
// stateful operations: random numbers and the state of their generators), so that
// their draws reach the items in item order whatever runs first.
#include "keras_synthesis.hpp"

#include <mutex>
#include <tuple>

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

namespace {

// The keywords every objective is called with, in call order. Made once and kept
// for the life of the process (never released, so no destructor runs after the
// interpreter).
nb::handle objective_keywords() {
    static nb::handle names = nb::make_tuple("input", "all_inputs", "orig_input", "orig_logits", "all_logits", "logits",
                                             "target_mask", "alpha_mask", "alpha")
                                  .release();
    return names;
}

}  // namespace

nb::object call_objectives(nb::handle tf, const std::vector<nb::object> &objectives, nb::handle weight_column,
                           const std::vector<nb::object> &values, Index images) {
    constexpr size_t kKeywords = 9;
    PyObject *args[kKeywords];
    for (size_t k = 0; k < kKeywords; ++k) args[k] = values[k].ptr();
    nb::list results;
    for (const nb::object &objective : objectives)
        results.append(item_loss(
            objective, checked(PyObject_Vectorcall(objective.ptr(), args, 0, objective_keywords().ptr())), images));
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
            // A kernel size the host read inside a graph: blurred when above 1.
            Blurring state{grads, nb::borrow(ks)};
            nb::object on = branch("blurred").body(blurred_branch, {}, state).build();
            nb::object off = branch("unblurred").body(unblurred_branch, {}, state).build();
            grads = tf.attr("cond")(compare(ks, nb::int_(1), Py_GT), on, off);
        } else if (ks.is_valid()) {
            grads = own("blur")(grads, "ks"_a = ks, "sigma"_a = base::blur_sigma(ks));
        }
    }
    // None leaves the item where it is: the optimiser skips a variable without a gradient.
    nb::object zip = import("builtins").attr("zip");
    optimiser.attr("apply_gradients")(zip(list_of({grads}), list_of({variable})));
}

namespace {

// ---------------------------------------------------------------- the call back to the host

// What the call back reads with: the caller's configuration, the run type's
// group, and where what a read raised waits for the host.
struct Deciding {
    nb::object config;
    bool prototype = false;
    nb::list errors;
};

struct DecideArgs {
    nb::object step, always, improved;
};

// An item's keep test from its always_update and its comparison, reading
// objective_weight where those do not decide. What the read raises is kept for
// the host, which raises it again when the graph has failed.
nb::object decide_body(Deciding &s, DecideArgs &a) {
    try {
        base::RunKind kind;
        kind.prototype = s.prototype;
        bool keep = base::keep_after(base::RunConfig(s.config), kind, to_ssize(host(a.step)), truthy(host(a.always)),
                                     [&] { return truthy(host(a.improved)); });
        return nb::bool_(keep);
    } catch (nb::python_error &e) {
        s.errors.append(e.value());
        raise(PyExc_RuntimeError, "a configuration field read for a compiled step failed");
    }
}

// The branches of an item's keep test: passed by the terms the graph knows, or
// the call back.
struct KeepTest {
    nb::object decide, step, always, improved;
};

nb::object called_back_branch(KeepTest &s, NoArgs &) {
    nb::object tf = own("tf");
    nb::object keep = tf.attr("py_function")(s.decide, list_of({s.step, s.always, s.improved}), tf.attr("bool"));
    keep.attr("set_shape")(nb::tuple());
    return keep;
}

nb::object passed_branch(KeepTest &, NoArgs &) { return own("tf").attr("constant")(true); }

// Whether an item keeps its step: always_update (`always`), step 1, a run type
// other than "prototype" and the comparison decide in the graph; otherwise the
// call back, once the call backs of the items before (`order`) are done.
nb::object keeps(nb::handle tf, nb::handle decide, bool prototype, nb::handle step, nb::handle always,
                 nb::handle improved, nb::object &order) {
    nb::object known = prototype ? tf.attr("logical_or")(always, tf.attr("equal")(step, 1)) : tf.attr("constant")(true);
    KeepTest test{nb::borrow(decide), nb::borrow(step), nb::borrow(always), nb::borrow(improved)};
    nb::object on = branch("passed").body(passed_branch, {}, test).build();
    nb::object off = branch("called_back").body(called_back_branch, {}, test).build();
    nb::list after;
    if (order.is_valid()) after.append(order);
    order = with_context(tf.attr("control_dependencies")(after),
                         [&](nb::handle) { return tf.attr("cond")(tf.attr("logical_or")(known, improved), on, off); });
    return order;
}

// ---------------------------------------------------------------- the gradients a step left

// The branch that applies one item's gradient.
struct Applying {
    nb::object optimiser, variable, grads, ks;
};

nb::object applied_branch(Applying &s, NoArgs &) {
    nb::object tf = own("tf");
    apply_gradient(tf, s.optimiser, s.variable, s.grads, nb::none(), s.ks);
    return tf.attr("constant")(nb::int_(0));
}

nb::object skipped_branch(Applying &, NoArgs &) { return own("tf").attr("constant")(nb::int_(0)); }

// The gradients a step left (masked already): each item's, or each item's that
// it has (`has`: None for every item), blurred by its kernel size (`ks`: None
// for a run without the blur schedule) and applied by its optimiser; then, when
// the run probes, the learning rate each probe chose after it (`rates`).
void apply_left(nb::handle tf, const std::vector<nb::object> &variables, const std::vector<nb::object> &optimisers,
                nb::handle grads, nb::handle has, nb::handle ks, nb::handle rates) {
    Index n = static_cast<Index>(variables.size());
    for (Index ix = 0; ix < n; ++ix) {
        size_t k = static_cast<size_t>(ix);
        Applying state{optimisers[k], variables[k], getitem(grads, ix), ks.is_none() ? nb::object() : getitem(ks, ix)};
        if (has.is_none()) {
            NoArgs none;
            applied_branch(state, none);
            continue;
        }
        nb::object on = branch("applied").body(applied_branch, {}, state).build();
        nb::object off = branch("skipped").body(skipped_branch, {}, state).build();
        tf.attr("cond")(getitem(has, ix), on, off);
    }
    if (!rates.is_none())
        for (Index ix = 0; ix < n; ++ix)
            optimisers[static_cast<size_t>(ix)].attr("learning_rate").attr("assign")(getitem(rates, ix));
}

// The branch of the compiled step that applies what the step before left, for
// every item.
struct ApplyingAll {
    std::vector<nb::object> variables, optimisers;
    nb::object grads, ks, rates;
};

nb::object applied_all_branch(ApplyingAll &s, NoArgs &) {
    nb::object tf = own("tf");
    apply_left(tf, s.variables, s.optimisers, s.grads, nb::none(), s.ks, s.rates);
    return tf.attr("constant")(nb::int_(0));
}

nb::object nothing_branch(ApplyingAll &, NoArgs &) { return own("tf").attr("constant")(nb::int_(0)); }

// ---------------------------------------------------------------- pieces of a step

// The elements of a sequence the graph function was given, `n` of them.
std::vector<nb::object> elements(nb::handle sequence, Index n) {
    std::vector<nb::object> out;
    for (Index k = 0; k < n; ++k) out.push_back(getitem(sequence, k));
    return out;
}

// The branches that choose between a step's value and the kept one.
struct Choice {
    nb::object value;
};

nb::object chosen_branch(Choice &s, NoArgs &) { return s.value; }

// `fresh` where `keep` holds, else `kept`. Values of one shape are chosen
// element by element; values whose shapes may differ by a tf.cond.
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

// One item's step from its transformed input `x` to its probabilities, its
// logits capped where `clamp` holds, and the comparison of its target
// probability with the kept one (and with itself: false only for NaN).
struct Scored {
    nb::object probs, capped, improved, self_equal;
};

Scored scored(nb::handle tf, nb::handle model, nb::handle x, nb::handle step_axes, nb::handle clamp,
              nb::handle start_logits, nb::handle target_row, nb::handle kept_probs) {
    nb::object logits = model(x);
    check_item_scores(logits);
    // A spatial map: its best place.
    if (length(logits.attr("shape")) == 4) logits = tf.attr("math").attr("reduce_max")(logits, "axis"_a = step_axes);
    nb::object reduce_sum = tf.attr("reduce_sum");
    Scored out;
    out.probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);
    out.capped = tf.attr("where")(clamp, tf.attr("minimum")(logits, start_logits), logits);
    nb::object mass = reduce_sum(out.probs * target_row);
    out.improved = compare(mass, reduce_sum(kept_probs * target_row), Py_GE);
    out.self_equal = compare(mass, mass, Py_GE);
    return out;
}

// ---------------------------------------------------------------- the compiled step

// What the compiled step works on: per item (in item order) its variable,
// optimiser, target-mask row, starting logits, preprocessed and raw colour
// channels; the compiled chain, the objectives and what they are called with,
// the model and the axes of its spatial output, the call back, the structure
// of the items' inputs and whether the run is a prototype run.
struct ItemValues {
    std::vector<nb::object> variables, optimisers, target_rows, start_logits, start_inputs, colours;
};
struct GraphPlan {
    ItemValues items;
    std::vector<nb::object> chain, objectives;
    nb::object model, weight_column, alpha_mask, alpha_slice, step_axes, decide;
    Structure structure;
    bool prototype = false;
};

// The rows of `stack` as one batch: (n, 1, ...) to (n, ...), as the items'
// rows joined along the batch axis.
nb::object joined_stack(nb::handle tf, nb::handle stack) {
    nb::object rows = tf.attr("shape")(stack);
    nb::list shape;
    shape.append(nb::int_(-1));
    nb::object tail = getitem(rows, nb::slice(nb::int_(2), nb::none(), nb::none()));
    return tf.attr("reshape")(stack, tf.attr("concat")(list_of({tf.attr("constant")(shape), tail}), "axis"_a = 0));
}

// `values` stacked, without their gradients.
nb::object stacked(nb::handle tf, const std::vector<nb::object> &values) {
    nb::list rows;
    for (const nb::object &value : values) rows.append(tf.attr("stop_gradient")(value));
    return tf.attr("stack")(rows);
}

// The items' transformed inputs, stacked, or a list when their shapes differ
// (a transform that changes an item's size).
nb::object stacked_or_listed(nb::handle tf, const std::vector<nb::object> &transformed) {
    bool same_shapes = true;
    for (const nb::object &x : transformed)
        same_shapes = same_shapes && truthy(x.attr("shape").attr("is_fully_defined")()) &&
                      compare_bool(x.attr("shape"), transformed[0].attr("shape"), Py_EQ);
    if (same_shapes) return stacked(tf, transformed);
    nb::list rows;
    for (const nb::object &x : transformed) rows.append(tf.attr("stop_gradient")(x));
    return std::move(rows);
}

nb::object step_body(GraphPlan &p, StepIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!truthy(tf.attr("executing_eagerly")()));
    const ItemValues &v = p.items;
    Index n = static_cast<Index>(v.variables.size());
    auto at = [](const std::vector<nb::object> &values, Index ix) -> const nb::object & {
        return values[static_cast<size_t>(ix)];
    };
    ApplyingAll before{v.variables, v.optimisers, a.grads, a.ks, a.rates};
    tf.attr("cond")(a.apply, branch("apply").body(applied_all_branch, {}, before).build(),
                    branch("nothing").body(nothing_branch, {}, before).build());

    nb::object unstack = tf.attr("unstack");
    std::vector<nb::object> kept_inputs = elements(unstack(a.kept_inputs), n),
                            kept_logits = elements(unstack(a.kept_logits), n),
                            kept_probs = elements(unstack(a.kept_probs), n);
    std::vector<nb::object> inputs, transformed, losses, stopped_inputs, stopped_logits;
    nb::list targets, improved, self_equal, kept;
    nb::object stop = tf.attr("stop_gradient"), concat = tf.attr("concat"), reduce_sum = tf.attr("reduce_sum");
    nb::object tape;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        nb::object token = tf.attr("constant")(nb::int_(0), "dtype"_a = tf.attr("int32"));
        nb::object order;  // the last item's keep test
        for (Index ix = 0; ix < n; ++ix) {
            size_t k = static_cast<size_t>(ix);
            nb::object variable = at(v.variables, ix);
            tape.attr("watch")(variable);
            inputs.push_back(p.structure.alpha_only
                                 ? concat(list_of({at(v.colours, ix), variable}), "axis"_a = p.structure.axis)
                                 : tf.attr("identity")(variable));
            // The item's transforms, after the draws of the item before.
            transformed.push_back(in_item_order(tf, p.chain, inputs.back(), token));
            Scored step = scored(tf, p.model, transformed.back(), p.step_axes, getitem(a.clamp, ix),
                                 at(v.start_logits, ix), at(v.target_rows, ix), at(kept_probs, ix));
            improved.append(step.improved);
            self_equal.append(step.self_equal);
            nb::object keep = keeps(tf, p.decide, p.prototype, a.step, getitem(a.always, ix), step.improved, order);
            kept.append(keep);
            kept_inputs[k] = choose(tf, keep, inputs.back(), kept_inputs[k]);
            kept_logits[k] = choose(tf, keep, step.capped, kept_logits[k]);
            kept_probs[k] = choose(tf, keep, step.probs, kept_probs[k]);
            // The objectives, seeing the other items' kept values without their gradients: those of the
            // items before as this step left them (stopped once each), those after as the step before did.
            nb::list all_inputs, all_logits;
            for (Index j = 0; j < n; ++j) {
                all_inputs.append(j < ix ? at(stopped_inputs, j) : at(kept_inputs, j));
                all_logits.append(j < ix ? at(stopped_logits, j) : at(kept_logits, j));
            }
            stopped_inputs.push_back(stop(kept_inputs[k]));
            stopped_logits.push_back(stop(kept_logits[k]));
            nb::object input_a = inputs.back();
            losses.push_back(call_objectives(tf, p.objectives, p.weight_column,
                                             {input_a, concat(all_inputs, "axis"_a = 0), at(v.start_inputs, ix),
                                              at(v.start_logits, ix), concat(all_logits, "axis"_a = 0), step.capped,
                                              at(v.target_rows, ix), p.alpha_mask, getitem(input_a, p.alpha_slice)},
                                             n));
            targets.append(reduce_sum(losses.back()));
        }
    });
    // Each item's loss a target of its own: an item's backward pass waits for its own step only.
    nb::object grads = tape.attr("gradient")(targets, list_of(v.variables));
    // An item whose loss does not reach it has no gradient: zeros, not applied.
    nb::list left, has;
    for (Index ix = 0; ix < n; ++ix) {
        nb::object g = getitem(grads, ix);
        has.append(tf.attr("constant")(!g.is_none()));
        if (g.is_none())
            g = tf.attr("zeros_like")(at(v.variables, ix));
        else if (!a.mask.is_none())
            g = tf.attr("convert_to_tensor")(g) * a.mask;
        left.append(g);
    }

    nb::object stack = tf.attr("stack");
    return StepOut{stacked(tf, kept_inputs),
                   stacked(tf, kept_logits),
                   stacked(tf, kept_probs),
                   stacked(tf, losses),
                   stacked_or_listed(tf, transformed),
                   stack(list_of({stack(improved), stack(self_equal), stack(kept), stack(has)})),
                   stack(left)}
        .tuple();
}

// ---------------------------------------------------------------- a prefixed item's step

// What a prefixed item's step works on: the compiled part of the chain, the
// objectives and what they are called with, the model and the axes of its
// spatial output, the call back, whether the run keeps only steps that are no
// worse, and the number of items.
struct ItemPlan {
    std::vector<nb::object> chain, objectives;
    nb::object model, weight_column, alpha_mask, alpha_slice, step_axes, decide;
    bool prototype = false;
    Index items = 0;
};

// `stack` with row `index` replaced by `row` (the other rows without their gradients).
nb::object with_row(nb::handle tf, nb::handle stack, nb::handle index, nb::handle row, Index n) {
    Index rank = length(stack.attr("shape"));
    nb::list shape;
    shape.append(nb::int_(n));
    for (Index k = 1; k < rank; ++k) shape.append(nb::int_(1));
    nb::object chosen = tf.attr("reshape")(tf.attr("equal")(tf.attr("range")(n), index), shape);
    return tf.attr("where")(chosen, tf.attr("expand_dims")(row, 0), tf.attr("stop_gradient")(stack));
}

nb::object item_body(ItemPlan &p, ItemIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!truthy(tf.attr("executing_eagerly")()));
    nb::object stop = tf.attr("stop_gradient");
    nb::object tape, x, losses, loss, inputs, logits, probs, improved, self_equal, keep;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(a.input);
        tape.attr("watch")(a.chained);
        x = a.chained;
        for (const nb::object &callable : p.chain) x = callable(x);
        Scored step = scored(tf, p.model, x, p.step_axes, a.clamp, a.start_logits, a.target_row,
                             tf.attr("gather")(a.kept_probs, a.index));
        improved = step.improved;
        self_equal = step.self_equal;
        // The call back only when the keep test comes to objective_weight.
        nb::object order;
        keep = keeps(tf, p.decide, p.prototype, a.step, a.always, improved, order);

        nb::object own_input = choose(tf, keep, a.input, tf.attr("gather")(a.kept_inputs, a.index));
        nb::object own_logits = choose(tf, keep, step.capped, tf.attr("gather")(a.kept_logits, a.index));
        nb::object own_probs = choose(tf, keep, step.probs, tf.attr("gather")(a.kept_probs, a.index));
        inputs = with_row(tf, a.kept_inputs, a.index, own_input, p.items);
        logits = with_row(tf, a.kept_logits, a.index, own_logits, p.items);
        probs = with_row(tf, a.kept_probs, a.index, own_probs, p.items);
        losses =
            call_objectives(tf, p.objectives, p.weight_column,
                            {a.input, joined_stack(tf, inputs), a.start_input, a.start_logits, joined_stack(tf, logits),
                             step.capped, a.target_row, p.alpha_mask, getitem(a.input, p.alpha_slice)},
                            p.items);
        loss = tf.attr("reduce_sum")(losses);
    });
    nb::object grads = tape.attr("gradient")(loss, list_of({a.input, a.chained}));
    return ItemOut{
        getitem(grads, 0), getitem(grads, 1), stop(inputs), stop(logits),
        stop(probs),       stop(losses),      stop(x),      tf.attr("stack")(list_of({improved, self_equal, keep}))}
        .tuple();
}

// ---------------------------------------------------------------- the apply graph

struct ApplyPlan {
    std::vector<nb::object> variables, optimisers;
};

nb::object apply_body(ApplyPlan &p, ApplyIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!truthy(tf.attr("executing_eagerly")()));
    apply_left(tf, p.variables, p.optimisers, a.grads, a.has, a.ks, a.rates);
    return tf.attr("constant")(nb::int_(0));
}

// ---------------------------------------------------------------- parameters

template <class A>
nb::tuple values_of(const Params<A> &params, const A &a) {
    nb::list values;
    for (const Parameter<A> &p : params) values.append(a.*(p.member.object));
    return nb::tuple(values);
}

const Params<StepIn> &step_params() {
    using A = StepIn;
    static const Params<A> params{{"kept_inputs", &A::kept_inputs},
                                  {"kept_logits", &A::kept_logits},
                                  {"kept_probs", &A::kept_probs},
                                  {"clamp", &A::clamp},
                                  {"always", &A::always},
                                  {"step", &A::step},
                                  {"mask", &A::mask},
                                  {"grads", &A::grads},
                                  {"apply", &A::apply},
                                  {"ks", &A::ks},
                                  {"rates", &A::rates}};
    return params;
}

const Params<ItemIn> &item_params() {
    using A = ItemIn;
    static const Params<A> params{{"input", &A::input},
                                  {"chained", &A::chained},
                                  {"kept_inputs", &A::kept_inputs},
                                  {"kept_logits", &A::kept_logits},
                                  {"kept_probs", &A::kept_probs},
                                  {"index", &A::index},
                                  {"target_row", &A::target_row},
                                  {"start_logits", &A::start_logits},
                                  {"start_input", &A::start_input},
                                  {"clamp", &A::clamp},
                                  {"always", &A::always},
                                  {"step", &A::step}};
    return params;
}

const Params<ApplyIn> &apply_params() {
    using A = ApplyIn;
    static const Params<A> params{{"grads", &A::grads}, {"has", &A::has}, {"ks", &A::ks}, {"rates", &A::rates}};
    return params;
}

}  // namespace

nb::tuple StepIn::values() const { return values_of(step_params(), *this); }
nb::tuple ItemIn::values() const { return values_of(item_params(), *this); }
nb::tuple ApplyIn::values() const { return values_of(apply_params(), *this); }

nb::object StepOut::tuple() const {
    return nb::make_tuple(kept_inputs, kept_logits, kept_probs, losses, transformed, flags, grads);
}
StepOut StepOut::of(nb::handle out) {
    return {getitem(out, 0), getitem(out, 1), getitem(out, 2), getitem(out, 3),
            getitem(out, 4), getitem(out, 5), getitem(out, 6)};
}

nb::object ItemOut::tuple() const {
    return nb::make_tuple(grad_input, grad_chained, kept_inputs, kept_logits, kept_probs, losses, transformed, flags);
}
ItemOut ItemOut::of(nb::handle out) {
    return {getitem(out, 0), getitem(out, 1), getitem(out, 2), getitem(out, 3),
            getitem(out, 4), getitem(out, 5), getitem(out, 6), getitem(out, 7)};
}

// ---------------------------------------------------------------- making and calling the graphs

// The call back of the run's graphs.
nb::object KerasRun::deciding() {
    using A = DecideArgs;
    Deciding state{config.object(), kind.prototype, host_errors};
    return branch("decide")
        .body(decide_body, {{"step", &A::step}, {"always", &A::always}, {"improved", &A::improved}}, state)
        .build();
}

// A graph called with `args`: through the concrete function it traced for the
// first call (a prefixed item's step, whose inputs may change shape with the
// caller's Python callables, through the graph function itself), unless every
// graph function runs eagerly. When a call back's read failed, its error is
// raised in place of the graph's.
nb::object KerasRun::call_graph(StepGraph &g, nb::handle args) {
    nb::tuple values = nb::borrow<nb::tuple>(args);
    try {
        if (g.polymorphic || truthy(tf.attr("config").attr("functions_run_eagerly")())) return g.graph(*values);
        if (!g.traced.is_valid()) g.traced = g.graph.attr("get_concrete_function")(*values);
        return g.traced(*values);
    } catch (nb::python_error &) {
        if (length(host_errors) == 0) throw;
        nb::object raised = getitem(host_errors, 0);
        host_errors.attr("clear")();
        raise_instance(raised);
    }
}

void KerasRun::make_step_graph(const Structure &structure) {
    GraphPlan p;
    for (const KerasItem &it : items) {
        p.items.variables.push_back(it.input);
        p.items.optimisers.push_back(it.optimiser);
        p.items.target_rows.push_back(it.target_row);
        p.items.start_logits.push_back(it.start_logits);
        p.items.start_inputs.push_back(it.start_input);
        p.items.colours.push_back(it.colours);
    }
    p.chain = plan.chain;
    p.objectives = objective_list;
    p.model = a.model;
    p.weight_column = weight_column;
    p.alpha_mask = a.alpha_mask;
    p.alpha_slice = a.alpha_slice;
    p.step_axes = step_axes;
    p.decide = deciding();
    p.structure = structure;
    p.prototype = kind.prototype;
    nb::object body = branch("step").body(step_body, step_params(), p).build();
    step_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), structure};
}

void KerasRun::make_item_graph(const Structure &structure) {
    ItemPlan p;
    p.chain.assign(plan.chain.begin() + plan.in_python, plan.chain.end());
    p.objectives = objective_list;
    p.model = a.model;
    p.weight_column = weight_column;
    p.alpha_mask = a.alpha_mask;
    p.alpha_slice = a.alpha_slice;
    p.step_axes = step_axes;
    p.decide = deciding();
    p.prototype = kind.prototype;
    p.items = count();
    nb::object body = branch("item_step").body(item_body, item_params(), p).build();
    item_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), structure, true};
}

void KerasRun::make_apply_graph() {
    ApplyPlan p;
    for (const KerasItem &it : items) {
        p.variables.push_back(it.input);
        p.optimisers.push_back(it.optimiser);
    }
    nb::object body = branch("apply").body(apply_body, apply_params(), p).build();
    apply_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), Structure()};
}

}  // namespace lumvex::vision::keras_synthesis
