// lumvex.vision.objectives: the PyTorch loss terms of prototype generation.
//
// Every objective takes the keywords it needs (by keyword or by position, in a
// fixed order), accepts and ignores any other keyword, and returns one loss per
// row; lower is better. The generator calls each one with its whole keyword set
// (input, all_inputs, orig_logits, all_logits, logits, target_mask, alpha_mask,
// alpha), weights the results and minimises their sum, so the class-score terms
// fall as the target classes' scores rise.
//
// Tensor work is delegated to torch through its Python API; `torch`,
// `cosine_similarity` and the objectives that others call are looked up on the
// module at call time, so callers can replace them.
#include "native.hpp"

#include <vector>

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.vision.objectives";

nb::object own(const char *name) { return attr(kModule, name); }
nb::object torch() { return own("torch"); }

// Along the class axis, dropping it: a (1, K) row gives (1,).
nb::object sum_last(nb::handle x) { return x.attr("sum")("dim"_a = -1); }
nb::object mean_last(nb::handle x) { return x.attr("mean")("dim"_a = -1); }

// Mean over every axis but the first (the items), those axes dropped.
nb::object mean_trailing(nb::handle x, size_t ndim) {
    nb::list dims;
    for (size_t d = 1; d < ndim; ++d) dims.append(nb::int_(d));
    return x.attr("mean")("dim"_a = nb::tuple(dims));
}
size_t ndim(nb::handle x) { return nb::cast<size_t>(x.attr("dim")()); }
Py_ssize_t first_extent(nb::handle x) { return nb::cast<Py_ssize_t>(x.attr("shape")[0]); }

// x minus its own row minimum, the minimum taken from a copy cut from the
// graph: every row then starts at 0 and gradient flows through x only.
nb::object shift_by_row_min(nb::handle x, bool column) {
    nb::object mins = x.attr("detach")().attr("min")("dim"_a = -1).attr("values");
    if (column) mins = mins.attr("view")(-1, 1);
    return x - mins;
}

nb::object one_minus(nb::handle x) { return nb::int_(1) - x; }

// ---- class-score objectives ----

nb::object cs_objective(Call &c) {
    nb::handle logits = c.at(0), target_mask = c.at(1);
    nb::object r = own("cosine_similarity")(shift_by_row_min(logits, false), target_mask);
    return nb::int_(1) - r;
}

nb::object centered_cs_objective(Call &c) {
    nb::handle logits = c.at(0), orig_logits = c.at(1), target_mask = c.at(2);
    nb::object diff = logits - orig_logits.attr("detach")();
    return -own("cosine_similarity")(diff, target_mask);
}

nb::object ce_objective(Call &c) {
    nb::handle logits = c.at(0), target_mask = c.at(1);
    nb::object loss = torch().attr("nn").attr("CrossEntropyLoss")("reduction"_a = "none");
    return loss(logits, target_mask.attr("argmax")("dim"_a = -1));
}

nb::object logit_objective(Call &c) {
    nb::handle logits = c.at(0), target_mask = c.at(1);
    return -mean_last(logits * target_mask);
}

// Raises the target logits and lowers the others: minus the sum of the target
// logits plus the mean of the non-target ones.
nb::object combined_logit_objective(Call &c) {
    nb::handle logits = c.at(0), target_mask = c.at(1);
    nb::object pos_masked_logits = -sum_last(logits * target_mask);
    nb::object neg_masked_logits = mean_last(logits * torch().attr("abs")(target_mask - nb::int_(1)));
    return pos_masked_logits + neg_masked_logits;
}

nb::object prob_objective(Call &c) {
    nb::handle logits = c.at(0), target_mask = c.at(1);
    nb::object probs = torch().attr("softmax")(logits, "dim"_a = -1);
    return -sum_last(probs * target_mask);
}

// Both parts pull the same way: the target logits up and the first target's
// probability up.
nb::object combined_objective(Call &c) {
    nb::handle logits = c.at(0), target_mask = c.at(1);
    nb::object ce = own("ce_objective")(logits, target_mask);
    nb::object lo = own("logit_objective")(logits, target_mask);
    return lo + ce;
}

// Mean negative log-probability of the marked classes, from log-softmax so that
// it stays finite (with a finite gradient) however small the probabilities get.
// A row with no marked class has nothing to raise and gives 0.
nb::object log_prob_objective(Call &c) {
    nb::handle logits = c.at(0), target_mask = c.at(1);
    nb::object t = torch();
    nb::object neg_log_probs = -t.attr("log_softmax")(logits, "dim"_a = -1);
    nb::object count = sum_last(target_mask);
    nb::object safe = t.attr("where")(count.attr("gt")(0), count, t.attr("ones_like")(count));
    return sum_last(neg_log_probs * target_mask) / safe;
}

// ---- spread objectives ----

enum class Spread { variance, range };

// One value per item: the rows are counted on `input` and read from `rows`.
nb::object spread(nb::handle input, nb::handle rows, Spread kind) {
    nb::object t = torch();
    Py_ssize_t n = first_extent(input);
    nb::list values;
    for (Py_ssize_t c = 0; c < n; ++c) {
        nb::object row = rows[nb::int_(c)];
        if (kind == Spread::variance)
            values.append(t.attr("var")(row));
        else
            values.append(t.attr("max")(row) - t.attr("min")(row));
    }
    return t.attr("stack")(values);
}

nb::object probs_of(nb::handle logits) { return torch().attr("softmax")(logits, "dim"_a = -1); }

nb::object minimise_logit_variance(Call &c) { return spread(c.at(0), c.at(1), Spread::variance); }
nb::object minimise_prob_variance(Call &c) { return spread(c.at(0), probs_of(c.at(1)), Spread::variance); }
nb::object minimise_prob_range(Call &c) { return spread(c.at(0), probs_of(c.at(1)), Spread::range); }
nb::object minimise_logit_range(Call &c) { return spread(c.at(0), c.at(1), Spread::range); }

// ---- alpha objectives ----

nb::object alpha_objective(Call &c) {
    nb::handle alpha = c.at(0);
    return mean_trailing(torch().attr("sigmoid")(alpha), ndim(alpha));
}

// Opacity costs nothing where the mask is 1 and is penalised where it is 0.
nb::object masked_alpha_objective(Call &c) {
    nb::handle alpha = c.at(0), alpha_mask = c.at(1);
    nb::object s_alpha = torch().attr("sigmoid")(alpha) * one_minus(alpha_mask);
    return mean_trailing(s_alpha, ndim(alpha));
}

// ---- diversity ----

// Mean cosine similarity between the item's non-target logit profile and every
// stored profile (its own included); lowering it spreads the items apart.
nb::object maximise_diversity(Call &c) {
    nb::handle logits = c.at(0), all_logits = c.at(1), target_mask = c.at(2);
    Py_ssize_t num_tensors = first_extent(all_logits);
    nb::list reps;
    reps.append(nb::int_(num_tensors));
    for (size_t d = 1; d < ndim(logits); ++d) reps.append(nb::int_(1));
    nb::object non_target = one_minus(target_mask);
    nb::object expanded_logits = logits.attr("repeat")(*nb::tuple(reps));
    nb::object masked_logits = expanded_logits * non_target;
    nb::object masked_all_logits = all_logits * one_minus(target_mask.attr("repeat")(num_tensors, 1));
    nb::object logit_sim = own("cosine_similarity")(shift_by_row_min(masked_logits, true),
                                                    shift_by_row_min(masked_all_logits, true));
    return logit_sim.attr("mean")().attr("unsqueeze")(0);
}

// ---- smoothness and spread of the image ----

// Mean absolute difference between neighbouring pixels (circularly) along the
// two longest axes, averaged over the two.
nb::object minimise_hf(Call &c) {
    nb::handle input = c.at(0);
    nb::object t = torch();
    nb::object shape = t.attr("tensor")(nb::list(input.attr("shape")));
    nb::object axes = t.attr("topk")(shape, 2).attr("indices").attr("tolist")();
    nb::object hix = axes[nb::int_(0)], wix = axes[nb::int_(1)];
    nb::object shifted_x_input = t.attr("roll")(input, "shifts"_a = 1, "dims"_a = hix);
    nb::object shifted_y_input = t.attr("roll")(input, "shifts"_a = 1, "dims"_a = wix);
    size_t r = ndim(input);
    nb::object var_x = mean_trailing(t.attr("abs")(input - shifted_x_input), r);
    nb::object var_y = mean_trailing(t.attr("abs")(input - shifted_y_input), r);
    return (var_x + var_y) / nb::int_(2);
}

nb::object minimise_alpha_hf(Call &c) { return own("minimise_hf")(c.at(0)); }

// Population variance of each item over all its channels and pixels.
nb::object minimise_var(Call &c) {
    nb::handle input = c.at(0);
    Py_ssize_t n = first_extent(input);
    size_t r = ndim(input);
    nb::object m = mean_trailing(input, r).attr("reshape")(n, 1, 1, 1);
    nb::object centred = input - m;
    return mean_trailing(centred * centred, r);
}

struct Objective {
    const char *name;
    std::vector<const char *> params;
    nb::object (*body)(Call &);
};

}  // namespace

NB_MODULE(objectives, m) {
    Module mod(m, kModule);

    nb::module_ torch_module = import("torch");
    m.attr("torch") = torch_module;
    m.attr("F") = import("torch.nn.functional");
    bind_from(m, "lumvex.vision.transforms", {"normalise", "normalise_each", "blur", "equalise_channels"});
    bind_from(m, "lumvex.common_utils.utils", {"get_device"});
    m.attr("cosine_similarity") = torch_module.attr("nn").attr("CosineSimilarity")("dim"_a = 1);

    const Objective objectives[] = {
        {"cs_objective", {"logits", "target_mask"}, cs_objective},
        {"centered_cs_objective", {"logits", "orig_logits", "target_mask"}, centered_cs_objective},
        {"ce_objective", {"logits", "target_mask"}, ce_objective},
        {"logit_objective", {"logits", "target_mask"}, logit_objective},
        {"combined_logit_objective", {"logits", "target_mask"}, combined_logit_objective},
        {"prob_objective", {"logits", "target_mask"}, prob_objective},
        {"combined_objective", {"logits", "target_mask"}, combined_objective},
        {"log_prob_objective", {"logits", "target_mask"}, log_prob_objective},
        {"minimise_logit_variance", {"input", "logits"}, minimise_logit_variance},
        {"minimise_prob_variance", {"input", "logits"}, minimise_prob_variance},
        {"minimise_prob_range", {"input", "logits"}, minimise_prob_range},
        {"minimise_logit_range", {"input", "logits"}, minimise_logit_range},
        {"alpha_objective", {"alpha"}, alpha_objective},
        {"masked_alpha_objective", {"alpha", "alpha_mask"}, masked_alpha_objective},
        {"maximise_diversity", {"logits", "all_logits", "target_mask"}, maximise_diversity},
        {"minimise_hf", {"input"}, minimise_hf},
        {"minimise_alpha_hf", {"alpha"}, minimise_alpha_hf},
        {"minimise_var", {"input"}, minimise_var},
    };
    for (const Objective &o : objectives) {
        Function f = mod.function(o.name).no_doc();
        for (const char *p : o.params) f.param(p);
        mod.def(f.kwargs().body(o.body));
    }
}
