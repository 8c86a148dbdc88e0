// lumvex.vision.keras_synthesis: what the module's sources share.
//
// One call of `generator` is one KerasRun, the Keras twin of the generators'
// run base (../shared/generator_base.hpp: generator_base::Run), which drives
// the stages and reads the run configuration where each stage needs it; this
// module gives Keras's part of each: prepare.cpp (set-up, conversions,
// starting outputs, the items' variables and optimisers, what they keep from
// the start, and how the steps will run), optimise.cpp (a step), compiled.cpp
// (the graphs of the compiled steps), report.cpp (the step reports and the
// run's result) and checks.cpp (what the caller's objects must fit);
// module.cpp registers the module.
//
// How a step runs. A step runs item after item in Python when one of the
// caller's callables is a plain Python callable that must see every item's
// values in turn (the model, an objective, the module's blur or an optimiser
// that is not a Keras one): every callable is called as the caller gave it,
// every field is read where the step needs it. So does step 1 when an
// objective is not one of keras_criteria's own terms (at step 1 the objectives
// get an empty list for the joined inputs, which those terms do not read).
// Otherwise the step is compiled: TensorFlow graph functions (a caller's
// tf.function, the keras_augment closures and graph functions, the
// keras_criteria terms), Keras layers and models, Keras optimisers and
// tf.identity run inside graphs, where nothing the caller can observe changes.
// Either every item's whole step is one graph of all the items
// (Engine::compiled), or the caller's plain transforms and preprocessing, which
// come first, are called in Python and the rest of the item's step is a graph
// of that item, item after item (Engine::prefixed).
//
// The fields a compiled step reads. Every callable is called once per item and
// step and every field is read as often as the step reads it, each item's in
// the step's order; a value read is the value used. What a graph needs before
// its comparison of the target probabilities (alpha_only and channel_ix, which
// make the item's input, logit_clamp and always_update) is read before the
// graph and given to it. The keep test's objective_weight, read only when the
// comparison fails, and use_blur, which the gradient's blur waits for, are read
// inside the graph by a call back to the host (a tf.py_function), item after
// item. What follows the step's gradient (the probe, the loss keep test) is
// read by the host after the graph. With Engine::compiled the items' reads of
// one kind come together (no code of the caller's runs between them); with
// Engine::prefixed each item's step, its reads included, ends before the next
// item's Python callables run.
#pragma once

#include "../shared/generator_base.hpp"
#include "../shared/host.hpp"
#include "native.hpp"

#include <vector>

namespace lumvex::vision::keras_synthesis {

namespace nb = nanobind;
using namespace lumvex::native;
namespace base = lumvex::vision::generator_base;
using base::GeneratorArgs;

inline constexpr const char *kModule = "lumvex.vision.keras_synthesis";

// The module's own bindings (tf, np, Logger, LRFinder, compose, blur, tqdm,
// ...) are read at call time, so callers can replace them.
inline constexpr ModuleAttrs own{kModule};

// The body of `generator` (prepare.cpp).
nb::object generator(GeneratorArgs &a);

// A new list of `values`.
inline nb::object list_of(std::initializer_list<nb::handle> values) {
    nb::list out;
    for (nb::handle v : values) out.append(v);
    return out;
}
inline nb::object list_of(const std::vector<nb::object> &values) {
    nb::list out;
    for (const nb::object &v : values) out.append(v);
    return out;
}

// tensor.numpy(): what the run recorder and the caller receive.
inline nb::object host(nb::handle tensor) { return tensor.attr("numpy")(); }
// A native closure named `generator.<locals>.name`: the bodies of the step
// graphs, the branches of their tf.cond and their call back to the host.
Function branch(const char *name);

// An item as the Keras run keeps it: the shared record (its variable,
// optimiser, rate, probe and best so far) and what Keras adds, each with a
// batch axis of one and fixed for the run: the item's target-mask row, its
// starting logits, its preprocessed colour channels (the objectives'
// `orig_input`) and its raw colour channels (joined to the optimised alpha when
// only alpha is optimised). After a compiled step, the stack of every item's
// transformed inputs or losses that holds this item's kept one, until it is
// read (KerasRun::items_kept).
struct KerasItem : base::Item {
    nb::object target_row, start_logits, start_input, colours;
    nb::object transformed_from, losses_from;
};

// How an item's input is made: its variable, or, with only alpha optimised,
// its raw colour channels joined to the variable along `axis` (channel_ix as
// an integer).
struct Structure {
    bool alpha_only = false;
    Index axis = 0;
    bool same(const Structure &other) const;
};

// What an item's step reads before its comparison of the target
// probabilities, in its order: the structure, logit_clamp, always_update.
struct Reads {
    Structure structure;
    bool clamp = false, always = false;
};

// How a step runs (see the top of this file).
enum class Engine { each_item, compiled, prefixed };

// What the steps run, fixed when the first step starts and made again when the
// caller's transform list no longer holds what it held.
struct StepPlan {
    bool made = false;
    Engine engine = Engine::each_item;
    // The caller's transforms as they were when the plan was made, when the
    // module's own `compose` composed them (its closure calls the list's
    // callables as the list holds them at each call); empty otherwise.
    std::vector<nb::object> transforms;
    bool transforms_listed = false;
    // What an item's input goes through before the model: the transforms (each
    // of the list, or their composition), then the preprocessing. With
    // Engine::prefixed, chain[0, in_python) is called in Python.
    std::vector<nb::object> chain;
    Index in_python = 0;
    // Step 1 runs compiled too: its objectives get an empty list for the joined
    // inputs, which only the module's own terms (keras_criteria) are known not
    // to read, so that the compiled step may give them the joined inputs.
    bool first_compiled = false;
};

// A graph function of the run, made for one structure of the items' inputs,
// and the concrete function it traced for its first call; a polymorphic one is
// called as a graph function, tracing again for inputs of a new shape.
struct StepGraph {
    nb::object graph, traced;
    Structure structure;
    bool polymorphic = false;
};

// What the items keep, stacked over the items: inputs, logits, probabilities.
struct KeptStacks {
    nb::object inputs, logits, probs;
};

// What the graphs take and give (compiled.cpp). Each Args struct is the body's
// parameters and `values()` the arguments of a call, in the parameters' order;
// each result is read back from the graph's tuple by `of`, which `tuple()`
// writes.
//
// The gradients a step leaves for the next step to apply, as a graph takes
// them: stacked over the items (zeros for an item without one), whether each
// item has one, the blur kernel size each is blurred with (0: none; None in a
// run without the blur schedule) and the learning rates the items' optimisers
// take after them (None: unchanged).
struct ApplyIn {
    nb::object grads, has, ks, rates;
    nb::tuple values() const;
};
// The compiled step of every item takes what the items keep (stacked), each
// item's logit cap and always_update (in item order), the step number, the
// gradient mask (None: none) and the gradients the step before left (as
// ApplyIn, every item's or none: `apply`); it gives what the items keep after it, the items' weighted losses
// and transformed inputs (stacked, or a list when their shapes differ), four
// rows of flags (Flag) with one column per item, and the items' gradients,
// masked (stacked).
struct StepIn {
    nb::object kept_inputs, kept_logits, kept_probs, clamp, always, step, mask, grads, apply, ks, rates;
    nb::tuple values() const;
};
// The flags a graph gives of each item's step, in this order: whether its
// target probability is no lower than the kept one, whether it is no lower
// than itself (false only for NaN), whether its step was kept, whether its
// loss reaches it (it has a gradient).
enum Flag : Index { improved = 0, self_equal = 1, kept = 2, has_gradient = 3 };
struct StepOut {
    nb::object kept_inputs, kept_logits, kept_probs, losses, transformed, flags, grads;
    nb::object tuple() const;
    static StepOut of(nb::handle out);
};
// A prefixed item's step takes the item's input and the input of the compiled
// part of its chain, what the items keep (stacked), the item's index, target
// row, starting logits and preprocessed colour channels, its logit cap and
// always_update and the step number; it gives the gradients with respect to
// the two inputs (None where the loss does not reach one), what the items keep
// after it, and the item's losses, transformed input and its first three flags.
struct ItemIn {
    nb::object input, chained, kept_inputs, kept_logits, kept_probs, index, target_row, start_logits, start_input,
        clamp, always, step;
    nb::tuple values() const;
};
struct ItemOut {
    nb::object grad_input, grad_chained, kept_inputs, kept_logits, kept_probs, losses, transformed, flags;
    nb::object tuple() const;
    static ItemOut of(nb::handle out);
};

// The gradients the last step left, masked: the next compiled step applies
// them first, or the host before any other step reads the items' variables.
// Stacked as a compiled step gave them, or one row per item (invalid: none),
// with each item's blur kernel size (invalid: none) and whether the items'
// optimisers take the probes' learning rates after them.
struct LeftGradients {
    nb::object stack;
    std::vector<nb::object> rows, ks;
    std::vector<char> has;
    bool rates = false;
};
LeftGradients nothing_left(Index n);

class KerasRun : public base::Run<KerasRun, KerasItem> {
    using Base = base::Run<KerasRun, KerasItem>;
    friend Base;

public:
    explicit KerasRun(GeneratorArgs &&args);

private:
    nb::object tf;
    nb::object orig_input, orig_logits, orig_probs;
    // The model for the starting and the final pass over the whole batch: a
    // graph function of it when it may run compiled (called eagerly, a Keras
    // model keeps every layer's output of the whole batch until it returns),
    // else the model itself.
    nb::object forward;
    nb::object weight_column;   // the objective weights as a column
    nb::object grad_mask;       // what each item's gradient is multiplied by, or None
    nb::object step_axes;       // the spatial axes of a step's four-axis output
    bool alpha_items = false;   // the items are the images' alpha channels
    nb::object transform_list;  // the caller's transforms, as given
    // The learning rates as the run recorder receives them: one list for the
    // whole run, refilled from the items' rates before every hand-over.
    nb::list lrs;

    StepPlan plan;
    // The graphs (made at first use): the compiled step of every item, a
    // prefixed item's step, and the prefixed step's gradient application.
    StepGraph step_graph, item_graph, apply_graph;
    // What a call back from a graph raised, to be raised again by the host.
    nb::list host_errors;
    LeftGradients left;
    // The tensors a prefixed item's step is given for the item's index and for
    // false and true, made once.
    std::vector<nb::object> item_indices;
    nb::object truth[2];
    // What the items keep: their own fields (Item::best_*, losses) or, after a
    // compiled step, the stacks it returned, whichever is newer.
    KeptStacks stacks;
    bool stacks_newer = false;

    // prepare.cpp: the base's set-up stages and the plan.
    template <class Stages>
    nb::object on_device(Stages &&stages) {
        return with_context(tf.attr("device")(device), [&](nb::handle) { return stages(); });
    }
    void set_up();
    void convert();
    void start_outputs();
    std::vector<nb::object> optimised_values(bool alpha_only);
    nb::object make_optimiser(KerasItem &it);
    void best_state();
    void make_plan();
    bool compilable(nb::handle callable) const;

    // checks.cpp
    nb::object converted(nb::handle value, const char *what) const;
    void check_rows(nb::handle value, const char *what) const;
    void check_weights() const;
    void check_blur_fits() const;

    // optimise.cpp: a step.
    void optimise_step(nb::handle step, Index i);
    Engine step_engine(Index i);
    bool transforms_unchanged() const;
    Structure read_structure();
    Reads read_before(const Structure &structure);
    nb::object item_input(const KerasItem &it, const Structure &structure) const;
    void item_step(Index i, Index ix, const Structure *given);
    nb::object weighted_losses(Index i, KerasItem &it, nb::handle input_a, nb::handle logits);
    void probe(Index i, Index ix, nb::handle losses, bool assign);
    bool compiled_step(Index i);
    void prefixed_step(Index i);
    nb::object carried_back(nb::handle tape, nb::handle variable, nb::handle input_a, nb::handle chained,
                            nb::handle g_input, nb::handle g_chained);
    void after_graph(Index i, Index ix, bool no_worse, nb::handle row, nb::handle losses, bool stacked);
    void items_kept();
    const KeptStacks &kept_stacks(const Structure &structure);

    // compiled.cpp: the graphs.
    nb::object deciding();
    ApplyIn left_args(bool per_item);
    void settle(bool compiled);
    nb::object call_graph(StepGraph &graph, nb::handle args);
    void make_step_graph(const Structure &structure);
    void make_item_graph(const Structure &structure);
    void make_apply_graph();

    // report.cpp
    nb::handle current_lrs();
    nb::object joined_rows(nb::object KerasItem::*member, int axis);
    void full_report(nb::handle step, bool final);
    void numbers_report(nb::handle step);
    void release_caches();
    nb::object result();
};

// Several runs may trace at once, in several threads; the graph functions they
// share (the objectives, the blur, the caller's transforms) are traced and
// differentiated by TensorFlow in ways that are not safe to run side by side,
// so one trace of a step, or one item's step taken item after item, runs at a
// time in the process. Waiting for the lock lets the other threads run Python,
// so the thread that holds it can finish.
class TraceLock {
public:
    explicit TraceLock(bool hold);
    ~TraceLock();
    TraceLock(const TraceLock &) = delete;
    TraceLock &operator=(const TraceLock &) = delete;

private:
    bool held_;
};

// The model's output for `given` ("the input batch") must be its scores, not
// a list, tuple or dict of several outputs (checks.cpp).
void check_scores_form(nb::handle scores, const char *given);
// The model's scores for one item must be one row (checks.cpp): a model that
// gives more rows for one item (an input joined on its batch axis) is refused.
void check_item_scores(nb::handle scores);
// An objective's result for one item (checks.cpp): one loss, of any shape (as
// a one-axis tensor), or one per starting image (`images`), as a term that
// reads every starting image gives it; anything else is refused, naming the
// objective.
nb::object item_loss(nb::handle objective, nb::handle result, Index images);

// Calls every objective with the keywords' values (in call order) and stacks
// their losses times the weight column: one row per objective.
nb::object call_objectives(nb::handle tf, const std::vector<nb::object> &objectives, nb::handle weight_column,
                           const std::vector<nb::object> &values, Index images);

// The gradient of one item, masked (by `mask`, None: not) and blurred by
// kernel size `ks` (a number, invalid for none, or a tensor, blurring when
// above 1), then applied by its optimiser. In Python or inside a graph alike.
void apply_gradient(nb::handle tf, nb::handle optimiser, nb::handle variable, nb::object grads, nb::handle mask,
                    nb::handle ks);

void define_module(nb::module_ &m);

}  // namespace lumvex::vision::keras_synthesis
