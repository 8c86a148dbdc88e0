// lumvex.vision.generation: what the run recorder receives after every step, and the
// run's end: the final logging call, the device cache, the final inputs and logits.
#include "generation.hpp"

#include "../shared/generator_setup.hpp"

namespace lumvex::vision::generation {

// The learning-rate list handed to the run recorder, holding the run's current rates.
nb::handle Run::current_lrs() {
    setitem(lrs, full_slice(), joined(&Item::rate));
    return lrs;
}

// The best logits, probabilities and losses so far, as both logging calls hand them over.
Run::Numbers Run::best_numbers() {
    nb::object logits = host(cat(joined(&Item::best_logits)));
    nb::object probs = host(cat(joined(&Item::best_probs)));
    nb::object losses = host(cat(joined(&Item::losses), "dim"_a = -1));
    return {logits, probs, losses};
}

// The full logging call: numbers and images of the best inputs so far.
void Run::verbose_log(nb::handle step, bool final) {
    nb::object post_proc = a.post_processing(cat(joined(&Item::best_input)));
    nb::object post_proc_alpha_collapsed = s.use_alpha ? a.post_processing(transforms_a(cat(joined(&Item::best_input))))
                                                       : a.post_processing(cat(joined(&Item::best_input)));
    Numbers best = best_numbers();
    nb::object transformed = host(cat(joined(&Item::best_transformed)));
    nb::object post = host(post_proc);
    nb::object collapsed = host(post_proc_alpha_collapsed);
    nb::object start = host(orig_logits);
    a.logger.attr("verbose_log")(step, best.logits, best.probs, best.losses, current_lrs(), transformed, post,
                                 collapsed, start, "final"_a = final);
}

// Images at step 1 and every log_freq steps but the last; numbers alone otherwise,
// when the caller asked for any. Gradient tracking is off while a call is prepared.
void Run::log_step(nb::handle step) {
    bool image_step = generator_base::full_report(step, s);
    if (!image_step && !numbers) return;
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        if (image_step) {
            verbose_log(step, false);
            return;
        }
        Numbers best = best_numbers();
        a.logger.attr("step_log")(step, best.logits, best.probs, best.losses, current_lrs());
    });
}

nb::object Run::finish_run() {
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        if (!last_step.is_valid()) {
            // A run without steps has no best inputs to log: joining them fails first.
            a.post_processing(cat(joined(&Item::best_input)));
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
        final_inputs = a.preprocessing(cat(joined(&Item::best_input))[a.channel_slice]);
        final_logits = a.model(final_inputs);
    });
    return nb::make_tuple(host(final_inputs.attr("detach")()), host(final_logits.attr("detach")()), a.logger);
}

}  // namespace lumvex::vision::generation
