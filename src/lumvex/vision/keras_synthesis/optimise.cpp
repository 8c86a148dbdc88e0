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
// compiled step by the graph's call back to the host (decide).
#include "keras_synthesis.hpp"

namespace lumvex::vision::keras_synthesis {

namespace {

nb::object list_of(std::initializer_list<nb::handle> values) {
    nb::list out;
    for (nb::handle v : values) out.append(v);
    return out;
}

// A value the graph's call back hands back for one item's kernel size and sigma
// (no blur: 0).
nb::object kernel_or_zero(const nb::object &ks) { return ks.is_valid() ? ks : nb::object(nb::int_(0)); }
nb::object sigma_or_zero(const nb::object &ks) {
    return ks.is_valid() ? ks / nb::int_(6) : nb::object(nb::float_(0.0));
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
    for (Index ix = 0; ix < count(); ++ix) item_step(i, ix);
}

// Step 1, and every step before all items have kept a step, runs item after
// item; so do the steps of a run whose model, objectives, blur or optimisers
// must be called in Python. The plan is made when the first later step starts
// and made again when the caller's transform list no longer holds what it held.
Engine KerasRun::step_engine(Index i) {
    if (i == 1) return Engine::each_item;
    for (const KerasItem &it : items)
        if (it.best_input.is_none() || it.best_transformed.is_none() || it.losses.is_none()) return Engine::each_item;
    if (!plan.made) make_plan();
    if (plan.engine == Engine::each_item || !plan.transforms_listed) return plan.engine;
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
        make_plan();
        compiled_step = compiled_call = descend_step = nb::object();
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
    auto improved = [&] {
        nb::object mass = tf.attr("reduce_sum")(probs * it.target_row);
        return compare_bool(mass, tf.attr("reduce_sum")(it.best_probs * it.target_row), Py_GE);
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
        if (clamps_logits()) logits = tf.attr("minimum")(logits, it.start_logits);
        if (keep_best(i, improved)) {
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
    if (find_lr) probe(i, ix, losses);
    if (keep_best(i, improved)) it.losses = losses;
}

// The item's probe picks the next learning rate from this step's losses.
void KerasRun::probe(Index i, Index ix, nb::handle losses) {
    KerasItem &it = item(ix);
    nb::object lr_i = it.probe.attr("update")(nb::int_(i - 1), it.rate, losses);
    it.rate = lr_i;
    it.optimiser.attr("learning_rate").attr("assign")(lr_i);
}

// ---------------------------------------------------------------- compiled steps

// Calls a step's graph. An error the call back raised (a field missing or of
// the wrong kind) reaches the caller as the call back raised it, not as the
// framework's error around it.
template <class Graph>
nb::object KerasRun::call_graph(Graph &&graph) {
    callback_error.reset();
    restart = false;
    try {
        return graph();
    } catch (nb::python_error &) {
        if (callback_error) {
            nb::python_error raised(*callback_error);
            callback_error.reset();
            throw raised;
        }
        throw;
    }
}

// The call back's decisions for one item of step `deciding_step`, reading the
// fields in the order the item step reads them. With every callable compiled
// it reads them all, alpha_only and channel_ix first, which must still give the
// structure the graph was made for. With the chain started in Python, an item
// whose Python callables the next item's follow had its fields read on the host
// before those, but objective_weight, which is read only when a keep test's
// comparison fails: the call back finishes its keep tests; the last item's
// fields are all read here.
void KerasRun::decide_item(Index ix, bool improved, bool self_equal) {
    Decision &d = decisions[static_cast<size_t>(ix)];
    Index i = deciding_step;
    if (plan.engine == Engine::compiled) {
        bool alpha_only = config.alpha_only();
        bool same = alpha_only == plan.alpha_only;
        if (same && alpha_only) {
            nb::object axis = config.channel_ix();
            try {
                same = plan.channel_ix.is_valid() && compare_bool(axis, plan.channel_ix, Py_EQ);
            } catch (nb::python_error &) {
                same = false;
            }
        }
        if (!same) {
            restart = true;
            raise(PyExc_RuntimeError, "the item's input changed its structure during the step");
        }
    }
    if (plan.engine == Engine::compiled || !d.read_on_host) {
        d.clamp = clamps_logits();
        d.keep = keep_best(i, [&] { return improved; });
        d.ks = step_kernel(i);
        d.keep_losses = keep_best(i, [&] { return d.keep ? self_equal : improved; });
        return;
    }
    d.keep = d.always || keep_losses(i, [&] { return improved; });
    d.keep_losses = d.always_losses || keep_losses(i, [&] { return d.keep ? self_equal : improved; });
}

nb::object KerasRun::decide(nb::handle improved, nb::handle self_equal) {
    nb::object better = improved.attr("numpy")(), same = self_equal.attr("numpy")();
    try {
        for (Index ix = 0; ix < count(); ++ix) decide_item(ix, truthy(getitem(better, ix)), truthy(getitem(same, ix)));
    } catch (nb::python_error &e) {
        if (!restart) callback_error.emplace(e);
        throw;
    }
    nb::list clamp, keep, ks, sigma;
    for (const Decision &d : decisions) {
        clamp.append(nb::bool_(d.clamp));
        keep.append(nb::bool_(d.keep));
        ks.append(kernel_or_zero(d.ks));
        sigma.append(sigma_or_zero(d.ks));
    }
    return nb::make_tuple(clamp, keep, ks, sigma);
}

// What a compiled step gives: every item's kept inputs, logits and
// probabilities (as the step's keep tests left them), and its losses and
// transformed input, kept where the tests passed.
void KerasRun::keep_step(nb::handle out, Index) {
    nb::object inputs = getitem(out, 0), logits = getitem(out, 1), probs = getitem(out, 2);
    nb::object transformed = getitem(out, 4);
    for (Index ix = 0; ix < count(); ++ix) {
        KerasItem &it = item(ix);
        it.best_input = getitem(inputs, ix);
        it.best_logits = getitem(logits, ix);
        it.best_probs = getitem(probs, ix);
        if (decisions[static_cast<size_t>(ix)].keep) it.best_transformed = getitem(transformed, ix);
    }
}

namespace {

// The arguments every compiled step takes: what the items keep so far.
template <class Items>
nb::object kept_lists(const Items &items) {
    nb::list inputs, logits, probs;
    for (const KerasItem &it : items) {
        inputs.append(it.best_input);
        logits.append(it.best_logits);
        probs.append(it.best_probs);
    }
    return nb::make_tuple(inputs, logits, probs);
}

}  // namespace

// One compiled step of every item. False when the call back found that an
// item's input no longer has the structure the graph joins (alpha_only or
// channel_ix changed between steps): nothing of the step was kept or applied,
// and the step runs item after item instead.
bool KerasRun::compiled_run(Index i) {
    if (!compiled_step.is_valid()) compiled_step = make_compiled_step(false);
    decisions.assign(static_cast<size_t>(count()), Decision());
    deciding_step = i;
    nb::object kept = kept_lists(items);
    nb::object out;
    try {
        out = call_graph([&] {
            if (truthy(tf.attr("config").attr("functions_run_eagerly")())) return compiled_step(*kept);
            if (!compiled_call.is_valid()) compiled_call = compiled_step.attr("get_concrete_function")(*kept);
            return compiled_call(*kept);
        });
    } catch (nb::python_error &) {
        if (!restart) throw;
        restart = false;
        return false;
    }
    keep_step(out, i);
    nb::object losses = getitem(out, 3);
    if (find_lr)
        for (Index ix = 0; ix < count(); ++ix) probe(i, ix, getitem(losses, ix));
    for (Index ix = 0; ix < count(); ++ix)
        if (decisions[static_cast<size_t>(ix)].keep_losses) item(ix).losses = getitem(losses, ix);
    return true;
}

// One step whose chain starts with callables called in Python: those, item
// after item under one gradient tape, with the fields the item reads before and
// after them; then the rest of every item's step as one graph, which gives the
// gradients with respect to each item's input and the input of the compiled
// part of its chain; the tape carries them back to the items' variables; a
// second graph masks, blurs and applies them.
void KerasRun::prefixed_run(Index i) {
    if (!compiled_step.is_valid()) compiled_step = make_compiled_step(true);
    Index n = count();
    decisions.assign(static_cast<size_t>(n), Decision());
    deciding_step = i;
    nb::list inputs, chained;
    nb::object tape;
    {
        TraceLock lock(true);
        with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
            tape = nb::borrow(entered);
            for (Index ix = 0; ix < n; ++ix) {
                KerasItem &it = item(ix);
                tape.attr("watch")(it.input);
                nb::object input_a = item_input(it, config.alpha_only());
                // The graph takes a tensor: the variable's value, read under the tape.
                if (input_a.is(it.input)) input_a = tf.attr("identity")(input_a);
                nb::object x = input_a;
                for (Index k = 0; k < plan.in_python; ++k) x = plan.chain[static_cast<size_t>(k)](x);
                inputs.append(input_a);
                chained.append(x);
                // The last item's fields are read by the call back, in their order.
                if (ix == n - 1) continue;
                Decision &d = decisions[static_cast<size_t>(ix)];
                d.read_on_host = true;
                d.clamp = clamps_logits();
                d.always = config.always_update();
                d.ks = step_kernel(i);
                d.always_losses = config.always_update();
            }
        });
    }
    nb::object kept = kept_lists(items);
    nb::object out = call_graph([&] { return compiled_step(inputs, chained, kept[0], kept[1], kept[2]); });
    keep_step(out, i);

    // Each item's gradients, carried back through its Python callables. An item
    // whose loss reaches neither of its inputs gets none.
    nb::object grads = getitem(out, 5);
    nb::list targets, output_gradients, variables;
    for (Index ix = 0; ix < n; ++ix) {
        nb::object g_input = getitem(grads, 2 * ix), g_chained = getitem(grads, 2 * ix + 1);
        variables.append(item(ix).input);
        if (g_input.is_none() && g_chained.is_none()) continue;
        nb::object input_a = getitem(inputs, ix), x = getitem(chained, ix);
        targets.append(input_a);
        targets.append(x);
        output_gradients.append(g_input.is_none() ? tf.attr("zeros_like")(input_a) : g_input);
        output_gradients.append(g_chained.is_none() ? tf.attr("zeros_like")(x) : g_chained);
    }
    nb::object item_grads;
    {
        TraceLock lock(true);
        item_grads = length(targets) == 0
                         ? nb::object(nb::list(list_of({nb::none()}) * nb::int_(n)))
                         : tape.attr("gradient")(targets, variables, "output_gradients"_a = output_gradients);
    }
    nb::list ks, sigma;
    for (const Decision &d : decisions) {
        ks.append(kernel_or_zero(d.ks));
        sigma.append(sigma_or_zero(d.ks));
    }
    if (!descend_step.is_valid()) descend_step = make_descend_step();
    descend_step(nb::list(item_grads), tf.attr("constant")(ks, "dtype"_a = tf.attr("int32")),
                 tf.attr("constant")(sigma, "dtype"_a = tf.attr("float64")));

    nb::object losses = getitem(out, 3);
    if (find_lr)
        for (Index ix = 0; ix < n; ++ix) probe(i, ix, getitem(losses, ix));
    for (Index ix = 0; ix < n; ++ix)
        if (decisions[static_cast<size_t>(ix)].keep_losses) item(ix).losses = getitem(losses, ix);
}

}  // namespace lumvex::vision::keras_synthesis
