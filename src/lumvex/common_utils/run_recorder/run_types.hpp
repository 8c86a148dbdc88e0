// lumvex.common_utils.run_recorder: the run types, and the warning about a type
// that is none of them; what names a target whose class the class list has no
// label for, and a class list shorter than the outputs it labels.
//
// The generators and the run recorder both take a run type. The generators run
// "prototype", "baseline", "isolation" and "sample_isolation" and any other type
// as an isolation; the recorder records those four and the saliency routines'
// "feature_isolation", and records any other type without a result table of its
// own. A misspelt type is worth one warning, in one text: the generators include
// this header (they load the run recorder anyway), the recorder never loads them.
// A Logger warns when it is made or rebound by its caller's own code; the
// package's routines judge the type themselves (run_type_judged below).
#pragma once

#include "native.hpp"

#include <string>

namespace lumvex::common_utils::run_recorder {

namespace nb = nanobind;

inline constexpr const char *kRunTypes[] = {"prototype", "baseline", "isolation", "sample_isolation"};
inline constexpr const char *kSaliencyRunType = "feature_isolation";

// The run type of kRunTypes that `type` equals, or nullptr.
inline const char *known_run_type(nb::handle type) {
    for (const char *name : kRunTypes)
        if (lumvex::native::equals_text(type, name)) return name;
    return nullptr;
}

// A run type the recorder records as such: one of kRunTypes, or the saliency
// routines' own.
inline bool recorded_run_type(nb::handle type) {
    return known_run_type(type) || lumvex::native::equals_text(type, kSaliencyRunType);
}

// The warning about a run type that is none of kRunTypes (a misspelt
// "prototype", say), and what the generators do with it.
inline nb::object unknown_run_type_message(nb::handle type) {
    return nb::str(
               "type {!r} is not a run type of the generators, which know \"prototype\", \"baseline\", "
               "\"isolation\" and \"sample_isolation\" and run any other type as an \"isolation\" run does")
        .attr("format")(type);
}

// The same warning as the run recorder gives it, with what the recorder does
// with such a type.
inline nb::object unrecorded_run_type_message(nb::handle type) {
    return unknown_run_type_message(type) +
           nb::str("; the run recorder records it with no result table of its own (get_table() gives (None, None))");
}

// The recorder module's context variable that holds its warning back: true
// while a routine of the package that has judged the run type itself makes or
// rebinds a Logger (a generator warns of an unknown type in its own words; the
// saliency routines take any type, a file-name prefix among others). A
// context variable, so that runs on other threads are not affected.
inline constexpr const char *kRunTypeJudged = "_run_type_judged";

// bind() (which makes or rebinds a Logger) with the recorder's warning about
// the run type held back.
template <class F>
nb::object run_type_judged(F &&bind) {
    nb::object judged = lumvex::native::attr("lumvex.common_utils.run_recorder", kRunTypeJudged);
    nb::object token = judged.attr("set")(true);
    nb::object result;
    try {
        result = bind();
    } catch (...) {
        judged.attr("reset")(token);
        throw;
    }
    judged.attr("reset")(token);
    return result;
}

// A target's class past the end of config.vision_config.class_list (`labels`
// long), as the recorder and the routines that check the targets before they
// make one name it: target `target` (row `target` of the mask) marks class
// `marked`.
inline std::string unlabelled_target_text(Py_ssize_t labels, Py_ssize_t target, const std::string &marked) {
    return "config.vision_config.class_list has " + std::to_string(labels) + " label" + (labels == 1 ? "" : "s") +
           "; target " + std::to_string(target) + " marks class " + marked + " (row " + std::to_string(target) +
           " of target_mask): every class a target marks needs its label in that list";
}

// A class list (`list_name`, `labels` long) shorter than the outputs it labels
// (`what`, of `columns` columns, one per output class), as the recorder refuses
// it where a prototype run's final table needs every output's label, and as
// the generators refuse it before their first step, knowing then that the
// final table would.
inline std::string fewer_labels_text(Py_ssize_t labels, const char *list_name, Py_ssize_t columns, const char *what) {
    return std::string(list_name) + " holds " + std::to_string(labels) + " labels, fewer than the " +
           std::to_string(columns) + " columns of " + what + ": expected one label per output class";
}

}  // namespace lumvex::common_utils::run_recorder
