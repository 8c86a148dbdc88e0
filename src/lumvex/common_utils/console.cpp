// lumvex.common_utils.console: the package's info lines, error reports,
// monitored warnings and logging set-up.
//
// The module's own bindings (logging, monitoring, the settings functions) are
// read at call time, so callers can replace them.
#include "native.hpp"

namespace lumvex::common_utils::console {

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

// Gives the package its console and logging functions, which pass messages to Python's logging and
// warnings modules and to the monitoring module. The error and warning paths send to monitoring
// before they log or warn, so a report is already handed over if the later step raises. Nothing is
// kept in C++ between calls: the functions look up their collaborators through this object by
// attribute name, so the names bound at load are the shared state. Logging set-up installs the
// warning formatter defined here by the same kind of lookup, which lets a replaced formatter take
// effect.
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

const char *kSimpleWarningFormatDoc =
    "Formats a warning as the package shows it once warnings are suppressed: only its text.\n"
    "\n"
    "Used as warnings.formatwarning by configure_logging.\n"
    "\n"
    "Args:\n"
    "    message: The warning (or its text).\n"
    "    category: The warning's class; not shown.\n"
    "    filename: The file that issued it; not shown.\n"
    "    lineno: The line that issued it; not shown.\n"
    "    line (optional): The source line; not shown. Defaults to None.\n"
    "\n"
    "Returns:\n"
    "    str: \"\\n\\nWARNING: \" followed by the warning's text and \"\\n\\n\".\n";

const char *kConfigureLoggingDoc =
    "Sets up logging from the named settings log_level and suppress_warnings.\n"
    "\n"
    "The root logger gets the level of the setting log_level and prints each record as\n"
    "\"%(levelname)s: %(message)s\". When the setting suppress_warnings is true, warnings are shown in\n"
    "the short form of simple_warning_format, warnings from the modules tensorflow and torch are\n"
    "ignored, and TF_CPP_MIN_LOG_LEVEL is set to \"2\" in the process environment.\n";

const char *kLogDoc =
    "Writes an info line through the standard logging module (the root logger).\n"
    "\n"
    "Args:\n"
    "    message (str): The line, written as it is (never %-expanded).\n"
    "\n"
    "Raises:\n"
    "    TypeError: when message is not a str.\n";

// ---- the five functions ----

// The custom message when one is given (not None, not empty), else str(e).
struct PrintErrorArgs {
    // e must be an Exception, message may be None, and exit takes any object, since its truth
    // value decides and not its type.
    nb::object e, message, exit;
};
// The text is worked out before anything is reported, so an exception whose str() fails leaves
// neither a monitoring event nor a log line. KeyboardInterrupt and SystemExit derive from
// BaseException alone and do not fit the type check on e.
nb::object print_error(PrintErrorArgs &a) {
    check_instance(a.e, "e", nb::handle(PyExc_Exception));
    check_str(a.message, "message", /*none_ok=*/true);
    nb::object text = (a.message.is_none() || length(a.message) == 0) ? nb::object(nb::str(a.e)) : a.message;
    own("monitoring").attr("capture_exception")(a.e);
    own("logging").attr("error")(text);
    // sys.exit works by raising SystemExit, so it must stay last: the event and the log line are
    // out by then, and a caller that catches it carries on.
    if (truthy(a.exit)) own("sys").attr("exit")(2);
    return nb::none();
}

// The one parameter of simple_warning_format and log; the other parameters of
// simple_warning_format are the warnings module's and go unread.
struct MessageArgs {
    nb::object message;
};

// The warnings module calls its formatter with the message, category, file name, line number and
// source line, so the registered signature has to accept all five. The text "low memory" comes out
// as "WARNING: low memory" between two pairs of newlines.
nb::object simple_warning_format(MessageArgs &a) {
    return nb::str("\n\nWARNING: ") + nb::str(format_value(a.message)) + nb::str("\n\n");
}

struct PrintWarningArgs {
    // level goes to monitoring alone and is not checked here; the Python warning is issued without
    // it.
    nb::object message, level;
};
nb::object print_warning(PrintWarningArgs &a) {
    check_str(a.message, "message");
    own("monitoring").attr("capture_message")(a.message, a.level);
    // Without a category this is a UserWarning subject to the active filters. It may be hidden as
    // a repeat, or raised as an exception if a filter says "error", though monitoring has received
    // the message by then.
    own("warnings").attr("warn")(a.message);
    return nb::none();
}

// Logging first; the warning display and filters only when warnings are to be
// suppressed.
nb::object configure_logging(NoArgs &) {
    nb::object level = own("get_env_str")("log_level");
    // basicConfig does nothing when the root logger already has handlers, so level and format take
    // effect only if no one configured logging earlier.
    own("logging").attr("basicConfig")("level"_a = level, "format"_a = "%(levelname)s: %(message)s");
    // Returning here leaves the warnings state as it is; a later call with the setting off does
    // not undo an earlier suppression.
    if (!truthy(own("get_env_bool")("suppress_warnings"))) return nb::none();
    nb::object warnings = own("warnings");
    warnings.attr("formatwarning") = own("simple_warning_format");
    // The module argument is a regular expression matched from the start of the module name, so
    // "torch" also covers "torch.nn" and any other module whose name begins that way. Filters are
    // inserted at the front and win over those already present.
    warnings.attr("filterwarnings")("ignore", "module"_a = "tensorflow");
    warnings.attr("filterwarnings")("ignore", "module"_a = "torch");
    // Writing through os.environ changes the real process environment, so native code that reads
    // the variable afterwards and child processes started later see it.
    setitem(own("os").attr("environ"), nb::str("TF_CPP_MIN_LOG_LEVEL"), nb::str("2"));
    return nb::none();
}

// The message is the record's only argument, so it is never %-expanded.
nb::object log_line(MessageArgs &a) {
    check_str(a.message, "message");
    own("logging").attr("info")(a.message);
    return nb::none();
}

// ---- registration ----

void bind_imports(nb::module_ &m) {
    // The attribute names must equal the strings passed to own(); a mismatch compiles and shows up
    // as a failed lookup at call time.
    m.attr("logging") = import("logging");
    m.attr("os") = import("os");
    m.attr("warnings") = import("warnings");
    m.attr("sys") = import("sys");
    m.attr("monitoring") = import("lumvex.common_utils.monitoring");
    bind_from(m, "typing", {"Optional"});
    bind_from(m, "lumvex.env", {"get_env_bool", "get_env_str"});
}

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Console messages of lumvex: info lines, error reports, monitored warnings and the logging set-up.\n"
        "\n"
        "log writes an info line, print_error reports an exception to monitoring and the log (and may end\n"
        "the process with exit status 2), print_warning reports a warning to monitoring and issues it, and\n"
        "configure_logging sets up logging from the named settings log_level and suppress_warnings.";
    Module mod(m, own.name());
    bind_imports(m);
    nb::object str_type = nb::borrow((PyObject *)&PyUnicode_Type), exception_type = nb::borrow(PyExc_Exception);
    using E = PrintErrorArgs;
    // Parameters without a field pointer are part of the Python signature but are stored nowhere,
    // which is why simple_warning_format can share MessageArgs with log.
    define(mod, {
                    def("print_error", kPrintErrorDoc,
                        {{"e", &E::e, {}, exception_type},
                         {"message", &E::message, nb::none(), eval("Optional[str]")},
                         {"exit", &E::exit, nb::bool_(false)}},
                        print_error),
                    def("simple_warning_format", kSimpleWarningFormatDoc,
                        {{"message", &MessageArgs::message},
                         {"category"},
                         {"filename"},
                         {"lineno"},
                         {"line", nullptr, nb::none()}},
                        simple_warning_format),
                    def("print_warning", kPrintWarningDoc,
                        {{"message", &PrintWarningArgs::message, {}, str_type},
                         {"level", &PrintWarningArgs::level, nb::str("warning")}},
                        print_warning),
                    def("configure_logging", kConfigureLoggingDoc, {}, configure_logging),
                    def("log", kLogDoc, {{"message", &MessageArgs::message, {}, str_type}}, log_line),
                });
}

}  // namespace lumvex::common_utils::console

NB_MODULE(console, m) { lumvex::common_utils::console::define_module(m); }
