// lumvex.common_utils.setup_checks: mode and dependency checks run by the caller
// while preparing a run.
//
// Installed versions are read with importlib.metadata and requirement strings are
// parsed with packaging (setuptools' pkg_resources is gone from current
// installations). Both are bound as module attributes and looked up when a check
// runs, as are the exception classes and sibling functions, so callers can
// replace any of them.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.common_utils.setup_checks";

nb::object own(const char *name) { return attr(kModule, name); }

// Raises `exc_type(message)` with a message that is already an interpreter string
// (kept as such so that any text the caller passed in survives unchanged).
[[noreturn]] void raise_text(PyObject *exc_type, const nb::object &message) {
    raise_instance(nb::handle(exc_type)(message));
}

// The check of one required entry: parse the requirement, skip it when its
// environment marker excludes this system, then compare the installed version
// with the bound (pre-releases count, so a development build of a newer release
// passes). Raises MissingDependencyError for a missing or outdated distribution.
void check_entry(nb::handle entry) {
    nb::object requirement = own("Requirement")(entry["requirement"]);
    nb::object marker = requirement.attr("marker");
    if (!marker.is_none() && !truthy(marker.attr("evaluate")())) return;

    nb::object installed;
    try {
        installed = own("metadata").attr("version")(requirement.attr("name"));
    } catch (nb::python_error &e) {
        if (!e.matches(own("metadata").attr("PackageNotFoundError"))) throw;
        // Raised while the lookup error is being handled: it stays attached as the context.
        nb::object exc = own("MissingDependencyError")(entry["requirement"], "versionConflict"_a = false);
        raise_in_context(exc, e);
    }
    if (truthy(requirement.attr("specifier").attr("contains")(installed, "prereleases"_a = true))) return;
    raise_instance(own("MissingDependencyError")(entry["requirement"], "versionConflict"_a = true));
}

}  // namespace

NB_MODULE(setup_checks, m) {
    Module mod(m, kModule);

    import("lumvex.common_utils.monitoring");
    bind_from(m, "lumvex.common_utils", {"monitoring"});
    import("importlib.metadata");
    bind_from(m, "importlib", {"metadata"});
    import("packaging.requirements");
    bind_from(m, "packaging.requirements", {"Requirement"});
    bind_from(m, "typing", {"Literal", "cast"});
    bind_from(m, "lumvex.common_utils.requirements", {"optional_requirements", "RequirementList"});

    Class missing = mod.cls("MissingDependencyError");
    missing.base(nb::handle(PyExc_ImportError))
        .doc("\n    Raised when a required dependency is not installed or doesn't meet the version requirements.\n    ")
        .method(Function("__init__")
                    .no_doc()
                    .param("self")
                    .param("requirement", nb::str("str"))
                    .param_default("versionConflict", nb::bool_(false), nb::str("bool"))
                    .body([](Call &c) -> nb::object {
                        check_str(c.at(1), "requirement");
                        nb::setattr(c.at(0), "requirement", c.at(1));
                        nb::str req = nb::borrow<nb::str>(c.at(1));
                        nb::object message =
                            truthy(c.at(2)) ? nb::str("Lumvex requires '") + req +
                                               nb::str("' to run. The package was found on the system but it "
                                                       "does not meet the version requirements.")
                                         : nb::str("Lumvex requires '") + req +
                                               nb::str("' to run but it is not currently installed.");
                        nb::handle(PyExc_ImportError).attr("__init__")(c.at(0), message);
                        return nb::none();
                    }));
    mod.add("MissingDependencyError", missing.build());

    Class experimental = mod.cls("ExperimentalModeError");
    experimental.base(nb::handle(PyExc_ValueError))
        .doc("\n    Raised when the selected mode is considered experimental.\n    ")
        .method(Function("__init__")
                    .no_doc()
                    .param("self")
                    .param("mode", nb::str("Literal['pt', 'tf']"))
                    .body([](Call &c) -> nb::object {
                        nb::setattr(c.at(0), "mode", c.at(1));
                        nb::object message = nb::str("Lumvex's '") + format_value(c.at(1)) +
                                             nb::str("' mode is currently experimental.");
                        nb::handle(PyExc_ValueError).attr("__init__")(c.at(0), message);
                        return nb::none();
                    }));
    mod.add("ExperimentalModeError", experimental.build());

    mod.def(mod.function("is_installed")
                .no_doc()
                .param("requirements", nb::str("RequirementList"))
                .body([](Call &c) -> nb::object {
                    // The first failing entry ends the walk; later entries are not looked up.
                    for (nb::handle entry : c.at(0)) {
                        if (truthy(entry["optional"])) continue;
                        check_entry(entry);
                    }
                    return nb::bool_(true);
                }));

    mod.def(mod.function("validate_deps")
                .no_doc()
                .param("mode", nb::str("Literal['pt', 'tf']"))
                .body([](Call &c) -> nb::object {
                    // Anything but "pt" is checked as the TensorFlow flavour.
                    const char *flavour = equal(c.at(0), nb::str("pt")) ? "torch" : "tensorflow";
                    nb::object is_installed = own("is_installed");
                    is_installed(getitem(own("optional_requirements"), nb::str(flavour)));
                    return nb::none();
                }));

    mod.def(mod.function("validate_mode")
                .no_doc()
                .param("mode", nb::str("str"))
                .returns(nb::str("Literal['pt', 'tf']"))
                .body([](Call &c) -> nb::object {
                    check_str(c.at(0), "mode");
                    nb::str mode = nb::borrow<nb::str>(c.at(0));
                    bool is_tf = equal(mode, nb::str("tf"));
                    if (!is_tf && !equal(mode, nb::str("pt")))
                        raise_text(PyExc_ValueError,
                                   nb::str("Invalid mode '") + mode + nb::str("'. Must be one of 'pt' or 'tf'."));
                    own("monitoring").attr("set_tag")("mode", mode);
                    if (is_tf) raise_instance(own("ExperimentalModeError")(mode));
                    nb::object literal = own("Literal")[nb::make_tuple("pt", "tf")];
                    return own("cast")(literal, mode);
                }));
}
