// lumvex.vision.keras_criteria: the TensorFlow loss terms of prototype generation.
//
// Every term takes the keywords it needs (by keyword or by position, in a fixed
// order), accepts and ignores any other keyword, and returns one loss per row;
// lower is better. The generator calls each one with its whole keyword set
// (input, all_inputs, orig_input, orig_logits, all_logits, logits, target_mask,
// alpha_mask, alpha), weights the results and minimises their sum, so the
// class-score terms fall as the target classes' scores rise.
//
// Each term is a graph function: a native body wrapped by tf.function, traced
// once per argument signature and afterwards run as a graph, so the bodies below
// run only while tracing and their work on static shapes is fixed in the trace.
// The wrapped terms print as functions (`<function cs_objective at 0x...>`): the
// run recorder names each loss by the second word of that text.
//
// Tensor work is delegated to TensorFlow through its Python API; `tf`, `np`,
// `cosine_similarity` and the terms that others call are looked up on the
// module when a term is traced, so callers can replace them.
#include "native.hpp"
#include "shared/criteria_base.hpp"
#include "shared/graph_functions.hpp"
#include "shared/host.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lumvex::vision::keras_criteria {

namespace nb = nanobind;
using namespace lumvex::native;
using host::Index;

namespace {

const ModuleAttrs own{"lumvex.vision.keras_criteria"};

nb::object tf() { return own("tf"); }
nb::object tensor(nb::handle x) { return tf().attr("convert_to_tensor")(x); }

[[noreturn]] void shape_error(const char *term, const std::string &what) {
    raise(PyExc_ValueError, std::string(term) + ": " + what);
}

// ---- static shapes ----

// The length of each axis of tensor x as known while tracing (-1 where only the
// run knows it), or nothing when even the number of axes is unknown.
std::optional<std::vector<Index>> static_shape(nb::handle x) {
    nb::object shape = x.attr("shape");
    if (shape.attr("rank").is_none()) return std::nullopt;
    std::vector<Index> dims;
    for (nb::handle d : nb::list(shape.attr("as_list")())) dims.push_back(d.is_none() ? -1 : to_ssize(d));
    return dims;
}

Index rank_of(nb::handle x, const char *term, const char *param) {
    std::optional<std::vector<Index>> dims = static_shape(x);
    if (!dims) shape_error(term, std::string(param) + " must have a known number of axes");
    return static_cast<Index>(dims->size());
}

// Static length of one axis, -1 when unknown.
Index static_extent(nb::handle x, Index axis) {
    std::optional<std::vector<Index>> dims = static_shape(x);
    if (!dims || axis < 0 || axis >= static_cast<Index>(dims->size())) return -1;
    return (*dims)[static_cast<size_t>(axis)];
}

std::string shape_text(nb::handle x) { return str(x.attr("shape")); }

// ---- reductions ----

// Along the class axis, dropping it: a (1, K) row gives (1,).
nb::object reduce_last(const char *op, nb::handle x) { return tf().attr(op)(x, "axis"_a = -1); }

// Every axis but the first (the rows): none for a tensor of one axis, which a
// reduction then returns as it is.
nb::list axes_after_first(Index rank) {
    nb::list axes;
    for (Index d = 1; d < rank; ++d) axes.append(nb::int_(d));
    return axes;
}

nb::object mean_after_first(nb::handle x, Index rank) {
    return tf().attr("reduce_mean")(x, "axis"_a = axes_after_first(rank));
}

// x minus each row's own minimum, the minimum taken from a copy cut from the
// gradient: every row then starts at 0, and gradient reaches x only directly.
nb::object shift_by_row_min(nb::handle x) {
    nb::object t = tf();
    nb::object mins = t.attr("reduce_min")(t.attr("stop_gradient")(x), "axis"_a = -1, "keepdims"_a = true);
    return x - mins;
}

nb::object one_minus(nb::handle x) { return nb::int_(1) - x; }

// ---- the parameters: the keywords each term reads (the others go to
// **kwargs, which no term reads); those its twin shares in criteria_base ----

using criteria_base::AlphaArgs;
using criteria_base::DiversityArgs;
using criteria_base::InputArgs;
using criteria_base::LogitsArgs;
using criteria_base::MaskedAlphaArgs;
using criteria_base::RowsArgs;

struct DiffArgs {
    nb::object input, orig_input;
};

// ---- class-score terms ----

// Minus the cosine between the row shifted to start at 0 and the mask: -1 when
// the shifted scores are proportional to the mask.
nb::object cs_objective(LogitsArgs &a) {
    nb::object logits = tensor(a.logits);
    return own("cosine_similarity")(shift_by_row_min(logits), a.target_mask);
}

// Cross entropy against the first marked class of each row.
nb::object ce_objective(LogitsArgs &a) {
    nb::object t = tf();
    nb::object labels = t.attr("argmax")(a.target_mask, "axis"_a = -1);
    return t.attr("nn").attr("sparse_softmax_cross_entropy_with_logits")("labels"_a = labels, "logits"_a = a.logits);
}

// The mean runs over all classes, not only the marked ones.
nb::object logit_objective(LogitsArgs &a) {
    nb::object masked_logits = tensor(a.logits) * tensor(a.target_mask);
    return -reduce_last("reduce_mean", masked_logits);
}

// Raises the target logits and lowers the others: minus the sum of the target
// logits plus the mean (over all classes) of the non-target ones.
nb::object combined_logit_objective(LogitsArgs &a) {
    nb::object logits = tensor(a.logits), target_mask = tensor(a.target_mask);
    nb::object pos_masked_logits = -reduce_last("reduce_sum", logits * target_mask);
    nb::object neg_masked_logits = reduce_last("reduce_mean", logits * tf().attr("abs")(target_mask - nb::int_(1)));
    return pos_masked_logits + neg_masked_logits;
}

nb::object prob_objective(LogitsArgs &a) {
    nb::object probs = tf().attr("nn").attr("softmax")(a.logits, "axis"_a = -1);
    return -reduce_last("reduce_sum", probs * tensor(a.target_mask));
}

// Both parts pull the same way: the target logits up and the first target's
// probability up. The two terms are called as graph functions by their names.
nb::object combined_objective(LogitsArgs &a) {
    nb::object ce = own("ce_objective")(a.logits, a.target_mask);
    nb::object lo = own("logit_objective")(a.logits, a.target_mask);
    return lo + ce;
}

// Mean negative log-probability of the marked classes, from log-softmax so that
// it stays finite (with a finite gradient) however small the probabilities get;
// the log of a masked-out probability would be -inf. A row with no marked class
// has nothing to raise and gives 0.
nb::object log_prob_objective(LogitsArgs &a) {
    nb::object t = tf();
    nb::object target_mask = tensor(a.target_mask);
    nb::object neg_log_probs = -t.attr("nn").attr("log_softmax")(a.logits, "axis"_a = -1);
    nb::object count = reduce_last("reduce_sum", target_mask);
    nb::object safe = t.attr("where")(t.attr("greater")(count, 0), count, t.attr("ones_like")(count));
    return reduce_last("reduce_sum", neg_log_probs * target_mask) / safe;
}

// ---- spread terms ----

enum class Spread { variance, range };

// Refuses, while tracing, a `rows` that has fewer rows than `items` when both
// counts are known then; otherwise the run checks it before any row is read.
void check_enough_rows(nb::handle rows, nb::handle items, nb::handle n, const char *term, const char *rows_name) {
    Index have = static_extent(rows, 0), need = static_extent(items, 0);
    if (have >= 0 && need >= 0) {
        if (have < need)
            shape_error(term, std::string(rows_name) + " has " + std::to_string(have) + " rows, fewer than the " +
                                  std::to_string(need) + " items of input");
        return;
    }
    nb::object t = tf();
    std::string message = std::string(term) + ": " + rows_name + " has fewer rows than input has items";
    t.attr("debugging").attr("assert_less_equal")(n, t.attr("shape")(rows)[nb::int_(0)], "message"_a = message);
}

// One value per item of `input` (its first axis): row c of `scores`, every
// element of it, reduced to its population variance or its range.
nb::object spread(RowsArgs &a, bool of_probs, Spread kind, const char *term) {
    nb::object t = tf();
    nb::object input = tensor(a.input);
    nb::object scores = tensor(a.logits);
    if (of_probs) scores = t.attr("nn").attr("softmax")(scores, "axis"_a = -1);
    nb::object n = t.attr("shape")(input)[nb::int_(0)];
    check_enough_rows(scores, input, n, term, "logits");
    nb::object rows = t.attr("gather")(scores, t.attr("range")(n));
    nb::list axes = axes_after_first(rank_of(scores, term, "logits"));
    if (kind == Spread::variance) return t.attr("math").attr("reduce_variance")(rows, "axis"_a = axes);
    return t.attr("reduce_max")(rows, "axis"_a = axes) - t.attr("reduce_min")(rows, "axis"_a = axes);
}

nb::object minimise_logit_variance(RowsArgs &a) {
    return spread(a, false, Spread::variance, "minimise_logit_variance");
}
nb::object minimise_prob_variance(RowsArgs &a) { return spread(a, true, Spread::variance, "minimise_prob_variance"); }
nb::object minimise_prob_range(RowsArgs &a) { return spread(a, true, Spread::range, "minimise_prob_range"); }
nb::object minimise_logit_range(RowsArgs &a) { return spread(a, false, Spread::range, "minimise_logit_range"); }

// ---- distance from the start ----

// Refuses a starting batch that is not laid out as the items are, one row per
// item (or one row for all).
void check_own_start(nb::handle input, nb::handle orig_input, const char *term) {
    Index rank = rank_of(input, term, "input");
    if (rank < 1) shape_error(term, "input needs an axis of items, got a single value");
    std::optional<std::vector<Index>> start_dims = static_shape(orig_input);
    if (start_dims && static_cast<Index>(start_dims->size()) != rank)
        shape_error(term, "orig_input must have as many axes as input (" + std::to_string(rank) + "), got shape " +
                              shape_text(orig_input));
    Index items = static_extent(input, 0), starts = static_extent(orig_input, 0);
    if (items >= 0 && starts >= 0 && starts != items && starts != 1)
        shape_error(term, "orig_input must hold one starting image per item of input (" + std::to_string(items) +
                              "), got " + std::to_string(starts));
    Index channels = static_extent(input, rank - 1), colours = static_extent(orig_input, rank - 1);
    if (channels >= 0 && colours > channels)
        shape_error(term, "orig_input has " + std::to_string(colours) + " channels, more than the " +
                              std::to_string(channels) + " of input");
}

// Mean absolute difference between each item and its own starting image, over
// the starting image's channels: the colour channels, which come first in an
// item that carries an alpha channel after them.
nb::object minimise_diff(DiffArgs &a) {
    nb::object t = tf();
    nb::object input = tensor(a.input), orig_input = tensor(a.orig_input);
    check_own_start(input, orig_input, "minimise_diff");
    Index rank = rank_of(input, "minimise_diff", "input");
    nb::object colours = t.attr("shape")(orig_input)[nb::int_(-1)];
    nb::object colour_part = getitem(input, nb::make_tuple(nb::ellipsis(), nb::slice(nb::none(), colours, nb::none())));
    return mean_after_first(t.attr("abs")(colour_part - orig_input), rank);
}

// ---- alpha terms ----

nb::object alpha_objective(AlphaArgs &a) {
    nb::object alpha = tensor(a.alpha);
    return mean_after_first(tf().attr("sigmoid")(alpha), rank_of(alpha, "alpha_objective", "alpha"));
}

// Opacity costs nothing where the mask is 1 and is penalised where it is 0; the
// mean still counts the free positions.
nb::object masked_alpha_objective(MaskedAlphaArgs &a) {
    nb::object alpha = tensor(a.alpha);
    nb::object s_alpha = tf().attr("sigmoid")(alpha) * one_minus(a.alpha_mask);
    return mean_after_first(s_alpha, rank_of(alpha, "masked_alpha_objective", "alpha"));
}

// ---- diversity ----

// Mean cosine similarity between the item's non-target logit profile and every
// stored profile (its own included), each shifted to start at 0; lowering it
// spreads the items apart.
nb::object maximise_diversity(DiversityArgs &a) {
    nb::object t = tf();
    nb::object logits = tensor(a.logits), all_logits = tensor(a.all_logits);
    nb::object target_mask = tensor(a.target_mask);
    Index known = static_extent(all_logits, 0);
    nb::object num_tensors = known >= 0 ? nb::object(nb::int_(known)) : t.attr("shape")(all_logits)[nb::int_(0)];
    nb::list reps;
    reps.append(num_tensors);
    for (Index d = 1; d < rank_of(logits, "maximise_diversity", "logits"); ++d) reps.append(nb::int_(1));
    nb::object expanded_logits = t.attr("tile")(logits, reps);
    nb::object masked_logits = expanded_logits * one_minus(target_mask);
    nb::object masked_all_logits = all_logits * one_minus(t.attr("tile")(target_mask, nb::make_tuple(num_tensors, 1)));
    nb::object logit_sim =
        own("cosine_similarity")(shift_by_row_min(masked_logits), shift_by_row_min(masked_all_logits));
    // The loss object gives minus the cosine.
    return -t.attr("reduce_mean")(logit_sim, "axis"_a = -1, "keepdims"_a = true);
}

// ---- smoothness and spread of the image ----

// Mean absolute difference between neighbouring pixels (circularly) along the
// two longest axes, averaged over the two. Of axes of equal length the earlier
// ones count as longer, so a (1, 3, 3, 3) image is rolled along its height and
// width, not its channels.
nb::object minimise_hf(InputArgs &a) {
    nb::object t = tf(), np = own("np");
    nb::object input = tensor(a.input);
    std::optional<std::vector<Index>> dims = static_shape(input);
    bool known = dims && dims->size() >= 2;
    for (size_t d = 0; known && d < dims->size(); ++d) known = (*dims)[d] >= 0;
    if (!known)
        shape_error("minimise_hf",
                    "input needs at least two axes, each of a known length, got shape " + shape_text(input));
    nb::list negated;
    for (Index d : *dims) negated.append(nb::int_(-d));
    nb::object order = np.attr("argsort")(negated, "kind"_a = "stable");
    nb::object wix = nb::int_(getitem(order, 0)), hix = nb::int_(getitem(order, 1));
    nb::object shifted_x_input = t.attr("roll")(input, "shift"_a = 1, "axis"_a = hix);
    nb::object shifted_y_input = t.attr("roll")(input, "shift"_a = 1, "axis"_a = wix);
    Index rank = static_cast<Index>(dims->size());
    nb::object var_x = mean_after_first(t.attr("abs")(input - shifted_x_input), rank);
    nb::object var_y = mean_after_first(t.attr("abs")(input - shifted_y_input), rank);
    return (var_x + var_y) / nb::int_(2);
}

nb::object minimise_alpha_hf(AlphaArgs &a) { return own("minimise_hf")(a.alpha); }

// Population variance of each item over all its channels and pixels.
nb::object minimise_var(InputArgs &a) {
    nb::object t = tf();
    nb::object input = tensor(a.input);
    Index rank = rank_of(input, "minimise_var", "input");
    nb::list axes = axes_after_first(rank);
    nb::object mean_centered = input - t.attr("reduce_mean")(input, "axis"_a = axes, "keepdims"_a = true);
    nb::object loss = mean_after_first(t.attr("square")(mean_centered), rank);
    return loss;
}

// ---- docstrings ----

// What this twin words for TensorFlow in the terms' docstrings (texts.hpp).
const texts::CriteriaTexts kTexts = {
    "tf.Tensor",
    "(N, H, W, C)",
    "Minus",
    "[-1, 0]",
    "Softmax cross entropy",
    "Both parts are the module's own graph functions, looked up when this one is traced, and receive\n"
    "only the logits and the target mask.\n",
    "Population",
    "\n"
    "Raises:\n"
    "    ValueError: when logits has fewer rows than input has items (tf.errors.InvalidArgumentError\n"
    "        when that is known only as the graph runs).\n",
    "The image is rolled by one step (circularly) along each of its two longest axes, the earlier axis\n"
    "counting as longer among equal ones; the mean absolute difference from each rolled copy, over every\n"
    "axis but the first, is averaged over the two.\n",
    "\n"
    "Raises:\n"
    "    ValueError: when input has fewer than two axes or an axis whose length is not known when the\n"
    "        graph is traced.\n",
};

std::string diff_doc(const texts::CriteriaDocs &d) {
    return "Mean absolute difference between each image and its own starting image.\n"
           "\n"
           "Keeps the item close to where it started. The difference is taken over the starting image's\n"
           "channels: the colour channels, which come first in an image that carries an alpha channel after\n"
           "them.\n"
           "\n"
           "Args:\n"
           "    input (tf.Tensor): The item's current image batch, (N, H, W, C).\n"
           "    orig_input (tf.Tensor): The starting image of each item (or one for all), as many axes as\n"
           "        input, with no more channels.\n" +
           d.kwargs_arg +
           "\n"
           "Returns:\n"
           "    tf.Tensor: One value per item, (N,), the mean over every axis but the first.\n"
           "\n"
           "Raises:\n"
           "    ValueError: when orig_input has another number of axes than input, another number of starting\n"
           "        images than items (other than one), or more channels.\n";
}

// ---- the graph-function wrapper ----

struct SelfArgs {
    nb::object self;
};

// TensorFlow's graph functions print as objects of their class; the module's
// terms print as the functions they are, so that their name is the second word.
nb::object term_repr(SelfArgs &a) {
    nb::handle self = a.self;
    return checked(PyUnicode_FromFormat("<function %S at %p>", nb::getattr(self, "__qualname__").ptr(), self.ptr()));
}

// A term pickles and copies as a reference to the module's own object, as the
// module's plain functions do; its traces are not data.
nb::object term_reduce(SelfArgs &a) { return nb::getattr(a.self, "__name__"); }

// TensorFlow's graph-function class, with the two methods above and a call
// that gives the graph function's lock back when it fails.
nb::object term_class(Module &mod, nb::handle graph_function_type) {
    return mod.cls("GraphObjective")
        .base(graph_function_type)
        .doc("A loss term compiled as a TensorFlow graph function.")
        .method(def("__repr__", nullptr, {{"self", &SelfArgs::self}}, term_repr))
        .method(def("__reduce__", nullptr, {{"self", &SelfArgs::self}}, term_reduce))
        .method(graph_functions::call_method())
        .build();
}

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Loss terms of prototype generation on TensorFlow.\n"
        "\n"
        "The twin of lumvex.vision.objectives, without centered_cs_objective and with minimise_diff. Every\n"
        "term is a TensorFlow graph function (tf.function), traced once per argument signature; it takes the\n"
        "keywords it names, ignores any other keyword and returns one loss per row, lower being better. The\n"
        "generator calls each one with the whole keyword set (input, all_inputs, orig_input, orig_logits,\n"
        "all_logits, logits, target_mask, alpha_mask, alpha), weights the results and minimises their sum.";
    Module mod(m, own.name());

    m.attr("tf") = import("tensorflow");
    bind_from(m, "lumvex.vision.keras_augment", {"normalise_each"});
    m.attr("np") = import("numpy");
    m.attr("cosine_similarity") =
        tf().attr("keras").attr("losses").attr("CosineSimilarity")("axis"_a = -1, "reduction"_a = "none");

    // Each term's parameters are the keywords it reads, then **kwargs for the
    // rest; minimise_diff, this twin's own, comes after minimise_logit_range.
    const texts::CriteriaDocs docs = texts::criteria_docs(kTexts);
    const std::string minimise_diff_doc = diff_doc(docs);
    const criteria_base::Terms shared = {
        cs_objective,           ce_objective,        logit_objective,      combined_logit_objective,
        prob_objective,         combined_objective,  log_prob_objective,   minimise_logit_variance,
        minimise_prob_variance, minimise_prob_range, minimise_logit_range, alpha_objective,
        masked_alpha_objective, maximise_diversity,  minimise_hf,          minimise_alpha_hf,
        minimise_var,
    };
    const std::vector<Function> terms = criteria_base::rows(
        shared, docs,
        def("minimise_diff", minimise_diff_doc.c_str(),
            {{"input", &DiffArgs::input}, {"orig_input", &DiffArgs::orig_input}, {"**kwargs"}}, minimise_diff),
        "minimise_logit_range");
    // Each term is TensorFlow's own graph function (tf.function over the native
    // body, with the library's default options), given the class that prints it
    // as a function.
    nb::object graph_function = tf().attr("function");
    nb::object cls;
    for (Function term : terms) {
        nb::object compiled = graph_function(term.module(mod.name()).build());
        if (!cls.is_valid()) cls = term_class(mod, nb::getattr(compiled, "__class__"));
        nb::setattr(compiled, "__class__", cls);
        mod.add(term.name().c_str(), compiled);
    }
}

}  // namespace lumvex::vision::keras_criteria

NB_MODULE(keras_criteria, m) { lumvex::vision::keras_criteria::define_module(m); }
