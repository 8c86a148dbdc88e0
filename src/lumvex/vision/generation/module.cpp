// lumvex.vision.generation: class prototypes, baselines and isolations for PyTorch
// classifiers, made by optimising one input image per target row against weighted
// objectives.
//
// This file binds the module's names and registers `generator`; a run's stages
// live in the sources named in generation.hpp.
#include "../shared/texts.hpp"
#include "generation.hpp"

#include <string>

namespace lumvex::vision::generation {

namespace {

// The pieces are told apart only by the commas between them: adjacent literals join into one
// string, so the nine pieces run from the summary, through six parameter entries and the word
// "logits", to the closing sections. A dropped comma would merge two pieces and shift every later
// one. The text also states rules that other sources keep, such as the gradient mode set in
// optimise_step and the one loss per item required by item_loss, so a change there needs a change
// here.
const std::string kGeneratorDoc = lumvex::vision::texts::generator_doc({
    "Each item of `input` (one per row of `target_mask`) gets its own optimiser over a copy of the\n"
    "item (the caller's `input` is never changed) and, for \"prototype\" and \"baseline\" runs with\n"
    "`find_lr_steps` > 0, its own learning-rate probe. Every step passes each item through\n"
    "`transforms`, `preprocessing` and `model`, keeps its best input, logits and probabilities,\n"
    "minimises the weighted `objectives`, masks the gradient with `input_mask` and blurs it on the\n"
    "blur schedule. Steps are reported to the run's `Logger` (made from `config` when `logger` is\n"
    "None, else updated for this run). Gradients are taken for the items alone: the model's\n"
    "parameters gain no `.grad`, and the starting and final passes record no autograd graph. The\n"
    "steps take their gradients whatever the caller's gradient mode (a call made inside\n"
    "`torch.no_grad()` runs as any other).\n",
    "    model: torch.nn.Module mapping a preprocessed batch to (N, K) or (N, K, h, w) logits.\n",
    "    target_mask: numpy array, torch.Tensor or nested lists, one row per target, 1 marking the\n"
    "        row's target class(es).\n",
    "    input: starting images (N, C, H, W), one per target row.\n",
    "    optim: optimiser class, instantiated once per item.\n",
    "    alpha_mask: tensor handed to the objectives as `alpha_mask`, or None.\n",
    "    input_mask: gradient mask, a torch.Tensor of shape (1, C, H, W), or None; a numpy array is\n"
    "        refused with TypeError (torch.from_numpy(mask) gives the tensor).\n",
    "logits",
    "\n"
    "Raises:\n"
    "    ValueError: when `input` is not an image batch or holds NaN or infinite values, or\n"
    "        `target_mask`, `objective_weights`, the model's logits or an objective's loss do not fit\n"
    "        the items (one target row, one row of logits and one loss per item, one weight per\n"
    "        objective, or one weight for all), when `input_dim` gives blur kernels the images cannot\n"
    "        take, when `max_steps` is below 1, when `log_freq` is 0 (or 0.0) in a run of more than\n"
    "        one step (before the first step, or at the step that reads it), when `device` names no\n"
    "        torch device (\"gpu\"), or when `class_list` holds fewer labels than the model gives logits\n"
    "        in a \"prototype\" run that a `Logger` of the run recorder records at level 1 or more (its\n"
    "        final table needs every output's label: refused after the starting pass, before the\n"
    "        first step).\n"
    "    AttributeError: when a configuration field the run reads is missing (each field is read\n"
    "        where the run needs it, so a field the run never reaches may be absent).\n"
    "    RuntimeError: when `use_blur` is switched on during a run that started without it, or when\n"
    "        `generator` is called under `torch.inference_mode()`, which records no gradients.\n"
    "    TypeError: when a parameter is not of its kind: `objectives` or `post_processing` not a\n"
    "        list, `preprocessing` not one callable, `optim` an optimiser instance rather than its\n"
    "        class, an objective or transform of lumvex.vision.keras_criteria or keras_augment (the\n"
    "        TensorFlow ones), `max_steps` not an integer, `log_freq` neither an integer nor a float\n"
    "        of a whole value (`2.0` counts as 2, and a value whose `__index__` gives 2 as 2; `2.5`,\n"
    "        an infinity or NaN is refused), a model that gives no tensor of logits (several outputs).\n"
    "\n"
    "Warns:\n"
    "    UserWarning: when `type` is none of the four run types (the run goes on as an\n"
    "        \"isolation\" run), and when a row of `target_mask` marks no class.\n",
});

}  // namespace

// Runs while the module is being imported, before a caller can reach `generator`. An exception
// from any step here makes the import fail, so a missing dependency shows up at once and not in
// the middle of a run.
void define_module(nb::module_ &m) {
    m.doc() = "Class prototypes, baselines and isolations for a PyTorch classifier, by input optimisation: generator.";
    // The name comes from `own`, the same constant through which the stages look up replaceable
    // names such as `blur`, so registration and lookup cannot drift apart.
    Module mod(m, own.name());
    generator_base::bind_neighbours(m, "lumvex.vision.objectives", "lumvex.vision.transforms");

    // Read back from the module itself, so `torch` must already be bound on it by this point;
    // otherwise the read raises AttributeError.
    nb::object torch = m.attr("torch");
    // Identity is called here, giving one instance made at import; it holds no parameters and
    // returns its input unchanged, so sharing it between runs carries nothing over. Adam is passed
    // as the class, uncalled, because each item needs its own optimiser state: three target rows
    // make three optimisers. The doc pointer stays valid because its string lives at namespace
    // scope.
    define(mod, {generator_base::generator_row(m, kGeneratorDoc.c_str(), torch.attr("nn").attr("Identity")(),
                                               torch.attr("optim").attr("Adam"), generator)});
}

}  // namespace lumvex::vision::generation

// The first argument must match the extension file's name, since Python derives the init function
// it looks for from the last part of the dotted import path.
NB_MODULE(generation, m) { lumvex::vision::generation::define_module(m); }
