// lumvex.vision.keras_attribution: how the model is called.
//
// A Keras model is called through its graph function, kept across calls
// (../shared/keras_models.hpp), its scores widened to float32 when it gives
// 16-bit ones.
//
// The perturbed copies of a level are built on the host when the model
// evaluates them, a batch at a time, never all at once: at 512 x 512 a level
// can hold tens of thousands of windows. Batching is used only after checking,
// once per call, that the model gives the same outputs for an image alone and
// inside a batch, up to rounding (shared/saliency_base.hpp); models whose
// outputs depend on their batch neighbours are evaluated one image per call. A
// level ends with the blend of the normalised image and the substrate through
// each target's normalised map, which is reported and, for the last level,
// returned.
#include "keras_attribution.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace lumvex::vision::keras_attribution {

namespace {

// ---- perturbed copies and their drops ----

// The outputs of the first `probe` copies of `batch`, each evaluated alone.
HostArray<float> probe_alone(Run &run, nb::handle batch, Index probe) {
    HostArray<float> alone;
    for (Index k = 0; k < probe; ++k) {
        HostArray<float> one = run.outputs_of(run.forward(getitem(batch, nb::slice(k, k + 1))), 1);
        if (alone.shape.empty()) alone.shape = {0, one.shape[1]};
        if (one.shape[1] != alone.shape[1])
            raise(PyExc_ValueError, "the model gave " + std::to_string(one.shape[1]) + " outputs for an image after " +
                                        std::to_string(alone.shape[1]));
        alone.values.insert(alone.values.end(), one.values.begin(), one.values.end());
        ++alone.shape[0];
    }
    return alone;
}

}  // namespace

std::vector<Index> Run::batch_shape(Index count) const { return {count, layout.channels, layout.height, layout.width}; }

HostArray<float> Run::outputs_of(nb::handle logits, Index rows) const {
    check_single_output(logits);
    HostArray<float> h = host_copy(logits, "the model's outputs");
    check_output_rows(h.shape, rows);
    return h;
}

std::vector<float> Run::targets(const HostArray<float> &outputs) const {
    const Index rows = outputs.shape[0], K = outputs.shape[1];
    for (Index column : class_ix)
        if (column >= K)
            raise(PyExc_ValueError, "target class " + std::to_string(column) + " is outside the model's " +
                                        std::to_string(K) + " outputs");
    std::vector<float> out;
    out.reserve(static_cast<size_t>(rows) * class_ix.size());
    for (Index r = 0; r < rows; ++r)
        for (Index column : class_ix) out.push_back(outputs.values[static_cast<size_t>(r * K + column)]);
    return out;
}

// The clamped target drops of the copies of `items` (positions in `windows`),
// items x targets, from one model call, or one per copy for a model whose
// outputs for an image depend on the rest of its batch.
std::vector<float> Framework::drops(const std::vector<pt::Window> &windows, const std::vector<Index> &items,
                                    Index cell_h, Index cell_w) {
    const Index count = static_cast<Index>(items.size());
    const Index size = run.layout.size();
    HostArray<float> copies(run.batch_shape(count), 0.0f);
    {
        nb::gil_scoped_release unlocked;
        float *out = copies.data();
        for (Index item : items) {
            const pt::Window &w = windows[static_cast<size_t>(item)];
            pt::perturbed_copy(out, run.input_host.data(), run.substrate_host.data(), run.layout, w.y1 * cell_h,
                               w.y2 * cell_h, w.x1 * cell_w, w.x2 * cell_w);
            out += size;
        }
    }
    // The copies go over to Python whole: nothing here touches them again.
    nb::object batch = own("tf").attr("convert_to_tensor")(lend(std::move(copies)));
    const HostArray<float> outputs = run.outputs_of(run.forward(batch), count);
    std::vector<float> values = run.targets(outputs);
    HostArray<float> alone;
    const bool stands = batch_stands(run, count, [&](Index probe) {
        alone = probe_alone(run, batch, probe);
        return alone.shape[1] == outputs.shape[1] && same_outputs(alone.data(), outputs.data(), alone.size());
    });
    if (!stands) {
        // Every copy alone, those of the probe as they came.
        std::vector<float> one = run.targets(alone);
        for (Index k = alone.shape[0]; k < count; ++k) {
            const std::vector<float> next =
                run.targets(run.outputs_of(run.forward(getitem(batch, nb::slice(k, k + 1))), 1));
            one.insert(one.end(), next.begin(), next.end());
        }
        values = std::move(one);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const float d = run.output[i % run.output.size()] - values[i];
        values[i] = d < 0.0f ? 0.0f : d;
    }
    return values;
}

// The maps of the completed levels blended with the image, and the model's
// outputs on the blends, channels second.
LevelValues Framework::blend(const HostArray<float> &product, nb::handle step) {
    nb::object tf = own("tf");
    nb::object normalise_each = own("normalise_each");
    nb::object n_saliency = normalise_each(tf.attr("convert_to_tensor")(lend_copy(product)));
    LevelValues v;
    v.n_input = tf.attr("tile")(normalise_each(run.input), nb::make_tuple(run.classes, 1, 1, 1));
    v.input_a = tf.attr("concat")(nb::make_tuple(v.n_input, n_saliency), "axis"_a = 1);
    v.input_c = v.n_input * n_saliency + run.substrate * (nb::int_(1) - n_saliency);
    v.logits = keras_models::widened(tf, run.forward(v.input_c));
    v.probs = tf.attr("nn").attr("softmax")(v.logits, "axis"_a = -1);
    v.step = nb::borrow(step);
    return v;
}

}  // namespace lumvex::vision::keras_attribution
