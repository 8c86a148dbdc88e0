// lumvex.vision.saliency: the model's side of a run.
//
// The perturbed copies of a level are built when the model evaluates them, a
// batch at a time, never all at once: at 512 x 512 a level can hold tens of
// thousands of windows. Batching is used only after checking, once per call,
// that the model gives the same outputs for an image alone and inside a batch,
// up to rounding (shared/saliency_base.hpp); models whose outputs depend on
// their batch neighbours are evaluated one image per call.
#include "saliency.hpp"

#include <algorithm>

namespace lumvex::vision::saliency {

nb::object to_numpy(nb::handle t) { return t.attr("detach")().attr("to")("cpu", "copy"_a = true).attr("numpy")(); }

namespace {

// The input with the substrate's block of each window in `items`, one copy per window.
nb::object perturbed_copies(const Run &run, const std::vector<pt::Window> &windows, const std::vector<size_t> &items,
                            Py_ssize_t cell_h, Py_ssize_t cell_w) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(items.size());
    nb::object copies = run.input.attr("repeat")(count, 1, 1, 1);
    for (Py_ssize_t k = 0; k < count; ++k) {
        const pt::Window &w = windows.at(items[static_cast<size_t>(k)]);
        nb::object rows = nb::slice(w.y1 * cell_h, w.y2 * cell_h), cols = nb::slice(w.x1 * cell_w, w.x2 * cell_w);
        nb::object block = getitem(run.substrate, nb::make_tuple(full_slice(), full_slice(), rows, cols));
        setitem(copies, nb::make_tuple(nb::slice(k, k + 1), full_slice(), rows, cols), block);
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
    const HostValues<double> x = host(a), y = host(b);
    return x.size() == y.size() && same_outputs(x.data(), y.data(), x.size());
}

}  // namespace

std::vector<Py_ssize_t> output_shape(nb::handle logits, size_t rows) {
    std::vector<Py_ssize_t> shape;
    for (nb::handle d : logits.attr("shape")) shape.push_back(to_size(d, "an output extent"));
    check_output_rows(shape, rows);
    return shape;
}

nb::object Run::targets(nb::handle logits) const { return getitem(logits, nb::make_tuple(full_slice(), class_ix)); }

nb::object Run::drops(const std::vector<pt::Window> &windows, const std::vector<size_t> &items, Py_ssize_t cell_h,
                      Py_ssize_t cell_w) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(items.size());
    nb::object copies = perturbed_copies(*this, windows, items, cell_h, cell_w);
    nb::object logits = forward(copies);
    output_shape(logits, static_cast<size_t>(count));
    if (count > 1 && !batch_checked) {
        // The first copies alone must give what they give inside the batch.
        batch_checked = true;
        const Py_ssize_t probe = std::min<Py_ssize_t>(kBatchProbe, count);
        nb::list parts;
        for (Py_ssize_t k = 0; k < probe; ++k) parts.append(forward(getitem(copies, nb::slice(k, k + 1))));
        nb::object alone = torch.attr("cat")(parts, 0);
        nb::object inside = getitem(logits, nb::slice(Py_ssize_t(0), probe));
        if (!same_logits(torch, alone, inside)) {
            max_batch = 1;
            for (Py_ssize_t k = probe; k < count; ++k) parts.append(forward(getitem(copies, nb::slice(k, k + 1))));
            logits = torch.attr("cat")(parts, 0);
        }
    }
    return torch.attr("relu")(output - targets(logits)).attr("reshape")(count, classes);
}

template <typename T>
LevelValues blend(Run &run, const std::vector<T> &product, nb::handle step) {
    nb::object torch = run.torch;
    nb::object default_dtype = torch.attr("get_default_dtype")();
    nb::object normalise_each = own("normalise_each");
    const std::vector<size_t> shape{static_cast<size_t>(run.classes), 1, static_cast<size_t>(run.H),
                                    static_cast<size_t>(run.W)};
    nb::object prod = host_tensor(run, product.data(), product.size(), shape).attr("to")(run.device, default_dtype);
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

template LevelValues blend<float>(Run &, const std::vector<float> &, nb::handle);
template LevelValues blend<double>(Run &, const std::vector<double> &, nb::handle);

}  // namespace lumvex::vision::saliency
