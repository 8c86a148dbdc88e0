// lumvex.vision.generation: class prototypes, baselines and isolations for PyTorch
// classifiers, made by optimising one input image per target row against weighted
// objectives.
//
// Everything the loop calls (the model, transforms, objectives, optimisers, probes
// and the run recorder) is the caller's or another module's Python object; this
// module only drives them. Names that callers or tests may replace (`Logger`,
// `LRFinder`, `log`, `compose`, `blur`, `tqdm`, `torch`, ...) are looked up on the
// module when a run starts.
#include "native.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.vision.generation";

const char *kGeneratorDoc =
    "Optimises one input image per target row and returns (final_inputs, final_logits, logger).\n"
    "\n"
    "Each item of `input` (one per row of `target_mask`) gets its own optimiser over a copy of the\n"
    "item (the caller's `input` is never changed) and, for \"prototype\" and \"baseline\" runs with\n"
    "`find_lr_steps` > 0, its own learning-rate probe. Every step passes each item through\n"
    "`transforms`, `preprocessing` and `model`, keeps its best input, logits and probabilities,\n"
    "minimises the weighted `objectives`, masks the gradient with `input_mask` and blurs it on the\n"
    "blur schedule. Steps are reported to the run's `Logger` (made from `config` when `logger` is\n"
    "None, else updated for this run).\n"
    "\n"
    "Args:\n"
    "    config: run configuration with the records `user_config` and `vision_config`.\n"
    "    model: torch.nn.Module mapping a preprocessed batch to (N, K) or (N, K, h, w) logits.\n"
    "    target_mask: numpy array, one row per target, 1 marking the row's target class(es).\n"
    "    input: starting images (N, C, H, W), one per target row.\n"
    "    objectives: objective functions, each called with the common keyword set.\n"
    "    objective_weights: one weight per objective, or None for all ones.\n"
    "    transforms: augmentations applied, in list order, before every forward pass.\n"
    "    preprocessing: callable applied to every batch before the model.\n"
    "    post_processing: callables applied to the logged images.\n"
    "    optim: optimiser class, instantiated once per item.\n"
    "    alpha_mask: tensor handed to the objectives as `alpha_mask`, or None.\n"
    "    alpha_slice: index selecting the alpha channel of a batch.\n"
    "    channel_slice: index selecting the colour channels of a batch.\n"
    "    input_mask: gradient mask of shape (1, C, H, W), or None.\n"
    "    type: run type: \"prototype\", \"baseline\", \"isolation\" or \"sample_isolation\".\n"
    "    base_classes: class indices of the base of an isolation run, or None.\n"
    "    base_class_ix: index of the base target, or the sample number of a sample isolation.\n"
    "    logger: a Logger to reuse, or None to create one.\n"
    "\n"
    "Returns:\n"
    "    The best inputs (colour channels, preprocessed) and the model's logits for them, both as\n"
    "    numpy arrays, and the run's Logger (not finished).\n";

nb::object own(const char *name) { return attr(kModule, name); }

bool is(nb::handle a, const char *text) { return compare_bool(a, nb::str(text), Py_EQ); }

// What the run recorder receives: the tensor in host memory as a numpy array.
nb::object host(nb::handle tensor) { return tensor.attr("cpu")().attr("numpy")(); }

// A detached copy with its own storage (no autograd history is recorded for it).
nb::object copy(nb::handle tensor) { return tensor.attr("detach")().attr("clone")(); }

// A new list of the given objects, for the framework calls that join them.
nb::list listed(const std::vector<nb::object> &items) {
    nb::list out;
    for (const nb::object &item : items) out.append(item);
    return out;
}

// Raises exc_type with a message made by str.format in the interpreter, so that any
// text a caller's object gives (lone surrogates included) reaches the message intact.
template <typename... Args>
[[noreturn]] void fail(PyObject *exc_type, const char *format, Args &&...args) {
    nb::object message = nb::str(format).attr("format")(std::forward<Args>(args)...);
    raise_instance(nb::handle(exc_type)(message));
}

// A sequence as a plain tuple (a torch.Size prints as one), for messages.
nb::object plain_tuple(nb::handle sequence) { return checked(PySequence_Tuple(sequence.ptr())); }
nb::object shape_of(nb::handle x) { return plain_tuple(x.attr("shape")); }

// The number of axes of a tensor, read from its shape.
Py_ssize_t axes(nb::handle x) { return length(x.attr("shape")); }

// A caller's objective or callable as messages name it.
nb::object name_of(nb::handle f) {
    nb::object name = getattr_or_none(f, nb::str("__qualname__"));
    return PyUnicode_Check(name.ptr()) ? name : nb::repr(f);
}

// `[0] * count`, with the interpreter's rules for the count.
nb::object zeros(nb::handle count) {
    nb::list zero;
    zero.append(nb::int_(0));
    return zero * count;
}

// The keywords every objective is called with, in call order. Made once and kept for
// the life of the process (never released, so no destructor runs after the interpreter).
nb::handle objective_keywords() {
    static nb::handle names = nb::make_tuple("input", "all_inputs", "orig_logits", "all_logits", "logits",
                                             "target_mask", "alpha_mask", "alpha")
                                  .release();
    return names;
}

class Run {
public:
    explicit Run(Call &c)
        : config(nb::borrow(c.at(0))), model(nb::borrow(c.at(1))), target_mask(nb::borrow(c.at(2))), input(nb::borrow(c.at(3))),
          objectives(nb::borrow(c.at(4))), objective_weights(nb::borrow(c.at(5))), transforms(nb::borrow(c.at(6))),
          preprocessing(nb::borrow(c.at(7))), post_processing(nb::borrow(c.at(8))), optim(nb::borrow(c.at(9))),
          alpha_mask(nb::borrow(c.at(10))), alpha_slice(nb::borrow(c.at(11))), channel_slice(nb::borrow(c.at(12))),
          input_mask(nb::borrow(c.at(13))), type(nb::borrow(c.at(14))), base_classes(nb::borrow(c.at(15))),
          base_class_ix(nb::borrow(c.at(16))), logger(nb::borrow(c.at(17))) {
        torch = own("torch");
        cat = torch.attr("cat");
        stack = torch.attr("stack");
        softmax = torch.attr("softmax");
        minimum = torch.attr("minimum");
        tensor_type = torch.attr("Tensor");
        prototype = is(type, "prototype");
        probing_type = prototype || is(type, "baseline");
    }

    nb::object run() {
        set_up();
        start_outputs();
        item_state();
        blur_schedule();
        optimise();
        return finish_run();
    }

private:
    // The caller's arguments, rebound by the set-up as it converts them.
    nb::object config, model, target_mask, input, objectives, objective_weights, transforms, preprocessing,
        post_processing, optim, alpha_mask, alpha_slice, channel_slice, input_mask, type, base_classes,
        base_class_ix, logger;

    nb::object torch, cat, stack, softmax, minimum, tensor_type;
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

    nb::object vision() const { return config.attr("vision_config"); }

    void set_up() {
        nb::object Logger = own("Logger");
        if (logger.is_none())
            logger = Logger(config, target_mask, objectives, transforms, base_classes, base_class_ix, type);
        else
            logger.attr("update")(config, target_mask, objectives, transforms, base_classes, base_class_ix, type);

        device = config.attr("user_config").attr("device");
        own("log")(nb::str("Using device {}").attr("format")(device));

        // Collected once: a list that an objective changes while the run goes on cannot
        // change how many losses a step makes.
        for (nb::handle objective : objectives) objective_list.push_back(nb::borrow(objective));
        if (objective_weights.is_none())
            objective_weights = torch.attr("ones")(objective_list.size()).attr("to")(device);
        else
            objective_weights = tensor_type(objective_weights).attr("to")(device);
        Py_ssize_t n_weights = to_ssize(objective_weights.attr("numel")());
        if (n_weights != (Py_ssize_t)objective_list.size() && n_weights != 1)
            fail(PyExc_ValueError, "objective_weights holds {} weights for {} objectives: one weight per objective "
                                   "is expected", n_weights, objective_list.size());
        weight_column = objective_weights.attr("reshape")(-1, 1);

        if (!input_mask.is_none()) {
            nb::object item_shape = input[nb::slice(nb::none(), nb::int_(1), nb::none())].attr("shape");
            if (compare_bool(input_mask.attr("shape"), item_shape, Py_EQ)) {
                input_mask = input_mask.attr("to")(device);
            } else {
                // A mask of another shape cannot be applied to an item's gradient; the run
                // goes on unmasked, but the caller is told.
                nb::object message = nb::str("input_mask of shape {} does not match the shape of one input item {}; "
                                             "the gradient is not masked")
                                         .attr("format")(shape_of(input_mask), plain_tuple(item_shape));
                attr("lumvex.common_utils.console", "print_warning")(message);
                input_mask = nb::none();
            }
        }

        input = tensor_type(input).attr("to")(device);
        target_mask = tensor_type(target_mask).attr("to")(device);
        check_batches();
        post_processing = own("compose")(post_processing);
        if (!alpha_mask.is_none()) alpha_mask = alpha_mask.attr("to")(device);
        model.attr("to")(device);
        model.attr("eval")();
    }

    // The converted input must be an image batch, and the target mask one row per image.
    void check_batches() {
        if (axes(input) != 4)
            fail(PyExc_ValueError, "input must be a batch of images of shape (N, C, H, W), got shape {}",
                 shape_of(input));
        Py_ssize_t items = extent(input, 0);
        if (axes(target_mask) != 2 || extent(target_mask, 0) != items)
            fail(PyExc_ValueError, "target_mask must have one row per input item, shape ({}, classes), got shape {}",
                 items, shape_of(target_mask));
    }

    void start_outputs() {
        with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
            orig_input = input.attr("clone")().attr("detach")()[channel_slice];
            orig_logits = model(preprocessing(orig_input));
        });
        Py_ssize_t items = extent(input, 0);
        if (axes(orig_input) < 1 || extent(orig_input, 0) != items)
            fail(PyExc_ValueError, "channel_slice must keep every item of input (select along the channel axis): "
                                   "it made shape {} of input shape {}", shape_of(orig_input), shape_of(input));
        check_logits(orig_logits, items, "the input batch");
        if (axes(orig_logits) == 4) {
            // A spatial output (segmentation map) is reduced to one score per class: the
            // maximum over every axis but the batch and the channel axis of the input.
            nb::list axes_kept;
            Py_ssize_t n_axes = axes(input);
            for (Py_ssize_t a = 1; a < n_axes; ++a) {
                nb::int_ axis(a);
                if (compare_bool(axis, vision().attr("channel_ix"), Py_NE)) axes_kept.append(axis);
            }
            orig_logits = orig_logits.attr("amax")("dim"_a = axes_kept);
        }
        if (axes(orig_logits) == 2 && extent(orig_logits, 1) != extent(target_mask, 1))
            fail(PyExc_ValueError, "target_mask has {} columns but the model gives {} class scores: one column per "
                                   "class is expected", extent(target_mask, 1), extent(orig_logits, 1));
        orig_probs = softmax(orig_logits, "dim"_a = -1);
    }

    // The model's output for `rows` items must be a tensor of logits with one row per item.
    void check_logits(nb::handle logits, Py_ssize_t rows, const char *given) {
        if (!is_instance(logits, tensor_type))
            fail(PyExc_TypeError, "the model returned {} for {}, expected a tensor of logits",
                 nb::str(nb::handle((PyObject *)Py_TYPE(logits.ptr())).attr("__name__")), given);
        if (axes(logits) < 2 || extent(logits, 0) != rows)
            fail(PyExc_ValueError, "the model returned logits of shape {} for {} of {} item(s): shape ({}, classes) "
                                   "is expected", shape_of(logits), given, rows, rows);
    }

    void item_state() {
        // The optimised items are the run's own copy: the caller's array or tensor may share
        // memory with the converted batch, and the optimisers write into their tensors.
        nb::object source = truthy(vision().attr("alpha_only")) ? input[alpha_slice] : input;
        nb::object Parameter = torch.attr("nn").attr("Parameter");
        for (nb::handle x : source) all_inputs.push_back(Parameter(copy(x.attr("unsqueeze")(0))));
        n = all_inputs.size();
        if ((Py_ssize_t)n != extent(input, 0))
            fail(PyExc_ValueError, "alpha_slice must keep every item of input (select along the channel axis): "
                                   "it kept {} of {} items", n, extent(input, 0));

        nb::object lr = probing_type ? vision().attr("lr") : vision().attr("isolation_lr");
        find_lr = probing_type && compare_bool(vision().attr("find_lr_steps"), nb::int_(0), Py_GT);
        if (find_lr) {
            lr = vision().attr("min_lr");
            nb::object LRFinder = own("LRFinder");
            nb::object labels = logger.attr("target_class_labels");
            for (size_t ix = 0; ix < n; ++ix) {
                nb::object vc = vision();
                rate_probes.push_back(LRFinder(vc.attr("min_lr"), vc.attr("max_lr"), vc.attr("find_lr_windows"),
                                               vc.attr("find_lr_steps"), vc.attr("stop_lr_early"), vc.attr("mode"),
                                               getitem(labels, (Py_ssize_t)ix)));
            }
        }
        rates.assign(n, lr);
        for (const nb::object &x : all_inputs) {
            nb::list params;
            params.append(x);
            optimisers.push_back(optim(params, "lr"_a = lr));
        }

        transforms_a = own("add_alpha")(channel_slice, alpha_slice);
        transforms = own("compose")(transforms);

        all_inputs_a.assign(n, nb::none());
        for (size_t ix = 0; ix < n; ++ix) all_probs.push_back(getitem(orig_probs, (Py_ssize_t)ix).attr("unsqueeze")(0));
        for (size_t ix = 0; ix < n; ++ix)
            all_logits.push_back(getitem(orig_logits, (Py_ssize_t)ix).attr("unsqueeze")(0));
        all_losses.assign(n, nb::none());
        all_transformed_inputs.assign(n, nb::none());

        target_rows.resize(n);
        orig_logit_rows.resize(n);
        orig_colour_rows.resize(n);
        best_target_prob.assign(n, std::nullopt);
    }

    void blur_schedule() {
        nb::object vc = vision();
        if (!truthy(vc.attr("use_blur")) || !probing_type) return;
        nb::object builtin_max = import("builtins").attr("max");
        nb::object one = nb::int_(1);

        nb::object size = builtin_max(vc.attr("input_dim"));
        nb::object largest = size * vc.attr("blur_max");
        nb::object max_ks = compare_bool(size, largest, Py_LT) ? size : largest;
        size = builtin_max(vc.attr("input_dim"));
        nb::object smallest = size * vc.attr("blur_min");
        nb::object min_ks = compare_bool(one, smallest, Py_GT) ? one : smallest;
        nb::object blur_steps = vc.attr("max_steps") - vc.attr("find_lr_steps");

        if (compare_bool(blur_steps, one, Py_LE)) {
            // Nothing is left to blur after the probe.
            all_ks = zeros(vc.attr("max_steps"));
            return;
        }
        // A NaN or infinite bound would turn into an arbitrary 32-bit kernel size.
        if (!std::isfinite(to_double(max_ks)) || !std::isfinite(to_double(min_ks)))
            fail(PyExc_ValueError, "the blur kernel sizes must be finite: input_dim, blur_max and blur_min give {} "
                                   "and {}", max_ks, min_ks);
        nb::object np = own("np");
        nb::object sizes = np.attr("geomspace")(max_ks, min_ks, blur_steps, "endpoint"_a = true,
                                                "dtype"_a = np.attr("int32"));
        // Kernel sizes must be odd: even ones go one down.
        nb::object even = np.attr("equal")(np.attr("remainder")(sizes, 2), 0);
        sizes[even] = sizes[even] - one;
        // No blur while the probe runs.
        all_ks = zeros(vc.attr("find_lr_steps")) + nb::list(sizes);
    }

    double target_prob(nb::handle probs, size_t ix) {
        return to_double((probs * target_row(ix)).attr("sum")().attr("item")());
    }

    double best_prob(size_t ix) {
        if (!best_target_prob[ix]) best_target_prob[ix] = target_prob(all_probs[ix], ix);
        return *best_target_prob[ix];
    }

    nb::object &target_row(size_t ix) {
        if (!target_rows[ix].is_valid()) target_rows[ix] = getitem(target_mask, (Py_ssize_t)ix).attr("unsqueeze")(0);
        return target_rows[ix];
    }

    nb::object &orig_logit_row(size_t ix) {
        if (!orig_logit_rows[ix].is_valid())
            orig_logit_rows[ix] = getitem(orig_logits, (Py_ssize_t)ix).attr("unsqueeze")(0);
        return orig_logit_rows[ix];
    }

    bool negative_weight() { return compare_bool(vision().attr("objective_weight"), nb::int_(0), Py_LT); }

    void optimise() {
        nb::object range = import("builtins").attr("range");
        nb::object steps = own("tqdm")(range(1, vision().attr("max_steps") + nb::int_(1)));
        nb::object blur = own("blur");
        for (nb::handle step : steps) {
            last_step = nb::borrow(step);
            Py_ssize_t i = to_ssize(step);
            for (size_t ix = 0; ix < n; ++ix) item_step(i, ix, blur);
            log_step(step, i);
        }
    }

    // One objective's loss for one item: a tensor holding one value, as shape (1,).
    nb::object item_loss(nb::handle objective, nb::handle result) {
        if (!is_instance(result, tensor_type))
            fail(PyExc_TypeError, "objective {} returned {}, expected a tensor holding the item's loss",
                 name_of(objective), nb::str(nb::handle((PyObject *)Py_TYPE(result.ptr())).attr("__name__")));
        if (axes(result) == 1 && extent(result, 0) == 1) return nb::borrow(result);
        if (to_ssize(result.attr("numel")()) == 1) return result.attr("reshape")(1);
        fail(PyExc_ValueError, "objective {} returned losses of shape {}, expected one loss for the item, shape (1,)",
             name_of(objective), shape_of(result));
    }

    void item_step(Py_ssize_t i, size_t ix, nb::handle blur) {
        nb::object x = all_inputs[ix];

        bool alpha_only = truthy(vision().attr("alpha_only"));
        nb::object input_a;
        if (alpha_only) {
            if (!orig_colour_rows[ix].is_valid())
                orig_colour_rows[ix] = getitem(orig_input, (Py_ssize_t)ix).attr("unsqueeze")(0);
            nb::list parts;
            parts.append(orig_colour_rows[ix]);
            parts.append(x);
            input_a = cat(parts, "dim"_a = vision().attr("channel_ix"));
        } else {
            input_a = x;
        }
        nb::object transformed_input = preprocessing(transforms(input_a));
        nb::object logits = model(transformed_input);
        check_logits(logits, 1, "one item");
        if (axes(logits) == 4)
            logits = logits.attr("amax")("dim"_a = nb::make_tuple(2, 3));  // spatial maps: the best place
        nb::object probs = softmax(logits, "dim"_a = -1);
        if (truthy(vision().attr("logit_clamp")) && !prototype)
            logits = minimum(logits, orig_logit_row(ix));

        // The target-class probability of this step, computed at most once.
        std::optional<double> current;
        auto current_prob = [&] {
            if (!current) current = target_prob(probs, ix);
            return *current;
        };

        bool keep_best = truthy(vision().attr("always_update")) || current_prob() >= best_prob(ix) || i == 1 ||
                         !prototype || negative_weight();
        if (keep_best) {
            all_inputs_a[ix] = copy(input_a);
            all_transformed_inputs[ix] = copy(transformed_input);
            all_logits[ix] = copy(logits);
            all_probs[ix] = copy(probs);
            best_target_prob[ix] = current;  // recomputed from the copy if this step never needed it
        }

        // What every objective of this item-step receives; built once, shared by all of them.
        bool complete = true;
        for (const nb::object &entry : all_inputs_a)
            if (entry.is_none()) complete = false;
        nb::object all_inputs_kw = complete ? cat(listed(all_inputs_a)) : nb::object(nb::list());
        nb::object all_logits_kw = cat(listed(all_logits));
        nb::object alpha_kw = input_a[alpha_slice];
        PyObject *kw_values[8] = {input_a.ptr(),       all_inputs_kw.ptr(), orig_logit_row(ix).ptr(),
                                  all_logits_kw.ptr(), logits.ptr(),        target_row(ix).ptr(),
                                  alpha_mask.ptr(),    alpha_kw.ptr()};
        nb::handle kwnames = objective_keywords();
        nb::list results;
        for (const nb::object &objective : objective_list) {
            nb::object result = checked(PyObject_Vectorcall(objective.ptr(), kw_values, 0, kwnames.ptr()));
            results.append(item_loss(objective, result));
        }
        nb::object losses = stack(results) * weight_column;
        nb::object loss = losses.attr("sum")();

        nb::object optimiser = optimisers[ix];
        optimiser.attr("zero_grad")();
        loss.attr("backward")();

        if (!input_mask.is_none()) {
            nb::handle mask = input_mask;
            if (alpha_only) {
                // Only the alpha channel is optimised: its gradient takes the mask's alpha part.
                if (!alpha_input_mask.is_valid()) alpha_input_mask = input_mask[alpha_slice];
                mask = alpha_input_mask;
            }
            x.attr("grad").attr("mul_")(mask);
        }
        if (truthy(vision().attr("use_blur")) && probing_type && all_ks.is_valid()) {
            nb::object ks = getitem(all_ks, i - 1);
            if (compare_bool(ks, nb::int_(1), Py_GT))
                nb::setattr(x, "grad", blur(x.attr("grad"), "ks"_a = ks, "sigma"_a = ks / nb::int_(6)));
        }
        optimiser.attr("step")();

        if (find_lr) {
            nb::object lr_i = rate_probes[ix].attr("update")(i - 1, rates[ix], losses);
            rates[ix] = lr_i;
            setitem(getitem(optimiser.attr("param_groups"), 0), nb::str("lr"), lr_i);
        }

        bool keep_losses = current_prob() >= best_prob(ix) || i == 1 || !prototype || negative_weight();
        if (keep_losses) all_losses[ix] = copy(losses);
    }

    // The learning-rate list handed to the run recorder, holding the run's current rates.
    nb::handle current_lrs() {
        setitem(lrs, full_slice(), listed(rates));
        return lrs;
    }

    // The full logging call: numbers and images of the best inputs so far.
    void verbose_log(nb::handle step, bool final) {
        nb::object post_proc = post_processing(cat(listed(all_inputs_a)));
        nb::object post_proc_alpha_collapsed = truthy(vision().attr("use_alpha"))
                                                   ? post_processing(transforms_a(cat(listed(all_inputs_a))))
                                                   : post_processing(cat(listed(all_inputs_a)));
        nb::object logits = host(cat(listed(all_logits)));
        nb::object probs = host(cat(listed(all_probs)));
        nb::object losses = host(cat(listed(all_losses), "dim"_a = -1));
        nb::object transformed = host(cat(listed(all_transformed_inputs)));
        nb::object post = host(post_proc);
        nb::object collapsed = host(post_proc_alpha_collapsed);
        nb::object start = host(orig_logits);
        logger.attr("verbose_log")(step, logits, probs, losses, current_lrs(), transformed, post, collapsed, start,
                                   "final"_a = final);
    }

    void log_step(nb::handle step, Py_ssize_t i) {
        with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
            bool image_step = (i == 1 || compare_bool(step % vision().attr("log_freq"), nb::int_(0), Py_EQ)) &&
                              compare_bool(step, vision().attr("max_steps"), Py_NE);
            if (image_step) {
                verbose_log(step, false);
            } else if (compare_bool(config.attr("user_config").attr("verbose"), nb::int_(0), Py_GT)) {
                nb::object logits = host(cat(listed(all_logits)));
                nb::object probs = host(cat(listed(all_probs)));
                nb::object losses = host(cat(listed(all_losses), "dim"_a = -1));
                logger.attr("step_log")(step, logits, probs, losses, current_lrs());
            }
        });
    }

    nb::object finish_run() {
        with_context_void(torch.attr("no_grad")(), [&](nb::handle) {
            if (!last_step.is_valid()) {
                // A run without steps has no best inputs to log: joining them fails first.
                post_processing(cat(listed(all_inputs_a)));
                raise(PyExc_RuntimeError, "generator ran no optimisation step");
            }
            verbose_log(last_step, true);
        });

        if (truthy(torch.attr("backends").attr("mps").attr("is_available")()))
            torch.attr("mps").attr("empty_cache")();
        else if (truthy(torch.attr("cuda").attr("is_available")()))
            torch.attr("cuda").attr("empty_cache")();

        nb::object final_inputs = preprocessing(cat(listed(all_inputs_a))[channel_slice]);
        nb::object final_logits = model(final_inputs);
        return nb::make_tuple(host(final_inputs.attr("detach")()), host(final_logits.attr("detach")()), logger);
    }
};

}  // namespace

NB_MODULE(generation, m) {
    Module mod(m, kModule);

    bind_from(m, "tqdm", {"tqdm"});
    bind_from(m, "lumvex.common_utils.run_recorder", {"Logger"});
    bind_from(m, "lumvex.common_utils.rate_probe", {"LRFinder"});
    bind_star(m, "lumvex.vision.objectives");
    bind_star(m, "lumvex.vision.transforms");
    bind_star(m, "lumvex.common_utils");
    bind_from(m, "lumvex.common_utils.console", {"log"});

    // Default objects, made once and shared by every call that omits the argument.
    nb::object torch = m.attr("torch");
    nb::object none = nb::none();
    nb::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    mod.def(mod.function("generator")
                .doc(kGeneratorDoc)
                .param("config")
                .param("model")
                .param("target_mask")
                .param("input")
                .param_default("objectives", default_objectives)
                .param_default("objective_weights", none)
                .param_default("transforms", nb::list())
                .param_default("preprocessing", torch.attr("nn").attr("Identity")())
                .param_default("post_processing", nb::list())
                .param_default("optim", torch.attr("optim").attr("Adam"))
                .param_default("alpha_mask", none)
                .param_default("alpha_slice", none)
                .param_default("channel_slice", none)
                .param_default("input_mask", none)
                .param_default("type", nb::str("prototype"))
                .param_default("base_classes", none)
                .param_default("base_class_ix", none)
                .param_default("logger", none)
                .body([](Call &c) -> nb::object { return Run(c).run(); }));
}
