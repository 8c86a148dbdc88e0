"""The generator's loss terms that both frameworks' term modules offer (lumvex.vision.objectives for
PyTorch, lumvex.vision.keras_criteria for TensorFlow), and the keywords each one reads, in order."""

# The class-score terms, each reading (logits, target_mask).
CLASS_SCORE = [
    "cs_objective",
    "ce_objective",
    "logit_objective",
    "combined_logit_objective",
    "prob_objective",
    "combined_objective",
    "log_prob_objective",
]
# The spread terms, each reading (input, logits).
SPREAD = ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range", "minimise_logit_range"]
# The other terms, each with what it reads.
OTHER_PARAMS = {
    "alpha_objective": ["alpha"],
    "masked_alpha_objective": ["alpha", "alpha_mask"],
    "maximise_diversity": ["logits", "all_logits", "target_mask"],
    "minimise_hf": ["input"],
    "minimise_alpha_hf": ["alpha"],
    "minimise_var": ["input"],
}


def params(own):
    """Every term's parameters: the class-score and spread terms, a module's own terms `own` (name:
    parameters), then the other terms."""
    return {
        **{name: ["logits", "target_mask"] for name in CLASS_SCORE},
        **{name: ["input", "logits"] for name in SPREAD},
        **own,
        **OTHER_PARAMS,
    }
