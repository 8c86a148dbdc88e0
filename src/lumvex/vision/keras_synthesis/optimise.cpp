// lumvex.vision.keras_synthesis: a step. Every item goes through the transforms,
// preprocessing and model, keeps its best input, minimises the weighted
// objectives, masks and blurs its gradient, steps its optimiser and advances its
// learning-rate probe; the step loop and the step's report are the run base's.
//
// A step runs item after item in Python (item_step), or as one compiled step of
// every item (compiled_run), or with the caller's plain transforms and
// preprocessing called in Python item after item and the rest compiled
// (prefixed_run); keras_synthesis.hpp tells which, compiled.cpp makes the graphs.
// Every field of the configuration a step reads is read for each item, in item
// order, where the step needs it: in Python by the item step itself, in a
// compiled step by the host after the graph (keras_synthesis.hpp tells how).
#include "keras_synthesis.hpp"

namespace lumvex::vision::keras_synthesis {

namespace {

nb::object list_of(std::initializer_list<nb::handle> values) {
    nb::list out;
    for (nb::handle v : values) out.append(v);
    return out;
}

}  // namespace

void KerasRun::optimise_step(nb::handle, Index i) {
    switch (step_engine(i)) {
        case Engine::compiled:
            if (compiled_run(i)) return;
            break;  // the step's structure changed: item after item
        case Engine::prefixed: prefixed_run(i); return;
        case Engine::each_item: break;
    }
    // The items' variables are read item after item: the previous compiled
    // step's gradients first. What the items keep may change shape: the
    // compiled step traces again.
    flush_pending(false);
    sync_items();
    step_call = nb::object();
    kept_stack = nb::object();
    for (Index ix = 0; ix < count(); ++ix) item_step(i, ix);
}

// The steps of a run whose model, objectives, blur or optimisers must be called
// in Python run item after item; so does a step other than step 1 before every
// item has kept a step, step 1 of a run with objectives other than the module's
// own terms (see StepPlan::first_compiled) and step 1 of a compiled run that
// optimises only alpha (the graph joins the channels on channel_ix as a step
// last read it). The plan
// is made when the first step starts and made again when the caller's
// transform list no longer holds what it held.
Engine KerasRun::step_engine(Index i) {
    if (i != 1 && !kept_everything()) return Engine::each_item;
    if (!plan.made) make_plan();
    if (plan.transforms_listed) {
        bool same = true;
        try {
            std::vector<nb::object> now;
            if (!transform_list.is_none())
                for (nb::handle t : transform_list) now.push_back(nb::borrow(t));
            same = now.size() == plan.transforms.size();
            for (size_t k = 0; same && k < now.size(); ++k) same = now[k].is(plan.transforms[k]);
        } catch (nb::python_error &) {
            // The list cannot be read: the composition calls it as the step does.
            return Engine::each_item;
        }
        if (!same) {
            flush_pending(false);
            make_plan();
            step_graph = step_call = lead_graph = apply_graph = apply_call = nb::object();
            kept_stack = nb::object();
        }
    }
    if (i == 1 && !plan.first_compiled) return Engine::each_item;
    if (plan.engine == Engine::compiled && plan.alpha_only && !plan.channel_ix.is_valid()) {
        if (!seen_channel_ix.is_valid()) return Engine::each_item;
        plan.channel_ix = seen_channel_ix;
    }
    return plan.engine;
}

// ---------------------------------------------------------------- item after item

// The item's input: its variable, or, with only alpha optimised, its raw
// colour channels joined to the variable on channel_ix.
nb::object KerasRun::item_input(KerasItem &it, bool alpha_only) {
    seen_alpha_only = alpha_only;
    if (!alpha_only) return it.input;
    nb::object axis = config.channel_ix();
    seen_channel_ix = axis;
    return base::named("config.vision_config.channel_ix does not join the colour and alpha channels",
                       [&] { return tf.attr("concat")(list_of({it.colours, it.input}), "axis"_a = axis); });
}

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
                            nb::borrow(logits), it.target_row, a.alpha_mask, getitem(input_a, a.alpha_slice)});
}

// One item's step in Python, in the order of its reads and calls. What the
// item keeps are copies of the step's values (identity under the tape, so that
// the objectives' joined keywords still carry the item's own gradient).
void KerasRun::item_step(Index i, Index ix) {
    KerasItem &it = item(ix);
    nb::object tape, input_a, probs, losses, loss;
    // The step's target probability (summed once) against the kept one,
    // compared when a keep test comes to it.
    nb::object mass;
    auto improved = [&] {
        if (!mass.is_valid()) mass = tf.attr("reduce_sum")(probs * it.target_row);
        return compare_bool(mass, tf.attr("reduce_sum")(it.best_probs * it.target_row), Py_GE);
    };
    auto keep_test = [&] {
        it.read_always = config.always_update();
        return it.read_always || i == 1 || !kind.prototype || improved() || finish_keep(i, false, false);
    };
    TraceLock lock(true);
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(it.input);
        input_a = item_input(it, config.alpha_only());
        nb::object transformed = a.preprocessing(a.transforms(input_a));
        nb::object logits = a.model(transformed);
        check_item_scores(logits);
        if (length(logits.attr("shape")) == 4)
            logits = tf.attr("math").attr("reduce_max")(logits, "axis"_a = step_axes);  // the best place
        probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);
        it.read_clamp = clamps_logits();
        if (it.read_clamp) logits = tf.attr("minimum")(logits, it.start_logits);
        if (keep_test()) {
            nb::object identity = tf.attr("identity");
            it.best_input = identity(input_a);
            it.best_transformed = identity(transformed);
            it.best_logits = identity(logits);
            it.best_probs = probs;
        }
        losses = weighted_losses(i, it, input_a, logits);
        loss = tf.attr("reduce_sum")(losses);
    });
    nb::object grads = tape.attr("gradient")(loss, it.input);
    if (!grads.is_none()) {
        grads = tf.attr("convert_to_tensor")(grads);
        if (!grad_mask.is_none()) grads = grads * grad_mask;
    }
    nb::object ks = step_kernel(i);
    if (!grads.is_none() && ks.is_valid()) grads = own("blur")(grads, "ks"_a = ks, "sigma"_a = ks / nb::int_(6));
    // None leaves the item where it is: the optimiser skips a variable without a gradient.
    nb::object zip = import("builtins").attr("zip");
    it.optimiser.attr("apply_gradients")(zip(list_of({grads}), list_of({it.input})));
    if (find_lr) probe(i, ix, losses, true);
    if (keep_test()) it.losses = losses;
}

// The item's probe picks the next learning rate from this step's losses; the
// item's optimiser takes it now (`assign`), or after the step's gradients,
// which wait for the next compiled step. Returns it.
nb::object KerasRun::probe(Index i, Index ix, nb::handle losses, bool assign) {
    KerasItem &it = item(ix);
    nb::object lr_i = it.probe.attr("update")(nb::int_(i - 1), it.rate, losses);
    it.rate = lr_i;
    if (assign) it.optimiser.attr("learning_rate").attr("assign")(lr_i);
    return lr_i;
}

// ---------------------------------------------------------------- what a step reads

// The keep tests of item step i, past always_update (`always`, read by the
// caller): step 1, a run type other than "prototype" and the comparison
// (`improved`), then objective_weight, read only when the others fail. Its sign
// is kept for the next compiled step.
bool KerasRun::finish_keep(Index i, bool always, bool improved) {
    if (always || i == 1 || !kind.prototype || improved) return true;
    negative_weight = config.negative_objective_weight();
    return *negative_weight;
}

// ---------------------------------------------------------------- compiled steps

namespace {

// A graph function called with `args`: through the concrete function it traced
// for them (`traced`, made at the first call), unless every graph function runs
// eagerly.
nb::object call_traced(nb::handle tf, nb::handle graph, nb::object &traced, nb::handle args) {
    nb::tuple values(args);
    if (truthy(tf.attr("config").attr("functions_run_eagerly")())) return graph(*values);
    if (!traced.is_valid()) traced = graph.attr("get_concrete_function")(*values);
    return traced(*values);
}

nb::list bools(const std::vector<char> &values) {
    nb::list out;
    for (char v : values) out.append(nb::bool_(v != 0));
    return out;
}

}  // namespace

// Whether item ix's step (read now: alpha_only, and channel_ix when it is on)
// still joins its input as the compiled step does.
bool KerasRun::same_structure() {
    bool alpha_only = config.alpha_only();
    if (alpha_only != plan.alpha_only) return false;
    if (!alpha_only) return true;
    nb::object axis = config.channel_ix();
    try {
        return plan.channel_ix.is_valid() && compare_bool(axis, plan.channel_ix, Py_EQ);
    } catch (nb::python_error &) {
        return false;
    }
}

// Item ix's fields read right after its Python callables, when another item's
// follow (Engine::prefixed): all but objective_weight, which waits for the graph.
void KerasRun::read_early(Index i, Index ix) {
    KerasItem &it = item(ix);
    ItemDecision &d = decisions[static_cast<size_t>(ix)];
    d.early = true;
    d.clamp = it.read_clamp = clamps_logits();
    d.always = it.read_always = config.always_update();
    d.ks = step_kernel(i);
    d.always_losses = it.read_always = config.always_update();
}

// What the step graph is given for item ix: what the item's step has read, or
// else what its previous step read, and the sign objective_weight had when the
// keep tests last read it.
void KerasRun::give(Index ix) {
    const KerasItem &it = item(ix);
    ItemDecision &d = decisions[static_cast<size_t>(ix)];
    d.given_clamp = d.early ? d.clamp : it.read_clamp;
    d.given_keep =
        (d.early ? d.always : it.read_always) || deciding_first || !kind.prototype || negative_weight.value_or(false);
    d.given_drop = false;
}

// The same, taken from the decisions the host made after the graph.
void KerasRun::give_decided(Index ix) {
    ItemDecision &d = decisions[static_cast<size_t>(ix)];
    d.given_clamp = d.clamp;
    d.given_keep = d.keep;
    d.given_drop = !d.keep;
}

// Item ix's fields read after the graph, in the order its step reads them (an
// item read early: objective_weight only, where its keep tests need it), from
// the graph's comparison of the item's target probability with the kept one
// (`improved`) and with itself (`self_equal`: false only for NaN). True when
// what the graph was given agrees with them.
bool KerasRun::read_after(Index i, Index ix, bool improved, bool self_equal) {
    KerasItem &it = item(ix);
    ItemDecision &d = decisions[static_cast<size_t>(ix)];
    if (!d.early) {
        d.clamp = it.read_clamp = clamps_logits();
        d.always = it.read_always = config.always_update();
    }
    d.keep = finish_keep(i, d.always, improved);
    if (!d.early) {
        d.ks = step_kernel(i);
        d.always_losses = it.read_always = config.always_update();
    }
    // The kept probabilities are this step's when the first test passed.
    d.keep_losses = finish_keep(i, d.always_losses, d.keep ? self_equal : improved);
    return d.clamp == d.given_clamp && d.keep == ((d.given_keep || improved) && !d.given_drop);
}

// The step graph's arguments (after the inputs of a chain started in Python):
// what the items keep, what the host gives for each item and, when `previous`
// is set, the previous step's gradients to apply first.
nb::list KerasRun::step_args(bool previous) {
    nb::object constant = tf.attr("constant");
    nb::list args;
    if (!kept_stack.is_valid()) start_kept(joined(&KerasItem::best_input));
    for (nb::handle kept : kept_stack) args.append(kept);
    std::vector<char> clamp, keep, drop;
    for (const ItemDecision &d : decisions) {
        clamp.push_back(d.given_clamp);
        keep.push_back(d.given_keep);
        drop.push_back(d.given_drop);
    }
    nb::object boolean = tf.attr("bool");
    args.append(constant(bools(clamp), "dtype"_a = boolean));
    args.append(constant(bools(keep), "dtype"_a = boolean));
    args.append(constant(bools(drop), "dtype"_a = boolean));
    for (nb::handle arg : pending_args(previous)) args.append(arg);
    return args;
}

// The previous step's gradients as a graph takes them (when `previous` is set
// and there are any; else nothing to apply): stacked, whether each is applied,
// its blur kernel size and sigma, the learning rate each optimiser takes after
// it and whether it does.
nb::list KerasRun::pending_args(bool previous) {
    nb::object constant = tf.attr("constant"), stack = tf.attr("stack");
    nb::list args, ks, sigma, lr;
    bool apply = previous && pending.grads.is_valid();
    if (!no_grads.is_valid()) no_grads = tf.attr("zeros_like")(stack(joined(&KerasItem::input)));
    for (Index ix = 0; ix < count(); ++ix) {
        size_t k = static_cast<size_t>(ix);
        nb::object size = apply ? pending.ks[k] : nb::object();
        ks.append(size.is_valid() ? size : nb::object(nb::int_(0)));
        sigma.append(size.is_valid() ? size / nb::int_(6) : nb::object(nb::float_(0.0)));
        lr.append(apply && pending.lr[k].is_valid() ? pending.lr[k] : nb::object(nb::float_(0.0)));
    }
    args.append(apply ? pending.grads : no_grads);
    args.append(constant(nb::bool_(apply), "dtype"_a = tf.attr("bool")));
    args.append(constant(ks, "dtype"_a = tf.attr("int32")));
    args.append(constant(sigma, "dtype"_a = tf.attr("float64")));
    args.append(constant(lr, "dtype"_a = tf.attr("float32")));
    return args;
}

// What the items keep before step 1, as a step graph takes it: `inputs` (the
// items' inputs of step 1, which it replaces) and the starting logits and
// probabilities.
void KerasRun::start_kept(nb::handle inputs) {
    nb::object stack = tf.attr("stack");
    kept_stack =
        nb::make_tuple(stack(inputs), stack(joined(&KerasItem::best_logits)), stack(joined(&KerasItem::best_probs)));
}

// Whether every item has kept a step: inputs, transformed inputs, losses.
bool KerasRun::kept_everything() const {
    for (const KerasItem &it : items) {
        if (items_current && it.best_input.is_none()) return false;
        if (it.best_transformed.is_none() && !it.transformed_from.is_valid()) return false;
        if (it.losses.is_none() && !it.losses_from.is_valid()) return false;
    }
    return true;
}

// What the items keep, in their own fields: the rows of the stacks the last
// compiled steps left, each stack cut into its rows once.
void KerasRun::sync_items() {
    nb::object unstack = tf.attr("unstack");
    if (!items_current && kept_stack.is_valid()) {
        nb::object inputs = unstack(getitem(kept_stack, 0)), logits = unstack(getitem(kept_stack, 1)),
                   probs = unstack(getitem(kept_stack, 2));
        for (Index ix = 0; ix < count(); ++ix) {
            KerasItem &it = item(ix);
            it.best_input = getitem(inputs, ix);
            it.best_logits = getitem(logits, ix);
            it.best_probs = getitem(probs, ix);
        }
    }
    items_current = true;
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

// What a step graph gave: every item's kept inputs, logits and probabilities
// (as its keep-best test left them), and its transformed input where the test
// passed.
void KerasRun::store_step(nb::handle out) {
    kept_stack = nb::make_tuple(getitem(out, 0), getitem(out, 1), getitem(out, 2));
    items_current = false;
    nb::object transformed = getitem(out, 4);
    bool listed = PyList_Check(transformed.ptr());
    for (Index ix = 0; ix < count(); ++ix) {
        if (!decisions[static_cast<size_t>(ix)].keep) continue;
        KerasItem &it = item(ix);
        if (listed) {
            it.best_transformed = getitem(transformed, ix);
            it.transformed_from = nb::object();
        } else {
            it.transformed_from = transformed;
        }
    }
}

// The step's gradients (stacked, and whether each item has one) wait to be
// applied, with the kernel sizes the step read, by the next step's graph; then
// each item's probe is fed (its learning rate reaches the optimiser after that
// application) and its losses kept where the loss keep test passed.
void KerasRun::finish_step(Index i, nb::handle out, nb::handle grads, std::vector<char> has) {
    Index n = count();
    pending.grads = nb::borrow(grads);
    pending.apply = std::move(has);
    pending.ks.assign(static_cast<size_t>(n), nb::object());
    pending.lr.assign(static_cast<size_t>(n), nb::object());
    bool every_item = true;
    for (Index ix = 0; ix < n; ++ix) {
        size_t k = static_cast<size_t>(ix);
        every_item = every_item && pending.apply[k];
        pending.ks[k] = decisions[k].ks;
    }
    // A graph applies every item's gradient or none: an item without one (its
    // loss does not reach it) has the others' applied here and now.
    if (!every_item) flush_pending(false);
    nb::object losses = getitem(out, 3);
    if (find_lr) {
        nb::object rows = tf.attr("unstack")(losses);
        for (Index ix = 0; ix < n; ++ix) {
            nb::object lr = probe(i, ix, getitem(rows, ix), !every_item);
            if (every_item) pending.lr[static_cast<size_t>(ix)] = lr;
        }
    }
    for (Index ix = 0; ix < n; ++ix)
        if (decisions[static_cast<size_t>(ix)].keep_losses) item(ix).losses_from = losses;
}

// The previous compiled step's gradients applied here and now, as the next
// step's graph would have: before anything reads the variables again (a step
// taken item after item, the Python callables of a chain) or, after the last
// step, before the run ends. By a graph of their own when `compiled` (before
// every step of a chain whose first callable is a plain one), else one item
// after another.
void KerasRun::flush_pending(bool compiled) {
    if (!pending.grads.is_valid()) return;
    if (compiled) {
        if (!apply_graph.is_valid()) apply_graph = make_apply_graph();
        call_traced(tf, apply_graph, apply_call, pending_args(true));
        pending = Pending();
        return;
    }
    nb::object grads = tf.attr("unstack")(pending.grads);
    nb::object zip = import("builtins").attr("zip");
    for (Index ix = 0; ix < count(); ++ix) {
        size_t k = static_cast<size_t>(ix);
        KerasItem &it = item(ix);
        if (pending.apply[k]) {
            nb::object g = getitem(grads, ix);
            if (!grad_mask.is_none()) g = g * grad_mask;
            const nb::object &ks = pending.ks[k];
            if (ks.is_valid()) g = own("blur")(g, "ks"_a = ks, "sigma"_a = ks / nb::int_(6));
            it.optimiser.attr("apply_gradients")(zip(list_of({g}), list_of({it.input})));
        }
        if (pending.lr[k].is_valid()) it.optimiser.attr("learning_rate").attr("assign")(pending.lr[k]);
    }
    pending = Pending();
}

// One compiled step of every item. False when an item's alpha_only or
// channel_ix no longer gives the structure the graph joins: nothing of the
// step was kept (the previous step's gradients were applied), and the step
// runs item after item.
bool KerasRun::compiled_run(Index i) {
    if (!step_graph.is_valid()) step_graph = make_step_graph(false);
    Index n = count();
    decisions.assign(static_cast<size_t>(n), ItemDecision());
    deciding_first = i == 1;
    for (Index ix = 0; ix < n; ++ix) give(ix);
    if (!kept_stack.is_valid() && i == 1) {
        // Nothing is kept before step 1, which keeps every item's step: the items as they start.
        nb::list inputs;
        for (const KerasItem &it : items) inputs.append(tf.attr("identity")(it.input));
        start_kept(inputs);
    }
    nb::object out = call_traced(tf, step_graph, step_call, step_args(true));
    pending = Pending();
    nb::object improved = host(getitem(out, 6)), self_equal = host(getitem(out, 7));
    bool agree = true;
    for (Index ix = 0; ix < n; ++ix) {
        if (!same_structure()) {
            kept_stack = nb::object();
            return false;
        }
        agree = read_after(i, ix, truthy(getitem(improved, ix)), truthy(getitem(self_equal, ix))) && agree;
    }
    if (!agree) {
        for (Index ix = 0; ix < n; ++ix) give_decided(ix);
        out = call_traced(tf, step_graph, step_call, step_args(false));
    }
    store_step(out);
    nb::object flags = host(getitem(out, 8));
    std::vector<char> has;
    for (Index ix = 0; ix < n; ++ix) has.push_back(truthy(getitem(flags, ix)));
    finish_step(i, out, getitem(out, 5), std::move(has));
    return true;
}

// One step whose chain starts with callables called in Python: every item's
// input (its fields alpha_only and channel_ix read first) through them, under
// one gradient tape, the compiled ones that come first for every item at once,
// the rest item after item, each item's other fields read after its own (the
// last item's after the graph); then the rest of every item's step as one
// graph, which gives the gradients with respect to each item's input and the
// input of the compiled part of its chain; the tape carries them back to the
// items' variables.
void KerasRun::prefixed_run(Index i) {
    if (!step_graph.is_valid()) step_graph = make_step_graph(true);
    if (plan.leading > 0 && !lead_graph.is_valid()) lead_graph = make_lead_graph();
    Index n = count();
    // The Python callables read the variables: the previous step's gradients
    // first, applied by the lead graph when there is one.
    if (plan.leading == 0) flush_pending(true);
    decisions.assign(static_cast<size_t>(n), ItemDecision());
    deciding_first = i == 1;
    nb::list inputs, chained;
    nb::object tape;
    {
        TraceLock lock(true);
        with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
            tape = nb::borrow(entered);
            auto input_of = [&](Index ix) {
                KerasItem &it = item(ix);
                tape.attr("watch")(it.input);
                return item_input(it, config.alpha_only());
            };
            nb::object led;
            if (plan.leading > 0) {
                for (Index ix = 0; ix < n; ++ix) inputs.append(input_of(ix));
                nb::list lead_args;
                lead_args.append(inputs);
                for (nb::handle arg : pending_args(true)) lead_args.append(arg);
                led = lead_graph(*nb::tuple(lead_args));
                pending = Pending();
            }
            for (Index ix = 0; ix < n; ++ix) {
                if (plan.leading == 0) inputs.append(input_of(ix));
                nb::object x = plan.leading > 0 ? getitem(led, ix) : getitem(inputs, ix);
                for (Index k = plan.leading; k < plan.in_python; ++k) x = plan.chain[static_cast<size_t>(k)](x);
                chained.append(x);
                if (ix < n - 1) read_early(i, ix);
            }
        });
    }
    for (Index ix = 0; ix < n; ++ix) give(ix);
    if (!kept_stack.is_valid() && i == 1) start_kept(inputs);
    auto run_graph = [&] {
        nb::list args;
        args.append(inputs);
        args.append(chained);
        for (nb::handle arg : step_args(false)) args.append(arg);
        return step_graph(*nb::tuple(args));
    };
    nb::object out = run_graph();
    nb::object improved = host(getitem(out, 6)), self_equal = host(getitem(out, 7));
    bool agree = true;
    for (Index ix = 0; ix < n; ++ix)
        agree = read_after(i, ix, truthy(getitem(improved, ix)), truthy(getitem(self_equal, ix))) && agree;
    if (!agree) {
        for (Index ix = 0; ix < n; ++ix) give_decided(ix);
        out = run_graph();
    }
    store_step(out);

    // Each item's gradients, carried back through its Python callables. The
    // gradient with respect to an item's input is its variable's own when the
    // input is the variable; an item whose loss reaches neither of its inputs
    // gets none.
    nb::object grads = getitem(out, 5);
    nb::list targets, output_gradients, variables;
    std::vector<nb::object> direct(static_cast<size_t>(n));
    std::vector<char> has;
    for (Index ix = 0; ix < n; ++ix) {
        KerasItem &it = item(ix);
        nb::object g_input = getitem(grads, 2 * ix), g_chained = getitem(grads, 2 * ix + 1);
        nb::object input_a = getitem(inputs, ix), x = getitem(chained, ix);
        variables.append(it.input);
        has.push_back(!g_input.is_none() || !g_chained.is_none());
        if (input_a.is(it.input)) {
            direct[static_cast<size_t>(ix)] = g_input;
        } else if (!g_input.is_none()) {
            targets.append(input_a);
            output_gradients.append(g_input);
        }
        if (!g_chained.is_none() && !x.is(it.input)) {
            targets.append(x);
            output_gradients.append(g_chained);
        } else if (!g_chained.is_none()) {
            nb::object &d = direct[static_cast<size_t>(ix)];
            d = d.is_valid() && !d.is_none() ? d + g_chained : g_chained;
        }
    }
    nb::object through = nb::none();
    if (length(targets) > 0) {
        TraceLock lock(true);
        through = tape.attr("gradient")(targets, variables, "output_gradients"_a = output_gradients);
    }
    nb::list rows;
    for (Index ix = 0; ix < n; ++ix) {
        size_t k = static_cast<size_t>(ix);
        nb::object g = through.is_none() ? nb::none() : getitem(through, ix);
        const nb::object &d = direct[k];
        if (d.is_valid() && !d.is_none()) g = g.is_none() ? d : g + d;
        has[k] = has[k] && !g.is_none();
        rows.append(g.is_none() ? tf.attr("zeros_like")(item(ix).input) : tf.attr("convert_to_tensor")(g));
    }
    finish_step(i, out, tf.attr("stack")(rows), std::move(has));
}

}  // namespace lumvex::vision::keras_synthesis
