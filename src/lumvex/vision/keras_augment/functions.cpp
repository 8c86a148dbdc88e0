// How the module makes its graph functions and closures.
#include "keras_augment.hpp"

namespace lumvex::keras_augment {

nb::object graph_function(nb::handle function) { return tf().attr("function")(function); }

Function closure(const char *factory) {
    return Function("inner").qualname(locals_qualname(factory, "inner")).module(kModule).no_doc().param("x");
}

Function branch(const char *owner, const char *name) {
    return Function(name).qualname(locals_qualname(std::string(owner) + ".<locals>.inner", name)).module(kModule).no_doc();
}

}  // namespace lumvex::keras_augment
