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

// The items' `member` joined along `axis`.
nb::object KerasRun::joined_rows(nb::object KerasItem::*member, int axis) {
    return tf.attr("concat")(joined(member), "axis"_a = axis);
}

// The full logging call: numbers and images of the best inputs so far.
void KerasRun::full_report(nb::handle step, bool final) {
    // The last step's gradients, which no later step applies.
    if (final) settle(false);
    items_kept();
    nb::object post_proc = a.post_processing(joined_rows(&KerasItem::best_input, 0));
    nb::object collapsed = config.use_alpha() ? a.post_processing(transforms_a(joined_rows(&KerasItem::best_input, 0)))
                                              : a.post_processing(joined_rows(&KerasItem::best_input, 0));
    nb::object logits = host(joined_rows(&KerasItem::best_logits, 0));
    nb::object probs = host(joined_rows(&KerasItem::best_probs, 0));
    // One loss row per objective, one column per item.
    nb::object losses = host(joined_rows(&KerasItem::losses, -1));
    nb::object transformed = host(joined_rows(&KerasItem::best_transformed, 0));
    nb::object post = host(post_proc), alpha_collapsed = host(collapsed);
    nb::object start = host(orig_logits);
    a.logger.attr("verbose_log")(step, logits, probs, losses, current_lrs(), transformed, post, alpha_collapsed, start,
                                 "final"_a = final);
}

// The numbers-only call.
void KerasRun::numbers_report(nb::handle step) {
    // Right after a compiled step that kept every item's losses, its stacks
    // give the numbers without cutting them into rows.
    bool stacked = stacks_newer;
    for (const KerasItem &it : items)
        stacked = stacked && it.losses_from.is_valid() && it.losses_from.is(items[0].losses_from);
    if (stacked) {
        nb::object np = own("np");
        Index n = count();
        auto rows = [&](nb::handle stack) {
            nb::object values = host(stack);
            return values.attr("reshape")(n, -1);
        };
        nb::object logits = rows(stacks.logits), probs = rows(stacks.probs);
        // (items, objectives, losses) to one loss row per objective, the items' columns side by side.
        nb::object losses = host(items[0].losses_from);
        losses = np.attr("transpose")(losses, nb::make_tuple(1, 0, 2));
        losses = losses.attr("reshape")(extent(losses, 0), -1);
        a.logger.attr("step_log")(step, logits, probs, losses, current_lrs());
        return;
    }
    items_kept();
    nb::object logits = host(joined_rows(&KerasItem::best_logits, 0));
    nb::object probs = host(joined_rows(&KerasItem::best_probs, 0));
    nb::object losses = host(joined_rows(&KerasItem::losses, -1));
    a.logger.attr("step_log")(step, logits, probs, losses, current_lrs());
}

// The step graphs are done with before the final pass: what they hold is
// freed first.
void KerasRun::release_caches() { step_graph = item_graph = apply_graph = StepGraph(); }

// The colour channels of the kept inputs, preprocessed, and the model's scores
// for them, outside any gradient tape.
nb::object KerasRun::result() {
    items_kept();
    nb::object final_inputs = a.preprocessing(getitem(joined_rows(&KerasItem::best_input, 0), a.channel_slice));
    nb::object final_logits = forward(final_inputs);
    return nb::make_tuple(host(final_inputs), host(final_logits), a.logger);
}

}  // namespace lumvex::vision::keras_synthesis
