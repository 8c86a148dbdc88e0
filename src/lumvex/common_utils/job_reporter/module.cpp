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
    using A = LoggingErrorInitArgs;
    nb::object str_type = nb::borrow((PyObject *)&PyUnicode_Type);
    return {
        def("__init__", nullptr,
            {{"self", &A::self},
             {"message", &A::message, {}, str_type},
             {"response", &A::response, {}, import("requests").attr("Response")}},
            logging_error_init),
        def("__str__", nullptr, {{"self", &SelfArgs::self}}, logging_error_str),
    };
}

// In the order the class defines them.
std::vector<Function> client_methods() {
    using I = ClientInitArgs;
    using U = UploadFileArgs;
    using S = SessionArgs;
    using F = FinishArgs;
    using L = StepArgs;
    const Params<StepArgs> step_params = {
        {"self", &L::self}, {"step", &L::step}, {"data_log", &L::data_log}, {"file_log", &L::file_log}};
    return {
        def("__init__", nullptr,
            {{"self", &I::self}, {"vorn_api_key", &I::vorn_api_key}, {"vorn_org_slug", &I::vorn_org_slug},
             {"config", &I::config}},
            client_init),
        def("upload_file", nullptr,
            {{"self", &U::self}, {"iteration_step", &U::iteration_step}, {"file_path", &U::file_path},
             {"content_type", &U::content_type}},
            upload_file),
        def("set_user_context", nullptr, {{"self", &ContextArgs::self}, {"user_id", &ContextArgs::id}},
            set_user_context),
        def("set_job_context", nullptr, {{"self", &ContextArgs::self}, {"job_id", &ContextArgs::id}}, set_job_context),
        def("create_request_session", nullptr,
            {{"self", &S::self}, {"vorn_api_key", &S::vorn_api_key}, {"vorn_org_slug", &S::vorn_org_slug, nb::none()}},
            create_request_session),
        def("upload_log_batch", nullptr, {{"self", &SelfArgs::self}}, upload_log_batch),
        def("wait_for_completion", nullptr, {{"self", &SelfArgs::self}}, wait_for_completion),
        def("finish", nullptr,
            {{"self", &F::self}, {"error", &F::error, nb::bool_(false)}, {"error_message", &F::error_message, nb::none()}},
            finish),
        def("log_thread_callback", nullptr, {{"self", &CallbackArgs::self}, {"future", &CallbackArgs::future}},
            log_thread_callback),
        def("log", nullptr, step_params, log),
        def("log_thread", nullptr, step_params, log_thread),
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
