// lumvex native function type.
//
// Every public function and every closure of the package is an instance of one
// heap type that behaves like a Python function: it has a name, qualname,
// module, docstring, defaults, an inspect.Signature with annotations, binds as a
// method inside a class, and reports bad calls with the interpreter's own texts.
// The C++ body receives the arguments already bound to the parameter table.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumvex::native {

namespace nb = nanobind;

enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Param {
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    nb::object default_value;  // null handle: no default
    nb::object annotation;     // null handle: no annotation
};

struct FunctionData;

// The arguments of one call, bound to the parameter table: one owned object per
// parameter in table order (*args as a tuple, **kwargs as a dict).
class Call {
public:
    Call(const FunctionData &fn, std::vector<nb::object> &&values) : fn_(fn), values_(std::move(values)) {}
    nb::handle operator[](size_t i) const { return values_[i]; }
    nb::handle arg(const char *name) const;
    size_t size() const { return values_.size(); }
    const FunctionData &function() const { return fn_; }
    // The function object being called (for closures that need their own identity).
    nb::handle self() const;

private:
    const FunctionData &fn_;
    std::vector<nb::object> values_;
};

using Body = std::function<nb::object(Call &)>;

struct FunctionData {
    std::string name;
    std::string qualname;
    std::string module;
    std::optional<std::string> doc;
    std::vector<Param> params;
    nb::object return_annotation;  // null: none
    Body body;
    PyObject *self = nullptr;  // borrowed back-pointer, set when the object is made
};

// Builder for a native function. Parameters are declared in order; the kind is
// inferred from markers: star() starts keyword-only parameters, args()/kwargs()
// declare the catch-alls.
class Function {
public:
    explicit Function(std::string name);
    Function &qualname(std::string q);
    Function &module(std::string m);
    Function &doc(std::string d);
    Function &no_doc();
    // Positional-or-keyword (or keyword-only after star()) parameter.
    Function &param(std::string name);
    Function &param(std::string name, nb::handle annotation);
    Function &param_default(std::string name, nb::handle default_value);
    Function &param_default(std::string name, nb::handle default_value, nb::handle annotation);
    Function &positional_only();  // every parameter declared so far is positional-only
    Function &star();             // following parameters are keyword-only
    Function &args(std::string name = "args", nb::handle annotation = nb::handle());
    Function &kwargs(std::string name = "kwargs", nb::handle annotation = nb::handle());
    Function &returns(nb::handle annotation);
    Function &body(Body b);

    const std::string &name() const { return data_.name; }
    bool has_qualname() const { return !data_.qualname.empty(); }
    bool has_module() const { return !data_.module.empty(); }

    // Makes the Python object.
    nb::object build() const;

private:
    FunctionData data_;
    bool keyword_only_ = false;
};

// Is this object one of our native functions?
bool is_native_function(nb::handle h);

// Names a closure after the factory that makes it: "factory.<locals>.inner".
std::string locals_qualname(const std::string &factory_qualname, const std::string &inner);

}  // namespace lumvex::native
