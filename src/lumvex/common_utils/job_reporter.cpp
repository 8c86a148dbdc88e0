// lumvex.common_utils.job_reporter: client of the remote job-events service.
//
// A `VornLogger` opens one job on the service, turns every logged step into
// entries on a pool of worker threads (uploading the step's image files on the
// way), sends the entries in batches and closes the job. Remote logging must
// never stop a run: failures inside a worker become one info line each.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

// Mirrors a training run to a remote service: opening a job, queueing the entries of logged steps,
// sending them in batches and closing the job. Callers submit steps to a thread pool; a worker
// builds the entries, uploads files first because their entries need the returned keys, and
// appends one payload to a queue guarded by a lock. Some steps trigger a send of the whole queue,
// and finishing flushes the rest. The threads share one HTTP session, whose headers carry the key,
// user and job, so the job context has to be set before steps are logged.
constexpr const char *kModule = "lumvex.common_utils.job_reporter";

// The paths are appended to the base address as plain text, so they supply the separating slash
// themselves.
constexpr const char *kStartPath = "/events/job/start";
constexpr const char *kUploadPath = "/events/job/upload";
constexpr const char *kBatchPath = "/events/job/record/batch";
constexpr const char *kEndPath = "/events/job/end";

// Every header the session holds for the service; the file PUT to an upload
// address (a third-party store) must carry none of them.
constexpr const char *kServiceHeaders[] = {"x-api-key", "x-lumvex-version", "x-vorn-org-slug", "x-vorn-user-id",
                                           "x-vorn-job-id"};

const char *kLoggingErrorDoc = "Raised when logging to remote server fails.";

// Module-level names are read when used, so callers and tests can replace them.
nb::object own(const char *name) { return attr(kModule, name); }

void print_log(nb::handle text) { own("print_log")(text); }

// str(value). Takes a handle so that an attribute accessor is converted by
// str() rather than cast to the text type unchanged.
nb::str text_of(nb::handle value) { return nb::str(value); }

nb::object address(nb::handle self, const char *path) { return text_of(self.attr("base_url")) + nb::str(path); }

// Every request to the service: never follows a redirect (requests would carry
// the access key along to whatever host the redirect names) and always has a
// connect and read time limit; an expired limit fails like a lost connection.
nb::object service_post(nb::handle self, const char *path, nb::handle body) {
    return self.attr("session").attr("post")(address(self, path), "json"_a = body, "allow_redirects"_a = false,
                                             "timeout"_a = own("REQUEST_TIMEOUT"));
}

// The success test of every response: the library's `ok`, except that a
// redirect answer (never followed, see above) counts as a refusal.
bool succeeded(nb::handle response) {
    // In requests, ok is true for any status below 400, so a 302 passes this line and is turned
    // down by the range test below. 204 succeeds; 302 and 404 do not.
    if (!truthy(response.attr("ok"))) return false;
    long status = nb::cast<long>(response.attr("status_code"));
    return status < 300 || status >= 400;
}

// Does not return, so callers can go on as if the response had succeeded. The response travels
// with the exception for handlers to inspect.
[[noreturn]] void raise_logging_error(const char *message, nb::handle response) {
    raise_instance(own("LoggingError")(message, response));
}

// The access key travels in a header, so a plain-http service address is only
// accepted when it cannot leave the machine.
void refuse_clear_text(nb::handle base_url) {
    // Leading blanks are removed and case is folded for the test because requests also ignores
    // blanks before an address and schemes are case-insensitive; " HTTP:" must not slip past the
    // comparison.
    nb::object text = nb::str(base_url).attr("lstrip")();
    if (!truthy(text.attr("lower")().attr("startswith")("http:"))) return;
    nb::object host = nb::none();
    try {
        host = import("urllib.parse").attr("urlsplit")(text).attr("hostname");
    } catch (nb::python_error &e) {
        // An address that cannot be parsed leaves host as None, which ends in the refusal below
        // and not in a parser error.
        if (!e.matches(PyExc_ValueError)) throw;
    }
    bool loopback = false;
    if (!host.is_none()) {
        if (equal(host, nb::str("localhost"))) {
            loopback = true;
        } else {
            try {
                // Literal IP addresses are judged by their range, for IPv4 and IPv6 alike. Any
                // other host name makes ip_address raise ValueError and stays refused; no name
                // lookup is made, so a name that merely resolves to this machine is not accepted.
                loopback = truthy(import("ipaddress").attr("ip_address")(host).attr("is_loopback"));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
    }
    if (loopback) return;
    raise(PyExc_ValueError, "vorn_api_url_base must be an https:// address (plain http:// is accepted only for a "
                            "loopback host, since the access key would travel in the clear), got " +
                                lumvex::native::repr(base_url));
}

// Upload addresses carry signatures in their query strings, and the HTTP
// library names the address in its error texts: keep queries out of the log.
nb::object without_queries(nb::handle text) {
    // A raw pointer and not an nb::object, because a static object would drop its reference during
    // process teardown, when the interpreter may already be gone.
    static PyObject *pattern = nullptr;  // kept for the life of the process
    if (!pattern)
        pattern = import("re")
                      .attr("compile")(R"(((?:[A-Za-z][A-Za-z0-9+.\-]*://|/)[^\s?#'"<>]*)\?[^\s'"<>]*)")
                      .release()
                      .ptr();
    // Group 1 is the part before the question mark, so "/bucket/a.png?sig=1" becomes
    // "/bucket/a.png". Text without a query is unchanged.
    return nb::handle(pattern).attr("sub")(R"(\1)", text);
}

// Puts taken payloads back behind those appended meanwhile.
void requeue(nb::handle self, nb::handle to_send) {
    // Takes batch_lock itself, and threading.Lock is not reentrant, so a caller already holding it
    // would deadlock. If steps 1 to 10 come back after step 11 was appended, the queue holds 11
    // and then 1 to 10.
    with_context_void(self.attr("batch_lock"), [&](nb::handle) { self.attr("batch_payloads").attr("extend")(to_send); });
}

// A batch request that raised because of the transport (connection, retries,
// time limit) is worth sending again; a batch the encoder refuses is not, and
// putting it back would make every later batch fail with it.
bool transport_failure(const nb::python_error &e) {
    // InvalidJSONError, raised for a NaN for example, is itself a RequestException, hence the
    // second test. An object the encoder does not know raises TypeError and already fails the
    // first.
    nb::object exceptions = own("requests").attr("exceptions");
    return e.matches(exceptions.attr("RequestException")) && !e.matches(exceptions.attr("InvalidJSONError"));
}

nb::object make_logging_error() {
    nb::object str_type = nb::borrow((PyObject *)&PyUnicode_Type);
    // Carries the service's answer along with the message, so that the one line printed for a
    // failed worker also shows the response.
    Class cls(std::string("LoggingError"), std::string(kModule));
    cls.base(nb::handle(PyExc_Exception)).doc(kLoggingErrorDoc);
    cls.method(Function("__init__")
                   .no_doc()
                   .param("self")
                   .param("message", str_type)
                   .param("response", import("requests").attr("Response"))
                   .body([](Call &c) -> nb::object {
                       check_str(c.at(1), "message");
                       nb::setattr(c.at(0), "message", c.at(1));
                       nb::setattr(c.at(0), "response", c.at(2));
                       // Called with the message alone, so args holds just that, while the
                       // response is reachable through its attribute.
                       nb::handle(PyExc_Exception).attr("__init__")(c.at(0), c.at(1));
                       return nb::none();
                   }));
    cls.method(Function("__str__").no_doc().param("self").body([](Call &c) -> nb::object {
        // Gives, for example, "Failed to upload file. Response: <Response [403]>".
        return text_of(c.at(0).attr("message")) + nb::str(". Response: ") + text_of(c.at(0).attr("response"));
    }));
    return cls.build();
}

nb::object make_vorn_logger() {
    Class cls(std::string("VornLogger"), std::string(kModule));

    // The order matters: the address is checked before a session with the key exists, the session
    // comes before the user context that writes into its headers, and the exit handler is
    // registered before the first request. A refused start does not raise; it closes the client
    // through finish. A request that raises leaves the constructor.
    cls.method(Function("__init__")
                   .no_doc()
                   .param("self")
                   .param("vorn_api_key")
                   .param("vorn_org_slug")
                   .param("config")
                   .body([](Call &c) -> nb::object {
                       nb::handle self = c.at(0);
                       nb::object base_url = own("get_env_value")("vorn_api_url_base");
                       refuse_clear_text(base_url);
                       nb::setattr(self, "base_url", base_url);
                       nb::setattr(self, "job_id", nb::none());
                       nb::setattr(self, "user_id", nb::none());
                       nb::setattr(self, "finished", nb::bool_(false));
                       // The pool runs log_thread calls, so logging a step costs the caller a
                       // submit and not a network round trip.
                       nb::setattr(self, "thread_pool",
                                   own("concurrent").attr("futures").attr("ThreadPoolExecutor")(
                                       "max_workers"_a = own("MAX_THREADS")));
                       nb::setattr(self, "futures", nb::list());
                       nb::setattr(self, "batch_payloads", nb::list());
                       // Guards batch_payloads, which workers append to while another worker or
                       // finish empties it. futures is not covered by it.
                       nb::setattr(self, "batch_lock", import("threading").attr("Lock")());
                       nb::setattr(self, "session", self.attr("create_request_session")(c.at(1), c.at(2)));
                       // user_id is still None here. requests leaves out headers whose value is
                       // None, so none is sent until a real id is set.
                       self.attr("set_user_context")(self.attr("user_id"));
                       // In place before the start message, so the job is closed at
                       // exit whatever the start does.
                       own("atexit").attr("register")(self.attr("finish"));

                       nb::dict body;
                       body["config"] = c.at(3);
                       nb::object response = service_post(self, kStartPath, body);
                       if (succeeded(response)) {
                           nb::object started = response.attr("json")();
                           // Has to follow a successful start: uploads, batches and the end
                           // message read job_id, which is None until now.
                           self.attr("set_job_context")(started["job_id"]);
                           nb::object report_url = started["report_url"];
                           print_log(nb::str("Run started. View the report at: ") + nb::str(report_url));
                       } else {
                           // The pool is shut down by this, so later log calls take the "has
                           // finished" path and the run continues.
                           self.attr("finish")("error"_a = true,
                                               "error_message"_a = nb::str("Failed to start job: ") + nb::str(response));
                       }
                       return nb::none();
                   }));

    // Works in two requests: the service hands out an upload address and a key, then the file is
    // PUT to that address. The key is returned for the caller to place in its entry. Either
    // refusal raises LoggingError, so no key is returned for a file that was not stored.
    cls.method(Function("upload_file")
                   .no_doc()
                   .param("self")
                   .param("iteration_step")
                   .param("file_path")
                   .param("content_type")
                   .body([](Call &c) -> nb::object {
                       nb::handle self = c.at(0), file_path = c.at(2);
                       // rpartition yields the whole text when the separator is absent.
                       // "out/a.png" gives the name "a.png" and the extension "png"; a name
                       // without a dot serves as its own extension.
                       nb::object entity_name = file_path.attr("rpartition")("/")[2];
                       nb::object extension = entity_name.attr("rpartition")(".")[2];
                       nb::dict body;
                       body["job_id"] = self.attr("job_id");
                       body["step"] = c.at(1);
                       body["entity_name"] = entity_name;
                       // With the content type "IMAGE" and the file "a.png" this sends
                       // "IMAGE/png".
                       body["content_type"] = nb::str(c.at(3)) + nb::str("/") + nb::str(extension);
                       nb::object response = service_post(self, kUploadPath, body);
                       if (!succeeded(response)) raise_logging_error("Failed to get upload URL", response);
                       nb::object answer = response.attr("json")();
                       nb::object upload_url = answer["upload_url"];
                       nb::object key = answer["key"];

                       // The upload address is not the service: none of its headers go there.
                       nb::dict strip;
                       // In requests, a None value in a request's headers removes the session
                       // header of that name for this request. A header added to the session for
                       // the service must be listed in kServiceHeaders too, or it would go out
                       // with the file.
                       for (const char *name : kServiceHeaders) strip[name] = nb::none();
                       // The file is passed as an open handle, so requests streams it without
                       // reading it whole into memory. The context keeps it open until the PUT
                       // returns and closes it when the PUT raises.
                       nb::object put = with_context(
                           import("builtins").attr("open")(file_path, "rb"), [&](nb::handle file) -> nb::object {
                               return self.attr("session").attr("put")(upload_url, "data"_a = file,
                                                                       "headers"_a = strip,
                                                                       "timeout"_a = own("REQUEST_TIMEOUT"));
                           });
                       if (!succeeded(put)) raise_logging_error("Failed to upload file", put);
                       return key;
                   }));

    // The id is kept in three places that must agree: the attribute, the session header and the
    // monitoring context. The header applies to requests made after the update.
    cls.method(Function("set_user_context").no_doc().param("self").param("user_id").body([](Call &c) -> nb::object {
        nb::setattr(c.at(0), "user_id", c.at(1));
        nb::dict header;
        header["x-vorn-user-id"] = c.at(1);
        c.at(0).attr("session").attr("headers").attr("update")(header);
        own("monitoring").attr("set_user")(c.at(1));
        return nb::none();
    }));

    // Same pattern as the user context. Request bodies read the attribute while the header comes
    // from the session, so setting job_id directly would leave the two different.
    cls.method(Function("set_job_context").no_doc().param("self").param("job_id").body([](Call &c) -> nb::object {
        nb::setattr(c.at(0), "job_id", c.at(1));
        nb::dict header;
        header["x-vorn-job-id"] = c.at(1);
        c.at(0).attr("session").attr("headers").attr("update")(header);
        own("monitoring").attr("set_job_context")(c.at(1));
        return nb::none();
    }));

    // Builds the session shared by the workers. It reads nothing from the instance, so the
    // constructor can call it before user and job are known.
    cls.method(Function("create_request_session")
                   .no_doc()
                   .param("self")
                   .param("vorn_api_key")
                   .param_default("vorn_org_slug", nb::none())
                   .body([](Call &c) -> nb::object {
                       nb::object session = own("requests").attr("Session")();
                       nb::object headers = session.attr("headers");
                       nb::dict key, version;
                       key["x-api-key"] = c.at(1);
                       headers.attr("update")(key);
                       version["x-lumvex-version"] = own("__version__");
                       headers.attr("update")(version);
                       // None and an empty slug both leave the header out.
                       if (truthy(c.at(2))) {
                           nb::dict slug;
                           slug["x-vorn-org-slug"] = c.at(2);
                           headers.attr("update")(slug);
                       }
                       nb::list statuses;
                       for (int s : {405, 429, 500, 502, 503, 504}) statuses.append(s);
                       // allowed_methods None means retry whatever the method; urllib3 does not
                       // retry POST on a status by default, and the service calls here are POSTs.
                       // When a listed status outlasts the five retries, requests raises
                       // RetryError, so it arrives as a transport failure and not as a response.
                       nb::object retry = own("Retry")("total"_a = 5, "backoff_factor"_a = 1,
                                                       "status_forcelist"_a = statuses, "allowed_methods"_a = nb::none());
                       nb::object max_threads = own("MAX_THREADS");
                       // The connection pool is as large as the thread pool, so workers sending at
                       // the same time can keep their connections for reuse. Raising one without
                       // the other would discard connections.
                       nb::object adapter = own("HTTPAdapter")("max_retries"_a = retry,
                                                               "pool_connections"_a = max_threads,
                                                               "pool_maxsize"_a = max_threads);
                       // Mounting on both prefixes replaces the session's default adapters, which
                       // do not retry on a status. The http one serves loopback addresses.
                       session.attr("mount")("https://", adapter);
                       session.attr("mount")("http://", adapter);
                       return session;
                   }));

    // Takes the whole queue under the lock and sends it after releasing it, so workers can append
    // during a slow request. Two workers arriving together do not send the same payload: the
    // second finds the queue empty or holding newer ones.
    cls.method(Function("upload_log_batch").no_doc().param("self").body([](Call &c) -> nb::object {
        nb::handle self = c.at(0);
        nb::object to_send;
        with_context_void(self.attr("batch_lock"), [&](nb::handle) {
            nb::object queue = self.attr("batch_payloads");
            if (nb::len(queue) == 0) return;
            // A copy is needed because clear empties the very list that queue refers to.
            to_send = nb::list(queue);
            queue.attr("clear")();
        });
        // to_send stays unset when the queue was empty, and no request is made then.
        if (!to_send.is_valid()) return nb::none();

        nb::dict body;
        body["job_id"] = self.attr("job_id");
        body["batch"] = to_send;
        nb::object response;
        try {
            response = service_post(self, kBatchPath, body);
        } catch (nb::python_error &e) {
            // Nothing is lost to a failed transport: the payloads go out again
            // with the next send.
            if (transport_failure(e)) requeue(self, to_send);
            throw;
        }
        if (succeeded(response)) return nb::none();
        // A refused batch is put back before the raise, so the next send includes it along with
        // newer payloads.
        requeue(self, to_send);
        raise_logging_error("Failed to upload batch log", response);
    }));

    // Blocks until the steps submitted so far are done, but neither sends the queue nor closes the
    // job. Results are not read here, so a worker's failure does not raise; log_thread_callback
    // reports it.
    cls.method(Function("wait_for_completion").no_doc().param("self").body([](Call &c) -> nb::object {
        print_log(nb::str("Waiting for logging to complete..."));
        nb::object futures = c.at(0).attr("futures");
        // Counted before the wait starts. New futures are appended at the tail, so with 5 counted
        // and 2 added meanwhile, the first 5 are removed and the 2 stay.
        Py_ssize_t waited = (Py_ssize_t)nb::len(futures);
        nb::object done = own("concurrent").attr("futures").attr("as_completed")(futures);
        for (nb::handle f : done) (void)f;
        // Only the futures waited for leave the list: a step logged meanwhile
        // from another thread keeps its future for the next wait.
        if (PySequence_DelSlice(futures.ptr(), 0, waited) < 0) throw nb::python_error();
        return nb::none();
    }));

    // Flushes, stops the pool, flushes again and then reports the end of the job. It must not run
    // on a pool thread, since the shutdown waits for those.
    cls.method(Function("finish")
                   .no_doc()
                   .param("self")
                   .param_default("error", nb::bool_(false))
                   .param_default("error_message", nb::none())
                   .body([](Call &c) -> nb::object {
                       nb::handle self = c.at(0), error = c.at(1), error_message = c.at(2);
                       // Makes a second call harmless, which is needed because the exit handler
                       // calls finish even after an explicit call.
                       if (truthy(self.attr("finished"))) return nb::none();
                       if (truthy(error)) print_log(nb::str("Failed with ") + nb::str(error_message));
                       print_log(nb::str("Finishing..."));
                       self.attr("upload_log_batch")();
                       // Waits for queued tasks as well as running ones, and from here on submit
                       // raises RuntimeError, which log turns into an info line.
                       self.attr("thread_pool").attr("shutdown")("wait"_a = true);
                       // Tasks still running when the pool began to shut down queued
                       // their entries after the first flush; send those too.
                       self.attr("upload_log_batch")();
                       // Closing a requests session drops its pooled connections but leaves it
                       // usable; the end message below opens a new one.
                       self.attr("session").attr("close")();
                       nb::dict body;
                       body["job_id"] = self.attr("job_id");
                       body["error"] = error;
                       body["error_message"] = error_message;
                       nb::object response = service_post(self, kEndPath, body);
                       if (!succeeded(response))
                           raise(PyExc_Exception, "Failed to end job: " + str(response));
                       own("monitoring").attr("drain")();
                       // Set last, so a finish that raised earlier is not taken as done and the
                       // exit handler runs it again.
                       nb::setattr(self, "finished", nb::bool_(true));
                       return nb::none();
                   }));

    // Runs once per step when its future is done, and turns a worker's exception into a single
    // info line.
    cls.method(Function("log_thread_callback").no_doc().param("self").param("future").body([](Call &c) -> nb::object {
        try {
            // Does not block, as the future is already done; it is called to re-raise whatever the
            // worker raised.
            c.at(1).attr("result")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object text = without_queries(nb::str(e.value()));
            print_log(nb::str("Error logging to server: ") + text);
        }
        return nb::none();
    }));

    // Returns as soon as the step is submitted. The dictionaries are handed to the worker as they
    // are, not copied, so the caller must not change them afterwards.
    cls.method(Function("log")
                   .no_doc()
                   .param("self")
                   .param("step")
                   .param("data_log")
                   .param("file_log")
                   .body([](Call &c) -> nb::object {
                       nb::handle self = c.at(0);
                       nb::object future;
                       try {
                           // Just the executor's refusal after a shutdown, of the pool or of the
                           // interpreter, is absorbed below; the message prefix tells it from
                           // other RuntimeErrors, such as a thread that cannot be started, which
                           // still reach the caller.
                           future = self.attr("thread_pool").attr("submit")(self.attr("log_thread"), c.at(1), c.at(2), c.at(3));
                       } catch (nb::python_error &e) {
                           // A finished client (its pool shut down) takes no more steps; the
                           // run goes on without remote logging.
                           if (!e.matches(PyExc_RuntimeError) ||
                               str(e.value()).rfind("cannot schedule new futures after", 0) != 0)
                               throw;
                           print_log(nb::str("Remote logging has finished; step ") + nb::str(c.at(1)) +
                                     nb::str(" was not sent."));
                           return nb::none();
                       }
                       // If the worker is already done, the callback runs at once on this thread,
                       // so a fast failure is reported all the same.
                       future.attr("add_done_callback")(self.attr("log_thread_callback"));
                       self.attr("futures").attr("append")(future);
                       return nb::none();
                   }));

    // Runs on a pool thread and turns one step into one payload. Files are uploaded before the
    // payload is queued, so an upload that raises ends the step with nothing queued for it.
    cls.method(Function("log_thread")
                   .no_doc()
                   .param("self")
                   .param("step")
                   .param("data_log")
                   .param("file_log")
                   .body([](Call &c) -> nb::object {
                       nb::handle self = c.at(0), step = c.at(1), data_log = c.at(2), file_log = c.at(3);
                       nb::object number_priority = own("NUMBER_PRIORITY");
                       nb::list entries;
                       auto entry = [&](nb::handle name, nb::handle type, nb::handle value, nb::handle priority) {
                           nb::dict e;
                           e["name"] = name;
                           e["type"] = type;
                           e["value"] = value;
                           e["priority"] = priority;
                           entries.append(e);
                       };
                       static const char *kAccepted[] = {"IMAGE", "STRING", "NUMBER", "VEGA"};
                       for (nb::handle item : data_log.attr("items")()) {
                           nb::object name = item[0], value = item[1];
                           // A plain dictionary is taken as a group of numbers and sent whole as
                           // one NUMBER entry with the module's priority. Other values must carry
                           // content_type, data and priority themselves.
                           if (PyDict_Check(value.ptr())) {
                               entry(name, nb::str("NUMBER"), value, number_priority);
                               continue;
                           }
                           nb::object content_type = value.attr("content_type");
                           bool accepted = false;
                           for (const char *t : kAccepted)
                               if (equal(content_type, nb::str(t))) {
                                   accepted = true;
                                   break;
                               }
                           // A value of another content type is skipped without a message, and the
                           // rest of the step goes on.
                           if (!accepted) continue;
                           nb::object type = value.attr("content_type");
                           nb::object data = value.attr("data");
                           entry(name, type, data, value.attr("priority"));
                       }
                       auto file_entry = [&](nb::handle name, nb::handle file) {
                           // Comes first because the entry refers to the file by the key this
                           // returns.
                           nb::object key = self.attr("upload_file")(step, file.attr("path"),
                                                                     "content_type"_a = file.attr("content_type"));
                           nb::object type = file.attr("content_type");
                           nb::dict value;
                           value["key"] = key;
                           value["caption"] = file.attr("caption");
                           entry(name, type, value, file.attr("priority"));
                       };
                       for (nb::handle item : file_log.attr("items")()) {
                           nb::object name = item[0], value = item[1];
                           if (PyList_Check(value.ptr())) {
                               // The files of a list become separate entries under the same name:
                               // two images under "samples" give two entries named "samples".
                               for (nb::handle file : value) file_entry(name, file);
                           } else {
                               file_entry(name, value);
                           }
                       }
                       // A step without entries stops here, ahead of the interval test, so it does
                       // not trigger a send either.
                       if (nb::len(entries) == 0) return nb::none();

                       nb::dict payload, data;
                       // For step 3 the payload is {"step": 3, "payload": {"data": [entries]}}.
                       data["data"] = entries;
                       payload["step"] = step;
                       payload["payload"] = data;
                       with_context_void(self.attr("batch_lock"),
                                         [&](nb::handle) { self.attr("batch_payloads").attr("append")(payload); });
                       // Sends at steps 1, 10, 20 and so on, and at 0, since 0 % 10 is 0. Step 1
                       // makes the first results appear early; steps 2 to 9 wait in the queue. The
                       // payload is appended first so that this send includes it.
                       if (equal(step, nb::int_(1)) || equal(step % own("BATCH_STEP_INTERVAL"), nb::int_(0)))
                           self.attr("upload_log_batch")();
                       return nb::none();
                   }));

    return cls.build();
}

}  // namespace

NB_MODULE(job_reporter, m) {
    Module mod(m, kModule);

    // Names bound at load; any import failure fails the load.
    m.attr("print_log") = attr("lumvex.common_utils.console", "log");
    m.attr("monitoring") = import("lumvex.common_utils.monitoring");
    m.attr("atexit") = import("atexit");
    import("concurrent.futures");
    // Code here reaches the executor as concurrent.futures, and importing the parent package alone
    // does not load that submodule, hence the import just above.
    m.attr("concurrent") = import("concurrent");
    m.attr("requests") = import("requests");
    m.attr("HTTPAdapter") = attr("requests.adapters", "HTTPAdapter");
    m.attr("Retry") = attr("urllib3.util.retry", "Retry");
    m.attr("__version__") = attr("lumvex", "__version__");
    m.attr("get_env_value") = attr("lumvex.env", "get_env_value");

    m.attr("NUMBER_PRIORITY") = nb::int_(3);
    // Sizes both the thread pool and the connection pool; it is read when a client is created, so
    // a later change affects new clients only.
    m.attr("MAX_THREADS") = nb::int_(100);
    // Read at every step, and must not be 0, as it is the divisor of the interval test.
    m.attr("BATCH_STEP_INTERVAL") = nb::int_(10);
    // (connect, read) seconds for every request; a request that outlasts them
    // (after the retries) fails as a lost connection does.
    m.attr("REQUEST_TIMEOUT") = nb::make_tuple(10, 30);

    // raise_logging_error finds the class through this module attribute, so the name has to stay
    // the same as the one looked up there.
    mod.add("LoggingError", make_logging_error());
    mod.add("VornLogger", make_vorn_logger());
}
