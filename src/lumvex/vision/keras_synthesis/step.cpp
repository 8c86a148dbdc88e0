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
// item before, so that their random draws reach the items in item order whatever
// runs first, as they would one item after another. A choice on the run's settings is made here in C++, a choice on a
// step's values (the keep test, the first step, the kernel size) is a graph
// operation.
//
// Several runs may trace at once, in several threads; the graph functions they
// share (the objectives, the blur, the caller's transforms) are traced and
// differentiated by TensorFlow in ways that are not safe to run side by side, so
// one trace of a step at a time runs in the process.
#include "keras_synthesis.hpp"

#include <array>
#include <mutex>

namespace lumvex::keras_synthesis {

namespace {

// The keywords every objective is called with, in call order.
constexpr const char *kKeywords[] = {"input",      "all_inputs", "orig_input",  "orig_logits", "all_logits",
                                     "logits",     "target_mask", "alpha_mask", "alpha"};
constexpr size_t kKeywordCount = sizeof(kKeywords) / sizeof(kKeywords[0]);

// The item step's outputs, in order.
enum Output : size_t { kGrads, kLossStack, kTransformedInput, kProbs, kKeep, kKeptInputs, kKeptLogits, kToken,
                       kOutputs };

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

// What the item step captured, by name.
struct ItemPlan {
    explicit ItemPlan(Call &c)
        : tf(own("tf")), model(c.captured("model")), preprocessing(c.captured("preprocessing")),
          transforms(c.captured("transforms")), objectives(c.captured("objectives")), weights(c.captured("weights")),
          blur(c.captured("blur")), alpha_mask(c.captured("alpha_mask")), alpha_slice(c.captured("alpha_slice")),
          grad_mask(c.captured("grad_mask")), channel_ix(c.captured("channel_ix")),
          target_mask(c.captured("target_mask")), starts(c.captured("starts")), colours(c.captured("colours")),
          start_logits(c.captured("start_logits")) {
        alpha_only = truthy(c.captured("alpha_only"));
        clamp = truthy(c.captured("clamp"));
        keep_always = truthy(c.captured("keep_always"));
        blur_on = truthy(c.captured("blur_on"));
    }
    nb::object tf;
    nb::handle model, preprocessing, transforms, objectives, weights, blur, alpha_mask, alpha_slice, grad_mask,
        channel_ix, target_mask, starts, colours, start_logits;
    bool alpha_only, clamp, keep_always, blur_on;

    // Row `ix` (a scalar tensor) of `rows`, with its batch axis of one.
    nb::object row(nb::handle rows, nb::handle ix) const {
        return tf.attr("gather")(rows, tf.attr("reshape")(ix, nb::make_tuple(1)));
    }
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
        held[k] = getitem(values, Py_ssize_t(k));
        args[k] = held[k].ptr();
    }
    nb::list results;
    for (nb::handle objective : objectives)
        results.append(checked(PyObject_Vectorcall(objective.ptr(), args, 0, kwnames.ptr())));
    return tf.attr("stack")(results) * weights;
}

// A branch of tf.cond that calls the objectives with the captured keyword values.
nb::object objectives_branch(Call &c) {
    return call_objectives(own("tf"), c.captured("objectives"), c.captured("weights"), c.captured("values"));
}

// The weighted loss stack. At step 1 the objectives get an empty list for the
// joined inputs, at later steps what the items keep: one graph holds both calls
// and `first` picks one.
nb::object weighted_losses(const ItemPlan &p, nb::handle first, std::vector<nb::object> values) {
    auto tuple_of = [](const std::vector<nb::object> &v) {
        nb::list out;
        for (const nb::object &o : v) out.append(o);
        return nb::tuple(out);
    };
    nb::object later_values = tuple_of(values);
    values[1] = nb::list();
    nb::object first_values = tuple_of(values);
    auto make = [&](const char *name, nb::handle captured) {
        return branch(name)
            .capture("objectives", p.objectives)
            .capture("weights", p.weights)
            .capture("values", captured)
            .body(objectives_branch)
            .build();
    };
    return p.tf.attr("cond")(first, make("first_objectives", first_values), make("objectives", later_values));
}

nb::object blurred_branch(Call &c) {
    return c.captured("blur")(c.captured("grads"), "ks"_a = c.captured("ks"), "sigma"_a = c.captured("sigma"));
}

nb::object unblurred_branch(Call &c) { return nb::borrow(c.captured("grads")); }

// The gradient blurred by the step's kernel size, when it is above 1.
nb::object blurred(const ItemPlan &p, nb::handle grads, nb::handle ks, nb::handle sigma) {
    nb::object on = branch("blurred")
                        .capture("blur", p.blur)
                        .capture("grads", grads)
                        .capture("ks", ks)
                        .capture("sigma", sigma)
                        .body(blurred_branch)
                        .build();
    nb::object off = branch("unblurred").capture("grads", grads).body(unblurred_branch).build();
    return p.tf.attr("cond")(compare(ks, nb::int_(1), Py_GT), on, off);
}

// `kept` with the item's row replaced by `fresh` where the keep test passed:
// the joined keywords carry this step's kept values with their gradient.
nb::object keep_row(const ItemPlan &p, nb::handle kept, nb::handle ix, nb::handle fresh, nb::handle keep) {
    nb::object value = nb::borrow(fresh);
    if (!keep.is(Py_True)) value = p.tf.attr("where")(keep, fresh, p.row(kept, ix));
    nb::object index = p.tf.attr("reshape")(ix, nb::make_tuple(1, 1));
    return p.tf.attr("tensor_scatter_nd_update")(kept, index, value);
}

// The item's input: its value, or, with only alpha optimised, its raw colour
// channels joined to the value.
nb::object item_input(const ItemPlan &p, nb::handle ix, nb::handle value) {
    if (!p.alpha_only) return nb::borrow(value);
    return p.tf.attr("concat")(list_of({p.row(p.colours, ix), value}), "axis"_a = p.channel_ix);
}

// One item's step, from its value to its gradient. Arguments: the item's index
// and value, the rows every item keeps so far in this step (inputs, logits),
// the item's stored probability mass on its targets, the step's `first`,
// kernel size and sigma, and the token of the item before. Returns the outputs
// in the order of `Output`, the gradient None when the loss does not depend on
// the item.
nb::object item_step_body(Call &c) {
    ItemPlan p(c);
    nb::object tf = p.tf;
    nb::handle ix = c["ix"], value = c["value"], first = c["first"];
    nb::object kept_inputs = nb::borrow(c["kept_inputs"]), kept_logits = nb::borrow(c["kept_logits"]),
               token = nb::borrow(c["token"]);
    nb::object tape, losses, loss, transformed, probs, keep;
    with_context_void(tf.attr("GradientTape")(), [&](nb::handle entered) {
        tape = nb::borrow(entered);
        tape.attr("watch")(value);
        nb::object input_a = item_input(p, ix, value);
        // Transforms and preprocessing of this item start after those of the
        // item before have run.
        transformed = with_context(tf.attr("control_dependencies")(list_of({token})),
                                   [&](nb::handle) { return p.preprocessing(p.transforms(input_a)); });
        token = with_context(tf.attr("control_dependencies")(list_of({tf.attr("convert_to_tensor")(transformed)})),
                             [&](nb::handle) { return tf.attr("identity")(token); });

        nb::object logits = p.model(transformed);
        if (length(logits.attr("shape")) == 4)
            logits = tf.attr("math").attr("reduce_max")(logits, "axis"_a = nb::make_tuple(1, 2));  // the best place
        probs = tf.attr("nn").attr("softmax")(logits, "axis"_a = -1);
        nb::object start_logits = p.row(p.start_logits, ix);
        if (p.clamp) logits = tf.attr("minimum")(logits, start_logits);

        // The keep test: this step's probability mass on the item's targets
        // against the stored one, unless the run keeps every step (or this is
        // step 1). Both of the step's keep tests read the same values, so they
        // pass together.
        nb::object target = p.row(p.target_mask, ix);
        if (p.keep_always) {
            keep = nb::bool_(true);
        } else {
            nb::object mass = tf.attr("reduce_sum")(probs * target);
            keep = tf.attr("logical_or")(first, compare(mass, c["mass"], Py_GE));
        }
        kept_inputs = keep_row(p, kept_inputs, ix, input_a, keep);
        kept_logits = keep_row(p, kept_logits, ix, logits, keep);

        losses = weighted_losses(p, first,
                                 {input_a, kept_inputs, p.row(p.starts, ix), start_logits, kept_logits, logits, target,
                                  nb::borrow(p.alpha_mask), getitem(input_a, p.alpha_slice)});
        loss = tf.attr("reduce_sum")(losses);
    });

    nb::object grads = tape.attr("gradient")(loss, value);
    if (!grads.is_none()) {
        grads = tf.attr("convert_to_tensor")(grads);
        if (!p.grad_mask.is_none()) grads = grads * p.grad_mask;
        if (p.blur_on) grads = blurred(p, grads, c["ks"], c["sigma"]);
    }
    if (keep.is(Py_True)) keep = tf.attr("constant")(true);
    return nb::make_tuple(grads, losses, transformed, probs, keep, kept_inputs, kept_logits, token);
}

// ---------------------------------------------------------------- the step

// What the step closure captured, by name.
struct StepState {
    explicit StepState(Call &c)
        : tf(own("tf")), item_step(c.captured("item_step")), target_mask(c.captured("target_mask")),
          items(c.captured("items")), optimisers(c.captured("optimisers")), inputs(c.captured("best_inputs")),
          logits(c.captured("best_logits")), probs(c.captured("best_probs")), later(c.captured("best_later")) {
        keep_always = truthy(c.captured("keep_always"));
        n = nb::len(items);
    }
    nb::object tf;
    nb::handle item_step, target_mask, items, optimisers;
    nb::handle inputs, logits, probs, later;  // what the items keep, across steps
    bool keep_always;
    size_t n;
};

// What every item's step gave, gathered: one row per item.
struct Gathered {
    nb::object kept_inputs, kept_logits;         // carried from item to item
    nb::object losses, transformed, probs, keep;  // joined
    std::vector<nb::object> grads;                // per item; None without a gradient
};

// The item step's arguments but the item's index, value and mass.
struct StepArgs {
    nb::object xs, masses, first, ks, sigma, token;
};

nb::object call_item(const StepState &s, const StepArgs &a, nb::handle ix, nb::handle kept_inputs,
                     nb::handle kept_logits, nb::handle token) {
    nb::object gather = s.tf.attr("gather");
    return s.item_step(ix, gather(a.xs, ix), kept_inputs, kept_logits, gather(a.masses, ix), a.first, a.ks, a.sigma,
                       token);
}

// The loop's state: the index, the token and the two kept rows it carries, then
// one TensorArray per output of the item step gathered for all items.
constexpr size_t kCarried = 4;
constexpr Output kGatheredOutputs[] = {kLossStack, kTransformedInput, kProbs, kKeep, kGrads};

// Eagerly (every graph function run as Python): the items one after another.
Gathered run_items_eagerly(const StepState &s, const StepArgs &a, Gathered g) {
    nb::list losses, transformed, probs, keep;
    nb::object token = a.token;
    for (size_t ix = 0; ix < s.n; ++ix) {
        nb::object index = s.tf.attr("constant")(nb::int_(ix), "dtype"_a = s.tf.attr("int32"));
        std::vector<nb::object> out = unpack(call_item(s, a, index, g.kept_inputs, g.kept_logits, token), kOutputs);
        g.grads.push_back(out[kGrads]);
        losses.append(out[kLossStack]);
        transformed.append(out[kTransformedInput]);
        probs.append(out[kProbs]);
        keep.append(out[kKeep]);
        g.kept_inputs = out[kKeptInputs], g.kept_logits = out[kKeptLogits];
        token = out[kToken];
    }
    g.losses = s.tf.attr("stack")(losses);
    g.transformed = s.tf.attr("stack")(transformed);
    g.probs = s.tf.attr("concat")(probs, "axis"_a = 0);
    g.keep = s.tf.attr("stack")(keep);
    return g;
}

// The loop's condition: the index is below the number of items.
nb::object loop_condition(Call &c) { return compare(getitem(c["state"], 0), c.captured("n"), Py_LT); }

// The loop's body, over (index, token, kept inputs, kept logits, then one
// TensorArray per gathered output: losses, transformed inputs, probabilities,
// keep tests and, when there is one, gradients).
nb::object loop_body(Call &c) {
    nb::tuple state = nb::borrow<nb::tuple>(c["state"]);
    nb::object tf = own("tf");
    nb::object ix = state[0];
    nb::object gather = tf.attr("gather");
    std::vector<nb::object> out =
        unpack(c.captured("item_step")(ix, gather(c.captured("xs"), ix), state[2], state[3],
                                       gather(c.captured("masses"), ix), c.captured("first"), c.captured("ks"),
                                       c.captured("sigma"), state[1]),
               kOutputs);
    nb::list next;
    next.append(ix + nb::int_(1));
    next.append(out[kToken]);
    next.append(out[kKeptInputs]);
    next.append(out[kKeptLogits]);
    for (size_t k = kCarried; k < nb::len(state); ++k)
        next.append(nb::borrow(state[k]).attr("write")(ix, out[kGatheredOutputs[k - kCarried]]));
    return nb::tuple(next);
}

// In the graph: one loop over the items, whose body calls the item step traced
// once; the item step's outputs are gathered in TensorArrays of the element
// types and shapes its trace gives.
Gathered run_items_in_graph(const StepState &s, const StepArgs &a, Gathered g) {
    nb::object tf = s.tf;
    nb::object zero = tf.attr("constant")(nb::int_(0), "dtype"_a = tf.attr("int32"));
    nb::object traced =
        s.item_step.attr("get_concrete_function")(zero, tf.attr("gather")(a.xs, zero), g.kept_inputs, g.kept_logits,
                                                  tf.attr("gather")(a.masses, zero), a.first, a.ks, a.sigma, a.token)
            .attr("structured_outputs");
    bool has_grads = !getitem(traced, Py_ssize_t(kGrads)).is_none();
    nb::list loop;
    loop.append(zero);
    loop.append(a.token);
    loop.append(g.kept_inputs);
    loop.append(g.kept_logits);
    nb::int_ n(s.n);
    for (Output o : kGatheredOutputs) {
        if (o == kGrads && !has_grads) continue;
        nb::object like = getitem(traced, Py_ssize_t(o));
        loop.append(tf.attr("TensorArray")(like.attr("dtype"), "size"_a = n, "element_shape"_a = like.attr("shape")));
    }
    nb::object condition = branch("items_left").capture("n", n).args("state").body(loop_condition).build();
    nb::object body = branch("item")
                          .capture("item_step", s.item_step)
                          .capture("xs", a.xs)
                          .capture("masses", a.masses)
                          .capture("first", a.first)
                          .capture("ks", a.ks)
                          .capture("sigma", a.sigma)
                          .args("state")
                          .body(loop_body)
                          .build();
    nb::tuple done = nb::tuple(tf.attr("while_loop")(condition, body, nb::tuple(loop), "parallel_iterations"_a = n));
    g.kept_inputs = done[2], g.kept_logits = done[3];
    g.losses = nb::borrow(done[kCarried]).attr("stack")();
    g.transformed = nb::borrow(done[kCarried + 1]).attr("stack")();
    g.probs = nb::borrow(done[kCarried + 2]).attr("concat")();
    g.keep = nb::borrow(done[kCarried + 3]).attr("stack")();
    for (size_t ix = 0; ix < s.n; ++ix)
        g.grads.push_back(has_grads ? nb::borrow(done[kCarried + 4]).attr("read")(nb::int_(ix)) : nb::none());
    return g;
}

nb::object fresh_branch(Call &c) { return nb::borrow(c.captured("fresh")); }

// `keep` (one boolean per item) shaped to select rows of `fresh`.
nb::object row_selector(nb::handle tf, nb::handle keep, nb::handle fresh) {
    nb::object rank = fresh.attr("shape").attr("rank");
    if (!rank.is_none()) {
        nb::list shape;
        shape.append(nb::int_(-1));
        for (Py_ssize_t a = 1; a < to_ssize(rank); ++a) shape.append(nb::int_(1));
        return tf.attr("reshape")(keep, shape);
    }
    nb::object ones = tf.attr("ones")(tf.attr("rank")(fresh) - nb::int_(1), "dtype"_a = tf.attr("int32"));
    return tf.attr("reshape")(keep, tf.attr("concat")(list_of({tf.attr("shape")(keep), ones}), "axis"_a = 0));
}

// The fresh rows where the keep test passed, the stored ones elsewhere.
nb::object kept_branch(Call &c) {
    nb::object tf = own("tf");
    nb::handle fresh = c.captured("fresh");
    return tf.attr("where")(row_selector(tf, c.captured("keep"), fresh), fresh,
                            c.captured("stored").attr("read_value")());
}

// Writes what the items keep of `fresh` (transformed inputs or losses, one row
// per item) into its variable of the run, made when the step is first traced,
// and returns it. The variable is made outside the graph, as the graph's own
// state, with the shape of `fresh` when the trace knows it; the first step
// keeps every item's rows, so only a shape that the trace leaves open needs
// the first step told apart.
nb::object write_kept(const StepState &s, Py_ssize_t slot, nb::handle fresh, nb::handle keep, nb::handle first) {
    nb::object tf = s.tf;
    nb::object variable = getitem(s.later, slot);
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
        setitem(s.later, nb::int_(slot), variable);
    }
    nb::object value = nb::borrow(fresh);
    if (!s.keep_always) {
        nb::object some = branch("some_kept")
                              .capture("fresh", fresh)
                              .capture("keep", keep)
                              .capture("stored", variable)
                              .body(kept_branch)
                              .build();
        if (known) {
            value = some();
        } else {
            nb::object all = branch("all_kept").capture("fresh", fresh).body(fresh_branch).build();
            value = tf.attr("cond")(first, all, some);
        }
    }
    variable.attr("assign")(value);
    return value;
}

nb::object step_body(Call &c) {
    StepState s(c);
    nb::object tf = s.tf;
    bool eager = truthy(tf.attr("executing_eagerly")());
    TraceLock lock(!eager);

    StepArgs a;
    a.first = nb::borrow(c["first"]);
    a.ks = nb::borrow(c["ks"]);
    a.sigma = nb::borrow(c["sigma"]);
    a.xs = tf.attr("stack")(nb::list(s.items));
    nb::object stored_probs = s.probs.attr("read_value")();
    a.masses = tf.attr("reduce_sum")(stored_probs * s.target_mask, "axis"_a = -1);
    a.token = tf.attr("constant")(nb::int_(0), "dtype"_a = tf.attr("int32"));
    Gathered g;
    g.kept_inputs = s.inputs.attr("read_value")();
    g.kept_logits = s.logits.attr("read_value")();
    g = eager ? run_items_eagerly(s, a, std::move(g)) : run_items_in_graph(s, a, std::move(g));

    s.inputs.attr("assign")(g.kept_inputs);
    s.logits.attr("assign")(g.kept_logits);
    nb::object kept_probs = g.probs;
    if (!s.keep_always) kept_probs = tf.attr("where")(row_selector(tf, g.keep, g.probs), g.probs, stored_probs);
    s.probs.attr("assign")(kept_probs);
    write_kept(s, kTransformed, g.transformed, g.keep, a.first);
    nb::object kept_losses = write_kept(s, kLosses, g.losses, g.keep, a.first);

    nb::object zip = import("builtins").attr("zip");
    for (size_t ix = 0; ix < s.n; ++ix)
        getitem(s.optimisers, Py_ssize_t(ix))
            .attr("apply_gradients")(zip(list_of({g.grads[ix]}), list_of({getitem(s.items, Py_ssize_t(ix))})));
    return nb::make_tuple(g.losses, g.kept_logits, kept_probs, kept_losses);
}

}  // namespace

nb::object make_step(const StepPlan &plan) {
    nb::object tf = own("tf");
    nb::object item = branch("item_step")
                          .param("ix")
                          .param("value")
                          .param("kept_inputs")
                          .param("kept_logits")
                          .param("mass")
                          .param("first")
                          .param("ks")
                          .param("sigma")
                          .param("token")
                          .capture("model", plan.model)
                          .capture("preprocessing", plan.preprocessing)
                          .capture("transforms", plan.transforms)
                          .capture("objectives", plan.objectives)
                          .capture("weights", plan.weights)
                          .capture("blur", plan.blur)
                          .capture("alpha_mask", plan.alpha_mask)
                          .capture("alpha_slice", plan.alpha_slice)
                          .capture("grad_mask", plan.grad_mask)
                          .capture("channel_ix", plan.channel_ix)
                          .capture("target_mask", plan.target_mask)
                          .capture("starts", plan.starts)
                          .capture("colours", plan.colours)
                          .capture("start_logits", plan.start_logits)
                          .capture("alpha_only", nb::bool_(plan.alpha_only))
                          .capture("clamp", nb::bool_(plan.clamp))
                          .capture("keep_always", nb::bool_(plan.keep_always))
                          .capture("blur_on", nb::bool_(plan.blur_on))
                          .body(item_step_body)
                          .build();
    const Best &best = *plan.best;
    nb::object step = branch("step")
                          .param("first")
                          .param("ks")
                          .param("sigma")
                          .capture("item_step", tf.attr("function")(item, "autograph"_a = false))
                          .capture("target_mask", plan.target_mask)
                          .capture("items", plan.items)
                          .capture("optimisers", plan.optimisers)
                          .capture("best_inputs", best.inputs)
                          .capture("best_logits", best.logits)
                          .capture("best_probs", best.probs)
                          .capture("best_later", best.later)
                          .capture("keep_always", nb::bool_(plan.keep_always))
                          .body(step_body)
                          .build();
    return tf.attr("function")(step, "autograph"_a = false);
}

}  // namespace lumvex::keras_synthesis
