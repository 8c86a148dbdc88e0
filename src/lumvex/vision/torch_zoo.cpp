// lumvex.vision.torch_zoo: pretrained PyTorch models by name (torchvision, transformers,
// timm), each with the preprocessing it expects and the labels of its outputs.
//
// Module-level names are read when a loader runs, as a Python module's globals
// would be, so callers (and tests) can replace a builder, a loader or `log`.
#include "native.hpp"

#include <string>

namespace lumvex::vision::torch_zoo {

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

// Every own("...") below needs an attribute that define_module has set on the module: the
// libraries' names, `label_sets`, `log`, the two wrapper classes and the timm loader. A binding
// removed there is noticed only when a loader asks for it.
const ModuleAttrs own{"lumvex.vision.torch_zoo"};

const char *kSegmentationWrapperDoc =
    "Wraps a torchvision segmentation model so that calling it returns the tensor under \"out\" of its output.";
const char *kHfWrapperDoc = "Wraps a transformers model so that calling it returns the \"logits\" entry of its output.";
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

// Whether reading `obj.name` works. A configuration attribute that cannot be
// read (whatever it raises) counts as absent; interrupts still go through.
bool readable(nb::handle obj, const char *name) {
    // The value read is thrown away, so a caller that goes on to use the attribute reads it a
    // second time.
    try {
        nb::getattr(obj, name);
        return true;
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so
        // they fail this match and travel on.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// ---- the output wrappers: a module whose output is one entry of the wrapped model's ----

// What a wrapper's methods hold: the base class whose __init__ runs first, and
// the key of the wanted output entry.
struct WrapperState {
    // One state serves both methods: wrapper_init reads `base`, wrapper_forward reads `key`.
    nb::object base, key;
};

struct InitArgs {
    nb::object self, model;
};

struct ForwardArgs {
    nb::object self, x;
};

// The wrapped model is only ever used for inference.
nb::object wrapper_init(WrapperState &s, InitArgs &a) {
    // Must come first: nn.Module refuses to take a submodule as an attribute before its own
    // __init__ has set up its tables.
    init_base(s.base, a.self);
    // eval() switches the model and its submodules to inference mode and returns the model itself.
    // Assigning it registers it as the submodule "model", so moving the wrapper to a device moves
    // it too, and its parameter names start with "model.". The wrapper's own training flag is not
    // touched here; the loaders call eval() on the wrapper for that.
    nb::setattr(a.self, "model", a.model.attr("eval")());
    return nb::none();
}

// Calls the model object, not its forward, so hooks registered on the wrapped model still run. An
// output without the key raises whatever its own lookup raises.
nb::object wrapper_forward(WrapperState &s, ForwardArgs &a) { return getitem(a.self.attr("model")(a.x), s.key); }

// A subclass of nn.Module whose forward returns `model(x)[key]`.
nb::object wrapper_class(const char *name, const char *doc, const char *key, bool init_returns_none) {
    nb::object nn_module = attr("torch.nn", "Module");
    WrapperState state{nn_module, nb::str(key)};
    Function init = Function("__init__")
                        .no_doc()
                        .body(wrapper_init, {{"self", &InitArgs::self}, {"model", &InitArgs::model}}, state);
    // Concerns only what the signature declares; wrapper_init returns None in both cases.
    if (init_returns_none) init.returns(nb::none());
    Function forward = Function("forward")
                           .doc(std::string("Runs the wrapped model on x and returns the entry \"") + key +
                                "\" of its output.\n"
                                "\n"
                                "Args:\n"
                                "    x (torch.Tensor): The input batch the wrapped model takes.\n"
                                "\n"
                                "Returns:\n"
                                "    torch.Tensor: model(x)[\"" +
                                key + "\"].\n")
                           .body(wrapper_forward, {{"self", &ForwardArgs::self}, {"x", &ForwardArgs::x}}, state);
    return Class(name, own.name()).base(nn_module).doc(doc).method(init).method(forward).build();
}

// ---- loaders ----

// The torchvision ImageNet normalisation constants.
nb::object imagenet_normalize() {
    // Normalize works per channel as (x - mean) / std and does no scaling from 0..255, so images
    // are expected in [0, 1]. In the first channel 0 becomes about -2.12 and 1 about 2.25.
    return own("transforms")
        .attr("Normalize")("mean"_a = nb::make_tuple(0.485, 0.456, 0.406),
                           "std"_a = nb::make_tuple(0.229, 0.224, 0.225));
}

struct TorchvisionArgs {
    nb::object model_name, segmentation;
};

// Looks the builder up, builds the model, wraps it if it segments and returns it with its
// preprocessing and labels. The name is checked before anything is built, so an unknown one fails
// without loading weights.
nb::object get_torchvision_model(TorchvisionArgs &a) {
    nb::handle model_name = a.model_name;
    check_str(model_name, "model_name");
    bool segmentation = truthy(a.segmentation);
    nb::object models = own("models");
    nb::object model_module = segmentation ? nb::object(models.attr("segmentation")) : models;
    // The table follows the `segmentation` flag alone. It is handed out as the shared object, so a
    // caller who changes the list changes it for everyone.
    nb::object class_list = own("label_sets").attr(segmentation ? "pascal_voc" : "imagenet");

    // A missing attribute comes back as None, which lets the check below raise a ValueError naming
    // the model and the module instead of an AttributeError.
    nb::object model_func = getattr_or_none(model_module, model_name);
    if (model_func.is_none())
        raise_instance(nb::handle(PyExc_ValueError)(
            nb::str("Cannot find model name: {} in module {}").attr("format")(model_name, model_module)));

    // torchvision resolves the text "DEFAULT" to the builder's own default weights, fetching them
    // if they are not in the local cache.
    nb::object model = model_func("weights"_a = "DEFAULT");
    // Wrapping comes before the final eval(), so that the wrapper's own training flag is cleared
    // along with the model's.
    if (segmentation) model = own("TorchvisionSegmentationWrapper")(model);
    nb::list preprocessing;
    preprocessing.append(imagenet_normalize());
    return nb::make_tuple(preprocessing, model.attr("eval")(), class_list);
}

struct TimmArgs {
    nb::object model_id;
};

// Also the fallback of get_huggingface_model, which passes this result on unchanged; callers of
// either must be ready for None as preprocessing and as class list.
nb::object get_huggingface_timm_model(TimmArgs &a) {
    nb::handle model_id = a.model_id;
    check_str(model_id, "model_id");
    try {
        // The "hf_hub:" prefix makes timm take the architecture and weights from the hub:
        // "owner/name" becomes "hf_hub:owner/name".
        nb::object model =
            own("timm").attr("create_model")(nb::str("hf_hub:") + nb::str(model_id), "pretrained"_a = true);
        own("log")("No class list found - please provide your own class list.");
        own("log")("No preprocessing found - please provide your own preprocessing if applicable.");
        return nb::make_tuple(nb::none(), model.attr("eval")(), nb::none());
    } catch (nb::python_error &e) {
        // OSError covers failed downloads and hub errors as well as missing files; all of them
        // become the ValueError below. Other exceptions keep their type.
        if (!e.matches(PyExc_OSError)) throw;
        // The hub's error stays attached as the context, not as the cause.
        raise_in_context(nb::handle(PyExc_ValueError)(nb::str("Unable to find model ") + nb::str(model_id) +
                                                      nb::str(" on HuggingFace")),
                         e);
    }
}

// Labels by output index, 0 .. len(id2label) - 1; None (with a message) when
// the configuration has none.
nb::object class_list_of(nb::handle config) {
    if (!readable(config, "id2label")) {
        own("log")("No class list found - please provide your own class list.");
        return nb::none();
    }
    nb::object id2label = config.attr("id2label");
    Py_ssize_t n = length(id2label);
    nb::list labels;
    // Looks up the integers 0 to n - 1 as keys, so the keys must have no gaps: {0: "a", 2: "b"}
    // has length 2 and fails at key 1. An empty table gives an empty list, not None.
    for (Py_ssize_t i = 0; i < n; ++i) labels.append(getitem(id2label, i));
    return std::move(labels);
}

// BGR <-> RGB for a channels-second batch: x[:, [2, 1, 0], :, :].
struct FlipArgs {
    nb::object x;
};

nb::object flip_channels(FlipArgs &a) {
    nb::object all = full_slice();
    nb::list order;
    for (int channel : {2, 1, 0}) order.append(channel);
    // Needs a batch of exactly four axes with at least three channels; channels beyond the third
    // are dropped. Indexing with a list makes PyTorch return a copy, so the caller's batch stays
    // as it was.
    return getitem(a.x, nb::make_tuple(all, order, all, all));
}

// What the image processor asks for: a square resize to the configuration's
// image size, its normalisation, a channel flip.
nb::object preprocessing_of(nb::handle model, nb::handle model_id) {
    // Builds the list in the order in which it is to be applied: resize, normalise, flip. The flip
    // comes last, so the mean and standard deviation apply to the channel order before it.
    nb::object processor = own("AutoImageProcessor").attr("from_pretrained")(model_id);
    // vars() gives the processor's instance attributes as a dict, so get() returns None for an
    // option the processor lacks, and that step is skipped.
    nb::object ops = import("builtins").attr("vars")(processor);
    nb::object transforms = own("transforms");
    nb::list preprocessing;
    if (readable(model.attr("config"), "image_size")) {
        // The size is given as a pair because Resize with a single number only fits the shorter
        // side: with 224, a 448 x 672 image would become 224 x 336, while [224, 224] makes it
        // square.
        nb::list size;
        size.append(model.attr("config").attr("image_size"));
        size.append(model.attr("config").attr("image_size"));
        preprocessing.append(transforms.attr("Resize")(size, "antialias"_a = true));
    }
    if (truthy(ops.attr("get")("do_normalize"))) {
        // Read by key and not with get(): once do_normalize is on, a missing mean or deviation
        // raises KeyError.
        nb::object mean = getitem(ops, nb::str("image_mean"));
        nb::object std = getitem(ops, nb::str("image_std"));
        preprocessing.append(transforms.attr("Normalize")("mean"_a = mean, "std"_a = std));
    }
    // Two spellings of the same option; with both set, the flip is still added only once, as two
    // flips would cancel out.
    if (truthy(ops.attr("get")("do_flip_channels")) || truthy(ops.attr("get")("do_flip_channel_order"))) {
        Function flip =
            local_function(own.name(), "get_huggingface_model", "<lambda>").body(flip_channels, {{"x", &FlipArgs::x}});
        preprocessing.append(transforms.attr("Lambda")(flip.build()));
    }
    return std::move(preprocessing);
}

struct HuggingfaceArgs {
    nb::object model_id, segmentation;
};

// Tries transformers first and hands over to the timm loader when that fails. On success the
// labels and preprocessing come from the model's configuration and image processor, and the
// wrapper is what the caller gets.
nb::object get_huggingface_model(HuggingfaceArgs &a) {
    nb::handle model_id = a.model_id;
    check_str(model_id, "model_id");
    own("log")(nb::str("Checking huggingface for {}").attr("format")(model_id));

    nb::object model;
    try {
        const char *auto_class =
            truthy(a.segmentation) ? "AutoModelForSemanticSegmentation" : "AutoModelForImageClassification";
        model = own(auto_class).attr("from_pretrained")(model_id);
    } catch (nb::python_error &e) {
        // Only these two types lead to the timm fallback; anything else, such as an error inside a
        // library, reaches the caller as it is.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        // Not a transformers model: try timm, with transformers' refusal as the context of
        // whatever the fallback raises.
        return while_handling(e, [&] { return own("get_huggingface_timm_model")(model_id); });
    }

    nb::object class_list = class_list_of(model.attr("config"));
    nb::object wrapped_model = own("TorchHfModelWrapper")(model);
    // Takes the bare model, not the wrapper: `config` belongs to the transformers model and the
    // wrapper does not pass it through.
    nb::object preprocessing = preprocessing_of(model, model_id);
    nb::setattr(wrapped_model, "training", nb::bool_(false));
    return nb::make_tuple(preprocessing, wrapped_model.attr("eval")(), class_list);
}

}  // namespace

// The order matters: the libraries are bound first, because the annotations further down read
// `nn`, `transforms` and the typing names back from the module. timm and transformers are imported
// here, so importing this module fails if either is not installed.
void define_module(nb::module_ &m) {
    m.doc() =
        "Pretrained PyTorch models by name, with their preprocessing and class labels.\n"
        "\n"
        "get_torchvision_model, get_huggingface_timm_model and get_huggingface_model load from torchvision,\n"
        "timm and transformers, each returning (preprocessing, model, class list); the wrappers\n"
        "TorchvisionSegmentationWrapper and TorchHfModelWrapper make a model return one entry of its output.";
    Module mod(m, own.name());

    m.attr("label_sets") = import("lumvex.vision.label_sets");
    bind_from(m, "torchvision", {"transforms", "models"});
    bind_from(m, "torch", {"nn"});
    bind_from(m, "typing", {"Optional", "Tuple", "List", "Union"});
    m.attr("timm") = import("timm");
    bind_from(m, "transformers",
              {"AutoModelForImageClassification", "AutoModelForSemanticSegmentation", "AutoImageProcessor"});
    bind_from(m, "lumvex.common_utils.console", {"log"});

    mod.add("TorchvisionSegmentationWrapper",
            wrapper_class("TorchvisionSegmentationWrapper", kSegmentationWrapperDoc, "out", true));
    mod.add("TorchHfModelWrapper", wrapper_class("TorchHfModelWrapper", kHfWrapperDoc, "logits", false));

    // The annotations, as the loaders' signatures show them.
    nb::object str_type = nb::borrow((PyObject *)&PyUnicode_Type), bool_type = nb::borrow((PyObject *)&PyBool_Type);
    nb::object nn_module = m.attr("nn").attr("Module"), lambda_type = m.attr("transforms").attr("Lambda");
    nb::object Optional = m.attr("Optional"), Tuple = m.attr("Tuple"), List = m.attr("List"), Union = m.attr("Union");
    nb::object str_list = getitem(List, str_type);
    nb::object torchvision_result = getitem(Tuple, nb::make_tuple(getitem(List, nn_module), nn_module, str_list));
    nb::object step = getitem(Union, nb::make_tuple(nn_module, lambda_type));
    // The first and last entries are Optional because the timm fallback returns None for both.
    nb::object huggingface_result =
        getitem(Tuple, nb::make_tuple(getitem(Optional, getitem(List, step)), nn_module, getitem(Optional, str_list)));

    using H = HuggingfaceArgs;
    using T = TorchvisionArgs;
    // The two loaders differ in `segmentation`: it defaults to False for torchvision, while the
    // Hugging Face loader lists it without a default.
    define(mod, {
                    def("get_torchvision_model", kTorchvisionDoc,
                        {{"model_name", &T::model_name, {}, str_type},
                         {"segmentation", &T::segmentation, nb::bool_(false), bool_type}},
                        get_torchvision_model, torchvision_result),
                    def("get_huggingface_timm_model", kTimmDoc, {{"model_id", &TimmArgs::model_id, {}, str_type}},
                        get_huggingface_timm_model),
                    def("get_huggingface_model", kHuggingfaceDoc,
                        {{"model_id", &H::model_id, {}, str_type}, {"segmentation", &H::segmentation, {}, bool_type}},
                        get_huggingface_model, huggingface_result),
                });
}

}  // namespace lumvex::vision::torch_zoo

// The name given here becomes the extension's init function, so it must match the file name Python
// imports.
NB_MODULE(torch_zoo, m) { lumvex::vision::torch_zoo::define_module(m); }
