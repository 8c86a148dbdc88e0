// lumvex.vision.keras_synthesis: a step, as the host runs it. Every item goes
// through the transforms, preprocessing and model, keeps its best input,
// minimises the weighted objectives, masks and blurs its gradient, steps its
// optimiser and advances its learning-rate probe; the step loop and the step's
// report are the run base's.
//
// A step runs item after item in Python (item_step), or as one step graph of
// every item (compiled_step), or with the caller's plain transforms and
// preprocessing called in Python and the rest of each item's step in the item
// graph, item after item (prefixed_step); keras_synthesis.hpp tells which and
// how the fields are read, compiled.cpp makes the graphs. The keep tests are
// the run base's, wherever a step decides them.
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
        case Engine::compiled: compiled_step(i); return;
        case Engine::prefixed: prefixed_step(i); return;
        case Engine::each_item:
            for (Index ix = 0; ix < count(); ++ix) item_step(i, ix, nullptr);
            return;
    }
}

// How step i runs. A step other than step 1 before every item has kept a step
// (a progress bar that starts past 1) runs item after item.
Engine KerasRun::step_engine(Index i) {
    if (i != 1 && !(kept.inputs.all_set() && kept.transformed.all_set() && kept.losses.all_set()))
        return Engine::each_item;
    if (!plan.made) {
        make_plan();
    } else if (plan.transforms_listed) {
        // A list the caller changed is planned again; one that cannot be read
        // is left to the composition, which reads it as the step does.
        std::optional<bool> unchanged = transforms_read_unchanged();
        if (!unchanged) return Engine::each_item;
        if (!*unchanged) {
            make_plan();
            item_graph = step_graph = StepGraph();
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

// The same, or nothing when the list cannot be read (its iteration or a
// comparison raises): the step then runs item after item, where the
// composition reads the list as the step does.
std::optional<bool> KerasRun::transforms_read_unchanged() const {
    try {
        return transforms_unchanged();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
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
nb::object KerasRun::item_input(Index ix, const Structure &structure) {
    const nb::object &input = variable(ix);
    if (!structure.alpha_only) return tf.attr("identity")(input);
    return base::named("config.vision_config.channel_ix does not join the colour and alpha channels", [&] {
        return tf.attr("concat")(list_of({fixed.colours.row(ix), input}), "axis"_a = structure.axis);
    });
}

// What item ix has fixed for the run, as the host reads it.
FixedRow KerasRun::fixed_row(Index ix) {
    return FixedRow{fixed.targets.row(ix), fixed.start_logits.row(ix), fixed.start_inputs.row(ix)};
}

// ---------------------------------------------------------------- item after item

// The objectives' losses for one item step, one row per objective, times their
// weights: every item's kept inputs (at step 1 an empty list) and logits, the
// item's own rows among them as this step stored them.
nb::object KerasRun::weighted_losses(Index i, Index ix, nb::handle input_a, nb::handle logits) {
    nb::object all_inputs = i != 1 && kept.inputs.all_set() ? kept.inputs.joined(tf, 0) : nb::object(nb::list());
    Keywords k = keywords(input_a, std::move(all_inputs), kept.logits.joined(tf, 0), logits, fixed_row(ix),
                          a.alpha_mask, a.alpha_slice);
    return call_objectives(tf, objective_list, weight_column, k, count());
}

// One item's step in Python, in the order of its reads and calls (its structure
// read already when `given`). The item keeps the step's own tensors.
void KerasRun::item_step(Index i, Index ix, const Structure *given) {
    nb::object input = variable(ix);
    KerasItem &it = item(ix);
    FixedRow fixed_rows = fixed_row(ix);
    nb::object tape, probs, losses, loss;
    // The step's target probability (summed once) against the kept one,
    // compared when a keep test comes to it.
    nb::object mass;
    auto improved = [&] {
        if (!mass.is_valid()) mass = tf.attr("reduce_sum")(probs * fixed_rows.target);
        return compare_bool(mass, tf.attr("reduce_sum")(kept.probs.row(ix) * fixed_rows.target), Py_GE);
    };
    TraceLock lock(true);
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(input);
        nb::object input_a = item_input(ix, given ? *given : read_structure());
        nb::object transformed = a.preprocessing(a.transforms(input_a));
        nb::object logits = item_scores(tf, a.model, transformed, step_axes);
        probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);
        if (clamps_logits()) logits = tf.attr("minimum")(logits, fixed_rows.start_logits);
        if (keep_best(i, improved)) {
            kept.inputs.set(ix, input_a);
            kept.transformed.set(ix, transformed);
            kept.logits.set(ix, logits);
            kept.probs.set(ix, probs);
        }
        losses = weighted_losses(i, ix, input_a, logits);
        loss = tf.attr("reduce_sum")(losses);
    });
    nb::object grads = tape.attr("gradient")(loss, input);
    // The mask first, then the blur's fields; no gradient goes to the optimiser as it is.
    nb::object mask = grads.is_none() ? nb::none() : mask_now();
    nb::object ks = step_kernel(i);
    apply_gradient(tf, it.optimiser, input, grads, mask, ks);
    if (find_lr) {
        it.rate = it.probe.attr("update")(nb::int_(i - 1), it.rate, losses);
        it.optimiser.attr("learning_rate").attr("assign")(it.rate);
    }
    // The loss keep test: the keep-best test again, on the kept probabilities as they are now.
    if (keep_best(i, improved)) kept.losses.set(ix, losses);
}

// ---------------------------------------------------------------- after a graph

// What the host reads and does for item ix after a graph took its step, in the
// step's order: use_blur, for the gradient the step leaves (`grad`, masked by
// `mask` when it is applied: a tensor, or invalid when the item's row of
// left_grads holds it already; None: the item has none, and its optimiser is
// called with none now, as item after item); the probe, fed the item's losses,
// whose learning rate the optimiser takes after that gradient; the loss keep
// test (`no_worse`: the step's target probability against the kept one, after
// the step's own keep test), whose answer it returns. The loss keep test is a
// second keep_best, as the step item after item takes it.
bool KerasRun::after_graph(Index i, Index ix, nb::handle grad, nb::handle mask, nb::handle losses, bool no_worse) {
    KerasItem &it = item(ix);
    nb::object ks = step_kernel(i);
    LeftGradient &g = left[static_cast<size_t>(ix)];
    if (grad.is_valid() && grad.is_none()) {
        apply_gradient(tf, it.optimiser, it.input, nb::none(), nb::none(), ks);
    } else {
        if (grad.is_valid()) left_grads.set(ix, nb::borrow(grad));
        g.grad = true;
        g.mask = nb::borrow(mask);
        g.ks = ks;
    }
    if (find_lr) {
        g.rate = true;
        it.rate = it.probe.attr("update")(nb::int_(i - 1), it.rate, losses);
    }
    return keep_best(i, [&] { return no_worse; });
}

// ---------------------------------------------------------------- compiled steps

// One compiled step of every item: each item's structure read, then its fields
// before the comparison, then the step graph (which applies what the step
// before left and reads the keep test's objective_weight by its call back),
// then, item after item, what after_graph does. When an item's structure is
// not the one the graph joins, the step runs item after item on the structures
// read.
void KerasRun::compiled_step(Index i) {
    Index n = count();
    std::vector<Structure> structures;
    for (Index ix = 0; ix < n; ++ix) structures.push_back(read_structure());
    bool alike = true;
    for (const Structure &s : structures) alike = alike && s.same(structures[0]);
    if (alike && !step_graph.graph.is_valid()) make_step_graph(structures[0]);
    if (!alike || !structures[0].same(step_graph.structure)) {
        for (Index ix = 0; ix < n; ++ix) item_step(i, ix, &structures[static_cast<size_t>(ix)]);
        return;
    }
    std::vector<char> clamp, always;
    for (const Structure &s : structures) {
        Reads r = read_before(s);
        clamp.push_back(r.clamp);
        always.push_back(r.always);
    }
    // What the items keep, made before what the graph applies is decided (an
    // item that has kept no input yet reads its variable, which settles it).
    KeptStacks stacks = kept_stacks(structures[0]);
    // The graph applies what the step before left when every item left its
    // gradient; otherwise the host applies all that was left, item by item.
    if (!every_item_left()) settle(false);
    bool applies = anything_left();
    nb::object boolean = tf.attr("bool"), constant = tf.attr("constant");
    StepIn in;
    in.kept = stacks.tuple();
    in.clamp = constant(bools(clamp), "dtype"_a = boolean);
    in.always = constant(bools(always), "dtype"_a = boolean);
    in.step = constant(nb::int_(i), "dtype"_a = tf.attr("int64"));
    in.apply = constant(nb::bool_(applies), "dtype"_a = boolean);
    in.left = left_args().tuple();
    StepOut out = StepOut::of(call_graph(step_graph, in.tuple(), applies));
    take_kept(KeptStacks::of(out.kept));

    nb::object flags = host(out.flags);
    auto flag = [&](Flag row, Index ix) { return truthy(getitem(getitem(flags, row), ix)); };
    left_grads.set_stack(out.grads);
    nb::object loss_rows = find_lr ? tf.attr("unstack")(out.losses, "num"_a = n) : nb::object();
    nb::object mask;  // the step's, read when the first gradient is masked
    std::vector<char> kept_steps, kept_losses;
    for (Index ix = 0; ix < n; ++ix) {
        bool has = flag(Flag::has_gradient, ix);
        if (has && !mask.is_valid()) mask = mask_now();
        bool kept_step = flag(Flag::kept, ix);
        kept_steps.push_back(kept_step);
        // The kept probabilities are this step's when the first test passed.
        bool no_worse = flag(kept_step ? Flag::self_equal : Flag::improved, ix);
        kept_losses.push_back(after_graph(i, ix, has ? nb::handle() : nb::handle(Py_None), has ? mask : nb::none(),
                                          find_lr ? getitem(loss_rows, ix) : nb::none(), no_worse));
    }
    // What the items keep of their transformed inputs and losses: their rows of what the graph gave.
    bool listed = PyList_Check(out.transformed.ptr());
    for (Index ix = 0; ix < n; ++ix) {
        if (kept_steps[static_cast<size_t>(ix)]) {
            if (listed)
                kept.transformed.set(ix, getitem(out.transformed, ix));
            else
                kept.transformed.set_from(ix, out.transformed);
        }
        if (kept_losses[static_cast<size_t>(ix)]) kept.losses.set_from(ix, out.losses);
    }
}

// One step whose chain starts with callables called in Python, item after item:
// the item's structure read, its input through those callables under a gradient
// tape, its fields read before the comparison, then the rest of its step in the
// item graph (which reads the keep test's objective_weight by its call back
// when the comparison fails), which gives the gradients with respect to the
// item's input and the input of the compiled part of its chain; the tape
// carries them back to the item's variable. Then what after_graph does. What
// the step before left is applied first. An item whose structure is not the
// one the graph joins, or whose transform list changed, takes its step item
// after item.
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
        bool unchanged = transforms_read_unchanged().value_or(false);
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
                tape.attr("watch")(variable(ix));
                input_a = item_input(ix, *read);
                chained = input_a;
                for (Index k = 0; k < plan.in_python; ++k) chained = plan.chain[static_cast<size_t>(k)](chained);
            });
        }
        Reads r = read_before(*read);
        ItemIn in;
        in.input = input_a;
        in.chained = chained;
        in.kept = kept_stacks(*read).tuple();
        in.index = item_indices[static_cast<size_t>(ix)];
        in.clamp = truth[r.clamp];
        in.always = truth[r.always];
        in.step = step;
        ItemOut out = ItemOut::of(call_graph(item_graph, in.tuple(), false));
        take_kept(KeptStacks::of(out.kept));
        nb::object flags = host(out.flags);
        bool kept_step = truthy(getitem(flags, Flag::kept));
        if (kept_step) kept.transformed.set(ix, out.transformed);
        nb::object grad = carried_back(tape, it.input, input_a, chained, out.grad_input, out.grad_chained);
        nb::object mask = grad.is_none() ? nb::none() : mask_now();
        bool no_worse = truthy(getitem(flags, kept_step ? Flag::self_equal : Flag::improved));
        if (after_graph(i, ix, grad, mask, out.losses, no_worse)) kept.losses.set(ix, out.losses);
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

}  // namespace lumvex::vision::keras_synthesis
