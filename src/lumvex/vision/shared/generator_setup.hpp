// The set-up steps the generators of both frameworks (lumvex.vision.generation
// for PyTorch, lumvex.vision.keras_synthesis for Keras) take alike, written
// once: binding the run logger, the input-mask rule, one learning-rate probe
// per item, the axes a spatial output is reduced over, and which steps get the
// full report. What each framework does with the result (moving a mask to the
// device, reducing a tensor) stays in its module.
#pragma once

#include "generator_base.hpp"
#include "generator_checks.hpp"
#include "generator_settings.hpp"
#include "host.hpp"
#include "native.hpp"

#include <string>
#include <vector>

namespace lumvex::vision::generator_base {

namespace nb = nanobind;
using namespace lumvex::native;

// The run logger: a new one made by the module's replaceable `Logger` when the
// caller passes none, else the caller's, rebound to this run by `update`.
// Either way it receives the caller's own values (the mask not yet converted,
// the lists not composed), in the same seven positions.
inline nb::object bind_logger(const ModuleAttrs &own, const GeneratorArgs &a) {
    if (a.logger.is_none())
        return own("Logger")(a.config, a.target_mask, a.objectives, a.transforms, a.base_classes, a.base_class_ix,
                             a.type);
    a.logger.attr("update")(a.config, a.target_mask, a.objectives, a.transforms, a.base_classes, a.base_class_ix,
                            a.type);
    return a.logger;
}

// The input mask a run applies to every item's gradient: the caller's mask
// when it has exactly the shape of one item of `input` with its batch axis of
// one, the batch as the caller gave it (before any conversion; `shapes` read
// it once); None when the caller gave None. A mask of another shape cannot be
// applied: the caller is warned once and the run goes on unmasked. One without
// a shape is refused: "input_mask must be <form> or None".
inline nb::object fitting_input_mask(nb::handle input_mask, nb::handle input,
                                     const generator_checks::CallShapes &shapes, const char *form) {
    if (input_mask.is_none()) return nb::none();
    nb::object mask_shape = getattr_or_none(input_mask, nb::str("shape"));
    if (mask_shape.is_none())
        raise(PyExc_TypeError,
              std::string("input_mask must be ") + form + " or None; got " + lumvex::native::type_name(input_mask));
    nb::object item_shape;
    if (shapes.input) {
        generator_checks::Shape item = *shapes.input;
        item[0] = 1;
        item_shape = generator_checks::shape_tuple(item);
    } else {
        item_shape = getitem(input, nb::slice(nb::none(), nb::int_(1), nb::none())).attr("shape");
    }
    if (compare_bool(mask_shape, item_shape, Py_EQ)) return nb::borrow(input_mask);
    nb::object message =
        nb::str(
            "input_mask of shape {} does not match the shape of one input item {}; "
            "the gradient is not masked")
            .attr("format")(checked(PySequence_Tuple(mask_shape.ptr())), checked(PySequence_Tuple(item_shape.ptr())));
    attr("lumvex.common_utils.console", "print_warning")(message);
    return nb::none();
}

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

// ---- spatial outputs (segmentation maps) ----

// The axes a spatial starting output is reduced over, to one score per class:
// every axis of a batch of `batch_axes` axes but the batch axis and the one
// numbered channel_ix (compared as the interpreter compares them).
inline nb::list start_reduction_axes(Index batch_axes, nb::handle channel_ix) {
    nb::list axes;
    for (Index a = 1; a < batch_axes; ++a) {
        nb::int_ axis(a);
        if (compare_bool(axis, channel_ix, Py_NE)) axes.append(axis);
    }
    return axes;
}

// The axes every step's spatial output is reduced over: the two spatial axes
// of the framework's layout, whatever channel_ix says.
inline nb::tuple step_reduction_axes(const generator_checks::Layout &layout) {
    return layout.channels_last ? nb::make_tuple(1, 2) : nb::make_tuple(2, 3);
}

// ---- reports ----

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
