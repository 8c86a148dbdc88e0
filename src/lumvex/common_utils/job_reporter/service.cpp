// The HTTP session of the job client and every request to the service.
#include "job_reporter.hpp"

namespace lumvex::common_utils::job_reporter {

void print_log(nb::handle text) { own("print_log")(text); }

// str(value). Takes a handle so that an attribute accessor is converted by str()
// rather than cast to the text type unchanged.
nb::str text_of(nb::handle value) { return nb::str(value); }

// Upload addresses carry signatures in their query strings, and the HTTP library
// names the address in its error texts: keep queries out of the log.
nb::object without_queries(nb::handle text) {
    return import("re").attr("sub")(R"(((?:[A-Za-z][A-Za-z0-9+.\-]*://|/)[^\s?#'"<>]*)\?[^\s'"<>]*)", R"(\1)", text);
}

void report_error(nb::handle text) { print_log(nb::str("Error logging to server: ") + without_queries(nb::str(text))); }

// The access key travels in a header, so a plain-http service address is only
// accepted when it cannot leave the machine.
bool is_loopback(nb::handle host) {
    if (host.is_none()) return false;
    if (equal(host, nb::str("localhost"))) return true;
    try {
        return truthy(import("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

void refuse_clear_text(nb::handle base_url) {
    nb::object text = nb::str(base_url).attr("lstrip")();
    if (!truthy(text.attr("lower")().attr("startswith")("http:"))) return;
    nb::object host = nb::none();
    try {
        host = import("urllib.parse").attr("urlsplit")(text).attr("hostname");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (is_loopback(host)) return;
    raise(PyExc_ValueError,
          "vorn_api_url_base must be an https:// address (plain http:// is accepted only for a "
          "loopback host, since the access key would travel in the clear), got " +
              lumvex::native::repr(base_url));
}

nb::object address(nb::handle self, const char *path) { return text_of(self.attr("base_url")) + nb::str(path); }

// Every request to the service: never follows a redirect (requests would carry
// the access key along to whatever host the redirect names) and always has a
// connect and read time limit; an expired limit fails like a lost connection.
nb::object service_post(nb::handle self, const char *path, nb::handle body) {
    return self.attr("session").attr("post")(address(self, path), "json"_a = body, "allow_redirects"_a = false,
                                             "timeout"_a = own("REQUEST_TIMEOUT"));
}

Py_ssize_t status_of(nb::handle response) { return to_ssize(response.attr("status_code")); }

// The library's `ok`, except that a redirect answer (never followed, see above)
// counts as a refusal.
bool succeeded(nb::handle response) {
    if (!truthy(response.attr("ok"))) return false;
    Py_ssize_t status = status_of(response);
    return status < 300 || status >= 400;
}

bool client_error(nb::handle response) {
    Py_ssize_t status = status_of(response);
    return status >= 400 && status < 500;
}

// A request whose body the encoder refuses is not worth sending again: putting
// it back would make every later send fail with it.
bool transport_failure(const nb::python_error &e) {
    nb::object exceptions = own("requests").attr("exceptions");
    return e.matches(exceptions.attr("RequestException")) && !e.matches(exceptions.attr("InvalidJSONError"));
}

[[noreturn]] void raise_logging_error(const char *message, nb::handle response) {
    raise_instance(own("LoggingError")(message, response));
}

// ---- LoggingError ----

nb::object logging_error_init(LoggingErrorInitArgs &a) {
    check_str(a.message, "message");
    nb::setattr(a.self, "message", a.message);
    nb::setattr(a.self, "response", a.response);
    nb::handle(PyExc_Exception).attr("__init__")(a.self, a.message);
    return nb::none();
}

nb::object logging_error_str(SelfArgs &a) {
    return text_of(a.self.attr("message")) + nb::str(". Response: ") + text_of(a.self.attr("response"));
}

// ---- session and context ----

namespace {

// The session's retry policy notices when its retries of a job start begin:
// a start the service does not answer takes about half a minute of retries
// before it fails, and a script that has not set up logging would show none of
// it. One line on stderr says so when the first retry of the start begins.
// Everything else is the policy's own: the class derives from the module's
// `Retry`, and urllib3 makes each next retry state of the same class.
struct NoticeState {
    nb::object base;  // the module's Retry when the session was made
};

struct IncrementArgs {
    nb::object self;
    nb::tuple args;
    nb::dict kwargs;
};

// urllib3 calls increment(method, url, response=..., error=..., ...).
nb::object request_url(const IncrementArgs &a) {
    if (a.kwargs.contains("url")) return a.kwargs["url"];
    return nb::len(a.args) > 1 ? nb::object(a.args[1]) : nb::none();
}

void notice_start_retries(const IncrementArgs &a) {
    nb::object url = request_url(a);
    if (!PyUnicode_Check(url.ptr()) || !truthy(url.attr("endswith")(kStartPath))) return;
    nb::object stderr_ = import("sys").attr("stderr");
    if (stderr_.is_none()) return;
    nb::object response = a.kwargs.contains("response") ? nb::object(a.kwargs["response"]) : nb::none();
    nb::object error = a.kwargs.contains("error") ? nb::object(a.kwargs["error"]) : nb::none();
    nb::object reason = nb::str("no answer");
    if (!error.is_none())
        reason = nb::str(lumvex::native::type_name(error).c_str());
    else if (!response.is_none())
        reason = nb::str("status ") + nb::str(getattr_or_none(response, nb::str("status")));
    stderr_.attr("write")(nb::str("lumvex: the job service did not take the job start (") + reason +
                          nb::str("); retrying, which can take about half a minute before the run goes on\n"));
    stderr_.attr("flush")();
}

nb::object noticing_increment(NoticeState &s, IncrementArgs &a) {
    nb::object next = s.base.attr("increment")(a.self, *a.args, **a.kwargs);
    if (length(next.attr("history")) == 1) notice_start_retries(a);
    return next;
}

// A subclass of `base` whose increment notices the start's retries.
nb::object noticing_retry(nb::handle base) {
    Function increment = local_function(own.name(), "create_request_session", "increment");
    increment.body(
        noticing_increment,
        {{"self", &IncrementArgs::self}, {"*args", &IncrementArgs::args}, {"**kwargs", &IncrementArgs::kwargs}},
        NoticeState{nb::borrow(base)});
    return Class("Retry", own.name()).base(base).method(increment).build();
}

}  // namespace

nb::object create_request_session(SessionArgs &a) {
    nb::object session = own("requests").attr("Session")();
    nb::object headers = session.attr("headers");
    nb::dict key, version;
    key["x-api-key"] = a.vorn_api_key;
    headers.attr("update")(key);
    version["x-lumvex-version"] = own("__version__");
    headers.attr("update")(version);
    if (truthy(a.vorn_org_slug)) {
        nb::dict slug;
        slug["x-vorn-org-slug"] = a.vorn_org_slug;
        headers.attr("update")(slug);
    }
    nb::list statuses;
    for (int s : {405, 429, 500, 502, 503, 504}) statuses.append(s);
    nb::object retry = noticing_retry(own("Retry"))("total"_a = 5, "backoff_factor"_a = 1,
                                                    "status_forcelist"_a = statuses, "allowed_methods"_a = nb::none());
    nb::object max_threads = own("MAX_THREADS");
    nb::object adapter =
        own("HTTPAdapter")("max_retries"_a = retry, "pool_connections"_a = max_threads, "pool_maxsize"_a = max_threads);
    session.attr("mount")("https://", adapter);
    session.attr("mount")("http://", adapter);
    return session;
}

// Header values must be text: an id the service gave as a number (or anything
// else) goes into the header as its text form; None leaves the header out.
nb::object header_text(nb::handle value) {
    if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return nb::borrow(value);
    return nb::str(value);
}

// What both context setters do: keep the value, send it in `header` from now on,
// and tell monitoring through its function `monitor`.
nb::object set_context(nb::handle self, const char *attribute, const char *header, const char *monitor,
                       nb::handle value) {
    nb::setattr(self, attribute, value);
    nb::dict update;
    update[header] = header_text(value);
    self.attr("session").attr("headers").attr("update")(update);
    own("monitoring").attr(monitor)(value);
    return nb::none();
}

nb::object set_user_context(ContextArgs &a) {
    return set_context(a.self, "user_id", "x-vorn-user-id", "set_user", a.id);
}

nb::object set_job_context(ContextArgs &a) {
    return set_context(a.self, "job_id", "x-vorn-job-id", "set_job_context", a.id);
}

}  // namespace lumvex::common_utils::job_reporter
