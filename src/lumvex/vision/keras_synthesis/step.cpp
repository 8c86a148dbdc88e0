// The optimisation step of every item: transforms, preprocessing and model under
// a gradient tape, the keep test, the weighted objectives, and the masked,
// blurred gradient applied by the item's optimiser.
//
// Two graph functions per run, each traced once. The item step does one item's
// work, from its value to its gradient; the step reads every item's value, runs
// the item step for every item by a loop inside its graph, writes what the items
// keep and has each item's optimiser apply the item's gradient. The item step
// writes no variable, so the loop may run the items' forward and backward
// passes side by side; only the transforms and the preprocessing wait for the
// draws of the item before (their stateful operations: random numbers and the
// state of their generators), so that their random draws reach the items in item
// order whatever runs first, as they would one item after another. They do not
// wait for the item before's images: its warps run beside this item's.
//
// A choice on the run's settings is made here in C++, a choice on a step's
// values (the keep test, the first step, the kernel size) is a graph operation.
//
// Several runs may trace at once, in several threads; the graph functions they
// share (the objectives, the blur, the caller's transforms) are traced and
// differentiated by TensorFlow in ways that are not safe to run side by side, so
// one trace of a step at a time runs in the process.
#include "keras_synthesis.hpp"

#include "../shared/generator_setup.hpp"

#include <array>
#include <mutex>

namespace lumvex::vision::keras_synthesis {

namespace {

// The keywords every objective is called with, in call order.
constexpr const char *kKeywords[] = {"input",  "all_inputs",  "orig_input", "orig_logits", "all_logits",
                                     "logits", "target_mask", "alpha_mask", "alpha"};
constexpr size_t kKeywordCount = sizeof(kKeywords) / sizeof(kKeywords[0]);

// The item step's outputs, in order.
enum Output : size_t {
    kGrads,
    kLossStack,
    kTransformedInput,
    kProbs,
    kKeep,
    kKeptInputs,
    kKeptLogits,
    kToken,
    kOutputs
};

// ---------------------------------------------------------------- one trace at a time

std::recursive_mutex &trace_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Held while a step is traced (never while a graph runs). Waiting for it lets
// the other threads run Python, so the thread that traces can finish.
class TraceLock {
public:
    explicit TraceLock(bool tracing) : held_(tracing) {
        if (!held_) return;
        nb::gil_scoped_release released;
        trace_mutex().lock();
    }
    ~TraceLock() {
        if (held_) trace_mutex().unlock();
    }
    TraceLock(const TraceLock &) = delete;
    TraceLock &operator=(const TraceLock &) = delete;

private:
    bool held_;
};

// ---------------------------------------------------------------- the item step

// Row `ix` (a scalar tensor) of `rows`, with its batch axis of one.
nb::object row(nb::handle tf, nb::handle rows, nb::handle ix) {
    return tf.attr("gather")(rows, tf.attr("reshape")(ix, nb::make_tuple(1)));
}

// The item step's arguments: the item's index and value, the rows every item
// keeps so far in this step (inputs, logits), the item's stored probability
// mass on its targets, the step's `first`, kernel size and sigma, and the token
// of the item before.
struct ItemArgs {
    nb::object ix, value, kept_inputs, kept_logits, mass, first, ks, sigma, token;
};

nb::object list_of(std::initializer_list<nb::handle> values) {
    nb::list out;
    for (nb::handle v : values) out.append(v);
    return out;
}

nb::object call_objectives(nb::handle tf, nb::handle objectives, nb::handle weights, nb::handle values) {
    nb::list names;
    for (const char *k : kKeywords) names.append(nb::str(k));
    nb::tuple kwnames(names);
    std::array<nb::object, kKeywordCount> held;
    PyObject *args[kKeywordCount];
    for (size_t k = 0; k < kKeywordCount; ++k) {
        held[k] = getitem(values, Index(k));
        args[k] = held[k].ptr();
    }
    nb::list results;
    for (nb::handle objective : objectives)
        results.append(checked(PyObject_Vectorcall(objective.ptr(), args, 0, kwnames.ptr())));
    return tf.attr("stack")(results) * weights;
}

// A branch of tf.cond: the objectives, their weights and the keyword values
// (in call order) it calls them with.
struct ObjectivesCall {
    nb::object objectives, weights, values;
    template <class V>
    void visit(V &&v) {
        v(objectives), v(weights), v(values);
    }
};

nb::object objectives_branch(ObjectivesCall &s, NoArgs &) {
    return call_objectives(own("tf"), s.objectives, s.weights, s.values);
}

// The weighted loss stack. At step 1 the objectives get an empty list for the
// joined inputs, at later steps what the items keep: one graph holds both calls
// and `first` picks one.
nb::object weighted_losses(const StepPlan &p, nb::handle first, std::vector<nb::object> values) {
    auto tuple_of = [](const std::vector<nb::object> &v) {
        nb::list out;
        for (const nb::object &o : v) out.append(o);
        return nb::tuple(out);
    };
    nb::object later_values = tuple_of(values);
    values[1] = nb::list();
    nb::object first_values = tuple_of(values);
    auto make = [&](const char *name, nb::object keywords) {
        return branch(name).body(objectives_branch, {}, ObjectivesCall{p.objectives, p.weights, keywords}).build();
    };
    return own("tf").attr("cond")(first, make("first_objectives", first_values), make("objectives", later_values));
}

// The branches of the blur's tf.cond: the blur, the gradient and the step's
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

// The gradient blurred by the step's kernel size, when it is above 1.
nb::object blurred(const StepPlan &p, nb::handle grads, nb::handle ks, nb::handle sigma) {
    Blurring state{p.blur, nb::borrow(grads), nb::borrow(ks), nb::borrow(sigma)};
    nb::object on = branch("blurred").body(blurred_branch, {}, state).build();
    nb::object off = branch("unblurred").body(unblurred_branch, {}, Blurring{{}, nb::borrow(grads), {}, {}}).build();
    return own("tf").attr("cond")(compare(ks, nb::int_(1), Py_GT), on, off);
}

// `kept` with the item's row replaced by `fresh` where the keep test passed:
// the joined keywords carry this step's kept values with their gradient.
nb::object keep_row(nb::handle tf, nb::handle kept, nb::handle ix, nb::handle fresh, nb::handle keep) {
    nb::object value = nb::borrow(fresh);
    if (!keep.is(Py_True)) value = tf.attr("where")(keep, fresh, row(tf, kept, ix));
    nb::object index = tf.attr("reshape")(ix, nb::make_tuple(1, 1));
    return tf.attr("tensor_scatter_nd_update")(kept, index, value);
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

// The item's input: its value, or, with only alpha optimised, its raw colour
// channels joined to the value.
nb::object item_input(nb::handle tf, const StepPlan &p, nb::handle ix, nb::handle value) {
    if (!p.alpha_only) return nb::borrow(value);
    return tf.attr("concat")(list_of({row(tf, p.colours, ix), value}), "axis"_a = p.channel_ix);
}

// One item's step, from its value to its gradient (ItemArgs). Returns the
// outputs in the order of `Output`, the gradient None when the loss does not
// depend on the item.
nb::object item_step_body(StepPlan &p, ItemArgs &a) {
    nb::object tf = own("tf");
    nb::handle ix = a.ix, value = a.value, first = a.first;
    nb::object kept_inputs = a.kept_inputs, kept_logits = a.kept_logits, token = a.token;
    nb::object tape, losses, loss, transformed, probs, keep;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(value);
        nb::object input_a = item_input(tf, p, ix, value);
        // Transforms and preprocessing of this item start after the draws of
        // the item before have run; the next item waits for this item's draws.
        nb::object graph = tf.attr("compat").attr("v1").attr("get_default_graph")();
        Index made_before = length(graph.attr("get_operations")());
        transformed = with_context(tf.attr("control_dependencies")(list_of({token})),
                                   [&](nb::handle) { return p.preprocessing(p.transforms(input_a)); });
        token = with_context(tf.attr("control_dependencies")(draws_since(tf, graph, made_before)),
                             [&](nb::handle) { return tf.attr("identity")(token); });

        nb::object logits = p.model(transformed);
        if (length(logits.attr("shape")) == 4)
            logits = tf.attr("math").attr("reduce_max")(  // the best place
                logits, "axis"_a = generator_base::step_reduction_axes(generator_checks::kChannelsLast));
        probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);
        nb::object start_logits = row(tf, p.start_logits, ix);
        if (p.clamp) logits = tf.attr("minimum")(logits, start_logits);

        // The keep test: this step's probability mass on the item's targets
        // against the stored one, unless the run keeps every step (or this is
        // step 1). Both of the step's keep tests read the same values, so they
        // pass together.
        nb::object target = row(tf, p.target_mask, ix);
        if (p.keep_always) {
            keep = nb::bool_(true);
        } else {
            nb::object mass = tf.attr("reduce_sum")(probs * target);
            keep = tf.attr("logical_or")(first, compare(mass, a.mass, Py_GE));
        }
        kept_inputs = keep_row(tf, kept_inputs, ix, input_a, keep);
        kept_logits = keep_row(tf, kept_logits, ix, logits, keep);

        losses = weighted_losses(p, first,
                                 {input_a, kept_inputs, row(tf, p.starts, ix), start_logits, kept_logits, logits,
                                  target, nb::borrow(p.alpha_mask), getitem(input_a, p.alpha_slice)});
        loss = tf.attr("reduce_sum")(losses);
    });

    nb::object grads = tape.attr("gradient")(loss, value);
    if (!grads.is_none()) {
        grads = tf.attr("convert_to_tensor")(grads);
        if (!p.grad_mask.is_none()) grads = grads * p.grad_mask;
        if (p.blur_on) grads = blurred(p, grads, a.ks, a.sigma);
    }
    if (keep.is(Py_True)) keep = tf.attr("constant")(true);
    return nb::make_tuple(grads, losses, transformed, probs, keep, kept_inputs, kept_logits, token);
}

// ---------------------------------------------------------------- the step

// The step's state: the plan and the item step as a graph function.
struct StepState {
    StepPlan plan;
    nb::object item_step;
    template <class V>
    void visit(V &&v) {
        plan.visit(v);
        v(item_step);
    }
};

// The step's arguments: `first`, the blur kernel size and sigma.
struct StepCallArgs {
    nb::object first, ks, sigma;
};

// What every item's step gave, gathered: one row per item.
struct Gathered {
    nb::object kept_inputs, kept_logits;          // carried from item to item
    nb::object losses, transformed, probs, keep;  // joined
    std::vector<nb::object> grads;                // per item; None without a gradient
};

// The item step's arguments but the item's index, value and mass.
struct StepArgs {
    nb::object xs, masses, first, ks, sigma, token;
};

nb::object call_item(nb::handle item_step, const StepArgs &a, nb::handle ix, nb::handle kept_inputs,
                     nb::handle kept_logits, nb::handle token) {
    nb::object gather = own("tf").attr("gather");
    return item_step(ix, gather(a.xs, ix), kept_inputs, kept_logits, gather(a.masses, ix), a.first, a.ks, a.sigma,
                     token);
}

// The loop's state: the index, the token and the two kept rows it carries, then
// one TensorArray per output of the item step gathered for all items.
constexpr Index kCarried = 4;
constexpr Output kGatheredOutputs[] = {kLossStack, kTransformedInput, kProbs, kKeep, kGrads};

// Eagerly (every graph function run as Python): the items one after another.
Gathered run_items_eagerly(nb::handle tf, const StepState &s, const StepArgs &a, Gathered g) {
    nb::list losses, transformed, probs, keep;
    nb::object token = a.token;
    Index n = length(s.plan.items);
    for (Index ix = 0; ix < n; ++ix) {
        nb::object index = tf.attr("constant")(nb::int_(ix), "dtype"_a = tf.attr("int32"));
        std::vector<nb::object> out =
            unpack(call_item(s.item_step, a, index, g.kept_inputs, g.kept_logits, token), kOutputs);
        g.grads.push_back(out[kGrads]);
        losses.append(out[kLossStack]);
        transformed.append(out[kTransformedInput]);
        probs.append(out[kProbs]);
        keep.append(out[kKeep]);
        g.kept_inputs = out[kKeptInputs], g.kept_logits = out[kKeptLogits];
        token = out[kToken];
    }
    g.losses = tf.attr("stack")(losses);
    g.transformed = tf.attr("stack")(transformed);
    g.probs = tf.attr("concat")(probs, "axis"_a = 0);
    g.keep = tf.attr("stack")(keep);
    return g;
}

// The loop's condition and body take the loop's state as their arguments:
// (index, token, kept inputs, kept logits, then one TensorArray per gathered
// output: losses, transformed inputs, probabilities, keep tests and, when
// there is one, gradients).
struct LoopArgs {
    nb::tuple state;
};

// The condition's state: the number of items.
struct ItemCount {
    nb::object n;
    template <class V>
    void visit(V &&v) {
        v(n);
    }
};

// The index is below the number of items.
nb::object loop_condition(ItemCount &s, LoopArgs &a) { return compare(getitem(a.state, 0), s.n, Py_LT); }

// The body's state: the item step and its arguments but the item's own.
struct ItemLoop {
    nb::object item_step;
    StepArgs args;
    template <class V>
    void visit(V &&v) {
        v(item_step), v(args.xs), v(args.masses), v(args.first), v(args.ks), v(args.sigma), v(args.token);
    }
};

nb::object loop_body(ItemLoop &s, LoopArgs &a) {
    const nb::tuple &state = a.state;
    nb::object ix = state[0];
    std::vector<nb::object> out = unpack(call_item(s.item_step, s.args, ix, state[2], state[3], state[1]), kOutputs);
    nb::list next;
    next.append(ix + nb::int_(1));
    next.append(out[kToken]);
    next.append(out[kKeptInputs]);
    next.append(out[kKeptLogits]);
    for (Index k = kCarried; k < length(state); ++k)
        next.append(nb::borrow(state[k]).attr("write")(ix, out[kGatheredOutputs[k - kCarried]]));
    return nb::tuple(next);
}

// In the graph: one loop over the items, whose body calls the item step traced
// once; the item step's outputs are gathered in TensorArrays of the element
// types and shapes its trace gives.
Gathered run_items_in_graph(nb::handle tf, const StepState &s, const StepArgs &a, Gathered g) {
    nb::object zero = tf.attr("constant")(nb::int_(0), "dtype"_a = tf.attr("int32"));
    nb::object traced =
        s.item_step
            .attr("get_concrete_function")(zero, tf.attr("gather")(a.xs, zero), g.kept_inputs, g.kept_logits,
                                           tf.attr("gather")(a.masses, zero), a.first, a.ks, a.sigma, a.token)
            .attr("structured_outputs");
    bool has_grads = !getitem(traced, Index(kGrads)).is_none();
    nb::list loop;
    loop.append(zero);
    loop.append(a.token);
    loop.append(g.kept_inputs);
    loop.append(g.kept_logits);
    Index n = length(s.plan.items);
    nb::int_ count(n);
    for (Output o : kGatheredOutputs) {
        if (o == kGrads && !has_grads) continue;
        nb::object like = getitem(traced, Index(o));
        loop.append(
            tf.attr("TensorArray")(like.attr("dtype"), "size"_a = count, "element_shape"_a = like.attr("shape")));
    }
    nb::object condition =
        branch("items_left").body(loop_condition, {{"*state", &LoopArgs::state}}, ItemCount{count}).build();
    nb::object body = branch("item").body(loop_body, {{"*state", &LoopArgs::state}}, ItemLoop{s.item_step, a}).build();
    nb::tuple done =
        nb::tuple(tf.attr("while_loop")(condition, body, nb::tuple(loop), "parallel_iterations"_a = count));
    g.kept_inputs = done[2], g.kept_logits = done[3];
    g.losses = nb::borrow(done[kCarried]).attr("stack")();
    g.transformed = nb::borrow(done[kCarried + 1]).attr("stack")();
    g.probs = nb::borrow(done[kCarried + 2]).attr("concat")();
    g.keep = nb::borrow(done[kCarried + 3]).attr("stack")();
    for (Index ix = 0; ix < n; ++ix)
        g.grads.push_back(has_grads ? nb::borrow(done[kCarried + 4]).attr("read")(nb::int_(ix)) : nb::none());
    return g;
}

// The branches that choose what the items keep of a step's rows: the fresh
// rows, the keep test of each item and the variable of the stored rows (the
// branch that keeps every row reads the fresh ones only).
struct Keeping {
    nb::object fresh, keep, stored;
    template <class V>
    void visit(V &&v) {
        v(fresh), v(keep), v(stored);
    }
};

nb::object fresh_branch(Keeping &s, NoArgs &) { return s.fresh; }

// `keep` (one boolean per item) shaped to select rows of `fresh`.
nb::object row_selector(nb::handle tf, nb::handle keep, nb::handle fresh) {
    nb::object rank = fresh.attr("shape").attr("rank");
    if (!rank.is_none()) {
        nb::list shape;
        shape.append(nb::int_(-1));
        for (Index a = 1; a < to_ssize(rank); ++a) shape.append(nb::int_(1));
        return tf.attr("reshape")(keep, shape);
    }
    nb::object ones = tf.attr("ones")(tf.attr("rank")(fresh) - nb::int_(1), "dtype"_a = tf.attr("int32"));
    return tf.attr("reshape")(keep, tf.attr("concat")(list_of({tf.attr("shape")(keep), ones}), "axis"_a = 0));
}

// The fresh rows where the keep test passed, the stored ones elsewhere.
nb::object kept_branch(Keeping &s, NoArgs &) {
    nb::object tf = own("tf");
    return tf.attr("where")(row_selector(tf, s.keep, s.fresh), s.fresh, s.stored.attr("read_value")());
}

// Writes what the items keep of `fresh` (transformed inputs or losses, one row
// per item) into its variable of the run, made when the step is first traced,
// and returns it. The variable is made outside the graph, as the graph's own
// state, with the shape of `fresh` when the trace knows it; the first step
// keeps every item's rows, so only a shape that the trace leaves open needs
// the first step told apart.
nb::object write_kept(nb::handle tf, const StepPlan &p, Index slot, nb::handle fresh, nb::handle keep,
                      nb::handle first) {
    nb::object variable = getitem(p.best.later, slot);
    bool known = truthy(fresh.attr("shape").attr("is_fully_defined")());
    if (variable.is_none()) {
        with_context_void(tf.attr("init_scope")(), [&](nb::handle) {
            nb::object dtype = fresh.attr("dtype");
            if (known)
                variable = tf.attr("Variable")(tf.attr("zeros")(fresh.attr("shape"), "dtype"_a = dtype),
                                               "trainable"_a = false);
            else
                variable = tf.attr("Variable")(tf.attr("zeros")(nb::make_tuple(0), "dtype"_a = dtype),
                                               "shape"_a = tf.attr("TensorShape")(nb::none()), "trainable"_a = false);
        });
        setitem(p.best.later, nb::int_(slot), variable);
    }
    nb::object value = nb::borrow(fresh);
    if (!p.keep_always) {
        nb::object some = branch("some_kept").body(kept_branch, {}, Keeping{value, nb::borrow(keep), variable}).build();
        if (known) {
            value = some();
        } else {
            nb::object all = branch("all_kept").body(fresh_branch, {}, Keeping{value, {}, {}}).build();
            value = tf.attr("cond")(first, all, some);
        }
    }
    variable.attr("assign")(value);
    return value;
}

nb::object step_body(StepState &s, StepCallArgs &call) {
    const StepPlan &p = s.plan;
    nb::object tf = own("tf");
    bool eager = truthy(tf.attr("executing_eagerly")());
    TraceLock lock(!eager);

    StepArgs a;
    a.first = call.first;
    a.ks = call.ks;
    a.sigma = call.sigma;
    a.xs = tf.attr("stack")(nb::list(p.items));
    nb::object stored_probs = p.best.probs.attr("read_value")();
    a.masses = tf.attr("reduce_sum")(stored_probs * p.target_mask, "axis"_a = -1);
    a.token = tf.attr("constant")(nb::int_(0), "dtype"_a = tf.attr("int32"));
    Gathered g;
    g.kept_inputs = p.best.inputs.attr("read_value")();
    g.kept_logits = p.best.logits.attr("read_value")();
    g = eager ? run_items_eagerly(tf, s, a, std::move(g)) : run_items_in_graph(tf, s, a, std::move(g));

    p.best.inputs.attr("assign")(g.kept_inputs);
    p.best.logits.attr("assign")(g.kept_logits);
    nb::object kept_probs = g.probs;
    if (!p.keep_always) kept_probs = tf.attr("where")(row_selector(tf, g.keep, g.probs), g.probs, stored_probs);
    p.best.probs.attr("assign")(kept_probs);
    write_kept(tf, p, kTransformed, g.transformed, g.keep, a.first);
    nb::object kept_losses = write_kept(tf, p, kLosses, g.losses, g.keep, a.first);

    nb::object zip = import("builtins").attr("zip");
    Index n = length(p.items);
    for (Index ix = 0; ix < n; ++ix)
        getitem(p.optimisers, ix)
            .attr("apply_gradients")(zip(list_of({g.grads[size_t(ix)]}), list_of({getitem(p.items, ix)})));
    return nb::make_tuple(g.losses, g.kept_logits, kept_probs, kept_losses);
}

}  // namespace

nb::object make_step(const StepPlan &plan) {
    nb::object tf = own("tf");
    using I = ItemArgs;
    nb::object item = branch("item_step")
                          .body(item_step_body,
                                {{"ix", &I::ix},
                                 {"value", &I::value},
                                 {"kept_inputs", &I::kept_inputs},
                                 {"kept_logits", &I::kept_logits},
                                 {"mass", &I::mass},
                                 {"first", &I::first},
                                 {"ks", &I::ks},
                                 {"sigma", &I::sigma},
                                 {"token", &I::token}},
                                plan)
                          .build();
    using S = StepCallArgs;
    nb::object step = branch("step")
                          .body(step_body, {{"first", &S::first}, {"ks", &S::ks}, {"sigma", &S::sigma}},
                                StepState{plan, tf.attr("function")(item, "autograph"_a = false)})
                          .build();
    return tf.attr("function")(step, "autograph"_a = false);
}

}  // namespace lumvex::vision::keras_synthesis
