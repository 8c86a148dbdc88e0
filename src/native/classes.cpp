// Real Python classes with native methods.
#include "classes.hpp"

#include "imports.hpp"

namespace lumvex::native {

// Collects bases, a docstring and namespace entries, then creates the Python class from them in
// build(). Native functions are built as they are added, so their names must be final by then, and
// build() only copies the finished objects.
Class::Class(std::string name, std::string module) : name_(std::move(name)), module_(std::move(module)) {}

Class &Class::base(nb::handle b) {
    bases_.push_back(nb::borrow(b));
    return *this;
}

Class &Class::doc(std::string d) {
    doc_ = std::move(d);
    return *this;
}

Function Class::prepare(Function f) const {
    // Fills only what the caller left unset, so method `run` of class `Job` becomes `Job.run`
    // unless it was given another qualname.
    if (!f.has_qualname()) f.qualname(name_ + "." + f.name());
    if (!f.has_module()) f.module(module_);
    return f;
}

Class &Class::method(Function f) {
    Function g = prepare(std::move(f));
    ns_.emplace_back(g.name(), g.build());
    return *this;
}

Class &Class::staticmethod(Function f) {
    Function g = prepare(std::move(f));
    // The wrapper keeps a native function, which binds like a method, from receiving the instance
    // as its first argument.
    ns_.emplace_back(g.name(), import("builtins").attr("staticmethod")(g.build()));
    return *this;
}

Class &Class::classmethod(Function f) {
    Function g = prepare(std::move(f));
    ns_.emplace_back(g.name(), import("builtins").attr("classmethod")(g.build()));
    return *this;
}

Class &Class::property(Function getter) {
    Function g = prepare(std::move(getter));
    ns_.emplace_back(g.name(), import("builtins").attr("property")(g.build()));
    return *this;
}

Class &Class::attr(const std::string &name, nb::handle value) {
    ns_.emplace_back(name, nb::borrow(value));
    return *this;
}

nb::object Class::build() const {
    nb::dict ns;
    ns["__module__"] = nb::str(module_.c_str());
    ns["__qualname__"] = nb::str(name_.c_str());
    if (doc_)
        ns["__doc__"] = nb::str(doc_->c_str());
    else
        ns["__doc__"] = nb::none();
    // Copied in order after the standard entries, so a later entry replaces an earlier one of the
    // same name.
    for (auto &[k, v] : ns_) ns[nb::str(k.c_str())] = v;
    nb::list bases;
    for (auto &b : bases_) bases.append(b);
    nb::object type = import("builtins").attr("type");
    nb::object meta = type;
    // Calling the first base's own metaclass lets its custom construction run.
    if (!bases_.empty()) meta = nb::borrow(nb::handle((PyObject *)Py_TYPE(bases_[0].ptr())));
    return meta(nb::str(name_.c_str()), nb::tuple(bases), ns);
}

void init_base(nb::handle base, nb::handle self) { base.attr("__init__")(self); }

}  // namespace lumvex::native
