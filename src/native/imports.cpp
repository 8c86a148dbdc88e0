// Imports and call-time attribute lookup.
#include "imports.hpp"

#include "py.hpp"

namespace lumvex::native {

nb::module_ import(const char *name) { return nb::module_::import_(name); }

nb::object attr(const char *module, const char *name) { return nb::getattr(import(module), name); }

void bind_from(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    nb::module_ src = import(module);
    for (const char *n : names) m.attr(n) = nb::getattr(src, n);
}

void bind_star(nb::module_ &m, const char *module) {
    nb::module_ src = import(module);
    nb::object names;
    // With `__all__` present its list is taken as it stands, so underscored names in it are bound
    // too. A listed name the module lacks raises at the getattr below, after the names before it
    // have been bound.
    if (nb::hasattr(src, "__all__")) {
        names = src.attr("__all__");
    } else {
        nb::list public_names;
        // keys() returns a separate list, so the loop does not walk the live dict.
        for (nb::handle key : nb::borrow<nb::dict>(src.attr("__dict__")).keys()) {
            std::string k = nb::cast<std::string>(nb::str(key));
            if (!k.empty() && k[0] != '_') public_names.append(key);
        }
        names = public_names;
    }
    for (nb::handle n : names) nb::setattr(m, n, nb::getattr(src, n));
}

nb::object eval(const char *expr) {
    nb::dict globals;
    nb::module_ typing = import("typing");
    for (nb::handle key : nb::borrow<nb::dict>(typing.attr("__dict__")).keys()) {
        std::string k = nb::cast<std::string>(nb::str(key));
        if (!k.empty() && k[0] != '_') globals[key] = nb::getattr(typing, key);
    }
    // Globals are searched before builtins: in "Optional[str]", `Optional` comes from the names
    // copied above and `str` falls through to this entry.
    globals["__builtins__"] = import("builtins");
    globals["typing"] = typing;
    // Py_eval_input accepts a single expression; a statement raises SyntaxError.
    PyObject *r = PyRun_String(expr, Py_eval_input, globals.ptr(), globals.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace lumvex::native
