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

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *signature;  // made on first request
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

std::vector<nb::object> bind(const FunctionData &fn, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    const auto &params = fn.params;
    const size_t np = params.size();
    std::vector<nb::object> values(np);
    const std::string &q = fn.qualname;

    size_t n_positional = 0;  // positional-only + positional-or-keyword
    size_t n_positional_defaults = 0;
    ptrdiff_t var_pos = -1, var_kw = -1;
    for (size_t i = 0; i < np; ++i) {
        Kind k = params[i].kind;
        if (k == Kind::positional_only || k == Kind::positional_or_keyword) {
            ++n_positional;
            if (params[i].default_value.is_valid()) ++n_positional_defaults;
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
        for (size_t i = 0; i < extra; ++i) {
            Py_INCREF(args[n_positional + i]);
            PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, args[n_positional + i]);
        }
        values[(size_t)var_pos] = t;
    }
    nb::dict extra_kw;
    if (var_kw >= 0) values[(size_t)var_kw] = extra_kw;

    // keyword arguments
    std::vector<std::string> posonly_as_kw;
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
                if (var_kw >= 0) {
                    bool posonly = false;
                    for (size_t i = 0; i < np; ++i)
                        if (params[i].kind == Kind::positional_only && params[i].name == kv) posonly = true;
                    (void)posonly;  // a positional-only name may land in **kwargs, as in Python
                    if (PyDict_SetItem(extra_kw.ptr(), key, value) < 0) throw nb::python_error();
                    continue;
                }
                bool posonly = false;
                for (size_t i = 0; i < np; ++i)
                    if (params[i].kind == Kind::positional_only && params[i].name == kv) posonly = true;
                if (posonly) {
                    posonly_as_kw.emplace_back(kv);
                    continue;
                }
                raise_type_error(q + "() got an unexpected keyword argument '" + std::string(kv) + "'");
            }
            if (values[(size_t)found].is_valid())
                raise_type_error(q + "() got multiple values for argument '" + std::string(kv) + "'");
            values[(size_t)found] = nb::borrow(value);
            if (params[(size_t)found].kind == Kind::keyword_only) ++kwonly_given;
        }
    }
    if (!posonly_as_kw.empty()) {
        std::string names;
        for (size_t i = 0; i < posonly_as_kw.size(); ++i) names += (i ? ", " : "") + posonly_as_kw[i];
        raise_type_error(q + "() got some positional-only arguments passed as keyword arguments: '" + names + "'");
    }

    if (nargs > n_positional && var_pos < 0) {
        std::string sig;
        bool plural;
        if (n_positional_defaults) {
            sig = "from " + std::to_string(n_positional - n_positional_defaults) + " to " + std::to_string(n_positional);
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

    // defaults and missing arguments
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < np; ++i) {
        if (values[i].is_valid()) continue;
        const Param &p = params[i];
        if (p.default_value.is_valid()) {
            values[i] = p.default_value;
        } else if (p.kind == Kind::keyword_only) {
            missing_kw.push_back(p.name);
        } else {
            missing_pos.push_back(p.name);
        }
    }
    if (!missing_pos.empty())
        raise_type_error(q + "() missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                         (missing_pos.size() != 1 ? "s" : "") + ": " + quoted_list(missing_pos));
    if (!missing_kw.empty())
        raise_type_error(q + "() missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                         (missing_kw.size() != 1 ? "s" : "") + ": " + quoted_list(missing_kw));
    return values;
}

// ---- the type ----

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    size_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        Call call(*f->data, bind(*f->data, args, nargs, kwnames));
        nb::object result = f->data->body(call);
        if (!result.is_valid()) return nb::none().release().ptr();
        return result.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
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
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *get_name(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject *>(self)->data->name.c_str());
}
PyObject *get_qualname(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject *>(self)->data->qualname.c_str());
}
PyObject *get_module(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->dict) {
        PyObject *m = PyDict_GetItemString(f->dict, "__module__");
        if (m) return Py_NewRef(m);
    }
    return PyUnicode_FromString(f->data->module.c_str());
}
PyObject *get_doc(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->data->doc) Py_RETURN_NONE;
    return PyUnicode_FromString(f->data->doc->c_str());
}

PyObject *get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    std::vector<PyObject *> d;
    for (auto &p : f->data->params)
        if ((p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword) && p.default_value.is_valid())
            d.push_back(p.default_value.ptr());
    if (d.empty()) Py_RETURN_NONE;
    PyObject *t = PyTuple_New((Py_ssize_t)d.size());
    if (!t) return nullptr;
    for (size_t i = 0; i < d.size(); ++i) PyTuple_SET_ITEM(t, (Py_ssize_t)i, Py_NewRef(d[i]));
    return t;
}

PyObject *get_kwdefaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject *d = nullptr;
    for (auto &p : f->data->params) {
        if (p.kind == Kind::keyword_only && p.default_value.is_valid()) {
            if (!d && !(d = PyDict_New())) return nullptr;
            if (PyDict_SetItemString(d, p.name.c_str(), p.default_value.ptr()) < 0) {
                Py_DECREF(d);
                return nullptr;
            }
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

PyObject *get_annotations(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    for (auto &p : f->data->params)
        if (p.annotation.is_valid() && PyDict_SetItemString(d, p.name.c_str(), p.annotation.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    if (f->data->return_annotation.is_valid() &&
        PyDict_SetItemString(d, "return", f->data->return_annotation.ptr()) < 0) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->signature) return Py_NewRef(f->signature);
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object Parameter = inspect.attr("Parameter");
        nb::object empty = Parameter.attr("empty");
        nb::list params;
        for (auto &p : f->data->params) {
            const char *kind = "POSITIONAL_OR_KEYWORD";
            switch (p.kind) {
                case Kind::positional_only: kind = "POSITIONAL_ONLY"; break;
                case Kind::positional_or_keyword: kind = "POSITIONAL_OR_KEYWORD"; break;
                case Kind::var_positional: kind = "VAR_POSITIONAL"; break;
                case Kind::keyword_only: kind = "KEYWORD_ONLY"; break;
                case Kind::var_keyword: kind = "VAR_KEYWORD"; break;
            }
            params.append(Parameter(nb::str(p.name.c_str()), Parameter.attr(kind),
                                    nb::arg("default") = p.default_value.is_valid() ? p.default_value : empty,
                                    nb::arg("annotation") = p.annotation.is_valid() ? p.annotation : empty));
        }
        nb::object ret = f->data->return_annotation.is_valid() ? f->data->return_annotation
                                                                : nb::object(inspect.attr("Signature").attr("empty"));
        nb::object sig = inspect.attr("Signature")(params, nb::arg("return_annotation") = ret);
        f->signature = sig.release().ptr();
        return Py_NewRef(f->signature);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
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
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fn_slots,
};

// One type for the whole package: every extension module is built from the same
// sources, so the first one to load makes the type and leaves it in a registry
// that the others read.
constexpr const char *kRegistryKey = "__lumvex_native_function_type_v1__";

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
    PyTypeObject *tp = function_type();
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw nb::python_error();
    auto *f = reinterpret_cast<FunctionObject *>(obj);
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->signature = nullptr;
    f->data = new FunctionData(data_);
    if (f->data->qualname.empty()) f->data->qualname = f->data->name;
    f->data->self = obj;
    return nb::steal(obj);
}

bool is_native_function(nb::handle h) { return Py_TYPE(h.ptr()) == function_type(); }

std::string locals_qualname(const std::string &factory_qualname, const std::string &inner) {
    return factory_qualname + ".<locals>." + inner;
}

}  // namespace lumvex::native
