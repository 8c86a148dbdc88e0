// Real Python classes with native methods.
//
// A class is made by calling type(name, bases, namespace) with native functions
// in the namespace, so instances keep their attributes in __dict__, subclass
// Exception or torch.nn.Module as Python classes do, and bind methods normally.
#pragma once

#include "function.hpp"

#include <string>
#include <vector>

namespace lumvex::native {

class Class {
public:
    Class(std::string name, std::string module);
    Class &base(nb::handle b);
    Class &doc(std::string d);
    // A native method; its qualname and module are filled in from the class.
    Class &method(Function f);
    Class &staticmethod(Function f);
    Class &classmethod(Function f);
    // A read-only property computed by a native getter taking `self`.
    Class &property(Function getter);
    Class &attr(const std::string &name, nb::handle value);
    nb::object build() const;

private:
    Function prepare(Function f) const;
    std::string name_, module_;
    std::optional<std::string> doc_;
    std::vector<nb::object> bases_;
    std::vector<std::pair<std::string, nb::object>> ns_;
};

// Calls the base class's __init__ explicitly (super().__init__(*args)).
void init_base(nb::handle base, nb::handle self);

}  // namespace lumvex::native
