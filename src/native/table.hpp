// A module's public functions as one table.
//
// A module lists its functions as rows, in the order it offers them: what
// `def name(params) -> returns: """doc"""` would declare, and the body. `define`
// makes each row a function of the module and binds it under its name, so that
// a module's entry point only binds its neighbours' names and registers its
// table:
//
//     define(mod, {
//         def("blur", kBlurDoc, {{"x", &BlurArgs::x}, {"ks", &BlurArgs::ks, nb::int_(3)}}, blur),
//         def("compose", kComposeDoc, {{"transforms", &ComposeArgs::transforms}}, compose),
//     });
//
// The same rows serve as methods (`Class::method(def(...))`). `Def` rows are the
// older form, for bodies that read their arguments by name.
#pragma once

#include "module.hpp"

#include <initializer_list>
#include <vector>

namespace lumvex::native {

// One row of a typed body: its parameters (see function.hpp) bind the members
// of the body's Args struct. A null doc: no docstring; a null `returns`: no
// return annotation.
template <class Args>
Function def(const char *name, const char *doc, const Params<Args> &params, nb::object (*body)(Args &),
             nb::object returns = {}) {
    Function f(name);
    if (doc)
        f.doc(doc);
    else
        f.no_doc();
    f.body(body, params);
    if (returns.is_valid()) f.returns(returns);
    return f;
}

// Makes every row a function of `mod`, in order, bound under its name.
void define(Module &mod, std::initializer_list<Function> functions);

// ---- the older form ----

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
