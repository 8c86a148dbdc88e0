// lumvex.common_utils.console: the package's info lines, error reports,
// monitored warnings and logging set-up.
//
// The module's own bindings (logging, monitoring, the settings functions) are
// read at call time, so callers can replace them.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

const ModuleAttrs own{"lumvex.common_utils.console"};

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

// ---- the five functions ----

// The custom message when one is given (not None, not empty), else str(e).
nb::object print_error(Call &c) {
    nb::handle e = c["e"], message = c["message"];
    check_instance(e, "e", nb::handle(PyExc_Exception));
    check_str(message, "message", /*none_ok=*/true);
    nb::object text = (message.is_none() || length(message) == 0) ? nb::object(nb::str(e)) : nb::borrow(message);
    own("monitoring").attr("capture_exception")(e);
    own("logging").attr("error")(text);
    if (truthy(c["exit"])) own("sys").attr("exit")(2);
    return nb::none();
}

nb::object simple_warning_format(Call &c) {
    return nb::str("\n\nWARNING: ") + nb::str(format_value(c["message"])) + nb::str("\n\n");
}

nb::object print_warning(Call &c) {
    nb::handle message = c["message"];
    check_str(message, "message");
    own("monitoring").attr("capture_message")(message, c["level"]);
    own("warnings").attr("warn")(message);
    return nb::none();
}

// Logging first; the warning display and filters only when warnings are to be
// suppressed.
nb::object configure_logging(Call &) {
    nb::object level = own("get_env_str")("log_level");
    own("logging").attr("basicConfig")("level"_a = level, "format"_a = "%(levelname)s: %(message)s");
    if (!truthy(own("get_env_bool")("suppress_warnings"))) return nb::none();
    nb::object warnings = own("warnings");
    warnings.attr("formatwarning") = own("simple_warning_format");
    warnings.attr("filterwarnings")("ignore", "module"_a = "tensorflow");
    warnings.attr("filterwarnings")("ignore", "module"_a = "torch");
    setitem(own("os").attr("environ"), nb::str("TF_CPP_MIN_LOG_LEVEL"), nb::str("2"));
    return nb::none();
}

// The message is the record's only argument, so it is never %-expanded.
nb::object log(Call &c) {
    nb::handle message = c["message"];
    check_str(message, "message");
    own("logging").attr("info")(message);
    return nb::none();
}

// ---- registration ----

void bind_imports(nb::module_ &m) {
    m.attr("logging") = import("logging");
    m.attr("os") = import("os");
    m.attr("warnings") = import("warnings");
    m.attr("sys") = import("sys");
    m.attr("monitoring") = import("lumvex.common_utils.monitoring");
    bind_from(m, "typing", {"Optional"});
    bind_from(m, "lumvex.env", {"get_env_bool", "get_env_str"});
}

std::vector<Function> functions(const Module &mod) {
    nb::handle str_type((PyObject *)&PyUnicode_Type);
    return {
        mod.function("print_error")
            .doc(kPrintErrorDoc)
            .param("e", nb::handle(PyExc_Exception))
            .param_default("message", nb::none(), eval("Optional[str]"))
            .param_default("exit", nb::bool_(false))
            .body(print_error),
        mod.function("simple_warning_format")
            .no_doc()
            .param("message")
            .param("category")
            .param("filename")
            .param("lineno")
            .param_default("line", nb::none())
            .body(simple_warning_format),
        mod.function("print_warning")
            .doc(kPrintWarningDoc)
            .param("message", str_type)
            .param_default("level", nb::str("warning"))
            .body(print_warning),
        mod.function("configure_logging").no_doc().body(configure_logging),
        mod.function("log").no_doc().param("message", str_type).body(log),
    };
}

}  // namespace

NB_MODULE(console, m) {
    Module mod(m, own.name());
    bind_imports(m);
    for (const Function &f : functions(mod)) mod.def(f);
}
