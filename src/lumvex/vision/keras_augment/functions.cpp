// How the module makes its graph functions and closures.
#include "keras_augment.hpp"

namespace lumvex::keras_augment {

nb::object graph_function(nb::handle function) { return tf().attr("function")(function); }

Function closure(const char *factory) {
    return Function("inner").qualname(locals_qualname(factory, "inner")).module(kModule).no_doc().param("x");
}

nb::object graph_closure(const char *factory, Body body, Call &c, std::initializer_list<const char *> names) {
    Function inner = closure(factory);
    for (const char *name : names) inner.capture(name, c[name]);
    return graph_function(inner.body(body).build());
}

Function branch(const char *owner, const char *name) {
    return Function(name).qualname(locals_qualname(std::string(owner) + ".<locals>.inner", name)).module(kModule).no_doc();
}

}  // namespace lumvex::keras_augment
