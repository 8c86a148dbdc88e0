// lumvex.common_utils.run_recorder: the run Logger, its image and data records,
// the PNG and chart-row files of the output folder, the result tables, and the
// hand-over of every logged step to the remote job client and Weights & Biases.
//
// This file only registers: the names the module binds when it is loaded, and
// one table of its three classes, each method bound to its body.
#include "run_recorder.hpp"
#include "run_types.hpp"

#include <vector>

namespace lumvex::common_utils::run_recorder {

namespace {

// Handed to the class builder through ClassSpec::doc, so this is what Python's help shows. The
// adjacent literals join into one string, hence the explicit \n at each line end.
const char *const kLoggerDoc =
    "Records a run, or a sequence of runs, step by step.\n"
    "\n"
    "Each logged step becomes a numbers record and an image-file record, chosen by the\n"
    "verbosity level; images are written as PNG files and chart rows as JSON into\n"
    "vorn_files/, and both records go to the remote job service and to Weights & Biases\n"
    "when those are configured. The final step of a run adds its result table.";

const char *const kVornFileDoc =
    "One image of a logged step: written as an image file when made, with its path,\n"
    "caption and priority.";

const char *const kVornDataDoc =
    "One non-numeric value of a logged step: a result table (\"WANDB_TABLE\") or a chart\n"
    "(\"VEGA\", whose rows are written as JSON next to the images).";

// A class of the module: its methods as rows of the native table type.
struct ClassSpec {
    // Used twice in define_module: as the name the class is made under and as the module attribute
    // it is added as.
    const char *name;
    // A borrowed pointer, so it has to outlive the table; the string constants above last for the
    // whole process.
    const char *doc;
    // Registered one by one in this order, before the class is built.
    std::vector<Function> methods;
};

// Logger(...) and Logger.update(...) take the same run.
Params<RunArgs> run_params() {
    using R = RunArgs;
    // Each row ties a Python parameter name to the RunArgs member that receives it. No row has a
    // default, so callers must pass all of them. The order matters as well: logger_init calls
    // self.update positionally with config, target_mask, objectives, transforms, base_classes,
    // base_class_ix and type, so a moved row would put values in the wrong members.
    return {{"self", &R::self},
            {"config", &R::config},
            {"target_mask", &R::target_mask},
            {"objectives", &R::objectives},
            {"transforms", &R::transforms},
            {"base_classes", &R::base_classes},
            {"base_class_ix", &R::base_class_ix},
            {"type", &R::type}};
}

// The table is built inside a function rather than as a static object because its defaults are
// Python objects, which need a running interpreter.
std::vector<ClassSpec> classes() {
    // Default values shared by several rows: `no` for return_log and final, `none` for the
    // optional paths, pixels, columns, rows and preset. Both are immutable, so sharing them
    // between calls carries no state over.
    nb::object no = nb::bool_(false), none = nb::none();
    using S = StepLogArgs;
    using V = VerboseLogArgs;
    using F = VornFileArgs;
    using D = VornDataArgs;
    // For the methods that take nothing besides the instance.
    const Params<SelfArgs> self_only = {{"self", &SelfArgs::self}};
    // Each def gives name, docstring (nullptr for none), parameters and body. A third item in a
    // parameter row is its default. A row with a name alone, as in to_st, accepts the argument
    // without a member to store it in.
    return {
        {"Logger",
         kLoggerDoc,
         {
             def("update", "Binds the Logger to a run: labels, targets, names, verbosity level and file prefix.",
                 run_params(), update),
             def("__init__", nullptr, run_params(), logger_init),
             // A step's numbers come first in both step methods.
             def("step_log", "Builds the numbers record of a step; returns it with `return_log`, else logs it.",
                 {{"self", &S::self},
                  {"step", &S::step},
                  {"logits", &S::logits},
                  {"probs", &S::probs},
                  {"losses", &S::losses},
                  {"lrs", &S::lrs},
                  {"return_log", &S::return_log, no}},
                 step_log),
             def("verbose_log", "Records a step with its images; on the final step also the run's result table.",
                 {{"self", &V::self},
                  {"step", &V::step},
                  {"logits", &V::logits},
                  {"probs", &V::probs},
                  {"losses", &V::losses},
                  {"lrs", &V::lrs},
                  {"transformed_input", &V::transformed_input},
                  {"post_proc", &V::post_proc},
                  {"post_proc_alpha_collapsed", &V::post_proc_alpha_collapsed},
                  {"orig_logits", &V::orig_logits},
                  {"final", &V::final, no}},
                 verbose_log),
             def("get_table",
                 "Returns (column names, table) of the run's result table, images as file paths.\n"
                 "\n"
                 "The table is made by the final step of a prototype or sample_isolation run recorded at\n"
                 "verbosity 1 or more (isolation runs add their images to it). Without a table it raises\n"
                 "AttributeError saying how to get one.\n"
                 "\n"
                 "Other run types (baseline, feature_isolation) give (None, None). The result is typed for\n"
                 "the run types that have a table, as (list[str], numpy.ndarray): code that asks a Logger\n"
                 "of another run type tests for None itself.",
                 self_only, get_table),
             def("finish", "Waits for and closes the remote job and ends the Weights & Biases run.", self_only,
                 logger_finish),
         }},
        {"VornFile",
         kVornFileDoc,
         {
             def("__init__", nullptr,
                 {{"self", &F::self},
                  {"channel_ix", &F::channel_ix},
                  {"content_type", &F::content_type},
                  {"path", &F::path, none},
                  {"pixels", &F::pixels, none},
                  {"caption", &F::caption, nb::str("")},
                  {"priority", &F::priority, nb::int_(1)}},
                 vorn_file_init),
             def("to_wandb_image", "The image as a Weights & Biases image (None unless an image).", self_only,
                 vorn_file_to_wandb_image),
         }},
        {"VornData",
         kVornDataDoc,
         {
             def("__init__", nullptr,
                 {{"self", &D::self},
                  {"content_type", &D::content_type},
                  {"path", &D::path, none},
                  {"columns", &D::columns, none},
                  {"rows", &D::rows, none},
                  {"vega_preset", &D::vega_preset, none},
                  {"priority", &D::priority, nb::int_(3)}},
                 vorn_data_init),
             def("to_wandb", "The table as a Weights & Biases table (None for charts).", self_only, vorn_data_to_wandb),
             def("to_st",
                 "Returns None: the record has no other form to give.\n"
                 "\n"
                 "Args:\n"
                 "    entity: Accepted and not used.\n"
                 "    project: Accepted and not used.\n",
                 {{"self"}, {"entity"}, {"project"}}, vorn_data_to_st),
         }},
    };
}

// What the module binds when it is loaded, in this order.
void bind_imports(nb::module_ &m) {
    // The native code fetches these bindings by name, for example own("copy") in
    // run_configuration, so an attribute renamed here must be renamed at each such call.
    m.attr("copy") = import("copy");
    // start_wandb_run writes the key into os.environ through this binding before it calls
    // wandb.init.
    m.attr("os") = import("os");
    m.attr("json") = import("json");
    // Bound under its own name beside os, because update calls own("makedirs") to create the
    // output folder.
    bind_from(m, "os", {"makedirs"});
    m.attr("Image") = import("PIL.Image");
    // Imported at load even when no run gives a key; nothing here catches a failed import.
    m.attr("wandb") = import("wandb");
    bind_from(m, "lumvex.common_utils.job_reporter", {"VornLogger"});
    // base_labels and target_labels count on get_labels raising IndexError for a class past the
    // list, which they turn into a ValueError naming the setting or target.
    bind_from(m, "lumvex.common_utils.utils", {"get_labels", "normalise", "calc_entanglement"});
    bind_from(m, "lumvex.vision.plot_specs", {"entanglement_chart", "entanglement_matrix", "entanglement_graph"});
    m.attr("np") = import("numpy");
    bind_from(m, "lumvex.common_utils.console", {"log"});
    // verbosity_level asks it for the marker that lifts the cap. With a None or empty marker a
    // requested level 4 becomes 2, and for a baseline run, being below 3, then 0.
    bind_from(m, "lumvex.env", {"get_env_str"});
}

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Run recording: the Logger, and its records VornFile and VornData.\n"
        "\n"
        "A Logger turns each logged step of a run into a numbers record and an image-file record by\n"
        "verbosity level, writes the step's images as PNG files and the chart rows as JSON into vorn_files/,\n"
        "builds the result table on the run's final step, and hands the records to the remote job service\n"
        "and to Weights & Biases when those are configured. Loading the module sets numpy to print arrays in\n"
        "full.";
    Module mod(m, kModule);
    // Has to come before the print options below, which read np back from the module.
    bind_imports(m);
    // Arrays are always printed in full.
    nb::object np = m.attr("np");
    // By default numpy shortens the text of large arrays with an ellipsis; an infinite threshold
    // turns that off. The setting belongs to numpy, so it also changes how the importing program's
    // arrays print.
    np.attr("set_printoptions")("threshold"_a = np.attr("inf"));

    // Set while a routine of the package makes or rebinds a Logger, having
    // judged the run type itself (run_types.hpp).
    m.attr(kRunTypeJudged) =
        import("contextvars")
            .attr("ContextVar")(text(std::string(kModule) + "." + kRunTypeJudged), "default"_a = false);

    // The temporary vector lives until the loop ends, so the references to its specs and methods
    // stay valid.
    for (const ClassSpec &spec : classes()) {
        Class cls = mod.cls(spec.name).doc(spec.doc);
        for (const Function &method : spec.methods) cls.method(method);
        // build() comes after the last method is added, and only the finished class is bound in
        // the module.
        mod.add(spec.name, cls.build());
    }
}

}  // namespace lumvex::common_utils::run_recorder

// The first argument has to equal the extension's file name, since Python derives the init
// function it looks for from that name. An exception leaving define_module makes the import fail.
NB_MODULE(run_recorder, m) { lumvex::common_utils::run_recorder::define_module(m); }
