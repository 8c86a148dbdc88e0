// How the module makes its graph functions and closures.
#include "keras_augment.hpp"

namespace lumvex::keras_augment {

nb::object graph_function(nb::handle function) { return tf().attr("function")(function); }

nb::object graph_closure(const char *factory, Body body, Call &c, std::initializer_list<const char *> names) {
    return graph_function(transform_base::closure_over(kModule, factory, c, names).body(body).build());
}

Function branch(const char *owner, const char *name) {
    return local_function(kModule, locals_qualname(owner, "inner"), name);
}

}  // namespace lumvex::keras_augment
