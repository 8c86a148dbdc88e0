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
// The same rows serve as methods (`Class::method(def(...))`).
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
void define(Module &mod, const std::vector<Function> &functions);

}  // namespace lumvex::native
