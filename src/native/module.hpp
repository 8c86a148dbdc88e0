// Module definition helpers: every public function of a module is made with its
// __module__ and __qualname__ filled in and bound as a module attribute.
#pragma once

#include "classes.hpp"
#include "function.hpp"

namespace lumvex::native {

class Module {
public:
    Module(nb::module_ m, std::string full_name);
    // Binds a native function under its own name; returns the object.
    nb::object def(Function f);
    nb::object add(const char *name, nb::handle value);
    // A function builder carrying this module's name.
    Function function(std::string name) const;
    Class cls(std::string name) const;
    const std::string &name() const { return name_; }
    nb::module_ &module() { return m_; }
    // getattr(module, name), looked up at call time.
    nb::object attr(const char *name) const;

private:
    nb::module_ m_;
    std::string name_;
};

}  // namespace lumvex::native
