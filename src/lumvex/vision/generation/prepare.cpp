// lumvex.vision.generation: a run from the call's arguments to the first step: the
// run's settings, the run recorder, the converted inputs, the starting outputs, the
// per-item state and the blur schedule.
#include "generation.hpp"

#include "../shared/generator_setup.hpp"

#include <utility>

namespace lumvex::vision::generation {

namespace checks = lumvex::vision::generator_checks;

nb::object generator(GeneratorArgs &a) { return Run(std::move(a)).run(); }

Run::Run(GeneratorArgs &&args) : a(std::move(args)) {
    a.alpha_slice = checks::alpha_selection(a.alpha_slice, checks::kChannelsFirst);
    a.channel_slice = checks::channel_selection(a.channel_slice, checks::kChannelsFirst);
    torch = own("torch");
    cat = torch.attr("cat");
    stack = torch.attr("stack");
    softmax = torch.attr("softmax");
    minimum = torch.attr("minimum");
    tensor_type = torch.attr("Tensor");
    grad_of = torch.attr("autograd").attr("grad");
}

nb::object Run::run() {
    set_up();
    start_outputs();
    item_state();
    blur_schedule();
    optimise();
    return finish_run();
}

nb::list Run::joined(nb::object Item::*member) const {
    nb::list out;
    for (const Item &it : items) out.append(it.*member);
    return out;
}

void Run::set_up() {
    // The call's mistakes and the run's settings are refused before the recorder
    // is made: it keeps the caller's target mask and reads each row's target
    // classes from it, and making it may open a remote job.
    shapes = checks::check_call(a.config, a.input, a.target_mask, checks::kChannelsFirst);
    s = generator_base::read_settings(a.config, a.type);
    a.logger = generator_base::bind_logger(own, a);
    numbers = s.reports_numbers();
    own("log")(nb::str("Using device {}").attr("format")(s.device));

    set_weights();
    set_input_mask();
    a.input = converted(a.input, "input", "a batch of images of shape (N, C, H, W)").attr("to")(s.device);
    a.target_mask =
        converted(a.target_mask, "target_mask", "a 2-D array, one row per image of input").attr("to")(s.device);
    check_batches();
    a.post_processing = own("compose")(a.post_processing);
    set_alpha_mask();
    a.model.attr("to")(s.device);
    a.model.attr("eval")();
}

void Run::set_weights() {
    // Collected once: a list that an objective changes while the run goes on cannot
    // change how many losses a step makes.
    for (nb::handle objective : a.objectives) objective_list.push_back(nb::borrow(objective));
    if (a.objective_weights.is_none())
        a.objective_weights = torch.attr("ones")(objective_list.size()).attr("to")(s.device);
    else
        a.objective_weights = converted(a.objective_weights, "objective_weights",
                                        "a sequence of numbers, one weight per objective, or None for all ones")
                                  .attr("to")(s.device);
    check_weights();
    weight_column = a.objective_weights.attr("reshape")(-1, 1);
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
    const char *form = "a torch.Tensor of the shape of one input item, (1, C, H, W),";
    a.input_mask = generator_base::fitting_input_mask(a.input_mask, a.input, shapes, form);
    if (a.input_mask.is_none()) return;
    if (getattr_or_none(a.input_mask, nb::str("to")).is_none()) not_a_tensor("input_mask", form, a.input_mask);
    a.input_mask = a.input_mask.attr("to")(s.device);
}

void Run::set_alpha_mask() {
    if (a.alpha_mask.is_none()) return;
    if (getattr_or_none(a.alpha_mask, nb::str("to")).is_none())
        not_a_tensor("alpha_mask", "a torch.Tensor (handed to the objectives)", a.alpha_mask);
    a.alpha_mask = a.alpha_mask.attr("to")(s.device);
}

void Run::start_outputs() {
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        orig_input = checks::selected(a.input.attr("clone")().attr("detach")(), a.channel_slice, "channel_slice");
        orig_logits = a.model(a.preprocessing(orig_input));
    });
    check_slices();
    check_logits(orig_logits, extent(a.input, 0), "the input batch");
    // A spatial output (segmentation map) is reduced to one score per class: the
    // maximum over every axis but the batch and the channel axis of the input.
    if (axes(orig_logits) == 4)
        orig_logits =
            orig_logits.attr("amax")("dim"_a = generator_base::start_reduction_axes(axes(a.input), s.channel_ix));
    check_classes();
    orig_probs = softmax(orig_logits, "dim"_a = -1);
}

void Run::item_state() {
    // The alpha selection is tried on the batch once, so that one that cannot
    // select from it is named here rather than failing inside a step.
    nb::object alpha = checks::selected(a.input, a.alpha_slice, "alpha_slice");
    nb::object source = s.alpha_only ? alpha : a.input;
    // The optimised items are the run's own copy: the caller's array or tensor may share
    // memory with the converted batch, and the optimisers write into their tensors.
    nb::object Parameter = torch.attr("nn").attr("Parameter");
    for (nb::handle x : source) {
        Item it;
        it.input = Parameter(copy(x.attr("unsqueeze")(0)));
        items.push_back(std::move(it));
    }
    const Index n = count();
    if (n != extent(a.input, 0))
        fail(PyExc_ValueError,
             "alpha_slice must keep every item of input (select along the channel axis): it kept "
             "{} of {} items",
             n, extent(a.input, 0));

    check_rate(s.lr, s.lr_field);
    if (s.find_lr) {
        std::vector<nb::object> probes = generator_base::make_probes(own, s, a.logger, n);
        for (Index ix = 0; ix < n; ++ix) item(ix).probe = std::move(probes[static_cast<size_t>(ix)]);
    }
    for (Item &it : items) {
        it.rate = s.lr;
        nb::list params;
        params.append(it.input);
        it.optimiser = a.optim(params, "lr"_a = s.lr);
        it.params = nb::make_tuple(it.input);
    }

    transforms_a = own("add_alpha")(a.channel_slice, a.alpha_slice);
    a.transforms = own("compose")(a.transforms);

    for (Index ix = 0; ix < n; ++ix) item(ix).best_probs = getitem(orig_probs, ix).attr("unsqueeze")(0);
    for (Index ix = 0; ix < n; ++ix) item(ix).best_logits = getitem(orig_logits, ix).attr("unsqueeze")(0);
    for (Item &it : items) it.best_input = it.best_transformed = it.losses = nb::none();
    step_axes = generator_base::step_reduction_axes(checks::kChannelsFirst);
    // From here on the run works on its own copies of the items.
    a.input = nb::none();
}

void Run::blur_schedule() {
    if (!s.blur) return;
    all_ks = generator_base::blur_kernel_sizes(s.blur_bounds, own("np"));
    check_blur_fits();
}

}  // namespace lumvex::vision::generation
