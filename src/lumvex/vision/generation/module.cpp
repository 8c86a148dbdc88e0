// lumvex.vision.generation: class prototypes, baselines and isolations for PyTorch
// classifiers, made by optimising one input image per target row against weighted
// objectives.
//
// The module binds its neighbours' names and registers `generator`; a run's stages
// live in the sources named in run.hpp.
#include "run.hpp"

namespace lumvex::generation {
namespace {

const char *kGeneratorDoc =
    "Optimises one input image per target row and returns (final_inputs, final_logits, logger).\n"
    "\n"
    "Each item of `input` (one per row of `target_mask`) gets its own optimiser over a copy of the\n"
    "item (the caller's `input` is never changed) and, for \"prototype\" and \"baseline\" runs with\n"
    "`find_lr_steps` > 0, its own learning-rate probe. Every step passes each item through\n"
    "`transforms`, `preprocessing` and `model`, keeps its best input, logits and probabilities,\n"
    "minimises the weighted `objectives`, masks the gradient with `input_mask` and blurs it on the\n"
    "blur schedule. Steps are reported to the run's `Logger` (made from `config` when `logger` is\n"
    "None, else updated for this run). Gradients are taken for the items alone: the model's\n"
    "parameters gain no `.grad`, and the starting and final passes record no autograd graph.\n"
    "\n"
    "Args:\n"
    "    config: run configuration with the records `user_config` and `vision_config`.\n"
    "    model: torch.nn.Module mapping a preprocessed batch to (N, K) or (N, K, h, w) logits.\n"
    "    target_mask: numpy array, one row per target, 1 marking the row's target class(es).\n"
    "    input: starting images (N, C, H, W), one per target row.\n"
    "    objectives: objective functions, each called with the common keyword set.\n"
    "    objective_weights: one weight per objective, or None for all ones.\n"
    "    transforms: augmentations applied, in list order, before every forward pass.\n"
    "    preprocessing: callable applied to every batch before the model.\n"
    "    post_processing: callables applied to the logged images.\n"
    "    optim: optimiser class, instantiated once per item.\n"
    "    alpha_mask: tensor handed to the objectives as `alpha_mask`, or None.\n"
    "    alpha_slice: index selecting the alpha channel of a batch.\n"
    "    channel_slice: index selecting the colour channels of a batch.\n"
    "    input_mask: gradient mask of shape (1, C, H, W), or None.\n"
    "    type: run type: \"prototype\", \"baseline\", \"isolation\" or \"sample_isolation\".\n"
    "    base_classes: class indices of the base of an isolation run, or None.\n"
    "    base_class_ix: index of the base target, or the sample number of a sample isolation.\n"
    "    logger: a Logger to reuse, or None to create one.\n"
    "\n"
    "Returns:\n"
    "    The best inputs (colour channels, preprocessed) and the model's logits for them, both as\n"
    "    numpy arrays, and the run's Logger (not finished).\n"
    "\n"
    "Raises:\n"
    "    ValueError: when `input` is not an image batch, or `target_mask`, `objective_weights`, the\n"
    "        model's logits or an objective's loss do not fit the items (one target row, one row of\n"
    "        logits and one loss per item, one weight per objective).\n";

nb::object generator(Call &c) { return Run(c).run(); }

}  // namespace
}  // namespace lumvex::generation

using namespace lumvex::generation;

NB_MODULE(generation, m) {
    Module mod(m, kModule);

    bind_from(m, "tqdm", {"tqdm"});
    bind_from(m, "lumvex.common_utils.run_recorder", {"Logger"});
    bind_from(m, "lumvex.common_utils.rate_probe", {"LRFinder"});
    bind_star(m, "lumvex.vision.objectives");
    bind_star(m, "lumvex.vision.transforms");
    bind_star(m, "lumvex.common_utils");
    bind_from(m, "lumvex.common_utils.console", {"log"});

    // Default objects, made once and shared by every call that omits the argument.
    nb::object torch = m.attr("torch");
    nb::object none = nb::none();
    nb::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    mod.def(mod.function("generator")
                .doc(kGeneratorDoc)
                .param("config")
                .param("model")
                .param("target_mask")
                .param("input")
                .param_default("objectives", default_objectives)
                .param_default("objective_weights", none)
                .param_default("transforms", nb::list())
                .param_default("preprocessing", torch.attr("nn").attr("Identity")())
                .param_default("post_processing", nb::list())
                .param_default("optim", torch.attr("optim").attr("Adam"))
                .param_default("alpha_mask", none)
                .param_default("alpha_slice", none)
                .param_default("channel_slice", none)
                .param_default("input_mask", none)
                .param_default("type", nb::str("prototype"))
                .param_default("base_classes", none)
                .param_default("base_class_ix", none)
                .param_default("logger", none)
                .body(generator));
}
