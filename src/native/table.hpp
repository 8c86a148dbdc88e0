// A module's public functions as one table.
//
// A module lists its functions as rows, in the order it offers them: the public
// name, the docstring, the parameters and the body. `define` makes each row a
// function of the module and binds it under its name, so that a module's entry
// point only binds its neighbours' names and registers its table.
#pragma once

#include "module.hpp"

#include <initializer_list>
#include <vector>

namespace lumvex::native {

// One parameter: required unless it has a default, positional or keyword. A name
// written "**name" collects the keywords that no other parameter takes.
struct Arg {
    const char *name;
    nb::object default_value = {};  // null: required
    nb::object annotation = {};     // null: none
};

// One function: what `def name(args) -> returns: """doc"""` would declare.
struct Def {
    const char *name;
    const char *doc;  // null: no docstring
    std::vector<Arg> args;
    Body body;
    nb::object returns = {};  // null: no return annotation
};

// The builder of one row, without a module: for methods and closures.
Function function(const Def &def);

// Makes every row a function of `mod`, in order, bound under its name.
void define(Module &mod, std::initializer_list<Def> defs);

}  // namespace lumvex::native
