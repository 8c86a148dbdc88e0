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
// every field is read where the step needs it, and the keep tests compare the
// probabilities on the host. So does step 1 when an objective is not one of
// keras_criteria's own terms (at step 1 the objectives get an empty list for
// the joined inputs, which those terms do not read). Otherwise the step is
// compiled: TensorFlow graph functions (a caller's tf.function, the
// keras_augment closures and graph functions, the keras_criteria terms), Keras
// layers and models, Keras optimisers and tf.identity run inside graphs, where
// nothing the caller can observe changes. Either every item's whole step is
// one graph (Engine::compiled), or the caller's plain transforms and
// preprocessing, which come first, are called in Python for each item in turn
// under a gradient tape and the rest of every item's step is one graph
// (Engine::prefixed).
//
// The fields a compiled step reads. The graph takes what an item's step reads
// (the logit cap, and whether the keep-best test passes whatever the
// probabilities say) as values the host gives it, and compares each item's
// target probability with the kept one itself. Those values are the ones the
// item's previous step read: nothing of the caller's runs inside a compiled
// part, so they change only when the caller changes the configuration between
// steps (or during a step's Python part, for an item whose fields are read
// before the graph). After the graph the host reads every field of every item's
// step, in item order and in the order the step reads them, objective_weight
// only where the graph's comparison failed, exactly as the step reads them.
// Nothing of the step is kept or applied before they agree with what the graph
// was given: a step's gradients are applied at the start of the next step's
// graph (or before anything reads the variables again), and when the reads do
// not agree the graph runs again on the decisions the reads made.
#pragma once

#include "../shared/generator_base.hpp"
#include "../shared/host.hpp"
#include "native.hpp"

#include <optional>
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

// tensor.numpy(): what the run recorder and the caller receive.
inline nb::object host(nb::handle tensor) { return tensor.attr("numpy")(); }
// A native closure named `generator.<locals>.name`: the bodies of the step
// graphs and the branches of their tf.cond.
Function branch(const char *name);

// An item as the Keras run keeps it: the shared record (its variable,
// optimiser, rate, probe and best so far) and what Keras adds: each with a
// batch axis of one and fixed for the run, the item's target-mask row, its
// starting logits, its preprocessed colour channels (the objectives'
// `orig_input`) and its raw colour channels (joined to the optimised alpha when
// only alpha is optimised); and what its last step read of the fields a
// compiled step is given: whether the logits were capped and always_update.
struct KerasItem : base::Item {
    nb::object target_row, start_logits, start_input, colours;
    bool read_clamp = false, read_always = false;
    // The compiled step's output (stacked over the items) that holds this
    // item's kept transformed input or losses, until they are needed here.
    nb::object transformed_from, losses_from;
};

// How a step runs (see the top of this file).
enum class Engine { each_item, compiled, prefixed };

// What the steps after step 1 run, fixed when the first of them starts.
struct StepPlan {
    bool made = false;
    Engine engine = Engine::each_item;
    // The caller's transforms as they were when the plan was made, when the
    // module's own `compose` composed them (its closure calls the list's
    // callables as the list holds them at each call, so a later step checks
    // that it still holds these); empty otherwise.
    std::vector<nb::object> transforms;
    bool transforms_listed = false;
    // What an item's input goes through before the model: the transforms (each
    // of the list, or their composition), then the preprocessing. With
    // Engine::prefixed, chain[0, in_python) runs before the graph:
    // chain[0, leading) for every item at once in a graph of its own (`lead`),
    // the rest called item after item.
    std::vector<nb::object> chain;
    Index in_python = 0, leading = 0;
    // Step 1 runs compiled too: its objectives get an empty list for the joined
    // inputs, which only the module's own terms (keras_criteria) are known not
    // to read, so that the compiled step may give them the joined inputs.
    bool first_compiled = false;
    // The structure the compiled step joins an item's channels with: alpha_only
    // and channel_ix as the last step that read them found them.
    bool alpha_only = false;
    nb::object channel_ix;
};

// One item's part of a compiled step: what the graph was given (the logit cap;
// the keep-best test passing whatever the comparison says; failing whatever it
// says) and what the host read after it: the cap, both keep tests and the blur
// kernel size (invalid: no blur). `early` marks an item whose fields were read
// before the graph (with Engine::prefixed, every item but the last: the next
// item's Python callables follow them), all but objective_weight.
struct ItemDecision {
    bool given_clamp = false, given_keep = false, given_drop = false;
    bool early = false, always = false, always_losses = false;
    bool clamp = false, keep = false, keep_losses = false;
    nb::object ks;
};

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
    // alpha_only and channel_ix as the last item step taken in Python read them.
    bool seen_alpha_only = false;
    nb::object seen_channel_ix;
    // The sign of objective_weight as the keep tests last read it (none yet).
    std::optional<bool> negative_weight;
    // The learning rates as the run recorder receives them: one list for the
    // whole run, refilled from the items' rates before every hand-over.
    nb::list lrs;

    // How the later steps run and their graphs (made at first use): the step,
    // the chain's leading compiled part (Engine::prefixed) and the gradients'
    // application.
    StepPlan plan;
    nb::object step_graph, step_call, lead_graph, apply_graph, apply_call;
    std::vector<ItemDecision> decisions;
    bool deciding_first = false;  // the step compiled now is step 1
    // What the items keep (inputs, logits, probabilities), stacked as the last
    // step graph gave it (invalid when a step taken item after item changed it
    // since), and zero gradients of the items' shape, for a step graph with
    // nothing to apply first. After a compiled step the stacks hold what the
    // items keep until something reads their fields (`items_current` false):
    // sync_items() takes their rows out then, not at every step.
    nb::object kept_stack, no_grads;
    bool items_current = true;
    // A compiled step's gradients wait for the next step's graph, which
    // applies them first: stacked, whether each item has one, the blur kernel
    // size each step read (invalid: none) and the learning rate each probe chose
    // after it (invalid: none).
    struct Pending {
        nb::object grads;
        std::vector<char> apply;
        std::vector<nb::object> ks, lr;
    } pending;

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
    void item_step(Index i, Index ix);
    nb::object item_input(KerasItem &it, bool alpha_only);
    nb::object weighted_losses(Index i, KerasItem &it, nb::handle input_a, nb::handle logits);
    bool finish_keep(Index i, bool always, bool improved);
    nb::object probe(Index i, Index ix, nb::handle losses, bool assign);
    bool compiled_run(Index i);
    void prefixed_run(Index i);
    bool same_structure();
    void read_early(Index i, Index ix);
    void give(Index ix);
    void give_decided(Index ix);
    nb::list step_args(bool previous);
    nb::list pending_args(bool previous);
    void start_kept(nb::handle inputs);
    bool read_after(Index i, Index ix, bool improved, bool self_equal);
    void store_step(nb::handle out);
    void finish_step(Index i, nb::handle out, nb::handle grads, std::vector<char> has);
    void flush_pending(bool compiled);
    void sync_items();
    bool kept_everything() const;

    // compiled.cpp: the graphs.
    nb::object make_step_graph(bool prefixed);
    nb::object make_apply_graph();
    nb::object make_lead_graph();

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

// The keywords every objective is called with, in call order.
nb::handle objective_keywords();
// Calls every objective with the keywords' values (in call order) and stacks
// the results times the weight column: one row per objective.
nb::object call_objectives(nb::handle tf, const std::vector<nb::object> &objectives, nb::handle weight_column,
                           const std::vector<nb::object> &values);

void define_module(nb::module_ &m);

}  // namespace lumvex::vision::keras_synthesis
