// Step reports and the run's result.
//
// What the items keep is read from the run's variables only at reported steps:
// a step without a report (verbosity 0) converts nothing to host memory.
#include "keras_synthesis.hpp"

#include <vector>

namespace lumvex::keras_synthesis {

// `numbers_kept` is what the step kept of (logits, probabilities, losses) when the
// requested verbosity asks for numbers at every step, None otherwise.
void Run::log_step(nb::handle step, nb::handle numbers_kept) {
    nb::object one = nb::int_(1);
    bool report = (compare_bool(step, one, Py_EQ) ||
                   compare_bool(step % vision.attr("log_freq"), nb::int_(0), Py_EQ)) &&
                  compare_bool(step, vision.attr("max_steps"), Py_NE);
    if (report) {
        verbose_log(step, false);
    } else if (numbers) {
        std::vector<nb::object> kept = unpack(numbers_kept, 3);
        logger.attr("step_log")(step, host(kept[0]), host(kept[1]), host(kept[2]), lrs);
    }
}

// The full report: numbers and images of what the items keep.
void Run::verbose_log(nb::handle step, bool final) {
    nb::object inputs = best.inputs.attr("read_value")();
    nb::object post_proc = post_processing(inputs);
    nb::object collapsed = truthy(vision.attr("use_alpha")) ? post_processing(transforms_a(inputs))
                                                            : post_processing(inputs);
    nb::object logits = host(best.logits);
    nb::object probs = host(best.probs);
    nb::object losses = host(getitem(best.later, kLosses));
    nb::object transformed = host(getitem(best.later, kTransformed));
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
    nb::object final_logits = model(final_inputs);
    return nb::make_tuple(host(final_inputs), host(final_logits), logger);
}

}  // namespace lumvex::keras_synthesis
