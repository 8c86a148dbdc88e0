// lumvex native function type: the heap type, argument binding and the
// function-like attributes.
#include "function.hpp"

#include "errors.hpp"

#include <structmember.h>

#include <cstring>
#include <new>
#include <string_view>

namespace lumvex::native {

namespace {

// The attributes a Python function keeps as objects live here as objects too, so
// that reading one twice gives the same object, and assigning __defaults__,
// __kwdefaults__, __doc__ ... changes the function as it would a Python one.
// The parameter table in `data` keeps only names and kinds once the object exists.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *defaults;     // tuple or null
    PyObject *kwdefaults;   // dict or null
    PyObject *annotations;  // dict or null (made on first read)
    PyObject *module;       // any object or null (None)
    PyObject *doc;          // any object or null (None)
    FunctionData *data;
};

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

[[noreturn]] void raise_type_error(const std::string &msg) { raise(PyExc_TypeError, msg); }

// `def f(a, /, ...)` called as f(a=1): the interpreter names every keyword that
// is a positional-only parameter, in parameter order ("" when there is none).
std::string positional_only_keywords(const FunctionData &fn, PyObject *kwnames) {
    std::string names;
    for (const Param &p : fn.params) {
        if (p.kind != Kind::positional_only) continue;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j) {
            const char *k = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, j));
            if (!k) throw nb::python_error();
            if (p.name == k) names += (names.empty() ? "" : ", ") + p.name;
        }
    }
    return names;
}

std::vector<nb::object> bind(const FunctionObject &f, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    const FunctionData &fn = *f.data;
    const auto &params = fn.params;
    const size_t np = params.size();
    std::vector<nb::object> values(np);
    const std::string &q = fn.qualname;

    size_t n_positional = 0;  // positional-only + positional-or-keyword
    bool has_positional_only = false;
    ptrdiff_t var_pos = -1, var_kw = -1;
    for (size_t i = 0; i < np; ++i) {
        Kind k = params[i].kind;
        if (k == Kind::positional_only || k == Kind::positional_or_keyword) {
            ++n_positional;
            has_positional_only |= k == Kind::positional_only;
        } else if (k == Kind::var_positional) {
            var_pos = (ptrdiff_t)i;
        } else if (k == Kind::var_keyword) {
            var_kw = (ptrdiff_t)i;
        }
    }

    // positional arguments
    size_t take = nargs < n_positional ? nargs : n_positional;
    for (size_t i = 0; i < take; ++i) values[i] = nb::borrow(args[i]);
    if (var_pos >= 0) {
        size_t extra = nargs > n_positional ? nargs - n_positional : 0;
        nb::object t = nb::steal(PyTuple_New((Py_ssize_t)extra));
        if (!t.is_valid()) throw nb::python_error();
        for (size_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, Py_NewRef(args[n_positional + i]));
        values[(size_t)var_pos] = t;
    }
    if (var_kw >= 0) values[(size_t)var_kw] = nb::dict();

    // keyword arguments
    size_t kwonly_given = 0;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *value = args[nargs + (size_t)j];
            if (!PyUnicode_Check(key)) raise_type_error(q + "() keywords must be strings");
            Py_ssize_t len = 0;
            const char *k = PyUnicode_AsUTF8AndSize(key, &len);
            if (!k) throw nb::python_error();
            std::string_view kv(k, (size_t)len);
            ptrdiff_t found = -1;
            for (size_t i = 0; i < np; ++i) {
                Kind kind = params[i].kind;
                if ((kind == Kind::positional_or_keyword || kind == Kind::keyword_only) && params[i].name == kv) {
                    found = (ptrdiff_t)i;
                    break;
                }
            }
            if (found < 0) {
                // A positional-only name lands in **kwargs, as in Python.
                if (var_kw >= 0) {
                    if (PyDict_SetItem(values[(size_t)var_kw].ptr(), key, value) < 0) throw nb::python_error();
                    continue;
                }
                // The interpreter reports these at the first keyword it cannot place.
                if (has_positional_only) {
                    std::string names = positional_only_keywords(fn, kwnames);
                    if (!names.empty())
                        raise_type_error(q + "() got some positional-only arguments passed as keyword arguments: '" +
                                         names + "'");
                }
                raise_type_error(q + "() got an unexpected keyword argument '" + std::string(kv) + "'");
            }
            if (values[(size_t)found].is_valid())
                raise_type_error(q + "() got multiple values for argument '" + std::string(kv) + "'");
            values[(size_t)found] = nb::borrow(value);
            if (params[(size_t)found].kind == Kind::keyword_only) ++kwonly_given;
        }
    }

    // Positional defaults belong to the last positional parameters (__defaults__
    // may be reassigned, so its length is read here).
    const ptrdiff_t n_defaults = f.defaults ? (ptrdiff_t)PyTuple_GET_SIZE(f.defaults) : 0;
    const ptrdiff_t first_default = (ptrdiff_t)n_positional - n_defaults;

    if (nargs > n_positional && var_pos < 0) {
        std::string sig;
        bool plural;
        if (n_defaults) {
            sig = "from " + std::to_string(first_default) + " to " + std::to_string(n_positional);
            plural = true;
        } else {
            sig = std::to_string(n_positional);
            plural = n_positional != 1;
        }
        std::string kwonly_sig;
        if (kwonly_given)
            kwonly_sig = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
        raise_type_error(q + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                         std::to_string(nargs) + kwonly_sig + " " + ((nargs == 1 && !kwonly_given) ? "was" : "were") +
                         " given");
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
        raise_type_error(q + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() != 1 ? "s" : "") + ": " + quoted_list(missing));
    for (size_t i = n_positional; i < np; ++i) {
        if (values[i].is_valid() || params[i].kind != Kind::keyword_only) continue;
        if (f.kwdefaults) {
            PyObject *d = PyDict_GetItemString(f.kwdefaults, params[i].name.c_str());  // borrowed
            if (d) {
                values[i] = nb::borrow(d);
                continue;
            }
        }
        missing.push_back(params[i].name);
    }
    if (!missing.empty())
        raise_type_error(q + "() missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                         (missing.size() != 1 ? "s" : "") + ": " + quoted_list(missing));
    return values;
}

// ---- the type ----

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    size_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        Call call(*f->data, bind(*f, args, nargs, kwnames));
        nb::object result = f->data->body(call);
        if (!result.is_valid()) return nb::none().release().ptr();
        return result.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    return 0;
}

void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    delete f->data;
    f->data = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *fn_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %s at %p>", f->data->qualname.c_str(), self);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

PyObject *new_ref_or_none(PyObject *o) { return o ? Py_NewRef(o) : Py_NewRef(Py_None); }

// Stores `value` in `slot`; None and deletion store null.
void replace(PyObject *&slot, PyObject *value) {
    PyObject *old = slot;
    slot = (value && value != Py_None) ? Py_NewRef(value) : nullptr;
    Py_XDECREF(old);
}

int set_text(PyObject *value, std::string &slot, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    const char *s = PyUnicode_AsUTF8(value);
    if (!s) return -1;
    slot = s;
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return PyUnicode_FromString(as_function(self)->data->name.c_str()); }
int set_name(PyObject *self, PyObject *value, void *) { return set_text(value, as_function(self)->data->name, "__name__"); }
PyObject *get_qualname(PyObject *self, void *) {
    return PyUnicode_FromString(as_function(self)->data->qualname.c_str());
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(value, as_function(self)->data->qualname, "__qualname__");
}

PyObject *get_module(PyObject *self, void *) { return new_ref_or_none(as_function(self)->module); }
int set_module(PyObject *self, PyObject *value, void *) {
    replace(as_function(self)->module, value);
    return 0;
}
PyObject *get_doc(PyObject *self, void *) { return new_ref_or_none(as_function(self)->doc); }
int set_doc(PyObject *self, PyObject *value, void *) {
    replace(as_function(self)->doc, value);
    return 0;
}

PyObject *get_defaults(PyObject *self, void *) { return new_ref_or_none(as_function(self)->defaults); }
int set_defaults(PyObject *self, PyObject *value, void *) {
    if (value && value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    replace(as_function(self)->defaults, value);
    return 0;
}
PyObject *get_kwdefaults(PyObject *self, void *) { return new_ref_or_none(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject *self, PyObject *value, void *) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    replace(as_function(self)->kwdefaults, value);
    return 0;
}

PyObject *get_annotations(PyObject *self, void *) {
    auto *f = as_function(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace(as_function(self)->annotations, value);
    return 0;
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
        nb::handle annotations = f->annotations;
        auto annotation = [&](const std::string &name) -> nb::object {
            PyObject *a = annotations ? PyDict_GetItemString(annotations.ptr(), name.c_str()) : nullptr;
            return a ? nb::borrow(a) : empty;
        };
        size_t n_positional = 0;
        for (auto &p : f->data->params)
            if (p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword) ++n_positional;
        const ptrdiff_t first_default =
            (ptrdiff_t)n_positional - (f->defaults ? (ptrdiff_t)PyTuple_GET_SIZE(f->defaults) : 0);
        nb::list params;
        for (size_t i = 0; i < f->data->params.size(); ++i) {
            const Param &p = f->data->params[i];
            const char *kind = "POSITIONAL_OR_KEYWORD";
            nb::object default_value = empty;
            switch (p.kind) {
                case Kind::positional_only: kind = "POSITIONAL_ONLY"; break;
                case Kind::positional_or_keyword: kind = "POSITIONAL_OR_KEYWORD"; break;
                case Kind::var_positional: kind = "VAR_POSITIONAL"; break;
                case Kind::keyword_only: kind = "KEYWORD_ONLY"; break;
                case Kind::var_keyword: kind = "VAR_KEYWORD"; break;
            }
            if (i < n_positional && (ptrdiff_t)i >= first_default)
                default_value = nb::borrow(PyTuple_GET_ITEM(f->defaults, (ptrdiff_t)i - first_default));
            if (p.kind == Kind::keyword_only && f->kwdefaults)
                if (PyObject *d = PyDict_GetItemString(f->kwdefaults, p.name.c_str())) default_value = nb::borrow(d);
            params.append(Parameter(nb::str(p.name.c_str()), Parameter.attr(kind), nb::arg("default") = default_value,
                                    nb::arg("annotation") = annotation(p.name)));
        }
        PyObject *ret = annotations ? PyDict_GetItemString(annotations.ptr(), "return") : nullptr;
        nb::object sig = inspect.attr("Signature")(
            params, nb::arg("return_annotation") = ret ? nb::borrow(ret) : nb::object(inspect.attr("Signature").attr("empty")));
        return sig.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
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
    {Py_tp_dealloc, (void *)fn_dealloc},
    {Py_tp_traverse, (void *)fn_traverse},
    {Py_tp_clear, (void *)fn_clear},
    {Py_tp_repr, (void *)fn_repr},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)fn_descr_get},
    {Py_tp_getset, (void *)fn_getset},
    {Py_tp_members, (void *)fn_members},
    {0, nullptr},
};

PyType_Spec fn_spec = {
    "lumvex.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fn_slots,
};

// One type for the whole package: every extension module is built from the same
// sources, so the first one to load makes the type and leaves it in a registry
// that the others read.
constexpr const char *kRegistryKey = "__lumvex_native_function_type_v2__";

PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyObject *sys_modules = PyImport_GetModuleDict();  // borrowed
    PyObject *registry = PyDict_GetItemString(sys_modules, "sys");
    if (!registry) throw std::runtime_error("sys module missing");
    nb::handle sys_mod(registry);
    if (nb::hasattr(sys_mod, kRegistryKey)) {
        type = reinterpret_cast<PyTypeObject *>(nb::getattr(sys_mod, kRegistryKey).release().ptr());
        return type;
    }
    PyObject *t = PyType_FromSpec(&fn_spec);
    if (!t) throw nb::python_error();
    nb::setattr(sys_mod, kRegistryKey, t);
    type = reinterpret_cast<PyTypeObject *>(t);  // keep our reference forever
    return type;
}

}  // namespace

nb::handle Call::arg(const char *name) const {
    for (size_t i = 0; i < fn_.params.size(); ++i)
        if (fn_.params[i].name == name) return values_[i];
    raise(PyExc_RuntimeError, std::string("internal: no parameter named ") + name);
}

nb::handle Call::self() const { return fn_.self; }

Function::Function(std::string name) { data_.name = std::move(name); }
Function &Function::qualname(std::string q) {
    data_.qualname = std::move(q);
    return *this;
}
Function &Function::module(std::string m) {
    data_.module = std::move(m);
    return *this;
}
Function &Function::doc(std::string d) {
    data_.doc = std::move(d);
    return *this;
}
Function &Function::no_doc() {
    data_.doc.reset();
    return *this;
}
Function &Function::param(std::string name) { return param_default(std::move(name), nb::handle(), nb::handle()); }
Function &Function::param(std::string name, nb::handle annotation) {
    return param_default(std::move(name), nb::handle(), annotation);
}
Function &Function::param_default(std::string name, nb::handle default_value) {
    return param_default(std::move(name), default_value, nb::handle());
}
Function &Function::param_default(std::string name, nb::handle default_value, nb::handle annotation) {
    Param p;
    p.name = std::move(name);
    p.kind = keyword_only_ ? Kind::keyword_only : Kind::positional_or_keyword;
    if (default_value.is_valid()) p.default_value = nb::borrow(default_value);
    if (annotation.is_valid()) p.annotation = nb::borrow(annotation);
    data_.params.push_back(std::move(p));
    return *this;
}
Function &Function::positional_only() {
    for (auto &p : data_.params)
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
    data_.params.push_back(std::move(p));
    keyword_only_ = true;
    return *this;
}
Function &Function::kwargs(std::string name, nb::handle annotation) {
    Param p;
    p.name = std::move(name);
    p.kind = Kind::var_keyword;
    if (annotation.is_valid()) p.annotation = nb::borrow(annotation);
    data_.params.push_back(std::move(p));
    return *this;
}
Function &Function::returns(nb::handle annotation) {
    data_.return_annotation = nb::borrow(annotation);
    return *this;
}
Function &Function::body(Body b) {
    data_.body = std::move(b);
    return *this;
}

nb::object Function::build() const {
    // Defaults and annotations become the function's own objects; the table
    // keeps names and kinds.
    std::vector<PyObject *> defaults;
    nb::dict kwdefaults, annotations;
    for (const Param &p : data_.params) {
        if (p.default_value.is_valid()) {
            if (p.kind == Kind::keyword_only)
                kwdefaults[p.name.c_str()] = p.default_value;
            else
                defaults.push_back(p.default_value.ptr());
        }
        if (p.annotation.is_valid()) annotations[p.name.c_str()] = p.annotation;
    }
    if (data_.return_annotation.is_valid()) annotations["return"] = data_.return_annotation;
    nb::object defaults_tuple;
    if (!defaults.empty()) {
        defaults_tuple = nb::steal(PyTuple_New((Py_ssize_t)defaults.size()));
        if (!defaults_tuple.is_valid()) throw nb::python_error();
        for (size_t i = 0; i < defaults.size(); ++i)
            PyTuple_SET_ITEM(defaults_tuple.ptr(), (Py_ssize_t)i, Py_NewRef(defaults[i]));
    }

    PyTypeObject *tp = function_type();
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw nb::python_error();
    auto *f = reinterpret_cast<FunctionObject *>(obj);
    f->vectorcall = fn_vectorcall;
    f->data = new FunctionData(data_);
    if (f->data->qualname.empty()) f->data->qualname = f->data->name;
    for (Param &p : f->data->params) {
        p.default_value = nb::object();
        p.annotation = nb::object();
    }
    f->data->return_annotation = nb::object();
    f->data->self = obj;
    f->defaults = defaults_tuple.release().ptr();
    f->kwdefaults = nb::len(kwdefaults) ? kwdefaults.release().ptr() : nullptr;
    f->annotations = annotations.release().ptr();
    f->module = nb::str(data_.module.c_str()).release().ptr();
    f->doc = data_.doc ? nb::str(data_.doc->c_str()).release().ptr() : nullptr;
    return nb::steal(obj);
}

bool is_native_function(nb::handle h) { return Py_TYPE(h.ptr()) == function_type(); }

std::string locals_qualname(const std::string &factory_qualname, const std::string &inner) {
    return factory_qualname + ".<locals>." + inner;
}

}  // namespace lumvex::native
