// lumvex native function type.
//
// Every public function and every closure of the package is an instance of one
// heap type that behaves like a Python function: it has a name, qualname,
// module, docstring, defaults, an inspect.Signature with annotations, binds as a
// method inside a class, pickles by reference, and reports bad calls with the
// interpreter's own texts.
//
// A body is a plain function (no C++ captures): it reads its arguments by
// parameter name, `c["input"]`, and a closure's captured objects by their names,
// `c.captured("transforms")`. Captured objects live in the function object
// itself, where the cycle collector sees them.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

class Call;
using Body = nb::object (*)(Call &);

// What a built function keeps of its declaration: parameter names and kinds, the
// names of its captured objects, and each name's position, resolved once when
// the function is built.
struct Table {
    struct Entry {
        std::string name;
        Kind kind;
        PyObject *py_name;  // interned str, owned
    };
    std::vector<Entry> params;
    std::vector<std::string> captures;
    // (name, position) sorted by name, for parameters and for captures.
    std::vector<std::pair<std::string, size_t>> param_index, capture_index;
    size_t n_positional = 0;  // positional-only + positional-or-keyword
    bool has_positional_only = false;
    ptrdiff_t var_positional = -1, var_keyword = -1;
    Body body = nullptr;

    Table() = default;
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    ~Table();
};

// The arguments of one call, bound to the parameter table: one object per
// parameter (*args as a tuple, **kwargs as a dict).
class Call {
public:
    Call(nb::handle self, const Table &table, PyObject *captures, std::vector<nb::object> &&values)
        : self_(self), table_(table), captures_(captures), values_(std::move(values)) {}
    // The argument bound to the parameter `name`.
    nb::handle operator[](std::string_view name) const;
    // The object a closure captured under `name`.
    nb::handle captured(std::string_view name) const;
    // The function object being called.
    nb::handle self() const { return self_; }

private:
    nb::handle self_;
    const Table &table_;
    PyObject *captures_;  // tuple or null, owned by the function object
    std::vector<nb::object> values_;
};

// Builder for a native function. Parameters are declared in order; the kind is
// inferred from markers: star() starts keyword-only parameters, args()/kwargs()
// declare the catch-alls. capture() adds an object that a closure's body reads.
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
    Function &capture(std::string name, nb::handle value);
    Function &body(Body b);

    const std::string &name() const { return name_; }
    bool has_qualname() const { return !qualname_.empty(); }
    bool has_module() const { return !module_.empty(); }

    // Makes the Python object.
    nb::object build() const;

private:
    std::string name_, qualname_, module_;
    std::optional<std::string> doc_;
    std::vector<Param> params_;
    std::vector<std::pair<std::string, nb::object>> captures_;
    nb::object return_annotation_;
    Body body_ = nullptr;
    bool keyword_only_ = false;
};

// Is this object one of our native functions?
bool is_native_function(nb::handle h);

// Names a closure after the factory that makes it: "factory.<locals>.inner".
std::string locals_qualname(const std::string &factory_qualname, const std::string &inner);
// A function defined inside `factory_qualname` of `module`, named and printed as
// Python names one ("factory.<locals>.name"), without a docstring.
Function local_function(const std::string &module, const std::string &factory_qualname, const std::string &name);

}  // namespace lumvex::native
