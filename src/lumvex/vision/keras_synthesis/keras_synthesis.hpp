// lumvex.vision.keras_synthesis: what the module's sources share.
//
// One call of `generator` is one KerasRun, the Keras twin of the generators'
// run base (../shared/generator_base.hpp: generator_base::Run), which drives
// the stages and reads the run configuration where each stage needs it. This
// module gives Keras's part of each stage:
//
//   module.cpp    the names bound at load and the module's table;
//   prepare.cpp   set-up, conversions, starting outputs, the items' variables
//                 and optimisers, what they have fixed for the run and keep
//                 from the start, and how the steps will run (the plan);
//   checks.cpp    what the caller's objects must fit (the input mask at each
//                 step among them);
//   item.cpp      what every way of running a step does alike for one item,
//                 in Python or inside a graph: the model's scores, the
//                 objectives' keywords and call (Keywords), the gradient's
//                 application (apply_gradient: mask, blur, optimiser) and the
//                 trace lock;
//   optimise.cpp  a step, as each engine runs it from the host: item after
//                 item (item_step), compiled (compiled_step) or prefixed
//                 (prefixed_step), and what the host does after a graph;
//   compiled.cpp  the graphs: the item pass (one item's step over the stacks
//                 its objectives see, addressed by the item's index: its
//                 scores, its keep test with the call back to the host, what it
//                 keeps, its objectives), the step graph of every item, the
//                 item graph of one item (for a prefixed step) and the apply
//                 graph, with their arguments and results;
//   deferred.cpp  what a step leaves for later: what the items keep (ItemRows,
//                 read through their rows; KeptStacks, as the graphs take it)
//                 and the gradients left to apply (one LeftGradient per item),
//                 settled before anything reads the items' variables
//                 (KerasRun::variable);
//   report.cpp    the step reports and the run's result.
//
// How a step runs. When the model, an objective, the module's blur or an
// optimiser is not one that may run inside a graph (a plain Python callable
// or a non-Keras optimiser), every step runs item after item in Python
// (Engine::each_item): every callable is called as the caller gave it and
// every field is read where the step needs it. Otherwise the step is compiled:
// TensorFlow graph functions (a caller's tf.function, the keras_augment
// closures and graph functions, the keras_criteria terms), Keras layers and
// models, Keras optimisers and tf.identity run inside graphs, where nothing the
// caller can observe changes. One item's step after the compiled part of its
// chain (the transforms, then the preprocessing), from the model through the
// keep test and the objectives to its loss, is written once for the graphs,
// over the run's stacks of what the objectives see of every item's kept inputs
// and logits, addressed by the item's index and given the item's own rows
// (compiled.cpp: the item pass); in a run of more than two items it is a graph
// function of the run, traced once and called for every item, so that a
// step's graph grows with the items, not with their square. With the whole
// chain compiled, each step is the step graph of every item
// (Engine::compiled), which first applies what the step before left and then
// takes every item's step in item order, carrying those stacks from item to
// item. When the caller's plain transforms or preprocessing come
// first, they are called in Python and the rest of the item's step is the item
// graph, called by the host item after item (Engine::prefixed). Step 1 runs
// item after item unless every objective is a keras_criteria term (at step 1
// the objectives get an empty list for the joined inputs, which only those
// terms are known not to read).
//
// The fields a step reads. Every callable is called once per item and step and
// every field is read as often as the step reads it, each item's in the step's
// order; a value read is the value used. Per item the order is: alpha_only and
// channel_ix (which make the item's input), logit_clamp and always_update (the
// first keep test), objective_weight (only when the keep test comes to it),
// use_blur (the gradient's blur), the probe, always_update and
// objective_weight again (the loss keep test). A compiled step reads, before
// its graph, every item's structure, then every item's logit_clamp and
// always_update, and gives them to the graph; inside it, an item whose keep
// test the graph cannot decide calls back to the host (a tf.py_function, run
// only then, the items' call backs in item order), which reads objective_weight
// through the run base's keep_after; after it the host reads, item after item,
// use_blur, feeds the probe and takes the loss keep test. With
// Engine::compiled the items' reads of one kind come together (no code of the
// caller's runs between them); with Engine::prefixed each item's step, its
// reads included, ends before the next item's Python callables run.
//
// The gradients. Item after item, each item's gradient is masked (by the input
// mask as it is then), blurred and applied in its turn. A compiled or prefixed
// step leaves its gradients, with the mask as it was and the kernel size read
// after the graph, for the next step to apply first: the next step graph
// inside itself, otherwise the apply graph or the host before anything reads
// the items' variables, and the last step's at the final report. A run that
// raises applies what the completed item steps left before its error leaves
// it. An item whose loss does not reach it has no gradient: its optimiser is
// called with none, as the step item after item calls it, and refuses it.
#pragma once

#include "../shared/generator_base.hpp"
#include "../shared/host.hpp"
#include "../shared/keras_models.hpp"
#include "native.hpp"

#include <array>
#include <optional>
#include <utility>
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

// The body of `generator` (prepare.cpp): the graph functions of the models it
// has called outside its graphs are kept across calls (../shared/keras_models.hpp).
nb::object generator(keras_models::ModelCache &models, GeneratorArgs &a);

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

// ---------------------------------------------------------------- item.cpp

// A native closure named `generator.<locals>.name`: the bodies of the graphs,
// the branches of their tf.cond and their call back to the host.
Function branch(const char *name);

// Several runs may trace at once, in several threads; the graph functions they
// share (the objectives, the blur, the caller's transforms) are traced and
// differentiated by TensorFlow in ways that are not safe to run side by side,
// so one trace, or one item's step taken item after item, runs at a time in
// the process. Waiting for the lock lets the other threads run Python, so the
// thread that holds it can finish.
class TraceLock {
public:
    explicit TraceLock(bool hold);
    ~TraceLock();
    TraceLock(const TraceLock &) = delete;
    TraceLock &operator=(const TraceLock &) = delete;

private:
    bool held_;
};

// A model's scores as float32: a mixed-precision model gives float16 ones, which
// the run takes as Keras advises for such a model's output; float32 scores are
// taken as they are.
nb::object as_float32(nb::handle tf, nb::handle scores);

// The model's scores for an item's transformed input: checked to be one row of
// scores, as float32 (a mixed-precision model gives float16), and a spatial map
// reduced to its best place over `step_axes`.
nb::object item_scores(nb::handle tf, nb::handle model, nb::handle x, nb::handle step_axes);

// The rows of a stack of the items' values as one batch: (n, 1, ...) to
// (n, ...), as the items' rows joined along the batch axis.
nb::object joined_stack(nb::handle tf, nb::handle stack);

// What every item has fixed for the run, each a value of one row: its
// target-mask row, its starting logits (1, K), its preprocessed colour
// channels (the objectives' `orig_input`) and its raw colour channels (joined
// to the optimised alpha when only alpha is optimised).
struct FixedRow {
    nb::object target, start_logits, start_input;
};

// The members of a struct whose order a call writes once, by name, in a table:
// the objectives' keywords (item.cpp) and the graphs' arguments and results
// (compiled.cpp). A table has a place for every member of its struct, and the
// build checks that it fills each with a member of its own (covers).
template <class S>
using MemberTable = std::array<std::pair<const char *, nb::object S::*>, native::detail::member_count<S>()>;

template <class S>
constexpr bool covers(const MemberTable<S> &table) {
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].second == nullptr) return false;
        for (size_t j = i + 1; j < table.size(); ++j)
            if (table[i].second == table[j].second) return false;
    }
    return true;
}

// The keywords every objective is called with, each by its name; the order in
// which they are passed is written once, in item.cpp.
struct Keywords {
    nb::object input, all_inputs, orig_input, orig_logits, all_logits, logits, target_mask, alpha_mask, alpha;
};

// The keywords of an item's objectives, in Python or inside a graph alike: the
// item's input, every item's kept inputs (an empty list at step 1) and logits
// as one batch each, the item's logits and fixed rows; the alpha mask and the
// alpha selection are the run's.
Keywords keywords(nb::handle input, nb::object all_inputs, nb::object all_logits, nb::handle logits,
                  const FixedRow &fixed, nb::handle alpha_mask, nb::handle alpha_slice);

// Calls every objective with the keywords and stacks their losses (one loss
// per item, or one per starting image, `images` of them) times the weight
// column: one row per objective.
nb::object call_objectives(nb::handle tf, const std::vector<nb::object> &objectives, nb::handle weight_column,
                           const Keywords &k, Index images);

// The gradient of one item masked by `mask` (None: not), blurred by kernel
// size `ks` (a number, invalid for none, or a tensor, blurring when above 1)
// and applied by its optimiser, in Python or inside a graph alike. A gradient
// of None goes to the optimiser as it is, which refuses it.
void apply_gradient(nb::handle tf, nb::handle optimiser, nb::handle variable, nb::object grads, nb::handle mask,
                    nb::handle ks);

// ---------------------------------------------------------------- the run

// An item as the Keras run keeps it: what the base optimises (its variable,
// optimiser, rate and probe). What it has fixed for the run is the run's
// `fixed`, what it keeps the run's `kept`, what its step left the run's `left`
// (deferred.cpp).
using KerasItem = base::Optimised;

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

// One value per item. A row is held as its step gave it: the item's own
// tensor, or a row of a stack a graph gave of every item's value, cut from it
// (all the rows it holds at once) when one of them is first read. A row cut
// from a stack is still that stack's row, so a stack that holds every row is
// given whole to a graph or a report, never joined again. Every row is read
// through row(); a row read before any step set it is refused, naming the item.
class ItemRows {
public:
    // `n` rows, none of them set.
    void reset(Index n);
    // Every row, as one stack (n, ...).
    void set_stack(nb::handle stack);
    // One row: a value, or row ix of `stack` (cut when it is read).
    void set(Index ix, nb::object value);
    void set_from(Index ix, nb::handle stack);
    // The row of item ix; invalid when none was set.
    const nb::object &row(Index ix);
    bool all_set() const;
    // The stack of every row; rows not set are made by `fill(ix)` for this
    // stack alone.
    template <class Fill>
    nb::object stack(nb::handle tf, Fill &&fill);
    nb::object stack(nb::handle tf);
    // The rows joined along the first axis (one batch of the items' rows), or
    // along the last; as a tensor, or as a host array.
    nb::object joined(nb::handle tf, int axis);
    nb::object host_joined(nb::handle tf, int axis);
    Index count() const { return static_cast<Index>(rows_.size()); }

private:
    // The stack every row is a row of, or invalid.
    nb::object whole() const;
    void cut(const nb::object &stack);
    // Row ix, refused when no step set it.
    const nb::object &set_row(Index ix);
    std::vector<nb::object> rows_;  // the rows set as values, or cut
    std::vector<nb::object> from_;  // the stack a row is a row of (cut or not yet)
};

// What every item has fixed for the run (FixedRow), as stacks of the items'
// rows: the graphs gather an item's row by its index, the host reads it
// through row().
struct Fixed {
    ItemRows targets, start_logits, start_inputs, colours;
};

// What the items keep of their best steps: the input before the transforms,
// the transformed input, that step's logits and probabilities (1, K), and the
// weighted losses the loss keep test last stored.
struct Kept {
    ItemRows inputs, transformed, logits, probs, losses;
};

// What an item's step left for the next step to apply (deferred.cpp): whether
// it left its gradient (the item's row of KerasRun::left_grads), the input mask
// as it was at that step (None: unmasked), the blur kernel size read after it
// (invalid: no blur), and whether its optimiser takes the learning rate its
// probe chose after it.
struct LeftGradient {
    bool grad = false;
    nb::object mask, ks;
    bool rate = false;
    bool any() const { return grad || rate; }
};

// What the graphs take and give (compiled.cpp). Every member is filled and
// read by name; the order in which a graph takes or gives them is written
// once, in each struct's member table in compiled.cpp, which tuple() and of()
// follow (and a build checks that the table holds every member once).
//
// What the items keep, as the graphs take and give it: a stack (n, 1, ...) of
// every item's kept input, logits and probabilities. A graph takes and gives
// it as one argument, a tuple.
struct KeptStacks {
    nb::object inputs, logits, probs;
    nb::tuple tuple() const;
    static KeptStacks of(nb::handle values);
};
// The gradients a step left, as a graph applies them: stacked over the items,
// with their masks (None: a run without an input mask), their blur kernel sizes
// (0: none; None: a run without the blur schedule) and the learning rates the
// items' optimisers take after them (None: unchanged).
struct ApplyIn {
    nb::object grads, masks, ks, rates;
    nb::tuple tuple() const;
    static ApplyIn of(nb::handle values);
};
// An item's step (the item graph) takes the item's input and the input of the
// compiled part of its chain, what the items keep (KeptStacks), the item's
// index, its logit cap and always_update and the step number; it gives the
// gradients with respect to its two inputs (None where the loss does not reach
// one), what the items keep after it (without gradients), the item's weighted
// losses and transformed input, and its flags (Flag).
struct ItemIn {
    nb::object input, chained, kept, index, clamp, always, step;
    nb::tuple tuple() const;
};
struct ItemOut {
    nb::object grad_input, grad_chained, kept, losses, transformed, flags;
    nb::tuple tuple() const;
    static ItemOut of(nb::handle values);
};
// The step graph takes what the items keep (KeptStacks), each item's logit cap
// and always_update (in item order), the step number, whether to apply what
// the step before left and that (ApplyIn); it gives what the items keep after
// it, the items' weighted losses and transformed inputs (stacked, or a list
// when their shapes differ), the flags with one column per item, and the
// items' gradients (stacked; zeros where an item has none).
struct StepIn {
    nb::object kept, clamp, always, step, apply, left;
    nb::tuple tuple() const;
};
struct StepOut {
    nb::object kept, losses, transformed, flags, grads;
    nb::tuple tuple() const;
    static StepOut of(nb::handle values);
};

// The rows of the flags a graph gives of each item's step: whether its target
// probability is no lower than the kept one, whether it is no lower than itself
// (false only for NaN), whether its step was kept, and whether its loss reaches
// it (it has a gradient).
enum Flag : Index { improved = 0, self_equal = 1, kept = 2, has_gradient = 3 };
inline constexpr Index kFlags = 4;

class KerasRun : public base::Run<KerasRun, KerasItem> {
    using Base = base::Run<KerasRun, KerasItem>;
    friend Base;

public:
    KerasRun(GeneratorArgs &&args, keras_models::ModelCache &models);

private:
    nb::object tf;
    keras_models::ModelCache &models;
    nb::object orig_input, orig_logits, orig_probs;
    // The model for the starting and the final pass over the whole batch: a
    // Keras model's graph function, kept across runs (called eagerly, a Keras
    // model keeps every layer's output of the whole batch until it returns),
    // else the model itself.
    nb::object forward;
    nb::object weight_column;  // the objective weights as a column
    nb::object step_axes;      // the spatial axes of a step's four-axis output
    // The shape of an item's gradient (its variable's), as a tuple and as lengths.
    nb::object grad_shape;
    base::Shape grad_lengths;
    bool alpha_items = false;   // the items are the images' alpha channels
    nb::object transform_list;  // the caller's transforms, as given
    // The learning rates as the run recorder receives them: one list for the
    // whole run, refilled from the items' rates before every hand-over.
    nb::list lrs;

    StepPlan plan;
    // The graphs (made at first use): one item's step, the step of every item,
    // and the application of what a step left.
    StepGraph item_graph, step_graph, apply_graph;
    // What a call back from a graph raised, to be raised again by the host.
    nb::list host_errors;
    // The tensors a prefixed item's step is given for the item's index and for
    // false and true, made once.
    std::vector<nb::object> item_indices;
    nb::object truth[2];

    // What the items have fixed for the run (prepare.cpp), what they keep and
    // what their steps left (deferred.cpp).
    Fixed fixed;
    Kept kept;
    std::vector<LeftGradient> left;
    ItemRows left_grads;  // the gradients left, as a step graph gave them or row by row

    // prepare.cpp: the base's set-up stages and the plan.
    template <class Stages>
    nb::object on_device(Stages &&stages) {
        return with_context(tf.attr("device")(device), [&](nb::handle) {
            try {
                return stages();
            } catch (nb::python_error &e) {
                settle_after(e);
                throw;
            }
        });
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
    nb::object mask_now() const;

    // optimise.cpp: a step.
    void optimise_step(nb::handle step, Index i);
    Engine step_engine(Index i);
    bool transforms_unchanged() const;
    std::optional<bool> transforms_read_unchanged() const;
    Structure read_structure();
    Reads read_before(const Structure &structure);
    nb::object item_input(Index ix, const Structure &structure);
    FixedRow fixed_row(Index ix);
    void item_step(Index i, Index ix, const Structure *given);
    nb::object weighted_losses(Index i, Index ix, nb::handle input_a, nb::handle logits);
    void compiled_step(Index i);
    void prefixed_step(Index i);
    nb::object carried_back(nb::handle tape, nb::handle variable, nb::handle input_a, nb::handle chained,
                            nb::handle g_input, nb::handle g_chained);
    bool after_graph(Index i, Index ix, nb::handle grad, nb::handle mask, nb::handle losses, bool no_worse);

    // compiled.cpp: the graphs.
    nb::object deciding();
    nb::object item_pass(bool written_out);
    nb::object call_graph(StepGraph &graph, nb::handle args, bool hands_over);
    void make_item_graph(const Structure &structure);
    void make_step_graph(const Structure &structure);
    void make_apply_graph();

    // deferred.cpp: what a step leaves for later.
    const nb::object &variable(Index ix);
    KeptStacks kept_stacks(const Structure &structure);
    void take_kept(const KeptStacks &stacks);
    bool anything_left() const;
    bool every_item_left() const;
    ApplyIn left_args();
    void nothing_left();
    void settle_item(Index ix);
    void settle(bool compiled);
    void settle_after(const nb::python_error &error);

    // report.cpp
    nb::handle current_lrs();
    void full_report(nb::handle step, bool final);
    void numbers_report(nb::handle step);
    void release_caches();
    nb::object result();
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

void define_module(nb::module_ &m);

// ---------------------------------------------------------------- ItemRows::stack

template <class Fill>
nb::object ItemRows::stack(nb::handle tf, Fill &&fill) {
    nb::object given = whole();
    if (given.is_valid()) return given;
    nb::list rows;
    for (Index ix = 0; ix < count(); ++ix) {
        const nb::object &value = row(ix);
        rows.append(value.is_valid() ? value : nb::object(fill(ix)));
    }
    return tf.attr("stack")(rows);
}

}  // namespace lumvex::vision::keras_synthesis
