// The names the module binds when it is loaded, its constants, and the two
// classes built from their method tables.
#include "job_reporter.hpp"

#include <vector>

namespace nb = nanobind;
using namespace lumvex::native;
using namespace lumvex::job_reporter;

namespace {

// Any import failure fails the load.
void bind_imports(nb::module_ &m) {
    m.attr("print_log") = attr("lumvex.common_utils.console", "log");
    m.attr("monitoring") = import("lumvex.common_utils.monitoring");
    m.attr("atexit") = import("atexit");
    import("concurrent.futures");
    m.attr("concurrent") = import("concurrent");
    m.attr("requests") = import("requests");
    m.attr("HTTPAdapter") = attr("requests.adapters", "HTTPAdapter");
    m.attr("Retry") = attr("urllib3.util.retry", "Retry");
    m.attr("__version__") = attr("lumvex", "__version__");
    m.attr("get_env_value") = attr("lumvex.env", "get_env_value");
}

void bind_constants(nb::module_ &m) {
    m.attr("NUMBER_PRIORITY") = nb::int_(3);
    m.attr("MAX_THREADS") = nb::int_(100);
    m.attr("BATCH_STEP_INTERVAL") = nb::int_(10);
    // (connect, read) seconds for every request; a request that outlasts them
    // (after the retries) fails as a lost connection does.
    m.attr("REQUEST_TIMEOUT") = nb::make_tuple(10, 30);
}

std::vector<Function> logging_error_methods() {
    return {
        Function("__init__")
            .param("self")
            .param("message", nb::handle((PyObject *)&PyUnicode_Type))
            .param("response", import("requests").attr("Response"))
            .body(logging_error_init),
        Function("__str__").param("self").body(logging_error_str),
    };
}

// In the order the class defines them.
std::vector<Function> client_methods() {
    return {
        Function("__init__")
            .param("self")
            .param("vorn_api_key")
            .param("vorn_org_slug")
            .param("config")
            .body(client_init),
        Function("upload_file")
            .param("self")
            .param("iteration_step")
            .param("file_path")
            .param("content_type")
            .body(upload_file),
        Function("set_user_context").param("self").param("user_id").body(set_user_context),
        Function("set_job_context").param("self").param("job_id").body(set_job_context),
        Function("create_request_session")
            .param("self")
            .param("vorn_api_key")
            .param_default("vorn_org_slug", nb::none())
            .body(create_request_session),
        Function("upload_log_batch").param("self").body(upload_log_batch),
        Function("wait_for_completion").param("self").body(wait_for_completion),
        Function("finish")
            .param("self")
            .param_default("error", nb::bool_(false))
            .param_default("error_message", nb::none())
            .body(finish),
        Function("log_thread_callback").param("self").param("future").body(log_thread_callback),
        Function("log").param("self").param("step").param("data_log").param("file_log").body(log),
        Function("log_thread").param("self").param("step").param("data_log").param("file_log").body(log_thread),
    };
}

nb::object make_class(Class cls, const std::vector<Function> &methods) {
    for (const Function &f : methods) cls.method(f);
    return cls.build();
}

}  // namespace

NB_MODULE(job_reporter, m) {
    Module mod(m, own.name());
    bind_imports(m);
    bind_constants(m);
    Class logging_error = mod.cls("LoggingError");
    logging_error.base(nb::handle(PyExc_Exception)).doc("Raised when logging to remote server fails.");
    mod.add("LoggingError", make_class(logging_error, logging_error_methods()));
    mod.add("VornLogger", make_class(mod.cls("VornLogger"), client_methods()));
}
