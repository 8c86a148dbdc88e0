// Step reports and the run's result.
//
// What the items keep is read from the run's variables only at reported steps:
// a step without a report (verbosity 0) converts nothing to host memory.
#include "keras_synthesis.hpp"

#include "../shared/generator_setup.hpp"

#include <vector>

namespace lumvex::vision::keras_synthesis {

namespace {

// The items' loss stacks, one row per item, as the recorder takes them: joined
// along their last axis, one column per item.
nb::object loss_columns(nb::handle stacks) { return own("np").attr("concatenate")(host(stacks), "axis"_a = -1); }

}  // namespace

// `kept` is what the step kept of (logits, probabilities, loss stacks).
void Run::log_step(nb::handle step, nb::handle kept) {
    if (generator_base::full_report(step, s)) {
        verbose_log(step, false);
    } else if (numbers) {
        std::vector<nb::object> values = unpack(kept, 3);
        logger.attr("step_log")(step, host(values[0]), host(values[1]), loss_columns(values[2]), lrs);
    }
}

// The full report: numbers and images of what the items keep.
void Run::verbose_log(nb::handle step, bool final) {
    nb::object inputs = best.inputs.attr("read_value")();
    nb::object post_proc = post_processing(inputs);
    nb::object collapsed = s.use_alpha ? post_processing(transforms_a(inputs)) : post_processing(inputs);
    nb::object logits = host(best.logits);
    nb::object probs = host(best.probs);
    nb::object losses = loss_columns(getitem(best.later, kLosses));
    // One transformed input (a batch of its own) per item, joined along the batch axis.
    nb::object transformed = own("np").attr("concatenate")(host(getitem(best.later, kTransformed)), "axis"_a = 0);
    nb::object post = host(post_proc), alpha_collapsed = host(collapsed);
    nb::object start = host(orig_logits);
    logger.attr("verbose_log")(step, logits, probs, losses, lrs, transformed, post, alpha_collapsed, start,
                               "final"_a = final);
}

nb::object Run::finish_run() {
    if (!last_step.is_valid()) {
        // A run without steps has kept nothing to report.
        raise(PyExc_ValueError, "generator ran no optimisation step: vision_config.max_steps must be at least 1");
    }
    verbose_log(last_step, true);

    nb::object inputs = best.inputs.attr("read_value")();
    nb::object final_inputs = preprocessing(getitem(inputs, channel_slice));
    nb::object final_logits = forward(final_inputs);
    return nb::make_tuple(host(final_inputs), host(final_logits), logger);
}

}  // namespace lumvex::vision::keras_synthesis
