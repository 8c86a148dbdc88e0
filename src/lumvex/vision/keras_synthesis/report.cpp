// lumvex.vision.keras_synthesis: Keras's part of the step reports and of the
// run's end: what the run recorder receives, the final inputs and logits. Which
// report a step gets is the run base's decision.
//
// What the items keep is converted to host memory only at reported steps: a
// step without a report (verbosity 0) converts nothing.
#include "keras_synthesis.hpp"

namespace lumvex::vision::keras_synthesis {

// The learning-rate list handed to the run recorder, holding the run's current rates.
nb::handle KerasRun::current_lrs() {
    setitem(lrs, full_slice(), joined(&KerasItem::rate));
    return lrs;
}

// The full logging call: numbers and images of the best inputs so far.
void KerasRun::full_report(nb::handle step, bool final) {
    // The last step's gradients, which no later step applies: by the apply
    // graph when the run has one.
    if (final) settle(apply_graph.graph.is_valid());
    nb::object inputs = kept.inputs.joined(tf, 0);
    nb::object post_proc = a.post_processing(inputs);
    nb::object collapsed = config.use_alpha() ? a.post_processing(transforms_a(inputs)) : a.post_processing(inputs);
    nb::object logits = kept.logits.host_joined(tf, 0);
    nb::object probs = kept.probs.host_joined(tf, 0);
    // One loss row per objective, one column per item.
    nb::object losses = kept.losses.host_joined(tf, -1);
    nb::object transformed = kept.transformed.host_joined(tf, 0);
    nb::object post = host(post_proc), alpha_collapsed = host(collapsed);
    nb::object start = host(orig_logits);
    a.logger.attr("verbose_log")(step, logits, probs, losses, current_lrs(), transformed, post, alpha_collapsed, start,
                                 "final"_a = final);
}

// The numbers-only call.
void KerasRun::numbers_report(nb::handle step) {
    nb::object logits = kept.logits.host_joined(tf, 0);
    nb::object probs = kept.probs.host_joined(tf, 0);
    nb::object losses = kept.losses.host_joined(tf, -1);
    a.logger.attr("step_log")(step, logits, probs, losses, current_lrs());
}

// The graphs are done with before the final pass: what they hold is freed
// first.
void KerasRun::release_caches() { item_graph = step_graph = apply_graph = StepGraph(); }

// The colour channels of the kept inputs, preprocessed, and the model's scores
// for them, outside any gradient tape: no narrower than the model gives them
// (16-bit scores widened to float32, float64 ones as they are).
nb::object KerasRun::result() {
    nb::object final_inputs = a.preprocessing(getitem(kept.inputs.joined(tf, 0), a.channel_slice));
    nb::object final_logits = keras_models::widened(tf, forward(final_inputs));
    return nb::make_tuple(host(final_inputs), host(final_logits), a.logger);
}

}  // namespace lumvex::vision::keras_synthesis
