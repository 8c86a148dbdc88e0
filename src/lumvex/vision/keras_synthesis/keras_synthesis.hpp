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
// How a step runs. Step 1 runs item after item in Python: every callable is
// called as the caller gave it, every field is read where the step needs it,
// and the keep tests compare the probabilities on the host. A later step runs
// the same way whenever one of the caller's callables is a plain Python
// callable that must see every item's values in turn (the model, an objective,
// the module's blur or an optimiser that is not a Keras one). Otherwise it is
// compiled: a TensorFlow graph function (a caller's tf.function, the
// keras_augment closures and graph functions, the keras_criteria terms), a
// Keras layer or model, a Keras optimiser and tf.identity run inside a graph,
// where nothing the caller can observe changes. Either the whole step is one
// graph of every item (Engine::compiled), or the caller's plain transforms
// and preprocessing, which come first, are called in Python for each item in
// turn under a gradient tape and the rest of every item's step is one graph
// (Engine::prefixed). Inside a compiled step, the items' forward passes come
// first; then one call back to the host reads the configuration fields of
// every item's step in item order, exactly where the step reads them, and
// decides the keep tests from the graph's probability comparisons; then the
// graph stores what the items keep, evaluates the objectives and takes the
// gradients.
#pragma once

#include "../shared/generator_base.hpp"
#include "../shared/host.hpp"
#include "native.hpp"

#include <memory>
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
// A native closure named `generator.<locals>.name`: the compiled steps, the
// call back to the host, the branches of their tf.cond.
Function branch(const char *name);

// An item as the Keras run keeps it: the shared record (its variable,
// optimiser, rate, probe and best so far) and what Keras adds, each with a
// batch axis of one and fixed for the run: the item's target-mask row, its
// starting logits, its preprocessed colour channels (the objectives'
// `orig_input`) and its raw colour channels (joined to the optimised alpha
// when only alpha is optimised).
struct KerasItem : base::Item {
    nb::object target_row, start_logits, start_input, colours;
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
    // What a compiled item step passes its input through: the transforms (each
    // of the list, or their composition), then the preprocessing. With
    // Engine::prefixed, chain[0, in_python) is called in Python.
    std::vector<nb::object> chain;
    Index in_python = 0;
    // The structure the compiled step joins an item's channels with: alpha_only
    // and channel_ix as the last step that read them found them.
    bool alpha_only = false;
    nb::object channel_ix;
};

// What the host decided of one item's step in a compiled step: the logit cap,
// the keep-best test, the blur kernel size (invalid: no blur) and the loss keep
// test. With Engine::prefixed the cap, always_update (for both tests) and the
// kernel size of an item but the last are read right after the item's Python
// callables (`read_on_host`), and the call back finishes its keep tests.
struct Decision {
    bool read_on_host = false;
    bool clamp = false, keep = false, keep_losses = false;
    bool always = false, always_losses = false;
    nb::object ks;
};

class KerasRun;

// The link from a compiled step's call back to its run, which the run cuts when
// it ends: the graph and its call back may outlive the run's C++ object.
struct RunLink {
    KerasRun *run = nullptr;
};

class KerasRun : public base::Run<KerasRun, KerasItem> {
    using Base = base::Run<KerasRun, KerasItem>;
    friend Base;

public:
    explicit KerasRun(GeneratorArgs &&args);
    ~KerasRun();
    KerasRun(const KerasRun &) = delete;
    KerasRun &operator=(const KerasRun &) = delete;

    // The call back of a compiled step (compiled.cpp calls it from the graph):
    // every item's decisions, from the graph's comparison of each item's target
    // probability with the kept one (`improved`) and with itself (`self_equal`:
    // false only for NaN), one boolean per item each. Returns the logit caps,
    // keep tests, kernel sizes and sigmas, one per item.
    nb::object decide(nb::handle improved, nb::handle self_equal);

private:
    nb::object tf;
    nb::object orig_input, orig_logits, orig_probs;
    // The model as a graph function for the starting and final passes over the
    // whole batch, when the model may run compiled; else the model itself.
    nb::object forward;
    nb::object weight_column;  // the objective weights as a column
    nb::object grad_mask;      // what each item's gradient is multiplied by, or None
    nb::object step_axes;      // the spatial axes of a step's four-axis output
    bool alpha_items = false;  // the items are the images' alpha channels
    // alpha_only and channel_ix as the last item step taken in Python read them.
    bool seen_alpha_only = false;
    nb::object seen_channel_ix;
    nb::object transform_list;  // the caller's transforms, as given
    // The learning rates as the run recorder receives them: one list for the
    // whole run, refilled from the items' rates before every hand-over.
    nb::list lrs;

    // How the later steps run, their graphs (made at first use) and what the
    // call back of a compiled step works on.
    StepPlan plan;
    nb::object compiled_step, compiled_call, descend_step;
    std::shared_ptr<RunLink> link;
    std::vector<Decision> decisions;
    Index deciding_step = 0;
    bool restart = false;  // the call back found the step's structure changed
    std::optional<nb::python_error> callback_error;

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
    void item_step(Index i, Index ix);
    Engine step_engine(Index i);
    bool compiled_run(Index i);
    void prefixed_run(Index i);
    void keep_step(nb::handle out, Index i);
    void decide_item(Index ix, bool improved, bool self_equal);
    nb::object item_input(KerasItem &it, bool alpha_only);
    nb::object weighted_losses(Index i, KerasItem &it, nb::handle input_a, nb::handle logits);
    void probe(Index i, Index ix, nb::handle losses);
    template <class Graph>
    nb::object call_graph(Graph &&graph);

    // compiled.cpp: the graphs.
    nb::object make_compiled_step(bool prefixed);
    nb::object make_descend_step();

    // report.cpp
    nb::handle current_lrs();
    nb::object joined_rows(nb::object KerasItem::*member, int axis);
    void full_report(nb::handle step, bool final);
    void numbers_report(nb::handle step);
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
