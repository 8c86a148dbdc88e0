// Step tasks: what `log` hands to the worker pool, the entries a step becomes,
// its file uploads, and the futures of the tasks under way.
#include "job_reporter.hpp"

#include <unordered_set>

namespace lumvex::common_utils::job_reporter {

namespace {

// Every header the session holds for the service; the file PUT to an upload
// address (a third-party store) must carry none of them.
constexpr const char *kServiceHeaders[] = {"x-api-key", "x-lumvex-version", "x-vorn-org-slug", "x-vorn-user-id",
                                           "x-vorn-job-id"};
constexpr const char *kAcceptedTypes[] = {"IMAGE", "STRING", "NUMBER", "VEGA"};

void add_entry(nb::list &entries, nb::handle name, nb::handle type, nb::handle value, nb::handle priority) {
    nb::dict e;
    e["name"] = name;
    e["type"] = type;
    e["value"] = value;
    e["priority"] = priority;
    entries.append(e);
}

bool accepted_type(nb::handle content_type) {
    for (const char *t : kAcceptedTypes)
        if (equal(content_type, nb::str(t))) return true;
    return false;
}

// A dictionary of numbers becomes a NUMBER entry; a record of an accepted
// content type gives its data; anything else (a table, say) is skipped.
void add_data_entries(nb::list &entries, nb::handle data_log) {
    nb::object items = data_log.attr("items")();
    for (nb::handle item : items) {
        std::vector<nb::object> kv = unpack(item, 2);
        nb::handle name = kv[0], value = kv[1];
        if (PyDict_Check(value.ptr())) {
            add_entry(entries, name, nb::str("NUMBER"), value, own("NUMBER_PRIORITY"));
            continue;
        }
        if (!accepted_type(value.attr("content_type"))) continue;
        nb::object type = value.attr("content_type");
        nb::object data = value.attr("data");
        add_entry(entries, name, type, data, value.attr("priority"));
    }
}

// Each file is uploaded first; its entry refers to the key the service gave.
void add_file_entry(nb::list &entries, nb::handle self, nb::handle step, nb::handle name, nb::handle file) {
    nb::object key = self.attr("upload_file")(step, file.attr("path"), "content_type"_a = file.attr("content_type"));
    nb::object type = file.attr("content_type");
    nb::dict value;
    value["key"] = key;
    value["caption"] = file.attr("caption");
    add_entry(entries, name, type, value, file.attr("priority"));
}

void add_file_entries(nb::list &entries, nb::handle self, nb::handle step, nb::handle file_log) {
    nb::object items = file_log.attr("items")();
    for (nb::handle item : items) {
        std::vector<nb::object> kv = unpack(item, 2);
        if (PyList_Check(kv[1].ptr())) {
            for (nb::handle file : kv[1]) add_file_entry(entries, self, step, kv[0], file);
        } else {
            add_file_entry(entries, self, step, kv[0], kv[1]);
        }
    }
}

// Removes `done` from the client's list of futures. For the list itself this is
// one step under the interpreter lock (deleting items runs no Python code, and
// the futures stay referenced by the caller), so an append from another thread
// is never lost.
void forget(nb::handle self, const std::unordered_set<PyObject *> &done) {
    nb::object futures = self.attr("futures");
    if (PyList_CheckExact(futures.ptr())) {
        for (Py_ssize_t i = PyList_GET_SIZE(futures.ptr()) - 1; i >= 0; --i) {
            if (i >= PyList_GET_SIZE(futures.ptr())) continue;
            if (done.count(PyList_GET_ITEM(futures.ptr(), i)) && PySequence_DelItem(futures.ptr(), i) < 0)
                throw nb::python_error();
        }
        return;
    }
    for (PyObject *f : done) {
        try {
            futures.attr("remove")(nb::handle(f));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
}

bool pool_shut_down(const nb::python_error &e) {
    return e.matches(PyExc_RuntimeError) && str(e.value()).rfind("cannot schedule new futures after", 0) == 0;
}

}  // namespace

nb::object upload_file(UploadFileArgs &a) {
    nb::handle self = a.self, file_path = a.file_path;
    nb::object entity_name = getitem(file_path.attr("rpartition")("/"), 2);
    nb::object extension = getitem(entity_name.attr("rpartition")("."), 2);
    nb::dict body;
    body["job_id"] = self.attr("job_id");
    body["step"] = a.iteration_step;
    body["entity_name"] = entity_name;
    body["content_type"] = nb::str(a.content_type) + nb::str("/") + nb::str(extension);
    nb::object response = service_post(self, kUploadPath, body);
    if (!succeeded(response)) raise_logging_error("Failed to get upload URL", response);
    nb::object answer = response.attr("json")();
    nb::object upload_url = getitem(answer, nb::str("upload_url"));
    nb::object key = getitem(answer, nb::str("key"));

    // The upload address is not the service: none of its headers go there.
    nb::dict strip;
    for (const char *name : kServiceHeaders) strip[name] = nb::none();
    nb::object put = with_context(import("builtins").attr("open")(file_path, "rb"), [&](nb::handle file) -> nb::object {
        return self.attr("session").attr("put")(upload_url, "data"_a = file, "headers"_a = strip,
                                                "timeout"_a = own("REQUEST_TIMEOUT"));
    });
    if (!succeeded(put)) raise_logging_error("Failed to upload file", put);
    return key;
}

// Waits for the futures there are now; a step logged meanwhile from another
// thread keeps its future for the next wait.
nb::object wait_for_completion(SelfArgs &a) {
    nb::handle self = a.self;
    print_log(nb::str("Waiting for logging to complete..."));
    nb::object futures = self.attr("futures");
    nb::list waited(futures);  // a copy: futures appended meanwhile are not among these
    nb::object done = own("concurrent").attr("futures").attr("as_completed")(waited);
    for (nb::handle f : done) (void)f;
    std::unordered_set<PyObject *> set;
    for (nb::handle f : waited) set.insert(f.ptr());
    forget(self, set);
    return nb::none();
}

// A task's failure becomes one info line; the task's future leaves the list as
// soon as it is done, so a long run does not keep one per step.
nb::object log_thread_callback(CallbackArgs &a) {
    nb::handle self = a.self, future = a.future;
    try {
        future.attr("result")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) {
            forget(self, {future.ptr()});
            throw;
        }
        report_error(e.value());
    }
    forget(self, {future.ptr()});
    return nb::none();
}

nb::object log(StepArgs &a) {
    nb::handle self = a.self, step = a.step;
    nb::object future;
    try {
        future = self.attr("thread_pool").attr("submit")(self.attr("log_thread"), step, a.data_log, a.file_log);
    } catch (nb::python_error &e) {
        // A finished client (its pool shut down) takes no more steps; the run
        // goes on without remote logging.
        if (!pool_shut_down(e)) throw;
        print_log(nb::str("Remote logging has finished; step ") + nb::str(step) + nb::str(" was not sent."));
        return nb::none();
    }
    // Kept before the callback is attached: a task already done runs its
    // callback at once, and that callback removes the future again.
    self.attr("futures").attr("append")(future);
    future.attr("add_done_callback")(self.attr("log_thread_callback"));
    return nb::none();
}

nb::object log_thread(StepArgs &a) {
    nb::handle self = a.self, step = a.step;
    nb::list entries;
    add_data_entries(entries, a.data_log);
    add_file_entries(entries, self, step, a.file_log);
    if (nb::len(entries) == 0) return nb::none();

    nb::dict payload, data;
    data["data"] = entries;
    payload["step"] = step;
    payload["payload"] = data;
    // A step the encoder refuses fails here, on its own, instead of in a batch
    // with other steps' payloads.
    own("requests").attr("compat").attr("json").attr("dumps")(payload, "allow_nan"_a = false);
    enqueue(self, nb::make_tuple(payload));
    if (equal(step, nb::int_(1)) || equal(step % own("BATCH_STEP_INTERVAL"), nb::int_(0)))
        self.attr("upload_log_batch")();
    return nb::none();
}

}  // namespace lumvex::common_utils::job_reporter
