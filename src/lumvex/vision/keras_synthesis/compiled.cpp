// lumvex.vision.keras_synthesis: the graphs of the compiled steps.
//
// The item graph is one item's step as one graph function, traced once for the
// run (per shape of its inputs) and called for every item: from the item's
// input through the compiled part of its chain, the model and the comparison
// of its target probability with the kept one; where the keep test's other
// terms do not decide, a call back to the host (a tf.py_function, run only
// then) reads objective_weight for it (the run base's keep_after); then what
// the item keeps, its objectives (which see the other items' kept values
// without their gradients) and its gradients with respect to its inputs.
//
// The step graph is the step of every item: it first applies what the step
// before left (blurred by the kernel sizes the host read after it), then calls
// the item graph for each item in item order, each call once the one before
// is done, so that the items' random draws and call backs come in item order.
// A prefixed step calls the item graph from the host, after the item's Python
// callables. The apply graph applies what a step left when the next step is
// not a step graph.
#include "keras_synthesis.hpp"

namespace lumvex::vision::keras_synthesis {

namespace {

bool eager(nb::handle tf) { return truthy(tf.attr("executing_eagerly")()); }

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

// Whether an item keeps its step. The first four terms of the run base's
// keep_after are decided here, in the graph: always_update (`always`), step 1,
// a run type other than "prototype" (no test at all then) and the comparison;
// where none of them holds, the call back asks keep_after itself, which reads
// objective_weight.
nb::object keeps(nb::handle tf, nb::handle decide, bool prototype, nb::handle step, nb::handle always,
                 nb::handle improved) {
    if (!prototype) return tf.attr("constant")(true);
    nb::object known = tf.attr("logical_or")(always, tf.attr("equal")(step, 1));
    KeepTest test{nb::borrow(decide), nb::borrow(step), nb::borrow(always), nb::borrow(improved)};
    nb::object on = branch("passed").body(passed_branch, {}, test).build();
    nb::object off = branch("called_back").body(called_back_branch, {}, test).build();
    return tf.attr("cond")(tf.attr("logical_or")(known, improved), on, off);
}

// ---------------------------------------------------------------- pieces of an item's step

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

// `stack` with row `index` replaced by `row` (the other rows without their gradients).
nb::object with_row(nb::handle tf, nb::handle stack, nb::handle index, nb::handle row, Index n) {
    Index rank = length(stack.attr("shape"));
    nb::list shape;
    shape.append(nb::int_(n));
    for (Index k = 1; k < rank; ++k) shape.append(nb::int_(1));
    nb::object chosen = tf.attr("reshape")(tf.attr("equal")(tf.attr("range")(n), index), shape);
    return tf.attr("where")(chosen, tf.attr("expand_dims")(row, 0), tf.attr("stop_gradient")(stack));
}

// The rows of `stack` as one batch: (n, 1, ...) to (n, ...), as the items'
// rows joined along the batch axis.
nb::object joined_stack(nb::handle tf, nb::handle stack) {
    nb::object rows = tf.attr("shape")(stack);
    nb::list head;
    head.append(nb::int_(-1));
    nb::object tail = getitem(rows, nb::slice(nb::int_(2), nb::none(), nb::none()));
    return tf.attr("reshape")(stack, tf.attr("concat")(list_of({tf.attr("constant")(head), tail}), "axis"_a = 0));
}

// ---------------------------------------------------------------- the item graph

// What the item graph works on: the compiled part of the chain, the
// objectives and what they are called with, the model and the axes of its
// spatial output, the call back, whether the run keeps only steps that are no
// worse, and the number of items.
struct ItemPlan {
    std::vector<nb::object> chain, objectives;
    nb::object model, weight_column, alpha_mask, alpha_slice, step_axes, decide;
    bool prototype = false;
    Index items = 0;
};

nb::object item_body(ItemPlan &p, ItemIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!eager(tf));
    nb::object stop = tf.attr("stop_gradient"), reduce_sum = tf.attr("reduce_sum"), gather = tf.attr("gather");
    nb::object tape, x, losses, loss, inputs, logits, probs, flags;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(a.input);
        tape.attr("watch")(a.chained);
        x = a.chained;
        for (const nb::object &callable : p.chain) x = callable(x);
        nb::object scores = item_scores(tf, p.model, x, p.step_axes);
        nb::object step_probs = tf.attr("nn").attr("softmax")(scores, "axis"_a = -1);
        nb::object capped = tf.attr("where")(a.clamp, tf.attr("minimum")(scores, a.start_logits), scores);
        nb::object mass = reduce_sum(step_probs * a.target_row);
        nb::object improved = compare(mass, reduce_sum(gather(a.kept_probs, a.index) * a.target_row), Py_GE);
        nb::object self_equal = compare(mass, mass, Py_GE);
        nb::object keep = keeps(tf, p.decide, p.prototype, a.step, a.always, improved);
        flags = tf.attr("stack")(list_of({improved, self_equal, keep}));

        // What the items keep, this item's row the step's where it keeps it.
        inputs =
            with_row(tf, a.kept_inputs, a.index, choose(tf, keep, a.input, gather(a.kept_inputs, a.index)), p.items);
        logits =
            with_row(tf, a.kept_logits, a.index, choose(tf, keep, capped, gather(a.kept_logits, a.index)), p.items);
        probs =
            with_row(tf, a.kept_probs, a.index, choose(tf, keep, step_probs, gather(a.kept_probs, a.index)), p.items);
        Keywords k;
        k.input = a.input;
        k.all_inputs = joined_stack(tf, inputs);
        k.orig_input = a.start_input;
        k.orig_logits = a.start_logits;
        k.all_logits = joined_stack(tf, logits);
        k.logits = capped;
        k.target_mask = a.target_row;
        k.alpha_mask = p.alpha_mask;
        k.alpha = getitem(a.input, p.alpha_slice);
        losses = call_objectives(tf, p.objectives, p.weight_column, k, p.items);
        loss = reduce_sum(losses);
    });
    nb::object grads = tape.attr("gradient")(loss, list_of({a.input, a.chained}));
    ItemOut out;
    out.grad_input = getitem(grads, 0);
    out.grad_chained = getitem(grads, 1);
    out.kept_inputs = stop(inputs);
    out.kept_logits = stop(logits);
    out.kept_probs = stop(probs);
    out.losses = stop(losses);
    out.transformed = stop(x);
    out.flags = flags;
    return out.tuple();
}

// ---------------------------------------------------------------- applying what a step left

// An item as the step and apply graphs hold it: its variable, optimiser and
// fixed rows.
struct GraphItem {
    nb::object variable, optimiser, target_row, start_logits, start_input, colours;
};

std::vector<GraphItem> graph_items(const std::vector<KerasItem> &items) {
    std::vector<GraphItem> out;
    for (const KerasItem &it : items)
        out.push_back(GraphItem{it.input, it.optimiser, it.target_row, it.start_logits, it.start_input, it.colours});
    return out;
}

// What a step left (ApplyIn: every item's gradient, with its mask and kernel
// size), applied item by item; then, when the run probes, the learning rates
// the probes chose after it.
void apply_left(nb::handle tf, const std::vector<GraphItem> &items, const ApplyIn &left) {
    for (size_t k = 0; k < items.size(); ++k) {
        Index ix = static_cast<Index>(k);
        apply_gradient(tf, items[k].optimiser, items[k].variable, getitem(left.grads, ix),
                       left.masks.is_none() ? nb::none() : getitem(left.masks, ix),
                       left.ks.is_none() ? nb::object() : getitem(left.ks, ix));
    }
    if (!left.rates.is_none())
        for (size_t k = 0; k < items.size(); ++k)
            items[k].optimiser.attr("learning_rate").attr("assign")(getitem(left.rates, static_cast<Index>(k)));
}

// The branches of the step graph's application: what was left, or nothing.
struct Applying {
    std::vector<GraphItem> items;
    ApplyIn left;
};

nb::object applied_branch(Applying &s, NoArgs &) {
    nb::object tf = own("tf");
    apply_left(tf, s.items, s.left);
    return tf.attr("constant")(nb::int_(0));
}

nb::object nothing_branch(Applying &, NoArgs &) { return own("tf").attr("constant")(nb::int_(0)); }

// ---------------------------------------------------------------- the step graph

// What the step graph works on: the items, the item graph, and the structure
// of the items' inputs.
struct StepGraphPlan {
    std::vector<GraphItem> items;
    nb::object item_graph;
    Structure structure;
};

// `values` stacked; or, when their shapes differ (a transform that changes an
// item's size), listed.
nb::object stacked_or_listed(nb::handle tf, const std::vector<nb::object> &values) {
    bool same_shapes = true;
    for (const nb::object &x : values)
        same_shapes = same_shapes && truthy(x.attr("shape").attr("is_fully_defined")()) &&
                      compare_bool(x.attr("shape"), values[0].attr("shape"), Py_EQ);
    if (same_shapes) return tf.attr("stack")(list_of(values));
    return list_of(values);
}

nb::object step_body(StepGraphPlan &p, StepIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!eager(tf));
    Index n = static_cast<Index>(p.items.size());
    nb::object identity = tf.attr("identity"), constant = tf.attr("constant");
    // What the step before left, applied before any item reads its variable.
    Applying before{p.items, ApplyIn{a.grads, a.masks, a.ks, a.rates}};
    nb::object token = tf.attr("cond")(a.apply, branch("apply").body(applied_branch, {}, before).build(),
                                       branch("nothing").body(nothing_branch, {}, before).build());
    nb::object inputs = a.kept_inputs, logits = a.kept_logits, probs = a.kept_probs;
    std::vector<nb::object> losses, transformed, flags, grads;
    for (Index ix = 0; ix < n; ++ix) {
        const GraphItem &item = p.items[static_cast<size_t>(ix)];
        nb::object joining, input_a;
        ItemOut out;
        // Each item's step once the one before is done.
        with_context_void(tf.attr("control_dependencies")(list_of({token})), [&](nb::handle) {
            if (p.structure.alpha_only) {
                joining = tf.attr("GradientTape")();
                with_context_void(joining, [&](nb::handle) {
                    joining.attr("watch")(item.variable);
                    input_a = tf.attr("concat")(list_of({item.colours, item.variable}), "axis"_a = p.structure.axis);
                });
            } else {
                input_a = identity(item.variable);
            }
            ItemIn in;
            in.input = input_a;
            in.chained = identity(input_a);
            in.kept_inputs = inputs;
            in.kept_logits = logits;
            in.kept_probs = probs;
            in.index = constant(nb::int_(ix), "dtype"_a = tf.attr("int32"));
            in.target_row = item.target_row;
            in.start_logits = item.start_logits;
            in.start_input = item.start_input;
            in.clamp = getitem(a.clamp, ix);
            in.always = getitem(a.always, ix);
            in.step = a.step;
            out = ItemOut::of(p.item_graph(*in.values()));
        });
        token = out.flags;
        inputs = out.kept_inputs;
        logits = out.kept_logits;
        probs = out.kept_probs;
        losses.push_back(out.losses);
        transformed.push_back(out.transformed);
        // The item's gradient: from its input and its chain's, through the join when only alpha is optimised.
        nb::object g = out.grad_input.is_none()     ? out.grad_chained
                       : out.grad_chained.is_none() ? out.grad_input
                                                    : nb::object(out.grad_input + out.grad_chained);
        if (!g.is_none() && joining.is_valid())
            g = joining.attr("gradient")(input_a, item.variable, "output_gradients"_a = g);
        flags.push_back(
            tf.attr("concat")(list_of({out.flags, constant(list_of({nb::bool_(!g.is_none())}))}), "axis"_a = 0));
        grads.push_back(g.is_none() ? tf.attr("zeros_like")(item.variable) : tf.attr("convert_to_tensor")(g));
    }
    nb::object stack = tf.attr("stack");
    StepOut out;
    out.kept_inputs = inputs;
    out.kept_logits = logits;
    out.kept_probs = probs;
    out.losses = stack(list_of(losses));
    out.transformed = stacked_or_listed(tf, transformed);
    out.flags = stack(list_of(flags), "axis"_a = 1);
    out.grads = stack(list_of(grads));
    return out.tuple();
}

// ---------------------------------------------------------------- the apply graph

struct ApplyPlan {
    std::vector<GraphItem> items;
};

nb::object apply_body(ApplyPlan &p, ApplyIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!eager(tf));
    apply_left(tf, p.items, a);
    return tf.attr("constant")(nb::int_(0));
}

// ---------------------------------------------------------------- arguments and results

// The members of a graph's arguments or results in the order the graph takes
// or gives them: the one place that order is written.
template <class S>
const Params<S> &members();

template <>
const Params<ApplyIn> &members() {
    using S = ApplyIn;
    static const Params<S> m{{"grads", &S::grads}, {"masks", &S::masks}, {"ks", &S::ks}, {"rates", &S::rates}};
    return m;
}

template <>
const Params<ItemIn> &members() {
    using S = ItemIn;
    static const Params<S> m{{"input", &S::input},
                             {"chained", &S::chained},
                             {"kept_inputs", &S::kept_inputs},
                             {"kept_logits", &S::kept_logits},
                             {"kept_probs", &S::kept_probs},
                             {"index", &S::index},
                             {"target_row", &S::target_row},
                             {"start_logits", &S::start_logits},
                             {"start_input", &S::start_input},
                             {"clamp", &S::clamp},
                             {"always", &S::always},
                             {"step", &S::step}};
    return m;
}

template <>
const Params<ItemOut> &members() {
    using S = ItemOut;
    static const Params<S> m{{"grad_input", &S::grad_input},   {"grad_chained", &S::grad_chained},
                             {"kept_inputs", &S::kept_inputs}, {"kept_logits", &S::kept_logits},
                             {"kept_probs", &S::kept_probs},   {"losses", &S::losses},
                             {"transformed", &S::transformed}, {"flags", &S::flags}};
    return m;
}

template <>
const Params<StepIn> &members() {
    using S = StepIn;
    static const Params<S> m{{"kept_inputs", &S::kept_inputs},
                             {"kept_logits", &S::kept_logits},
                             {"kept_probs", &S::kept_probs},
                             {"clamp", &S::clamp},
                             {"always", &S::always},
                             {"step", &S::step},
                             {"apply", &S::apply},
                             {"grads", &S::grads},
                             {"masks", &S::masks},
                             {"ks", &S::ks},
                             {"rates", &S::rates}};
    return m;
}

template <>
const Params<StepOut> &members() {
    using S = StepOut;
    static const Params<S> m{{"kept_inputs", &S::kept_inputs},
                             {"kept_logits", &S::kept_logits},
                             {"kept_probs", &S::kept_probs},
                             {"losses", &S::losses},
                             {"transformed", &S::transformed},
                             {"flags", &S::flags},
                             {"grads", &S::grads}};
    return m;
}

// The struct's members as a tuple, in its order.
template <class S>
nb::tuple to_tuple(const S &s) {
    nb::list values;
    for (const Parameter<S> &p : members<S>()) values.append(s.*(p.member.object));
    return nb::tuple(values);
}

// A struct from a graph's tuple of results, in its order.
template <class S>
S from_tuple(nb::handle values) {
    S s;
    Index k = 0;
    for (const Parameter<S> &p : members<S>()) s.*(p.member.object) = getitem(values, k++);
    return s;
}

}  // namespace

nb::tuple ApplyIn::values() const { return to_tuple(*this); }
nb::tuple ItemIn::values() const { return to_tuple(*this); }
nb::tuple StepIn::values() const { return to_tuple(*this); }
nb::object ItemOut::tuple() const { return to_tuple(*this); }
ItemOut ItemOut::of(nb::handle out) { return from_tuple<ItemOut>(out); }
nb::object StepOut::tuple() const { return to_tuple(*this); }
StepOut StepOut::of(nb::handle out) { return from_tuple<StepOut>(out); }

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
// first call (the item graph, whose inputs may change shape with the caller's
// Python callables, through the graph function itself), unless every graph
// function runs eagerly. A graph that applies what the steps left
// (`hands_over`) takes it over once it is traced: from then on it is no longer
// the host's to apply, whatever the graph does. When a call back's read
// failed, its error is raised in place of the graph's.
nb::object KerasRun::call_graph(StepGraph &g, nb::handle args, bool hands_over) {
    nb::tuple values = nb::borrow<nb::tuple>(args);
    try {
        bool direct = g.polymorphic || truthy(tf.attr("config").attr("functions_run_eagerly")());
        if (!direct && !g.traced.is_valid()) g.traced = g.graph.attr("get_concrete_function")(*values);
        if (hands_over) nothing_left();
        return direct ? g.graph(*values) : g.traced(*values);
    } catch (nb::python_error &) {
        if (length(host_errors) == 0) throw;
        nb::object raised = getitem(host_errors, 0);
        host_errors.attr("clear")();
        raise_instance(raised);
    }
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
    nb::object body = branch("item_step").body(item_body, members<ItemIn>(), p).build();
    item_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), structure, true};
}

void KerasRun::make_step_graph(const Structure &structure) {
    StepGraphPlan p;
    p.items = graph_items(items);
    p.item_graph = item_graph.graph;
    p.structure = structure;
    nb::object body = branch("step").body(step_body, members<StepIn>(), p).build();
    step_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), structure};
}

void KerasRun::make_apply_graph() {
    nb::object body = branch("apply").body(apply_body, members<ApplyIn>(), ApplyPlan{graph_items(items)}).build();
    apply_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), Structure()};
}

}  // namespace lumvex::vision::keras_synthesis
