// lumvex.vision.keras_synthesis: Keras's part of a run's set-up, up to the
// first step: the objective weights, the input mask, the converted inputs, the
// starting outputs, the items' variables and optimisers, what the items keep
// from the start, and how the steps after the first will run.
#include "keras_synthesis.hpp"

#include <utility>

namespace lumvex::vision::keras_synthesis {

nb::object generator(keras_models::ModelCache &models, GeneratorArgs &a) {
    return KerasRun(std::move(a), models).run();
}

KerasRun::KerasRun(GeneratorArgs &&args, keras_models::ModelCache &model_cache)
    : Base(keras_synthesis::own, base::kChannelsLast, std::move(args)), models(model_cache) {
    tf = own("tf");
}

// Right after the run recorder is bound and the device reported.
void KerasRun::set_up() {
    if (a.objective_weights.is_none())
        a.objective_weights = tf.attr("ones")(objective_list.size());
    else
        a.objective_weights = converted(a.objective_weights, "objective_weights");
    check_weights();
    weight_column = tf.attr("reshape")(a.objective_weights, nb::make_tuple(-1, 1));
    a.input_mask = base::fitting_input_mask(a.input_mask, a.input, shapes,
                                            "an array of the shape of one input item, (1, H, W, C),");
    // The composition of the transforms replaces the list when the items are
    // made; what a compiled step runs is read from the list itself.
    transform_list = a.transforms;
}

void KerasRun::convert() {
    a.input = converted(a.input, "input");
    base::check_image_batch(a.input, base::given_shape(a.input), layout);
    a.target_mask = converted(a.target_mask, "target_mask");
    a.post_processing = own("compose")(a.post_processing);
    if (!a.alpha_mask.is_none())
        a.alpha_mask = base::named("alpha_mask could not be converted to a tensor",
                                   [&] { return tf.attr("convert_to_tensor")(a.alpha_mask); });
    nb::setattr(a.model, "trainable", nb::bool_(false));
}

void KerasRun::start_outputs() {
    nb::object start = tf.attr("stop_gradient")(tf.attr("identity")(a.input));
    orig_input = a.preprocessing(base::selected(start, a.channel_slice, "channel_slice"));
    forward = keras_models::model_function(models, tf, kModule, "generator", a.model, orig_input.attr("shape"));
    nb::object output = forward(orig_input);
    check_scores_form(output, "the input batch");
    orig_logits = tf.attr("stop_gradient")(as_float32(tf, output));
    // A spatial output (segmentation map) is reduced to one score per class:
    // the maximum over every axis but the batch and the channel axis.
    if (length(orig_logits.attr("shape")) == 4)
        orig_logits = tf.attr("math").attr("reduce_max")(
            orig_logits, "axis"_a = base::start_reduction_axes(length(a.input.attr("shape")), config.channel_ix()));
    // One mask column per class score, when the scores are one row per item.
    std::optional<base::Shape> scores = base::given_shape(orig_logits);
    std::optional<base::Shape> mask = base::given_shape(a.target_mask);
    if (scores && scores->size() == 2 && mask && mask->size() == 2) base::check_class_columns((*mask)[1], (*scores)[1]);
    orig_probs = tf.attr("nn").attr("softmax")(orig_logits, "axis"_a = -1);
    check_class_labels(orig_logits);
}

// Each image of the batch (or its alpha channels), with a batch axis of one,
// as a variable of its own.
std::vector<nb::object> KerasRun::optimised_values(bool alpha_only) {
    // The alpha selection is tried on the batch once, so that one that cannot
    // select from it is named here rather than failing inside a step.
    nb::object alpha = base::selected(a.input, a.alpha_slice, "alpha_slice");
    alpha_items = alpha_only;
    nb::object source = alpha_only ? alpha : a.input;
    nb::object Variable = tf.attr("Variable"), expand_dims = tf.attr("expand_dims");
    std::vector<nb::object> values;
    for (nb::handle image : source) values.push_back(Variable(expand_dims(image, 0), "trainable"_a = true));
    Index n = static_cast<Index>(values.size());
    if (n != extent(a.input, 0))
        fail(PyExc_ValueError,
             "alpha_slice must keep every item of input (select along the channel axis): it kept {} of {} items", n,
             extent(a.input, 0));
    if (n == 0) raise(PyExc_ValueError, "input holds no image; expected one image per row of target_mask");
    check_rows(a.target_mask, "target_mask");
    check_rows(orig_logits, "the model's output for input");
    return values;
}

// `optim(learning_rate=rate)`: one optimiser per item.
nb::object KerasRun::make_optimiser(KerasItem &it) { return a.optim("learning_rate"_a = it.rate); }

// What every item has fixed for the run, as stacks of its rows; what the items
// keep starts from their starting logits and probabilities, and step 1 stores
// the rest.
void KerasRun::best_state() {
    // A stack of one row per item, each with a batch axis of one.
    auto rows = [&](nb::handle batch) { return tf.attr("expand_dims")(batch, 1); };
    // The colour channels are joined as given: the step preprocesses the
    // joined input, so joining preprocessed ones would apply it twice.
    nb::object colours = base::selected(a.input, a.channel_slice, "channel_slice");
    for (ItemRows *r : {&fixed.targets, &fixed.start_logits, &fixed.start_inputs, &fixed.colours, &kept.inputs,
                        &kept.transformed, &kept.logits, &kept.probs, &kept.losses})
        r->reset(count());
    fixed.targets.set_stack(rows(a.target_mask));
    fixed.start_logits.set_stack(rows(orig_logits));
    fixed.start_inputs.set_stack(rows(orig_input));
    fixed.colours.set_stack(rows(colours));
    kept.logits.set_stack(fixed.start_logits.stack(tf));
    kept.probs.set_stack(rows(orig_probs));
    nothing_left();
    step_axes = base::step_reduction_axes(layout);
    grad_shape = nb::tuple(item(0).input.attr("shape").attr("as_list")());
    grad_lengths = base::given_shape(item(0).input).value_or(base::Shape{});
    // From here on the run works on its own copies of the items.
    a.input = nb::none();
}

// ---------------------------------------------------------------- the plan

namespace {

// The closure of keras_augment's own `compose`: it calls the callables of the
// list it was given, as the list holds them at each call.
bool composes_the_list(nb::handle composed) {
    if (!is_native_function(composed)) return false;
    return equals_text(getattr_or_none(composed, nb::str("__module__")), "lumvex.vision.keras_augment") &&
           equals_text(getattr_or_none(composed, nb::str("__qualname__")), "compose.<locals>.inner");
}

}  // namespace

// A callable that may run inside a compiled step: a TensorFlow graph function
// (polymorphic or concrete), a Keras layer or model, or tf.identity. Running
// it in a graph changes nothing its caller can observe.
bool KerasRun::compilable(nb::handle callable) const {
    nb::object types = tf.attr("types").attr("experimental");
    if (is_instance(callable, types.attr("PolymorphicFunction")) ||
        is_instance(callable, types.attr("ConcreteFunction")))
        return true;
    if (callable.is(tf.attr("identity"))) return true;
    return is_instance(callable, tf.attr("keras").attr("layers").attr("Layer"));
}

// Which engine the steps take, from the caller's callables as they are when
// the first step starts.
void KerasRun::make_plan() {
    plan = StepPlan();
    plan.made = true;
    plan.transforms_listed = composes_the_list(a.transforms);
    if (plan.transforms_listed) {
        if (!transform_list.is_none())
            for (nb::handle t : transform_list) plan.transforms.push_back(nb::borrow(t));
        plan.chain = plan.transforms;
    } else {
        plan.chain.push_back(a.transforms);
    }
    plan.chain.push_back(a.preprocessing);

    nb::object terms = import("lumvex.vision.keras_criteria").attr("__dict__").attr("values")();
    plan.first_compiled = true;
    for (const nb::object &objective : objective_list) {
        bool own_term = false;
        for (nb::handle term : terms) own_term = own_term || objective.is(term);
        plan.first_compiled = plan.first_compiled && own_term;
    }
    bool rest_compiled = compilable(a.model);
    for (const nb::object &objective : objective_list) rest_compiled = rest_compiled && compilable(objective);
    if (all_ks.is_valid()) rest_compiled = rest_compiled && compilable(own("blur"));
    nb::object keras_optimiser = tf.attr("keras").attr("optimizers").attr("Optimizer");
    for (const KerasItem &it : items) rest_compiled = rest_compiled && is_instance(it.optimiser, keras_optimiser);
    if (!rest_compiled) return;
    // Each optimiser is built for its item's variable now, as its first
    // gradient application would build it: made inside a step's trace, its
    // variables would make TensorFlow trace the whole step twice.
    for (const KerasItem &it : items)
        if (!truthy(it.optimiser.attr("built"))) {
            nb::list variables;
            variables.append(it.input);
            it.optimiser.attr("build")(variables);
        }
    // Everything up to the last plain callable of the chain is called in Python.
    Index links = static_cast<Index>(plan.chain.size());
    for (Index k = 0; k < links; ++k)
        if (!compilable(plan.chain[static_cast<size_t>(k)])) plan.in_python = k + 1;
    plan.engine = plan.in_python == 0 ? Engine::compiled : Engine::prefixed;
}

}  // namespace lumvex::vision::keras_synthesis
