// lumvex.common_utils.job_reporter: client of the remote job-events service.
//
// A `VornLogger` opens one job on the service, turns every logged step into
// entries on a pool of worker threads (uploading the step's image files on the
// way), sends the entries in batches and closes the job. Remote logging must
// never stop a run: failures inside a worker, batches the service refuses and a
// job it will not close each become one info line.
//
// The module's sources, by concern:
//   service.cpp    the HTTP session, every request to the service, LoggingError
//   batches.cpp    the pending queue and its batch sends
//   steps.cpp      step tasks: entries, file uploads, futures
//   lifecycle.cpp  opening and closing the job
//   module.cpp     the names the module binds and the class tables
#pragma once

#include "native.hpp"

namespace lumvex::common_utils::job_reporter {

namespace nb = nanobind;
using namespace lumvex::native;

// Module-level names are read when used, so callers and tests can replace them.
inline constexpr ModuleAttrs own{"lumvex.common_utils.job_reporter"};

constexpr const char *kStartPath = "/events/job/start";
constexpr const char *kUploadPath = "/events/job/upload";
constexpr const char *kBatchPath = "/events/job/record/batch";
constexpr const char *kEndPath = "/events/job/end";

// ---- service.cpp ----

// One info line through the console.
void print_log(nb::handle text);
// One info line "Error logging to server: <text>", query strings removed.
void report_error(nb::handle text);
// Refuses a plain-http base address unless its host is the loopback.
void refuse_clear_text(nb::handle base_url);
// A JSON POST to the service; never follows a redirect, always time-limited.
nb::object service_post(nb::handle self, const char *path, nb::handle body);
// The success test of every response (`ok`, and not a redirect).
bool succeeded(nb::handle response);
// A 4xx answer: the service refuses what it was sent.
bool client_error(nb::handle response);
// A request that raised because of the transport (connection, retries, time
// limit), as opposed to one whose body could not be made.
bool transport_failure(const nb::python_error &e);
[[noreturn]] void raise_logging_error(const char *message, nb::handle response);

// ---- the methods' parameters ----

// A method of `self` alone.
struct SelfArgs {
    nb::object self;
};

struct LoggingErrorInitArgs {
    nb::object self, message, response;
};

struct SessionArgs {
    nb::object self, vorn_api_key, vorn_org_slug;
};

// set_user_context(self, user_id) and set_job_context(self, job_id).
struct ContextArgs {
    nb::object self, id;
};

struct UploadFileArgs {
    nb::object self, iteration_step, file_path, content_type;
};

struct CallbackArgs {
    nb::object self, future;
};

// log(self, step, data_log, file_log) and log_thread, its task.
struct StepArgs {
    nb::object self, step, data_log, file_log;
};

struct ClientInitArgs {
    nb::object self, vorn_api_key, vorn_org_slug, config;
};

struct FinishArgs {
    nb::object self, error, error_message;
};

// ---- service.cpp ----

nb::object logging_error_init(LoggingErrorInitArgs &a);
nb::object logging_error_str(SelfArgs &a);
nb::object create_request_session(SessionArgs &a);
nb::object set_user_context(ContextArgs &a);
nb::object set_job_context(ContextArgs &a);

// ---- batches.cpp ----

// Sends everything pending. `final` is the flush of `finish`: there is no later
// send, so whatever the service refuses is isolated and dropped at once.
void send_pending(nb::handle self, bool final);
// Appends payloads to the pending queue, under its lock.
void enqueue(nb::handle self, nb::handle payloads);
nb::object upload_log_batch(SelfArgs &a);

// ---- steps.cpp ----

nb::object upload_file(UploadFileArgs &a);
nb::object wait_for_completion(SelfArgs &a);
nb::object log_thread_callback(CallbackArgs &a);
nb::object log(StepArgs &a);
nb::object log_thread(StepArgs &a);

// ---- lifecycle.cpp ----

nb::object client_init(ClientInitArgs &a);
nb::object finish(FinishArgs &a);

}  // namespace lumvex::common_utils::job_reporter
