// lumvex.vision.generation: a run from the call's arguments to the first step: the run
// recorder, the converted inputs, the starting outputs, the per-item state and the
// blur schedule.
#include "run.hpp"

#include "../shared/generator_base.hpp"

namespace lumvex::generation {

namespace generator_base = lumvex::vision::generator_base;
namespace checks = lumvex::vision::generator_checks;

nb::list listed(const std::vector<nb::object> &items) {
    nb::list out;
    for (const nb::object &item : items) out.append(item);
    return out;
}

Run::Run(const Call &c)
    : config(nb::borrow(c["config"])), model(nb::borrow(c["model"])), target_mask(nb::borrow(c["target_mask"])),
      input(nb::borrow(c["input"])), objectives(nb::borrow(c["objectives"])),
      objective_weights(nb::borrow(c["objective_weights"])), transforms(nb::borrow(c["transforms"])),
      preprocessing(nb::borrow(c["preprocessing"])), post_processing(nb::borrow(c["post_processing"])),
      optim(nb::borrow(c["optim"])), alpha_mask(nb::borrow(c["alpha_mask"])),
      alpha_slice(checks::alpha_selection(c["alpha_slice"], checks::kChannelsFirst)),
      channel_slice(checks::channel_selection(c["channel_slice"], checks::kChannelsFirst)),
      input_mask(nb::borrow(c["input_mask"])), type(nb::borrow(c["type"])),
      base_classes(nb::borrow(c["base_classes"])), base_class_ix(nb::borrow(c["base_class_ix"])),
      logger(nb::borrow(c["logger"])) {
    torch = own("torch");
    cat = torch.attr("cat");
    stack = torch.attr("stack");
    softmax = torch.attr("softmax");
    minimum = torch.attr("minimum");
    tensor_type = torch.attr("Tensor");
    grad_of = torch.attr("autograd").attr("grad");
    prototype = equals_text(type, "prototype");
    probing_type = prototype || equals_text(type, "baseline");
}

nb::object Run::run() {
    set_up();
    start_outputs();
    item_state();
    blur_schedule();
    optimise();
    return finish_run();
}

void Run::set_up() {
    // The call's mistakes are refused before the recorder is made: it keeps the
    // caller's target mask and reads each row's target classes from it.
    shapes = checks::check_call(config, input, target_mask, checks::kChannelsFirst);
    bind_logger();
    device = user_field("device");
    own("log")(nb::str("Using device {}").attr("format")(device));

    set_weights();
    set_input_mask();
    input = converted(input, "input", "a batch of images of shape (N, C, H, W)").attr("to")(device);
    target_mask = converted(target_mask, "target_mask", "a 2-D array, one row per image of input").attr("to")(device);
    check_batches();
    post_processing = own("compose")(post_processing);
    set_alpha_mask();
    model.attr("to")(device);
    model.attr("eval")();
}

// The recorder sees the caller's own values: the mask not yet converted, the lists not composed.
void Run::bind_logger() {
    if (logger.is_none())
        logger = own("Logger")(config, target_mask, objectives, transforms, base_classes, base_class_ix, type);
    else
        logger.attr("update")(config, target_mask, objectives, transforms, base_classes, base_class_ix, type);
}

void Run::set_weights() {
    // Collected once: a list that an objective changes while the run goes on cannot
    // change how many losses a step makes.
    for (nb::handle objective : objectives) objective_list.push_back(nb::borrow(objective));
    if (objective_weights.is_none())
        objective_weights = torch.attr("ones")(objective_list.size()).attr("to")(device);
    else
        objective_weights =
            converted(objective_weights, "objective_weights",
                      "a sequence of numbers, one weight per objective, or None for all ones")
                .attr("to")(device);
    check_weights();
    weight_column = objective_weights.attr("reshape")(-1, 1);
}

namespace {

// What a tensor parameter of the call must be when it is not None.
[[noreturn]] void not_a_tensor(const char *name, const char *form, nb::handle given) {
    raise(PyExc_TypeError,
          std::string(name) + " must be " + form + " or None; got " + lumvex::native::type_name(given));
}

// The optimisers take a learning rate as a float: an integer past a double's
// range would fail inside the first step, in the optimiser's own words.
void check_rate(nb::handle lr, const char *name) {
    if (!PyLong_Check(lr.ptr()) || PyLong_AsDouble(lr.ptr()) != -1.0 || !PyErr_Occurred()) return;
    nb::python_error overflow;
    nb::object error = nb::handle(PyExc_OverflowError)(
        nb::str("config.vision_config.{} {} is too large for a learning rate").attr("format")(name, lr));
    raise_from(error, overflow);
}

}  // namespace

void Run::set_input_mask() {
    if (input_mask.is_none()) return;
    const char *form = "a torch.Tensor of the shape of one input item, (1, C, H, W),";
    nb::object mask_shape = getattr_or_none(input_mask, nb::str("shape"));
    if (mask_shape.is_none()) not_a_tensor("input_mask", form, input_mask);
    // One item with its batch axis: the caller's batch as read before the
    // conversion, whatever kind of array or sequence it is.
    nb::object item_shape;
    if (shapes.input) {
        checks::Shape item = *shapes.input;
        item[0] = 1;
        item_shape = checks::shape_tuple(item);
    } else {
        item_shape = input[nb::slice(nb::none(), nb::int_(1), nb::none())].attr("shape");
    }
    if (compare_bool(mask_shape, item_shape, Py_EQ)) {
        if (getattr_or_none(input_mask, nb::str("to")).is_none()) not_a_tensor("input_mask", form, input_mask);
        input_mask = input_mask.attr("to")(device);
        return;
    }
    // A mask of another shape cannot be applied to an item's gradient; the run goes on
    // unmasked, but the caller is told.
    nb::object message = nb::str("input_mask of shape {} does not match the shape of one input item {}; "
                                  "the gradient is not masked")
                             .attr("format")(plain_tuple(mask_shape), plain_tuple(item_shape));
    attr("lumvex.common_utils.console", "print_warning")(message);
    input_mask = nb::none();
}

void Run::set_alpha_mask() {
    if (alpha_mask.is_none()) return;
    if (getattr_or_none(alpha_mask, nb::str("to")).is_none())
        not_a_tensor("alpha_mask", "a torch.Tensor (handed to the objectives)", alpha_mask);
    alpha_mask = alpha_mask.attr("to")(device);
}

void Run::start_outputs() {
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        orig_input = checks::selected(input.attr("clone")().attr("detach")(), channel_slice, "channel_slice");
        orig_logits = model(preprocessing(orig_input));
    });
    check_slices();
    check_logits(orig_logits, extent(input, 0), "the input batch");
    if (axes(orig_logits) == 4) {
        // A spatial output (segmentation map) is reduced to one score per class: the
        // maximum over every axis but the batch and the channel axis of the input.
        nb::list reduced;
        Py_ssize_t n_axes = axes(input);
        for (Py_ssize_t a = 1; a < n_axes; ++a) {
            nb::int_ axis(a);
            if (compare_bool(axis, vision_field("channel_ix"), Py_NE)) reduced.append(axis);
        }
        orig_logits = orig_logits.attr("amax")("dim"_a = reduced);
    }
    check_classes();
    orig_probs = softmax(orig_logits, "dim"_a = -1);
}

void Run::item_state() {
    // The alpha selection is tried on the batch once, so that one that cannot
    // select from it is named here rather than failing inside a step.
    nb::object alpha = checks::selected(input, alpha_slice, "alpha_slice");
    nb::object source = truthy(vision_field("alpha_only")) ? alpha : input;
    // The optimised items are the run's own copy: the caller's array or tensor may share
    // memory with the converted batch, and the optimisers write into their tensors.
    nb::object Parameter = torch.attr("nn").attr("Parameter");
    for (nb::handle x : source) all_inputs.push_back(Parameter(copy(x.attr("unsqueeze")(0))));
    n = all_inputs.size();
    if ((Py_ssize_t)n != extent(input, 0))
        fail(PyExc_ValueError, "alpha_slice must keep every item of input (select along the channel axis): it kept "
                               "{} of {} items", n, extent(input, 0));

    const char *lr_name = probing_type ? "lr" : "isolation_lr";
    nb::object lr = vision_field(lr_name);
    find_lr = probing_type && compare_bool(vision_field("find_lr_steps"), nb::int_(0), Py_GT);
    if (find_lr) {
        lr_name = "min_lr";
        lr = vision_field(lr_name);
    }
    check_rate(lr, lr_name);
    if (find_lr) make_probes();
    rates.assign(n, lr);
    for (const nb::object &x : all_inputs) {
        nb::list params;
        params.append(x);
        optimisers.push_back(optim(params, "lr"_a = lr));
        item_lists.push_back(nb::make_tuple(x));
    }

    transforms_a = own("add_alpha")(channel_slice, alpha_slice);
    transforms = own("compose")(transforms);

    all_inputs_a.assign(n, nb::none());
    for (size_t ix = 0; ix < n; ++ix) all_probs.push_back(getitem(orig_probs, (Py_ssize_t)ix).attr("unsqueeze")(0));
    for (size_t ix = 0; ix < n; ++ix) all_logits.push_back(getitem(orig_logits, (Py_ssize_t)ix).attr("unsqueeze")(0));
    all_losses.assign(n, nb::none());
    all_transformed_inputs.assign(n, nb::none());

    target_rows.resize(n);
    orig_logit_rows.resize(n);
    orig_colour_rows.resize(n);
    best_target_prob.assign(n, std::nullopt);
    // From here on the run works on its own copies of the items.
    input = nb::none();
}

// One learning-rate probe per item, named after the item's target row.
void Run::make_probes() {
    nb::object LRFinder = own("LRFinder");
    nb::object labels = logger.attr("target_class_labels");
    for (size_t ix = 0; ix < n; ++ix)
        rate_probes.push_back(LRFinder(vision_field("min_lr"), vision_field("max_lr"), vision_field("find_lr_windows"),
                                       vision_field("find_lr_steps"), vision_field("stop_lr_early"),
                                       vision_field("mode"), getitem(labels, (Py_ssize_t)ix)));
}

void Run::blur_schedule() {
    if (!truthy(vision_field("use_blur")) || !probing_type) return;
    all_ks = generator_base::blur_kernel_sizes(vision(), own("np"));
    check_blur_fits();
}

}  // namespace lumvex::generation
