// The Keras generator's run configuration, read once when its run starts:
// what lumvex.vision.keras_synthesis still uses until it reads each field at
// use through the run base (generator_base.hpp: RunConfig, Run), as the
// PyTorch generator does. Nothing else includes this header (nor
// generator_setup.hpp, which holds the rest of what the Keras generator still
// calls); both go when the Keras generator is on the run base.
//
// Every field is read through the native layer's `field`, so a missing one is
// an AttributeError naming it ("config.vision_config has no field 'lr'"). A field
// the run's path never reaches is not read and may be absent.
#pragma once

#include "generator_base.hpp"
#include "native.hpp"

namespace lumvex::vision {
// The shared checks' former namespace.
namespace generator_checks = generator_base;
}  // namespace lumvex::vision

namespace lumvex::vision::generator_base {

// What the blur schedule is made of, read once: config.vision_config's
// input_dim, blur_max and blur_min, the run's max_steps and the length of its
// learning-rate probe (find_lr_steps).
struct BlurBounds {
    nb::object input_dim, blur_max, blur_min, max_steps, find_lr_steps;
    template <class V>
    void visit(V &&v) {
        v(input_dim);
        v(blur_max);
        v(blur_min);
        v(max_steps);
        v(find_lr_steps);
    }
};

// The blur schedule from bounds read once.
inline nb::object blur_kernel_sizes(const BlurBounds &b, nb::handle np) {
    return kernel_schedule(
        [&b](const char *name) -> nb::object {
            std::string n(name);
            if (n == "input_dim") return b.input_dim;
            if (n == "blur_max") return b.blur_max;
            if (n == "blur_min") return b.blur_min;
            if (n == "max_steps") return b.max_steps;
            return b.find_lr_steps;
        },
        np);
}

// The call's checks as the Keras generator calls them; the configuration is no longer read there.
inline CallShapes check_call(nb::handle, nb::handle input, nb::handle target_mask, const Layout &layout) {
    return check_call(input, target_mask, layout);
}
inline void check_classes(nb::handle, nb::handle, Index columns, Index classes) {
    check_class_columns(columns, classes);
}

namespace nb = nanobind;
using namespace lumvex::native;

// What each item's learning-rate probe is made with, besides its label: the
// configuration's min_lr, max_lr, find_lr_windows, find_lr_steps,
// stop_lr_early and mode, in the probe's parameter order.
struct ProbeSettings {
    nb::object min_lr, max_lr, find_lr_windows, find_lr_steps, stop_lr_early, mode;
    template <class V>
    void visit(V &&v) {
        v(min_lr);
        v(max_lr);
        v(find_lr_windows);
        v(find_lr_steps);
        v(stop_lr_early);
        v(mode);
    }
};

struct Settings {
    // config.user_config: the device of the run, and the verbosity as given
    // (the run logger derives its own level from it; reports_numbers() says
    // whether the steps without images report their numbers).
    nb::object device, verbose;

    // The run type's group: "prototype" runs alone never cap their logits and
    // keep a step only when it improves; "prototype" and "baseline" runs start
    // from `lr`, may probe the learning rate and blur the gradient.
    bool prototype = false, probing_type = false;

    // config.vision_config.
    nb::object channel_ix;
    bool alpha_only = false;
    // Every item's starting learning rate, and the field it came from: `lr`,
    // `isolation_lr` (run types other than the probing ones) or `min_lr` (when
    // the run probes).
    nb::object lr;
    const char *lr_field = "lr";
    bool find_lr = false;    // a probing run type with find_lr_steps > 0
    ProbeSettings probe;     // read when find_lr
    bool blur = false;       // use_blur, in a probing run type
    BlurBounds blur_bounds;  // read when blur
    nb::object max_steps;
    nb::object log_freq;  // read when max_steps > 1; invalid otherwise
    bool clamp = false;   // logit_clamp, outside prototype runs
    bool always_update = false;
    // Both keep tests pass at every step: a run type other than "prototype",
    // or a negative objective_weight.
    bool keep_every_step = false;
    bool use_alpha = false;

    // Whether the steps without images report their numbers: the requested
    // verbosity above 0. Compared once the run logger has seen it, so that a
    // verbosity the logger refuses is refused in the logger's words.
    bool reports_numbers() const { return compare_bool(verbose, nb::int_(0), Py_GT); }

    template <class V>
    void visit(V &&v) {
        v(device);
        v(verbose);
        v(channel_ix);
        v(lr);
        v(probe);
        v(blur_bounds);
        v(max_steps);
        v(log_freq);
    }
};

// The settings of a run of `type` from `config`, every field read once.
// A log_freq of 0 in a run of more than one step is refused here, before any
// work: step 2 would take its remainder.
inline Settings read_settings(nb::handle config, nb::handle type) {
    const char *user_record = "config.user_config", *vision_record = "config.vision_config";
    Settings s;
    nb::object user = field(config, "config", "user_config");
    s.device = field(user, user_record, "device");
    s.verbose = field(user, user_record, "verbose");

    s.prototype = equals_text(type, "prototype");
    s.probing_type = s.prototype || equals_text(type, "baseline");

    nb::object vision = field(config, "config", "vision_config");
    auto read = [&](const char *name) { return field(vision, vision_record, name); };
    s.channel_ix = read("channel_ix");
    s.alpha_only = truthy(read("alpha_only"));

    s.lr_field = s.probing_type ? "lr" : "isolation_lr";
    s.lr = read(s.lr_field);
    if (s.probing_type) {
        nb::object probe_steps = read("find_lr_steps");
        s.find_lr = compare_bool(probe_steps, nb::int_(0), Py_GT);
        s.blur_bounds.find_lr_steps = probe_steps;
        s.probe.find_lr_steps = probe_steps;
    }
    if (s.find_lr) {
        s.lr_field = "min_lr";
        s.lr = read("min_lr");
        s.probe.min_lr = s.lr;
        s.probe.max_lr = read("max_lr");
        s.probe.find_lr_windows = read("find_lr_windows");
        s.probe.stop_lr_early = read("stop_lr_early");
        s.probe.mode = read("mode");
    }

    s.blur = truthy(read("use_blur")) && s.probing_type;
    if (s.blur) {
        s.blur_bounds.input_dim = read("input_dim");
        s.blur_bounds.blur_max = read("blur_max");
        s.blur_bounds.blur_min = read("blur_min");
    }
    s.max_steps = read("max_steps");
    s.blur_bounds.max_steps = s.max_steps;
    if (compare_bool(s.max_steps, nb::int_(1), Py_GT)) {
        s.log_freq = read("log_freq");
        if (compare_bool(s.log_freq, nb::int_(0), Py_EQ))
            fail(PyExc_ValueError,
                 "config.vision_config.log_freq must be 1 or more, the number of steps between image reports; got {!r}",
                 s.log_freq);
    }

    s.clamp = truthy(read("logit_clamp")) && !s.prototype;
    s.always_update = truthy(read("always_update"));
    s.keep_every_step = !s.prototype || compare_bool(read("objective_weight"), nb::int_(0), Py_LT);
    s.use_alpha = truthy(read("use_alpha"));
    return s;
}

}  // namespace lumvex::vision::generator_base
