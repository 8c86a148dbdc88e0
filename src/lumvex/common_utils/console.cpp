// lumvex.common_utils.console: the package's info lines, error reports,
// monitored warnings and logging set-up.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.common_utils.console";

const char *kPrintErrorDoc =
    "\n"
    "    Prints an error message and optionally exits the program.\n"
    "\n"
    "    Args:\n"
    "        e (Exception): The exception that was raised.\n"
    "        message (Optional[str], optional): An optional custom error message. If not provided, the string "
    "representation of the exception is used. Defaults to None.\n"
    "        exit (bool, optional): Whether to exit the program after printing the error message. Defaults to "
    "False.\n"
    "\n"
    "    Raises:\n"
    "        SystemExit: If exit is True, the function will call sys.exit(2) after printing the error message.\n"
    "    ";

const char *kPrintWarningDoc =
    "\n"
    "    Prints a warning message and sends it to the monitoring system.\n"
    "\n"
    "    Args:\n"
    "        message (str): The warning message to be printed and sent to the monitoring system.\n"
    "        level (str, optional): The severity level of the warning. Defaults to \"warning\".\n"
    "    ";

// The module's own bindings are read at call time, so callers can replace them.
nb::object own(const char *name) { return attr(kModule, name); }

}  // namespace

NB_MODULE(console, m) {
    Module mod(m, kModule);

    // Names bound at load, as the module's namespace offers them.
    m.attr("logging") = import("logging");
    m.attr("os") = import("os");
    m.attr("warnings") = import("warnings");
    m.attr("sys") = import("sys");
    m.attr("monitoring") = import("lumvex.common_utils.monitoring");
    bind_from(m, "typing", {"Optional"});
    bind_from(m, "lumvex.env", {"get_env_bool", "get_env_str"});

    nb::object str_type = nb::borrow((PyObject *)&PyUnicode_Type);

    mod.def(mod.function("print_error")
                .doc(kPrintErrorDoc)
                .param("e", nb::borrow(PyExc_Exception))
                .param_default("message", nb::none(), eval("Optional[str]"))
                .param_default("exit", nb::bool_(false))
                .body([](Call &c) -> nb::object {
                    check_instance(c.at(0), "e", nb::handle(PyExc_Exception));
                    check_str(c.at(1), "message", /*none_ok=*/true);
                    nb::object text = (c.at(1).is_none() || nb::len(c.at(1)) == 0) ? nb::object(nb::str(c.at(0)))
                                                                             : nb::borrow(c.at(1));
                    own("monitoring").attr("capture_exception")(c.at(0));
                    own("logging").attr("error")(text);
                    if (truthy(c.at(2))) own("sys").attr("exit")(2);
                    return nb::none();
                }));

    mod.def(mod.function("simple_warning_format")
                .no_doc()
                .param("message")
                .param("category")
                .param("filename")
                .param("lineno")
                .param_default("line", nb::none())
                .body([](Call &c) -> nb::object {
                    return nb::str("\n\nWARNING: ") + nb::str(format_value(c.at(0))) + nb::str("\n\n");
                }));

    mod.def(mod.function("print_warning")
                .doc(kPrintWarningDoc)
                .param("message", str_type)
                .param_default("level", nb::str("warning"))
                .body([](Call &c) -> nb::object {
                    check_str(c.at(0), "message");
                    own("monitoring").attr("capture_message")(c.at(0), c.at(1));
                    own("warnings").attr("warn")(c.at(0));
                    return nb::none();
                }));

    mod.def(mod.function("configure_logging").no_doc().body([](Call &) -> nb::object {
        nb::object level = own("get_env_str")("log_level");
        nb::object logging = own("logging");
        logging.attr("basicConfig")("level"_a = level, "format"_a = "%(levelname)s: %(message)s");
        if (!truthy(own("get_env_bool")("suppress_warnings"))) return nb::none();
        nb::object warnings = own("warnings");
        warnings.attr("formatwarning") = own("simple_warning_format");
        warnings.attr("filterwarnings")("ignore", "module"_a = "tensorflow");
        warnings.attr("filterwarnings")("ignore", "module"_a = "torch");
        own("os").attr("environ")["TF_CPP_MIN_LOG_LEVEL"] = "2";
        return nb::none();
    }));

    mod.def(mod.function("log").no_doc().param("message", str_type).body([](Call &c) -> nb::object {
        check_str(c.at(0), "message");
        own("logging").attr("info")(c.at(0));
        return nb::none();
    }));
}
