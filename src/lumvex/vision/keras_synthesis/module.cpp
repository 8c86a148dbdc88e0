// lumvex.vision.keras_synthesis: class prototypes, baselines and isolations for
// Keras classifiers, made by optimising one input image per target row against
// weighted objectives under gradient tapes.
//
// Everything the loop calls (the model, transforms, objectives, optimisers,
// probes and the run recorder) is the caller's or another module's Python
// object; this module drives them.
#include "keras_synthesis.hpp"

using namespace lumvex::keras_synthesis;

namespace {

const char *kGeneratorDoc =
    "Optimises one input image per target row and returns (final_inputs, final_logits, logger).\n"
    "\n"
    "Each item of `input` (one per row of `target_mask`) is optimised alone, as a batch of one, in a\n"
    "variable of its own (the caller's `input` is never changed) by its own `optim` instance and, for\n"
    "\"prototype\" and \"baseline\" runs with `find_lr_steps` > 0, its own learning-rate probe. Every step\n"
    "passes each item through `transforms`, `preprocessing` and `model` under a gradient tape, keeps\n"
    "its best input, logits and probabilities, minimises the weighted `objectives`, masks the gradient\n"
    "with `input_mask` and blurs it on the blur schedule. Steps after the first run as one TensorFlow\n"
    "graph, traced once per run, so the callables must be traceable (random draws as TensorFlow\n"
    "operations). Steps are reported to the run's `Logger` (made from `config` when `logger` is None,\n"
    "else updated for this run).\n"
    "\n"
    "Args:\n"
    "    config: run configuration with the records `user_config` and `vision_config`.\n"
    "    model: Keras classifier mapping a preprocessed channels-last batch to (N, K) scores or an\n"
    "        (N, h, w, K) score map.\n"
    "    target_mask: one row per target, 1 marking the row's target class(es).\n"
    "    input: starting images (N, H, W, C), one per target row.\n"
    "    objectives: objective functions, each called with the common keyword set.\n"
    "    objective_weights: one weight per objective, or None for all ones.\n"
    "    transforms: augmentations applied, in list order, before every forward pass.\n"
    "    preprocessing: callable applied to every batch before the model.\n"
    "    post_processing: callables applied to the logged images.\n"
    "    optim: optimiser class, instantiated once per item with `learning_rate`.\n"
    "    alpha_mask: handed to the objectives as `alpha_mask`, or None.\n"
    "    alpha_slice: index selecting the alpha channel of a batch.\n"
    "    channel_slice: index selecting the colour channels of a batch.\n"
    "    input_mask: gradient mask of shape (1, H, W, C), or None.\n"
    "    type: run type: \"prototype\", \"baseline\", \"isolation\" or \"sample_isolation\".\n"
    "    base_classes: class indices of the base of an isolation run, or None.\n"
    "    base_class_ix: index of the base target, or the sample number of a sample isolation.\n"
    "    logger: a Logger to reuse, or None to create one.\n"
    "\n"
    "Returns:\n"
    "    The best inputs (colour channels, preprocessed) and the model's scores for them, both as\n"
    "    numpy arrays, and the run's Logger (not finished).\n";

nb::object generator(Call &c) { return Run(c).run(); }

}  // namespace

NB_MODULE(keras_synthesis, m) {
    Module mod(m, kModule);

    // Names bound at load, in this order; later bindings of a name win.
    bind_from(m, "tqdm", {"tqdm"});
    m.attr("tf") = import("tensorflow");
    bind_from(m, "lumvex.common_utils.run_recorder", {"Logger"});
    bind_from(m, "lumvex.common_utils.rate_probe", {"LRFinder"});
    bind_star(m, "lumvex.vision.keras_criteria");
    bind_star(m, "lumvex.vision.keras_augment");
    bind_star(m, "lumvex.common_utils");
    bind_from(m, "lumvex.common_utils.console", {"log"});

    // Default objects, made once and shared by every call that omits the argument.
    nb::object tf = m.attr("tf");
    nb::object none = nb::none();
    nb::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    define(mod, {
        {"generator", kGeneratorDoc,
         {{"config"}, {"model"}, {"target_mask"}, {"input"}, {"objectives", default_objectives},
          {"objective_weights", none}, {"transforms", nb::list()}, {"preprocessing", tf.attr("identity")},
          {"post_processing", nb::list()}, {"optim", tf.attr("optimizers").attr("Adam")}, {"alpha_mask", none},
          {"alpha_slice", none}, {"channel_slice", none}, {"input_mask", none}, {"type", nb::str("prototype")},
          {"base_classes", none}, {"base_class_ix", none}, {"logger", none}},
         generator},
    });
}
