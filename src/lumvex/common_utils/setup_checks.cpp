// lumvex.common_utils.setup_checks: mode and dependency checks run by the caller
// while preparing a run.
//
// Installed versions are read with importlib.metadata and requirement strings are
// parsed with packaging (setuptools' pkg_resources is gone from current
// installations). Both are bound as module attributes and looked up when a check
// runs, as are the exception classes and sibling functions, so callers can
// replace any of them.
#include "native.hpp"

namespace lumvex::common_utils::setup_checks {

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

const ModuleAttrs own{"lumvex.common_utils.setup_checks"};

nb::object requirement_of(nb::handle entry) { return getitem(entry, nb::str("requirement")); }

// ---- the two exception classes ----

// What both initialisers do once their message is made: keep the argument under
// its own name, then give the base exception the message as its only argument.
nb::object init_exception(nb::handle self, PyObject *base, const char *attribute, nb::handle value,
                          nb::handle message) {
    nb::setattr(self, attribute, value);
    nb::handle(base).attr("__init__")(self, message);
    return nb::none();
}

struct MissingDependencyArgs {
    nb::object self, requirement, version_conflict;
};

nb::object missing_dependency_init(MissingDependencyArgs &a) {
    nb::handle requirement = a.requirement;
    check_str(requirement, "requirement");
    nb::str req = nb::borrow<nb::str>(requirement);
    nb::object message =
        truthy(a.version_conflict)
            ? nb::str("Lumvex requires '") + req +
                  nb::str(
                      "' to run. The package was found on the system but it does not meet the "
                      "version requirements.")
            : nb::str("Lumvex requires '") + req + nb::str("' to run but it is not currently installed.");
    return init_exception(a.self, PyExc_ImportError, "requirement", requirement, message);
}

struct ExperimentalModeArgs {
    nb::object self, mode;
};

nb::object experimental_mode_init(ExperimentalModeArgs &a) {
    nb::object message = nb::str("Lumvex's '") + format_value(a.mode) + nb::str("' mode is currently experimental.");
    return init_exception(a.self, PyExc_ValueError, "mode", a.mode, message);
}

// ---- the checks ----

// The check of one required entry: parse the requirement, skip it when its
// environment marker excludes this system, then compare the installed version
// with the bound (pre-releases count, so a development build of a newer release
// passes). Raises MissingDependencyError for a missing or outdated distribution.
void check_entry(nb::handle entry) {
    nb::object requirement = own("Requirement")(requirement_of(entry));
    nb::object marker = requirement.attr("marker");
    if (!marker.is_none() && !truthy(marker.attr("evaluate")())) return;

    nb::object installed;
    try {
        installed = own("metadata").attr("version")(requirement.attr("name"));
    } catch (nb::python_error &e) {
        if (!e.matches(own("metadata").attr("PackageNotFoundError"))) throw;
        // Raised while the lookup error is being handled: it stays attached as the context.
        nb::object exc = own("MissingDependencyError")(requirement_of(entry), "versionConflict"_a = false);
        raise_in_context(exc, e);
    }
    if (truthy(requirement.attr("specifier").attr("contains")(installed, "prereleases"_a = true))) return;
    raise_instance(own("MissingDependencyError")(requirement_of(entry), "versionConflict"_a = true));
}

// The first failing entry ends the walk; later entries are not looked up.
struct RequirementsArgs {
    nb::object requirements;
};

nb::object is_installed(RequirementsArgs &a) {
    for (nb::handle entry : a.requirements) {
        if (truthy(getitem(entry, nb::str("optional")))) continue;
        check_entry(entry);
    }
    return nb::bool_(true);
}

// The one parameter of validate_deps and validate_mode.
struct ModeArgs {
    nb::object mode;
};

// Anything but "pt" is checked as the TensorFlow flavour; a mode that is not
// "tf" either is warned about once, naming the two modes.
nb::object validate_deps(ModeArgs &a) {
    const bool torch = equal(a.mode, nb::str("pt"));
    if (!torch && !equal(a.mode, nb::str("tf"))) {
        nb::object message = nb::str(
                                 "validate_deps: mode {!r} is neither \"pt\" (PyTorch) nor \"tf\" (TensorFlow): "
                                 "the TensorFlow packages are checked")
                                 .attr("format")(a.mode);
        warn_user(message);
    }
    const char *flavour = torch ? "torch" : "tensorflow";
    nb::object check = own("is_installed");
    check(getitem(own("optional_requirements"), nb::str(flavour)));
    return nb::none();
}

nb::object validate_mode(ModeArgs &a) {
    check_str(a.mode, "mode");
    nb::str mode = nb::borrow<nb::str>(a.mode);
    bool is_tf = equal(mode, nb::str("tf"));
    if (!is_tf && !equal(mode, nb::str("pt")))
        raise_instance(nb::handle(PyExc_ValueError)(nb::str("Invalid mode '") + mode +
                                                    nb::str("'. Must be one of 'pt' or 'tf'.")));
    own("monitoring").attr("set_tag")("mode", mode);
    if (is_tf) raise_instance(own("ExperimentalModeError")(mode));
    nb::object literal = own("Literal")[nb::make_tuple("pt", "tf")];
    return own("cast")(literal, mode);
}

// ---- registration ----

void bind_imports(nb::module_ &m) {
    import("lumvex.common_utils.monitoring");
    bind_from(m, "lumvex.common_utils", {"monitoring"});
    import("importlib.metadata");
    bind_from(m, "importlib", {"metadata"});
    import("packaging.requirements");
    bind_from(m, "packaging.requirements", {"Requirement"});
    bind_from(m, "typing", {"Literal", "cast"});
    bind_from(m, "lumvex.common_utils.requirements", {"optional_requirements", "RequirementList"});
}

struct ExceptionClass {
    const char *name;
    PyObject *base;
    const char *doc;
    Function init;
};

std::vector<ExceptionClass> exception_classes() {
    using M = MissingDependencyArgs;
    using E = ExperimentalModeArgs;
    return {
        {"MissingDependencyError", PyExc_ImportError,
         "\n    Raised when a required dependency is not installed or doesn't meet the version requirements.\n    ",
         def("__init__", nullptr,
             {{"self", &M::self},
              {"requirement", &M::requirement, {}, nb::str("str")},
              {"versionConflict", &M::version_conflict, nb::bool_(false), nb::str("bool")}},
             missing_dependency_init)},
        {"ExperimentalModeError", PyExc_ValueError,
         "\n    Raised when the selected mode is considered experimental.\n    ",
         def("__init__", nullptr, {{"self", &E::self}, {"mode", &E::mode, {}, nb::str("Literal['pt', 'tf']")}},
             experimental_mode_init)},
    };
}

const char *const kIsInstalledDoc =
    "Checks that every required entry of a requirement list is installed in a version it allows.\n"
    "\n"
    "Entries marked optional are skipped, and so is an entry whose environment marker excludes this\n"
    "system. Installed versions are read from the package metadata; pre-releases count, so a\n"
    "development build of a newer release passes. The first entry that fails ends the check.\n"
    "\n"
    "Args:\n"
    "    requirements (RequirementList): Entries with the keys \"requirement\" (a requirement string such\n"
    "        as \"torch>=1.13.0\") and \"optional\".\n"
    "\n"
    "Returns:\n"
    "    bool: True when every required entry is met.\n"
    "\n"
    "Raises:\n"
    "    MissingDependencyError: when a required distribution is not installed, or is installed in a\n"
    "        version its requirement does not allow (then with versionConflict set).\n";

const char *const kValidateDepsDoc =
    "Checks that the framework packages of a mode are installed (see is_installed).\n"
    "\n"
    "Args:\n"
    "    mode (Literal['pt', 'tf']): \"pt\" checks the PyTorch requirements; any other value checks the\n"
    "        TensorFlow ones (a value other than \"tf\" with a warning).\n"
    "\n"
    "Raises:\n"
    "    MissingDependencyError: when a required package of that framework is missing or outdated.\n";

const char *const kValidateModeDoc =
    "Checks the run mode and tags the monitoring reports with it.\n"
    "\n"
    "Args:\n"
    "    mode (str): \"pt\" for PyTorch or \"tf\" for TensorFlow.\n"
    "\n"
    "Returns:\n"
    "    Literal['pt', 'tf']: The mode, when it is \"pt\".\n"
    "\n"
    "Raises:\n"
    "    ExperimentalModeError: for \"tf\", which is experimental (after the tag is set).\n"
    "    ValueError: for any other text.\n"
    "    TypeError: when mode is not a str.\n";

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Checks made while preparing a run: the mode, and the framework packages it needs.\n"
        "\n"
        "validate_mode accepts \"pt\" and raises ExperimentalModeError for \"tf\"; validate_deps and\n"
        "is_installed raise MissingDependencyError for a framework package that is missing or outdated.";
    Module mod(m, own.name());
    bind_imports(m);
    for (const ExceptionClass &e : exception_classes())
        mod.add(e.name, mod.cls(e.name).base(nb::handle(e.base)).doc(e.doc).method(e.init).build());
    // The annotations are texts, as written in the signatures.
    nb::object mode_type = nb::str("Literal['pt', 'tf']");
    define(mod,
           {
               def("is_installed", kIsInstalledDoc,
                   {{"requirements", &RequirementsArgs::requirements, {}, nb::str("RequirementList")}}, is_installed),
               def("validate_deps", kValidateDepsDoc, {{"mode", &ModeArgs::mode, {}, mode_type}}, validate_deps),
               def("validate_mode", kValidateModeDoc, {{"mode", &ModeArgs::mode, {}, nb::str("str")}}, validate_mode,
                   mode_type),
           });
}

}  // namespace lumvex::common_utils::setup_checks

NB_MODULE(setup_checks, m) { lumvex::common_utils::setup_checks::define_module(m); }
