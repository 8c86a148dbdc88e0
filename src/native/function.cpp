// lumvex native function type: the heap type, argument binding and the
// function-like attributes.
#include "function.hpp"

#include "errors.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace lumvex::native {

namespace {

// The attributes a Python function keeps as objects live here as objects too, so
// that reading one twice gives the same object, and assigning __defaults__,
// __kwdefaults__, __doc__, __name__ ... changes the function as it would a
// Python one. The table keeps only names and kinds.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *name;            // str
    PyObject *qualname;        // str
    PyObject *defaults;        // tuple or null
    PyObject *kwdefaults;      // dict or null
    PyObject *annotations;     // dict or null (made on first read)
    PyObject *module;          // any object or null (None)
    PyObject *doc;             // any object or null (None)
    detail::StateBase *state;  // null, or a closure's typed state
    Table *table;
};

FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

// ---- argument binding with the interpreter's own error texts ----

std::string quoted_list(const std::vector<std::string> &names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

// "<qualname>() <rest>": the qualname is any str (lone surrogates and NULs
// included), so the message is put together as text, never through UTF-8.
[[noreturn]] void raise_call_error(const FunctionObject &f, const std::string &rest) {
    PyErr_Format(PyExc_TypeError, "%U() %s", f.qualname, rest.c_str());
    throw nb::python_error();
}

// Is the keyword `key` (a str) the parameter name `entry`? Interned literals
// compare by identity; anything else by value, which never encodes the key.
bool same_name(const Table::Entry &entry, PyObject *key) {
    if (entry.py_name == key) return true;
    return PyUnicode_Compare(entry.py_name, key) == 0;
}

// `def f(a, /, ...)` called as f(a=1): the interpreter names every keyword that
// is a positional-only parameter, in parameter order ("" when there is none).
std::string positional_only_keywords(const Table &t, PyObject *kwnames) {
    std::string names;
    for (const Table::Entry &p : t.params) {
        if (p.kind != Kind::positional_only) continue;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
            if (same_name(p, PyTuple_GET_ITEM(kwnames, j))) names += (names.empty() ? "" : ", ") + p.name;
    }
    return names;
}

// Binds the call's arguments to the parameters: `values` (one null object per
// parameter) receives one object per parameter, *args as a tuple and **kwargs
// as a dict.
void bind(const FunctionObject &f, PyObject *const *args, size_t nargs, PyObject *kwnames, nb::object *values) {
    const Table &t = *f.table;
    const auto &params = t.params;
    const size_t np = params.size();
    const size_t n_positional = t.n_positional;

    // positional arguments
    size_t take = nargs < n_positional ? nargs : n_positional;
    for (size_t i = 0; i < take; ++i) values[i] = nb::borrow(args[i]);
    if (t.var_positional >= 0) {
        size_t extra = nargs > n_positional ? nargs - n_positional : 0;
        nb::object tuple = nb::steal(PyTuple_New((Py_ssize_t)extra));
        if (!tuple.is_valid()) throw nb::python_error();
        for (size_t i = 0; i < extra; ++i)
            PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t)i, Py_NewRef(args[n_positional + i]));
        values[(size_t)t.var_positional] = tuple;
    }
    if (t.var_keyword >= 0) values[(size_t)t.var_keyword] = nb::dict();

    // keyword arguments
    size_t kwonly_given = 0;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *value = args[nargs + (size_t)j];
            if (!PyUnicode_Check(key)) raise_call_error(f, "keywords must be strings");
            ptrdiff_t found = -1;
            for (size_t i = 0; i < np && found < 0; ++i) {
                Kind kind = params[i].kind;
                if ((kind == Kind::positional_or_keyword || kind == Kind::keyword_only) && params[i].py_name == key)
                    found = (ptrdiff_t)i;
            }
            for (size_t i = 0; i < np && found < 0; ++i) {
                Kind kind = params[i].kind;
                if ((kind == Kind::positional_or_keyword || kind == Kind::keyword_only) && same_name(params[i], key))
                    found = (ptrdiff_t)i;
            }
            if (PyErr_Occurred()) throw nb::python_error();
            if (found < 0) {
                // A positional-only name lands in **kwargs, as in Python.
                if (t.var_keyword >= 0) {
                    if (PyDict_SetItem(values[(size_t)t.var_keyword].ptr(), key, value) < 0) throw nb::python_error();
                    continue;
                }
                // The interpreter reports these at the first keyword it cannot place.
                if (t.has_positional_only) {
                    std::string names = positional_only_keywords(t, kwnames);
                    if (!names.empty())
                        raise_call_error(
                            f, "got some positional-only arguments passed as keyword arguments: '" + names + "'");
                }
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f.qualname, key);
                throw nb::python_error();
            }
            if (values[(size_t)found].is_valid())
                raise_call_error(f, "got multiple values for argument '" + params[(size_t)found].name + "'");
            values[(size_t)found] = nb::borrow(value);
            if (params[(size_t)found].kind == Kind::keyword_only) ++kwonly_given;
        }
    }

    // Positional defaults belong to the last positional parameters (__defaults__
    // may be reassigned, so its length is read here).
    const ptrdiff_t n_defaults = f.defaults ? (ptrdiff_t)PyTuple_GET_SIZE(f.defaults) : 0;
    const ptrdiff_t first_default = (ptrdiff_t)n_positional - n_defaults;

    if (nargs > n_positional && t.var_positional < 0) {
        std::string sig;
        bool plural;
        if (n_defaults) {
            sig =
                "from " + std::to_string(std::max<ptrdiff_t>(first_default, 0)) + " to " + std::to_string(n_positional);
            plural = true;
        } else {
            sig = std::to_string(n_positional);
            plural = n_positional != 1;
        }
        std::string kwonly_sig;
        if (kwonly_given)
            kwonly_sig = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
        raise_call_error(f, "takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                                std::to_string(nargs) + kwonly_sig + " " +
                                ((nargs == 1 && !kwonly_given) ? "was" : "were") + " given");
    }

    // defaults and missing arguments: positional ones first, then keyword-only
    std::vector<std::string> missing;
    for (size_t i = 0; i < n_positional; ++i) {
        if (values[i].is_valid()) continue;
        if ((ptrdiff_t)i >= first_default)
            values[i] = nb::borrow(PyTuple_GET_ITEM(f.defaults, (ptrdiff_t)i - first_default));
        else
            missing.push_back(params[i].name);
    }
    if (!missing.empty())
        raise_call_error(f, "missing " + std::to_string(missing.size()) + " required positional argument" +
                                (missing.size() != 1 ? "s" : "") + ": " + quoted_list(missing));
    for (size_t i = n_positional; i < np; ++i) {
        if (values[i].is_valid() || params[i].kind != Kind::keyword_only) continue;
        if (f.kwdefaults) {
            // Held across the lookup: a key's __eq__ may reassign __kwdefaults__.
            nb::object kwdefaults = nb::borrow(f.kwdefaults);
            PyObject *d = PyDict_GetItemWithError(kwdefaults.ptr(), params[i].py_name);  // borrowed
            if (d) {
                values[i] = nb::borrow(d);
                continue;
            }
            if (PyErr_Occurred()) throw nb::python_error();
        }
        missing.push_back(params[i].name);
    }
    if (!missing.empty())
        raise_call_error(f, "missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                                (missing.size() != 1 ? "s" : "") + ": " + quoted_list(missing));
}

// The bound values of one call: on the stack for the usual few parameters.
class Values {
public:
    explicit Values(size_t n) {
        if (n > kInline) {
            heap_.reset(new nb::object[n]);
            data_ = heap_.get();
        }
    }
    nb::object *data() { return data_; }

private:
    static constexpr size_t kInline = 8;
    nb::object inline_[kInline];
    std::unique_ptr<nb::object[]> heap_;
    nb::object *data_ = inline_;
};

// What the collector cleared is never read again: a closure whose state it
// cleared refuses every later call.
[[noreturn]] void raise_cleared(const FunctionObject &f) {
    PyErr_Format(PyExc_RuntimeError, "%U() can no longer be called: the garbage collector has cleared what it holds",
                 f.qualname);
    throw nb::python_error();
}

// ---- the type ----

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = as_function(self);
    size_t nargs = PyVectorcall_NARGS(nargsf);
    // Native bodies call each other without Python frames in between: a chain of
    // closures as deep as the caller likes must meet the recursion limit.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *out = nullptr;
    try {
        // Held for the call: a body may drop the caller's last reference to
        // the function, and its table and state must outlive the body. Held
        // from here, the function is also out of the collector's reach until
        // the body returns (it clears only what nothing outside the garbage
        // refers to), so a state checked once before the body stays whole.
        nb::object keep = nb::borrow(self);
        const Table &t = *f->table;
        Values values(t.params.size());
        bind(*f, args, nargs, kwnames, values.data());
        if (f->state && f->state->cleared) raise_cleared(*f);
        nb::object result = t.typed->call(self, f->state, values.data());
        out = result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
        set_error_from_current_exception();
    }
    Py_LeaveRecursiveCall();
    return out;
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    // A name may be a str subclass whose instance holds the function back.
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    if (f->state) return f->state->traverse(visit, arg);
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    if (f->state && !f->state->cleared) {
        f->state->cleared = true;
        f->state->clear();
    }
    return 0;
}

void fn_dealloc(PyObject *self) {
    auto *f = as_function(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // A long chain of closures, each holding the next, is freed without
    // recursing once per link (the interpreter's own containers do the same).
    Py_TRASHCAN_BEGIN(self, fn_dealloc) if (f->weaklist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->state;
    f->state = nullptr;
    delete f->table;
    f->table = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

PyObject *fn_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Pickled by reference, as Python functions are: module and qualname. A closure
// (qualname with "<locals>") cannot be found that way and pickling refuses it,
// while copy and deepcopy give the function itself.
PyObject *fn_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *new_ref_or_none(PyObject *o) { return o ? Py_NewRef(o) : Py_NewRef(Py_None); }

// Stores `value` in `slot`; None and deletion store null.
void replace(PyObject *&slot, PyObject *value) {
    PyObject *old = slot;
    slot = (value && value != Py_None) ? Py_NewRef(value) : nullptr;
    Py_XDECREF(old);
}

// The attribute slots, by their offset in the object.
template <PyObject *FunctionObject::*Slot>
PyObject *get_slot(PyObject *self, void *) {
    return new_ref_or_none(as_function(self)->*Slot);
}

// __name__ and __qualname__ take any str, as a Python function's do.
template <PyObject *FunctionObject::*Slot>
int set_text(PyObject *self, PyObject *value, void *closure) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char *>(closure));
        return -1;
    }
    Py_SETREF(as_function(self)->*Slot, Py_NewRef(value));
    return 0;
}

// __module__ and __doc__ take anything.
template <PyObject *FunctionObject::*Slot>
int set_any(PyObject *self, PyObject *value, void *) {
    replace(as_function(self)->*Slot, value);
    return 0;
}

// __defaults__ (tuple), __kwdefaults__ and __annotations__ (dict) take their
// type or None.
template <PyObject *FunctionObject::*Slot, int (*Check)(PyObject *)>
int set_typed(PyObject *self, PyObject *value, void *closure) {
    if (value && value != Py_None && !Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s", static_cast<const char *>(closure));
        return -1;
    }
    replace(as_function(self)->*Slot, value);
    return 0;
}

int is_tuple(PyObject *o) { return PyTuple_Check(o); }
int is_dict(PyObject *o) { return PyDict_Check(o); }

PyObject *get_annotations(PyObject *self, void *) {
    auto *f = as_function(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

// Python functions have no __signature__; inspect needs one here (there is no
// code object to read), made anew on each request from the current defaults and
// annotations, as inspect does for a Python function.
PyObject *get_signature(PyObject *self, void *) {
    auto *f = as_function(self);
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object Parameter = inspect.attr("Parameter");
        nb::object empty = Parameter.attr("empty");
        // Held for the whole build: the dictionary lookups and Parameter calls run
        // Python code (a key's __eq__), which may reassign these attributes.
        nb::object annotations = nb::borrow(f->annotations), defaults = nb::borrow(f->defaults),
                   kwdefaults = nb::borrow(f->kwdefaults);
        auto lookup = [&](nb::handle dict, PyObject *key) -> nb::object {
            if (!dict.is_valid()) return nb::object();
            PyObject *v = PyDict_GetItemWithError(dict.ptr(), key);
            if (!v && PyErr_Occurred()) throw nb::python_error();
            return v ? nb::borrow(v) : nb::object();
        };
        const Table &t = *f->table;
        const ptrdiff_t first_default =
            (ptrdiff_t)t.n_positional - (defaults.is_valid() ? (ptrdiff_t)PyTuple_GET_SIZE(defaults.ptr()) : 0);
        nb::list params;
        for (size_t i = 0; i < t.params.size(); ++i) {
            const Table::Entry &p = t.params[i];
            const char *kind = "POSITIONAL_OR_KEYWORD";
            switch (p.kind) {
                case Kind::positional_only: kind = "POSITIONAL_ONLY"; break;
                case Kind::positional_or_keyword: kind = "POSITIONAL_OR_KEYWORD"; break;
                case Kind::var_positional: kind = "VAR_POSITIONAL"; break;
                case Kind::keyword_only: kind = "KEYWORD_ONLY"; break;
                case Kind::var_keyword: kind = "VAR_KEYWORD"; break;
            }
            nb::object default_value;
            if (i < t.n_positional && (ptrdiff_t)i >= first_default && first_default >= 0)
                default_value = nb::borrow(PyTuple_GET_ITEM(defaults.ptr(), (ptrdiff_t)i - first_default));
            if (p.kind == Kind::keyword_only) default_value = lookup(kwdefaults, p.py_name);
            nb::object annotation = lookup(annotations, p.py_name);
            params.append(Parameter(nb::handle(p.py_name), Parameter.attr(kind),
                                    nb::arg("default") = default_value.is_valid() ? default_value : empty,
                                    nb::arg("annotation") = annotation.is_valid() ? annotation : empty));
        }
        nb::object ret = lookup(annotations, nb::str("return").ptr());
        nb::object sig = inspect.attr("Signature")(
            params,
            nb::arg("return_annotation") = ret.is_valid() ? ret : nb::object(inspect.attr("Signature").attr("empty")));
        return sig.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_slot<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr, (void *)"__name__"},
    {"__qualname__", get_slot<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>, nullptr,
     (void *)"__qualname__"},
    {"__module__", get_slot<&FunctionObject::module>, set_any<&FunctionObject::module>, nullptr, nullptr},
    {"__doc__", get_slot<&FunctionObject::doc>, set_any<&FunctionObject::doc>, nullptr, nullptr},
    {"__defaults__", get_slot<&FunctionObject::defaults>, set_typed<&FunctionObject::defaults, is_tuple>, nullptr,
     (void *)"__defaults__ must be set to a tuple object"},
    {"__kwdefaults__", get_slot<&FunctionObject::kwdefaults>, set_typed<&FunctionObject::kwdefaults, is_dict>, nullptr,
     (void *)"__kwdefaults__ must be set to a dict object"},
    {"__annotations__", get_annotations, set_typed<&FunctionObject::annotations, is_dict>, nullptr,
     (void *)"__annotations__ must be set to a dict object"},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, (void *)fn_dealloc},     {Py_tp_traverse, (void *)fn_traverse},
    {Py_tp_clear, (void *)fn_clear},         {Py_tp_repr, (void *)fn_repr},
    {Py_tp_call, (void *)PyVectorcall_Call}, {Py_tp_descr_get, (void *)fn_descr_get},
    {Py_tp_methods, (void *)fn_methods},     {Py_tp_getset, (void *)fn_getset},
    {Py_tp_members, (void *)fn_members},     {0, nullptr},
};

PyType_Spec fn_spec = {
    "lumvex.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fn_slots,
};

// One type for the whole package: every extension module is built from the same
// sources, so the first one to load makes the type and leaves it in the
// interpreter's state dictionary (the place the C API keeps for extension state
// shared across modules) under this key; the others read it from there.
constexpr const char *kRegistryKey = "lumvex.native.function_type.v5";

PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!registry) raise(PyExc_RuntimeError, "the interpreter keeps no state dictionary");
    PyObject *known = PyDict_GetItemString(registry, kRegistryKey);  // borrowed
    if (known) {
        type = reinterpret_cast<PyTypeObject *>(Py_NewRef(known));  // keep our reference forever
        return type;
    }
    PyObject *t = PyType_FromSpec(&fn_spec);
    if (!t) throw nb::python_error();
    if (PyDict_SetItemString(registry, kRegistryKey, t) < 0) {
        Py_DECREF(t);
        throw nb::python_error();
    }
    type = reinterpret_cast<PyTypeObject *>(t);  // keep our reference forever
    return type;
}

}  // namespace

Table::~Table() {
    for (Entry &e : params) Py_XDECREF(e.py_name);
}

Function::Function(std::string name) : name_(std::move(name)) {}
Function &Function::qualname(std::string q) {
    qualname_ = std::move(q);
    return *this;
}
Function &Function::module(std::string m) {
    module_ = std::move(m);
    return *this;
}
Function &Function::doc(std::string d) {
    doc_ = std::move(d);
    return *this;
}
Function &Function::no_doc() {
    doc_.reset();
    return *this;
}
Function &Function::param_default(std::string name, nb::handle default_value, nb::handle annotation) {
    Param p;
    p.name = std::move(name);
    p.kind = keyword_only_ ? Kind::keyword_only : Kind::positional_or_keyword;
    if (default_value.is_valid()) p.default_value = nb::borrow(default_value);
    if (annotation.is_valid()) p.annotation = nb::borrow(annotation);
    params_.push_back(std::move(p));
    return *this;
}
Function &Function::positional_only() {
    for (auto &p : params_)
        if (p.kind == Kind::positional_or_keyword) p.kind = Kind::positional_only;
    return *this;
}
Function &Function::star() {
    keyword_only_ = true;
    return *this;
}
Function &Function::args(std::string name, nb::handle annotation) {
    Param p;
    p.name = std::move(name);
    p.kind = Kind::var_positional;
    if (annotation.is_valid()) p.annotation = nb::borrow(annotation);
    params_.push_back(std::move(p));
    keyword_only_ = true;
    return *this;
}
Function &Function::kwargs(std::string name, nb::handle annotation) {
    Param p;
    p.name = std::move(name);
    p.kind = Kind::var_keyword;
    if (annotation.is_valid()) p.annotation = nb::borrow(annotation);
    params_.push_back(std::move(p));
    return *this;
}
Function &Function::returns(nb::handle annotation) {
    return_annotation_ = nb::borrow(annotation);
    return *this;
}

Function &Function::typed(std::shared_ptr<const detail::TypedBody> t, std::shared_ptr<const detail::StateSeed> seed) {
    typed_ = std::move(t);
    seed_ = std::move(seed);
    typed_params_ = params_.size();
    return *this;
}

void Function::fail_declaration(const std::string &what) const {
    raise(PyExc_RuntimeError, "internal: function " + name_ + ": " + what);
}

bool Function::declare_one(const char *name, const nb::object &default_value, const nb::object &annotation,
                           detail::Slot slot) {
    using detail::Slot;
    std::string_view n(name);
    if (n == "/" || n == "*") {
        if (slot != Slot::none || default_value.is_valid() || annotation.is_valid())
            fail_declaration(std::string("the marker ") + name + " binds nothing");
        if (n == "/")
            positional_only();
        else
            star();
        return false;
    }
    if (n.substr(0, 2) == "**") {
        if (slot != Slot::none && slot != Slot::dict) fail_declaration(std::string(name) + " binds an nb::dict");
        kwargs(std::string(n.substr(2)), annotation);
    } else if (n.substr(0, 1) == "*") {
        if (slot != Slot::none && slot != Slot::tuple) fail_declaration(std::string(name) + " binds an nb::tuple");
        args(std::string(n.substr(1)), annotation);
    } else {
        if (slot != Slot::none && slot != Slot::object) fail_declaration(std::string(name) + " binds an nb::object");
        param_default(std::string(n), default_value, annotation);
    }
    return true;
}

// An Args struct is nothing but its bound members (and the function handle of
// WithFunction), so that counting them shows that none is left unbound.
void Function::check_members(size_t args_size, bool args_empty, bool with_function, size_t bound) const {
    size_t expected = bound * sizeof(nb::object) + (with_function ? sizeof(nb::handle) : 0);
    bool ok = expected == 0 ? args_empty : args_size == expected;
    if (!ok)
        fail_declaration("its Args struct has members no parameter binds (" + std::to_string(bound) +
                         " bound, struct of " + std::to_string(args_size) + " bytes)");
}

nb::object Function::build() const {
    if (!typed_) raise(PyExc_RuntimeError, "internal: function " + name_ + " has no body");
    if (params_.size() != typed_params_) fail_declaration("a typed body declares all its parameters");
    auto table = std::make_unique<Table>();
    table->params.reserve(params_.size());
    for (const Param &p : params_) {
        PyObject *py_name = PyUnicode_InternFromString(p.name.c_str());
        if (!py_name) throw nb::python_error();
        table->params.push_back({p.name, p.kind, py_name});
        size_t i = table->params.size() - 1;
        if (p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword) {
            ++table->n_positional;
            table->has_positional_only |= p.kind == Kind::positional_only;
        } else if (p.kind == Kind::var_positional) {
            table->var_positional = (ptrdiff_t)i;
        } else if (p.kind == Kind::var_keyword) {
            table->var_keyword = (ptrdiff_t)i;
        }
    }
    table->typed = typed_;

    // Defaults and annotations become the function's own objects.
    nb::list defaults;
    nb::dict kwdefaults, annotations;
    for (const Param &p : params_) {
        if (p.default_value.is_valid()) {
            if (p.kind == Kind::keyword_only)
                kwdefaults[p.name.c_str()] = p.default_value;
            else
                defaults.append(p.default_value);
        }
        if (p.annotation.is_valid()) annotations[p.name.c_str()] = p.annotation;
    }
    if (return_annotation_.is_valid()) annotations["return"] = return_annotation_;
    nb::str name(name_.c_str());
    nb::str qualname(qualname_.empty() ? name_.c_str() : qualname_.c_str());
    nb::str module(module_.c_str());
    nb::object doc = doc_ ? nb::object(nb::str(doc_->c_str())) : nb::object();

    std::unique_ptr<detail::StateBase> state = seed_ ? seed_->make() : nullptr;

    PyTypeObject *tp = function_type();
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw nb::python_error();
    auto *f = as_function(obj);
    f->vectorcall = fn_vectorcall;
    f->table = table.release();
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->defaults = nb::len(defaults) ? nb::tuple(defaults).release().ptr() : nullptr;
    f->kwdefaults = nb::len(kwdefaults) ? kwdefaults.release().ptr() : nullptr;
    f->annotations = annotations.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.is_valid() ? doc.release().ptr() : nullptr;
    f->state = state.release();
    return nb::steal(obj);
}

bool is_native_function(nb::handle h) { return Py_TYPE(h.ptr()) == function_type(); }

std::string locals_qualname(const std::string &factory_qualname, const std::string &inner) {
    return factory_qualname + ".<locals>." + inner;
}

Function local_function(const std::string &module, const std::string &factory_qualname, const std::string &name) {
    Function f(name);
    f.qualname(locals_qualname(factory_qualname, name)).module(module).no_doc();
    return f;
}

}  // namespace lumvex::native
