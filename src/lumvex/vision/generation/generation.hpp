// lumvex.vision.generation: what the module's sources share.
//
// One call of `generator` is one TorchRun, the PyTorch twin of the generators'
// run base (../shared/generator_base.hpp: generator_base::Run), which drives
// the stages and reads the run configuration where each stage needs it; this
// module gives PyTorch's part of each: prepare.cpp (set-up, conversions,
// starting outputs, the items' values and optimisers, what they keep from the
// start), optimise.cpp (one item's step), report.cpp (the step reports and the
// run's result) and checks.cpp (what the caller's objects must fit);
// module.cpp registers the module.
//
// Everything the loop calls (the model, transforms, objectives, optimisers,
// probes and the run recorder) is the caller's or another module's Python
// object; the run only drives them. Names that callers or tests may replace
// (`Logger`, `LRFinder`, `log`, `compose`, `blur`, `tqdm`, `torch`, ...) are
// looked up on the module when they are used.
#pragma once

#include "native.hpp"

#include "../shared/generator_base.hpp"
#include "../shared/host.hpp"

#include <optional>
#include <vector>

namespace lumvex::vision::generation {

namespace nb = nanobind;
using namespace lumvex::native;
namespace base = lumvex::vision::generator_base;
using base::GeneratorArgs;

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

// An item as the PyTorch run keeps it: the shared record (its optimised
// Parameter, optimiser, rate, probe and best so far) and what PyTorch adds.
struct TorchItem : base::Item {
    // The one-element tuple the item's gradient is taken of.
    nb::object params;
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

class TorchRun : public base::Run<TorchRun, TorchItem> {
    using Base = base::Run<TorchRun, TorchItem>;
    friend Base;

public:
    explicit TorchRun(GeneratorArgs &&args);

private:
    nb::object torch, cat, stack, softmax, minimum, tensor_type, grad_of;
    nb::object weight_column, step_axes;
    nb::object orig_input, orig_logits, orig_probs;
    bool alpha_items = false;     // the items are the images' alpha channels (alpha_only when the run started)
    nb::object alpha_input_mask;  // input_mask restricted to the alpha channel, made on first use
    // The learning rates as the run recorder receives them: one list for the
    // whole run, refilled from the items' rates before every hand-over, so a
    // recorder that changes it changes nothing in the run.
    nb::list lrs;

    // prepare.cpp: the base's set-up stages.
    void check_context() const;
    void check_device(nb::handle device) const;
    void set_up();
    void convert();
    void start_outputs();
    std::vector<nb::object> optimised_values(bool alpha_only);
    nb::object make_optimiser(TorchItem &it);
    void best_state();
    void set_weights();
    void set_input_mask();
    void set_alpha_mask();

    // checks.cpp
    nb::object converted(nb::handle value, const char *name, const char *form) const;
    void check_weights() const;
    void check_batches() const;
    void check_slices() const;
    void check_logits(nb::handle logits, Index rows, const char *given) const;
    void check_blur_fits() const;
    nb::object item_loss(nb::handle objective, nb::handle result) const;

    // optimise.cpp: a step, and one item's step.
    void optimise_step(nb::handle step, Index i);
    void item_step(Index i, Index ix);
    Pass forward(Index ix);
    nb::object weighted_losses(Index ix, const Pass &pass);
    nb::object item_gradient(nb::handle loss, Index ix);
    void descend(Index i, Index ix, nb::handle loss);
    void probe(Index i, Index ix, nb::handle losses);
    nb::object &target_row(Index ix);
    nb::object &orig_logit_row(Index ix);
    double target_prob(nb::handle probs, Index ix);
    double best_prob(Index ix);
    double pass_prob(Pass &pass, Index ix);

    // report.cpp: the reports, with gradient tracking off while one is
    // prepared (its test included), and the result.
    template <class Report>
    void in_report_scope(Report &&report) {
        with_context_void(torch.attr("no_grad")(), [&](nb::handle) { report(); });
    }
    struct Numbers {
        nb::object logits, probs, losses;
    };
    Numbers best_numbers();
    nb::handle current_lrs();
    void full_report(nb::handle step, bool final);
    void numbers_report(nb::handle step);
    void release_caches();
    nb::object result();
};

}  // namespace lumvex::vision::generation
