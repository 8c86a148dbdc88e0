// The run: set-up, per-item state, blur schedule and the step loop.
#include "keras_synthesis.hpp"

#include "../shared/generator_setup.hpp"

#include <algorithm>
#include <vector>

namespace lumvex::vision::keras_synthesis {

namespace checks = generator_checks;

nb::object host(nb::handle tensor) { return tensor.attr("numpy")(); }

Function branch(const char *name) { return local_function(kModule, "generator", name); }

namespace {

// `[value] * count`, with the interpreter's rules for the count.
nb::object repeated(nb::handle value, nb::handle count) {
    nb::list one;
    one.append(value);
    return one * count;
}

// The first axis of `value` must hold one row per item.
void check_rows(nb::handle value, Index n, const char *what) {
    Index rows = extent(value, 0);
    if (rows != n)
        raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(rows) +
                                    " rows; expected one per item of input (" + std::to_string(n) + ")");
}

}  // namespace

Run::Run(GeneratorArgs &a)
    : config(std::move(a.config)),
      model(std::move(a.model)),
      target_mask(std::move(a.target_mask)),
      input(std::move(a.input)),
      objectives(std::move(a.objectives)),
      objective_weights(std::move(a.objective_weights)),
      transforms(std::move(a.transforms)),
      preprocessing(std::move(a.preprocessing)),
      post_processing(std::move(a.post_processing)),
      optim(std::move(a.optim)),
      alpha_mask(std::move(a.alpha_mask)),
      alpha_slice(checks::alpha_selection(a.alpha_slice, checks::kChannelsLast)),
      channel_slice(checks::channel_selection(a.channel_slice, checks::kChannelsLast)),
      input_mask(std::move(a.input_mask)),
      type(std::move(a.type)),
      base_classes(std::move(a.base_classes)),
      base_class_ix(std::move(a.base_class_ix)),
      logger(std::move(a.logger)) {
    tf = own("tf");
}

nb::object Run::run() {
    set_up();
    // Everything from the conversions to the result runs on the configured
    // device; the scope is left however the run ends.
    return with_context(tf.attr("device")(s.device), [&](nb::handle) {
        convert();
        start_outputs();
        item_state();
        blur_schedule();
        make_steps();
        optimise();
        return finish_run();
    });
}

void Run::set_up() {
    // The call's mistakes and the run's settings are refused before the recorder
    // is made: it keeps the caller's target mask and reads each row's target
    // classes from it, and making it may open a remote job.
    checks::CallShapes shapes = checks::check_call(config, input, target_mask, checks::kChannelsLast);
    s = generator_base::read_settings(config, type);
    // The run logger receives the caller's own target mask and lists, not yet converted.
    GeneratorArgs given{
        config,        model,           target_mask,   input,      objectives,  objective_weights, transforms,
        preprocessing, post_processing, optim,         alpha_mask, alpha_slice, channel_slice,     input_mask,
        type,          base_classes,    base_class_ix, logger};
    logger = generator_base::bind_logger(own, given);
    numbers = s.reports_numbers();
    own("log")(nb::str("Using device {}").attr("format")(s.device));

    if (objective_weights.is_none())
        objective_weights = tf.attr("ones")(nb::len(objectives));
    else
        objective_weights = checks::named("objective_weights could not be converted to a tensor", [&] {
            return tf.attr("convert_to_tensor")(objective_weights, "dtype"_a = tf.attr("float32"));
        });

    input_mask = generator_base::fitting_input_mask(input_mask, input, shapes,
                                                    "an array of the shape of one input item, (1, H, W, C),");
}

void Run::convert() {
    nb::object float32 = tf.attr("float32");
    input = checks::named("input could not be converted to a tensor",
                          [&] { return tf.attr("convert_to_tensor")(input, "dtype"_a = float32); });
    checks::check_image_batch(input, checks::given_shape(input), checks::kChannelsLast);
    target_mask = checks::named("target_mask could not be converted to a tensor",
                                [&] { return tf.attr("convert_to_tensor")(target_mask, "dtype"_a = float32); });
    post_processing = own("compose")(post_processing);
    if (!alpha_mask.is_none())
        alpha_mask = checks::named("alpha_mask could not be converted to a tensor",
                                   [&] { return tf.attr("convert_to_tensor")(alpha_mask); });
    nb::setattr(model, "trainable", nb::bool_(false));
}

void Run::start_outputs() {
    nb::object start = tf.attr("stop_gradient")(tf.attr("identity")(input));
    orig_input = preprocessing(checks::selected(start, channel_slice, "channel_slice"));
    // The whole batch goes through the model as a graph, which frees what each
    // layer made as soon as it is used: called eagerly, a Keras model keeps every
    // layer's output of the whole batch until it returns.
    forward = tf.attr("function")(model, "autograph"_a = false);
    orig_logits = tf.attr("stop_gradient")(forward(orig_input));
    // A spatial output (segmentation map) is reduced to one score per class:
    // the maximum over every axis but the batch and the channel axis.
    if (length(orig_logits.attr("shape")) == 4)
        orig_logits = tf.attr("math").attr("reduce_max")(
            orig_logits, "axis"_a = generator_base::start_reduction_axes(length(input.attr("shape")), s.channel_ix));
    // One mask column and one class label per class score, when the scores
    // are one row per item.
    std::optional<checks::Shape> scores = checks::given_shape(orig_logits);
    std::optional<checks::Shape> mask = checks::given_shape(target_mask);
    if (scores && scores->size() == 2 && mask && mask->size() == 2)
        checks::check_classes(config, logger, (*mask)[1], (*scores)[1]);
    orig_probs = tf.attr("nn").attr("softmax")(orig_logits, "axis"_a = -1);
}

void Run::item_state() {
    // The alpha selection is tried on the batch once, so that one that cannot
    // select from it is named here rather than failing inside a step.
    nb::object alpha = checks::selected(input, alpha_slice, "alpha_slice");
    nb::object source = s.alpha_only ? alpha : input;
    for (nb::handle image : source)
        items.append(tf.attr("Variable")(tf.attr("expand_dims")(image, 0), "trainable"_a = true));
    Index n = length(items);
    if (n == 0) raise(PyExc_ValueError, "input holds no image; expected one image per row of target_mask");
    check_rows(target_mask, n, "target_mask");
    check_rows(orig_logits, n, "the model's output for input");

    learning_rates(n);
    transforms_a = own("add_alpha")(channel_slice, alpha_slice);
    transforms = own("compose")(transforms);
    best_state(source);
}

void Run::learning_rates(Index n) {
    if (s.find_lr) rate_probes = generator_base::make_probes(own, s, logger, n);
    lrs = nb::list(repeated(s.lr, nb::int_(n)));
    for (Index ix = 0; ix < n; ++ix) optimisers.append(optim("learning_rate"_a = s.lr));
}

// What the items keep starts from the starting inputs (with only alpha
// optimised, an item's colour channels joined to its alpha), logits and
// probabilities; step 1 replaces every row of them.
void Run::best_state(nb::handle source) {
    nb::object start = input;
    if (s.alpha_only) {
        // The colour channels are joined as given: the step preprocesses the
        // joined input, so joining preprocessed ones would apply it twice.
        nb::list parts;
        parts.append(getitem(input, channel_slice));
        parts.append(source);
        start = checks::named("config.vision_config.channel_ix does not join the colour and alpha channels",
                              [&] { return tf.attr("concat")(parts, "axis"_a = s.channel_ix); });
    }
    nb::object Variable = tf.attr("Variable");
    best.inputs = Variable(start, "trainable"_a = false);
    best.logits = Variable(orig_logits, "trainable"_a = false);
    best.probs = Variable(orig_probs, "trainable"_a = false);
    best.later = nb::list(repeated(nb::none(), nb::int_(2)));
}

void Run::blur_schedule() {
    if (!s.blur) return;
    all_ks = generator_base::blur_kernel_sizes(s.blur_bounds, own("np"));
    check_blur_fits();
}

// The gradient blur pads each item's gradient with zeros, so a kernel larger
// than the images still applies; but a tap further from the centre than the
// images' larger side never meets a pixel, and the blur builds the whole
// ks x ks Gaussian table first, several times over: an input_dim much larger
// than the images would take memory by the square of input_dim (gigabytes at
// kernels of some ten thousand taps) for taps that touch nothing. Such a
// kernel comes from an input_dim that does not give the images' size: refused
// before the first step.
void Run::check_blur_fits() const {
    nb::object largest = nb::int_(1);
    for (nb::handle ks : all_ks)
        if (compare_bool(ks, largest, Py_GT)) largest = nb::borrow(ks);
    Index kernel = to_ssize(largest);
    Index height = extent(input, 1), width = extent(input, 2);
    Index side = std::max(height, width);
    Index border = kernel / 2;
    if (kernel <= 1 || border < side) return;
    fail(PyExc_ValueError,
         "input_dim {!r} gives blur kernels of up to {} pixels, too large for the images of input, "
         "{} x {}: the kernel reaches {} pixels from its centre, beyond the images, which would "
         "need a side of at least {}; input_dim should give the images' height and width",
         s.blur_bounds.input_dim, kernel, height, width, border, border + 1);
}

void Run::make_steps() {
    StepPlan plan;
    plan.alpha_only = s.alpha_only;
    plan.model = model;
    plan.preprocessing = preprocessing;
    plan.transforms = transforms;
    plan.objectives = nb::tuple(objectives);
    plan.weights = tf.attr("reshape")(objective_weights, nb::make_tuple(-1, 1));
    plan.blur = own("blur");
    plan.alpha_mask = alpha_mask;
    plan.alpha_slice = alpha_slice;
    plan.channel_ix = s.channel_ix;
    plan.items = nb::tuple(items);
    plan.optimisers = nb::tuple(optimisers);
    plan.starts = orig_input;
    plan.colours = plan.alpha_only ? getitem(input, channel_slice) : nb::none();
    plan.start_logits = orig_logits;
    plan.target_mask = target_mask;
    plan.best = best;
    plan.clamp = s.clamp;
    plan.keep_always = s.always_update || s.keep_every_step;
    plan.blur_on = all_ks.is_valid();
    plan.grad_mask = input_mask;
    // Only the alpha channel is optimised: its gradient takes the mask's alpha part.
    if (!input_mask.is_none() && plan.alpha_only) plan.grad_mask = getitem(input_mask, alpha_slice);

    compiled = make_step(plan);
}

void Run::optimise() {
    nb::object range = import("builtins").attr("range");
    nb::object steps = own("tqdm")(range(1, s.max_steps + nb::int_(1)));
    nb::object np = own("np");
    nb::object one = nb::int_(1), six = nb::int_(6);
    // Step 1 and the later steps differ only in a boolean the graph reads, and
    // the blur kernel size and sigma are tensors: every step runs the same
    // trace. After the first step the traced graph is called directly, without
    // matching the arguments to a trace again; with every graph function run
    // eagerly there is no trace to call.
    nb::object constant = tf.attr("constant");
    nb::object int32 = tf.attr("int32"), float64 = tf.attr("float64");
    nb::object first = constant(true), later = constant(false);
    nb::object no_ks = constant(nb::int_(0), "dtype"_a = int32), no_sigma = constant(0.0, "dtype"_a = float64);
    bool traced = !truthy(tf.attr("config").attr("functions_run_eagerly")());
    nb::object step_graph;
    for (nb::handle i : steps) {
        nb::object ks = no_ks, sigma = no_sigma;
        if (all_ks.is_valid()) {
            nb::object size = getitem(all_ks, i - one);
            ks = constant(np.attr("int32")(size), "dtype"_a = int32);
            sigma = constant(np.attr("float64")(size / six), "dtype"_a = float64);
        }
        nb::object is_first = last_step.is_valid() ? later : first;
        if (traced && !step_graph.is_valid()) step_graph = compiled.attr("get_concrete_function")(is_first, ks, sigma);
        nb::object out = (traced ? step_graph : compiled)(is_first, ks, sigma);
        last_step = nb::borrow(i);
        std::vector<nb::object> parts = unpack(out, 4);
        if (s.find_lr) feed_probes(i, parts[0]);
        log_step(i, nb::make_tuple(parts[1], parts[2], parts[3]));
    }
}

void Run::feed_probes(nb::handle step, nb::handle losses) {
    nb::object i = step - nb::int_(1);
    Index n = length(items);
    for (Index ix = 0; ix < n; ++ix) {
        nb::object lr = rate_probes[size_t(ix)].attr("update")(i, getitem(lrs, ix), getitem(losses, ix));
        // The rate reaches the optimiser only when the probe changed it: an
        // assignment is an operation of its own on every step.
        bool changed = !lr.is(getitem(lrs, ix));
        setitem(lrs, nb::int_(ix), lr);
        if (changed) getitem(optimisers, ix).attr("learning_rate").attr("assign")(lr);
    }
}

}  // namespace lumvex::vision::keras_synthesis
