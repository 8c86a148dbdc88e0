// lumvex.vision.generation: what the module's sources share.
//
// One call of `generator` is one Run: set up (prepare.cpp: the run's settings,
// the run logger, conversions, starting outputs, per-item state, blur
// schedule), optimised step by step (optimise.cpp) and reported (report.cpp:
// step logging and the run's result). What the caller's objects must fit is
// checked in checks.cpp; module.cpp registers the module. What the Keras twin
// does the same way is in ../shared/ (generator_base.hpp, generator_settings.hpp,
// generator_setup.hpp, generator_checks.hpp).
//
// Everything the loop calls (the model, transforms, objectives, optimisers,
// probes and the run recorder) is the caller's or another module's Python
// object; the run only drives them. Names that callers or tests may replace
// (`Logger`, `LRFinder`, `log`, `compose`, `blur`, `tqdm`, `torch`, ...) are
// looked up on the module when a run starts.
#pragma once

#include "native.hpp"

#include "../shared/generator_base.hpp"
#include "../shared/generator_checks.hpp"
#include "../shared/generator_settings.hpp"
#include "../shared/host.hpp"

#include <optional>
#include <vector>

namespace lumvex::vision::generation {

namespace nb = nanobind;
using namespace lumvex::native;
using generator_base::GeneratorArgs;
using generator_base::Settings;

// The module's own bindings are read at call time, so callers can replace them.
inline constexpr ModuleAttrs own{"lumvex.vision.generation"};

// The body of `generator` (prepare.cpp).
nb::object generator(GeneratorArgs &a);

// ---- small helpers shared by the stages ----

// What the run recorder receives: the tensor in host memory as a numpy array.
inline nb::object host(nb::handle tensor) { return tensor.attr("cpu")().attr("numpy")(); }
// A detached copy with its own storage (no autograd history is recorded for it).
inline nb::object copy(nb::handle tensor) { return tensor.attr("detach")().attr("clone")(); }
// A sequence as a plain tuple (a torch.Size prints as one), for messages.
nb::object plain_tuple(nb::handle sequence);
// The number of axes of a tensor, read from its shape.
inline Index axes(nb::handle x) { return length(x.attr("shape")); }

// One item of the run (one image of the input, one row of the target mask)
// and everything the run keeps of it.
struct Item {
    // What is optimised: a Parameter with a batch axis of one (the item's alpha
    // channels alone when only alpha is optimised), and the one-element tuple
    // its gradient is taken of.
    nb::object input, params;
    nb::object optimiser;
    nb::object rate;   // its learning rate now
    nb::object probe;  // its learning-rate probe; invalid when the run does not probe

    // The best so far, each with a batch axis of one: the model input before
    // the transforms, the same after the transforms and the preprocessing, and
    // that step's logits and probabilities (1, K); None until step 1 stores
    // them, but for the logits and probabilities, which start as the item's
    // starting rows. `losses` are the weighted losses (objectives, 1) as the
    // loss keep test last stored them.
    nb::object best_input, best_transformed, best_logits, best_probs, losses;
    // The sum of best_probs over the item's target classes; the keep tests
    // compare every step against it, so it is computed once per stored copy.
    std::optional<double> best_target_prob;

    // Fixed for the run, made on first use, each with a batch axis of one: the
    // item's target-mask row, starting logits row and starting colour channels.
    nb::object target_row, orig_logit_row, orig_colour_row;
};

// One forward pass of one item in one step.
struct Pass {
    nb::object input_a;                 // the model input before the transforms
    nb::object transformed_input;       // after the transforms and the preprocessing
    nb::object logits, probs;           // (1, K); the logits capped when the clamp applies
    std::optional<double> target_prob;  // sum of probs over the item's targets, once computed
};

class Run {
public:
    explicit Run(GeneratorArgs &&args);
    nb::object run();

private:
    // The call's arguments; the set-up rebinds those it converts (input,
    // target_mask, objective_weights, post_processing, transforms, the masks,
    // the channel selections) and `logger` to the run's logger.
    GeneratorArgs a;
    Settings s;  // the run configuration, read once

    nb::object torch, cat, stack, softmax, minimum, tensor_type, blur, grad_of;
    generator_checks::CallShapes shapes;  // of the caller's input and target mask
    nb::object weight_column, transforms_a, all_ks, step_axes;
    nb::object orig_input, orig_logits, orig_probs;
    nb::object alpha_input_mask;             // input_mask restricted to the alpha channel, made on first use
    bool numbers = false;                    // the steps without images report their numbers
    nb::object last_step;                    // the number of the last step run
    std::vector<nb::object> objective_list;  // the caller's objectives, collected once

    // One entry per item from item_state() on, so an item index never depends
    // on what a caller's object says about its length.
    std::vector<Item> items;
    // The learning rates as the run recorder receives them: one list for the
    // whole run, refilled from the items' rates before every hand-over, so a
    // recorder that changes it changes nothing in the run.
    nb::list lrs;

    // The items' `member`, in item order, as a new list (what torch.cat joins).
    nb::list joined(nb::object Item::*member) const;
    Item &item(Index ix) { return items[static_cast<size_t>(ix)]; }
    Index count() const { return static_cast<Index>(items.size()); }

    nb::object &target_row(Index ix);
    nb::object &orig_logit_row(Index ix);
    double target_prob(nb::handle probs, Index ix);
    double best_prob(Index ix);
    double pass_prob(Pass &pass, Index ix);

    // prepare.cpp
    void set_up();
    void set_weights();
    void set_input_mask();
    void set_alpha_mask();
    void start_outputs();
    void item_state();
    void blur_schedule();

    // checks.cpp
    nb::object converted(nb::handle value, const char *name, const char *form) const;
    void check_weights() const;
    void check_batches() const;
    void check_slices() const;
    void check_logits(nb::handle logits, Index rows, const char *given) const;
    void check_classes() const;
    void check_blur_fits() const;
    nb::object item_loss(nb::handle objective, nb::handle result) const;

    // optimise.cpp
    void optimise();
    void item_step(Index i, Index ix);
    Pass forward(Index ix);
    void keep_best(Index i, Index ix, Pass &pass);
    nb::object weighted_losses(Index ix, const Pass &pass);
    nb::object item_gradient(nb::handle loss, Index ix);
    void descend(Index i, Index ix, nb::handle loss);
    void probe(Index i, Index ix, nb::handle losses);
    void keep_losses(Index i, Index ix, Pass &pass, nb::handle losses);

    // report.cpp
    struct Numbers {
        nb::object logits, probs, losses;
    };
    Numbers best_numbers();
    nb::handle current_lrs();
    void verbose_log(nb::handle step, bool final);
    void log_step(nb::handle step);
    nb::object finish_run();
};

}  // namespace lumvex::vision::generation
