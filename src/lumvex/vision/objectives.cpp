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
#include "shared/criteria_base.hpp"

#include <string>

namespace lumvex::vision::objectives {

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

// ---- the parameters: the keywords each objective reads (the others go to
// **kwargs, which no objective reads); those its twin shares in criteria_base ----

using criteria_base::AlphaArgs;
using criteria_base::DiversityArgs;
using criteria_base::InputArgs;
using criteria_base::LogitsArgs;
using criteria_base::MaskedAlphaArgs;
using criteria_base::RowsArgs;

struct CenteredArgs {
    nb::object logits, orig_logits, target_mask;
};

// ---- class-score objectives ----

nb::object cs_objective(LogitsArgs &a) {
    nb::object r = own("cosine_similarity")(shift_by_row_min(a.logits, false), a.target_mask);
    return nb::int_(1) - r;
}

nb::object centered_cs_objective(CenteredArgs &a) {
    nb::object diff = a.logits - a.orig_logits.attr("detach")();
    return -own("cosine_similarity")(diff, a.target_mask);
}

nb::object ce_objective(LogitsArgs &a) {
    nb::object loss = torch().attr("nn").attr("CrossEntropyLoss")("reduction"_a = "none");
    return loss(a.logits, a.target_mask.attr("argmax")("dim"_a = -1));
}

nb::object logit_objective(LogitsArgs &a) { return -mean_last(a.logits * a.target_mask); }

// Raises the target logits and lowers the others: minus the sum of the target
// logits plus the mean of the non-target ones.
nb::object combined_logit_objective(LogitsArgs &a) {
    nb::object pos_masked_logits = -sum_last(a.logits * a.target_mask);
    nb::object neg_masked_logits = mean_last(a.logits * torch().attr("abs")(a.target_mask - nb::int_(1)));
    return pos_masked_logits + neg_masked_logits;
}

nb::object prob_objective(LogitsArgs &a) { return -sum_last(probs_of(a.logits) * a.target_mask); }

// Both parts pull the same way: the target logits up and the first target's
// probability up.
nb::object combined_objective(LogitsArgs &a) {
    nb::object ce = own("ce_objective")(a.logits, a.target_mask);
    nb::object lo = own("logit_objective")(a.logits, a.target_mask);
    return lo + ce;
}

// Mean negative log-probability of the marked classes, from log-softmax so that
// it stays finite (with a finite gradient) however small the probabilities get.
// A row with no marked class has nothing to raise and gives 0.
nb::object log_prob_objective(LogitsArgs &a) {
    nb::handle target_mask = a.target_mask;
    nb::object t = torch();
    nb::object neg_log_probs = -t.attr("log_softmax")(a.logits, "dim"_a = -1);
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

nb::object minimise_logit_variance(RowsArgs &a) { return spread(a.input, a.logits, Spread::variance); }
nb::object minimise_prob_variance(RowsArgs &a) { return spread(a.input, probs_of(a.logits), Spread::variance); }
nb::object minimise_prob_range(RowsArgs &a) { return spread(a.input, probs_of(a.logits), Spread::range); }
nb::object minimise_logit_range(RowsArgs &a) { return spread(a.input, a.logits, Spread::range); }

// ---- alpha objectives ----

nb::object alpha_objective(AlphaArgs &a) {
    return mean_trailing(torch().attr("sigmoid")(a.alpha), axis_count(a.alpha));
}

// Opacity costs nothing where the mask is 1 and is penalised where it is 0.
nb::object masked_alpha_objective(MaskedAlphaArgs &a) {
    nb::object s_alpha = torch().attr("sigmoid")(a.alpha) * one_minus(a.alpha_mask);
    return mean_trailing(s_alpha, axis_count(a.alpha));
}

// ---- diversity ----

// Mean cosine similarity between the item's non-target logit profile and every
// stored profile (its own included); lowering it spreads the items apart.
nb::object maximise_diversity(DiversityArgs &a) {
    nb::handle logits = a.logits, all_logits = a.all_logits, target_mask = a.target_mask;
    Py_ssize_t num_tensors = extent(all_logits, 0);
    nb::list reps;
    reps.append(nb::int_(num_tensors));
    for (Py_ssize_t d = 1, axes = axis_count(logits); d < axes; ++d) reps.append(nb::int_(1));
    nb::object non_target = one_minus(target_mask);
    nb::object expanded_logits = logits.attr("repeat")(*nb::tuple(reps));
    nb::object masked_logits = expanded_logits * non_target;
    nb::object masked_all_logits = all_logits * one_minus(target_mask.attr("repeat")(num_tensors, 1));
    nb::object logit_sim =
        own("cosine_similarity")(shift_by_row_min(masked_logits, true), shift_by_row_min(masked_all_logits, true));
    return logit_sim.attr("mean")().attr("unsqueeze")(0);
}

// ---- smoothness and spread of the image ----

// Mean absolute difference between neighbouring pixels (circularly) along the
// two longest axes, averaged over the two.
nb::object minimise_hf(InputArgs &a) {
    nb::handle input = a.input;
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

nb::object minimise_alpha_hf(AlphaArgs &a) { return own("minimise_hf")(a.alpha); }

// Population variance of each item over all its channels and pixels.
nb::object minimise_var(InputArgs &a) {
    nb::handle input = a.input;
    Py_ssize_t n = extent(input, 0);
    Py_ssize_t r = axis_count(input);
    nb::object m = mean_trailing(input, r).attr("reshape")(n, 1, 1, 1);
    nb::object centred = input - m;
    return mean_trailing(centred * centred, r);
}

// ---- docstrings ----

// What this twin words for PyTorch in the terms' docstrings (texts.hpp).
const texts::CriteriaTexts kTexts = {
    "torch.Tensor",
    "(N, C, H, W)",
    "One minus",
    "[0, 1]",
    "Cross entropy",
    "Both parts are the module's own functions, looked up when called, and receive only the logits\n"
    "and the target mask.\n",
    "Unbiased",
    "",
    "The image is rolled by one step (circularly) along each of its two longest axes; the mean absolute\n"
    "difference from each rolled copy, over every axis but the first, is averaged over the two.\n",
    "",
};

std::string centered_cs_doc(const texts::CriteriaDocs &d) {
    return "Minus the cosine between the change of the logits since the start and the target mask.\n"
           "\n"
           "Turns the change of the item's logits (from its starting logits, which carry no gradient)\n"
           "towards the direction of its target classes.\n"
           "\n"
           "Args:\n" +
           d.logits_arg + "    orig_logits (torch.Tensor): The item's logits for the starting input, (1, K).\n" +
           d.mask_arg + d.kwargs_arg +
           "\n"
           "Returns:\n"
           "    torch.Tensor: One loss per row, (1,) for one item, in [-1, 1].\n";
}

// ---- registration ----

void bind_imports(nb::module_ &m) {
    nb::module_ torch_module = import("torch");
    m.attr("torch") = torch_module;
    m.attr("F") = import("torch.nn.functional");
    bind_from(m, "lumvex.vision.transforms", {"normalise", "normalise_each", "blur", "equalise_channels"});
    bind_from(m, "lumvex.common_utils.utils", {"get_device"});
    m.attr("cosine_similarity") = torch_module.attr("nn").attr("CosineSimilarity")("dim"_a = 1);
}

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Loss terms of prototype generation on PyTorch.\n"
        "\n"
        "Every objective takes the keywords it names (by keyword, or by position in that order), ignores any\n"
        "other keyword and returns one loss per row; lower is better. The generator calls each one with the\n"
        "whole keyword set (input, all_inputs, orig_logits, all_logits, logits, target_mask, alpha_mask,\n"
        "alpha), weights the results and minimises their sum.";
    Module mod(m, own.name());
    bind_imports(m);

    // Each objective's parameters are the keywords it reads, then **kwargs for
    // the rest; centered_cs_objective, this twin's own, comes after cs_objective.
    using C = CenteredArgs;
    const texts::CriteriaDocs docs = texts::criteria_docs(kTexts);
    const std::string centered_doc = centered_cs_doc(docs);
    const criteria_base::Terms terms = {
        cs_objective,           ce_objective,        logit_objective,      combined_logit_objective,
        prob_objective,         combined_objective,  log_prob_objective,   minimise_logit_variance,
        minimise_prob_variance, minimise_prob_range, minimise_logit_range, alpha_objective,
        masked_alpha_objective, maximise_diversity,  minimise_hf,          minimise_alpha_hf,
        minimise_var,
    };
    define(mod, criteria_base::rows(terms, docs,
                                    def("centered_cs_objective", centered_doc.c_str(),
                                        {{"logits", &C::logits},
                                         {"orig_logits", &C::orig_logits},
                                         {"target_mask", &C::target_mask},
                                         {"**kwargs"}},
                                        centered_cs_objective),
                                    "cs_objective"));
}

}  // namespace lumvex::vision::objectives

NB_MODULE(objectives, m) { lumvex::vision::objectives::define_module(m); }
