// lumvex.vision.keras_synthesis: a step. Every item goes through the transforms,
// preprocessing and model, keeps its best input, minimises the weighted
// objectives, masks and blurs its gradient, steps its optimiser and advances its
// learning-rate probe; the step loop and the step's report are the run base's.
//
// A step runs item after item in Python (item_step), or as one compiled step of
// every item (compiled_step), or with the caller's plain transforms and
// preprocessing called in Python and the rest of each item's step compiled,
// item after item (prefixed_step); keras_synthesis.hpp tells which and how the
// fields are read, compiled.cpp makes the graphs. The keep tests are the run
// base's, wherever a step decides them.
#include "keras_synthesis.hpp"

#include <optional>

namespace lumvex::vision::keras_synthesis {

namespace {

nb::list bools(const std::vector<char> &values) {
    nb::list out;
    for (char v : values) out.append(nb::bool_(v != 0));
    return out;
}

// channel_ix where it joins the colour and alpha channels: an integer axis
// (operator.index), one a C integer holds.
Index channel_axis(nb::handle channel_ix) {
    try {
        return to_ssize(channel_ix);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error =
            e.matches(PyExc_OverflowError)
                ? nb::handle(PyExc_ValueError)(
                      nb::str("config.vision_config.channel_ix does not join the colour and alpha channels: {!r} is "
                              "no axis of a batch")
                          .attr("format")(channel_ix))
                : nb::handle(PyExc_TypeError)(
                      nb::str("config.vision_config.channel_ix must be an integer, the axis the colour and alpha "
                              "channels are joined along; got {!r}")
                          .attr("format")(channel_ix));
        raise_from(error, e);
    }
}

}  // namespace

bool Structure::same(const Structure &other) const {
    return alpha_only == other.alpha_only && (!alpha_only || axis == other.axis);
}

void KerasRun::optimise_step(nb::handle, Index i) {
    switch (step_engine(i)) {
        case Engine::compiled:
            if (compiled_step(i)) return;
            break;
        case Engine::prefixed: prefixed_step(i); return;
        case Engine::each_item:
            for (Index ix = 0; ix < count(); ++ix) item_step(i, ix, nullptr);
            return;
    }
}

// Whether every item has kept a step (its input, transformed input and losses).
// A step other than step 1 before that (a progress bar that starts past 1) runs
// item after item.
Engine KerasRun::step_engine(Index i) {
    for (const KerasItem &it : items) {
        bool input = stacks_newer || !it.best_input.is_none();
        bool transformed = !it.best_transformed.is_none() || it.transformed_from.is_valid();
        bool losses = !it.losses.is_none() || it.losses_from.is_valid();
        if (i != 1 && !(input && transformed && losses)) return Engine::each_item;
    }
    if (!plan.made) {
        make_plan();
    } else if (plan.transforms_listed) {
        // A list the caller changed is planned again; one that cannot be read
        // is left to the composition, which reads it as the step does.
        std::optional<bool> unchanged;
        try {
            unchanged = transforms_unchanged();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return Engine::each_item;
        }
        if (!*unchanged) {
            make_plan();
            step_graph = item_graph = StepGraph();
        }
    }
    if (i == 1 && !(plan.first_compiled && plan.engine == Engine::compiled)) return Engine::each_item;
    return plan.engine;
}

// Whether the caller's transform list still holds the callables the plan was
// made from (always, when the module's own compose did not compose it).
bool KerasRun::transforms_unchanged() const {
    if (!plan.transforms_listed) return true;
    size_t k = 0;
    if (!transform_list.is_none())
        for (nb::handle t : transform_list) {
            if (k == plan.transforms.size() || !t.is(plan.transforms[k])) return false;
            ++k;
        }
    return k == plan.transforms.size();
}

// ---------------------------------------------------------------- what a step reads

// alpha_only, and channel_ix when it is on.
Structure KerasRun::read_structure() {
    Structure s;
    s.alpha_only = config.alpha_only();
    if (s.alpha_only) s.axis = channel_axis(config.channel_ix());
    return s;
}

// The fields an item's step reads before its comparison, after its structure:
// logit_clamp, always_update.
Reads KerasRun::read_before(const Structure &structure) {
    Reads r;
    r.structure = structure;
    r.clamp = clamps_logits();
    r.always = config.always_update();
    return r;
}

// The item's input as its structure makes it: a tensor of its variable, or its
// raw colour channels joined to the variable. A tensor, not the variable
// itself: a graph function traced on a variable keeps it, and fails once the
// variable is gone (in a later run).
nb::object KerasRun::item_input(const KerasItem &it, const Structure &structure) const {
    if (!structure.alpha_only) return tf.attr("identity")(it.input);
    return base::named("config.vision_config.channel_ix does not join the colour and alpha channels",
                       [&] { return tf.attr("concat")(list_of({it.colours, it.input}), "axis"_a = structure.axis); });
}

// ---------------------------------------------------------------- item after item

// The objectives' losses for one item step, one row per objective, times their
// weights: every item's kept inputs (at step 1 an empty list) and logits, the
// item's own rows among them as this step stored them.
nb::object KerasRun::weighted_losses(Index i, KerasItem &it, nb::handle input_a, nb::handle logits) {
    bool complete = i != 1;
    for (const KerasItem &other : items)
        if (other.best_input.is_none()) complete = false;
    nb::object concat = tf.attr("concat");
    nb::object all_inputs = complete ? concat(joined(&KerasItem::best_input), "axis"_a = 0) : nb::object(nb::list());
    nb::object all_logits = concat(joined(&KerasItem::best_logits), "axis"_a = 0);
    return call_objectives(tf, objective_list, weight_column,
                           {nb::borrow(input_a), all_inputs, it.start_input, it.start_logits, all_logits,
                            nb::borrow(logits), it.target_row, a.alpha_mask, getitem(input_a, a.alpha_slice)},
                           count());
}

// One item's step in Python, in the order of its reads and calls (its structure
// read already when `given`). The item keeps the step's own tensors, in its
// fields.
void KerasRun::item_step(Index i, Index ix, const Structure *given) {
    items_kept();
    settle(false);
    stacks = KeptStacks();
    KerasItem &it = item(ix);
    nb::object tape, probs, losses, loss;
    // The step's target probability (summed once) against the kept one,
    // compared when a keep test comes to it.
    nb::object mass;
    auto improved = [&] {
        if (!mass.is_valid()) mass = tf.attr("reduce_sum")(probs * it.target_row);
        return compare_bool(mass, tf.attr("reduce_sum")(it.best_probs * it.target_row), Py_GE);
    };
    TraceLock lock(true);
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(it.input);
        nb::object input_a = item_input(it, given ? *given : read_structure());
        nb::object transformed = a.preprocessing(a.transforms(input_a));
        nb::object logits = a.model(transformed);
        check_item_scores(logits);
        if (length(logits.attr("shape")) == 4)
            logits = tf.attr("math").attr("reduce_max")(logits, "axis"_a = step_axes);  // the best place
        probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);
        if (clamps_logits()) logits = tf.attr("minimum")(logits, it.start_logits);
        if (keep_best(i, improved)) {
            it.best_input = input_a;
            it.best_transformed = transformed;
            it.best_logits = logits;
            it.best_probs = probs;
        }
        losses = weighted_losses(i, it, input_a, logits);
        loss = tf.attr("reduce_sum")(losses);
    });
    nb::object grads = tape.attr("gradient")(loss, it.input);
    apply_gradient(tf, it.optimiser, it.input, grads, grad_mask, step_kernel(i));
    if (find_lr) probe(i, ix, losses, true);
    if (keep_best(i, improved)) it.losses = losses;
}

// The item's probe picks the next learning rate from this step's losses; the
// item's optimiser takes it now (`assign`), or after the step's gradients
// (which a prefixed step applies when its last item is done).
void KerasRun::probe(Index i, Index ix, nb::handle losses, bool assign) {
    KerasItem &it = item(ix);
    it.rate = it.probe.attr("update")(nb::int_(i - 1), it.rate, losses);
    if (assign) it.optimiser.attr("learning_rate").attr("assign")(it.rate);
}

// ---------------------------------------------------------------- what the items keep

// The items' own fields hold what they keep: cut from the stacks of the last
// compiled step when those are newer, each stack cut into its rows once.
void KerasRun::items_kept() {
    nb::object unstack = tf.attr("unstack");
    if (stacks_newer) {
        nb::object inputs = unstack(stacks.inputs), logits = unstack(stacks.logits), probs = unstack(stacks.probs);
        for (Index ix = 0; ix < count(); ++ix) {
            KerasItem &it = item(ix);
            it.best_input = getitem(inputs, ix);
            it.best_logits = getitem(logits, ix);
            it.best_probs = getitem(probs, ix);
        }
        stacks_newer = false;
    }
    std::vector<std::pair<nb::object, nb::object>> cut;  // a stack and its rows
    auto row = [&](nb::object &from, Index ix) {
        for (const auto &c : cut)
            if (c.first.is(from)) return getitem(c.second, ix);
        cut.emplace_back(from, unstack(from));
        return getitem(cut.back().second, ix);
    };
    for (Index ix = 0; ix < count(); ++ix) {
        KerasItem &it = item(ix);
        if (it.transformed_from.is_valid()) it.best_transformed = row(it.transformed_from, ix);
        if (it.losses_from.is_valid()) it.losses = row(it.losses_from, ix);
        it.transformed_from = it.losses_from = nb::object();
    }
}

// What a graph takes of what the items keep: the stacks, made from the items'
// fields unless a graph left them or nothing changed them since (an item step
// drops them). Before step 1 an item keeps its input as `structure` makes it.
const KeptStacks &KerasRun::kept_stacks(const Structure &structure) {
    if (stacks.inputs.is_valid()) return stacks;
    nb::object stack = tf.attr("stack");
    nb::list inputs;
    for (const KerasItem &it : items)
        inputs.append(it.best_input.is_none() ? item_input(it, structure) : it.best_input);
    stacks = KeptStacks{stack(inputs), stack(joined(&KerasItem::best_logits)), stack(joined(&KerasItem::best_probs))};
    return stacks;
}

// ---------------------------------------------------------------- compiled steps

// One compiled step of every item: each item's structure read, then its fields
// before the comparison, then the graph (which reads the keep test's
// objective_weight and use_blur by its call back), then, item after item, the
// probe and the loss keep test. When an item's structure is not the one the
// graph joins, the step runs item after item on the structures read: false.
bool KerasRun::compiled_step(Index i) {
    Index n = count();
    std::vector<Structure> structures;
    for (Index ix = 0; ix < n; ++ix) structures.push_back(read_structure());
    bool alike = true;
    for (const Structure &s : structures) alike = alike && s.same(structures[0]);
    if (alike && !step_graph.graph.is_valid()) make_step_graph(structures[0]);
    if (!alike || !structures[0].same(step_graph.structure)) {
        for (Index ix = 0; ix < n; ++ix) item_step(i, ix, &structures[static_cast<size_t>(ix)]);
        return true;
    }
    std::vector<char> clamp, always;
    for (const Structure &s : structures) {
        Reads r = read_before(s);
        clamp.push_back(r.clamp);
        always.push_back(r.always);
    }
    const KeptStacks &kept = kept_stacks(structures[0]);
    nb::object boolean = tf.attr("bool"), constant = tf.attr("constant");
    // The step applies what the step before left when every item has a gradient; the host applies the rest.
    bool every = !left.has.empty(), nothing = !left.rates;
    for (char has : left.has) {
        every = every && has;
        nothing = nothing && !has;
    }
    if (!every && !nothing) settle(true);
    ApplyIn before = left_args(false);
    StepIn in{kept.inputs,
              kept.logits,
              kept.probs,
              constant(bools(clamp), "dtype"_a = boolean),
              constant(bools(always), "dtype"_a = boolean),
              constant(nb::int_(i), "dtype"_a = tf.attr("int64")),
              grad_mask,
              before.grads,
              constant(nb::bool_(every), "dtype"_a = boolean),
              before.ks,
              before.rates};
    StepOut out = StepOut::of(call_graph(step_graph, in.values()));
    stacks = KeptStacks{out.kept_inputs, out.kept_logits, out.kept_probs};
    stacks_newer = true;
    left = nothing_left(n);

    nb::object flags = host(out.flags);
    nb::object keep = getitem(flags, Flag::kept), improved = getitem(flags, Flag::improved),
               self_equal = getitem(flags, Flag::self_equal), has = getitem(flags, Flag::has_gradient);
    left.stack = out.grads;
    bool listed = PyList_Check(out.transformed.ptr());
    nb::object loss_rows = find_lr ? tf.attr("unstack")(out.losses) : nb::object();
    for (Index ix = 0; ix < n; ++ix) {
        KerasItem &it = item(ix);
        bool kept_step = truthy(getitem(keep, ix));
        if (kept_step) {
            it.best_transformed = listed ? getitem(out.transformed, ix) : nb::none();
            it.transformed_from = listed ? nb::object() : out.transformed;
        }
        left.has[static_cast<size_t>(ix)] = truthy(getitem(has, ix));
        // The kept probabilities are this step's when the first test passed.
        bool no_worse = truthy(getitem(kept_step ? self_equal : improved, ix));
        after_graph(i, ix, no_worse, find_lr ? getitem(loss_rows, ix) : nb::object(), out.losses, true);
    }
    return true;
}

// One step whose chain starts with callables called in Python, item after item:
// the item's structure read, its input through those callables under a gradient
// tape, its fields read before the comparison, then the rest of its step as one
// graph (which reads the keep test's objective_weight by its call back when the
// comparison fails) that gives the gradients with respect to the item's input
// and the input of the compiled part of its chain; the tape carries them back to
// the item's variable. Then use_blur, the probe and the loss keep test. The
// items' gradients are applied when the last item is done, each masked and
// blurred as its step read, then the probes' learning rates. An item whose
// structure is not the one the graph joins, or whose transform list changed,
// takes its step item after item.
void KerasRun::prefixed_step(Index i) {
    Index n = count();
    settle(true);
    nb::object constant = tf.attr("constant"), boolean = tf.attr("bool");
    nb::object step = constant(nb::int_(i), "dtype"_a = tf.attr("int64"));
    if (item_indices.empty()) {
        for (Index ix = 0; ix < n; ++ix) item_indices.push_back(constant(nb::int_(ix), "dtype"_a = tf.attr("int32")));
        truth[0] = constant(false, "dtype"_a = boolean);
        truth[1] = constant(true, "dtype"_a = boolean);
    }
    for (Index ix = 0; ix < n; ++ix) {
        KerasItem &it = item(ix);
        std::optional<Structure> read;
        bool unchanged = false;
        try {
            unchanged = transforms_unchanged();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (unchanged) {
            read = read_structure();
            if (!item_graph.graph.is_valid()) make_item_graph(*read);
        }
        if (!unchanged || !read->same(item_graph.structure)) {
            item_step(i, ix, read ? &*read : nullptr);
            continue;
        }
        nb::object tape, input_a, chained;
        {
            TraceLock lock(true);
            with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
                tape = nb::borrow(entered);
                tape.attr("watch")(it.input);
                input_a = item_input(it, *read);
                chained = input_a;
                for (Index k = 0; k < plan.in_python; ++k) chained = plan.chain[static_cast<size_t>(k)](chained);
            });
        }
        Reads r = read_before(*read);
        const KeptStacks &kept = kept_stacks(*read);
        ItemIn in{input_a,        chained,         kept.inputs,
                  kept.logits,    kept.probs,      item_indices[static_cast<size_t>(ix)],
                  it.target_row,  it.start_logits, it.start_input,
                  truth[r.clamp], truth[r.always], step};
        ItemOut out = ItemOut::of(call_graph(item_graph, in.values()));
        stacks = KeptStacks{out.kept_inputs, out.kept_logits, out.kept_probs};
        stacks_newer = true;
        nb::object flags = host(out.flags);
        bool kept_step = truthy(getitem(flags, Flag::kept));
        if (kept_step) {
            it.best_transformed = out.transformed;
            it.transformed_from = nb::object();
        }
        nb::object g = carried_back(tape, it.input, input_a, chained, out.grad_input, out.grad_chained);
        if (!g.is_none()) {
            g = tf.attr("convert_to_tensor")(g);
            left.rows[static_cast<size_t>(ix)] = grad_mask.is_none() ? g : g * grad_mask;
            left.has[static_cast<size_t>(ix)] = 1;
        }
        bool no_worse = truthy(getitem(flags, kept_step ? Flag::self_equal : Flag::improved));
        after_graph(i, ix, no_worse, out.losses, out.losses, false);
    }
}

// The gradient of an item's variable, from a graph's gradients with respect to
// the item's input (`g_input`) and the input of the chain's compiled part
// (`g_chained`), carried back through the Python callables by `tape`; None when
// the loss reaches neither.
nb::object KerasRun::carried_back(nb::handle tape, nb::handle variable, nb::handle input_a, nb::handle chained,
                                  nb::handle g_input, nb::handle g_chained) {
    nb::list targets, output_gradients;
    auto target = [&](nb::handle x, nb::handle g) {
        if (g.is_none()) return;
        targets.append(x);
        output_gradients.append(g);
    };
    if (chained.is(input_a)) {
        target(input_a, g_input.is_none()     ? g_chained
                        : g_chained.is_none() ? g_input
                                              : nb::object(g_input + g_chained));
    } else {
        target(input_a, g_input);
        target(chained, g_chained);
    }
    if (length(targets) == 0) return nb::none();
    TraceLock lock(true);
    return tape.attr("gradient")(targets, variable, "output_gradients"_a = output_gradients);
}

// What the host reads and does for item ix after a graph took its step:
// use_blur, for the gradient the step leaves; the probe, fed the step's losses
// (`row`, the item's), whose learning rate the optimiser takes with that
// gradient; the loss keep test (`no_worse`: the step's target probability
// against the kept one, after the step's own keep test), which keeps the item's
// losses (`losses`, or its row of them when `stacked`).
void KerasRun::after_graph(Index i, Index ix, bool no_worse, nb::handle row, nb::handle losses, bool stacked) {
    KerasItem &it = item(ix);
    left.ks[static_cast<size_t>(ix)] = step_kernel(i);
    left.rates = find_lr;
    if (find_lr) probe(i, ix, row, false);
    if (!keep_best(i, [&] { return no_worse; })) return;
    it.losses = stacked ? nb::none() : nb::borrow(losses);
    it.losses_from = stacked ? nb::borrow(losses) : nb::object();
}

// ---------------------------------------------------------------- the gradients a step left

// The gradients left as a graph takes them: stacked (zeros where an item has
// none), whether each item has one (with `per_item`: the apply graph's; the
// compiled step applies every item's or none), each one's kernel size (0:
// none) in a run with the blur schedule, and the items' learning rates when
// the run probes.
ApplyIn KerasRun::left_args(bool per_item) {
    Index n = count();
    nb::object constant = tf.attr("constant");
    if (left.has.empty()) left.has.assign(static_cast<size_t>(n), 0);
    if (left.ks.empty()) left.ks.assign(static_cast<size_t>(n), nb::object());
    nb::object grads = left.stack;
    if (!grads.is_valid()) {
        nb::list rows;
        for (Index ix = 0; ix < n; ++ix) {
            size_t k = static_cast<size_t>(ix);
            bool has = k < left.rows.size() && left.rows[k].is_valid();
            rows.append(has ? left.rows[k] : tf.attr("zeros_like")(item(ix).input));
        }
        grads = tf.attr("stack")(rows);
    }
    ApplyIn args{grads, nb::none(), nb::none(), nb::none()};
    if (per_item) args.has = constant(bools(left.has), "dtype"_a = tf.attr("bool"));
    if (all_ks.is_valid()) {
        nb::list sizes;
        for (const nb::object &ks : left.ks) sizes.append(ks.is_valid() ? ks : nb::object(nb::int_(0)));
        args.ks = constant(sizes, "dtype"_a = tf.attr("int32"));
    }
    if (find_lr) args.rates = constant(joined(&KerasItem::rate), "dtype"_a = tf.attr("float32"));
    return args;
}

// The gradients the last step left, applied now (before a step that reads the
// items' variables otherwise than the compiled step): by the apply graph when
// `compiled`, else one item after another. Afterwards nothing is left, one
// empty entry per item.
void KerasRun::settle(bool compiled) {
    bool any = left.rates;
    for (char has : left.has) any = any || has;
    if (any && compiled) {
        if (!apply_graph.graph.is_valid()) make_apply_graph();
        call_graph(apply_graph, left_args(true).values());
    } else if (any) {
        nb::object rows = left.stack.is_valid() ? tf.attr("unstack")(left.stack) : nb::object();
        for (Index ix = 0; ix < count(); ++ix) {
            size_t k = static_cast<size_t>(ix);
            KerasItem &it = item(ix);
            if (left.has[k])
                apply_gradient(tf, it.optimiser, it.input, rows.is_valid() ? getitem(rows, ix) : left.rows[k],
                               nb::none(), left.ks[k]);
            if (left.rates) it.optimiser.attr("learning_rate").attr("assign")(it.rate);
        }
    }
    left = nothing_left(count());
}

// Nothing left, for `n` items: an empty entry for each.
LeftGradients nothing_left(Index n) {
    LeftGradients nothing;
    nothing.rows.assign(static_cast<size_t>(n), nb::object());
    nothing.ks.assign(static_cast<size_t>(n), nb::object());
    nothing.has.assign(static_cast<size_t>(n), 0);
    return nothing;
}

}  // namespace lumvex::vision::keras_synthesis
