// lumvex.vision.generation: the optimisation loop. Every step passes each item in turn
// through the transforms, preprocessing and model, keeps its best input, minimises
// the weighted objectives, masks and blurs the gradient, steps the item's optimiser
// and advances its learning-rate probe; then the step is reported.
#include "run.hpp"

namespace lumvex::generation {

namespace {

// The keywords every objective is called with, in call order. Made once and kept for
// the life of the process (never released, so no destructor runs after the interpreter).
nb::handle objective_keywords() {
    static nb::handle names = nb::make_tuple("input", "all_inputs", "orig_logits", "all_logits", "logits",
                                             "target_mask", "alpha_mask", "alpha")
                                  .release();
    return names;
}

}  // namespace

bool Run::negative_weight() const {
    return compare_bool(vision_field("objective_weight"), nb::int_(0), Py_LT);
}

nb::object &Run::target_row(size_t ix) {
    if (!target_rows[ix].is_valid()) target_rows[ix] = getitem(target_mask, (Py_ssize_t)ix).attr("unsqueeze")(0);
    return target_rows[ix];
}

nb::object &Run::orig_logit_row(size_t ix) {
    if (!orig_logit_rows[ix].is_valid())
        orig_logit_rows[ix] = getitem(orig_logits, (Py_ssize_t)ix).attr("unsqueeze")(0);
    return orig_logit_rows[ix];
}

double Run::target_prob(nb::handle probs, size_t ix) {
    return to_double((probs * target_row(ix)).attr("sum")().attr("item")());
}

double Run::best_prob(size_t ix) {
    if (!best_target_prob[ix]) best_target_prob[ix] = target_prob(all_probs[ix], ix);
    return *best_target_prob[ix];
}

// The target-class probability of this pass, computed at most once.
double Run::pass_prob(Pass &pass, size_t ix) {
    if (!pass.target_prob) pass.target_prob = target_prob(pass.probs, ix);
    return *pass.target_prob;
}

void Run::optimise() {
    nb::object range = import("builtins").attr("range");
    nb::object steps = own("tqdm")(range(1, vision_field("max_steps") + nb::int_(1)));
    blur = own("blur");
    for (nb::handle step : steps) {
        last_step = nb::borrow(step);
        Py_ssize_t i = to_ssize(step);
        for (size_t ix = 0; ix < n; ++ix) item_step(i, ix);
        log_step(step, i);
    }
}

void Run::item_step(Py_ssize_t i, size_t ix) {
    bool alpha_only = truthy(vision_field("alpha_only"));
    Pass pass = forward(ix, alpha_only);
    keep_best(i, ix, pass);
    nb::object losses = weighted_losses(ix, pass);
    descend(i, ix, losses.attr("sum")(), alpha_only);
    if (find_lr) probe(i, ix, losses);
    keep_losses(i, ix, pass, losses);
}

Pass Run::forward(size_t ix, bool alpha_only) {
    Pass pass;
    const nb::object &x = all_inputs[ix];
    if (alpha_only) {
        // The item's starting colour channels with the optimised alpha channel.
        if (!orig_colour_rows[ix].is_valid())
            orig_colour_rows[ix] = getitem(orig_input, (Py_ssize_t)ix).attr("unsqueeze")(0);
        nb::list parts;
        parts.append(orig_colour_rows[ix]);
        parts.append(x);
        nb::object channel_ix = vision_field("channel_ix");
        pass.input_a = lumvex::vision::generator_checks::named(
            "config.vision_config.channel_ix does not join the colour and alpha channels",
            [&] { return cat(parts, "dim"_a = channel_ix); });
    } else {
        pass.input_a = x;
    }
    pass.transformed_input = preprocessing(transforms(pass.input_a));
    pass.logits = model(pass.transformed_input);
    check_logits(pass.logits, 1, "one item");
    if (axes(pass.logits) == 4)
        pass.logits = pass.logits.attr("amax")("dim"_a = nb::make_tuple(2, 3));  // spatial maps: the best place
    pass.probs = softmax(pass.logits, "dim"_a = -1);
    if (truthy(vision_field("logit_clamp")) && !prototype) pass.logits = minimum(pass.logits, orig_logit_row(ix));
    return pass;
}

void Run::keep_best(Py_ssize_t i, size_t ix, Pass &pass) {
    bool keep = truthy(vision_field("always_update")) || pass_prob(pass, ix) >= best_prob(ix) || i == 1 ||
                !prototype || negative_weight();
    if (!keep) return;
    all_inputs_a[ix] = copy(pass.input_a);
    all_transformed_inputs[ix] = copy(pass.transformed_input);
    all_logits[ix] = copy(pass.logits);
    all_probs[ix] = copy(pass.probs);
    best_target_prob[ix] = pass.target_prob;  // recomputed from the copy if this step never needed it
}

// The objectives' losses for one item-step, one row per objective, times their weights.
nb::object Run::weighted_losses(size_t ix, const Pass &pass) {
    // What every objective receives; built once, shared by all of them.
    bool complete = true;
    for (const nb::object &entry : all_inputs_a)
        if (entry.is_none()) complete = false;
    nb::object all_inputs_kw = complete ? cat(listed(all_inputs_a)) : nb::object(nb::list());
    nb::object all_logits_kw = cat(listed(all_logits));
    nb::object alpha_kw = pass.input_a[alpha_slice];
    PyObject *kw_values[8] = {pass.input_a.ptr(), all_inputs_kw.ptr(), orig_logit_row(ix).ptr(),
                              all_logits_kw.ptr(), pass.logits.ptr(),  target_row(ix).ptr(),
                              alpha_mask.ptr(),    alpha_kw.ptr()};
    nb::handle kwnames = objective_keywords();
    nb::list results;
    for (const nb::object &objective : objective_list) {
        nb::object result = checked(PyObject_Vectorcall(objective.ptr(), kw_values, 0, kwnames.ptr()));
        results.append(item_loss(objective, result));
    }
    return stack(results) * weight_column;
}

// The gradient of the loss with respect to the item alone, or None when the loss does
// not reach the item (a model that ignores the optimised channel). The model's weights
// get none: their gradients would cost as much again and nothing uses them, and the
// caller's model ends the run as it was given, `.grad` included.
nb::object Run::item_gradient(nb::handle loss, size_t ix) {
    return getitem(grad_of(loss, item_lists[ix], "allow_unused"_a = true), 0);
}

// One gradient step of the item: its gradient, masked and blurred, taken by its optimiser.
// The gradient is assigned to the item, never added to what it held, so the optimiser
// has nothing to clear first.
void Run::descend(Py_ssize_t i, size_t ix, nb::handle loss, bool alpha_only) {
    const nb::object &x = all_inputs[ix];
    nb::object grad = item_gradient(loss, ix);
    if (!grad.is_none()) {
        if (!input_mask.is_none()) {
            nb::handle mask = input_mask;
            if (alpha_only) {
                // Only the alpha channel is optimised: its gradient takes the mask's alpha part.
                if (!alpha_input_mask.is_valid()) alpha_input_mask = input_mask[alpha_slice];
                mask = alpha_input_mask;
            }
            // Not in place: the gradient the engine hands back may be a broadcast view or
            // share memory with a tensor of the caller's graph.
            grad = grad * mask;
        }
        if (truthy(vision_field("use_blur")) && probing_type && all_ks.is_valid()) {
            nb::object ks = getitem(all_ks, i - 1);
            if (compare_bool(ks, nb::int_(1), Py_GT)) grad = blur(grad, "ks"_a = ks, "sigma"_a = ks / nb::int_(6));
        }
    }
    // None leaves the item where it is: optimisers skip a parameter without a gradient.
    nb::setattr(x, "grad", grad);
    optimisers[ix].attr("step")();
    // Spent: holding it until the item's next step would only add to the run's memory.
    nb::setattr(x, "grad", nb::none());
}

// The item's probe picks the next learning rate from this step's losses.
void Run::probe(Py_ssize_t i, size_t ix, nb::handle losses) {
    nb::object lr_i = rate_probes[ix].attr("update")(i - 1, rates[ix], losses);
    rates[ix] = lr_i;
    setitem(getitem(optimisers[ix].attr("param_groups"), 0), nb::str("lr"), lr_i);
}

void Run::keep_losses(Py_ssize_t i, size_t ix, Pass &pass, nb::handle losses) {
    bool keep = pass_prob(pass, ix) >= best_prob(ix) || i == 1 || !prototype || negative_weight();
    if (keep) all_losses[ix] = copy(losses);
}

}  // namespace lumvex::generation
