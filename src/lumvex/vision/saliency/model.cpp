// lumvex.vision.saliency: how the model is called.
//
// The model is called as it is, on tensors on the configured device. The
// perturbed copies of a level are built when the model evaluates them, a
// batch at a time, never all at once: at 512 x 512 a level can hold tens of
// thousands of windows. Batching is used only after checking, once per call,
// that the model gives the same outputs for an image alone and inside a batch,
// up to rounding (shared/saliency_base.hpp); models whose outputs depend on
// their batch neighbours are evaluated one image per call. A level ends with
// the blend of the normalised image and the substrate through each target's
// normalised map, which is reported and, for the last level, returned.
#include "saliency.hpp"

#include <algorithm>

namespace lumvex::vision::saliency {

namespace {

// The input with the substrate's block of each window in `items`, one copy per window.
nb::object perturbed_copies(const Run &run, const std::vector<pt::Window> &windows, const std::vector<Index> &items,
                            Index cell_h, Index cell_w) {
    nb::object copies = run.input.attr("repeat")(static_cast<Index>(items.size()), 1, 1, 1);
    Index k = 0;
    for (Index item : items) {
        const pt::Window &w = windows.at(static_cast<size_t>(item));
        nb::object rows = nb::slice(w.y1 * cell_h, w.y2 * cell_h), cols = nb::slice(w.x1 * cell_w, w.x2 * cell_w);
        nb::object block = getitem(run.substrate, nb::make_tuple(full_slice(), full_slice(), rows, cols));
        setitem(copies, nb::make_tuple(nb::slice(k, k + 1), full_slice(), rows, cols), block);
        ++k;
    }
    return copies;
}

// Whether two batches of logits agree to within rounding (same shape, every
// value compared in double precision on the host).
bool same_logits(nb::handle torch, nb::handle a, nb::handle b) {
    if (!equal(nb::tuple(a.attr("shape")), nb::tuple(b.attr("shape")))) return false;
    auto host = [&](nb::handle t) {
        nb::object h = t.attr("detach")().attr("to")("cpu", torch.attr("float64")).attr("contiguous")();
        return copy_out<double>(h.attr("numpy")(), "the model's outputs");
    };
    const HostArray<double> x = host(a), y = host(b);
    return x.size() == y.size() && same_outputs(x.data(), y.data(), x.size());
}

// The clamped target drops of the perturbed copies of `items`, as a tensor
// (items, C), from one model call, or one per copy for a model whose outputs
// for an image depend on the rest of its batch.
nb::object drop_tensor(Run &run, const std::vector<pt::Window> &windows, const std::vector<Index> &items, Index cell_h,
                       Index cell_w) {
    const Index count = static_cast<Index>(items.size());
    nb::object copies = perturbed_copies(run, windows, items, cell_h, cell_w);
    nb::object logits = run.forward(copies);
    output_shape(logits, count);
    // The outputs of the copies evaluated alone, those of the probe first.
    nb::list parts;
    const bool stands = batch_stands(run, count, [&](Index probe) {
        for (Index k = 0; k < probe; ++k) parts.append(run.forward(getitem(copies, nb::slice(k, k + 1))));
        nb::object alone = run.torch.attr("cat")(parts, 0);
        nb::object inside = getitem(logits, nb::slice(Index(0), probe));
        return same_logits(run.torch, alone, inside);
    });
    if (!stands) {
        for (Index k = static_cast<Index>(nb::len(parts)); k < count; ++k)
            parts.append(run.forward(getitem(copies, nb::slice(k, k + 1))));
        logits = run.torch.attr("cat")(parts, 0);
    }
    return run.torch.attr("relu")(run.output - run.targets(logits)).attr("reshape")(count, run.classes);
}

}  // namespace

std::vector<Index> output_shape(nb::handle logits, Index rows) {
    check_single_output(logits);
    std::vector<Index> shape;
    for (nb::handle d : logits.attr("shape")) shape.push_back(to_size(d, "an output extent"));
    check_output_rows(shape, rows);
    return shape;
}

nb::object Run::targets(nb::handle logits) const { return getitem(logits, nb::make_tuple(full_slice(), class_ix)); }

template <typename T>
std::vector<T> Framework<T>::drops(const std::vector<pt::Window> &windows, const std::vector<Index> &items,
                                   Index cell_h, Index cell_w) {
    nb::object drop = drop_tensor(run, windows, items, cell_h, cell_w);
    return host_values<T>(run, drop, static_cast<Index>(items.size()) * run.classes, "the target drops").values;
}

template <typename T>
LevelValues Framework<T>::blend(const HostArray<T> &product, nb::handle step) {
    nb::object torch = run.torch;
    nb::object default_dtype = torch.attr("get_default_dtype")();
    nb::object normalise_each = own("normalise_each");
    nb::object prod = host_tensor(run, product).attr("to")(run.device, default_dtype);
    nb::object n_saliency = normalise_each(prod);
    LevelValues v;
    v.n_input = normalise_each(run.input).attr("repeat")(run.classes, 1, 1, 1);
    v.input_a = torch.attr("cat")(nb::make_tuple(v.n_input, n_saliency), "dim"_a = 1);
    v.input_c = v.n_input * n_saliency + run.substrate * (nb::int_(1) - n_saliency);
    v.logits = run.forward(v.input_c);
    v.probs = torch.attr("nn").attr("functional").attr("softmax")(v.logits, "dim"_a = -1);
    v.step = nb::borrow(step);
    return v;
}

template std::vector<float> Framework<float>::drops(const std::vector<pt::Window> &, const std::vector<Index> &, Index,
                                                    Index);
template std::vector<double> Framework<double>::drops(const std::vector<pt::Window> &, const std::vector<Index> &,
                                                      Index, Index);
template LevelValues Framework<float>::blend(const HostArray<float> &, nb::handle);
template LevelValues Framework<double>::blend(const HostArray<double> &, nb::handle);

}  // namespace lumvex::vision::saliency
