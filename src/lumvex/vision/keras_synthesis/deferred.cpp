// lumvex.vision.keras_synthesis: what a step leaves for later. What the items
// keep is held as the step that kept it gave it (a graph's stacks, or an item
// step's own tensors) and cut into rows where a row is read (ItemRows). The
// gradients a compiled or prefixed step leaves, one LeftGradient per item, are
// applied by the next step before anything reads the items' variables: by the
// next step graph, by the apply graph, or here, item after item (settle), the
// last step's at the final report and, when a run raises, those of its
// completed item steps before the error leaves it (settle_after).
#include "keras_synthesis.hpp"

namespace lumvex::vision::keras_synthesis {

// ---------------------------------------------------------------- ItemRows

void ItemRows::reset(Index n) {
    stack_ = nb::object();
    rows_.assign(static_cast<size_t>(n), nb::object());
    rows_current_ = true;
}

void ItemRows::set_stack(nb::object stack) {
    stack_ = std::move(stack);
    rows_current_ = false;
}

void ItemRows::set_list(nb::handle values) {
    for (Index ix = 0; ix < count(); ++ix) rows_[static_cast<size_t>(ix)] = getitem(values, ix);
    stack_ = nb::object();
    rows_current_ = true;
}

void ItemRows::cut() {
    if (rows_current_) return;
    nb::object rows = own("tf").attr("unstack")(stack_, "num"_a = count());
    for (Index ix = 0; ix < count(); ++ix) rows_[static_cast<size_t>(ix)] = getitem(rows, ix);
    rows_current_ = true;
}

void ItemRows::set(Index ix, nb::object value) {
    cut();
    rows_[static_cast<size_t>(ix)] = std::move(value);
    stack_ = nb::object();
}

const nb::object &ItemRows::row(Index ix) {
    cut();
    return rows_[static_cast<size_t>(ix)];
}

bool ItemRows::all_set() {
    if (stack_.is_valid()) return true;
    for (const nb::object &value : rows_)
        if (!value.is_valid()) return false;
    return true;
}

nb::object ItemRows::stack(nb::handle tf) {
    return stack(tf, [](Index) -> nb::object { raise(PyExc_RuntimeError, "an item has kept no value yet"); });
}

nb::object ItemRows::joined(nb::handle tf, int axis) {
    if (axis == 0 && stack_.is_valid()) {
        // (n, 1, ...) to (n, ...): the rows joined along the batch axis.
        nb::object shape = tf.attr("shape")(stack_);
        nb::object tail = getitem(shape, nb::slice(nb::int_(2), nb::none(), nb::none()));
        nb::list head;
        head.append(nb::int_(-1));
        return tf.attr("reshape")(stack_, tf.attr("concat")(list_of({tf.attr("constant")(head), tail}), "axis"_a = 0));
    }
    cut();
    return tf.attr("concat")(list_of(rows_), "axis"_a = axis);
}

// ---------------------------------------------------------------- what the items keep

// The kept inputs as a graph takes them: before an item has kept one, its
// input as `structure` makes it.
nb::object KerasRun::kept_inputs_stack(const Structure &structure) {
    return kept.inputs.stack(tf, [&](Index ix) { return item_input(ix, structure); });
}

// ---------------------------------------------------------------- the gradients left

// An item's variable, for the host to read: what the item's step left is
// applied first. The other items' wait, as nothing of theirs is read.
const nb::object &KerasRun::variable(Index ix) {
    settle_item(ix);
    return item(ix).input;
}

bool KerasRun::anything_left() const {
    for (const LeftGradient &g : left)
        if (g.any()) return true;
    return false;
}

bool KerasRun::every_item_left() const {
    for (const LeftGradient &g : left)
        if (!g.grad.is_valid()) return false;
    return !left.empty();
}

void KerasRun::nothing_left() { left.assign(static_cast<size_t>(count()), LeftGradient()); }

// What every item's step left, as a graph applies it: the gradients stacked,
// with their masks in a run with an input mask, their kernel sizes (0: none) in
// a run with the blur schedule and the items' learning rates when the run
// probes. Where nothing is left (before the first step that leaves any),
// zeros stand for it; the graph that takes them is told not to apply them.
ApplyIn KerasRun::left_args() {
    nb::object stack = tf.attr("stack");
    bool masked = !a.input_mask.is_none();
    nb::list grads, masks, sizes;
    for (const LeftGradient &g : left) {
        bool given = g.grad.is_valid();
        grads.append(given ? g.grad : tf.attr("zeros")(grad_shape));
        if (masked) masks.append(given && !g.mask.is_none() ? g.mask : tf.attr("ones")(grad_shape));
        sizes.append(given && g.ks.is_valid() ? g.ks : nb::object(nb::int_(0)));
    }
    ApplyIn args;
    args.grads = stack(grads);
    args.masks = masked ? stack(masks) : nb::none();
    args.ks = all_ks.is_valid() ? tf.attr("constant")(sizes, "dtype"_a = tf.attr("int32")) : nb::none();
    args.rates = find_lr ? tf.attr("constant")(joined(&KerasItem::rate), "dtype"_a = tf.attr("float32")) : nb::none();
    return args;
}

// What item ix's step left, applied now; the item's record is emptied first,
// so nothing is applied twice, whatever fails.
void KerasRun::settle_item(Index ix) {
    if (left.empty()) return;
    LeftGradient g = std::move(left[static_cast<size_t>(ix)]);
    left[static_cast<size_t>(ix)] = LeftGradient();
    KerasItem &it = item(ix);
    if (g.grad.is_valid()) apply_gradient(tf, it.optimiser, it.input, g.grad, g.mask, g.ks);
    if (g.rate) it.optimiser.attr("learning_rate").attr("assign")(it.rate);
}

// What the steps left, applied now: by the apply graph when `compiled` and
// every item left a gradient, else item after item.
void KerasRun::settle(bool compiled) {
    if (!anything_left()) return;
    if (compiled && every_item_left()) {
        if (!apply_graph.graph.is_valid()) make_apply_graph();
        call_graph(apply_graph, left_args().values(), true);
        return;
    }
    for (Index ix = 0; ix < count(); ++ix) settle_item(ix);
}

// A run that raises leaves its items as its completed operations left them:
// what their steps left is applied before the error goes on. An error of the
// application is raised in the first one's place, with it as its context.
void KerasRun::settle_after(const nb::python_error &error) {
    if (!anything_left()) return;
    while_handling(error, [&] {
        settle(false);
        return nb::none();
    });
}

}  // namespace lumvex::vision::keras_synthesis
