// lumvex.vision.generation: one item's step. The item goes through the transforms,
// preprocessing and model, keeps its best input, minimises the weighted objectives,
// masks and blurs its gradient, steps its optimiser and advances its learning-rate
// probe. The step loop and the step's report are the run base's.
#include "generation.hpp"

namespace lumvex::vision::generation {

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

nb::object &TorchRun::target_row(Index ix) {
    nb::object &row = item(ix).target_row;
    if (!row.is_valid()) row = getitem(a.target_mask, ix).attr("unsqueeze")(0);
    return row;
}

nb::object &TorchRun::orig_logit_row(Index ix) {
    nb::object &row = item(ix).orig_logit_row;
    if (!row.is_valid()) row = getitem(orig_logits, ix).attr("unsqueeze")(0);
    return row;
}

double TorchRun::target_prob(nb::handle probs, Index ix) {
    return to_double((probs * target_row(ix)).attr("sum")().attr("item")());
}

double TorchRun::best_prob(Index ix) {
    TorchItem &it = item(ix);
    if (!it.best_target_prob) it.best_target_prob = target_prob(it.best_probs, ix);
    return *it.best_target_prob;
}

// The target-class probability of this pass, computed at most once.
double TorchRun::pass_prob(Pass &pass, Index ix) {
    if (!pass.target_prob) pass.target_prob = target_prob(pass.probs, ix);
    return *pass.target_prob;
}

// Every item's step takes gradients, whatever the caller's gradient mode: a
// run called inside torch.no_grad() (or from code that runs under it) needs
// them as much as any other, so each step runs under torch.enable_grad().
void TorchRun::optimise_step(nb::handle step, Index i) {
    with_context_void(torch.attr("enable_grad")(), [&](nb::handle) { Base::optimise_step(step, i); });
}

// The step is kept when it does not lower the probability of the item's targets
// (or when another term of the keep tests decides, base::Run::keep_best); the
// probabilities are compared only when nothing else decides: their sum waits for
// the device.
void TorchRun::item_step(Index i, Index ix) {
    Pass pass = forward(ix);
    auto no_worse = [&] { return pass_prob(pass, ix) >= best_prob(ix); };
    TorchItem &it = item(ix);
    if (keep_best(i, no_worse)) {
        it.best_input = copy(pass.input_a);
        it.best_transformed = copy(pass.transformed_input);
        it.best_logits = copy(pass.logits);
        it.best_probs = copy(pass.probs);
        it.best_target_prob = pass.target_prob;  // recomputed from the copy if this step never needed it
    }
    nb::object losses = weighted_losses(ix, pass);
    descend(i, ix, losses.attr("sum")());
    if (find_lr) probe(i, ix, losses);
    if (keep_losses(i, no_worse)) item(ix).losses = copy(losses);
}

Pass TorchRun::forward(Index ix) {
    Pass pass;
    TorchItem &it = item(ix);
    if (config.alpha_only()) {
        // The item's starting colour channels with the optimised alpha channel.
        if (!it.orig_colour_row.is_valid()) it.orig_colour_row = getitem(orig_input, ix).attr("unsqueeze")(0);
        nb::list parts;
        parts.append(it.orig_colour_row);
        parts.append(it.input);
        nb::object axis = config.channel_ix();
        pass.input_a = base::named("config.vision_config.channel_ix does not join the colour and alpha channels",
                                   [&] { return cat(parts, "dim"_a = axis); });
    } else {
        pass.input_a = it.input;
    }
    pass.transformed_input = a.preprocessing(a.transforms(pass.input_a));
    pass.logits = a.model(pass.transformed_input);
    check_logits(pass.logits, 1, "one item");
    if (axes(pass.logits) == 4)
        pass.logits = pass.logits.attr("amax")("dim"_a = step_axes);  // spatial maps: the best place
    pass.probs = softmax(pass.logits, "dim"_a = -1);
    if (clamps_logits()) pass.logits = minimum(pass.logits, orig_logit_row(ix));
    return pass;
}

// The objectives' losses for one item-step, one row per objective, times their weights.
nb::object TorchRun::weighted_losses(Index ix, const Pass &pass) {
    // What every objective receives; built once, shared by all of them.
    bool complete = true;
    for (const TorchItem &it : items)
        if (it.best_input.is_none()) complete = false;
    nb::object all_inputs_kw = complete ? cat(joined(&TorchItem::best_input)) : nb::object(nb::list());
    nb::object all_logits_kw = cat(joined(&TorchItem::best_logits));
    nb::object alpha_kw = pass.input_a[a.alpha_slice];
    PyObject *kw_values[8] = {pass.input_a.ptr(), all_inputs_kw.ptr(),  orig_logit_row(ix).ptr(), all_logits_kw.ptr(),
                              pass.logits.ptr(),  target_row(ix).ptr(), a.alpha_mask.ptr(),       alpha_kw.ptr()};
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
nb::object TorchRun::item_gradient(nb::handle loss, Index ix) {
    return getitem(grad_of(loss, item(ix).params, "allow_unused"_a = true), 0);
}

// One gradient step of the item: its optimiser's gradients cleared, the item's
// gradient masked and blurred, then taken by its optimiser. The gradient is
// assigned to the item, never added to what it held.
void TorchRun::descend(Index i, Index ix, nb::handle loss) {
    TorchItem &it = item(ix);
    it.optimiser.attr("zero_grad")();
    nb::object grad = item_gradient(loss, ix);
    if (!grad.is_none() && !a.input_mask.is_none()) {
        nb::handle mask = a.input_mask;
        if (alpha_items) {
            // Only the alpha channel is optimised: its gradient takes the mask's alpha part.
            if (!alpha_input_mask.is_valid()) alpha_input_mask = a.input_mask[a.alpha_slice];
            mask = alpha_input_mask;
        }
        // Not in place: the gradient the engine hands back may be a broadcast view or
        // share memory with a tensor of the caller's graph.
        grad = grad * mask;
    }
    nb::object ks = step_kernel(i);
    if (!grad.is_none() && ks.is_valid()) grad = own("blur")(grad, "ks"_a = ks, "sigma"_a = base::blur_sigma(ks));
    // None leaves the item where it is: optimisers skip a parameter without a gradient.
    nb::setattr(it.input, "grad", grad);
    it.optimiser.attr("step")();
    // Spent: holding it until the item's next step would only add to the run's memory.
    nb::setattr(it.input, "grad", nb::none());
}

// The item's probe picks the next learning rate from this step's losses.
void TorchRun::probe(Index i, Index ix, nb::handle losses) {
    TorchItem &it = item(ix);
    nb::object lr_i = it.probe.attr("update")(i - 1, it.rate, losses);
    it.rate = lr_i;
    setitem(getitem(it.optimiser.attr("param_groups"), 0), nb::str("lr"), lr_i);
}

}  // namespace lumvex::vision::generation
