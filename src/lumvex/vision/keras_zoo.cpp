// lumvex.vision.keras_zoo: pretrained Keras applications by "namespace.model" selector,
// with the namespace's input preprocessing and the ImageNet labels.
//
// Module-level names are read when the loader runs, as a Python module's globals would be.
#include "native.hpp"

namespace lumvex::vision::keras_zoo {

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

// Splits a selector at its first dot, resolves the two halves by attribute lookup under
// `applications`, calls the function found there and returns a tuple of preprocessing steps, model
// and labels. A bad selector stops at the first check it fails, before a model is built. The
// loader keeps no state of its own: `own` reads the regular expression module, the pattern,
// `applications` and the label tables from the module at each call. define_module must therefore
// have bound those names before the first call, and rebinding one changes later calls.
const ModuleAttrs own{"lumvex.vision.keras_zoo"};

// Calls the Python ValueError type to make the instance, then raises it. The noreturn mark lets
// the checks below carry on without a return after each failure.
[[noreturn]] void value_error(nb::handle message) { raise_instance(nb::handle(PyExc_ValueError)(message)); }

struct GetKerasModelArgs {
    nb::object model_selector;
};

nb::object get_keras_model(GetKerasModelArgs &a) {
    // Has to come before the borrow below, because nb::borrow does not check the type it is given.
    check_str(a.model_selector, "model_selector");
    nb::str model_selector = nb::borrow<nb::str>(a.model_selector);

    // The pattern asks for one dot somewhere and nothing more: "resnet50" fails, while "a.b.c" and
    // even "." pass. That dot guarantees the two parts which unpack expects below.
    if (!truthy(own("re").attr("match")(own("model_selector_pattern"), model_selector)))
        value_error(nb::str("Model name: ") + model_selector +
                    nb::str(" does not fit the expected format 'namespace.model'"));

    // `namespace_name, model_name = model_selector.split(".", 1)`
    std::vector<nb::object> parts = unpack(model_selector.attr("split")(".", 1), 2);
    // These are references into `parts`, which must stay alive as long as they are used. For
    // "a.b.c" they are "a" and "b.c", and "b.c" is looked up as one attribute name, not followed
    // as a path.
    nb::object &namespace_name = parts[0], &model_name = parts[1];

    nb::object model_module = getattr_or_none(own("applications"), namespace_name);
    if (model_module.is_none())
        value_error(nb::str("Cannot find namespace: ") + namespace_name + nb::str(" in tf.keras.applications"));

    nb::object model_func = getattr_or_none(model_module, model_name);
    if (model_func.is_none())
        value_error(nb::str("Cannot find model name: ") + model_name + nb::str(" in module tf.keras.applications.") +
                    namespace_name);

    nb::object model =
        model_func("weights"_a = "imagenet", "include_top"_a = true, "classifier_activation"_a = nb::none());
    // A list with one step, to match the List[Preprocessing] annotation. The step comes from the
    // same namespace as the model because Keras families scale their input differently.
    nb::list preprocessing;
    preprocessing.append(model_module.attr("preprocess_input"));
    // This is the label module's own list, not a copy, so a caller that edits it changes the
    // labels for later callers too.
    nb::object class_list = own("label_sets").attr("imagenet");
    return nb::make_tuple(preprocessing, model, class_list);
}

const char *const kGetKerasModelDoc =
    "Loads a pretrained Keras application by name, with its input preprocessing and class labels.\n"
    "\n"
    "The selector names a module of tf.keras.applications and a model function in it, for example\n"
    "\"resnet50.ResNet50\" or \"mobilenet_v2.MobileNetV2\". The model is made with its ImageNet weights\n"
    "(which Keras downloads on first use), its classification top and no final activation, so that it\n"
    "returns logits.\n"
    "\n"
    "Args:\n"
    "    model_selector (str): \"namespace.model\": everything before the first \".\" names the module of\n"
    "        tf.keras.applications, the rest the model function in it.\n"
    "\n"
    "Returns:\n"
    "    tuple: A list holding the module's preprocess_input, the Keras model, and the ImageNet class\n"
    "    labels (label_sets.imagenet), one per output.\n"
    "\n"
    "Raises:\n"
    "    ValueError: when the selector has no \".\", or names a module or a model function that\n"
    "        tf.keras.applications does not have.\n"
    "    TypeError: when model_selector is not a str.\n";

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Pretrained Keras applications by \"namespace.model\" name, with their preprocessing and the\n"
        "ImageNet labels.";
    Module mod(m, own.name());

    m.attr("re") = import("re");
    // Must run before the lines below, which read TypeVar and Callable back from the module.
    bind_from(m, "typing", {"Callable", "List", "Tuple", "TypeVar"});
    m.attr("label_sets") = import("lumvex.vision.label_sets");
    bind_from(m, "tensorflow.keras", {"applications", "Model"});

    m.attr("model_selector_pattern") = nb::str("^.*\\..*$");
    nb::object T = m.attr("TypeVar")("T");
    // TypeVar takes its module from the calling Python frame, which here is the import machinery.
    T.attr("__module__") = own.name();
    m.attr("T") = T;
    nb::list argument_types;
    argument_types.append(T);
    // Equals `Callable[[T], T]` in Python, where a subscript with a comma arrives as one tuple.
    m.attr("Preprocessing") = getitem(m.attr("Callable"), nb::make_tuple(argument_types, T));

    // The annotations are texts, as written in the signature.
    define(mod, {
                    def("get_keras_model", kGetKerasModelDoc,
                        {{"model_selector", &GetKerasModelArgs::model_selector, {}, nb::str("str")}}, get_keras_model,
                        nb::str("Tuple[List[Preprocessing], Model, List[str]]")),
                });
}

}  // namespace lumvex::vision::keras_zoo

NB_MODULE(keras_zoo, m) { lumvex::vision::keras_zoo::define_module(m); }
