// lumvex.vision.keras_synthesis: class prototypes, baselines and isolations for
// Keras classifiers, made by optimising one input image per target row against
// weighted objectives under gradient tapes.
//
// This file binds the module's names and registers `generator`; a run's stages
// live in the sources named in keras_synthesis.hpp.
#include "../shared/texts.hpp"
#include "keras_synthesis.hpp"

#include <string>

namespace lumvex::vision::keras_synthesis {

namespace {

// The braces hold nine texts told apart only by position: the description, the entries for model,
// target_mask, input, optim, alpha_mask and input_mask, the word "scores", and the closing Raises
// and Warns sections. Neighbouring literals without a comma join into one text, so a comma lost or
// added inside an entry moves every later text into the wrong place. The string has static storage
// because define_module passes on its c_str() pointer, and a local string would leave that pointer
// dangling. It is built when the library loads, before the module's init function runs.
const std::string kGeneratorDoc = lumvex::vision::texts::generator_doc({
    "Each item of `input` (one per row of `target_mask`) is optimised alone, as a batch of one, in a\n"
    "variable of its own (the caller's `input` is never changed) by its own `optim` instance and, for\n"
    "\"prototype\" and \"baseline\" runs with `find_lr_steps` > 0, its own learning-rate probe. Every step\n"
    "passes each item through `transforms`, `preprocessing` and `model` under a gradient tape, keeps\n"
    "its best input, logits and probabilities, minimises the weighted `objectives`, masks the gradient\n"
    "with `input_mask` and blurs it on the blur schedule. Steps are reported to the run's `Logger`\n"
    "(made from `config` when `logger` is None, else updated for this run).\n"
    "\n"
    "Every callable is called once per item and step, item after item. Plain Python callables\n"
    "(functions, lambdas) are called in Python. TensorFlow graph functions (`tf.function`, the\n"
    "keras_augment transforms, the keras_criteria objectives), Keras layers and models, Keras\n"
    "optimisers and `tf.identity` run inside compiled graphs: one graph of every item per step, or,\n"
    "when plain transforms or a plain preprocessing come first, one graph per item after them. When\n"
    "the model or an objective is a plain callable, every step runs item after item in Python. A\n"
    "compiled step reads the fields it needs before its comparison of the target probabilities ahead\n"
    "of its graph, `objective_weight` from inside it (only when the keep test comes to it) and the\n"
    "rest after it, each value read being the value used. Each item's gradient is applied in its\n"
    "turn, as item after item; when a run raises, the updates of the item steps that completed are\n"
    "applied before the error leaves it (an error inside the graph of every item leaves that step\n"
    "unapplied). `input_mask` is read as it is at each step. A mixed-precision model's scores are\n"
    "taken as float32.\n",
    "    model: Keras classifier mapping a preprocessed channels-last batch to (N, K) scores or an\n"
    "        (N, h, w, K) score map.\n",
    "    target_mask: numpy array, tf.Tensor, tf.Variable or nested lists, one row per target, 1\n"
    "        marking the row's target class(es).\n",
    "    input: starting images (N, H, W, C), one per target row.\n",
    "    optim: optimiser class, instantiated once per item with `learning_rate`.\n",
    "    alpha_mask: handed to the objectives as `alpha_mask`, or None.\n",
    "    input_mask: gradient mask, a numpy array, tf.Tensor or tf.Variable of shape (1, H, W, C), or\n"
    "        None.\n",
    "scores",
    "\n"
    "Raises:\n"
    "    ValueError: when `input` is not an image batch or holds NaN or infinite values, or\n"
    "        `target_mask`, `objective_weights`, the model's scores or an objective's losses do not fit\n"
    "        the items (one target row, one row of scores and one loss per item, or one per starting\n"
    "        image, one weight per objective, or one weight for all), when `input_dim` gives blur\n"
    "        kernels of more than 8192 pixels (a Gaussian table of more than 256 MiB), when `max_steps`\n"
    "        is below 1, when `log_freq` is 0 (or 0.0) in a run of more than one step (before the\n"
    "        first step, or at the step that reads it), when `channel_ix` does not join the colour\n"
    "        and alpha channels, when `input_mask`, changed during the run, no longer spreads over\n"
    "        an item's gradient, or when `class_list` holds fewer labels than the model gives scores\n"
    "        in a \"prototype\" run that a `Logger` of the run recorder records at level 1 or more (its\n"
    "        final table needs every output's label: refused after the starting pass, before the\n"
    "        first step). An objective's loss that does not reach an item leaves it without a\n"
    "        gradient, which its Keras optimiser refuses (\"No gradients provided for any variable.\").\n"
    "    AttributeError: when a configuration field the run reads is missing (each field is read\n"
    "        where the run needs it, so a field the run never reaches may be absent).\n"
    "    RuntimeError: when `use_blur` is switched on during a run that started without it.\n"
    "    TypeError: when a parameter is not of its kind: `objectives` or `post_processing` not a\n"
    "        list, `preprocessing` not one callable, `optim` an optimiser instance rather than its\n"
    "        class, an objective or transform of lumvex.vision.objectives or transforms (the PyTorch\n"
    "        ones), `input_mask` not an array, `max_steps` or (with `alpha_only`) `channel_ix` not\n"
    "        an integer, `log_freq` neither an integer nor a float of a whole value (`2.0` counts as\n"
    "        2, and a value whose `__index__` gives 2 as 2; `2.5`, an infinity or NaN is refused), a\n"
    "        model that gives several outputs (a list, tuple or dict).\n"
    "\n"
    "Warns:\n"
    "    UserWarning: when `type` is none of the four run types (the run goes on as an\n"
    "        \"isolation\" run), and when a row of `target_mask` marks no class.\n",
});

}  // namespace

// Runs once, at import, and its order matters: `tf` must be bound before the neighbours' names and
// before the table row, which takes two of its values from `tf`. If TensorFlow or a neighbour
// cannot be imported, the exception leaves from here and the import of this module fails, so
// `generator` is never registered without the names it reads.
void define_module(nb::module_ &m) {
    m.doc() = "Class prototypes, baselines and isolations for a Keras classifier, by input optimisation: generator.";
    // kModule is also the name through which `own` finds this module's bindings at call time, so
    // it has to stay the full dotted path the module is imported under.
    Module mod(m, kModule);
    // TensorFlow first: the neighbours' names bound after it win, as they
    // would in the module's own imports.
    m.attr("tf") = import("tensorflow");
    // After this call a name that a neighbour also binds refers to the neighbour's object, `tf`
    // included.
    base::bind_neighbours(m, "lumvex.vision.keras_criteria", "lumvex.vision.keras_augment");

    // Read back from the module instead of kept from the import above, so that the row below uses
    // whatever `tf` is bound to once the neighbours are in.
    nb::object tf = m.attr("tf");
    // tf.identity and the Adam class are looked up once, here: replacing the module's `tf` later
    // changes what a run reads through `own`, but not these two objects. Adam is passed as a
    // class, not an instance, because each item makes an optimiser of its own. The ModelCache
    // starts with an empty dict and is made once per load; `generator` takes it by reference as
    // its first parameter, ahead of the call's arguments, which lets a graph function made in one
    // call serve the next.
    define(mod, {base::generator_row(m, kGeneratorDoc.c_str(), tf.attr("identity"), tf.attr("optimizers").attr("Adam"),
                                     generator, keras_models::ModelCache{nb::dict()})});
}

}  // namespace lumvex::vision::keras_synthesis

// Python finds the init function by the module's last name part, so the first argument must equal
// both the extension's file name and the end of kModule. The macro stands at global scope, hence
// the fully qualified call.
NB_MODULE(keras_synthesis, m) { lumvex::vision::keras_synthesis::define_module(m); }
