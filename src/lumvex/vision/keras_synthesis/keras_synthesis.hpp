// lumvex.vision.keras_synthesis: what the sources of the module share.
//
// One call of `generator` is one `Run`: set-up, per-item state and blur
// schedule (run.cpp), the optimisation step (step.cpp) and the step reports and
// result (report.cpp). Every step of a run after the first is one call of a
// graph function made for the run: the transforms, the model, the objectives,
// the gradient and every item's optimiser update, for all items in turn, run
// inside one TensorFlow graph, traced once. The first step runs the same body
// eagerly, so the all_inputs keyword's change of kind (an empty list at step 1,
// a tensor afterwards) costs no second trace.
//
// What the items keep as their best so far lives in variables of the run,
// written inside the graph once per step: a kept entry is a copy of its step's
// values, so the images and numbers reported later, and the final inputs,
// belong to the step whose logits were kept.
#pragma once

#include "native.hpp"

namespace lumvex::keras_synthesis {

namespace nb = nanobind;
using namespace lumvex::native;

inline constexpr const char *kModule = "lumvex.vision.keras_synthesis";

// Module globals (tf, np, Logger, LRFinder, compose, blur, tqdm, ...) are read
// when a run starts, as a Python module's globals would be, so callers can
// replace them.
inline constexpr ModuleAttrs own{kModule};

// tensor.numpy(): what the run recorder and the caller receive.
nb::object host(nb::handle tensor);
// A native closure named `generator.<locals>.name`: the step, and the
// branches of tf.cond.
Function branch(const char *name);

// What the items keep as their best so far, one row per item (the losses: one
// column per item): the inputs, logits and probabilities from the start, the
// transformed inputs and the weighted losses from step 1 on, when their shapes
// become known (`later` holds them, None before).
struct Best {
    nb::object inputs, logits, probs;
    nb::list later;
};
inline constexpr Py_ssize_t kTransformed = 0, kLosses = 1;

// A step closure of a run: `step(ks, sigma)` (with the blur schedule; `step()`
// without) runs one optimisation step of every item. It returns None, or, when
// the run probes the learning rate or reports numbers every step, the pair
// (the items' weighted loss stacks or None, (logits, probabilities, losses)
// kept after the step or None). Everything it works on is captured; `first`
// makes the closure of step 1.
struct StepPlan {
    nb::object model, preprocessing, transforms, objectives, weights, blur, alpha_mask, alpha_slice, grad_mask,
        channel_ix, target_mask;
    // Per item, with a batch axis of one: its variable, optimiser, starting row
    // (colour channels, preprocessed), raw colour channels (only alpha
    // optimised), starting logits and target-mask row.
    nb::tuple items, optimisers, starts, colours, start_logits, targets;
    const Best *best = nullptr;
    bool alpha_only = false, clamp = false, keep_always = false, blur_on = false, probing = false, numbers = false;
};
nb::object make_step(const StepPlan &plan, bool first);

class Run {
public:
    explicit Run(Call &c);
    nb::object run();

private:
    // The caller's arguments, rebound by the set-up as it converts them.
    nb::object config, model, target_mask, input, objectives, objective_weights, transforms, preprocessing,
        post_processing, optim, alpha_mask, alpha_slice, channel_slice, input_mask, type, base_classes,
        base_class_ix, logger;

    nb::object tf, vision, device;
    bool prototype = false, probing_type = false, find_lr = false;
    bool numbers = false;  // the requested verbosity asks for numbers at every step
    nb::object orig_input, orig_logits, orig_probs;
    nb::list items, lrs, rate_probes, optimisers;
    nb::object transforms_a, all_ks;
    Best best;
    nb::object first_step, compiled;  // the closure of step 1, and the graph of the later steps
    nb::object last_step;       // the number of the last step run

    // run.cpp
    void set_up();
    void convert();
    void start_outputs();
    void item_state();
    void learning_rates(size_t n);
    void best_state(bool alpha_only, nb::handle source);
    void blur_schedule();
    void make_steps();
    void optimise();
    void feed_probes(nb::handle step, nb::handle losses);

    // report.cpp
    void log_step(nb::handle step, nb::handle numbers);
    void verbose_log(nb::handle step, bool final);
    nb::object finish_run();
};

}  // namespace lumvex::keras_synthesis
