// The names the module binds when it is loaded, its constants, and the two
// classes built from their method tables.
#include "job_reporter.hpp"

#include <vector>

namespace lumvex::common_utils::job_reporter {

namespace {

// Any import failure fails the load.
void bind_imports(nb::module_ &m) {
    // The C++ print_log looks this name up on each call, so replacing it redirects every info line
    // that goes through print_log, those of report_error included.
    m.attr("print_log") = attr("lumvex.common_utils.console", "log");
    // The module itself is bound rather than its functions: set_context fetches set_user or
    // set_job_context from it by name, and forget_client calls its drain once the service has
    // taken the end message.
    m.attr("monitoring") = import("lumvex.common_utils.monitoring");
    // client_init registers the client's finish here and forget_client or release_unopened takes
    // it out again. Each fetches a fresh bound method, which works because unregister compares by
    // equality, and it ignores a function that was never registered.
    m.attr("atexit") = import("atexit");
    import("concurrent.futures");
    // The bare import before this line is needed: loading the package alone does not give it a
    // `futures` attribute, and set_state reads concurrent.futures.ThreadPoolExecutor through this
    // name.
    m.attr("concurrent") = import("concurrent");
    // A replacement has to offer `exceptions` as well as `Session`, since transport_failure takes
    // its exception classes from here.
    m.attr("requests") = import("requests");
    m.attr("HTTPAdapter") = attr("requests.adapters", "HTTPAdapter");
    // This must be a class that can be subclassed: noticing_retry derives from it and calls its
    // `increment`. The base is captured when a session is made, so a later replacement affects
    // only clients created afterwards.
    m.attr("Retry") = attr("urllib3.util.retry", "Retry");
    // The value goes into the x-lumvex-version header without passing through header_text, so it
    // must already be text.
    m.attr("__version__") = attr("lumvex", "__version__");
    // set_state asks it for vorn_api_url_base and has refuse_clear_text check the answer before
    // any pool or session exists, so a refused address leaves nothing to release.
    m.attr("get_env_value") = attr("lumvex.env", "get_env_value");
}

// These are plain module attributes looked up at the point of use. MAX_THREADS is read while a
// client is constructed, REQUEST_TIMEOUT at each service_post, so changing the latter also affects
// clients that already exist.
void bind_constants(nb::module_ &m) {
    m.attr("NUMBER_PRIORITY") = nb::int_(3);
    // It sizes both the worker pool and the session's connection pool, so with 100 workers
    // uploading at once each can keep a reusable connection. Splitting the two values would make
    // connections beyond the pool size be opened and thrown away.
    m.attr("MAX_THREADS") = nb::int_(100);
    // Between sends the payloads wait in memory in batch_payloads. close_job sends what is left,
    // so a run need not end on a sending step.
    m.attr("BATCH_STEP_INTERVAL") = nb::int_(10);
    // (connect, read) seconds for every request; a request that outlasts them
    // (after the retries) fails as a lost connection does.
    m.attr("REQUEST_TIMEOUT") = nb::make_tuple(10, 30);
}

// An empty third field means the parameter has no default. The text check on `message` happens in
// logging_error_init through check_str.
std::vector<Function> logging_error_methods() {
    using A = LoggingErrorInitArgs;
    // The type object is static and not owned here, so borrow takes a reference of its own;
    // stealing one would release a reference this code never held.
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

// The half minute follows from create_request_session: five retries with a backoff factor of 1
// sleep 0, 2, 4, 8 and 16 seconds, 30 in all, plus the time of the attempts themselves. The two
// failure paths depend on the status: a 401 is not retried and comes back as a refusal, while a
// 503 that outlasts the retries raises and takes the release path. Keep this text in step with
// those settings.
const char *const kClientDoc =
    "Client of the remote job-events service: one job per run, fed step by step.\n"
    "\n"
    "Made with the access key, the organisation slug (or None) and the run configuration dictionary,\n"
    "it opens a job on the service at the named setting vorn_api_url_base and writes the report\n"
    "address as an info line. Each logged step is turned into entries on a pool of up to MAX_THREADS\n"
    "worker threads (its image files uploaded on the way) and the entries go out in batches, at step 1\n"
    "and every BATCH_STEP_INTERVAL steps; finish sends the rest and closes the job, and also runs when\n"
    "the interpreter exits. Remote logging never stops a run: a failure inside a worker, a batch the\n"
    "service refuses and a job it will not close each become one info line.\n"
    "\n"
    "A start the service refuses, or answers without a job (an answer that is no JSON, cannot be read\n"
    "or holds no job_id), finishes the client at once (\"Failed with Failed to start job: ...\", then\n"
    "\"Finishing...\") with the end message {\"job_id\": null, \"error\": true, \"error_message\":\n"
    "\"Failed to start job: ...\"}, so the service learns that the start failed; when the service\n"
    "refuses that end too, a later finish sends the same end again. A start that raises\n"
    "(the service cannot be reached) releases the client before its error leaves the constructor; the\n"
    "start's retries take about half a minute, and one line on stderr says when they begin. Neither\n"
    "tries anything at exit.\n"
    "\n"
    "Args:\n"
    "    vorn_api_key (str): The access key, sent with every request to the service.\n"
    "    vorn_org_slug (str or None): The organisation, sent with every request when given.\n"
    "    config (dict): The run configuration, sent as it is with the start of the job (its values must\n"
    "        be JSON-encodable).\n"
    "\n"
    "Raises:\n"
    "    ValueError: when vorn_api_url_base is a plain http:// address of a host other than the\n"
    "        loopback (the access key would travel in the clear).\n";

// The upload address can carry a signature in its query. Text written through report_error loses
// it: "/up/a.png?sig=1" becomes "/up/a.png".
const char *const kUploadFileDoc =
    "Uploads one file of a step and returns the key the service gave it.\n"
    "\n"
    "Asks the service for an upload address (named after the file and its type), then sends the\n"
    "file's bytes there with none of the service's headers.\n"
    "\n"
    "Args:\n"
    "    iteration_step (int): The step the file belongs to.\n"
    "    file_path (str): The file; its name after the last \"/\" is the name the service keeps.\n"
    "    content_type (str): The record's content type, such as \"IMAGE\"; the file's extension is added\n"
    "        (\"IMAGE/png\").\n"
    "\n"
    "Returns:\n"
    "    The key of the uploaded file, as the service answered it.\n"
    "\n"
    "Raises:\n"
    "    LoggingError: when the service gives no upload address or the upload is refused.\n";

// The session must exist first, because its headers are changed in place. An id of 42 is sent as
// "42", while the attribute and monitoring receive the number itself.
const char *const kSetUserContextDoc =
    "Sends the user id with every later request (header x-vorn-user-id) and tells monitoring.\n"
    "\n"
    "Args:\n"
    "    user_id: The id, or None to send none.\n";

// client_init calls this only after registering finish at exit. The job_id attribute is set before
// the header and monitoring, so if one of those raises, the client is not released as unopened and
// the job is still closed at exit.
const char *const kSetJobContextDoc =
    "Sends the job id with every later request (header x-vorn-job-id) and tells monitoring.\n"
    "\n"
    "Args:\n"
    "    job_id: The id the service gave the job.\n";

// Five retries make six attempts at most, for the statuses 405, 429, 500, 502, 503 and 504; a 501
// is returned at once. The policy sets allowed_methods to None because urllib3 does not retry a
// POST on a status by default. The method only returns the session; set_state stores it.
const char *const kCreateRequestSessionDoc =
    "Makes the HTTP session of the client: its headers, retries and connection pool.\n"
    "\n"
    "Every request carries the access key (x-api-key), the package version (x-lumvex-version) and,\n"
    "when given, the organisation slug (x-vorn-org-slug). Requests answered 405, 429 or 5xx are tried\n"
    "up to five times more, waiting longer each time.\n"
    "\n"
    "Args:\n"
    "    vorn_api_key (str): The access key.\n"
    "    vorn_org_slug (str, optional): The organisation; left out when falsy. Defaults to None.\n"
    "\n"
    "Returns:\n"
    "    requests.Session: The session.\n";

// With eight entries of which one is bad, the halves shrink from 4 to 2 to 1 before it stands
// alone. 405 and 429 are 4xx too, but the session retries them and raises when the retries run
// out, so no answer arrives to split on.
const char *const kUploadLogBatchDoc =
    "Sends every pending step entry to the service in one batch.\n"
    "\n"
    "A batch of several entries that the service refuses (a 4xx answer) is split in halves until the\n"
    "entries it accepts have gone out; an entry it then refuses on its own is dropped, with an info\n"
    "line naming its step. A refused batch of one entry, and a batch that fails otherwise (another\n"
    "error answer, a lost connection), stays pending for the next send.\n"
    "\n"
    "Raises:\n"
    "    LoggingError: when the service refuses or fails the batch; its entries stay pending.\n"
    "    requests.exceptions.RequestException: when the service cannot be reached; the entries stay\n"
    "        pending.\n";

// Closing does not depend on this call: close_job shuts the pool down with wait set, which lets
// the tasks already queued run to their end.
const char *const kWaitForCompletionDoc =
    "Waits until every step handed to log so far has been processed by the workers.\n"
    "\n"
    "A failure of a step's task is not raised here: its info line has been written already.\n";

// `finished` is set when the close is claimed, so a second caller returns at once without waiting
// for the first. A refused end message or an exception clears it again, which is what makes a
// later call possible. The end message is posted after the session's close, which works because a
// requests session opens new connections when used again.
const char *const kFinishDoc =
    "Sends the pending entries, stops the worker pool and closes the job on the service.\n"
    "\n"
    "Does nothing once the job is closed; it also runs when the interpreter exits. Entries the service\n"
    "refuses now are dropped with an info line, and a job it will not close is reported in one info\n"
    "line and left open for a later call.\n"
    "\n"
    "Args:\n"
    "    error (bool, optional): Whether the run failed; sent with the close. Defaults to False. A\n"
    "        client whose start failed closes with error true and that failure as its message unless\n"
    "        error is true.\n"
    "    error_message (str, optional): What failed, written as an info line and sent with the close.\n"
    "        Defaults to None.\n"
    "\n"
    "Raises:\n"
    "    requests.exceptions.RequestException: when the service cannot be reached.\n";

const char *const kLogThreadCallbackDoc =
    "Completion callback of a step's task: its failure becomes one info line.\n"
    "\n"
    "Args:\n"
    "    future (concurrent.futures.Future): The finished task.\n";

const char *const kLogDoc =
    "Hands one logged step to a worker thread and returns at once.\n"
    "\n"
    "The records are read later by the worker (see log_thread), so they must not change after the\n"
    "call. After finish the step is not sent, and an info line says so.\n"
    "\n"
    "Args:\n"
    "    step (int): The step number.\n"
    "    data_log (dict): The numbers record: name to a dictionary of numbers or a VornData.\n"
    "    file_log (dict): The image-file record: name to a VornFile or a list of them.\n";

// Several workers can run this at once, so payloads may queue out of step order: step 11 can
// overtake step 10 while the files of step 10 are still uploading.
const char *const kLogThreadDoc =
    "Turns one step into entries and queues them; run by a worker thread.\n"
    "\n"
    "A dictionary of numbers becomes a NUMBER entry, a VornData of content type IMAGE, STRING, NUMBER\n"
    "or VEGA gives its data, and each VornFile is uploaded (upload_file) and refers to its key. The\n"
    "step's entries join the pending queue as one payload (a step with no entry queues nothing), and\n"
    "at step 1 and every BATCH_STEP_INTERVAL steps the queue is sent (upload_log_batch).\n"
    "\n"
    "Args:\n"
    "    step (int): The step number.\n"
    "    data_log (dict): The numbers record.\n"
    "    file_log (dict): The image-file record.\n";

// In the order the class defines them.
std::vector<Function> client_methods() {
    using I = ClientInitArgs;
    using U = UploadFileArgs;
    using S = SessionArgs;
    using F = FinishArgs;
    using L = StepArgs;
    // One list serves log and log_thread because the second is the first's task and both unpack
    // into StepArgs; renaming a parameter here changes the keyword for both.
    const Params<StepArgs> step_params = {
        {"self", &L::self}, {"step", &L::step}, {"data_log", &L::data_log}, {"file_log", &L::file_log}};
    // The Python names are also used from C++: set_state calls create_request_session and
    // set_user_context through `self`, and client_init calls finish with the keywords `error` and
    // `error_message`. Renaming one here still compiles but fails when a client is made. The two
    // context setters differ in their public keyword, yet both fill ContextArgs::id.
    return {
        def("__init__", nullptr,
            {{"self", &I::self},
             {"vorn_api_key", &I::vorn_api_key},
             {"vorn_org_slug", &I::vorn_org_slug},
             {"config", &I::config}},
            client_init),
        def("upload_file", kUploadFileDoc,
            {{"self", &U::self},
             {"iteration_step", &U::iteration_step},
             {"file_path", &U::file_path},
             {"content_type", &U::content_type}},
            upload_file),
        def("set_user_context", kSetUserContextDoc, {{"self", &ContextArgs::self}, {"user_id", &ContextArgs::id}},
            set_user_context),
        def("set_job_context", kSetJobContextDoc, {{"self", &ContextArgs::self}, {"job_id", &ContextArgs::id}},
            set_job_context),
        def("create_request_session", kCreateRequestSessionDoc,
            {{"self", &S::self}, {"vorn_api_key", &S::vorn_api_key}, {"vorn_org_slug", &S::vorn_org_slug, nb::none()}},
            create_request_session),
        def("upload_log_batch", kUploadLogBatchDoc, {{"self", &SelfArgs::self}}, upload_log_batch),
        def("wait_for_completion", kWaitForCompletionDoc, {{"self", &SelfArgs::self}}, wait_for_completion),
        def("finish", kFinishDoc,
            {{"self", &F::self},
             {"error", &F::error, nb::bool_(false)},
             {"error_message", &F::error_message, nb::none()}},
            finish),
        def("log_thread_callback", kLogThreadCallbackDoc,
            {{"self", &CallbackArgs::self}, {"future", &CallbackArgs::future}}, log_thread_callback),
        def("log", kLogDoc, step_params, log),
        def("log_thread", kLogThreadDoc, step_params, log_thread),
    };
}

// The class description is taken by value, so its base and doc must be set before the call.
nb::object make_class(Class cls, const std::vector<Function> &methods) {
    for (const Function &f : methods) cls.method(f);
    return cls.build();
}

}  // namespace

// An exception raised in here makes the import of the module fail, so no caller sees it half
// filled.
void define_module(nb::module_ &m) {
    m.doc() =
        "Client of the remote job-events service: VornLogger, and the LoggingError it raises.\n"
        "\n"
        "A VornLogger opens one job per run, turns each logged step into entries on worker threads, uploads\n"
        "the step's files, sends the entries in batches and closes the job; remote logging never stops a\n"
        "run.";
    // The dotted name comes from `own`, through which the other sources look up the module's
    // names, so both refer to the same module.
    Module mod(m, own.name());
    bind_imports(m);
    bind_constants(m);
    Class logging_error = mod.cls("LoggingError");
    // The base must be Exception, whose __init__ logging_error_init calls. As it is not a requests
    // exception, transport_failure does not take it for a lost connection.
    logging_error.base(nb::handle(PyExc_Exception)).doc("Raised when logging to remote server fails.");
    // raise_logging_error looks this name up when it raises, so a replacement must accept a
    // message and a response.
    mod.add("LoggingError", make_class(logging_error, logging_error_methods()));
    mod.add("VornLogger", make_class(mod.cls("VornLogger").doc(kClientDoc), client_methods()));
}

}  // namespace lumvex::common_utils::job_reporter

// The first argument must match the last part of the module's import name, because the interpreter
// finds the extension by an init function named after it. The macro stands outside the namespace,
// hence the qualified call.
NB_MODULE(job_reporter, m) { lumvex::common_utils::job_reporter::define_module(m); }
