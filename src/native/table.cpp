// A module's public functions as one table.
#include "table.hpp"

namespace lumvex::native {

void define(Module &mod, std::initializer_list<Function> functions) {
    for (const Function &f : functions) mod.def(f);
}

void define(Module &mod, const std::vector<Function> &functions) {
    for (const Function &f : functions) mod.def(f);
}

}  // namespace lumvex::native
