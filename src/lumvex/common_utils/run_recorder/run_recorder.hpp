// lumvex.common_utils.run_recorder: what the sources of the module share.
//
// The module records runs: the Logger binds itself to a run (binding.cpp),
// chooses where records go and ends them (logger.cpp), builds the numbers record
// of a step (numbers.cpp) and its image records (step_images.cpp), and the
// result tables of a run's final step (tables.cpp); VornFile (vorn_file.cpp)
// and VornData (vorn_data.cpp) are the records themselves, the caller's arrays
// are read through arrays.hpp, and module.cpp registers all of it.
#pragma once

#include "native.hpp"

#include <vector>

namespace lumvex::common_utils::run_recorder {

namespace nb = nanobind;
using namespace lumvex::native;

inline constexpr const char *kModule = "lumvex.common_utils.run_recorder";
inline constexpr const char *kOutputFolder = "vorn_files/";

// Module-level names are looked up when used, so callers and tests can replace
// `wandb`, `VornLogger`, `get_labels` and the rest.
inline constexpr ModuleAttrs own{kModule};

// ---- the methods' parameters ----

// A method of `self` alone.
struct SelfArgs {
    nb::object self;
};

// Logger(...) and Logger.update(...): the run a Logger is bound to.
struct RunArgs {
    nb::object self, config, target_mask, objectives, transforms, base_classes, base_class_ix, type;
};

struct StepLogArgs {
    nb::object self, step, logits, probs, losses, lrs, return_log;
};

struct VerboseLogArgs {
    nb::object self, step, logits, probs, losses, lrs, transformed_input, post_proc, post_proc_alpha_collapsed,
        orig_logits, final;
};

struct VornFileArgs {
    nb::object self, channel_ix, content_type, path, pixels, caption, priority;
};

struct VornDataArgs {
    nb::object self, content_type, path, columns, rows, vega_preset, priority;
};

// ---- the public operations, one body each ----

nb::object update(RunArgs &a);               // Logger.update (binding.cpp)
nb::object logger_init(RunArgs &a);          // Logger.__init__ (logger.cpp)
nb::object logger_finish(SelfArgs &a);       // Logger.finish (logger.cpp)
nb::object step_log(StepLogArgs &a);         // Logger.step_log (numbers.cpp)
nb::object verbose_log(VerboseLogArgs &a);   // Logger.verbose_log (step_images.cpp)
nb::object get_table(SelfArgs &a);           // Logger.get_table (tables.cpp)
nb::object vorn_file_init(VornFileArgs &a);  // VornFile.__init__ (vorn_file.cpp)
nb::object vorn_file_to_wandb_image(SelfArgs &a);
nb::object vorn_data_init(VornDataArgs &a);  // VornData.__init__ (vorn_data.cpp)
nb::object vorn_data_to_wandb(SelfArgs &a);
nb::object vorn_data_to_st(NoArgs &a);  // takes (self, entity, project) and reads none of them

// ---- shared between the sources ----

// Fields of the run configuration, read where they are used: a missing record or
// field raises AttributeError naming it ("config.vision_config has no field 'lr'").
inline nb::object user_config_of(nb::handle config) { return field(config, "config", "user_config"); }
inline nb::object vision_config_of(nb::handle config) { return field(config, "config", "vision_config"); }
inline nb::object user_field(nb::handle user_config, const char *name) {
    return field(user_config, "config.user_config", name);
}
inline nb::object vision_field(nb::handle vision_config, const char *name) {
    return field(vision_config, "config.vision_config", name);
}
// The bound run's vision record (self.config.vision_config).
inline nb::object bound_vision(nb::handle self) { return vision_config_of(self.attr("config")); }
// ValueError naming the class list `list_name` when it holds fewer labels than
// `what` has columns: every output class needs its label.
void require_labels_for(Py_ssize_t labels, const char *list_name, Py_ssize_t columns, const char *what);

// The text of base_class_labels, "_" and the text of the run type: the name of a
// step's records.
nb::object record_prefix(nb::handle self);
// TypeError "<what>: expected <expected>, got <type>" unless iter(value) works
// (taking an iterator reads nothing).
void require_iterable(nb::handle value, const char *what, const std::string &expected);
// The items of any iterable, collected once.
std::vector<nb::object> collect(nb::handle iterable);
// At most `limit` items of an iterable: it is not read further.
std::vector<nb::object> collect_at_most(nb::handle iterable, size_t limit);
// The items of a sized iterable whose len() and iteration agree (ValueError
// naming `what` otherwise); no more than len() + 1 items are read.
std::vector<nb::object> collect_sized(nb::handle sized, const char *what);
// The run's per-target lists, collected once and checked against each other.
struct Targets {
    std::vector<nb::object> labels;   // target_class_labels
    std::vector<nb::object> classes;  // target_classes: the marked classes of each target
    Py_ssize_t count() const { return static_cast<Py_ssize_t>(labels.size()); }
};
Targets targets_of(nb::handle self);

// File names (names.cpp): an outside text made one harmless name part, and the
// refusal of any path that leaves the output folder.
nb::object safe_name_part(nb::handle text);
void check_inside_output_folder(nb::handle path);
// A path given to a record: the argument when given and not empty, else "".
nb::object stored_path(nb::handle path);

// The final step of a run (tables.cpp): builds or fills the result table from
// the step's main images (one VornFile per target, in target order) and adds
// its records to the numbers record.
void final_step(nb::handle self, nb::handle data_log, nb::handle images, nb::handle logits, nb::handle probs,
                nb::handle orig_logits);

}  // namespace lumvex::common_utils::run_recorder
