// lumvex.vision.keras_synthesis: what a step leaves for later. What the items
// keep is held as the step that kept it gave it (a graph's stacks, or an item
// step's own tensors) and cut into rows where a row is read (ItemRows). The
// gradients a compiled or prefixed step leaves, one LeftGradient per item, are
// applied by the next step before anything reads the items' variables: by the
// next step graph, by the apply graph, or here, item after item (settle), the
// last step's at the final report and, when a run raises, those of its
// completed item steps before the error leaves it (settle_after).
#include "keras_synthesis.hpp"

#include <utility>

namespace lumvex::vision::keras_synthesis {

// ---------------------------------------------------------------- ItemRows

void ItemRows::reset(Index n) {
    rows_.assign(static_cast<size_t>(n), nb::object());
    from_.assign(static_cast<size_t>(n), nb::object());
}

void ItemRows::set_stack(nb::handle stack) {
    for (Index ix = 0; ix < count(); ++ix) set_from(ix, stack);
}

void ItemRows::set(Index ix, nb::object value) {
    rows_[static_cast<size_t>(ix)] = std::move(value);
    from_[static_cast<size_t>(ix)] = nb::object();
}

void ItemRows::set_from(Index ix, nb::handle stack) {
    rows_[static_cast<size_t>(ix)] = nb::object();
    from_[static_cast<size_t>(ix)] = nb::borrow(stack);
}

// Every row that `stack` holds and that is not cut yet, cut from it at once.
void ItemRows::cut(const nb::object &stack) {
    nb::object rows = own("tf").attr("unstack")(stack, "num"_a = count());
    for (Index ix = 0; ix < count(); ++ix)
        if (from_[static_cast<size_t>(ix)].is(stack) && !rows_[static_cast<size_t>(ix)].is_valid())
            rows_[static_cast<size_t>(ix)] = getitem(rows, ix);
}

const nb::object &ItemRows::row(Index ix) {
    if (!rows_[static_cast<size_t>(ix)].is_valid()) {
        nb::object from = from_[static_cast<size_t>(ix)];  // cut() reads the list it is in
        if (from.is_valid()) cut(from);
    }
    return rows_[static_cast<size_t>(ix)];
}

const nb::object &ItemRows::set_row(Index ix) {
    const nb::object &value = row(ix);
    if (!value.is_valid()) base::refuse_unkept(ix);
    return value;
}

bool ItemRows::all_set() const {
    for (Index ix = 0; ix < count(); ++ix)
        if (!rows_[static_cast<size_t>(ix)].is_valid() && !from_[static_cast<size_t>(ix)].is_valid()) return false;
    return true;
}

nb::object ItemRows::whole() const {
    if (from_.empty() || !from_[0].is_valid()) return nb::object();
    for (const nb::object &from : from_)
        if (!from.is(from_[0])) return nb::object();
    return from_[0];
}

nb::object ItemRows::stack(nb::handle tf) {
    return stack(tf, [](Index) -> nb::object { raise(PyExc_RuntimeError, "an item has kept no value yet"); });
}

nb::object ItemRows::joined(nb::handle tf, int axis) {
    nb::object given = whole();
    if (axis == 0 && given.is_valid()) return joined_stack(tf, given);
    nb::list rows;
    for (Index ix = 0; ix < count(); ++ix) rows.append(set_row(ix));
    return tf.attr("concat")(rows, "axis"_a = axis);
}

// A stack of every row is taken to the host whole and its rows joined there:
// (n, 1, ...) to (n, ...) along the first axis, (n, a, b) to (a, n * b) along
// the last.
nb::object ItemRows::host_joined(nb::handle tf, int axis) {
    nb::object given = whole();
    if (!given.is_valid()) return host(joined(tf, axis));
    nb::object values = host(given);
    nb::object shape = values.attr("shape");
    if (axis == 0) {
        nb::list lengths;
        lengths.append(nb::int_(-1));
        for (Index k = 2; k < length(shape); ++k) lengths.append(getitem(shape, k));
        return values.attr("reshape")(nb::tuple(lengths));
    }
    if (length(shape) != 3) return host(joined(tf, axis));
    return own("np").attr("transpose")(values, nb::make_tuple(1, 0, 2)).attr("reshape")(getitem(shape, 1), -1);
}

// ---------------------------------------------------------------- what the items keep

// What the items keep, as a graph takes it: before an item has kept an input,
// its input as `structure` makes it.
KeptStacks KerasRun::kept_stacks(const Structure &structure) {
    KeptStacks stacks;
    stacks.inputs = kept.inputs.stack(tf, [&](Index ix) { return item_input(ix, structure); });
    stacks.logits = kept.logits.stack(tf);
    stacks.probs = kept.probs.stack(tf);
    return stacks;
}

// What a graph gave of what the items keep.
void KerasRun::take_kept(const KeptStacks &stacks) {
    kept.inputs.set_stack(stacks.inputs);
    kept.logits.set_stack(stacks.logits);
    kept.probs.set_stack(stacks.probs);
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
        if (!g.grad) return false;
    return !left.empty();
}

void KerasRun::nothing_left() {
    left.assign(static_cast<size_t>(count()), LeftGradient());
    left_grads.reset(count());
}

// What every item's step left, as a graph applies it: the gradients stacked
// (as a step graph gave them, when it did), with their masks in a run with an
// input mask, their kernel sizes (0: none) in a run with the blur schedule and
// the items' learning rates when the run probes. Where nothing is left (before
// the first step that leaves any), zeros stand for it; the graph that takes
// them is told not to apply them.
ApplyIn KerasRun::left_args() {
    bool masked = !a.input_mask.is_none();
    nb::list masks, sizes;
    for (const LeftGradient &g : left) {
        if (masked) masks.append(g.grad && !g.mask.is_none() ? g.mask : tf.attr("ones")(grad_shape));
        sizes.append(g.grad && g.ks.is_valid() ? g.ks : nb::object(nb::int_(0)));
    }
    ApplyIn args;
    args.grads = left_grads.stack(tf, [&](Index) { return tf.attr("zeros")(grad_shape); });
    args.masks = masked ? tf.attr("stack")(masks) : nb::none();
    args.ks = all_ks.is_valid() ? tf.attr("constant")(sizes, "dtype"_a = tf.attr("int32")) : nb::none();
    args.rates = find_lr ? tf.attr("constant")(joined(&KerasItem::rate), "dtype"_a = tf.attr("float32")) : nb::none();
    return args;
}

// What item ix's step left, applied now; the item's record is emptied first,
// so nothing is applied twice, whatever fails.
void KerasRun::settle_item(Index ix) {
    if (left.empty() || !left[static_cast<size_t>(ix)].any()) return;
    LeftGradient g = std::move(left[static_cast<size_t>(ix)]);
    left[static_cast<size_t>(ix)] = LeftGradient();
    nb::object grad = g.grad ? left_grads.row(ix) : nb::object();
    if (g.grad) left_grads.set(ix, nb::object());
    KerasItem &it = item(ix);
    if (grad.is_valid()) apply_gradient(tf, it.optimiser, it.input, grad, g.mask, g.ks);
    if (g.rate) it.optimiser.attr("learning_rate").attr("assign")(it.rate);
}

// What the steps left, applied now: by the apply graph when `compiled` and
// every item left a gradient, else item after item.
void KerasRun::settle(bool compiled) {
    if (!anything_left()) return;
    if (compiled && every_item_left()) {
        if (!apply_graph.graph.is_valid()) make_apply_graph();
        call_graph(apply_graph, left_args().tuple(), true);
        return;
    }
    for (Index ix = 0; ix < count(); ++ix) settle_item(ix);
}

// A run that raises leaves its items as its completed operations left them:
// what their steps left is applied before the error goes on. An error of the
// application is raised in the first one's place, with it as its context; but
// an interrupt (KeyboardInterrupt, SystemExit) leaves as it came, the failed
// application noted on it.
void KerasRun::settle_after(const nb::python_error &error) {
    if (!anything_left()) return;
    try {
        while_handling(error, [&] {
            settle(false);
            return nb::none();
        });
    } catch (nb::python_error &failed) {
        if (error.matches(PyExc_Exception)) throw;
        nb::object note = nb::str("the gradients the completed item steps left could not be applied: {}: {}")
                              .attr("format")(text(lumvex::native::type_name(failed.value())), nb::str(failed.value()));
        error.value().attr("add_note")(note);
    }
}

}  // namespace lumvex::vision::keras_synthesis
