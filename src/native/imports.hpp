// Imports and call-time attribute lookup.
//
// Names that callers or tests may replace (a module's `print_log`, `wandb`, a
// sibling function) are looked up on the module object at the moment of use,
// never captured at load time.
#pragma once

#include <nanobind/nanobind.h>

namespace lumvex::native {

namespace nb = nanobind;

// `import name` (sys.modules fast path).
nb::module_ import(const char *name);
// getattr(import(module), attr), looked up anew on every call.
nb::object attr(const char *module, const char *name);
// A module's own globals, looked up at the moment of use, as a Python module's
// code would read them: `const ModuleAttrs own{"lumvex.vision.transforms"};`
// then `own("torch")`.
class ModuleAttrs {
public:
    constexpr explicit ModuleAttrs(const char *module) : module_(module) {}
    nb::object operator()(const char *name) const { return attr(module_, name); }
    const char *name() const { return module_; }

private:
    const char *module_;
};
// `from module import a, b, ...` into m's namespace at load time.
void bind_from(nb::module_ &m, const char *module, std::initializer_list<const char *> names);
// `from module import *` into m's namespace (honours __all__, else public names).
void bind_star(nb::module_ &m, const char *module);
// Evaluates a Python expression (annotations such as "Optional[str]"), with the
// builtins and typing's public names in scope.
nb::object eval(const char *expr);

}  // namespace lumvex::native
