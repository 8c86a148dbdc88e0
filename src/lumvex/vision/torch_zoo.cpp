// lumvex.vision.torch_zoo: pretrained PyTorch models by name (torchvision, transformers,
// timm), each with the preprocessing it expects and the labels of its outputs.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "lumvex.vision.torch_zoo";

// Module-level names are read when a loader runs, as a Python module's globals
// would be, so callers (and tests) can replace a builder, a loader or `log`.
nb::object own(const char *name) { return attr(kModule, name); }

// generic[args], for the annotations (Tuple[...], List[...]).
nb::object sub(nb::handle generic, nb::handle args) { return generic[args]; }

// Whether reading `obj.name` works. A configuration attribute that cannot be
// read (whatever it raises) counts as absent; interrupts still go through.
bool readable(nb::handle obj, const char *name) {
    try {
        nb::getattr(obj, name);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The torchvision ImageNet normalisation constants.
nb::object imagenet_normalize() {
    return own("transforms").attr("Normalize")("mean"_a = nb::make_tuple(0.485, 0.456, 0.406),
                                               "std"_a = nb::make_tuple(0.229, 0.224, 0.225));
}

// BGR <-> RGB for a channels-second batch: x[:, [2, 1, 0], :, :].
nb::object flip_channels_function() {
    return Function("<lambda>")
        .qualname(locals_qualname("get_huggingface_model", "<lambda>"))
        .module(kModule)
        .no_doc()
        .param("x")
        .body([](Call &c) -> nb::object {
            nb::object all = full_slice();
            nb::list order;
            order.append(2);
            order.append(1);
            order.append(0);
            return c.at(0)[nb::make_tuple(all, order, all, all)];
        })
        .build();
}

const char *kSegmentationWrapperDoc =
    "Wraps a torchvision segmentation model so that calling it returns the tensor under \"out\" of its output.";
const char *kHfWrapperDoc =
    "Wraps a transformers model so that calling it returns the \"logits\" entry of its output.";
const char *kTorchvisionDoc =
    "Loads a pretrained torchvision model by builder name.\n"
    "\n"
    "Returns (preprocessing, model, class list): the ImageNet normalisation as a one-element list, the model\n"
    "built with its default weights in inference mode (wrapped in TorchvisionSegmentationWrapper when\n"
    "`segmentation` is true) and the label table label_sets.pascal_voc or label_sets.imagenet itself.";
const char *kTimmDoc =
    "Loads a pretrained timm model from the Hugging Face hub by identifier.\n"
    "\n"
    "Returns (None, model in inference mode, None); raises ValueError when the hub has no such model.";
const char *kHuggingfaceDoc =
    "Loads a pretrained transformers image classifier (or, with `segmentation`, a semantic segmenter) by\n"
    "identifier, falling back to timm when transformers cannot load it.\n"
    "\n"
    "Returns (preprocessing, model, class list): the resize, normalisation and channel flip its image\n"
    "processor asks for, the model wrapped in TorchHfModelWrapper in inference mode, and its labels by output\n"
    "index (None when the configuration has none).";

}  // namespace

NB_MODULE(torch_zoo, m) {
    Module mod(m, kModule);

    m.attr("label_sets") = import("lumvex.vision.label_sets");
    bind_from(m, "torchvision", {"transforms", "models"});
    bind_from(m, "torch", {"nn"});
    bind_from(m, "typing", {"Optional", "Tuple", "List", "Union"});
    m.attr("timm") = import("timm");
    bind_from(m, "transformers",
              {"AutoModelForImageClassification", "AutoModelForSemanticSegmentation", "AutoImageProcessor"});
    bind_from(m, "lumvex.common_utils.console", {"log"});

    nb::object nn_module = m.attr("nn").attr("Module");
    nb::object Optional = m.attr("Optional"), Tuple = m.attr("Tuple"), List = m.attr("List"),
               Union = m.attr("Union");
    nb::object str_type = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object bool_type = nb::borrow((PyObject *)&PyBool_Type);
    nb::object lambda_type = m.attr("transforms").attr("Lambda");

    mod.add("TorchvisionSegmentationWrapper", mod.cls("TorchvisionSegmentationWrapper")
                .base(nn_module)
                .doc(kSegmentationWrapperDoc)
                .method(Function("__init__")
                            .no_doc()
                            .param("self")
                            .param("model")
                            .returns(nb::none())
                            .capture("base", nn_module)
                            .body([](Call &c) -> nb::object {
                                init_base(c.captured("base"), c.at(0));
                                // The wrapped model is only ever used for inference.
                                nb::setattr(c.at(0), "model", c.at(1).attr("eval")());
                                return nb::none();
                            }))
                .method(Function("forward").no_doc().param("self").param("x").body([](Call &c) -> nb::object {
                    return c.at(0).attr("model")(c.at(1))["out"];
                }))
                .build());

    mod.add("TorchHfModelWrapper", mod.cls("TorchHfModelWrapper")
                .base(nn_module)
                .doc(kHfWrapperDoc)
                .method(Function("__init__")
                            .no_doc()
                            .param("self")
                            .param("model")
                            .capture("base", nn_module)
                            .body([](Call &c) -> nb::object {
                                init_base(c.captured("base"), c.at(0));
                                nb::setattr(c.at(0), "model", c.at(1).attr("eval")());
                                return nb::none();
                            }))
                .method(Function("forward").no_doc().param("self").param("x").body([](Call &c) -> nb::object {
                    return c.at(0).attr("model")(c.at(1))["logits"];
                }))
                .build());

    mod.def(mod.function("get_torchvision_model")
                .doc(kTorchvisionDoc)
                .param("model_name", str_type)
                .param_default("segmentation", nb::bool_(false), bool_type)
                .returns(sub(Tuple, nb::make_tuple(sub(List, nn_module), nn_module, sub(List, str_type))))
                .body([](Call &c) -> nb::object {
                    check_str(c.at(0), "model_name");
                    bool segmentation = truthy(c.at(1));
                    nb::object models = own("models");
                    nb::object model_module = segmentation ? nb::object(models.attr("segmentation")) : models;
                    nb::object class_list =
                        own("label_sets").attr(segmentation ? "pascal_voc" : "imagenet");

                    nb::object model_func = getattr_or_none(model_module, c.at(0));
                    if (model_func.is_none())
                        raise_instance(nb::handle(PyExc_ValueError)(
                            nb::str("Cannot find model name: {} in module {}").attr("format")(c.at(0), model_module)));

                    nb::object model = model_func("weights"_a = "DEFAULT");
                    if (segmentation) model = own("TorchvisionSegmentationWrapper")(model);
                    nb::list preprocessing;
                    preprocessing.append(imagenet_normalize());
                    return nb::make_tuple(preprocessing, model.attr("eval")(), class_list);
                }));

    mod.def(mod.function("get_huggingface_timm_model")
                .doc(kTimmDoc)
                .param("model_id", str_type)
                .body([](Call &c) -> nb::object {
                    check_str(c.at(0), "model_id");
                    nb::handle model_id = c.at(0);
                    try {
                        nb::object model = own("timm").attr("create_model")(nb::str("hf_hub:") + nb::str(model_id),
                                                                            "pretrained"_a = true);
                        own("log")("No class list found - please provide your own class list.");
                        own("log")("No preprocessing found - please provide your own preprocessing if applicable.");
                        return nb::make_tuple(nb::none(), model.attr("eval")(), nb::none());
                    } catch (nb::python_error &e) {
                        if (!e.matches(PyExc_OSError)) throw;
                        // The hub's error stays attached as the context, not as the cause.
                        raise_in_context(nb::handle(PyExc_ValueError)(nb::str("Unable to find model ") +
                                                                      nb::str(model_id) + nb::str(" on HuggingFace")),
                                         e);
                    }
                }));

    mod.def(
        mod.function("get_huggingface_model")
            .doc(kHuggingfaceDoc)
            .param("model_id", str_type)
            .param("segmentation", bool_type)
            .returns(sub(Tuple,
                         nb::make_tuple(sub(Optional, sub(List, sub(Union, nb::make_tuple(nn_module, lambda_type)))),
                                        nn_module, sub(Optional, sub(List, str_type)))))
            .body([](Call &c) -> nb::object {
                check_str(c.at(0), "model_id");
                nb::handle model_id = c.at(0);
                own("log")(nb::str("Checking huggingface for {}").attr("format")(model_id));

                nb::object model;
                try {
                    if (truthy(c.at(1)))
                        model = own("AutoModelForSemanticSegmentation").attr("from_pretrained")(model_id);
                    else
                        model = own("AutoModelForImageClassification").attr("from_pretrained")(model_id);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
                    // Not a transformers model: try timm, with transformers' refusal as the context of
                    // whatever the fallback raises.
                    return while_handling(e, [&] { return own("get_huggingface_timm_model")(model_id); });
                }

                nb::object class_list = nb::none();
                nb::object config = model.attr("config");
                if (readable(config, "id2label")) {
                    nb::object id2label = config.attr("id2label");
                    size_t n = nb::len(id2label);
                    nb::list labels;
                    for (size_t i = 0; i < n; ++i) labels.append(id2label[nb::int_(i)]);
                    class_list = labels;
                } else {
                    own("log")("No class list found - please provide your own class list.");
                }

                nb::object wrapped_model = own("TorchHfModelWrapper")(model);
                nb::object processor = own("AutoImageProcessor").attr("from_pretrained")(model_id);
                nb::object ops = import("builtins").attr("vars")(processor);

                nb::object transforms = own("transforms");
                nb::list preprocessing;
                if (readable(model.attr("config"), "image_size")) {
                    nb::list size;
                    size.append(model.attr("config").attr("image_size"));
                    size.append(model.attr("config").attr("image_size"));
                    preprocessing.append(transforms.attr("Resize")(size, "antialias"_a = true));
                }
                if (truthy(ops.attr("get")("do_normalize"))) {
                    nb::object mean = ops["image_mean"];
                    nb::object std = ops["image_std"];
                    preprocessing.append(transforms.attr("Normalize")("mean"_a = mean, "std"_a = std));
                }
                if (truthy(ops.attr("get")("do_flip_channels")) || truthy(ops.attr("get")("do_flip_channel_order")))
                    preprocessing.append(transforms.attr("Lambda")(flip_channels_function()));

                nb::setattr(wrapped_model, "training", nb::bool_(false));
                return nb::make_tuple(preprocessing, wrapped_model.attr("eval")(), class_list);
            }));
}
