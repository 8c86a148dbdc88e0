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

#include <string>

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

const ModuleAttrs own{"lumvex.vision.objectives"};

// torch keeps at most this many axes; a tensor claiming more misreports itself.
constexpr Py_ssize_t kMaxAxes = 64;

nb::object torch() { return own("torch"); }

// Along the class axis, dropping it: a (1, K) row gives (1,).
nb::object sum_last(nb::handle x) { return x.attr("sum")("dim"_a = -1); }
nb::object mean_last(nb::handle x) { return x.attr("mean")("dim"_a = -1); }

// The number of axes x reports (its dim()), as a count torch can hold.
Py_ssize_t axis_count(nb::handle x) {
    Py_ssize_t n = to_size(x.attr("dim")(), "a tensor's dim()");
    if (n > kMaxAxes)
        raise(PyExc_ValueError, "expected a tensor of at most " + std::to_string(kMaxAxes) +
                                    " axes, got one whose dim() is " + std::to_string(n));
    return n;
}

// Mean over every axis but the first (the items), those axes dropped; `axes`
// is the number of axes of the tensor whose trailing axes are meant.
nb::object mean_trailing(nb::handle x, Py_ssize_t axes) {
    nb::list dims;
    for (Py_ssize_t d = 1; d < axes; ++d) dims.append(nb::int_(d));
    return x.attr("mean")("dim"_a = nb::tuple(dims));
}

// x minus its own row minimum, the minimum taken from a copy cut from the
// graph: every row then starts at 0 and gradient flows through x only.
nb::object shift_by_row_min(nb::handle x, bool column) {
    nb::object mins = x.attr("detach")().attr("min")("dim"_a = -1).attr("values");
    if (column) mins = mins.attr("view")(-1, 1);
    return x - mins;
}

nb::object one_minus(nb::handle x) { return nb::int_(1) - x; }

nb::object probs_of(nb::handle logits) { return torch().attr("softmax")(logits, "dim"_a = -1); }

// ---- class-score objectives ----

nb::object cs_objective(Call &c) {
    nb::object r = own("cosine_similarity")(shift_by_row_min(c["logits"], false), c["target_mask"]);
    return nb::int_(1) - r;
}

nb::object centered_cs_objective(Call &c) {
    nb::object diff = c["logits"] - c["orig_logits"].attr("detach")();
    return -own("cosine_similarity")(diff, c["target_mask"]);
}

nb::object ce_objective(Call &c) {
    nb::object loss = torch().attr("nn").attr("CrossEntropyLoss")("reduction"_a = "none");
    return loss(c["logits"], c["target_mask"].attr("argmax")("dim"_a = -1));
}

nb::object logit_objective(Call &c) { return -mean_last(c["logits"] * c["target_mask"]); }

// Raises the target logits and lowers the others: minus the sum of the target
// logits plus the mean of the non-target ones.
nb::object combined_logit_objective(Call &c) {
    nb::handle logits = c["logits"], target_mask = c["target_mask"];
    nb::object pos_masked_logits = -sum_last(logits * target_mask);
    nb::object neg_masked_logits = mean_last(logits * torch().attr("abs")(target_mask - nb::int_(1)));
    return pos_masked_logits + neg_masked_logits;
}

nb::object prob_objective(Call &c) { return -sum_last(probs_of(c["logits"]) * c["target_mask"]); }

// Both parts pull the same way: the target logits up and the first target's
// probability up.
nb::object combined_objective(Call &c) {
    nb::handle logits = c["logits"], target_mask = c["target_mask"];
    nb::object ce = own("ce_objective")(logits, target_mask);
    nb::object lo = own("logit_objective")(logits, target_mask);
    return lo + ce;
}

// Mean negative log-probability of the marked classes, from log-softmax so that
// it stays finite (with a finite gradient) however small the probabilities get.
// A row with no marked class has nothing to raise and gives 0.
nb::object log_prob_objective(Call &c) {
    nb::handle target_mask = c["target_mask"];
    nb::object t = torch();
    nb::object neg_log_probs = -t.attr("log_softmax")(c["logits"], "dim"_a = -1);
    nb::object count = sum_last(target_mask);
    nb::object safe = t.attr("where")(count.attr("gt")(0), count, t.attr("ones_like")(count));
    return sum_last(neg_log_probs * target_mask) / safe;
}

// ---- spread objectives ----

enum class Spread { variance, range };

// One value per item: the rows are counted on `input` and read from `rows`
// (each read is torch's own indexing, which refuses a row that is not there).
nb::object spread(nb::handle input, nb::handle rows, Spread kind) {
    nb::object t = torch();
    Py_ssize_t n = extent(input, 0);
    nb::list values;
    for (Py_ssize_t c = 0; c < n; ++c) {
        nb::object row = getitem(rows, c);
        if (kind == Spread::variance)
            values.append(t.attr("var")(row));
        else
            values.append(t.attr("max")(row) - t.attr("min")(row));
    }
    return t.attr("stack")(values);
}

nb::object minimise_logit_variance(Call &c) { return spread(c["input"], c["logits"], Spread::variance); }
nb::object minimise_prob_variance(Call &c) { return spread(c["input"], probs_of(c["logits"]), Spread::variance); }
nb::object minimise_prob_range(Call &c) { return spread(c["input"], probs_of(c["logits"]), Spread::range); }
nb::object minimise_logit_range(Call &c) { return spread(c["input"], c["logits"], Spread::range); }

// ---- alpha objectives ----

nb::object alpha_objective(Call &c) {
    nb::handle alpha = c["alpha"];
    return mean_trailing(torch().attr("sigmoid")(alpha), axis_count(alpha));
}

// Opacity costs nothing where the mask is 1 and is penalised where it is 0.
nb::object masked_alpha_objective(Call &c) {
    nb::handle alpha = c["alpha"];
    nb::object s_alpha = torch().attr("sigmoid")(alpha) * one_minus(c["alpha_mask"]);
    return mean_trailing(s_alpha, axis_count(alpha));
}

// ---- diversity ----

// Mean cosine similarity between the item's non-target logit profile and every
// stored profile (its own included); lowering it spreads the items apart.
nb::object maximise_diversity(Call &c) {
    nb::handle logits = c["logits"], all_logits = c["all_logits"], target_mask = c["target_mask"];
    Py_ssize_t num_tensors = extent(all_logits, 0);
    nb::list reps;
    reps.append(nb::int_(num_tensors));
    for (Py_ssize_t d = 1, axes = axis_count(logits); d < axes; ++d) reps.append(nb::int_(1));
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
    nb::handle input = c["input"];
    nb::object t = torch();
    nb::object shape = t.attr("tensor")(nb::list(input.attr("shape")));
    std::vector<nb::object> axes = unpack(t.attr("topk")(shape, 2).attr("indices").attr("tolist")(), 2);
    nb::object shifted_x_input = t.attr("roll")(input, "shifts"_a = 1, "dims"_a = axes[0]);
    nb::object shifted_y_input = t.attr("roll")(input, "shifts"_a = 1, "dims"_a = axes[1]);
    Py_ssize_t r = axis_count(input);
    nb::object var_x = mean_trailing(t.attr("abs")(input - shifted_x_input), r);
    nb::object var_y = mean_trailing(t.attr("abs")(input - shifted_y_input), r);
    return (var_x + var_y) / nb::int_(2);
}

nb::object minimise_alpha_hf(Call &c) { return own("minimise_hf")(c["alpha"]); }

// Population variance of each item over all its channels and pixels.
nb::object minimise_var(Call &c) {
    nb::handle input = c["input"];
    Py_ssize_t n = extent(input, 0);
    Py_ssize_t r = axis_count(input);
    nb::object m = mean_trailing(input, r).attr("reshape")(n, 1, 1, 1);
    nb::object centred = input - m;
    return mean_trailing(centred * centred, r);
}

}  // namespace

NB_MODULE(objectives, m) {
    Module mod(m, own.name());

    nb::module_ torch_module = import("torch");
    m.attr("torch") = torch_module;
    m.attr("F") = import("torch.nn.functional");
    bind_from(m, "lumvex.vision.transforms", {"normalise", "normalise_each", "blur", "equalise_channels"});
    bind_from(m, "lumvex.common_utils.utils", {"get_device"});
    m.attr("cosine_similarity") = torch_module.attr("nn").attr("CosineSimilarity")("dim"_a = 1);

    // Each objective's parameters are the keywords it reads, then **kwargs for the rest.
    define(mod, {
        {"cs_objective", nullptr, {{"logits"}, {"target_mask"}, {"**kwargs"}}, cs_objective},
        {"centered_cs_objective", nullptr, {{"logits"}, {"orig_logits"}, {"target_mask"}, {"**kwargs"}},
         centered_cs_objective},
        {"ce_objective", nullptr, {{"logits"}, {"target_mask"}, {"**kwargs"}}, ce_objective},
        {"logit_objective", nullptr, {{"logits"}, {"target_mask"}, {"**kwargs"}}, logit_objective},
        {"combined_logit_objective", nullptr, {{"logits"}, {"target_mask"}, {"**kwargs"}}, combined_logit_objective},
        {"prob_objective", nullptr, {{"logits"}, {"target_mask"}, {"**kwargs"}}, prob_objective},
        {"combined_objective", nullptr, {{"logits"}, {"target_mask"}, {"**kwargs"}}, combined_objective},
        {"log_prob_objective", nullptr, {{"logits"}, {"target_mask"}, {"**kwargs"}}, log_prob_objective},
        {"minimise_logit_variance", nullptr, {{"input"}, {"logits"}, {"**kwargs"}}, minimise_logit_variance},
        {"minimise_prob_variance", nullptr, {{"input"}, {"logits"}, {"**kwargs"}}, minimise_prob_variance},
        {"minimise_prob_range", nullptr, {{"input"}, {"logits"}, {"**kwargs"}}, minimise_prob_range},
        {"minimise_logit_range", nullptr, {{"input"}, {"logits"}, {"**kwargs"}}, minimise_logit_range},
        {"alpha_objective", nullptr, {{"alpha"}, {"**kwargs"}}, alpha_objective},
        {"masked_alpha_objective", nullptr, {{"alpha"}, {"alpha_mask"}, {"**kwargs"}}, masked_alpha_objective},
        {"maximise_diversity", nullptr, {{"logits"}, {"all_logits"}, {"target_mask"}, {"**kwargs"}},
         maximise_diversity},
        {"minimise_hf", nullptr, {{"input"}, {"**kwargs"}}, minimise_hf},
        {"minimise_alpha_hf", nullptr, {{"alpha"}, {"**kwargs"}}, minimise_alpha_hf},
        {"minimise_var", nullptr, {{"input"}, {"**kwargs"}}, minimise_var},
    });
}
