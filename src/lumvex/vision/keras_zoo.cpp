// lumvex.vision.keras_zoo: pretrained Keras applications by "namespace.model" selector,
// with the namespace's input preprocessing and the ImageNet labels.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.vision.keras_zoo";

// Module-level names are read when the loader runs, as a Python module's globals would be.
nb::object own(const char *name) { return attr(kModule, name); }

[[noreturn]] void value_error(nb::handle message) { raise_instance(nb::handle(PyExc_ValueError)(message)); }

}  // namespace

NB_MODULE(keras_zoo, m) {
    Module mod(m, kModule);

    m.attr("re") = import("re");
    bind_from(m, "typing", {"Callable", "List", "Tuple", "TypeVar"});
    m.attr("label_sets") = import("lumvex.vision.label_sets");
    bind_from(m, "tensorflow.keras", {"applications", "Model"});

    m.attr("model_selector_pattern") = nb::str("^.*\\..*$");
    nb::object T = m.attr("TypeVar")("T");
    // TypeVar takes its module from the calling Python frame, which here is the import machinery.
    T.attr("__module__") = kModule;
    m.attr("T") = T;
    nb::list argument_types;
    argument_types.append(T);
    m.attr("Preprocessing") = m.attr("Callable")[nb::make_tuple(argument_types, T)];

    mod.def(mod.function("get_keras_model")
                .no_doc()
                .param("model_selector", nb::str("str"))
                .returns(nb::str("Tuple[List[Preprocessing], Model, List[str]]"))
                .body([](Call &c) -> nb::object {
                    check_str(c.at(0), "model_selector");
                    nb::str model_selector = nb::borrow<nb::str>(c.at(0));

                    if (!truthy(own("re").attr("match")(own("model_selector_pattern"), model_selector)))
                        value_error(nb::str("Model name: ") + model_selector +
                                    nb::str(" does not fit the expected format 'namespace.model'"));

                    nb::object parts = model_selector.attr("split")(".", 1);
                    nb::str namespace_name = nb::borrow<nb::str>(parts[0]);
                    nb::str model_name = nb::borrow<nb::str>(parts[1]);

                    nb::object model_module = getattr_or_none(own("applications"), namespace_name);
                    if (model_module.is_none())
                        value_error(nb::str("Cannot find namespace: ") + namespace_name +
                                    nb::str(" in tf.keras.applications"));

                    nb::object model_func = getattr_or_none(model_module, model_name);
                    if (model_func.is_none())
                        value_error(nb::str("Cannot find model name: ") + model_name +
                                    nb::str(" in module tf.keras.applications.") + namespace_name);

                    nb::object model = model_func("weights"_a = "imagenet", "include_top"_a = true,
                                                  "classifier_activation"_a = nb::none());
                    nb::list preprocessing;
                    preprocessing.append(model_module.attr("preprocess_input"));
                    nb::object class_list = own("label_sets").attr("imagenet");
                    return nb::make_tuple(preprocessing, model, class_list);
                }));
}
