// lumvex.common_utils.run_recorder: the run Logger, its image and data records,
// the PNG and chart-row files of the output folder, the result tables, and the
// hand-over of every logged step to the remote job client and Weights & Biases.
#include "native.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

// Dotted name of this module. own() looks names up under it, and the functions built below report
// it as their module, so it has to match the name the extension is imported under.
constexpr const char *kModule = "lumvex.common_utils.run_recorder";
// Relative, so it resolves against the working directory at the time of use. The trailing slash
// matters: update() glues the run type straight onto it, as in "vorn_files/prototype_".
constexpr const char *kOutputFolder = "vorn_files/";

// Module-level names are looked up when used, so callers and tests can replace
// `wandb`, `VornLogger`, `get_labels` and the rest.
nb::object own(const char *name) { return attr(kModule, name); }

// ---- small interpreter helpers ----

bool equals_text(nb::handle a, const char *b) { return a.equal(nb::str(b)); }

nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list l;
    for (nb::handle h : items) l.append(h);
    return l;
}

// The items of any iterable, collected once.
std::vector<nb::object> collect(nb::handle iterable) {
    std::vector<nb::object> out;
    // The handle given by the loop borrows from the iterator, which drops the item when it steps
    // on. Taking a reference of its own keeps each item alive for as long as the vector.
    for (nb::handle h : iterable) out.push_back(nb::borrow(h));
    return out;
}

// ---- file names ----

// Labels and run types come from callers and from downloaded model
// configurations, and they end up in file names. Each becomes one harmless name
// part: path separators and NUL turn into "_", and so do leading dots (no hidden
// files, no "." or ".." parts). Ordinary labels pass unchanged.
nb::object safe_name_part(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "a file name part must be a str, not " + lumvex::native::type_name(text));
    nb::object s = nb::borrow(text);
    nb::str underscore("_");
    const char separators_and_nul[] = {'/', '\\', '\0'};
    for (char ch : separators_and_nul) {
        // The needle is built with an explicit length of 1 because NUL is one of the characters:
        // read as a C string it would come out as empty text and the replacement would not look
        // for NUL at all.
        nb::object needle = checked(PyUnicode_FromStringAndSize(&ch, 1));
        s = checked(PyUnicode_Replace(s.ptr(), needle.ptr(), underscore.ptr(), -1));
    }
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    if (n < 0) throw nb::python_error();
    // The dots are counted after the separators are gone. For "../a/b" the replacement gives
    // ".._a_b", two leading dots are found, and the result is "___a_b". The length is kept because
    // each dot becomes one underscore; dots further inside the text stay, so "v1.5" passes as it
    // is.
    Py_ssize_t dots = 0;
    while (dots < n && PyUnicode_ReadChar(s.ptr(), dots) == '.') ++dots;
    if (dots == 0) return s;
    nb::object rest = checked(PyUnicode_Substring(s.ptr(), dots, n));
    std::string lead(static_cast<size_t>(dots), '_');
    return nb::str(lead.c_str()) + rest;
}

// Every file the Logger writes must resolve to a place inside the output folder
// (this also refuses a link planted there that points elsewhere).
void check_inside_output_folder(nb::handle path) {
    // Both paths go through realpath first, so links and ".." are resolved before they are
    // compared. commonpath compares whole path components: a sibling such as
    // "vorn_files_old/x.png" shares the leading text but not the component, and is refused. The
    // folder itself is refused too, since it cannot be the file to write. Callers run this check
    // before they construct the record, because construction already writes the file.
    nb::object ospath = own("os").attr("path");
    nb::object root = ospath.attr("realpath")(kOutputFolder);
    nb::object target = ospath.attr("realpath")(path);
    nb::object common = ospath.attr("commonpath")(nb::make_tuple(root, target));
    if (!common.equal(root) || target.equal(root))
        raise(PyExc_ValueError, "refusing to write " + lumvex::native::repr(path) + " outside the output folder " + kOutputFolder);
}

// ---- 2-D object arrays, cell by cell ----

// Reads and writes the cells of a 2-D numpy object array straight through its
// buffer (each cell holds a PyObject*); anything else goes through indexing.
class ObjectGrid {
public:
    // Tries the buffer first and keeps it only for a 2-D view whose format is "O" and whose items
    // are pointer-sized. A view of another shape or type is released at once, and a refused
    // request (for example, write access to a read-only array) has its error cleared. In those
    // cases native_ stays false, the size comes from `shape`, and later access goes through normal
    // indexing, which reports its own errors.
    ObjectGrid(nb::handle array, bool writable) : array_(nb::borrow(array)) {
        int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(array.ptr(), &view_, flags) == 0) {
            if (view_.ndim == 2 && view_.format && std::strcmp(view_.format, "O") == 0 &&
                view_.itemsize == static_cast<Py_ssize_t>(sizeof(PyObject *))) {
                native_ = true;
                rows_ = view_.shape[0];
                cols_ = view_.shape[1];
            } else {
                PyBuffer_Release(&view_);
            }
        } else {
            PyErr_Clear();
        }
        if (!native_) {
            nb::object shape = array_.attr("shape");
            rows_ = nb::cast<Py_ssize_t>(getitem(shape, 0));
            cols_ = nb::cast<Py_ssize_t>(getitem(shape, 1));
        }
    }
    // The view is held for the lifetime of the grid, which is why the callers put grids in short
    // blocks. Copying is deleted because a second owner would release the same buffer twice.
    ~ObjectGrid() {
        if (native_) PyBuffer_Release(&view_);
    }
    ObjectGrid(const ObjectGrid &) = delete;
    ObjectGrid &operator=(const ObjectGrid &) = delete;

    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }

    // Takes r and c without a bounds check on the buffer path, so callers have to stay inside
    // rows() and cols(). An object array may hold a null pointer in a cell that was not filled; it
    // reads as None here and in is_none().
    nb::object get(Py_ssize_t r, Py_ssize_t c) const {
        if (native_) {
            PyObject *v = *cell(r, c);
            return v ? nb::borrow(v) : nb::none();
        }
        return getitem(array_, nb::make_tuple(r, c));
    }
    bool is_none(Py_ssize_t r, Py_ssize_t c) const {
        if (native_) {
            PyObject *v = *cell(r, c);
            return v == nullptr || v == Py_None;
        }
        return get(r, c).is_none();
    }
    void set(Py_ssize_t r, Py_ssize_t c, nb::handle value) {
        if (native_) {
            PyObject **p = cell(r, c);
            // The new reference goes into the cell before the old one is dropped. Dropping the
            // last reference to an object can run Python code, and that code must not find a dead
            // pointer in the table.
            PyObject *old = *p;
            *p = Py_NewRef(value.ptr());
            Py_XDECREF(old);
            return;
        }
        setitem(array_, nb::make_tuple(r, c), value);
    }

private:
    // Strides are byte distances, so views that are not contiguous work as well. In a 10-column
    // table with 8-byte pointers and rows laid out one after another, the strides are 80 and 8,
    // and cell(2, 3) lies 2 * 80 + 3 * 8 = 184 bytes from the start.
    PyObject **cell(Py_ssize_t r, Py_ssize_t c) const {
        return reinterpret_cast<PyObject **>(static_cast<char *>(view_.buf) + r * view_.strides[0] +
                                             c * view_.strides[1]);
    }
    nb::object array_;
    // Filled and owned only while native_ is true; cell() and the destructor depend on that flag.
    Py_buffer view_{};
    bool native_ = false;
    Py_ssize_t rows_ = 0, cols_ = 0;
};

// A numeric array read as plain numbers: one `tolist()` for the whole array,
// then cells by position. A position the nested lists do not hold is asked of
// the array itself, so an out-of-range index fails with the array's own error.
class NumberTable {
public:
    // The lists are a snapshot taken at construction: later writes to the array do not show up in
    // at(), except where it falls back to the array. The array is kept for that fallback.
    explicit NumberTable(nb::handle array) : array_(nb::borrow(array)), lists_(array_.attr("tolist")()) {}
    // array[r, c] as a plain number.
    nb::object at(Py_ssize_t r, Py_ssize_t c) const {
        // Only the upper bounds are tested before the unchecked list access, so r and c must not
        // be negative. The callers count up from 0.
        if (PyList_Check(lists_.ptr()) && r < PyList_GET_SIZE(lists_.ptr())) {
            PyObject *row = PyList_GET_ITEM(lists_.ptr(), r);
            if (PyList_Check(row) && c < PyList_GET_SIZE(row)) return nb::borrow(PyList_GET_ITEM(row, c));
        }
        return getitem(array_, nb::make_tuple(r, c)).attr("tolist")();
    }

private:
    nb::object array_;
    nb::object lists_;
};

// A 1-D numeric array (or a row of one) read as plain numbers.
class NumberRow {
public:
    explicit NumberRow(nb::handle array) : array_(nb::borrow(array)), list_(array_.attr("tolist")()) {}
    nb::object at(Py_ssize_t i) const {
        // Same contract as NumberTable::at: the index must not be negative. An index past the end,
        // or an array whose tolist() gives a bare number instead of a list, is passed to the array
        // so that its own error comes out.
        if (PyList_Check(list_.ptr()) && i < PyList_GET_SIZE(list_.ptr()))
            return nb::borrow(PyList_GET_ITEM(list_.ptr(), i));
        return getitem(array_, i).attr("tolist")();
    }

private:
    nb::object array_;
    nb::object list_;
};

// ---- Logger.update ----

// Per mask row, the column indices whose entry equals 1, as plain ints.
nb::list target_classes_of(nb::handle target_mask) {
    nb::object np = own("np");
    nb::object one = nb::int_(1);
    nb::list result;
    // For the mask [[0, 1, 1], [1, 0, 0]] nonzero returns the rows [0, 0, 1] and the columns [1,
    // 2, 0], which group into [[1, 2], [0]]. The hits come in row order, so the columns of a row
    // are ascending, and a row without a hit still gets its empty list. That keeps the result
    // aligned with the target index used by the other methods.
    if (is_instance(target_mask, np.attr("ndarray")) && nb::cast<int>(target_mask.attr("ndim")) == 2) {
        // One comparison for the whole mask; each row's hits are grouped here.
        Py_ssize_t rows = nb::cast<Py_ssize_t>(getitem(target_mask.attr("shape"), 0));
        std::vector<nb::list> per_row(static_cast<size_t>(rows));
        nb::object hits = np.attr("nonzero")(compare(target_mask, one, Py_EQ));
        nb::object row_ix = getitem(hits, 0).attr("tolist")();
        nb::object col_ix = getitem(hits, 1).attr("tolist")();
        Py_ssize_t n = PyList_GET_SIZE(row_ix.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_ssize_t r = PyLong_AsSsize_t(PyList_GET_ITEM(row_ix.ptr(), i));
            per_row[static_cast<size_t>(r)].append(nb::borrow(PyList_GET_ITEM(col_ix.ptr(), i)));
        }
        for (auto &l : per_row) result.append(l);
        return result;
    }
    // Masks that are not 2-D arrays, such as a list of row arrays, are handled row by row with the
    // same comparison. Entries count when they equal 1, not when they are merely nonzero.
    for (nb::handle t : target_mask) {
        nb::object hits = np.attr("nonzero")(compare(t, one, Py_EQ));
        result.append(getitem(hits, 0).attr("tolist")());
    }
    return result;
}

// The second word of an objective's text form ("<function logit_objective at
// 0x...>" gives "logit_objective").
nb::object objective_name(nb::handle objective) {
    nb::object parts = nb::str(objective).attr("split")(" ");
    // Text without a space has no second word. The error has the type and message of a failed list
    // index in Python.
    if (length(parts) < 2) raise(PyExc_IndexError, "list index out of range");
    return getitem(parts, 1);
}

// Binds the Logger to a run and can be called again for the next one; logger_init calls it first.
// It replaces the labels, names, level and file prefix but leaves `table`, `columns` and any
// remote client alone. An isolation run can therefore fill in the table that a prototype run left
// on the same Logger. Attributes are set before they are read back through self, so the order of
// the assignments matters.
nb::object update(Call &c) {
    nb::handle self = c.at(0), config = c.at(1), target_mask = c.at(2), objectives = c.at(3), transforms = c.at(4),
               base_classes = c.at(5), base_class_ix = c.at(6), type = c.at(7);

    nb::setattr(self, "vorn_logging", config.attr("user_config").attr("vorn_logging"));
    nb::setattr(self, "config", config);
    nb::setattr(self, "user_config", config.attr("user_config"));
    nb::setattr(self, "transforms", transforms);
    nb::setattr(self, "type", type);
    nb::setattr(self, "base_classes", base_classes);

    // Two forms of the same label are kept. base_label goes into the record names as it is, while
    // infix goes into file names and has its label cleaned. Base label "cat" gives the infix
    // "base_cat_target_"; a sample isolation with index 7 gives "sample_7_"; otherwise both are
    // empty. Base classes take precedence over the run type.
    nb::object base_label, infix;
    if (!base_classes.is_none()) {
        nb::object vision = self.attr("config").attr("vision_config");
        nb::object labels = own("get_labels")(vision.attr("target_classes"), vision.attr("class_list"));
        base_label = getitem(labels, base_class_ix);
        // The plain concatenation decides what a label may be (a text).
        (void) (nb::str("base_") + base_label);
        infix = nb::str("base_") + safe_name_part(base_label) + nb::str("_target_");
    } else if (equals_text(type, "sample_isolation")) {
        base_label = nb::str(base_class_ix);
        infix = nb::str("sample_") + safe_name_part(base_label) + nb::str("_");
    } else {
        base_label = nb::str("");
        infix = nb::str("");
    }
    nb::setattr(self, "base_class_labels", base_label);
    nb::setattr(self, "base_class_labels_str", infix);

    nb::setattr(self, "target_mask", target_mask);
    // The class lists have to be stored first, since the label lookup in the next statement reads
    // them back from self. Both lists, and the image batch later, are indexed by the same target
    // position.
    nb::setattr(self, "target_classes", target_classes_of(target_mask));
    nb::setattr(self, "target_class_labels",
                own("get_labels")(self.attr("target_classes"), self.attr("config").attr("vision_config").attr("class_list")));

    nb::list objective_names;
    // Names are taken as text once per binding, so the records of a run keep the same keys at each
    // step. Two objectives of the same name would share one key in the numbers record, and the
    // later one would replace the earlier.
    for (nb::handle o : objectives) objective_names.append(objective_name(o));
    nb::setattr(self, "objective_names", objective_names);
    nb::list transform_names;
    for (nb::handle t : transforms) transform_names.append(nb::str(t));
    nb::setattr(self, "transform_names", transform_names);

    // Level: the requested one when the access key carries the internal marker,
    // otherwise at most 2; a baseline below 3 records nothing. Only a text key
    // can carry the marker.
    nb::object user_config = self.attr("user_config");
    nb::object requested = user_config.attr("verbose");
    nb::object marker = own("get_env_str")("full_verbosity_key_marker");
    bool uncapped = false;
    if (!marker.is_none() && truthy(marker)) {
        nb::object key = user_config.attr("vorn_api_key");
        if (PyUnicode_Check(key.ptr())) {
            uncapped = contains(key, marker);
        }
    }
    // Without the marker a requested 4 becomes 2 and a requested 1 stays 1. The baseline rule
    // comes after the cap, so a capped baseline run ends at 0 and verbose_log returns at once,
    // while an uncapped baseline at 4 stays at 4.
    nb::object level;
    if (uncapped)
        level = requested;
    else
        level = requested < nb::int_(2) ? requested : nb::int_(2);
    if (equals_text(self.attr("type"), "baseline") && level < nb::int_(3)) level = nb::int_(0);
    nb::setattr(self, "verbose", level);

    // The run type is cleaned like a label because it becomes part of each file name. The prefix
    // for type "prototype" is "vorn_files/prototype_"; image_records appends step, position and
    // label to it, and VornData appends the preset name.
    nb::object run_type_part = safe_name_part(format_value(type));
    nb::setattr(self, "file_path", nb::str(kOutputFolder) + run_type_part + nb::str("_"));

    // Created at each binding, so the folder exists before the first image or chart is written. An
    // existing folder is accepted.
    own("makedirs")(kOutputFolder, "exist_ok"_a = true);
    return nb::none();
}

// ---- Logger construction, logging functions, finish ----

nb::object record_prefix(nb::handle self) {
    // Joins the unclean base label and the run type: "cat" and "isolation" give "cat_isolation",
    // and without a base label the result is "_prototype". step_log and verbose_log both build
    // their keys from it, and final_step uses it to find the images again.
    return nb::str(self.attr("base_class_labels")) + nb::str("_") + nb::str(self.attr("type"));
}

// dual_log holds its Logger, which holds dual_log as its logging function: a
// cycle the collector sees through the closure's captured objects.
nb::object make_dual_log(nb::handle self) {
    // The function sends the two records to the remote client first and then merges them into a
    // single dictionary for wandb. The Logger's attributes are read at call time, so a later
    // update() that changes the remote flag takes effect without building the function again.
    return Function("dual_log")
        .qualname(locals_qualname("Logger.__init__", "dual_log"))
        .module(kModule)
        .no_doc()
        .param("step")
        .param("data_log")
        .param("file_log")
        .capture("logger", self)
        .body([](Call &c) -> nb::object {
            nb::handle logger = c.captured("logger");
            nb::handle step = c.at(0), data_log = c.at(1), file_log = c.at(2);
            if (truthy(logger.attr("vorn_logging")) && nb::hasattr(logger, "vorn_run"))
                logger.attr("vorn_run").attr("log")(step, data_log, file_log);

            nb::object vorn_file = own("VornFile");
            nb::object vorn_data = own("VornData");
            nb::dict wandb_logs;
            nb::object file_items = file_log.attr("items")();
            for (nb::handle kv : file_items) {
                nb::object key = getitem(kv, 0), value = getitem(kv, 1);
                PyObject *it = PyObject_GetIter(value.ptr());
                if (it) {
                    // One pass over the value: it may be an iterator that a second
                    // pass would find empty.
                    std::vector<nb::object> elements = collect(nb::steal(it));
                    // Starts true, so an empty iterable becomes an empty image list. One element
                    // of another kind is enough to treat the value as a whole instead, which is
                    // how text or a list of numbers gets through.
                    bool all_files = true;
                    for (auto &e : elements)
                        if (!is_instance(e, vorn_file)) {
                            all_files = false;
                            break;
                        }
                    if (all_files) {
                        nb::list images;
                        for (auto &e : elements) images.append(e.attr("to_wandb_image")());
                        wandb_logs[key] = images;
                        continue;
                    }
                } else {
                    // A value that cannot be iterated is not a failure here. The pending TypeError
                    // has to be cleared before further Python calls are made, and the value is
                    // then handled as a single item.
                    PyErr_Clear();
                }
                if (is_instance(value, vorn_file))
                    wandb_logs[key] = value.attr("to_wandb_image")();
                else
                    wandb_logs[key] = value;
            }
            // Data entries are written after the file entries, so on an equal key the data entry
            // wins. A chart converts to None, since to_wandb builds tables only; its key is logged
            // without a table.
            nb::object data_items = data_log.attr("items")();
            for (nb::handle kv : data_items) {
                nb::object key = getitem(kv, 0), value = getitem(kv, 1);
                wandb_logs[key] = is_instance(value, vorn_data) ? value.attr("to_wandb")() : value;
            }
            own("wandb").attr("log")(wandb_logs);
            return nb::none();
        })
        .build();
}

// Takes the same three arguments as dual_log, so step_log and verbose_log can call logging_fn
// without asking whether a remote service is configured.
nb::object make_silent_log() {
    return Function("<lambda>")
        .qualname(locals_qualname("Logger.__init__", "<lambda>"))
        .module(kModule)
        .no_doc()
        .param("s")
        .param("d")
        .param("f")
        .body([](Call &) -> nb::object { return nb::none(); })
        .build();
}

nb::dict run_configuration(nb::handle self, nb::handle config, nb::handle type) {
    // vars() gives the live attribute dictionary of the shallow copy. The deletions and additions
    // below therefore change the copy and not the caller's configuration, although nested values
    // are still shared between the two.
    nb::object copied = own("copy").attr("copy")(config.attr("vision_config"));
    nb::object vars = import("builtins").attr("vars")(copied);
    if (!PyDict_Check(vars.ptr())) vars = import("builtins").attr("dict")(vars);
    nb::dict config_dict = nb::borrow<nb::dict>(vars);
    // Both keys are dropped because this dictionary is passed to the remote client and to wandb as
    // the run's configuration. An addition to the configuration that must not leave the machine
    // needs an entry here as well.
    for (const char *secret : {"vorn_api_key", "wandb_api_key"})
        if (config_dict.contains(secret)) PyDict_DelItemString(config_dict.ptr(), secret);
    nb::dict extra;
    // These values were set by update(), which has to have run before. update() on the dictionary
    // lets them replace configuration entries of the same name. The verbosity recorded is the
    // requested one, not the capped level that the Logger works with.
    extra["objectives"] = self.attr("objective_names");
    extra["transforms"] = self.attr("transform_names");
    extra["base class labels"] = self.attr("base_class_labels");
    extra["target class labels"] = self.attr("target_class_labels");
    extra["type"] = type;
    extra["project_name"] = config.attr("user_config").attr("project_name");
    extra["verbose"] = config.attr("user_config").attr("verbose");
    config_dict.update(extra);
    return config_dict;
}

// Opens the remote job. A job that does not start leaves the run without remote
// logging (one info line says so) instead of stopping it.
nb::object start_remote_job(nb::handle config, nb::handle config_dict) {
    nb::object user_config = config.attr("user_config");
    nb::object key = user_config.attr("vorn_api_key");
    nb::object slug = user_config.attr("vorn_org_slug");
    nb::object client;
    try {
        client = own("VornLogger")(key, slug, config_dict);
    } catch (nb::python_error &e) {
        // Only ordinary exceptions count as a job that did not start. KeyboardInterrupt and
        // SystemExit do not derive from Exception and pass through, so a user can still stop the
        // program during the connection.
        if (!e.matches(PyExc_Exception)) throw;
        // The HTTP library quotes a refused header value in its text, and that
        // value may be the access key: name the error without its text then.
        std::string reason = lumvex::native::type_name(e.value());
        if (!e.matches(import("requests").attr("exceptions").attr("InvalidHeader")))
            reason += ": " + str(e.value());
        own("log")(nb::str(("Continuing without remote logging: the remote job did not start (" + reason + ")").c_str()));
        // An empty nb::object, which is different from None, tells logger_init that there is no
        // client; it tests is_valid().
        return nb::object();
    }
    // A client can be constructed without an exception and still have no job. A missing job_id
    // attribute is treated like one that is None.
    if (nb::getattr(client, "job_id", nb::none()).is_none()) {
        own("log")("Continuing without remote logging: the remote job did not start");
        return nb::object();
    }
    return client;
}

// Runs update() through the attribute, so an override in a subclass is used, then builds the
// configuration from what update() stored, and then picks logging_fn. With a remote client that is
// the client's own log method, without one it is the silent function. A wandb key replaces either
// with dual_log, which forwards to the client itself, so a step is not sent to it twice.
nb::object logger_init(Call &c) {
    nb::handle self = c.at(0), config = c.at(1), type = c.at(7);
    self.attr("update")(c.at(1), c.at(2), c.at(3), c.at(4), c.at(5), c.at(6), c.at(7));
    nb::setattr(self, "vision_config", config.attr("vision_config"));
    nb::dict config_dict = run_configuration(self, config, type);

    if (truthy(self.attr("vorn_logging"))) {
        nb::object client = start_remote_job(config, config_dict);
        if (client.is_valid()) {
            // vorn_run is set only when a job started. dual_log and finish() test for the
            // attribute's presence, so it must not be set to None as a placeholder.
            nb::setattr(self, "vorn_run", client);
            nb::setattr(self, "logging_fn", client.attr("log"));
        } else {
            nb::setattr(self, "logging_fn", make_silent_log());
        }
    } else {
        nb::setattr(self, "logging_fn", make_silent_log());
    }

    nb::object user_config = config.attr("user_config");
    nb::object wandb_key = user_config.attr("wandb_api_key");
    if (!wandb_key.is_none()) {
        // The environment variables are set before init() because wandb takes its key and its
        // output mode from them when it starts a run.
        nb::object environ = own("os").attr("environ");
        setitem(environ, nb::str("WANDB_API_KEY"), wandb_key);
        setitem(environ, nb::str("WANDB_SILENT"), nb::str("true"));
        own("wandb").attr("init")("entity"_a = user_config.attr("wandb_entity"),
                                   "project"_a = config.attr("vision_config").attr("project_name"),
                                   "reinit"_a = true, "config"_a = config_dict);
        nb::setattr(self, "logging_fn", make_dual_log(self));
    }
    return nb::none();
}

nb::object logger_finish(Call &c) {
    nb::handle self = c.at(0);
    // Any client the Logger holds is drained and closed, whatever the remote
    // flag of the last binding says, so no queued entry is lost.
    if (nb::hasattr(self, "vorn_run")) {
        nb::object client = self.attr("vorn_run");
        // Waiting comes before closing, so that the entries still queued are sent while the job is
        // open.
        client.attr("wait_for_completion")();
        client.attr("finish")();
    }
    if (!self.attr("config").attr("user_config").attr("wandb_api_key").is_none()) own("wandb").attr("finish")();
    return nb::none();
}

// ---- numbers record ----

nb::object step_log(Call &c) {
    nb::handle self = c.at(0), step = c.at(1), logits = c.at(2), probs = c.at(3), losses = c.at(4), lrs = c.at(5), return_log = c.at(6);
    nb::object level = self.attr("verbose");
    nb::dict data_log;

    if (level >= nb::int_(2)) {
        nb::object prefix = record_prefix(self);
        // The dictionaries are put into data_log while still empty and filled afterwards through
        // the shared reference. A baseline run skips the filling, so its records are present but
        // empty at this level.
        nb::dict probs_rec, logits_rec, lrs_rec;
        data_log[prefix + nb::str("_probs")] = probs_rec;
        data_log[prefix + nb::str("_logits")] = logits_rec;
        // Feature isolation has no learning rates: its record is left out.
        if (!lrs.is_none()) data_log[prefix + nb::str("_lrs")] = lrs_rec;
        if (!equals_text(self.attr("type"), "baseline")) {
            nb::object labels = self.attr("target_class_labels");
            nb::object classes = self.attr("target_classes");
            Py_ssize_t n = length(labels);
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object label = getitem(labels, i);
                // Indexing with (i, classes) picks the marked classes in row i. With the row [0.1,
                // 0.2, 0.4, 0.3] and the classes [2, 3], the recorded probability is the mean of
                // 0.4 and 0.3, which is 0.35. tolist() turns the numpy scalar into a plain number.
                nb::object key = nb::make_tuple(nb::int_(i), getitem(classes, i));
                probs_rec[label] = getitem(probs, key).attr("mean")().attr("tolist")();
                logits_rec[label] = getitem(logits, key).attr("mean")().attr("tolist")();
                if (!lrs.is_none()) lrs_rec[label] = getitem(lrs, i);
            }
        }
    }

    if (level >= nb::int_(3)) {
        nb::object prefix = record_prefix(self);
        nb::dict loss_rec;
        data_log[prefix + nb::str("_loss")] = loss_rec;
        nb::object labels = self.attr("target_class_labels");
        nb::object classes = self.attr("target_classes");
        nb::object names = self.attr("objective_names");
        Py_ssize_t n_objectives = length(names);
        Py_ssize_t n_classes = length(classes);
        // Losses are indexed as [objective, target], and each objective gets its own dictionary by
        // target label. With no objectives the loop does not touch `losses`, which may then be
        // None.
        for (Py_ssize_t o = 0; o < n_objectives; ++o) {
            nb::dict per_target;
            NumberRow row(getitem(losses, o));
            for (Py_ssize_t w = 0; w < n_classes; ++w) per_target[getitem(labels, w)] = row.at(w);
            data_log[getitem(names, o)] = per_target;
        }

        Py_ssize_t n = length(labels);
        bool level4 = level >= nb::int_(4);
        std::vector<nb::object> output_texts;  // "{}" of every class_list entry
        nb::object class_list;
        std::unique_ptr<NumberTable> logit_cells, prob_cells;
        std::unique_ptr<NumberRow> mean_losses;
        nb::object logits_rec, probs_rec;
        if (level4) {
            // Level 4 includes level 2, so both records were stored above. They are fetched from
            // data_log because the variables of the first block are out of scope; the per-class
            // entries land next to the means in the same dictionaries.
            logits_rec = getitem(data_log, prefix + nb::str("_logits"));
            probs_rec = getitem(data_log, prefix + nb::str("_probs"));
        }
        for (Py_ssize_t w = 0; w < n; ++w) {
            nb::object label = getitem(labels, w);
            if (!losses.is_none()) {
                // The mean runs over the objectives and is computed once, on the first target. For
                // the losses [[1, 2], [3, 4]] target 0 gets 2 and target 1 gets 3.
                if (!mean_losses) mean_losses = std::make_unique<NumberRow>(losses.attr("mean")("axis"_a = 0));
                loss_rec[label] = mean_losses->at(w);
            }
            if (!level4) continue;
            // Every output class of every target: keys and values are made here
            // in one pass over the arrays' numbers.
            if (!class_list.is_valid()) {
                // The class texts and number tables are made on the first target and reused for
                // the rest. With no targets the loop does not run, and none of this is read or
                // converted.
                class_list = self.attr("config").attr("class_list");
                for (nb::handle entry : class_list) output_texts.push_back(format_value(entry));
                logit_cells = std::make_unique<NumberTable>(logits);
                prob_cells = std::make_unique<NumberTable>(probs);
            }
            nb::object label_text = format_value(label);
            Py_ssize_t k = static_cast<Py_ssize_t>(output_texts.size());
            // The keys have the form "target_cat_output_dog". They are made once per target and
            // used for both records, so the two dictionaries have matching keys and share the key
            // objects.
            std::vector<nb::object> keys;
            keys.reserve(static_cast<size_t>(k));
            for (Py_ssize_t col = 0; col < k; ++col) {
                keys.push_back(checked(PyUnicode_FromFormat("target_%U_output_%U", label_text.ptr(),
                                                            output_texts[static_cast<size_t>(col)].ptr())));
            }
            for (Py_ssize_t col = 0; col < k; ++col)
                if (PyDict_SetItem(logits_rec.ptr(), keys[col].ptr(), logit_cells->at(w, col).ptr()) != 0)
                    throw nb::python_error();
            for (Py_ssize_t col = 0; col < k; ++col)
                if (PyDict_SetItem(probs_rec.ptr(), keys[col].ptr(), prob_cells->at(w, col).ptr()) != 0)
                    throw nb::python_error();
        }
    }

    // truthy() accepts the usual Python values for the flag. When the record is returned nothing
    // has been logged, and passing it on is up to the caller.
    if (truthy(return_log)) return data_log;
    self.attr("logging_fn")(step, data_log, nb::dict());
    return nb::none();
}


// ---- step image records ----

// One VornFile per image of `batch`, named after the run, the step, the image's
// position and its target, written as it is made.
nb::list image_records(nb::handle self, nb::handle step, nb::handle batch, const char *suffix, nb::handle captions,
                       bool alpha_channel_only) {
    nb::object vorn_file = own("VornFile");
    nb::object labels = self.attr("target_class_labels");
    nb::list records;
    // The position indexes the labels and the captions too, so the batch must not be longer than
    // either of them; a longer one ends in an index error after the earlier images were written.
    Py_ssize_t p = 0;
    for (nb::handle pp : batch) {
        nb::object infix = self.attr("base_class_labels_str");
        nb::object label = getitem(labels, p);
        if (!PyUnicode_Check(label.ptr())) (void) (infix + label);  // a label must be a text
        // For type "isolation", step 10, position 0, base "cat" and target "dog" the name is
        // "vorn_files/isolation_10_0_base_cat_target_dog.png". The position keeps two targets with
        // the same label apart, and the suffix keeps the variants of one image apart. The same
        // step logged again under the same prefix writes to the same names.
        nb::object name = self.attr("file_path");
        name = name + format_value(step);
        name = name + nb::str("_");
        name = name + nb::str(nb::int_(p));
        name = name + nb::str("_");
        name = name + (infix + safe_name_part(label));
        name = name + nb::str(suffix);
        check_inside_output_folder(name);

        nb::object channel_ix = self.attr("config").attr("vision_config").attr("channel_ix");
        nb::object pixels = nb::borrow(pp);
        if (alpha_channel_only) {
            // The image's last channel, kept as an axis of length 1.
            nb::list parts;
            // channel_ix counts the batch axis as 0, so the axes of a single image are numbered 1
            // to 3. With channel_ix 1 the index is [-1:, :, :], with 3 it is [:, :, -1:]. A slice
            // instead of a plain -1 keeps the image three-dimensional, as VornFile expects.
            for (long axis = 1; axis <= 3; ++axis)
                parts.append(nb::int_(axis).equal(channel_ix) ? nb::slice(nb::int_(-1), nb::none(), nb::none())
                                                                        : full_slice());
            pixels = getitem(pp, nb::tuple(parts));
        }
        // Constructing the record writes the PNG, which is why the name was checked just before.
        records.append(vorn_file(channel_ix, "IMAGE", name, pixels, "caption"_a = getitem(captions, p)));
        ++p;
    }
    return records;
}

// ---- final result tables ----

const char *const kPrototypeColumns[] = {"output_class", "target_class", "logits", "probs", "entanglement",
                                         "orig_logits", "output_ix", "target_ix", "input", "input"};

// The index [:, col], for assigning a whole table column in one step.
nb::object column_key(Py_ssize_t col) { return nb::make_tuple(full_slice(), nb::int_(col)); }

// A plain int that fits a machine integer.
bool exact_int(nb::handle h) {
    // The exact type check leaves out bool and numpy integers, whose comparisons are left to
    // Python. An int beyond 64 bits sets `overflow` and is reported as not fitting. The value -1
    // is ambiguous in this interface, so it counts as a failure only when an error is pending.
    if (!PyLong_CheckExact(h.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0;
}
// Call this only after exact_int() said yes; it does not look for an overflow or a pending error.
long long exact_int_value(nb::handle h) { return PyLong_AsLongLong(h.ptr()); }

// Puts each target's image on the diagonal row (output_ix == target_ix) whose
// target_ix is the target's first marked class, walking the rows in order and
// counting the targets up as they are placed. The walk ends on every input: a
// target that no diagonal row matches (or that marks no class) stays without
// image, and the targets after it are still placed.
void place_prototype_images(ObjectGrid &grid, Py_ssize_t n, Py_ssize_t k, nb::handle classes, nb::handle images) {
    struct Diagonal {
        Py_ssize_t row;
        nb::object target_ix;
    };
    std::vector<Diagonal> diagonals;
    // The table has n blocks of k rows, and row t * k + out belongs to target t and output class
    // out. With k = 3 and target_ix 2 and 0, the diagonal rows are 0 + 2 = 2 and 3 + 0 = 3. A
    // target_ix outside 0 to k - 1 has no diagonal row in its block.
    for (Py_ssize_t t = 0; t < n && k > 0; ++t) {
        nb::object target_ix = grid.get(t * k, 7);
        if (PyLong_CheckExact(target_ix.ptr())) {
            // output_ix runs 0..k-1 in every block: the diagonal row is found directly.
            if (exact_int(target_ix)) {
                long long v = exact_int_value(target_ix);
                if (v >= 0 && v < k) diagonals.push_back({t * k + static_cast<Py_ssize_t>(v), target_ix});
            }
            continue;
        }
        // For cells that are not plain ints the diagonal is found by comparing columns 6 and 7
        // with Python equality, row by row through the block.
        for (Py_ssize_t out = 0; out < k; ++out) {
            Py_ssize_t r = t * k + out;
            nb::object cell = grid.get(r, 7);
            if (grid.get(r, 6).equal(cell)) diagonals.push_back({r, cell});
        }
    }

    // One pass over the diagonals can place several targets, because `it` moves on after each hit
    // and the next diagonal is tested against the next target. With two targets of class 2 and two
    // blocks for class 2, the first image goes to the first block and the second to the second.
    // Targets still open after a pass start again at the first diagonal.
    Py_ssize_t it = 0;
    while (it < n) {
        bool placed = false;
        for (auto &d : diagonals) {
            if (it >= n) break;
            nb::object marked = getitem(classes, it);
            if (length(marked) == 0) continue;
            if (!d.target_ix.equal(getitem(marked, 0))) continue;
            nb::object record = getitem(images, it);
            // Column 8 holds the wandb image for the logged table and column 9 the VornFile
            // itself. get_table() later reads the path from column 9, and fill_isolation_images()
            // reads that column to see whether a row has an image.
            grid.set(d.row, 8, record.attr("to_wandb_image")());
            grid.set(d.row, 9, record);
            ++it;
            placed = true;
        }
        if (!placed) ++it;  // nothing matches this target: it keeps no image
    }
}

// Builds k * n rows, one per pair of target and output class, with the targets in blocks of k.
// Flattening [target, output] arrays gives the same order: logits[t, out] lands in row t * k +
// out. The arrays therefore need n rows of k values each. Columns are filled in separate steps,
// and the images come last because their placement reads columns 6 and 7.
void build_prototype_table(nb::handle self, nb::handle images, nb::handle logits, nb::handle probs,
                           nb::handle orig_logits) {
    nb::object np = own("np");
    nb::object vision = self.attr("config").attr("vision_config");
    nb::object class_list = vision.attr("class_list");
    nb::object classes = self.attr("target_classes");
    Py_ssize_t k = length(class_list);
    Py_ssize_t n = length(classes);

    nb::object table = np.attr("full")(nb::make_tuple(k * n, 10), nb::none(), "dtype"_a = "object");
    {
        ObjectGrid grid(table, true);
        // Output class labels, the whole list once per target.
        std::vector<nb::object> outputs = collect(class_list);
        nb::object labels = self.attr("target_class_labels");
        for (Py_ssize_t t = 0; t < n; ++t) {
            for (Py_ssize_t out = 0; out < k; ++out) grid.set(t * k + out, 0, outputs[static_cast<size_t>(out)]);
        }
        for (Py_ssize_t t = 0; t < n; ++t) {
            nb::object label = getitem(labels, t);
            for (Py_ssize_t out = 0; out < k; ++out) grid.set(t * k + out, 1, label);
        }
    }
    setitem(table, column_key(2), logits.attr("flatten")());
    setitem(table, column_key(3), probs.attr("flatten")());
    setitem(table, column_key(5), orig_logits.attr("flatten")());
    setitem(table, column_key(4), own("calc_entanglement")(orig_logits, logits).attr("flatten")());
    {
        ObjectGrid grid(table, true);
        std::vector<nb::object> output_ix;
        for (Py_ssize_t out = 0; out < k; ++out) output_ix.push_back(nb::int_(out));
        for (Py_ssize_t t = 0; t < n; ++t)
            for (Py_ssize_t out = 0; out < k; ++out) grid.set(t * k + out, 6, output_ix[static_cast<size_t>(out)]);
    }
    // Repeats each target index over its block: [2, 0] with k = 3 gives [2, 2, 2, 0, 0, 0].
    setitem(table, column_key(7), np.attr("repeat")(vision.attr("target_class_ix"), k));

    nb::list columns;
    for (const char *name : kPrototypeColumns) columns.append(nb::str(name));
    nb::setattr(self, "columns", columns);

    {
        ObjectGrid grid(table, true);
        place_prototype_images(grid, n, k, classes, images);
    }
    // The table stays on the Logger after the run, where get_table() reads it and a later
    // isolation run adds its images.
    nb::setattr(self, "table", table);
}

// An isolation run puts its images into the kept table: into every row of the
// target's first marked class in a block of the first base class that has no
// image yet.
void fill_isolation_images(nb::handle self, nb::handle images) {
    nb::object table = self.attr("table");
    nb::object classes = self.attr("target_classes");
    ObjectGrid grid(table, true);
    // Columns are addressed from the right. In the 10-column prototype table, cols - 4 and cols -
    // 3 are output_ix (6) and target_ix (7), and cols - 2 and cols - 1 are the two image columns
    // (8 and 9). Changing the order of the last four prototype columns means changing these
    // offsets too.
    Py_ssize_t rows = grid.rows(), cols = grid.cols();
    nb::object base_first;
    Py_ssize_t n = length(classes);

    // In a prototype table both tested columns hold plain ints: compare them as
    // machine integers when the target's class and the base class are ints too.
    std::vector<long long> output_ix, target_ix;
    // One cell that is not a plain int switches the fast path off for the whole table. The vectors
    // are then incomplete and must not be read; the tests on int_columns below see to that.
    bool int_columns = cols >= 4;
    for (Py_ssize_t r = 0; r < rows && int_columns; ++r) {
        nb::object a = grid.get(r, cols - 4), b = grid.get(r, cols - 3);
        int_columns = exact_int(a) && exact_int(b);
        if (int_columns) {
            output_ix.push_back(exact_int_value(a));
            target_ix.push_back(exact_int_value(b));
        }
    }

    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object marked = getitem(classes, i);
        nb::object first_marked;
        if (int_columns && rows > 0) {
            first_marked = getitem(marked, 0);
            bool done = exact_int(first_marked);
            if (done) {
                long long want_output = exact_int_value(first_marked);
                // Say the prototype targets were classes 2 and 7 with k = 10, the base class is 2
                // and the isolated class is 4. Block 0 has target_ix 2, so its row 4 gets the
                // image. Row 14 has output_ix 4 too but target_ix 7, and is passed over. Row 2
                // already shows the prototype's image and is kept.
                for (Py_ssize_t r = 0; r < rows; ++r) {
                    if (output_ix[r] != want_output) continue;
                    if (!base_first.is_valid()) base_first = getitem(self.attr("base_classes"), 0);
                    if (!exact_int(base_first)) {
                        done = false;  // nothing filled for this target yet: the general walk takes over
                        break;
                    }
                    if (target_ix[r] != exact_int_value(base_first) || !grid.is_none(r, cols - 1)) continue;
                    nb::object record = getitem(images, i);
                    grid.set(r, cols - 2, record.attr("to_wandb_image")());
                    grid.set(r, cols - 1, record);
                }
            }
            if (done) continue;
        }
        // The general walk does the same tests with Python equality. The marked class and the base
        // class are fetched when first needed, so a table without rows raises nothing for a target
        // that marks no class.
        for (Py_ssize_t r = 0; r < rows; ++r) {
            if (cols < 4)
                raise(PyExc_IndexError,
                      "index -4 is out of bounds for axis 0 with size " + std::to_string(static_cast<long long>(cols)));
            if (!first_marked.is_valid()) first_marked = getitem(marked, 0);
            if (!grid.get(r, cols - 4).equal(first_marked)) continue;
            if (!base_first.is_valid()) base_first = getitem(self.attr("base_classes"), 0);
            if (!grid.get(r, cols - 3).equal(base_first)) continue;
            if (!grid.is_none(r, cols - 1)) continue;
            nb::object record = getitem(images, i);
            grid.set(r, cols - 2, record.attr("to_wandb_image")());
            grid.set(r, cols - 1, record);
        }
    }
}

void build_sample_isolation_table(nb::handle self, nb::handle images, nb::handle logits, nb::handle probs) {
    nb::object np = own("np");
    Py_ssize_t n = length(self.attr("target_classes"));
    nb::object table = np.attr("full")(nb::make_tuple(n, 5), nb::none(), "dtype"_a = "object");
    setitem(table, column_key(0), self.attr("target_class_labels"));
    // The boolean mask picks the marked values in row order. The mask [[0, 1], [1, 0]] on the
    // logits [[1, 2], [3, 4]] gives [2, 3], one value per table row. The columns line up with the
    // targets when each target marks exactly one class.
    nb::object marked = np.attr("asarray")(self.attr("target_mask")).attr("astype")(import("builtins").attr("bool"));
    setitem(table, column_key(1), getitem(logits, marked).attr("flatten")());
    setitem(table, column_key(2), getitem(probs, marked).attr("flatten")());
    // The images are written cell by cell below, so surplus images would go unnoticed without this
    // comparison. The message is worded like numpy's own for a column of the wrong length.
    Py_ssize_t m = length(images);
    if (m != n)
        raise(PyExc_ValueError, "could not broadcast input array from shape (" + std::to_string((long long)m) +
                                    ",) into shape (" + std::to_string((long long)n) + ",)");
    {
        ObjectGrid grid(table, true);
        for (Py_ssize_t t = 0; t < n; ++t) grid.set(t, 3, getitem(images, t).attr("to_wandb_image")());
        for (Py_ssize_t t = 0; t < n; ++t) grid.set(t, 4, getitem(images, t));
    }
    // "input" appears twice because there are two image columns: the wandb image in column 3 and
    // the VornFile in column 4.
    nb::list columns;
    for (const char *name : {"output_class", "logits", "probs", "input", "input"}) columns.append(nb::str(name));
    nb::setattr(self, "columns", columns);
    nb::setattr(self, "table", table);
}

// Builds or fills the table for the run type, then adds it to data_log. It needs file_log[prefix]
// to hold the step's images already, and has to run before the records are handed to logging_fn.
void final_step(nb::handle self, nb::handle data_log, nb::handle file_log, nb::handle prefix, nb::handle logits,
                nb::handle probs, nb::handle orig_logits) {
    nb::object type = self.attr("type");
    bool prototype = equals_text(type, "prototype");
    if (prototype) {
        build_prototype_table(self, getitem(file_log, prefix), logits, probs, orig_logits);
    } else if (equals_text(type, "isolation")) {
        // Without a table from an earlier prototype run there is nothing to fill.
        if (nb::hasattr(self, "table")) fill_isolation_images(self, getitem(file_log, prefix));
    } else if (equals_text(type, "sample_isolation")) {
        build_sample_isolation_table(self, getitem(file_log, prefix), logits, probs);
    }

    // A run type that has built or kept no table (feature isolation on a fresh
    // Logger) logs its step without a table record.
    if (!nb::hasattr(self, "table") || !nb::hasattr(self, "columns")) return;
    nb::object vorn_data = own("VornData");
    nb::object columns = self.attr("columns");
    nb::object table = self.attr("table");
    nb::object path = self.attr("file_path");
    nb::object all_rows = full_slice();
    // Leaves out the last column, which holds the VornFile objects, so the logged table shows the
    // wandb images from the column before it. The same slice cuts the names and the cells, which
    // keeps them aligned.
    nb::object but_last = nb::slice(nb::none(), nb::int_(-1), nb::none());
    setitem(data_log, nb::str("wandb_table"),
        vorn_data("WANDB_TABLE", "path"_a = path, "columns"_a = getitem(columns, but_last),
                  "rows"_a = getitem(table, nb::make_tuple(all_rows, but_last))));
    if (prototype) {
        // VornData writes its chart file while being constructed, so the path is checked first. It
        // must be put together as VornData does it, from path, preset name and ".json":
        // "vorn_files/prototype_prototype_entanglement.json".
        check_inside_output_folder(path + nb::str("prototype_entanglement") + nb::str(".json"));
        // Both image columns go, leaving the first eight, because the chart rows are encoded as
        // JSON and image objects cannot be.
        nb::object but_last_two = nb::slice(nb::none(), nb::int_(-2), nb::none());
        setitem(data_log, nb::str("prototype_entanglement"),
            vorn_data("VEGA", "path"_a = path, "columns"_a = getitem(columns, but_last_two),
                      "rows"_a = getitem(table, nb::make_tuple(all_rows, but_last_two)),
                      "vega_preset"_a = "prototype_entanglement"));
    }
}

// Collects the numbers, writes the images and, on the final step, adds the table; then everything
// leaves in one logging_fn call. At level 0 it returns before any file is written. At level 1
// images are written although the numbers record is empty, and from level 3 the transformed and
// collapsed variants are added.
nb::object verbose_log(Call &c) {
    nb::handle self = c.at(0), step = c.at(1), logits = c.at(2), probs = c.at(3), losses = c.at(4), lrs = c.at(5),
               transformed_input = c.at(6), post_proc = c.at(7), post_proc_alpha_collapsed = c.at(8), orig_logits = c.at(9),
               final = c.at(10);
    if (self.attr("verbose") <= nb::int_(0)) return nb::none();

    // return_log keeps step_log from sending the record by itself, which would log the step twice.
    nb::object data_log = self.attr("step_log")(step, logits, probs, losses, lrs, "return_log"_a = true);
    nb::dict file_log;
    // The third argument passes the probabilities to get_labels, unlike the calls in update(). The
    // result is used as one caption per image position.
    nb::object captions = own("get_labels")(self.attr("target_classes"),
                                            self.attr("config").attr("vision_config").attr("class_list"), probs);
    nb::object prefix = record_prefix(self);

    file_log[prefix] = image_records(self, step, post_proc, ".png", captions, false);
    if (truthy(self.attr("config").attr("vision_config").attr("use_alpha")))
        file_log[prefix + nb::str("_alpha")] = image_records(self, step, post_proc, "_alpha.png", captions, true);
    if (self.attr("verbose") >= nb::int_(3)) {
        if (truthy(self.attr("config").attr("vision_config").attr("use_alpha")))
            file_log[prefix + nb::str("_collapsed")] =
                image_records(self, step, post_proc_alpha_collapsed, "_collapsed.png", captions, false);
        file_log[prefix + nb::str("_transformed")] =
            image_records(self, step, transformed_input, "_transformed.png", captions, false);
    }

    // Comes after the image records, since final_step() reads the list stored under prefix, and
    // before the hand-over, since it adds entries to data_log. A baseline run has no table of its
    // own.
    if (truthy(final) && !equals_text(self.attr("type"), "baseline"))
        final_step(self, data_log, file_log, prefix, logits, probs, orig_logits);

    self.attr("logging_fn")(step, data_log, file_log);
    return nb::none();
}

nb::object get_table(Call &c) {
    nb::handle self = c.at(0);
    nb::object type = self.attr("type");
    // `keep` picks the names and `drop` removes the cells, so together they must cover each column
    // once: ten columns for the prototype layout, five for sample isolation. The VornFile column
    // is kept last and the wandb image column is dropped. Other run types return (None, None).
    std::vector<Py_ssize_t> keep;
    nb::object drop;
    if (equals_text(type, "prototype") || equals_text(type, "isolation")) {
        keep = {0, 1, 2, 3, 4, 9};
        drop = nb::make_tuple(5, 6, 7, 8);
    } else if (equals_text(type, "sample_isolation")) {
        keep = {0, 1, 2, 4};
        drop = nb::int_(3);
    } else {
        return nb::make_tuple(nb::none(), nb::none());
    }
    nb::object columns = self.attr("columns");
    nb::list names;
    for (Py_ssize_t i : keep) names.append(getitem(columns, i));
    // np.delete returns a new array. Replacing the records by their paths below thus leaves the
    // Logger's own table with its VornFile objects, and the method can be called again.
    nb::object table = own("np").attr("delete")(self.attr("table"), drop, "axis"_a = 1);
    {
        // Images are handed out as the paths of their PNG files.
        ObjectGrid grid(table, true);
        Py_ssize_t last = grid.cols() - 1;
        for (Py_ssize_t r = 0; r < grid.rows() && last >= 0; ++r)
            if (!grid.is_none(r, last)) grid.set(r, last, grid.get(r, last).attr("path"));
    }
    return nb::make_tuple(names, table);
}

// ---- VornFile ----

nb::object text_stem(nb::handle path) {
    // "vorn_files/prototype_10_0_cat.png" gives "prototype_10_0_cat". The text is cut at the first
    // dot of the last part, so a dot inside a label shortens the stem.
    nb::object text = nb::str(path);
    nb::object last = getitem(text.attr("split")("/"), -1);
    return getitem(last.attr("split")("."), 0);
}

// Stores the attributes first and stops there unless the type is "IMAGE". For an image it brings
// the pixels into height, width, channel order, normalises them, replaces the stored pixels by
// that result and saves the file. The object is thus complete, with its file on disk, when the
// constructor returns.
nb::object vorn_file_init(Call &c) {
    nb::handle self = c.at(0), channel_ix = c.at(1), content_type = c.at(2), path = c.at(3), pixels_arg = c.at(4), caption = c.at(5),
               priority = c.at(6);
    nb::setattr(self, "content_type", content_type);
    nb::object stored_path = truthy(path) ? nb::borrow(path) : nb::object(nb::str(""));
    nb::setattr(self, "path", stored_path);
    nb::setattr(self, "name", text_stem(stored_path));
    nb::setattr(self, "pixels", pixels_arg);
    nb::setattr(self, "caption", caption);
    nb::setattr(self, "priority", priority);
    if (!equals_text(content_type, "IMAGE")) return nb::none();

    nb::object np = own("np");
    nb::object pixels = nb::borrow(pixels_arg);
    nb::object all = full_slice();
    if (length(pixels.attr("shape")) == 4) {
        own("log")("Found 4D image - assuming batch size 1");
        pixels = getitem(pixels, 0);
    }
    // channel_ix counts the batch axis, so 1 is taken off for a single image. With channel_ix 1
    // the channels come first and a (3, 224, 224) image becomes (224, 224, 3); with 3 they are
    // last already.
    nb::object channel_axis = channel_ix - nb::int_(1);
    if (channel_axis.equal(nb::int_(0))) pixels = pixels.attr("transpose")(nb::make_tuple(1, 2, 0));

    nb::object channels = getitem(pixels.attr("shape"), -1);
    if (channels > nb::int_(4)) {
        own("log")(nb::str(("Found image with " + str(channels) + " channels. Hiding extra channels...").c_str()));
        // Keeps the first three channels and moves the last one, taken as alpha, into position 3.
        // With six channels, channel 5 is copied over channel 3 and channels 4 and 5 are cut off.
        setitem(pixels, nb::make_tuple(all, all, 3), getitem(pixels, nb::make_tuple(all, all, -1)));
        pixels = getitem(pixels, nb::make_tuple(all, all, nb::slice(nb::none(), nb::int_(4), nb::none())));
    }
    if (getitem(pixels.attr("shape"), -1).equal(nb::int_(4))) {
        // Colour and alpha are normalised separately, so the value range of one does not influence
        // the other.
        nb::object colour = nb::make_tuple(all, all, nb::slice(nb::none(), nb::int_(-1), nb::none()));
        nb::object alpha = nb::make_tuple(all, all, nb::slice(nb::int_(-1), nb::none(), nb::none()));
        setitem(pixels, colour, own("normalise")(getitem(pixels, colour)));
        setitem(pixels, alpha, own("normalise")(getitem(pixels, alpha)));
        // A fully transparent alpha would hide the image: show it opaque.
        if (np.attr("mean")(getitem(pixels, alpha)).equal(nb::int_(0))) setitem(pixels, alpha, nb::int_(1));
    } else {
        pixels = own("normalise")(pixels);
    }
    // PIL takes a greyscale image as a 2-D array, so a single channel loses its axis here.
    // to_wandb_image() expects this and widens a 2-D array again.
    if (getitem(pixels.attr("shape"), -1).equal(nb::int_(1))) pixels = np.attr("squeeze")(pixels, "axis"_a = -1);
    nb::setattr(self, "pixels", pixels);

    // The factor fits pixel values from 0 to 1. The conversion to uint8 cuts the fraction off: 0.5
    // becomes 127.5 and is stored as 127. The scaled copy is used for the file only; self.pixels
    // keeps the unscaled values for wandb. PIL takes the file format from the extension of the
    // path.
    nb::object bytes = pixels * nb::int_(255);
    own("Image").attr("fromarray")(bytes.attr("astype")("uint8")).attr("save")(stored_path);
    return nb::none();
}

nb::object vorn_file_to_wandb_image(Call &c) {
    nb::handle self = c.at(0);
    if (!equals_text(self.attr("content_type"), "IMAGE")) return nb::none();
    nb::object np = own("np");
    nb::object mode = nb::none();
    nb::object pixels = self.attr("pixels");
    // A 2-D image is repeated into three equal channels, (224, 224) to (224, 224, 3). The result
    // is stored back, so later calls for the same record, from the table and from dual_log, find
    // it widened already.
    if (length(pixels.attr("shape")) == 2) {
        pixels = np.attr("stack")(list_of({pixels, pixels, pixels}), "axis"_a = -1);
        nb::setattr(self, "pixels", pixels);
    }
    // Two channels are read as grey and alpha and become four, with grey repeated as red, green
    // and blue. After both steps the channel count selects the mode; a count other than 1, 3 or 4
    // passes None as the mode.
    if (getitem(pixels.attr("shape"), -1).equal(nb::int_(2))) {
        nb::object all = full_slice();
        nb::object grey = getitem(pixels, nb::make_tuple(all, all, 0));
        nb::object alpha = getitem(pixels, nb::make_tuple(all, all, 1));
        pixels = np.attr("stack")(list_of({grey, grey, grey, alpha}), "axis"_a = -1);
        nb::setattr(self, "pixels", pixels);
    }
    nb::object channels = getitem(pixels.attr("shape"), -1);
    if (channels.equal(nb::int_(1)))
        mode = nb::str("L");
    else if (channels.equal(nb::int_(3)))
        mode = nb::str("RGB");
    else if (channels.equal(nb::int_(4)))
        mode = nb::str("RGBA");
    return own("wandb").attr("Image")(pixels, "caption"_a = self.attr("caption"), "mode"_a = mode);
}

// ---- VornData ----

// One dictionary per row, from column name to cell, cells as the rows hold them.
nb::list rows_as_dicts(nb::handle columns, nb::handle rows) {
    // The names are collected once because they are needed again for each row. Names and cells are
    // paired up to the shorter of the two: the names ["a", "b"] with the row [1, 2, 3] give {"a":
    // 1, "b": 2}. When a name occurs twice, the later cell replaces the earlier one.
    std::vector<nb::object> names = collect(columns);
    nb::list values;
    nb::object np = own("np");
    // Object arrays are read through the grid, which hands out the stored Python objects; other
    // rows are iterated. The pairing is the same on both paths.
    if (is_instance(rows, np.attr("ndarray")) && nb::cast<int>(rows.attr("ndim")) == 2 &&
        equals_text(rows.attr("dtype").attr("kind"), "O")) {
        ObjectGrid grid(rows, false);
        Py_ssize_t width = std::min<Py_ssize_t>(grid.cols(), static_cast<Py_ssize_t>(names.size()));
        for (Py_ssize_t r = 0; r < grid.rows(); ++r) {
            nb::dict row;
            for (Py_ssize_t j = 0; j < width; ++j)
                if (PyDict_SetItem(row.ptr(), names[static_cast<size_t>(j)].ptr(), grid.get(r, j).ptr()) != 0)
                    throw nb::python_error();
            if (PyList_Append(values.ptr(), row.ptr()) != 0) throw nb::python_error();
        }
        return values;
    }
    for (nb::handle r : rows) {
        nb::dict row;
        size_t j = 0;
        for (nb::handle cell : r) {
            if (j >= names.size()) break;
            row[names[j++]] = cell;
        }
        values.append(row);
    }
    return values;
}

// Rows other than None need a tolist() method, so they are passed as an array. The attribute holds
// the nested list, whereas the chart values are built from the array itself. For "VEGA" the
// constructor also writes the JSON file, whose name is path, preset and ".json" joined without a
// separator.
nb::object vorn_data_init(Call &c) {
    nb::handle self = c.at(0), content_type = c.at(1), path = c.at(2), columns = c.at(3), rows = c.at(4), vega_preset = c.at(5),
               priority = c.at(6);
    nb::setattr(self, "content_type", content_type);
    nb::setattr(self, "columns", columns);
    nb::setattr(self, "rows", rows.is_none() ? nb::none() : rows.attr("tolist")());
    nb::object stored_path = truthy(path) ? nb::borrow(path) : nb::object(nb::str(""));
    nb::setattr(self, "path", stored_path);

    nb::object vega_values;
    if (equals_text(content_type, "VEGA")) {
        vega_values = rows_as_dicts(columns, rows);
        nb::setattr(self, "vega_values", vega_values);
        nb::object file_name = format_value(stored_path + vega_preset) + nb::str(".json");
        // Encoded before the file is opened, so a cell the encoder refuses
        // leaves no half-written file behind.
        nb::object text = own("json").attr("dumps")(vega_values);
        nb::object file = import("builtins").attr("open")(file_name, "w");
        with_context_void(file, [&](nb::handle f) { f.attr("write")(text); });
    }
    // Valid only for "VEGA". The preset chooses the function that turns the values into the `data`
    // attribute; a table, or a preset not named here, does not set that attribute.
    if (vega_values.is_valid()) {
        if (equals_text(vega_preset, "prototype_entanglement"))
            nb::setattr(self, "data", own("entanglement_chart")(vega_values));
        if (equals_text(vega_preset, "entanglement_matrix"))
            nb::setattr(self, "data", own("entanglement_matrix")(vega_values));
        if (equals_text(vega_preset, "entanglement_graph"))
            nb::setattr(self, "data", own("entanglement_graph")(vega_values));
    }
    nb::setattr(self, "priority", priority);
    return nb::none();
}

// Charts, and tables without columns or rows, give None. The rows are copied into new lists, so
// the object handed to wandb does not share its row lists with this record.
nb::object vorn_data_to_wandb(Call &c) {
    nb::handle self = c.at(0);
    if (equals_text(self.attr("content_type"), "VEGA")) return nb::none();
    nb::object columns = self.attr("columns"), rows = self.attr("rows");
    if (columns.is_none() || rows.is_none()) return nb::none();
    nb::list data;
    nb::object list_type = import("builtins").attr("list");
    for (nb::handle row : rows) data.append(list_type(row));
    return own("wandb").attr("Table")("columns"_a = columns, "data"_a = data);
}

// ---- docs ----

const char *kLoggerDoc =
    "Records a run, or a sequence of runs, step by step.\n"
    "\n"
    "Each logged step becomes a numbers record and an image-file record, chosen by the\n"
    "verbosity level; images are written as PNG files and chart rows as JSON into\n"
    "vorn_files/, and both records go to the remote job service and to Weights & Biases\n"
    "when those are configured. The final step of a run adds its result table.";

const char *kVornFileDoc =
    "One image of a logged step: written as an image file when made, with its path,\n"
    "caption and priority.";

const char *kVornDataDoc =
    "One non-numeric value of a logged step: a result table (\"WANDB_TABLE\") or a chart\n"
    "(\"VEGA\", whose rows are written as JSON next to the images).";

}  // namespace

NB_MODULE(run_recorder, m) {
    Module mod(m, kModule);

    // The imports below are stored as module attributes because own() looks them up by these names
    // when a function runs. A name that is removed or renamed here fails at its first use, not
    // when the module is loaded.
    m.attr("copy") = import("copy");
    m.attr("os") = import("os");
    m.attr("json") = import("json");
    bind_from(m, "os", {"makedirs"});
    m.attr("Image") = import("PIL.Image");
    m.attr("wandb") = import("wandb");
    bind_from(m, "lumvex.common_utils.job_reporter", {"VornLogger"});
    bind_from(m, "lumvex.common_utils.utils", {"get_labels", "normalise", "calc_entanglement"});
    bind_from(m, "lumvex.vision.plot_specs", {"entanglement_chart", "entanglement_matrix", "entanglement_graph"});
    m.attr("np") = import("numpy");
    bind_from(m, "lumvex.common_utils.console", {"log"});
    bind_from(m, "lumvex.env", {"get_env_str"});

    // Arrays are always printed in full.
    nb::object np = m.attr("np");
    // This is numpy's process-wide print setting, so importing the module changes how arrays are
    // printed in the rest of the program too.
    np.attr("set_printoptions")("threshold"_a = np.attr("inf"));

    // One parameter list for both update() and __init__(), because logger_init passes its
    // arguments on to update() by position. The bodies read them through c.at(), counting self as
    // 0, so a new or moved parameter means changing the indices in both.
    auto run_params = [](Function f) {
        return f.param("self")
            .param("config")
            .param("target_mask")
            .param("objectives")
            .param("transforms")
            .param("base_classes")
            .param("base_class_ix")
            .param("type");
    };

    // The order of the param() calls sets the positions that the bodies read with c.at().
    // verbose_log and step_log also call by position, so their lists have to stay in step with
    // those calls.
    nb::object logger =
        mod.cls("Logger")
            .doc(kLoggerDoc)
            .method(run_params(Function("update"))
                        .doc("Binds the Logger to a run: labels, targets, names, verbosity level and file prefix.")
                        .body(update))
            .method(run_params(Function("__init__")).no_doc().body(logger_init))
            .method(Function("step_log")
                        .doc("Builds the numbers record of a step; returns it with `return_log`, else logs it.")
                        .param("self")
                        .param("step")
                        .param("logits")
                        .param("probs")
                        .param("losses")
                        .param("lrs")
                        .param_default("return_log", nb::bool_(false))
                        .body(step_log))
            .method(Function("verbose_log")
                        .doc("Records a step with its images; on the final step also the run's result table.")
                        .param("self")
                        .param("step")
                        .param("logits")
                        .param("probs")
                        .param("losses")
                        .param("lrs")
                        .param("transformed_input")
                        .param("post_proc")
                        .param("post_proc_alpha_collapsed")
                        .param("orig_logits")
                        .param_default("final", nb::bool_(false))
                        .body(verbose_log))
            .method(Function("get_table")
                        .doc("Returns (column names, table) of the run's result table, images as file paths.")
                        .param("self")
                        .body(get_table))
            .method(Function("finish")
                        .doc("Waits for and closes the remote job and ends the Weights & Biases run.")
                        .param("self")
                        .body(logger_finish))
            .build();
    // Class objects go onto the module like the imported names. Logger is for callers; the two
    // record classes below are also looked up by this file's own functions.
    m.attr("Logger") = logger;

    nb::object vorn_file = mod.cls("VornFile")
                               .doc(kVornFileDoc)
                               .method(Function("__init__")
                                           .no_doc()
                                           .param("self")
                                           .param("channel_ix")
                                           .param("content_type")
                                           .param_default("path", nb::none())
                                           .param_default("pixels", nb::none())
                                           .param_default("caption", nb::str(""))
                                           .param_default("priority", nb::int_(1))
                                           .body(vorn_file_init))
                               .method(Function("to_wandb_image")
                                           .doc("The image as a Weights & Biases image (None unless an image).")
                                           .param("self")
                                           .body(vorn_file_to_wandb_image))
                               .build();
    // image_records() and dual_log find the class through this attribute. Replacing it changes
    // both what is constructed and what the type test in dual_log accepts.
    m.attr("VornFile") = vorn_file;

    // Charts and tables get priority 3 by default, images 1; the value is stored on the record and
    // not read here. to_st accepts its arguments and returns None.
    nb::object vorn_data = mod.cls("VornData")
                               .doc(kVornDataDoc)
                               .method(Function("__init__")
                                           .no_doc()
                                           .param("self")
                                           .param("content_type")
                                           .param_default("path", nb::none())
                                           .param_default("columns", nb::none())
                                           .param_default("rows", nb::none())
                                           .param_default("vega_preset", nb::none())
                                           .param_default("priority", nb::int_(3))
                                           .body(vorn_data_init))
                               .method(Function("to_wandb")
                                           .doc("The table as a Weights & Biases table (None for charts).")
                                           .param("self")
                                           .body(vorn_data_to_wandb))
                               .method(Function("to_st")
                                           .no_doc()
                                           .param("self")
                                           .param("entity")
                                           .param("project")
                                           .body([](Call &) -> nb::object { return nb::none(); }))
                               .build();
    m.attr("VornData") = vorn_data;
}
