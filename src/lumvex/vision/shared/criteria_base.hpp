// What the loss-term twins (objectives, keras_criteria) declare alike: the
// parameters of the terms both offer (each term's keywords followed by
// **kwargs for the keywords it does not read) and the rows of those terms in
// the modules' order, with the docstrings of texts.hpp. Each twin keeps its
// bodies and its own term (centered_cs_objective, minimise_diff).
#pragma once

#include "native.hpp"
#include "texts.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace lumvex::vision::criteria_base {

namespace nb = nanobind;
using lumvex::native::def;
using lumvex::native::Function;
using lumvex::native::Params;

struct LogitsArgs {
    nb::object logits, target_mask;
};

// The spread terms: rows counted on input, read from logits.
struct RowsArgs {
    nb::object input, logits;
};

struct AlphaArgs {
    nb::object alpha;
};

struct MaskedAlphaArgs {
    nb::object alpha, alpha_mask;
};

struct DiversityArgs {
    nb::object logits, all_logits, target_mask;
};

struct InputArgs {
    nb::object input;
};

inline Params<LogitsArgs> logits_params() {
    return {{"logits", &LogitsArgs::logits}, {"target_mask", &LogitsArgs::target_mask}, {"**kwargs"}};
}

inline Params<RowsArgs> rows_params() {
    return {{"input", &RowsArgs::input}, {"logits", &RowsArgs::logits}, {"**kwargs"}};
}

inline Params<AlphaArgs> alpha_params() { return {{"alpha", &AlphaArgs::alpha}, {"**kwargs"}}; }

inline Params<MaskedAlphaArgs> masked_alpha_params() {
    return {{"alpha", &MaskedAlphaArgs::alpha}, {"alpha_mask", &MaskedAlphaArgs::alpha_mask}, {"**kwargs"}};
}

inline Params<DiversityArgs> diversity_params() {
    return {{"logits", &DiversityArgs::logits},
            {"all_logits", &DiversityArgs::all_logits},
            {"target_mask", &DiversityArgs::target_mask},
            {"**kwargs"}};
}

inline Params<InputArgs> input_params() { return {{"input", &InputArgs::input}, {"**kwargs"}}; }

// A twin's bodies of the terms both offer, in the modules' order.
struct Terms {
    nb::object (*cs_objective)(LogitsArgs &);
    nb::object (*ce_objective)(LogitsArgs &);
    nb::object (*logit_objective)(LogitsArgs &);
    nb::object (*combined_logit_objective)(LogitsArgs &);
    nb::object (*prob_objective)(LogitsArgs &);
    nb::object (*combined_objective)(LogitsArgs &);
    nb::object (*log_prob_objective)(LogitsArgs &);
    nb::object (*minimise_logit_variance)(RowsArgs &);
    nb::object (*minimise_prob_variance)(RowsArgs &);
    nb::object (*minimise_prob_range)(RowsArgs &);
    nb::object (*minimise_logit_range)(RowsArgs &);
    nb::object (*alpha_objective)(AlphaArgs &);
    nb::object (*masked_alpha_objective)(MaskedAlphaArgs &);
    nb::object (*maximise_diversity)(DiversityArgs &);
    nb::object (*minimise_hf)(InputArgs &);
    nb::object (*minimise_alpha_hf)(AlphaArgs &);
    nb::object (*minimise_var)(InputArgs &);
};

// The module's rows, in its order: the terms both twins offer, with the
// twin's docstrings, and the twin's own term right after the term `after`.
inline std::vector<Function> rows(const Terms &t, const texts::CriteriaDocs &d, Function own, const char *after) {
    const Params<LogitsArgs> logits = logits_params();
    const Params<RowsArgs> spread = rows_params();
    const Params<AlphaArgs> alpha = alpha_params();
    const Params<InputArgs> input = input_params();
    std::vector<Function> out = {
        def("cs_objective", d.cs.c_str(), logits, t.cs_objective),
        def("ce_objective", d.ce.c_str(), logits, t.ce_objective),
        def("logit_objective", d.logit.c_str(), logits, t.logit_objective),
        def("combined_logit_objective", d.combined_logit.c_str(), logits, t.combined_logit_objective),
        def("prob_objective", d.prob.c_str(), logits, t.prob_objective),
        def("combined_objective", d.combined.c_str(), logits, t.combined_objective),
        def("log_prob_objective", d.log_prob.c_str(), logits, t.log_prob_objective),
        def("minimise_logit_variance", d.logit_variance.c_str(), spread, t.minimise_logit_variance),
        def("minimise_prob_variance", d.prob_variance.c_str(), spread, t.minimise_prob_variance),
        def("minimise_prob_range", d.prob_range.c_str(), spread, t.minimise_prob_range),
        def("minimise_logit_range", d.logit_range.c_str(), spread, t.minimise_logit_range),
        def("alpha_objective", d.alpha.c_str(), alpha, t.alpha_objective),
        def("masked_alpha_objective", d.masked_alpha.c_str(), masked_alpha_params(), t.masked_alpha_objective),
        def("maximise_diversity", d.diversity.c_str(), diversity_params(), t.maximise_diversity),
        def("minimise_hf", d.hf.c_str(), input, t.minimise_hf),
        def("minimise_alpha_hf", d.alpha_hf.c_str(), alpha, t.minimise_alpha_hf),
        def("minimise_var", d.var.c_str(), input, t.minimise_var),
    };
    auto at = std::find_if(out.begin(), out.end(), [after](const Function &f) { return f.name() == after; });
    if (at == out.end()) native::raise(PyExc_RuntimeError, std::string("no loss term named ") + after);
    out.insert(at + 1, std::move(own));
    return out;
}

}  // namespace lumvex::vision::criteria_base
