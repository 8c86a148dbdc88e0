// lumvex.common_utils.run_recorder: the numbers record of a step.
//
// By level: nothing below 2; the per-target probabilities, logits and learning
// rates from 2; the per-target loss and one record per objective from 3; one
// value per target and output class from 4. Numbers taken from the arrays
// become plain floats; a learning rate is stored as the caller gave it.
#include "arrays.hpp"

#include <string>

namespace lumvex::common_utils::run_recorder {

namespace {

struct StepValues {
    nb::handle logits, probs, losses, lrs;
};

std::string per_target(const char *what, Py_ssize_t n) {
    return std::string("a 2-D array with a row of ") + what + " per target (" + std::to_string(n) + " rows)";
}

// Level 2: each target's mean probability and logit over its marked classes,
// and its learning rate (left out with no learning rates, as in feature
// isolation).
void add_target_means(nb::dict &data_log, nb::handle prefix, const Targets &t, const StepValues &v, bool baseline) {
    nb::dict probs_rec, logits_rec, lrs_rec;
    data_log[prefix + nb::str("_probs")] = probs_rec;
    data_log[prefix + nb::str("_logits")] = logits_rec;
    if (!v.lrs.is_none()) data_log[prefix + nb::str("_lrs")] = lrs_rec;
    if (baseline) return;
    Py_ssize_t n = t.count();
    require_matrix(v.logits, "logits", n, 0, per_target("logits", n));
    require_matrix(v.probs, "probs", n, 0, per_target("probabilities", n));
    if (!v.lrs.is_none()) {
        Py_ssize_t count = PyObject_Length(v.lrs.ptr());
        if (count < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            nb::python_error e;
            nb::object error =
                nb::handle(PyExc_TypeError)(text("lrs: expected a learning rate per target (" + std::to_string(n) +
                                                 "), got " + native::type_name(v.lrs)));
            raise_from(error, e);
        }
        if (count < n)
            raise(PyExc_ValueError,
                  "lrs: expected a learning rate per target (" + std::to_string(n) + "), got " + std::to_string(count));
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const nb::object &label = t.labels[static_cast<size_t>(i)];
        nb::object key = nb::make_tuple(nb::int_(i), t.classes[static_cast<size_t>(i)]);
        probs_rec[label] = getitem(v.probs, key).attr("mean")().attr("tolist")();
        logits_rec[label] = getitem(v.logits, key).attr("mean")().attr("tolist")();
        if (!v.lrs.is_none()) lrs_rec[label] = getitem(v.lrs, i);  // a list emptied meanwhile raises here
    }
}

// Level 3: one record per objective (target label to that objective's loss)
// and each target's mean loss over the objectives.
void add_losses(nb::dict &data_log, nb::handle prefix, const Targets &t, nb::handle names_attr, nb::handle losses) {
    nb::dict loss_rec;
    data_log[prefix + nb::str("_loss")] = loss_rec;
    std::vector<nb::object> names = collect_sized(names_attr, "objective_names");
    Py_ssize_t n = t.count(), n_objectives = static_cast<Py_ssize_t>(names.size());
    if (!losses.is_none())
        require_matrix(losses, "losses", n_objectives, n,
                       "a 2-D array of a row per objective (" + std::to_string(n_objectives) +
                           ") and a column per target (" + std::to_string(n) + ")");
    for (Py_ssize_t o = 0; o < n_objectives; ++o) {
        nb::dict record;
        Numbers row(getitem(losses, o));
        for (Py_ssize_t w = 0; w < n; ++w) record[t.labels[static_cast<size_t>(w)]] = row.at(w);
        data_log[names[static_cast<size_t>(o)]] = record;
    }
    if (losses.is_none() || n == 0) return;
    Numbers mean_losses(losses.attr("mean")("axis"_a = 0));
    for (Py_ssize_t w = 0; w < n; ++w) loss_rec[t.labels[static_cast<size_t>(w)]] = mean_losses.at(w);
}

// Level 4: "target_{label}_output_{class}" for every target and every entry of
// config.class_list (output column c named by entry c), into the logits record
// and then the probabilities record, target by target.
void add_per_output(nb::dict &data_log, nb::handle prefix, const Targets &t, nb::handle class_list_attr,
                    const StepValues &v) {
    Py_ssize_t n = t.count();
    if (n == 0) return;
    std::vector<nb::object> outputs;
    for (const nb::object &entry : collect_sized(class_list_attr, "class_list")) outputs.push_back(format_value(entry));
    Py_ssize_t k = static_cast<Py_ssize_t>(outputs.size());
    std::string expected = "a 2-D array of a row per target (" + std::to_string(n) +
                           ") and a column per output class (" + std::to_string(k) + ")";
    // The class list sets how many outputs each target records: a list shorter
    // than the outputs records the first ones, a longer one is refused here.
    require_matrix(v.logits, "logits", n, k, expected);
    require_matrix(v.probs, "probs", n, k, expected);
    Numbers logit_cells(v.logits), prob_cells(v.probs);
    nb::object logits_rec = getitem(data_log, prefix + nb::str("_logits"));
    nb::object probs_rec = getitem(data_log, prefix + nb::str("_probs"));
    std::vector<nb::object> keys(static_cast<size_t>(k));
    for (Py_ssize_t w = 0; w < n; ++w) {
        nb::object label_text = format_value(t.labels[static_cast<size_t>(w)]);
        for (Py_ssize_t col = 0; col < k; ++col)
            keys[col] = checked(PyUnicode_FromFormat("target_%U_output_%U", label_text.ptr(), outputs[col].ptr()));
        for (Py_ssize_t col = 0; col < k; ++col) setitem(logits_rec, keys[col], logit_cells.at(w, col));
        for (Py_ssize_t col = 0; col < k; ++col) setitem(probs_rec, keys[col], prob_cells.at(w, col));
    }
}

}  // namespace

nb::object step_log(StepLogArgs &a) {
    nb::handle self = a.self;
    StepValues v{a.logits, a.probs, a.losses, a.lrs};
    check_object_cells(v.logits, "logits");
    check_object_cells(v.probs, "probs");
    check_object_cells(v.losses, "losses");
    nb::object level = self.attr("verbose");
    nb::dict data_log;
    if (compare_bool(level, nb::int_(2), Py_GE)) {
        Targets t = targets_of(self);
        nb::object prefix = record_prefix(self);
        add_target_means(data_log, prefix, t, v, equals_text(self.attr("type"), "baseline"));
        if (compare_bool(level, nb::int_(3), Py_GE)) {
            add_losses(data_log, prefix, t, self.attr("objective_names"), v.losses);
            if (compare_bool(level, nb::int_(4), Py_GE))
                add_per_output(data_log, prefix, t, field(self.attr("config"), "config", "class_list"), v);
        }
    }
    if (truthy(a.return_log)) return data_log;
    self.attr("logging_fn")(a.step, data_log, nb::dict());
    return nb::none();
}

}  // namespace lumvex::common_utils::run_recorder
