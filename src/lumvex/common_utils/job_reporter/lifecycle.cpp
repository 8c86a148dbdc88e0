// Opening and closing the job.
#include "job_reporter.hpp"

namespace lumvex::common_utils::job_reporter {

namespace {

// Where a client whose start failed keeps the text of that failure.
constexpr const char *kStartFailure = "_start_failure";

void set_state(nb::handle self, nb::handle user_key, nb::handle slug) {
    nb::object base_url = own("get_env_value")("vorn_api_url_base");
    refuse_clear_text(base_url);
    nb::setattr(self, "base_url", base_url);
    nb::setattr(self, "job_id", nb::none());
    nb::setattr(self, "user_id", nb::none());
    nb::setattr(self, "finished", nb::bool_(false));
    nb::setattr(self, "thread_pool",
                own("concurrent").attr("futures").attr("ThreadPoolExecutor")("max_workers"_a = own("MAX_THREADS")));
    nb::setattr(self, "futures", nb::list());
    nb::setattr(self, "batch_payloads", nb::list());
    nb::setattr(self, "batch_lock", import("threading").attr("Lock")());
    nb::setattr(self, "session", self.attr("create_request_session")(user_key, slug));
    self.attr("set_user_context")(self.attr("user_id"));
}

// Claims the close for this call: true for exactly one of several callers, and
// never once the job is closed. `finished` is set at once, under the queue's
// lock, and cleared again when the job could not be closed.
bool claim_finish(nb::handle self) {
    bool claimed = false;
    with_context_void(self.attr("batch_lock"), [&](nb::handle) {
        if (truthy(self.attr("finished"))) return;
        nb::setattr(self, "finished", nb::bool_(true));
        claimed = true;
    });
    return claimed;
}

// The end of a finish whose end message the service took: monitoring gets its
// pending reports, and the registry no longer keeps the client alive (nothing
// is left to do at exit).
bool forget_client(nb::handle self) {
    own("monitoring").attr("drain")();
    own("atexit").attr("unregister")(self.attr("finish"));
    return true;
}

// The queue goes out before the pool stops taking tasks, and what tasks still
// running queue meanwhile goes out after it. Refused payloads are dropped by the
// final sends, so the end message always follows: also for a start the service
// refused, whose end (with no job id, "error" true) tells the service that the
// start failed. True when the service took the end message.
bool close_job(nb::handle self, nb::handle error, nb::handle error_message) {
    if (truthy(error)) print_log(nb::str("Failed with ") + nb::str(error_message));
    print_log(nb::str("Finishing..."));
    send_pending(self, true);
    self.attr("thread_pool").attr("shutdown")("wait"_a = true);
    send_pending(self, true);
    self.attr("session").attr("close")();
    nb::dict body;
    body["job_id"] = self.attr("job_id");
    body["error"] = error;
    body["error_message"] = error_message;
    nb::object response = service_post(self, kEndPath, body);
    if (!succeeded(response)) {
        report_error(nb::str("Failed to end job: ") + nb::str(response));
        return false;
    }
    return forget_client(self);
}

// A client whose start raised before the job opened is released at once and
// without a word: its constructor's error is what the caller sees, and nothing
// is left to end at exit.
void release_unopened(nb::handle self) {
    nb::setattr(self, "finished", nb::bool_(true));
    self.attr("thread_pool").attr("shutdown")("wait"_a = true);
    self.attr("session").attr("close")();
    own("atexit").attr("unregister")(self.attr("finish"));
}

// The job id of a start answer the service took, or None when the answer gives
// no job: then `why` says what was wanting in it (it is no JSON, reading it
// raised, or it holds no "job_id"). `body` is the decoded answer.
nb::object answered_job(nb::handle response, nb::object &body, nb::object &why) {
    try {
        body = response.attr("json")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = e.type().attr("__name__") + nb::str(": ") + nb::str(e.value());
        if (e.matches(PyExc_ValueError))  // the JSON decoder's errors among them
            why = nb::str("its answer is no JSON (") + error + nb::str(")");
        else
            why = nb::str("reading its answer raised ") + error;
        return nb::none();
    }
    nb::object job_id = nb::none();
    try {
        job_id = getitem(body, nb::str("job_id"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (job_id.is_none()) why = nb::str("its answer holds no job_id");
    return job_id;
}

}  // namespace

nb::object client_init(ClientInitArgs &a) {
    nb::handle self = a.self;
    set_state(self, a.vorn_api_key, a.vorn_org_slug);

    nb::dict body;
    body["config"] = a.config;
    nb::object response;
    nb::object started;
    nb::object failure = nb::none();  // why the start failed, when it did
    try {
        response = service_post(self, kStartPath, body);
        if (succeeded(response)) {
            nb::object why;
            nb::object job_id = answered_job(response, started, why);
            if (job_id.is_none()) {
                failure = nb::str(response) + nb::str(": ") + why;
            } else {
                // The job is open: from here on it is closed at exit if nobody
                // closes it first, also when the rest of the start answer is wanting.
                own("atexit").attr("register")(self.attr("finish"));
                self.attr("set_job_context")(job_id);
            }
        } else {
            failure = nb::str(response);
        }
    } catch (nb::python_error &e) {
        if (self.attr("job_id").is_none()) {
            while_handling(e, [&] {
                release_unopened(self);
                return nb::none();
            });
        }
        throw;
    }
    if (!failure.is_none()) {
        // A start the service refused, or answered without a job: the service
        // hears that the start failed, and so does every later finish.
        nb::object message = nb::str("Failed to start job: ") + failure;
        nb::setattr(self, kStartFailure, message);
        self.attr("finish")("error"_a = true, "error_message"_a = message);
        return nb::none();
    }
    nb::object report_url = getitem(started, nb::str("report_url"));
    print_log(nb::str("Run started. View the report at: ") + nb::str(report_url));
    return nb::none();
}

nb::object finish(FinishArgs &a) {
    nb::handle self = a.self;
    if (!claim_finish(self)) return nb::none();
    // A client whose start failed ends with that failure, also when its first
    // end message was refused and a caller finishes it again without an error
    // of their own.
    nb::object error = a.error, error_message = a.error_message;
    nb::object start_failure = nb::getattr(self, kStartFailure, nb::none());
    if (!start_failure.is_none() && !truthy(error)) {
        error = nb::bool_(true);
        error_message = start_failure;
    }
    bool closed = false;
    try {
        closed = close_job(self, error, error_message);
    } catch (...) {
        nb::setattr(self, "finished", nb::bool_(false));
        throw;
    }
    if (!closed) nb::setattr(self, "finished", nb::bool_(false));
    return nb::none();
}

}  // namespace lumvex::common_utils::job_reporter
