// lumvex.vision.generation: one run of `generator` and the stages that share it.
//
// A run is built from the call's arguments, prepared (prepare.cpp: the run recorder,
// conversions, starting outputs, per-item state, blur schedule), optimised step by
// step (optimise.cpp) and reported (report.cpp: step logging and the run's result).
// What the caller's objects must fit is checked in checks.cpp.
//
// Everything the loop calls (the model, transforms, objectives, optimisers, probes
// and the run recorder) is the caller's or another module's Python object; the run
// only drives them. Names that callers or tests may replace (`Logger`, `LRFinder`,
// `log`, `compose`, `blur`, `tqdm`, `torch`, ...) are looked up on the module when a
// run starts.
#pragma once

#include "native.hpp"

#include "../shared/generator_checks.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace lumvex::generation {

namespace nb = nanobind;
using namespace lumvex::native;

inline constexpr const char *kModule = "lumvex.vision.generation";
inline const ModuleAttrs own{kModule};

// ---- small helpers shared by the stages ----

// What the run recorder receives: the tensor in host memory as a numpy array.
inline nb::object host(nb::handle tensor) { return tensor.attr("cpu")().attr("numpy")(); }
// A detached copy with its own storage (no autograd history is recorded for it).
inline nb::object copy(nb::handle tensor) { return tensor.attr("detach")().attr("clone")(); }
// A new list of the given objects, for the framework calls that join them.
nb::list listed(const std::vector<nb::object> &items);
// A sequence as a plain tuple (a torch.Size prints as one), for messages.
nb::object plain_tuple(nb::handle sequence);
// The number of axes of a tensor, read from its shape.
inline Py_ssize_t axes(nb::handle x) { return length(x.attr("shape")); }

// One forward pass of one item in one step.
struct Pass {
    nb::object input_a;            // the model input before the transforms
    nb::object transformed_input;  // after the transforms and the preprocessing
    nb::object logits, probs;      // (1, K); the logits capped when the clamp applies
    std::optional<double> target_prob;  // sum of probs over the item's targets, once computed
};

class Run {
public:
    explicit Run(const Call &c);
    nb::object run();

private:
    // The caller's arguments, rebound by the set-up as it converts them.
    nb::object config, model, target_mask, input, objectives, objective_weights, transforms, preprocessing,
        post_processing, optim, alpha_mask, alpha_slice, channel_slice, input_mask, type, base_classes,
        base_class_ix, logger;

    nb::object torch, cat, stack, softmax, minimum, tensor_type, blur, grad_of;
    lumvex::vision::generator_checks::CallShapes shapes;  // of the caller's input and target mask
    nb::object device, weight_column, transforms_a, all_ks;
    nb::object orig_input, orig_logits, orig_probs;
    nb::object alpha_input_mask;  // input_mask restricted to the alpha channel, made on first use
    bool find_lr = false;
    bool prototype = false, probing_type = false;  // the run type's group, fixed for the run
    nb::object last_step;                          // the number of the last step run
    size_t n = 0;                                  // the number of items
    std::vector<nb::object> objective_list;        // the caller's objectives, collected once

    // Per item, entry ix for item ix; every vector holds n entries from item_state() on,
    // so an item index never depends on what a caller's object says about its length.
    std::vector<nb::object> all_inputs, rates, rate_probes, optimisers;
    std::vector<nb::object> item_lists;  // (all_inputs[ix],): what the item's gradient is taken of
    std::vector<nb::object> all_inputs_a, all_transformed_inputs, all_logits, all_probs, all_losses;
    // The learning rates as the run recorder receives them: one list for the whole run,
    // refilled from `rates` before every hand-over, so a recorder that changes it
    // changes nothing in the run.
    nb::list lrs;

    // Per item, fixed for the run: the item's target-mask row, starting logits row and
    // starting colour channels, each with a batch axis of one.
    std::vector<nb::object> target_rows, orig_logit_rows, orig_colour_rows;
    // Sum of the stored best probabilities over the item's target classes; the keep
    // tests compare every step against it, so it is computed once per stored copy.
    std::vector<std::optional<double>> best_target_prob;

    // Configuration fields, read at every use; a missing one is named with its record.
    nb::object vision() const { return field(config, "config", "vision_config"); }
    nb::object vision_field(const char *name) const { return field(vision(), "config.vision_config", name); }
    nb::object user_field(const char *name) const {
        return field(field(config, "config", "user_config"), "config.user_config", name);
    }
    bool negative_weight() const;
    nb::object &target_row(size_t ix);
    nb::object &orig_logit_row(size_t ix);
    double target_prob(nb::handle probs, size_t ix);
    double best_prob(size_t ix);
    double pass_prob(Pass &pass, size_t ix);

    // prepare.cpp
    void set_up();
    void bind_logger();
    void set_weights();
    void set_input_mask();
    void set_alpha_mask();
    void start_outputs();
    void item_state();
    void make_probes();
    void blur_schedule();

    // checks.cpp
    nb::object converted(nb::handle value, const char *name, const char *form) const;
    void check_weights() const;
    void check_batches() const;
    void check_slices() const;
    void check_logits(nb::handle logits, Py_ssize_t rows, const char *given) const;
    void check_classes() const;
    void check_blur_fits() const;
    nb::object item_loss(nb::handle objective, nb::handle result) const;

    // optimise.cpp
    void optimise();
    void item_step(Py_ssize_t i, size_t ix);
    Pass forward(size_t ix, bool alpha_only);
    void keep_best(Py_ssize_t i, size_t ix, Pass &pass);
    nb::object weighted_losses(size_t ix, const Pass &pass);
    nb::object item_gradient(nb::handle loss, size_t ix);
    void descend(Py_ssize_t i, size_t ix, nb::handle loss, bool alpha_only);
    void probe(Py_ssize_t i, size_t ix, nb::handle losses);
    void keep_losses(Py_ssize_t i, size_t ix, Pass &pass, nb::handle losses);

    // report.cpp
    struct Numbers {
        nb::object logits, probs, losses;
    };
    Numbers numbers();
    nb::handle current_lrs();
    void verbose_log(nb::handle step, bool final);
    void log_step(nb::handle step, Py_ssize_t i);
    nb::object finish_run();
};

}  // namespace lumvex::generation
