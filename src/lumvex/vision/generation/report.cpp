// lumvex.vision.generation: what the run recorder receives after every step, and the
// run's end: the final logging call, the device cache, the final inputs and logits.
#include "run.hpp"

namespace lumvex::generation {

// The learning-rate list handed to the run recorder, holding the run's current rates.
nb::handle Run::current_lrs() {
    setitem(lrs, full_slice(), listed(rates));
    return lrs;
}

// The best logits, probabilities and losses so far, as both logging calls hand them over.
Run::Numbers Run::numbers() {
    nb::object logits = host(cat(listed(all_logits)));
    nb::object probs = host(cat(listed(all_probs)));
    nb::object losses = host(cat(listed(all_losses), "dim"_a = -1));
    return {logits, probs, losses};
}

// The full logging call: numbers and images of the best inputs so far.
void Run::verbose_log(nb::handle step, bool final) {
    nb::object post_proc = post_processing(cat(listed(all_inputs_a)));
    nb::object post_proc_alpha_collapsed = truthy(vision_field("use_alpha"))
                                               ? post_processing(transforms_a(cat(listed(all_inputs_a))))
                                               : post_processing(cat(listed(all_inputs_a)));
    Numbers best = numbers();
    nb::object transformed = host(cat(listed(all_transformed_inputs)));
    nb::object post = host(post_proc);
    nb::object collapsed = host(post_proc_alpha_collapsed);
    nb::object start = host(orig_logits);
    logger.attr("verbose_log")(step, best.logits, best.probs, best.losses, current_lrs(), transformed, post,
                               collapsed, start, "final"_a = final);
}

// Images at step 1 and every log_freq steps but the last; numbers alone otherwise,
// when the caller asked for any. Gradient tracking is off while a call is prepared.
void Run::log_step(nb::handle step, Py_ssize_t i) {
    bool image_step = (i == 1 || compare_bool(step % vision_field("log_freq"), nb::int_(0), Py_EQ)) &&
                      compare_bool(step, vision_field("max_steps"), Py_NE);
    if (!image_step && !compare_bool(user_field("verbose"), nb::int_(0), Py_GT)) return;
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        if (image_step) {
            verbose_log(step, false);
            return;
        }
        Numbers best = numbers();
        logger.attr("step_log")(step, best.logits, best.probs, best.losses, current_lrs());
    });
}

nb::object Run::finish_run() {
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        if (!last_step.is_valid()) {
            // A run without steps has no best inputs to log: joining them fails first.
            post_processing(cat(listed(all_inputs_a)));
            raise(PyExc_RuntimeError, "generator ran no optimisation step");
        }
        verbose_log(last_step, true);
    });

    if (truthy(torch.attr("backends").attr("mps").attr("is_available")()))
        torch.attr("mps").attr("empty_cache")();
    else if (truthy(torch.attr("cuda").attr("is_available")()))
        torch.attr("cuda").attr("empty_cache")();

    // Without an autograd graph: the pass over every item at once would otherwise hold
    // all their activations until the result is converted.
    nb::object final_inputs, final_logits;
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        final_inputs = preprocessing(cat(listed(all_inputs_a))[channel_slice]);
        final_logits = model(final_inputs);
    });
    return nb::make_tuple(host(final_inputs.attr("detach")()), host(final_logits.attr("detach")()), logger);
}

}  // namespace lumvex::generation
