// What the loss-term twins (objectives, keras_criteria) declare alike: the
// parameters of the terms both offer, each term's keywords followed by
// **kwargs for the keywords it does not read.
#pragma once

#include "native.hpp"

namespace lumvex::vision::criteria_base {

namespace nb = nanobind;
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

}  // namespace lumvex::vision::criteria_base
