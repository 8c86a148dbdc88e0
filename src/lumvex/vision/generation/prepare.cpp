// lumvex.vision.generation: PyTorch's part of a run's set-up, up to the first step:
// the objective weights, the input mask, the converted inputs, the starting
// outputs, the items' optimised values and optimisers, and what the items keep
// from the start.
#include "../shared/model_precision.hpp"
#include "../shared/torch_device.hpp"
#include "generation.hpp"

#include <utility>

namespace lumvex::vision::generation {

nb::object generator(GeneratorArgs &a) { return TorchRun(std::move(a)).run(); }

TorchRun::TorchRun(GeneratorArgs &&args) : Base(generation::own, base::kChannelsFirst, std::move(args)) {
    torch = own("torch");
    cat = torch.attr("cat");
    stack = torch.attr("stack");
    softmax = torch.attr("softmax");
    minimum = torch.attr("minimum");
    tensor_type = torch.attr("Tensor");
    grad_of = torch.attr("autograd").attr("grad");
}

// Inference mode makes every tensor made under it one that autograd cannot
// record, and no block inside can switch recording back on: the steps, which
// take the gradient of each item's loss, would fail in torch's words about
// tensors that do not require grad. A call under torch.no_grad() is no such
// case: the steps switch gradients on for themselves.
void TorchRun::check_context() const {
    if (!truthy(torch.attr("is_inference_mode_enabled")())) return;
    raise(PyExc_RuntimeError,
          "generator cannot run under torch.inference_mode(): its steps take the gradient of each item's loss, "
          "which inference mode does not record; call generator outside the inference_mode block "
          "(torch.no_grad() around the call is fine: the steps switch gradients on for themselves)");
}

// The device every tensor and the model are moved to, refused by name (as the
// saliency routine refuses its config.device) before the device line.
void TorchRun::check_device(nb::handle device) const {
    torch_device::checked_device(torch, device, "config.user_config.device");
}

// Right after the run recorder is bound and the device reported.
void TorchRun::set_up() {
    set_weights();
    set_input_mask();
}

void TorchRun::convert() {
    a.input = converted(a.input, "input", "a batch of images of shape (N, C, H, W)").attr("to")(device);
    a.target_mask =
        converted(a.target_mask, "target_mask", "a 2-D array, one row per image of input").attr("to")(device);
    check_batches();
    a.post_processing = own("compose")(a.post_processing);
    set_alpha_mask();
    a.model.attr("to")(device);
    a.model.attr("eval")();
}

void TorchRun::set_weights() {
    if (a.objective_weights.is_none())
        a.objective_weights = torch.attr("ones")(objective_list.size()).attr("to")(device);
    else
        a.objective_weights = converted(a.objective_weights, "objective_weights",
                                        "a sequence of numbers, one weight per objective, or None for all ones")
                                  .attr("to")(device);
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

void TorchRun::set_input_mask() {
    const char *form = "a torch.Tensor of the shape of one input item, (1, C, H, W),";
    a.input_mask = base::fitting_input_mask(a.input_mask, a.input, shapes, form);
    if (a.input_mask.is_none()) return;
    if (getattr_or_none(a.input_mask, nb::str("to")).is_none()) not_a_tensor("input_mask", form, a.input_mask);
    a.input_mask = a.input_mask.attr("to")(device);
}

void TorchRun::set_alpha_mask() {
    if (a.alpha_mask.is_none()) return;
    if (getattr_or_none(a.alpha_mask, nb::str("to")).is_none())
        not_a_tensor("alpha_mask", "a torch.Tensor (handed to the objectives)", a.alpha_mask);
    a.alpha_mask = a.alpha_mask.attr("to")(device);
}

void TorchRun::start_outputs() {
    with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
        orig_input = base::selected(a.input.attr("clone")().attr("detach")(), a.channel_slice, "channel_slice");
        orig_logits = model_precision::call_model(a.model, a.preprocessing(orig_input),
                                                  "the generator converts input to torch's default float type");
    });
    check_slices();
    check_logits(orig_logits, extent(a.input, 0), "the input batch");
    // A spatial output (segmentation map) is reduced to one score per class: the
    // maximum over every axis but the batch and the channel axis of the input.
    if (axes(orig_logits) == 4)
        orig_logits =
            orig_logits.attr("amax")("dim"_a = base::start_reduction_axes(axes(a.input), config.channel_ix()));
    if (axes(orig_logits) == 2) base::check_class_columns(extent(a.target_mask, 1), extent(orig_logits, 1));
    orig_probs = softmax(orig_logits, "dim"_a = -1);
    check_class_labels(orig_logits);
}

// Each item of the batch (or its alpha channels), with a batch axis of one, as
// a Parameter of its own. The optimised items are the run's own copy: the
// caller's array or tensor may share memory with the converted batch, and the
// optimisers write into their tensors.
std::vector<nb::object> TorchRun::optimised_values(bool alpha_only) {
    // The alpha selection is tried on the batch once, so that one that cannot
    // select from it is named here rather than failing inside a step.
    nb::object alpha = base::selected(a.input, a.alpha_slice, "alpha_slice");
    alpha_items = alpha_only;
    nb::object source = alpha_only ? alpha : a.input;
    nb::object Parameter = torch.attr("nn").attr("Parameter");
    std::vector<nb::object> values;
    for (nb::handle x : source) values.push_back(Parameter(copy(x.attr("unsqueeze")(0))));
    if (static_cast<Index>(values.size()) != extent(a.input, 0))
        fail(PyExc_ValueError,
             "alpha_slice must keep every item of input (select along the channel axis): it kept "
             "{} of {} items",
             values.size(), extent(a.input, 0));
    return values;
}

// `optim([item], lr=rate)`: one optimiser per item, over that item alone.
nb::object TorchRun::make_optimiser(TorchItem &it) {
    check_rate(it.rate, rate_field);
    it.params = nb::make_tuple(it.input);
    nb::list params;
    params.append(it.input);
    return a.optim(params, "lr"_a = it.rate);
}

void TorchRun::best_state() {
    for (Index ix = 0; ix < count(); ++ix) item(ix).best_probs = getitem(orig_probs, ix).attr("unsqueeze")(0);
    for (Index ix = 0; ix < count(); ++ix) item(ix).best_logits = getitem(orig_logits, ix).attr("unsqueeze")(0);
    for (TorchItem &it : items) it.best_input = it.best_transformed = it.losses = nb::none();
    step_axes = base::step_reduction_axes(layout);
    // From here on the run works on its own copies of the items.
    a.input = nb::none();
}

}  // namespace lumvex::vision::generation
