// lumvex.vision.keras_synthesis: the graphs of the compiled steps.
//
// One item's step in a graph (item_part) is written once and taken by both
// graphs that hold item steps: from the item's input through the compiled part
// of its chain, its scores (the model, the probabilities, the capped logits and
// the comparison of its target probability with the kept one), its keep test
// (decided in the graph; where the keep test's other terms do not decide, a
// call back to the host, a tf.py_function run only then, reads objective_weight
// for it through the run base's keep_after), what it keeps, and its objectives
// (the weighted losses, seeing every item's kept inputs and logits, the other
// items' without their gradients). In a run of more than two items the scores
// and the objectives are graph functions of the run, traced once and called for
// every item, so that a step of many items does not trace the model and the
// objectives for each; only their scores and losses carry gradients out, so
// that an item whose loss does not reach it gets none, as when they are written
// out in the graph.
//
// The step graph is the step of every item: it first applies what the step
// before left (blurred by the kernel sizes the host read after it), then takes
// each item's step in item order under one gradient tape, the items' random
// draws and call backs in item order (control dependencies between them), and
// gives every item's gradient. The item graph is one item's step with its
// gradients with respect to its input and the input of the compiled part of
// its chain, which a prefixed step calls from the host after the item's Python
// callables. The apply graph applies what a step left when the next step is
// not a step graph.
#include "keras_synthesis.hpp"

#include <functional>

namespace lumvex::vision::keras_synthesis {

namespace {

bool eager(nb::handle tf) { return truthy(tf.attr("executing_eagerly")()); }

// Runs of this many items or fewer write the parts of an item's step out in
// the graph that takes it, instead of calling them as graph functions.
constexpr Index kItemsWrittenOut = 2;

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
// objective_weight. The call backs of a step come in item order: each test
// waits for the one before (`order`, which then stands for this one).
nb::object keeps(nb::handle tf, nb::handle decide, bool prototype, nb::handle step, nb::handle always,
                 nb::handle improved, nb::object &order) {
    if (!prototype) return tf.attr("constant")(true);
    nb::object known = tf.attr("logical_or")(always, tf.attr("equal")(step, 1));
    KeepTest test{nb::borrow(decide), nb::borrow(step), nb::borrow(always), nb::borrow(improved)};
    nb::object on = branch("passed").body(passed_branch, {}, test).build();
    nb::object off = branch("called_back").body(called_back_branch, {}, test).build();
    nb::list after;
    if (order.is_valid()) after.append(order);
    order = with_context(tf.attr("control_dependencies")(after),
                         [&](nb::handle) { return tf.attr("cond")(tf.attr("logical_or")(known, improved), on, off); });
    return order;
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
nb::object with_row(nb::handle tf, nb::handle stack, nb::handle index, nb::handle row) {
    return tf.attr("tensor_scatter_nd_update")(tf.attr("stop_gradient")(stack),
                                               tf.attr("reshape")(index, nb::make_tuple(1, 1)),
                                               tf.attr("expand_dims")(row, 0));
}

// ---------------------------------------------------------------- an item's step in a graph

// Two graph functions of the run, traced once and called for every item: the
// scores (from the transformed input to the probabilities, the capped logits
// and the comparisons) and the objectives (from every item's kept inputs and
// logits to the weighted losses). Between them the graph that holds the step
// decides the keep test, so that its call back to the host comes in item order.
struct Scoring {
    nb::object model, step_axes;
};

struct ScoreArgs {
    nb::object x, start_logits, clamp, target_row, kept_probs;
};

nb::object score_body(Scoring &s, ScoreArgs &a) {
    nb::object tf = own("tf");
    nb::object reduce_sum = tf.attr("reduce_sum");
    nb::object scores = item_scores(tf, s.model, a.x, s.step_axes);
    nb::object probs = tf.attr("nn").attr("softmax")(scores, "axis"_a = -1);
    nb::object capped = tf.attr("where")(a.clamp, tf.attr("minimum")(scores, a.start_logits), scores);
    nb::object mass = reduce_sum(probs * a.target_row);
    nb::object improved = compare(mass, reduce_sum(a.kept_probs * a.target_row), Py_GE);
    return nb::make_tuple(probs, capped, improved, compare(mass, mass, Py_GE));
}

struct Judging {
    std::vector<nb::object> objectives;
    nb::object weight_column, alpha_mask, alpha_slice;
    Index items = 0;
};

struct JudgeArgs {
    nb::object input, logits, all_inputs, all_logits, target_row, start_logits, start_input;
};

// The item's weighted losses, its objectives seeing every item's kept inputs
// and logits (`all_inputs`, `all_logits`: (n, 1, ...) stacks, the item's own
// rows as it keeps them now).
nb::object judge_body(Judging &s, JudgeArgs &a) {
    nb::object tf = own("tf");
    Keywords k;
    k.input = a.input;
    k.all_inputs = joined_stack(tf, a.all_inputs);
    k.orig_input = a.start_input;
    k.orig_logits = a.start_logits;
    k.all_logits = joined_stack(tf, a.all_logits);
    k.logits = a.logits;
    k.target_mask = a.target_row;
    k.alpha_mask = s.alpha_mask;
    k.alpha = getitem(a.input, s.alpha_slice);
    return call_objectives(tf, s.objectives, s.weight_column, k, s.items);
}

// What an item keeps: its input before the transforms, logits and
// probabilities, one row each.
struct KeptRow {
    nb::object input, logits, probs;
};

// How a graph makes every item's kept values of one kind (`member`) with an
// item's own (`own`, which carries its gradient): one (n, 1, ...) stack.
using JoinRows = std::function<nb::object(nb::object KeptRow::*member, nb::handle own)>;

// One item's step in a graph, from its input and its transformed input `x` and
// what it kept before (`before`), to what it keeps after it (without
// gradients), its weighted losses and its flags (Flag: improved, self_equal,
// kept); `order` stands for the keep tests of the items before.
struct ItemStep {
    KeptRow kept;
    nb::object losses, flags;
};

ItemStep item_part(nb::handle tf, const ItemParts &parts, const ItemIn &a, const KeptRow &before, nb::handle x,
                   const JoinRows &join, nb::object &order) {
    nb::object scored = parts.score("x"_a = x, "start_logits"_a = a.start_logits, "clamp"_a = a.clamp,
                                    "target_row"_a = a.target_row, "kept_probs"_a = before.probs);
    nb::object probs = getitem(scored, 0), capped = getitem(scored, 1), improved = getitem(scored, 2);
    nb::object keep = keeps(tf, parts.decide, parts.prototype, a.step, a.always, improved, order);
    KeptRow now{choose(tf, keep, a.input, before.input), choose(tf, keep, capped, before.logits),
                choose(tf, keep, probs, before.probs)};
    nb::object losses =
        parts.judge("input"_a = a.input, "logits"_a = capped, "all_inputs"_a = join(&KeptRow::input, now.input),
                    "all_logits"_a = join(&KeptRow::logits, now.logits), "target_row"_a = a.target_row,
                    "start_logits"_a = a.start_logits, "start_input"_a = a.start_input);
    nb::object stop = tf.attr("stop_gradient");
    ItemStep out;
    out.kept = KeptRow{stop(now.input), stop(now.logits), stop(now.probs)};
    out.losses = losses;
    out.flags = tf.attr("stack")(list_of({improved, getitem(scored, 3), keep}));
    return out;
}

// ---------------------------------------------------------------- the item graph

// What the item graph works on: the compiled part of the chain and the parts
// of an item's step.
struct ItemPlan {
    std::vector<nb::object> chain;
    ItemParts parts;
};

nb::object item_body(ItemPlan &p, ItemIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!eager(tf));
    nb::object tape, x, loss;
    ItemStep step;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(a.input);
        tape.attr("watch")(a.chained);
        x = a.chained;
        for (const nb::object &callable : p.chain) x = callable(x);
        nb::object order, gather = tf.attr("gather");
        KeptRow before{gather(a.kept_inputs, a.index), gather(a.kept_logits, a.index), gather(a.kept_probs, a.index)};
        JoinRows join = [&](nb::object KeptRow::*member, nb::handle own) {
            return with_row(tf, member == &KeptRow::input ? a.kept_inputs : a.kept_logits, a.index, own);
        };
        step = item_part(tf, p.parts, a, before, x, join, order);
        loss = tf.attr("reduce_sum")(step.losses);
    });
    nb::object grads = tape.attr("gradient")(loss, list_of({a.input, a.chained}));
    nb::object stop = tf.attr("stop_gradient");
    ItemOut out;
    out.grad_input = getitem(grads, 0);
    out.grad_chained = getitem(grads, 1);
    out.kept_inputs = with_row(tf, a.kept_inputs, a.index, step.kept.input);
    out.kept_logits = with_row(tf, a.kept_logits, a.index, step.kept.logits);
    out.kept_probs = with_row(tf, a.kept_probs, a.index, step.kept.probs);
    out.losses = stop(step.losses);
    out.transformed = stop(x);
    out.flags = step.flags;
    return out.tuple();
}

// ---------------------------------------------------------------- the items' random draws in item order

// The stateful operations made in `graph` after its first `made_before`: the
// random draws of an item's transforms and the reads and writes of their
// generators' state. A call of a graph function counts as one; a control
// dependency on it waits for the stateful operations inside. Eagerly, none.
nb::list draws_since(nb::handle tf, nb::handle graph, Index made_before) {
    nb::list draws;
    if (eager(tf)) return draws;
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

// What the step graph works on: the items, the chain, the parts of an item's
// step and the structure of the items' inputs.
struct StepGraphPlan {
    std::vector<GraphItem> items;
    std::vector<nb::object> chain;
    ItemParts parts;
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
    nb::object constant = tf.attr("constant"), stop = tf.attr("stop_gradient");
    // What the step before left, applied before any item reads its variable.
    Applying before{p.items, ApplyIn{a.grads, a.masks, a.ks, a.rates}};
    nb::object applied = tf.attr("cond")(a.apply, branch("apply").body(applied_branch, {}, before).build(),
                                         branch("nothing").body(nothing_branch, {}, before).build());
    // What the items keep, row by row: each item's objectives see the rows of the items before as this step
    // left them, those of the items after as the step before did.
    nb::object unstack = tf.attr("unstack");
    std::vector<KeptRow> kept;
    {
        nb::object inputs = unstack(a.kept_inputs, "num"_a = n), logits = unstack(a.kept_logits, "num"_a = n),
                   probs = unstack(a.kept_probs, "num"_a = n);
        for (Index ix = 0; ix < n; ++ix)
            kept.push_back(KeptRow{getitem(inputs, ix), getitem(logits, ix), getitem(probs, ix)});
    }
    auto stacked = [&](nb::object KeptRow::*member) {
        nb::list rows;
        for (const KeptRow &row : kept) rows.append(row.*member);
        return tf.attr("stack")(rows);
    };
    ItemIn in;
    in.kept_inputs = in.kept_logits = in.kept_probs = nb::none();
    in.step = a.step;
    std::vector<nb::object> losses, transformed, flags;
    nb::list targets, variables;
    nb::object tape;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        nb::object token = constant(nb::int_(0), "dtype"_a = tf.attr("int32"));
        nb::object order;  // the keep test of the item before
        for (Index ix = 0; ix < n; ++ix) {
            const GraphItem &item = p.items[static_cast<size_t>(ix)];
            variables.append(item.variable);
            tape.attr("watch")(item.variable);
            in.input = with_context(tf.attr("control_dependencies")(list_of({applied})), [&](nb::handle) {
                return p.structure.alpha_only
                           ? tf.attr("concat")(list_of({item.colours, item.variable}), "axis"_a = p.structure.axis)
                           : tf.attr("identity")(item.variable);
            });
            in.index = constant(nb::int_(ix), "dtype"_a = tf.attr("int32"));
            in.target_row = item.target_row;
            in.start_logits = item.start_logits;
            in.start_input = item.start_input;
            in.clamp = getitem(a.clamp, ix);
            in.always = getitem(a.always, ix);
            JoinRows join = [&](nb::object KeptRow::*member, nb::handle own) {
                nb::list rows;
                for (Index j = 0; j < n; ++j)
                    rows.append(j == ix ? nb::borrow(own) : kept[static_cast<size_t>(j)].*member);
                return tf.attr("stack")(rows);
            };
            // The item's transforms, after the draws of the item before.
            nb::object x = in_item_order(tf, p.chain, in.input, token);
            ItemStep step = item_part(tf, p.parts, in, kept[static_cast<size_t>(ix)], x, join, order);
            kept[static_cast<size_t>(ix)] = step.kept;
            losses.push_back(stop(step.losses));
            transformed.push_back(stop(x));
            flags.push_back(step.flags);
            targets.append(tf.attr("reduce_sum")(step.losses));
        }
    });
    // Each item's loss a target of its own: it reaches its own item only (the
    // others' values it reads are without their gradients).
    nb::object grads = tape.attr("gradient")(targets, variables);
    std::vector<nb::object> left;
    for (Index ix = 0; ix < n; ++ix) {
        nb::object g = getitem(grads, ix);
        flags[static_cast<size_t>(ix)] = tf.attr("concat")(
            list_of({flags[static_cast<size_t>(ix)], constant(list_of({nb::bool_(!g.is_none())}))}), "axis"_a = 0);
        left.push_back(g.is_none() ? tf.attr("zeros_like")(p.items[static_cast<size_t>(ix)].variable)
                                   : tf.attr("convert_to_tensor")(g));
    }
    nb::object stack = tf.attr("stack");
    StepOut out;
    out.kept_inputs = stacked(&KeptRow::input);
    out.kept_logits = stacked(&KeptRow::logits);
    out.kept_probs = stacked(&KeptRow::probs);
    out.losses = stack(list_of(losses));
    out.transformed = stacked_or_listed(tf, transformed);
    out.flags = stack(list_of(flags), "axis"_a = 1);
    out.grads = stack(list_of(left));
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

// The graph functions an item's step takes in a graph (the scores and the
// objectives), made for the graph that calls them, with the run's call back.
ItemParts KerasRun::item_parts() {
    nb::object function = tf.attr("function");
    Scoring scoring{a.model, step_axes};
    Judging judging{objective_list, weight_column, a.alpha_mask, a.alpha_slice, count()};
    using S = ScoreArgs;
    using J = JudgeArgs;
    nb::object score = branch("scores")
                           .body(score_body,
                                 {{"x", &S::x},
                                  {"start_logits", &S::start_logits},
                                  {"clamp", &S::clamp},
                                  {"target_row", &S::target_row},
                                  {"kept_probs", &S::kept_probs}},
                                 scoring)
                           .build();
    nb::object judge = branch("objectives")
                           .body(judge_body,
                                 {{"input", &J::input},
                                  {"logits", &J::logits},
                                  {"all_inputs", &J::all_inputs},
                                  {"all_logits", &J::all_logits},
                                  {"target_row", &J::target_row},
                                  {"start_logits", &J::start_logits},
                                  {"start_input", &J::start_input}},
                                 judging)
                           .build();
    // Shared by more than two items, the parts are traced once as graph functions; for one or two items the
    // graph functions (and those TensorFlow makes for their gradients) would cost memory and tracing that writing
    // the parts out does not.
    if (count() <= kItemsWrittenOut) return ItemParts{score, judge, deciding(), kind.prototype};
    return ItemParts{function(score, "autograph"_a = false), function(judge, "autograph"_a = false), deciding(),
                     kind.prototype};
}

void KerasRun::make_item_graph(const Structure &structure) {
    ItemPlan p;
    p.chain.assign(plan.chain.begin() + plan.in_python, plan.chain.end());
    p.parts = item_parts();
    nb::object body = branch("item_step").body(item_body, members<ItemIn>(), p).build();
    item_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), structure, true};
}

void KerasRun::make_step_graph(const Structure &structure) {
    StepGraphPlan p;
    p.items = graph_items(items);
    p.chain = plan.chain;
    p.parts = item_parts();
    p.structure = structure;
    nb::object body = branch("step").body(step_body, members<StepIn>(), p).build();
    step_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), structure};
}

void KerasRun::make_apply_graph() {
    nb::object body = branch("apply").body(apply_body, members<ApplyIn>(), ApplyPlan{graph_items(items)}).build();
    apply_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), Structure()};
}

}  // namespace lumvex::vision::keras_synthesis
