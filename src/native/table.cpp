// A module's public functions as one table.
#include "table.hpp"

#include <string_view>

namespace lumvex::native {

Function function(const Def &def) {
    Function f(def.name);
    if (def.doc)
        f.doc(def.doc);
    else
        f.no_doc();
    for (const Arg &a : def.args) {
        std::string_view name(a.name);
        if (name.substr(0, 2) == "**")
            f.kwargs(std::string(name.substr(2)), a.annotation);
        else
            f.param_default(a.name, a.default_value, a.annotation);
    }
    if (def.returns.is_valid()) f.returns(def.returns);
    return f.body(def.body);
}

void define(Module &mod, std::initializer_list<Function> functions) {
    for (const Function &f : functions) mod.def(f);
}

void define(Module &mod, std::initializer_list<Def> defs) {
    for (const Def &def : defs) mod.def(function(def));
}

}  // namespace lumvex::native
