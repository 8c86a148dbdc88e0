// lumvex.vision.keras_synthesis: class prototypes, baselines and isolations for
// Keras classifiers, made by optimising one input image per target row against
// weighted objectives under gradient tapes.
//
// Everything the loop calls (the model, transforms, objectives, optimisers,
// probes and the run recorder) is the caller's or another module's Python
// object; this module drives them.
#include "../shared/generator_base.hpp"
#include "../shared/texts.hpp"
#include "keras_synthesis.hpp"

namespace lumvex::vision::keras_synthesis {

namespace {

const std::string kGeneratorDoc = lumvex::vision::texts::generator_doc({
    "Each item of `input` (one per row of `target_mask`) is optimised alone, as a batch of one, in a\n"
    "variable of its own (the caller's `input` is never changed) by its own `optim` instance and, for\n"
    "\"prototype\" and \"baseline\" runs with `find_lr_steps` > 0, its own learning-rate probe. Every step\n"
    "passes each item through `transforms`, `preprocessing` and `model` under a gradient tape, keeps\n"
    "its best input, logits and probabilities, minimises the weighted `objectives`, masks the gradient\n"
    "with `input_mask` and blurs it on the blur schedule. Every step runs as one TensorFlow graph,\n"
    "traced once per run, so the callables must be traceable (random draws as TensorFlow\n"
    "operations). Steps are reported to the run's `Logger` (made from `config` when `logger` is None,\n"
    "else updated for this run).\n",
    "    model: Keras classifier mapping a preprocessed channels-last batch to (N, K) scores or an\n"
    "        (N, h, w, K) score map.\n",
    "    target_mask: one row per target, 1 marking the row's target class(es).\n",
    "    input: starting images (N, H, W, C), one per target row.\n",
    "    optim: optimiser class, instantiated once per item with `learning_rate`.\n",
    "    alpha_mask: handed to the objectives as `alpha_mask`, or None.\n",
    "    input_mask: gradient mask of shape (1, H, W, C), or None.\n",
    "scores",
    "\n"
    "Raises:\n"
    "    ValueError: when `input` is not an image batch, or `target_mask` or the model's scores do not\n"
    "        fit the items (one target row and one row of scores per item), when a class list holds fewer\n"
    "        labels than the model has classes, when `input_dim` gives blur kernels whose taps reach past\n"
    "        the images, when `log_freq` is 0 in a run of more than one step, or when `max_steps` is 0.\n"
    "    TypeError: when a configuration field is missing, or `input_mask` is not an array.\n",
});

}  // namespace

nb::object generator(GeneratorArgs &a) { return Run(a).run(); }

void define_module(nb::module_ &m) {
    m.doc() = "Class prototypes, baselines and isolations for a Keras classifier, by input optimisation: generator.";
    Module mod(m, kModule);
    // TensorFlow first: the neighbours' names bound after it win, as they
    // would in the module's own imports.
    m.attr("tf") = import("tensorflow");
    generator_base::bind_neighbours(m, "lumvex.vision.keras_criteria", "lumvex.vision.keras_augment");

    nb::object tf = m.attr("tf");
    define(mod, {generator_base::generator_row(m, kGeneratorDoc.c_str(), tf.attr("identity"),
                                               tf.attr("optimizers").attr("Adam"), generator)});
}

}  // namespace lumvex::vision::keras_synthesis

NB_MODULE(keras_synthesis, m) { lumvex::vision::keras_synthesis::define_module(m); }
