// lumvex.common_utils.run_recorder: where a Logger's records go, and the end of a run.
//
// The constructor binds the first run, opens the remote job when remote logging
// is on, starts a Weights & Biases run when a key is given, and fixes the
// logging function that every logged step calls with (step, numbers record,
// image-file record): a silent one, the remote client's `log`, or `dual_log`.
#include "run_recorder.hpp"

namespace lumvex::common_utils::run_recorder {

namespace {

// The logging functions the constructor makes are named as functions defined
// inside Logger.__init__ and take (step, numbers record, image-file record).

// The silent one, `lambda s, d, f: None`: it reads none of them.
nb::object silent_log(NoArgs &) { return nb::none(); }

// dual_log's state: the Logger it logs for.
struct DualLogState {
    nb::object logger;
};

struct LogArgs {
    nb::object step, data_log, file_log;
};

// The Weights & Biases value of one image-file record entry: a list of images
// when every element of an iterable value is a VornFile (an empty one too), one
// image for a single VornFile, the value itself otherwise.
nb::object wandb_file_value(nb::handle value, nb::handle vorn_file) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it) {
        // One pass over the value (it may be an iterator that a second pass
        // would find empty), which stops at the first element that is no VornFile.
        std::vector<nb::object> files;
        bool all_files = true;
        for (nb::handle e : nb::steal(it)) {
            if (!(all_files = is_instance(e, vorn_file))) break;
            files.push_back(nb::borrow(e));
        }
        if (all_files) {
            nb::list images;
            for (const nb::object &e : files) images.append(e.attr("to_wandb_image")());
            return images;
        }
    } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();  // not iterable
    } else {
        throw nb::python_error();
    }
    return is_instance(value, vorn_file) ? value.attr("to_wandb_image")() : nb::borrow(value);
}

// Hands the records to the remote client (while remote logging is on for the
// run last bound), then logs them to Weights & Biases, converted.
nb::object dual_log(DualLogState &s, LogArgs &a) {
    nb::handle logger = s.logger, step = a.step, data_log = a.data_log, file_log = a.file_log;
    if (truthy(logger.attr("vorn_logging")) && nb::hasattr(logger, "vorn_run"))
        logger.attr("vorn_run").attr("log")(step, data_log, file_log);

    nb::object vorn_file = own("VornFile"), vorn_data = own("VornData");
    nb::dict wandb_logs;
    for (nb::handle kv : file_log.attr("items")()) {
        std::vector<nb::object> pair = unpack(kv, 2);
        wandb_logs[pair[0]] = wandb_file_value(pair[1], vorn_file);
    }
    for (nb::handle kv : data_log.attr("items")()) {
        std::vector<nb::object> pair = unpack(kv, 2);
        wandb_logs[pair[0]] = is_instance(pair[1], vorn_data) ? pair[1].attr("to_wandb")() : pair[1];
    }
    own("wandb").attr("log")(wandb_logs);
    return nb::none();
}

// The run configuration handed to the remote job and to Weights & Biases: the
// vision configuration's attributes without the access keys, and the run's names.
nb::dict run_configuration(nb::handle self, nb::handle config, nb::handle type) {
    nb::object copied = own("copy").attr("copy")(vision_config_of(config));
    nb::object builtins = import("builtins");
    // A plain dict of its own: removing the keys never reaches the caller's record.
    nb::dict config_dict = nb::borrow<nb::dict>(builtins.attr("dict")(builtins.attr("vars")(copied)));
    for (const char *secret : {"vorn_api_key", "wandb_api_key"}) config_dict.attr("pop")(secret, nb::none());
    nb::object user_config = user_config_of(config);
    nb::dict extra;
    extra["objectives"] = self.attr("objective_names");
    extra["transforms"] = self.attr("transform_names");
    extra["base class labels"] = self.attr("base_class_labels");
    extra["target class labels"] = self.attr("target_class_labels");
    extra["type"] = type;
    extra["project_name"] = user_field(user_config, "project_name");
    extra["verbose"] = user_field(user_config, "verbose");
    config_dict.update(extra);
    return config_dict;
}

// The info line that remote logging is off, also written on stderr, where a
// script that has not set up logging shows it.
void remote_logging_off(nb::handle line) {
    own("log")(line);
    nb::object stderr_ = import("sys").attr("stderr");
    if (stderr_.is_none()) return;
    stderr_.attr("write")(nb::str("lumvex: ") + line + nb::str("\n"));
    stderr_.attr("flush")();
}

// Opens the remote job. A job that does not start leaves the run without remote
// logging (one info line says so, and one line on stderr) instead of stopping it.
nb::object start_remote_job(nb::handle config, nb::handle config_dict) {
    nb::object user_config = user_config_of(config);
    nb::object key = user_field(user_config, "vorn_api_key");
    nb::object slug = user_field(user_config, "vorn_org_slug");
    nb::object client;
    nb::str line("Continuing without remote logging: the remote job did not start");
    try {
        client = own("VornLogger")(key, slug, config_dict);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The HTTP library quotes a refused header value in its text, and that
        // value may be the access key: name the error without its text then.
        nb::object reason = e.type().attr("__name__");
        if (!e.matches(import("requests").attr("exceptions").attr("InvalidHeader")))
            reason = reason + nb::str(": ") + nb::str(e.value());
        remote_logging_off(line + nb::str(" (") + reason + nb::str(")"));
        return nb::object();
    }
    if (nb::getattr(client, "job_id", nb::none()).is_none()) {
        remote_logging_off(line);
        return nb::object();
    }
    return client;
}

void start_wandb_run(nb::handle config, nb::handle config_dict) {
    nb::object user_config = user_config_of(config);
    nb::object environ = own("os").attr("environ");
    setitem(environ, nb::str("WANDB_API_KEY"), user_field(user_config, "wandb_api_key"));
    setitem(environ, nb::str("WANDB_SILENT"), nb::str("true"));
    own("wandb").attr("init")("entity"_a = user_field(user_config, "wandb_entity"),
                              "project"_a = vision_field(vision_config_of(config), "project_name"), "reinit"_a = true,
                              "config"_a = config_dict);
}

}  // namespace

nb::object logger_init(RunArgs &a) {
    nb::handle self = a.self, config = a.config, type = a.type;
    self.attr("update")(config, a.target_mask, a.objectives, a.transforms, a.base_classes, a.base_class_ix, type);
    nb::setattr(self, "vision_config", vision_config_of(config));
    nb::dict config_dict = run_configuration(self, config, type);

    nb::object client;
    if (truthy(self.attr("vorn_logging"))) client = start_remote_job(config, config_dict);
    if (client.is_valid()) {
        nb::setattr(self, "vorn_run", client);
        nb::setattr(self, "logging_fn", client.attr("log"));
    } else {
        Function silent = local_function(kModule, "Logger.__init__", "<lambda>");
        nb::setattr(self, "logging_fn", silent.body(silent_log, {{"s"}, {"d"}, {"f"}}).build());
    }

    if (!user_field(user_config_of(config), "wandb_api_key").is_none()) {
        start_wandb_run(config, config_dict);
        // dual_log holds its Logger, which holds dual_log as its logging function:
        // a cycle the collector sees through the closure's state.
        Function dual = local_function(kModule, "Logger.__init__", "dual_log");
        dual.body(dual_log,
                  {{"step", &LogArgs::step}, {"data_log", &LogArgs::data_log}, {"file_log", &LogArgs::file_log}},
                  DualLogState{nb::borrow(self)});
        nb::setattr(self, "logging_fn", dual.build());
    }
    return nb::none();
}

nb::object logger_finish(SelfArgs &a) {
    nb::handle self = a.self;
    // Any client the Logger holds is drained and closed, whatever the remote
    // flag of the last binding says, so no queued entry is lost.
    if (nb::hasattr(self, "vorn_run")) {
        nb::object client = self.attr("vorn_run");
        client.attr("wait_for_completion")();
        client.attr("finish")();
    }
    if (!user_field(user_config_of(self.attr("config")), "wandb_api_key").is_none()) own("wandb").attr("finish")();
    return nb::none();
}

}  // namespace lumvex::common_utils::run_recorder
