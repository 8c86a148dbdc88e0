// lumvex.vision.generation: PyTorch's part of the step reports and of the run's end:
// what the run recorder receives, the device cache, the final inputs and logits.
// Which report a step gets is the run base's decision.
#include "generation.hpp"

namespace lumvex::vision::generation {

// The learning-rate list handed to the run recorder, holding the run's current rates.
nb::handle TorchRun::current_lrs() {
    setitem(lrs, full_slice(), joined(&TorchItem::rate));
    return lrs;
}

// The best logits, probabilities and losses so far, as both logging calls hand them over.
TorchRun::Numbers TorchRun::best_numbers() {
    nb::object logits = host(cat(joined(&TorchItem::best_logits)));
    nb::object probs = host(cat(joined(&TorchItem::best_probs)));
    nb::object losses = host(cat(joined_kept(&TorchItem::losses), "dim"_a = -1));
    return {logits, probs, losses};
}

// The full logging call: numbers and images of the best inputs so far.
void TorchRun::full_report(nb::handle step, bool final) {
    nb::object post_proc = a.post_processing(cat(joined_kept(&TorchItem::best_input)));
    nb::object post_proc_alpha_collapsed =
        config.use_alpha() ? a.post_processing(transforms_a(cat(joined_kept(&TorchItem::best_input))))
                           : a.post_processing(cat(joined_kept(&TorchItem::best_input)));
    Numbers best = best_numbers();
    nb::object transformed = host(cat(joined_kept(&TorchItem::best_transformed)));
    nb::object post = host(post_proc);
    nb::object collapsed = host(post_proc_alpha_collapsed);
    nb::object start = host(orig_logits);
    a.logger.attr("verbose_log")(step, best.logits, best.probs, best.losses, current_lrs(), transformed, post,
                                 collapsed, start, "final"_a = final);
}

// The numbers-only call.
void TorchRun::numbers_report(nb::handle step) {
    Numbers best = best_numbers();
    a.logger.attr("step_log")(step, best.logits, best.probs, best.losses, current_lrs());
}

void TorchRun::release_caches() {
    if (truthy(torch.attr("backends").attr("mps").attr("is_available")()))
        torch.attr("mps").attr("empty_cache")();
    else if (truthy(torch.attr("cuda").attr("is_available")()))
        torch.attr("cuda").attr("empty_cache")();
}

// Without an autograd graph: the pass over every item at once would otherwise hold
// all their activations until the result is converted.
nb::object TorchRun::result() {
    nb::object final_inputs, final_logits;
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        final_inputs = a.preprocessing(cat(joined_kept(&TorchItem::best_input))[a.channel_slice]);
        final_logits = a.model(final_inputs);
    });
    return nb::make_tuple(host(final_inputs.attr("detach")()), host(final_logits.attr("detach")()), a.logger);
}

}  // namespace lumvex::vision::generation
