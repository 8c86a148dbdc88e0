// Opening and closing the job.
#include "job_reporter.hpp"

namespace lumvex::common_utils::job_reporter {

namespace {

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

// The queue goes out before the pool stops taking tasks, and what tasks still
// running queue meanwhile goes out after it. Refused payloads are dropped by the
// final sends, so the end message always follows. True when the service closed
// the job.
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
    own("monitoring").attr("drain")();
    // A closed job needs no close at exit, and the registry no longer keeps the
    // client alive.
    own("atexit").attr("unregister")(self.attr("finish"));
    return true;
}

}  // namespace

nb::object client_init(ClientInitArgs &a) {
    nb::handle self = a.self;
    set_state(self, a.vorn_api_key, a.vorn_org_slug);
    // In place before the start message, so the job is closed at exit whatever
    // the start does.
    own("atexit").attr("register")(self.attr("finish"));

    nb::dict body;
    body["config"] = a.config;
    nb::object response = service_post(self, kStartPath, body);
    if (succeeded(response)) {
        nb::object started = response.attr("json")();
        self.attr("set_job_context")(getitem(started, nb::str("job_id")));
        nb::object report_url = getitem(started, nb::str("report_url"));
        print_log(nb::str("Run started. View the report at: ") + nb::str(report_url));
    } else {
        self.attr("finish")("error"_a = true, "error_message"_a = nb::str("Failed to start job: ") + nb::str(response));
    }
    return nb::none();
}

nb::object finish(FinishArgs &a) {
    nb::handle self = a.self;
    if (!claim_finish(self)) return nb::none();
    bool closed = false;
    try {
        closed = close_job(self, a.error, a.error_message);
    } catch (...) {
        nb::setattr(self, "finished", nb::bool_(false));
        throw;
    }
    if (!closed) nb::setattr(self, "finished", nb::bool_(false));
    return nb::none();
}

}  // namespace lumvex::common_utils::job_reporter
