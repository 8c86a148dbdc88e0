// lumvex.vision.keras_synthesis: what the sources of the module share.
//
// One call of `generator` is one `Run`: set-up, per-item state and blur
// schedule (run.cpp), the optimisation step (step.cpp) and the step reports and
// result (report.cpp). Every step, the first included, is one call of a graph
// function made for the run and traced once. Inside it one item step (the
// transforms, the model, the objectives and the gradient of one item) is a
// graph function of its own, traced once and run by a loop over the items with
// the item's index, value and numbers as its arguments; then every item's
// optimiser applies the item's gradient. Neither the trace nor the graph repeats
// the item step per item, so the set-up cost and the memory of a run do not
// grow with its items.
//
// What the items keep as their best so far lives in variables of the run,
// written inside the graph once per step: a kept entry is a copy of its step's
// values, so the images and numbers reported later, and the final inputs,
// belong to the step whose logits were kept.
#pragma once

#include "../shared/generator_base.hpp"
#include "../shared/generator_checks.hpp"
#include "../shared/generator_settings.hpp"
#include "../shared/host.hpp"
#include "native.hpp"

#include <vector>

namespace lumvex::vision::keras_synthesis {

namespace nb = nanobind;
using namespace lumvex::native;

inline constexpr const char *kModule = "lumvex.vision.keras_synthesis";

// Module globals (tf, np, Logger, LRFinder, compose, blur, tqdm, ...) are read
// when a run starts, as a Python module's globals would be, so callers can
// replace them.
inline constexpr ModuleAttrs own{kModule};

using generator_base::GeneratorArgs;
using generator_base::Settings;

nb::object generator(GeneratorArgs &a);

// tensor.numpy(): what the run recorder and the caller receive.
nb::object host(nb::handle tensor);
// A native closure named `generator.<locals>.name`: the step, the item step,
// the condition and body of the loop over the items, and the branches of tf.cond.
Function branch(const char *name);

// What the items keep as their best so far, one row per item: the inputs,
// logits and probabilities from the start; the transformed inputs and the
// weighted losses (each item's as one row) from step 1 on, when their shapes and
// element types become known (`later` holds them, None before).
struct Best {
    nb::object inputs, logits, probs;
    nb::list later;
    template <class V>
    void visit(V &&v) {
        v(inputs), v(logits), v(probs), v(later);
    }
};
inline constexpr Index kTransformed = 0, kLosses = 1;

// What the step of a run works on, handed to the step and the item step as
// their state. The per-item values are whole tensors with one row per item
// (the item's row is taken by its index inside the graph): the target mask, the
// starting rows (colour channels, preprocessed), the raw colour channels (only
// alpha optimised, else None) and the starting logits. `items` and `optimisers`
// hold each item's variable and optimiser, `best` what the items keep.
struct StepPlan {
    nb::object model, preprocessing, transforms, objectives, weights, blur, alpha_mask, alpha_slice, grad_mask,
        channel_ix, target_mask, starts, colours, start_logits;
    nb::tuple items, optimisers;
    Best best;
    bool alpha_only = false, clamp = false, keep_always = false, blur_on = false;

    template <class V>
    void visit(V &&v) {
        v(model), v(preprocessing), v(transforms), v(objectives), v(weights), v(blur), v(alpha_mask), v(alpha_slice),
            v(grad_mask), v(channel_ix), v(target_mask), v(starts), v(colours), v(start_logits);
        v(items), v(optimisers);
        best.visit(v);
    }
};
// The run's step: `step(first, ks, sigma)` runs one optimisation step of every
// item (`first` true for step 1; the blur kernel size and sigma, unread without
// the blur schedule) and returns (every item's weighted loss stack, and the
// logits, probabilities and loss stacks the items keep after the step), one
// row per item.
nb::object make_step(const StepPlan &plan);

class Run {
public:
    explicit Run(GeneratorArgs &a);
    nb::object run();

private:
    // The caller's arguments, rebound by the set-up as it converts them.
    nb::object config, model, target_mask, input, objectives, objective_weights, transforms, preprocessing,
        post_processing, optim, alpha_mask, alpha_slice, channel_slice, input_mask, type, base_classes, base_class_ix,
        logger;

    nb::object tf;
    Settings s;            // the run configuration, read once
    bool numbers = false;  // the requested verbosity asks for numbers at every step
    nb::object forward;    // the model as a graph function, for the whole batch
    nb::object orig_input, orig_logits, orig_probs;
    nb::list items, lrs, optimisers;
    std::vector<nb::object> rate_probes;  // one per item when the run probes
    nb::object transforms_a, all_ks;
    Best best;
    nb::object compiled;   // the graph function of every step
    nb::object last_step;  // the number of the last step run

    // run.cpp
    void set_up();
    void convert();
    void start_outputs();
    void item_state();
    void learning_rates(Index n);
    void best_state(nb::handle source);
    void blur_schedule();
    void check_blur_fits() const;
    void make_steps();
    void optimise();
    void feed_probes(nb::handle step, nb::handle losses);

    // report.cpp
    void log_step(nb::handle step, nb::handle kept);
    void verbose_log(nb::handle step, bool final);
    nb::object finish_run();
};

void define_module(nb::module_ &m);

}  // namespace lumvex::vision::keras_synthesis
