// What the Keras generator (lumvex.vision.keras_synthesis) still calls of the
// set-up steps it took from a configuration read once (generator_settings.hpp);
// the rest of the shared set-up is the run base's (generator_base.hpp). This
// header goes when the Keras generator is on the run base.
#pragma once

#include "generator_base.hpp"
#include "generator_settings.hpp"
#include "native.hpp"

#include <vector>

namespace lumvex::vision::generator_base {

namespace nb = nanobind;
using namespace lumvex::native;

// One learning-rate probe per item, made by the module's replaceable
// `LRFinder` from the probe settings and named after the item's target row
// (the logger's label of row ix).
inline std::vector<nb::object> make_probes(const ModuleAttrs &own, const Settings &s, nb::handle logger, Index n) {
    nb::object LRFinder = own("LRFinder");
    nb::object labels = logger.attr("target_class_labels");
    const ProbeSettings &p = s.probe;
    std::vector<nb::object> probes;
    for (Index ix = 0; ix < n; ++ix)
        probes.push_back(LRFinder(p.min_lr, p.max_lr, p.find_lr_windows, p.find_lr_steps, p.stop_lr_early, p.mode,
                                  getitem(labels, ix)));
    return probes;
}

// Whether step `step` gets the full report (numbers and images): step 1 and
// every log_freq-th step, but never the last, which the final report covers.
inline bool full_report(nb::handle step, const Settings &s) {
    bool scheduled = compare_bool(step, nb::int_(1), Py_EQ);
    // A run of one step reads no log_freq; a progress bar that yields more
    // steps than the run has gets no images for them.
    if (!scheduled && s.log_freq.is_valid()) scheduled = compare_bool(step % s.log_freq, nb::int_(0), Py_EQ);
    return scheduled && compare_bool(step, s.max_steps, Py_NE);
}

}  // namespace lumvex::vision::generator_base
