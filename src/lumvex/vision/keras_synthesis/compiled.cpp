// lumvex.vision.keras_synthesis: the graphs of the compiled steps.
//
// One item's step in a graph, the item pass (pass_body), is written once and
// taken by both graphs that hold item steps. It works on the run's stacks of
// what the objectives see of every item's kept inputs and logits, addressed by
// the item's index: from the item's input, its transformed input and its own
// rows (what it keeps and what it has fixed for the run), it takes its scores
// (the model, the probabilities, the capped logits and the comparison of its
// target probability with the kept one), its keep test (decided in the graph;
// where the keep test's other terms do not decide, a call back to the host, a
// tf.py_function run only then, reads objective_weight for it through the run
// base's keep_after), writes what it keeps into the stacks, and takes its
// objectives (the weighted losses, seeing every item's kept inputs and logits,
// the other items' without their gradients). Only its losses carry gradients
// out, so that an item whose loss does not reach it gets none.
//
// The step graph is the step of every item: it first applies what the step
// before left (blurred by the kernel sizes the host read after it), then takes
// each item's step in item order under one gradient tape, carrying the stacks
// the objectives see from item to item (where no objective reads them,
// TensorFlow drops their making), the items' random draws and call backs in
// item order; it stacks what the items keep once, from their rows, and gives
// every item's gradient. In a run of more than two items the item pass is
// a graph function of the run, traced once and called for every item, so that
// the step graph and its first trace grow with the items, not with their
// square, and the model and the objectives are traced once; for one or two
// items the pass is written out in the step graph (a graph function and the
// ones TensorFlow makes for its gradients would cost more memory and tracing
// than they save). The item graph is one item's step with its gradients with
// respect to its input and the input of the compiled part of its chain, which
// a prefixed step calls from the host after the item's Python callables: one
// call of the same pass, written out. The apply graph applies what a step left:
// inside the next step graph, from the host before a prefixed step, and at the
// final report, one trace for all of them.
#include "keras_synthesis.hpp"

#include <array>
#include <utility>

namespace lumvex::vision::keras_synthesis {

namespace {

bool eager(nb::handle tf) { return truthy(tf.attr("executing_eagerly")()); }

// Runs of this many items or fewer write the item pass out in the step graph,
// instead of calling it as a graph function.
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
// waits for the one before (`order`, its result).
nb::object keeps(nb::handle tf, nb::handle decide, bool prototype, nb::handle step, nb::handle always,
                 nb::handle improved, nb::handle order) {
    if (!prototype) return tf.attr("constant")(true);
    nb::object known = tf.attr("logical_or")(always, tf.attr("equal")(step, 1));
    KeepTest test{nb::borrow(decide), nb::borrow(step), nb::borrow(always), nb::borrow(improved)};
    nb::object on = branch("passed").body(passed_branch, {}, test).build();
    nb::object off = branch("called_back").body(called_back_branch, {}, test).build();
    return with_context(tf.attr("control_dependencies")(list_of({order})),
                        [&](nb::handle) { return tf.attr("cond")(tf.attr("logical_or")(known, improved), on, off); });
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

// Row `index` of a stack of the items' rows ((n, 1, ...) to (1, ...)), without
// its gradient: the item's gradient does not reach what the items keep or have
// fixed, and so the item's backward pass holds none of the stacks alive (which
// would make every item's write into a stack a copy of the whole stack).
nb::object row_of(nb::handle tf, nb::handle stack, nb::handle index) {
    return tf.attr("gather")(tf.attr("stop_gradient")(stack), index);
}

// `stack` with row `index` replaced by `row` (the other rows without their gradients).
nb::object with_row(nb::handle tf, nb::handle stack, nb::handle index, nb::handle row) {
    return tf.attr("tensor_scatter_nd_update")(tf.attr("stop_gradient")(stack),
                                               tf.attr("reshape")(index, nb::make_tuple(1, 1)),
                                               tf.attr("expand_dims")(row, 0));
}

// An item's scores: its probabilities, its logits after the cap, whether its
// target probability is no lower than the kept one, and no lower than itself.
struct Scores {
    nb::object probs, capped, improved, self_equal;
};

Scores scored(nb::handle tf, nb::handle model, nb::handle step_axes, nb::handle x, const FixedRow &fixed,
              nb::handle clamp, nb::handle kept_probs) {
    nb::object reduce_sum = tf.attr("reduce_sum");
    nb::object scores = item_scores(tf, model, x, step_axes);
    Scores s;
    s.probs = tf.attr("nn").attr("softmax")(scores, "axis"_a = -1);
    s.capped = tf.attr("where")(clamp, tf.attr("minimum")(scores, fixed.start_logits), scores);
    nb::object mass = reduce_sum(s.probs * fixed.target);
    s.improved = compare(mass, reduce_sum(kept_probs * fixed.target), Py_GE);
    s.self_equal = compare(mass, mass, Py_GE);
    return s;
}

// The flags of an item's step as one bool vector, each value at its Flag's row.
nb::object flag_rows(nb::handle tf, nb::handle improved, nb::handle self_equal, nb::handle kept, bool has_gradient) {
    std::array<nb::object, kFlags> rows;
    rows[Flag::improved] = nb::borrow(improved);
    rows[Flag::self_equal] = nb::borrow(self_equal);
    rows[Flag::kept] = nb::borrow(kept);
    rows[Flag::has_gradient] = tf.attr("constant")(has_gradient);
    nb::list stacked;
    for (const nb::object &row : rows) stacked.append(row);
    return tf.attr("stack")(stacked);
}

// ---------------------------------------------------------------- the item pass

// What the item pass works on: the model, the objectives and their weights, the
// alpha mask and selection, the number of items, the call back and the run
// type's group.
struct PassState {
    nb::object model, step_axes;
    std::vector<nb::object> objectives;
    nb::object weight_column, alpha_mask, alpha_slice;
    Index items = 0;
    nb::object decide;
    bool prototype = false;
};

// An item's own rows, as its step finds them: what it keeps (its input,
// logits and probabilities) and what it has fixed for the run. Only the item's
// own step writes its rows of what the items keep, so a step graph takes every
// item's from the stacks the step began with, cut once.
struct OwnRows {
    nb::object input, logits, probs, target, start_logits, start_input;
    nb::tuple tuple() const;
    static OwnRows of(nb::handle values);
};

// What an item's objectives see of every item's kept inputs and logits: stacks
// (n, 1, ...), the rows of the items before it as this step left them, those
// of the items after it as the step before did. A graph carries them from item
// to item; where no objective reads them, TensorFlow drops their making.
struct Seen {
    nb::object inputs, logits;
    nb::tuple tuple() const;
    static Seen of(nb::handle values);
};

// What an item keeps after its step: its input, logits and probabilities, one
// row each.
struct KeptRow {
    nb::object input, logits, probs;
    nb::tuple tuple() const;
    static KeptRow of(nb::handle values);
};

// The pass takes the item's input (before the transforms) and its transformed
// input `x`, what the objectives see (Seen), the item's own rows (OwnRows), its
// index, logit cap and always_update, the step number and the keep test of the
// item before (`order`); it gives what the objectives of the items after it
// see, what the item keeps (without gradients), its weighted losses, its
// comparisons and its keep test.
struct PassIn {
    nb::object input, x, seen, own, index, clamp, always, step, order;
    nb::tuple tuple() const;
};
struct PassOut {
    nb::object seen, kept, losses, improved, self_equal, keep;
    nb::tuple tuple() const;
    static PassOut of(nb::handle values);
};

nb::object pass_body(PassState &s, PassIn &a) {
    nb::object tf = own("tf");
    Seen seen = Seen::of(a.seen);
    OwnRows own_rows = OwnRows::of(a.own);
    FixedRow fixed{own_rows.target, own_rows.start_logits, own_rows.start_input};
    Scores scores = scored(tf, s.model, s.step_axes, a.x, fixed, a.clamp, own_rows.probs);
    nb::object keep = keeps(tf, s.decide, s.prototype, a.step, a.always, scores.improved, a.order);
    // What the item keeps now, written into what the objectives see: its own
    // rows carry their gradients into the objectives.
    KeptRow now{choose(tf, keep, a.input, own_rows.input), choose(tf, keep, scores.capped, own_rows.logits),
                choose(tf, keep, scores.probs, own_rows.probs)};
    nb::object all_inputs = with_row(tf, seen.inputs, a.index, now.input);
    nb::object all_logits = with_row(tf, seen.logits, a.index, now.logits);
    Keywords k = keywords(a.input, joined_stack(tf, all_inputs), joined_stack(tf, all_logits), scores.capped, fixed,
                          s.alpha_mask, s.alpha_slice);
    nb::object stop = tf.attr("stop_gradient");
    PassOut out;
    out.seen = Seen{stop(all_inputs), stop(all_logits)}.tuple();
    out.kept = KeptRow{stop(now.input), stop(now.logits), stop(now.probs)}.tuple();
    out.losses = call_objectives(tf, s.objectives, s.weight_column, k, s.items);
    out.improved = scores.improved;
    out.self_equal = scores.self_equal;
    out.keep = keep;
    return out.tuple();
}

// ---------------------------------------------------------------- the item graph

// What the item graph works on: the compiled part of the chain, the item pass
// (written out) and the stacks of what every item has fixed for the run, from
// which it gathers the item's rows by its index.
struct ItemPlan {
    std::vector<nb::object> chain;
    nb::object pass, targets, start_logits, start_inputs;
};

nb::object item_body(ItemPlan &p, ItemIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!eager(tf));
    nb::object tape, x, loss;
    PassOut step;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(a.input);
        tape.attr("watch")(a.chained);
        x = a.chained;
        for (const nb::object &callable : p.chain) x = callable(x);
        PassIn in;
        in.input = a.input;
        in.x = x;
        KeptStacks stacks = KeptStacks::of(a.kept);
        in.seen = Seen{stacks.inputs, stacks.logits}.tuple();
        OwnRows own_rows;
        own_rows.input = row_of(tf, stacks.inputs, a.index);
        own_rows.logits = row_of(tf, stacks.logits, a.index);
        own_rows.probs = row_of(tf, stacks.probs, a.index);
        own_rows.target = row_of(tf, p.targets, a.index);
        own_rows.start_logits = row_of(tf, p.start_logits, a.index);
        own_rows.start_input = row_of(tf, p.start_inputs, a.index);
        in.own = own_rows.tuple();
        in.index = a.index;
        in.clamp = a.clamp;
        in.always = a.always;
        in.step = a.step;
        in.order = tf.attr("constant")(true);
        step = PassOut::of(p.pass(*in.tuple()));
        loss = tf.attr("reduce_sum")(step.losses);
    });
    nb::object grads = tape.attr("gradient")(loss, list_of({a.input, a.chained}));
    nb::object stop = tf.attr("stop_gradient");
    ItemOut out;
    out.grad_input = getitem(grads, 0);
    out.grad_chained = getitem(grads, 1);
    // What the items keep after it: the stacks its objectives saw, the item's
    // rows written, and its probabilities written into the kept ones.
    Seen seen = Seen::of(step.seen);
    KeptStacks stacks = KeptStacks::of(a.kept);
    out.kept =
        KeptStacks{seen.inputs, seen.logits, with_row(tf, stacks.probs, a.index, KeptRow::of(step.kept).probs)}.tuple();
    out.losses = stop(step.losses);
    out.transformed = stop(x);
    out.flags = flag_rows(tf, step.improved, step.self_equal, step.keep,
                          !out.grad_input.is_none() || !out.grad_chained.is_none());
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

// An item as the step and apply graphs hold it: its variable and optimiser.
struct GraphItem {
    nb::object variable, optimiser;
};

std::vector<GraphItem> graph_items(const std::vector<KerasItem> &items) {
    std::vector<GraphItem> out;
    for (const KerasItem &it : items) out.push_back(GraphItem{it.input, it.optimiser});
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

// The branches of the step graph's application: what was left, applied by the
// apply graph, or nothing.
struct Applying {
    nb::object apply;
    ApplyIn left;
};

nb::object applied_branch(Applying &s, NoArgs &) { return s.apply(*s.left.tuple()); }

nb::object nothing_branch(Applying &, NoArgs &) { return own("tf").attr("constant")(nb::int_(0)); }

// ---------------------------------------------------------------- the step graph

// What the step graph works on: the items, what each has fixed for the run and
// (when only alpha is optimised) its raw colour channels, the chain, the item
// pass (a graph function, or written out), the apply graph and the structure
// of the items' inputs.
struct StepGraphPlan {
    std::vector<GraphItem> items;
    std::vector<FixedRow> fixed;
    std::vector<nb::object> colours, chain;
    nb::object pass, apply;
    Structure structure;
};

// `values` stacked; or, when their shapes differ (a transform that changes an
// item's size), listed.
nb::object stacked_or_listed(nb::handle tf, const nb::list &values) {
    bool same_shapes = true;
    for (nb::handle x : values)
        same_shapes = same_shapes && truthy(x.attr("shape").attr("is_fully_defined")()) &&
                      compare_bool(x.attr("shape"), getitem(values, 0).attr("shape"), Py_EQ);
    return same_shapes ? tf.attr("stack")(values) : nb::object(values);
}

// Item ix's input in the step graph, once what the step before left is
// applied: a tensor of its variable, or its raw colour channels joined to it.
nb::object graph_input(nb::handle tf, const StepGraphPlan &p, Index ix, nb::handle applied) {
    const nb::object &variable = p.items[static_cast<size_t>(ix)].variable;
    return with_context(tf.attr("control_dependencies")(list_of({applied})), [&](nb::handle) {
        if (!p.structure.alpha_only) return tf.attr("identity")(variable);
        return tf.attr("concat")(list_of({p.colours[static_cast<size_t>(ix)], variable}), "axis"_a = p.structure.axis);
    });
}

nb::object step_body(StepGraphPlan &p, StepIn &a) {
    nb::object tf = own("tf");
    TraceLock lock(!eager(tf));
    Index n = static_cast<Index>(p.items.size());
    nb::object constant = tf.attr("constant"), stop = tf.attr("stop_gradient"), unstack = tf.attr("unstack");
    // What the step before left, applied before any item reads its variable.
    Applying before{p.apply, ApplyIn::of(a.left)};
    nb::object applied = tf.attr("cond")(a.apply, branch("apply").body(applied_branch, {}, before).build(),
                                         branch("nothing").body(nothing_branch, {}, before).build());
    // Every item's own rows of what the items keep, as the step began with them.
    KeptStacks start = KeptStacks::of(a.kept);
    KeptRow rows{unstack(stop(start.inputs), "num"_a = n), unstack(stop(start.logits), "num"_a = n),
                 unstack(stop(start.probs), "num"_a = n)};
    // Each item's pass carries on what the objectives see.
    PassIn in;
    in.seen = Seen{start.inputs, start.logits}.tuple();
    in.step = a.step;
    in.order = constant(true);
    std::vector<PassOut> passes;
    nb::list transformed, targets, variables;
    nb::object tape;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        nb::object token = constant(nb::int_(0), "dtype"_a = tf.attr("int32"));
        for (Index ix = 0; ix < n; ++ix) {
            variables.append(p.items[static_cast<size_t>(ix)].variable);
            tape.attr("watch")(p.items[static_cast<size_t>(ix)].variable);
            in.input = graph_input(tf, p, ix, applied);
            const FixedRow &fixed = p.fixed[static_cast<size_t>(ix)];
            in.own = OwnRows{getitem(rows.input, ix), getitem(rows.logits, ix), getitem(rows.probs, ix), fixed.target,
                             fixed.start_logits,      fixed.start_input}
                         .tuple();
            in.index = constant(nb::int_(ix), "dtype"_a = tf.attr("int32"));
            in.clamp = getitem(a.clamp, ix);
            in.always = getitem(a.always, ix);
            // The item's transforms, after the draws of the item before.
            in.x = in_item_order(tf, p.chain, in.input, token);
            transformed.append(stop(in.x));
            passes.push_back(PassOut::of(p.pass(*in.tuple())));
            in.seen = passes.back().seen;
            in.order = passes.back().keep;
            targets.append(tf.attr("reduce_sum")(passes.back().losses));
        }
    });
    // Each item's loss a target of its own: it reaches its own item only (the
    // others' values it reads are without their gradients).
    nb::object grads = tape.attr("gradient")(targets, variables);
    nb::list flags, left, losses, kept_inputs, kept_logits, kept_probs;
    for (Index ix = 0; ix < n; ++ix) {
        const PassOut &pass = passes[static_cast<size_t>(ix)];
        nb::object g = getitem(grads, ix);
        flags.append(flag_rows(tf, pass.improved, pass.self_equal, pass.keep, !g.is_none()));
        left.append(g.is_none() ? tf.attr("zeros_like")(getitem(variables, ix)) : tf.attr("convert_to_tensor")(g));
        losses.append(stop(pass.losses));
        KeptRow row = KeptRow::of(pass.kept);
        kept_inputs.append(row.input);
        kept_logits.append(row.logits);
        kept_probs.append(row.probs);
    }
    nb::object stack = tf.attr("stack");
    StepOut out;
    // What the items keep, stacked once from their rows.
    out.kept = KeptStacks{stack(kept_inputs), stack(kept_logits), stack(kept_probs)}.tuple();
    out.losses = stack(losses);
    out.transformed = stacked_or_listed(tf, transformed);
    out.flags = stack(flags, "axis"_a = 1);
    out.grads = stack(left);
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

// A struct's members in the order a graph takes or gives them (MemberTable):
// the one place that order is written.
template <class S>
constexpr MemberTable<S> members();

template <>
constexpr MemberTable<KeptStacks> members() {
    using S = KeptStacks;
    return {{{"inputs", &S::inputs}, {"logits", &S::logits}, {"probs", &S::probs}}};
}
template <>
constexpr MemberTable<ApplyIn> members() {
    using S = ApplyIn;
    return {{{"grads", &S::grads}, {"masks", &S::masks}, {"ks", &S::ks}, {"rates", &S::rates}}};
}
template <>
constexpr MemberTable<ItemIn> members() {
    using S = ItemIn;
    return {{{"input", &S::input},
             {"chained", &S::chained},
             {"kept", &S::kept},
             {"index", &S::index},
             {"clamp", &S::clamp},
             {"always", &S::always},
             {"step", &S::step}}};
}
template <>
constexpr MemberTable<ItemOut> members() {
    using S = ItemOut;
    return {{{"grad_input", &S::grad_input},
             {"grad_chained", &S::grad_chained},
             {"kept", &S::kept},
             {"losses", &S::losses},
             {"transformed", &S::transformed},
             {"flags", &S::flags}}};
}
template <>
constexpr MemberTable<StepIn> members() {
    using S = StepIn;
    return {{{"kept", &S::kept},
             {"clamp", &S::clamp},
             {"always", &S::always},
             {"step", &S::step},
             {"apply", &S::apply},
             {"left", &S::left}}};
}
template <>
constexpr MemberTable<StepOut> members() {
    using S = StepOut;
    return {{{"kept", &S::kept},
             {"losses", &S::losses},
             {"transformed", &S::transformed},
             {"flags", &S::flags},
             {"grads", &S::grads}}};
}
template <>
constexpr MemberTable<OwnRows> members() {
    using S = OwnRows;
    return {{{"input", &S::input},
             {"logits", &S::logits},
             {"probs", &S::probs},
             {"target", &S::target},
             {"start_logits", &S::start_logits},
             {"start_input", &S::start_input}}};
}
template <>
constexpr MemberTable<Seen> members() {
    using S = Seen;
    return {{{"inputs", &S::inputs}, {"logits", &S::logits}}};
}
template <>
constexpr MemberTable<KeptRow> members() {
    using S = KeptRow;
    return {{{"input", &S::input}, {"logits", &S::logits}, {"probs", &S::probs}}};
}
template <>
constexpr MemberTable<PassIn> members() {
    using S = PassIn;
    return {{{"input", &S::input},
             {"x", &S::x},
             {"seen", &S::seen},
             {"own", &S::own},
             {"index", &S::index},
             {"clamp", &S::clamp},
             {"always", &S::always},
             {"step", &S::step},
             {"order", &S::order}}};
}
template <>
constexpr MemberTable<PassOut> members() {
    using S = PassOut;
    return {{{"seen", &S::seen},
             {"kept", &S::kept},
             {"losses", &S::losses},
             {"improved", &S::improved},
             {"self_equal", &S::self_equal},
             {"keep", &S::keep}}};
}

static_assert(covers(members<KeptStacks>()) && covers(members<ApplyIn>()) && covers(members<ItemIn>()) &&
                  covers(members<ItemOut>()) && covers(members<StepIn>()) && covers(members<StepOut>()) &&
                  covers(members<OwnRows>()) && covers(members<Seen>()) && covers(members<KeptRow>()) &&
                  covers(members<PassIn>()) && covers(members<PassOut>()),
              "a graph's member table leaves a member out or lists one twice");

// The struct's members as the parameters of a graph's body.
template <class S>
Params<S> parameters() {
    Params<S> params;
    for (const auto &[name, member] : members<S>()) params.emplace_back(name, member);
    return params;
}

// The struct's members as a tuple, in its order.
template <class S>
nb::tuple to_tuple(const S &s) {
    nb::list values;
    for (const auto &entry : members<S>()) values.append(s.*(entry.second));
    return nb::tuple(values);
}

// A struct from a graph's tuple, in its order.
template <class S>
S from_tuple(nb::handle values) {
    S s;
    Index k = 0;
    for (const auto &entry : members<S>()) s.*(entry.second) = getitem(values, k++);
    return s;
}

nb::tuple Seen::tuple() const { return to_tuple(*this); }
Seen Seen::of(nb::handle values) { return from_tuple<Seen>(values); }
nb::tuple KeptRow::tuple() const { return to_tuple(*this); }
KeptRow KeptRow::of(nb::handle values) { return from_tuple<KeptRow>(values); }
nb::tuple OwnRows::tuple() const { return to_tuple(*this); }
OwnRows OwnRows::of(nb::handle values) { return from_tuple<OwnRows>(values); }
nb::tuple PassIn::tuple() const { return to_tuple(*this); }
nb::tuple PassOut::tuple() const { return to_tuple(*this); }
PassOut PassOut::of(nb::handle values) { return from_tuple<PassOut>(values); }

}  // namespace

nb::tuple KeptStacks::tuple() const { return to_tuple(*this); }
KeptStacks KeptStacks::of(nb::handle values) { return from_tuple<KeptStacks>(values); }
nb::tuple ApplyIn::tuple() const { return to_tuple(*this); }
ApplyIn ApplyIn::of(nb::handle values) { return from_tuple<ApplyIn>(values); }
nb::tuple ItemIn::tuple() const { return to_tuple(*this); }
nb::tuple ItemOut::tuple() const { return to_tuple(*this); }
ItemOut ItemOut::of(nb::handle values) { return from_tuple<ItemOut>(values); }
nb::tuple StepIn::tuple() const { return to_tuple(*this); }
nb::tuple StepOut::tuple() const { return to_tuple(*this); }
StepOut StepOut::of(nb::handle values) { return from_tuple<StepOut>(values); }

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

// The item pass of the run's graphs: written out where it is called, or a graph
// function of the run, traced once and called for every item.
nb::object KerasRun::item_pass(bool written_out) {
    PassState state;
    state.model = a.model;
    state.step_axes = step_axes;
    state.objectives = objective_list;
    state.weight_column = weight_column;
    state.alpha_mask = a.alpha_mask;
    state.alpha_slice = a.alpha_slice;
    state.items = count();
    state.decide = deciding();
    state.prototype = kind.prototype;
    nb::object pass = branch("item_pass").body(pass_body, parameters<PassIn>(), std::move(state)).build();
    return written_out ? pass : tf.attr("function")(pass, "autograph"_a = false);
}

void KerasRun::make_item_graph(const Structure &structure) {
    ItemPlan p;
    p.chain.assign(plan.chain.begin() + plan.in_python, plan.chain.end());
    p.pass = item_pass(true);
    p.targets = fixed.targets.stack(tf);
    p.start_logits = fixed.start_logits.stack(tf);
    p.start_inputs = fixed.start_inputs.stack(tf);
    nb::object body = branch("item_step").body(item_body, parameters<ItemIn>(), std::move(p)).build();
    item_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), structure, true};
}

void KerasRun::make_step_graph(const Structure &structure) {
    StepGraphPlan p;
    p.items = graph_items(items);
    for (Index ix = 0; ix < count(); ++ix) {
        p.fixed.push_back(fixed_row(ix));
        if (structure.alpha_only) p.colours.push_back(fixed.colours.row(ix));
    }
    p.chain = plan.chain;
    p.pass = item_pass(count() <= kItemsWrittenOut);
    if (!apply_graph.graph.is_valid()) make_apply_graph();
    p.apply = apply_graph.graph;
    p.structure = structure;
    nb::object body = branch("step").body(step_body, parameters<StepIn>(), std::move(p)).build();
    step_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), structure};
}

void KerasRun::make_apply_graph() {
    nb::object body = branch("apply").body(apply_body, parameters<ApplyIn>(), ApplyPlan{graph_items(items)}).build();
    apply_graph = StepGraph{tf.attr("function")(body, "autograph"_a = false), nb::object(), Structure()};
}

}  // namespace lumvex::vision::keras_synthesis
