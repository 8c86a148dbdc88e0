// Module definition helpers.
#include "module.hpp"

namespace lumvex::native {

Module::Module(nb::module_ m, std::string full_name) : m_(std::move(m)), name_(std::move(full_name)) {}

Function Module::function(std::string name) const {
    Function f(std::move(name));
    f.module(name_);
    return f;
}

Class Module::cls(std::string name) const { return Class(std::move(name), name_); }

nb::object Module::def(Function f) {
    // Must precede build(), which makes the function object from what f holds by then. A module
    // name set earlier on the builder is kept.
    if (!f.has_module()) f.module(name_);
    nb::object obj = f.build();
    m_.attr(f.name().c_str()) = obj;
    return obj;
}

nb::object Module::add(const char *name, nb::handle value) {
    m_.attr(name) = value;
    // Borrowing adds a reference for the result, so the caller's own reference is untouched.
    return nb::borrow(value);
}

nb::object Module::attr(const char *name) const { return nb::getattr(m_, name); }

}  // namespace lumvex::native
