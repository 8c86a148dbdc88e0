// Docstring texts that the PyTorch and TensorFlow twins of a module share word
// for word, kept once so that the twins cannot drift apart.
#pragma once

#include <string>

namespace lumvex::vision::texts {

// lumvex.vision.transforms and lumvex.vision.keras_augment.
inline constexpr const char *kGetTransformsDoc =
    "The augmentation list of the level name transf (\"s\", \"m\", \"l\", \"xl\", \"shift\", \"shift_scale\",\n"
    "\"roll\", \"random_crop\"), with the alpha compositing transform first when alpha is true.\n"
    "\n"
    "An unknown name adds no augmentation, with a warning naming the level names (None adds none\n"
    "without one). height and width, the image size in pixels, must be numbers: TypeError otherwise.";
// Only the text is kept here; the functions that carry these docstrings live with each twin, so a
// change of behaviour in one twin means checking that the shared wording still holds for both.
inline constexpr const char *kSigmoidDoc = "The logistic function of x.";
inline constexpr const char *kGetMaskDoc = "A (height, width) centre-weighted mask in [0, 1], largest at the centre.";
inline constexpr const char *kEqualiseChannelsDoc =
    "Rank equalisation: every value replaced by its rank within its image and channel, divided\n"
    "by the number of pixels (float32, no gradient).";

// add_alpha's docstring; `limited` says how the framework keeps the alpha
// channel in [0, 1] ("clamped", "clipped").
inline std::string add_alpha_doc(const std::string &limited) {
    // `limited` lands inside an open parenthesis that the next literal closes, so it must be a
    // bare word with no space, full stop or newline of its own. With "clamped" the text reads
    // "x[alpha_slice] (clamped to [0, 1], or passed through a sigmoid when sigmoid is true)". The
    // result has no closing newline.
    return "Transform laying the colour channels x[channel_slice] over a random background by the alpha\n"
           "channel x[alpha_slice] (" +
           limited +
           " to [0, 1], or passed through a sigmoid when sigmoid is true).\n"
           "\n"
           "The background is uniform noise when the colour part holds a single value, otherwise the\n"
           "colour part with its values shuffled (one permutation for the batch). It carries no gradient.";
}

// hierarchical_perturbation's docstring: what the routine does and the
// arguments the twins read alike, around the entries each twin words for its
// framework (whole lines, each ending in a newline).
struct HierarchicalPerturbationTexts {
    // The pointers are borrowed and go straight into string concatenation, where a null is
    // undefined behaviour: a twin with nothing to say must give "", and a member left out of an
    // aggregate initialiser would be null. All members have one type, so two swapped texts compile
    // without complaint; the order here is the order in which they appear in the docstring.
    const char *config, *model, *target_mask, *input, *substrate, *interp_mode, *returns;
};

// Lays the twin's entries between the shared lines in a fixed order. The text keeps the shape of
// an indented Python docstring: it opens with a newline, indents its body by four spaces and ends
// in four spaces. The twin's argument entries therefore need eight spaces before the name to line
// up with the shared ones.
inline std::string hierarchical_perturbation_doc(const HierarchicalPerturbationTexts &twin) {
    // The explicit std::string is what makes the chain compile. + groups from the left, so with a
    // string in front every later join has a string on its left; without it the first join would
    // add two character pointers.
    return std::string(
               "\n"
               "    Computes one saliency map per target class of an image by hierarchical perturbation.\n"
               "\n"
               "    The image is covered by a grid of overlapping windows that becomes twice as fine at every level.\n"
               "    A window is perturbed (replaced by the substrate) only where, for at least one target class, the\n"
               "    saliency gathered so far under it reaches that class's threshold for the level; the drop of each\n"
               "    target output, clamped at zero, is credited to the window's footprint on that class's map. At the\n"
               "    end of every level the input is blended with the substrate through each class's normalised map "
               "and\n"
               "    the blended images are logged.\n"
               "\n"
               "    Args:\n") +
           twin.config + twin.model + twin.target_mask + twin.input +
           "        post_processing (list, optional): Accepted for interface compatibility; not used.\n"
           "        type (str, optional): The run type given to the run logger. Defaults to \"feature_isolation\".\n"
           "        base_classes (optional): Given to the run logger. Defaults to None.\n" +
           twin.substrate +
           "        threshold_mode (str, optional): \"mid-range\", \"mean\" or \"var\"; any other value gives the\n"
           "            mid-range threshold, with a warning. Defaults to \"mid-range\".\n" +
           twin.interp_mode +
           "        max_depth (int, optional): Number of levels, 0 or more; -1, or more than the image allows,\n"
           "            runs as many levels as the image allows; 0 runs none, with a warning (the maps stay all\n"
           "            zeros). Defaults to -1.\n"
           "        logger (Logger, optional): A run logger to reuse; None makes a new one. Defaults to None.\n"
           "\n"
           "    Returns:\n" +
           twin.returns + "    ";
}

// normalise's docstring, for the twin's tensor type ("torch.Tensor", "tf.Tensor").
inline std::string normalise_doc(const std::string &tensor) {
    // `tensor` is used twice, as the argument's type and as the return type. By the formula in the
    // text, values from 2 to 6 become (x - 2) / 4, running from 0 to 1, while a constant tensor
    // has range 0, is divided by 1e-4 instead and gives all zeros. A range below 1e-4 therefore
    // ends below 1.
    return "\n"
           "    Scales a tensor to start at 0, dividing by its range (at least 1e-4).\n"
           "\n"
           "    Args:\n"
           "        x (" +
           tensor +
           "): The tensor, treated as one set of numbers.\n"
           "\n"
           "    Returns:\n"
           "        " +
           tensor +
           ": (x - min) / max(max - min, 1e-4), same shape.\n"
           "    ";
}

// generator's docstring: what a run does and the arguments the twins read
// alike, around the entries each twin words for its framework (whole lines,
// each ending in a newline; `outputs` names the model's outputs, `raises` is
// the closing section, empty when there is none).
struct GeneratorTexts {
    // As in the other text records, no pointer may be null. `outputs` is the odd one out: it is
    // set in the middle of a sentence ("the model's ... for them"), so it must be a phrase without
    // a newline. `raises` follows directly on the last line of the Returns section, so a non-empty
    // one has to begin with its own newline to get a blank line before it.
    const char *about, *model, *target_mask, *input, *optim, *alpha_mask, *input_mask, *outputs, *raises;
};

// When a generator run reads each field of its configuration: both twins read
// the same fields at the same points.
inline constexpr const char *kGeneratorConfigReadsDoc =
    "Each field of `config` is read where the run uses it, and no value read is kept:\n"
    "- once, before the first step: `user_config.device`; `alpha_only` (what each item optimises);\n"
    "  `channel_ix` when the model's output for the starting images has four axes; `class_list` (its\n"
    "  length against the model's outputs) in a \"prototype\" run that the run recorder's `Logger`\n"
    "  records at level 1 or more; `lr` in \"prototype\"\n"
    "  and \"baseline\" runs, `isolation_lr` in the others; in \"prototype\" and \"baseline\" runs\n"
    "  `find_lr_steps` and, when it is above 0, `min_lr`, `max_lr`, `find_lr_windows`, `stop_lr_early`\n"
    "  and `mode` (for each item's probe); `use_blur`, and with it on in those runs `input_dim`,\n"
    "  `blur_max`, `blur_min`, `max_steps` and `find_lr_steps` (the blur schedule); and `max_steps`,\n"
    "  which fixes the number of steps when the loop starts;\n"
    "- at every step, for each item, so that a change made during the run (by a transform, the\n"
    "  preprocessing, the model or an objective) steers the steps after it: `alpha_only` and, when it\n"
    "  is on, `channel_ix` (the axis joining the starting colour channels to the optimised alpha);\n"
    "  `logit_clamp`; `always_update`; `objective_weight` (its sign, when the other keep terms leave\n"
    "  the choice to it); and `use_blur` (switched off, the steps after it are not blurred; switched on\n"
    "  in a \"prototype\" or \"baseline\" run that started without the blur schedule, RuntimeError);\n"
    "- for each step's report: `log_freq` (from step 2 on; a float of a whole value, such as `2.0`,\n"
    "  counts as that integer, a value whose `__index__` gives an integer as that integer, and a\n"
    "  negative one as its absolute value; a 0, or a value of no whole number such as `2.5`, is\n"
    "  refused before the first step),\n"
    "  `max_steps` (at step 1 and at every `log_freq`-th step, to leave the last step to the final\n"
    "  report), `user_config.verbose` (at the steps without images) and `use_alpha` (at the steps with\n"
    "  images and at the final report).\n"
    "The run's Logger takes its recording level from `config` when it is made or updated, reads\n"
    "`channel_ix`, `class_list` and `use_alpha` at every report with images, and `target_class_ix` at\n"
    "the final report of a \"prototype\" run.\n";

// What the input mask does to a step's gradient, in both twins: it is applied
// before the gradient blur, which spreads the free pixels' gradient back over
// the masked ones near them.
inline constexpr const char *kInputMaskDoc =
    "        The mask multiplies each item's gradient before the gradient blur: 0 takes a pixel's\n"
    "        own gradient away, but with `use_blur` on the blur then spreads the free pixels' gradient\n"
    "        back over the masked ones up to half the step's kernel away from them, so those still\n"
    "        change. To hold pixels exactly, switch `use_blur` off (\"isolation\" and\n"
    "        \"sample_isolation\" runs have no blur). A mask of another shape than one item's is not\n"
    "        applied, with a warning at the start of the run.\n";

// Joins three sources: the twin's entries, the shared argument lines and the two long constants
// above. The text starts at column zero, unlike that of hierarchical_perturbation_doc, so here
// argument names stand at four spaces and their continuation lines at eight.
inline std::string generator_doc(const GeneratorTexts &twin) {
    // The position of kInputMaskDoc matters: its lines carry no argument name and simply continue
    // the `input_mask` entry, so it must stay right behind twin.input_mask, and that text must end
    // in a newline. The "\n" after twin.about turns the end of its last line into a blank line
    // before the configuration notes.
    return std::string(
               "Optimises one input image per target row and returns (final_inputs, final_logits, logger).\n"
               "\n") +
           twin.about + "\n" + kGeneratorConfigReadsDoc +
           "\n"
           "Args:\n"
           "    config: run configuration with the records `user_config` and `vision_config`.\n" +
           twin.model + twin.target_mask + twin.input +
           "    objectives: objective functions, each called with the common keyword set.\n"
           "    objective_weights: one weight per objective, one weight for all of them, or None for all\n"
           "        ones.\n"
           "    transforms: augmentations applied, in list order, before every forward pass.\n"
           "    preprocessing: callable applied to every batch before the model.\n"
           "    post_processing: callables applied to the logged images.\n" +
           twin.optim + twin.alpha_mask +
           "    alpha_slice: index selecting the alpha channel of a batch; None when there is none.\n"
           "    channel_slice: index selecting the colour channels of a batch; None for every channel.\n" +
           twin.input_mask + kInputMaskDoc +
           "    type: run type: \"prototype\", \"baseline\", \"isolation\" or \"sample_isolation\".\n"
           "    base_classes: class indices of the base of an isolation run, or None.\n"
           "    base_class_ix: index of the base target, or the sample number of a sample isolation.\n"
           "    logger: a Logger to reuse, or None to create one.\n"
           "\n"
           "Returns:\n"
           "    The best inputs (colour channels, preprocessed) and the model's " +
           twin.outputs +
           " for them, both as\n"
           "    numpy arrays, and the run's Logger (not finished).\n" +
           twin.raises;
}

// ---- the loss terms (lumvex.vision.objectives and lumvex.vision.keras_criteria) ----

// What each twin words for its framework in the docstrings of the terms both
// offer: its tensor type ("torch.Tensor") and image layout ("(N, C, H, W)"), and
// the parts where the twins' terms differ (whole sentences or lines, each line
// ending in a newline; an empty text where a twin has nothing to say).
struct CriteriaTexts {
    // Both are set into running sentences, for instance "The image batch, (N, C, H, W), or any
    // tensor of two axes or more", so they carry no punctuation or newline.
    const char *tensor, *layout;
    // Opens the docstring and is followed by " the cosine between", so it needs a capital and no
    // trailing space.
    const char *cs_head;         // how cs_objective's value relates to the cosine: "Minus"
    // The range follows from the signs: the shifted logits and a mask of zeros and ones are both
    // non-negative, so their cosine lies in [0, 1], and negating it gives [-1, 0]. It has to
    // change together with cs_head.
    const char *cs_range;        // the range of that value for a mask of zeros and ones: "[-1, 0]"
    const char *ce_head;         // the name of ce_objective's loss: "Cross entropy"
    // Stands between two blank lines as a paragraph of its own. It should not be empty: "" would
    // leave two blank lines in a row before Args.
    const char *combined_parts;  // how combined_objective reaches its two parts
    // Opens the texts of logit_variance and prob_variance. The text of `var` spells out
    // "Population" itself and does not follow this field.
    const char *variance;        // the kind of variance the variance terms take: "Population"
    // Appended to four texts: both variances and both ranges. It comes right after a finished
    // line, so it begins with a newline when it is a section; "" ends those docstrings at Returns.
    const char *too_few_rows;    // the spread terms' Raises section
    // A paragraph with blank lines around it, like combined_parts, so here too "" would leave a
    // double blank line.
    const char *hf_rolls;        // which axes minimise_hf rolls along
    // Closes the text of `hf` only; the text of `alpha_hf` refers to minimise_hf by name and does
    // not repeat this section.
    const char *hf_raises;       // minimise_hf's Raises section
};

// The docstrings of the terms both twins offer, and the argument lines that the
// twins' own terms (centered_cs_objective, minimise_diff) use too.
struct CriteriaDocs {
    // Finished entries, indented by four spaces and ending in a newline, so that a twin can set
    // them under an "Args:" line as they are.
    std::string logits_arg, mask_arg, kwargs_arg;
    // These strings own their characters and no longer depend on the CriteriaTexts they were built
    // from. A pointer taken with c_str() is good only while the CriteriaDocs lives unchanged, so
    // the record has to outlast whatever still reads such a pointer.
    std::string cs, ce, logit, combined_logit, prob, combined, log_prob, logit_variance, prob_variance, prob_range,
        logit_range, alpha, masked_alpha, diversity, hf, alpha_hf, var;
};

// Works in two stages: first the argument lines and the fragments that several terms share, then
// one text per term made from them. The order is binding, because the fragments copy the fields at
// once: setting d.mask_arg after class_args would still compile, but the entry would be missing
// from every text built on class_args.
inline CriteriaDocs criteria_docs(const CriteriaTexts &twin) {
    // Copies as std::string, so that a literal followed by + tensor is a string join and not
    // pointer arithmetic.
    const std::string tensor = twin.tensor, layout = twin.layout;
    // Every field starts as an empty string, so a term added to CriteriaDocs but not filled below
    // gives an empty docstring without any error.
    CriteriaDocs d;
    d.logits_arg = "    logits (" + tensor + "): The item's logits at this step, (1, K).\n";
    d.mask_arg = "    target_mask (" + tensor +
                 "): The item's row of the target mask, (1, K): 1 at its target classes, 0\n"
                 "        elsewhere.\n";
    // The generator calls each objective with one common keyword set, so a term has to accept the
    // keywords it does not use.
    d.kwargs_arg = "    **kwargs: The other keywords of the objective call; ignored.\n";
    // The Args section of the terms that take logits and a target mask. The last "\n" is the blank
    // line before Returns, so what follows must start with "Returns:".
    const std::string class_args = "Args:\n" + d.logits_arg + d.mask_arg + d.kwargs_arg + "\n";
    // For the terms that state no range. `cs` and `prob` write their own Returns section because
    // they give one.
    const std::string one_per_row =
        "Returns:\n    " + tensor + ": One loss per row, (1,) for one item; lower is better.\n";
    // For the spread terms the image batch only sets how many logits rows count. By this rule a
    // batch of 3 images with logits of 5 rows uses rows 0, 1 and 2 and leaves rows 3 and 4 out.
    const std::string input_rows = "    input (" + tensor + "): The item's image batch, " + layout +
                                   "; only its length N is read: row c of\n"
                                   "        the logits is taken for c from 0 to N - 1.\n";
    const std::string logits_rows = "    logits (" + tensor + "): The logits, at least N rows.\n";
    // The counterpart of logits_rows for the two terms on probabilities; the added clause fixes
    // the axis the softmax is taken along.
    const std::string softmax_rows =
        "    logits (" + tensor + "): The logits, at least N rows; the softmax runs along the last axis.\n";
    // Left without a full stop or newline on purpose: each user finishes the sentence, with ".\n"
    // or with a range such as ", each in [0, 1].\n".
    const std::string per_item_of_input = "Returns:\n    " + tensor + ": One value per item of input, (N,)";
    const std::string alpha_arg = "    alpha (" + tensor + "): The alpha selection of the item's image, batch first.\n";
    // Open-ended like per_item_of_input, but without a shape, so that users can add either ",
    // (N,)" or what the mean runs over.
    const std::string per_item = "Returns:\n    " + tensor + ": One value per item";

    // Example: logits (1, 3, 5) with mask (0, 0, 1) shift to (0, 2, 4), whose cosine with the mask
    // is 4 / sqrt(20), about 0.894; with "Minus" as cs_head the loss is about -0.894. Logits (11,
    // 13, 15) shift to the same row and give the same value.
    d.cs = std::string(twin.cs_head) +
           " the cosine between the logits, shifted to start at 0, and the target mask.\n"
           "\n"
           "Turns the item's logit profile towards the direction of its target classes. The row's smallest\n"
           "logit is subtracted from every logit (the shift carries no gradient), so adding a constant to the\n"
           "logits or scaling them by a positive factor leaves the value unchanged.\n"
           "\n" +
           class_args + "Returns:\n    " + tensor + ": One loss per row, (1,) for one item, in " + twin.cs_range +
           " for a mask of zeros and ones.\n";
    // By this text a mask row (0, 1, 0, 1) is scored against class 1 alone, and a row of zeros
    // against class 0, so an empty row still yields a loss here, unlike in log_prob.
    d.ce = std::string(twin.ce_head) +
           " of the logits against the first target class of each row.\n"
           "\n"
           "Raises the probability of the row's lowest-index target class (class 0 for a row that marks\n"
           "none); other target classes of the row are not counted.\n"
           "\n" +
           class_args + one_per_row;
    // Example: logits (2, 4, 6, 8) with the last two as targets give -(6 + 8) / 4 = -3.5. Dividing
    // by K and not by the 2 targets makes the value grow with the number of targets.
    d.logit =
        "Minus the mean, over all classes, of the target logits.\n"
        "\n"
        "Raises the target logits: the sum of the logits of the target classes, divided by the number of\n"
        "classes K (not by the number of targets), negated.\n"
        "\n" +
        class_args + one_per_row;
    // The two parts are scaled differently: the target sum is not divided, the rest is divided by
    // K. For logits (2, 4, 6, 8) with the last two as targets the value is -14 + (2 + 4) / 4 =
    // -12.5.
    d.combined_logit =
        "Minus the sum of the target logits, plus the mean of the other logits over all classes.\n"
        "\n"
        "Raises the target logits and lowers the others. The mean of the non-target part divides by the\n"
        "number of classes K, not by the number of non-targets.\n"
        "\n" +
        class_args + one_per_row;
    // The range holds because softmax probabilities sum to 1, so those picked by a mask of zeros
    // and ones total between 0 and 1. Other mask values would break it, hence the condition in the
    // text.
    d.prob =
        "Minus the total softmax probability of the target classes.\n"
        "\n" +
        class_args + "Returns:\n    " + tensor +
        ": One loss per row, (1,) for one item, in [-1, 0] for a mask of zeros and ones.\n";
    // The parts treat several targets differently: the logit part sums over all of them, the cross
    // entropy part counts only the first. combined_parts needs no cast to compile after a string,
    // but here it follows a literal, hence the std::string.
    d.combined =
        "logit_objective plus ce_objective: the target logits up and the first target's probability up.\n"
        "\n" +
        std::string(twin.combined_parts) + "\n" + class_args + one_per_row;
    // Example: two targets with probabilities 0.5 and 0.25 give (0.693 + 1.386) / 2, about 1.04.
    // The log-softmax matters for tiny values: a probability of e^-200 is 0 in float32 and its
    // logarithm minus infinity, while the log-softmax still gives -200.
    d.log_prob =
        "Mean negative log-probability of the target classes.\n"
        "\n"
        "Computed from the log-softmax of the logits, so it stays finite, with a finite gradient, however\n"
        "small the probabilities get. A row that marks no class has nothing to raise and gives 0.\n"
        "\n" +
        class_args + one_per_row;
    // The kind of variance changes the number: for a row (1, 3) the population variance is 1 and
    // the sample variance 2. The literal starts with a space because twin.variance brings none.
    d.logit_variance = std::string(twin.variance) +
                       " variance of each logits row: lowering it evens out the logits.\n"
                       "\n"
                       "Args:\n" +
                       input_rows + logits_rows + d.kwargs_arg + "\n" + per_item_of_input + ".\n" + twin.too_few_rows;
    d.prob_variance = std::string(twin.variance) +
                      " variance of each row of softmax probabilities: lowering it evens out the probabilities.\n"
                      "\n"
                      "Args:\n" +
                      input_rows + softmax_rows + d.kwargs_arg + "\n" + per_item_of_input + ".\n" + twin.too_few_rows;
    // Probabilities lie in [0, 1], so their difference does too; it is 0 when all classes are
    // equally likely.
    d.prob_range =
        "Largest minus smallest softmax probability of each row.\n"
        "\n"
        "Args:\n" +
        input_rows + softmax_rows + d.kwargs_arg + "\n" + per_item_of_input + ", each in [0, 1].\n" + twin.too_few_rows;
    // No range is stated, unlike for prob_range, because logits have no bounds.
    d.logit_range =
        "Largest minus smallest logit of each row.\n"
        "\n"
        "Args:\n" +
        input_rows + logits_rows + d.kwargs_arg + "\n" + per_item_of_input + ".\n" + twin.too_few_rows;
    // The alpha values are taken before the sigmoid, so a raw value of 0 counts as 0.5, half
    // opaque.
    d.alpha =
        "Mean sigmoid of the alpha channel: lowering it makes the image more transparent.\n"
        "\n"
        "Args:\n" +
        alpha_arg + d.kwargs_arg + "\n" + per_item + ", the mean over every axis but the first.\n";
    // Counting every position makes the cost depend on the size of the masked area: with four
    // positions, mask (1, 1, 0, 0) and a sigmoid of 0.8 everywhere, the value is (0.8 + 0.8) / 4 =
    // 0.4, not 0.8.
    d.masked_alpha =
        "Mean sigmoid of the alpha channel where the alpha mask is 0.\n"
        "\n"
        "Opacity is free where the mask is 1 and costs where it is 0; the mean still counts every\n"
        "position of alpha.\n"
        "\n"
        "Args:\n" +
        alpha_arg + "    alpha_mask (" + tensor +
        "): A mask that broadcasts against alpha. None (the generator's value\n"
        "        when the caller gives no alpha mask) raises TypeError.\n" +
        d.kwargs_arg + "\n" + per_item + ", the mean over every axis but the first.\n";
    // The item's own mask is applied to every stored row, not each row's own targets. In a run of
    // a single item (M = 1) the only comparison is with the item's own stored row. The Returns
    // section is written out here because the mean runs over the M rows and the shape is (1,).
    d.diversity =
        "Mean cosine similarity between the item's non-target logits and every row of all_logits.\n"
        "\n"
        "The item's target classes are set to 0 in its logits and in every stored row, and each row is\n"
        "shifted to start at 0 (the shifts carry no gradient). Lowering the value pushes the item's\n"
        "logit profile away from those of all items of the run, its own stored row included.\n"
        "\n"
        "Args:\n" +
        d.logits_arg + "    all_logits (" + tensor + "): The kept logits of every item of the run, (M, K).\n" +
        d.mask_arg + d.kwargs_arg + "\nReturns:\n    " + tensor + ": The mean over the M rows, (1,).\n";
    // hf_rolls follows a literal and so has to become a std::string first; hf_raises can be added
    // as it is, since the left side is a string by then.
    d.hf =
        "Mean absolute difference between neighbouring pixels: lowering it smooths the image.\n"
        "\n" +
        std::string(twin.hf_rolls) + "\nArgs:\n    input (" + tensor + "): The image batch, " + layout +
        ", or any tensor of two axes or more.\n" + d.kwargs_arg + "\n" + per_item + ", (N,).\n" + twin.hf_raises;
    // Points to minimise_hf by its Python name, so renaming that function means changing this text
    // too.
    d.alpha_hf =
        "minimise_hf of the alpha channel: lowering it smooths the transparency.\n"
        "\n"
        "Args:\n" +
        alpha_arg + d.kwargs_arg + "\n" + per_item + ".\n";
    d.var =
        "Population variance of each image over all its channels and pixels together.\n"
        "\n"
        "Args:\n    input (" +
        tensor + "): The image batch, " + layout + ".\n" + d.kwargs_arg + "\n" + per_item + ", (N,).\n";
    return d;
}

}  // namespace lumvex::vision::texts
