// lumvex.vision.keras_augment: the TensorFlow image transforms. Gaussian blur,
// normalisations, sigmoids, augmentation closures, alpha compositing, rank
// equalisation, the centre mask and the level-named transform lists, on
// channels-last batches.
//
// The module binds tensorflow as `tf` and numpy as `np` and nothing of the
// package; loading it makes the module-level graph functions and draws nothing.
//
// Module globals (tf, np, sibling functions) are looked up at call time, as a
// Python module's globals would be, so callers can replace them. The module's
// functions live in the sources beside this one, a group each; this file binds
// the module's names and registers them.
#include "../shared/texts.hpp"
#include "keras_augment.hpp"

namespace lumvex::vision::keras_augment {

using namespace lumvex::vision::texts;

namespace {

// The names that are graph functions: the module attribute is tf.function of
// the native function, made once at load. The factories' closures are graph
// functions too (made per factory call), but for compose's, which stays a plain
// function holding the caller's list; the other names are plain functions.
const char *const kGraphFunctions[] = {"gaussian_kernel", "blur",           "sigmoid",
                                       "normalise",       "normalise_each", "p_sigmoid"};

const char *kGaussianKernelDoc =
    "A normalised (kernel_size, kernel_size) float32 Gaussian table with standard deviation sigma.\n"
    "\n"
    "The offsets run from floor(-kernel_size / 2) + 1 to floor(kernel_size / 2): an even size is kept\n"
    "and reaches one further on the positive side.";
const char *kBlurDoc =
    "Gaussian blur of every channel of the channels-last batch x with gaussian_kernel(ks, sigma),\n"
    "zero-padded at the border; the result has the shape and dtype of x.";
const char *kRandomCropDoc =
    "Transform cutting one random window (a fraction in [scale_min, scale_max) of each side) from the\n"
    "whole batch, resized to height x width.";
const char *kRollDoc =
    "Transform rolling the batch cyclically by up to translate * height rows and translate * width\n"
    "columns either way, drawn anew on every call.";
const char *kRandomTransformDoc =
    "Transform applying a random rotation, zoom and translation (Keras preprocessing layers, factors\n"
    "rotation, scale and translate) to the whole batch. Pixels left empty (channel mean exactly 0) are\n"
    "filled from a shuffled copy of the input unless the input sums to 0. height, width and\n"
    "channel_dim have no effect.";
const std::string kAddAlphaDoc = add_alpha_doc("clipped");
const char *kComposeDoc = "Transform applying the given transforms in order (None: the identity).";
const char *kNormaliseDoc = "x min-max scaled to [0, 1] over all its elements; a constant tensor gives zeros.";
const char *kNormaliseEachDoc = "Each item of x (along axis 0) min-max scaled to [0, 1] on its own.";
const char *kPSigmoidDoc = "The logistic of x with slope factor c: 1 / (1 + exp(-c x)).";
const char *kImgNormaliseDoc = "Transform normalising each channel k to (x - mean[k]) / std[k].";
const char *kEnhanceDoc =
    "Transform spreading an image batch over [0, 1] for display: equalise * rank equalisation +\n"
    "(1 - equalise) * per-image min-max normalisation, without gradient.\n"
    "\n"
    "When the batch has an alpha channel, omit_alpha leaves it alone, and otherwise alpha_only\n"
    "changes only it; the parts are joined again along the axis channel. equalise 0 returns the\n"
    "input itself.";

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Image transforms on TensorFlow batches (batch, height, width, channels).\n"
        "\n"
        "The twin of lumvex.vision.transforms, with a Gaussian-kernel blur and Keras preprocessing layers:\n"
        "augmentation closures, compositing over a random background, normalisations, sigmoids, the centre\n"
        "mask, rank equalisation and the level-named transform lists of get_transforms.";
    Module mod(m, own.name());

    // Names bound at load, in the order the module offers them.
    m.attr("tf") = import("tensorflow");
    m.attr("np") = import("numpy");

    using transform_base::floats;
    nb::object no = nb::bool_(false), yes = nb::bool_(true);

    using A = AddAlphaArgs;
    using B = BlurArgs;
    using C = RandomCropArgs;
    using E = EnhanceArgs;
    using G = GetTransformsArgs;
    using K = GaussianKernelArgs;
    using N = ImgNormaliseArgs;
    using R = RollArgs;
    using S = PSigmoidArgs;
    using T = RandomTransformArgs;
    define(
        mod,
        {
            def("gaussian_kernel", kGaussianKernelDoc, {{"kernel_size", &K::kernel_size}, {"sigma", &K::sigma}},
                gaussian_kernel),
            def("blur", kBlurDoc, {{"x", &B::x}, {"ks", &B::ks, nb::int_(3)}, {"sigma", &B::sigma, nb::float_(1.0)}},
                blur),
            def("get_transforms", kGetTransformsDoc,
                {{"transf", &G::transf},
                 {"height", &G::height},
                 {"width", &G::width},
                 {"channel_slice", &G::channel_slice},
                 {"alpha_slice", &G::alpha_slice},
                 {"alpha", &G::alpha, no}},
                get_transforms),
            def("random_crop", kRandomCropDoc,
                {{"height", &C::height},
                 {"width", &C::width},
                 {"scale_min", &C::scale_min, nb::float_(0.6)},
                 {"scale_max", &C::scale_max, nb::float_(0.8)}},
                random_crop),
            def("roll", kRollDoc,
                {{"height", &R::height}, {"width", &R::width}, {"translate", &R::translate, nb::float_(0.2)}}, roll),
            def("random_transform", kRandomTransformDoc,
                {{"height"},
                 {"width"},
                 {"rotation", &T::rotation, nb::int_(0)},
                 {"translate", &T::translate, nb::int_(0)},
                 {"scale", &T::scale, nb::int_(0)},
                 {"channel_dim", nullptr, nb::int_(3)}},
                random_transform),
            def("sigmoid", kSigmoidDoc, {{"x", &ImageArgs::x}}, sigmoid),
            def("add_alpha", kAddAlphaDoc.c_str(),
                {{"channel_slice", &A::channel_slice}, {"alpha_slice", &A::alpha_slice}, {"sigmoid", &A::sigmoid, no}},
                add_alpha),
            def("get_mask", kGetMaskDoc, {{"height", &MaskArgs::height}, {"width", &MaskArgs::width}}, get_mask),
            def("compose", kComposeDoc, {{"transforms", &ComposeArgs::transforms}}, compose),
            def("normalise", kNormaliseDoc, {{"x", &ImageArgs::x}}, normalise),
            def("normalise_each", kNormaliseEachDoc, {{"x", &ImageArgs::x}}, normalise_each),
            def("p_sigmoid", kPSigmoidDoc, {{"x", &S::x}, {"c", &S::c, nb::int_(4)}}, p_sigmoid),
            def("img_normalise", kImgNormaliseDoc,
                {{"mean", &N::mean, floats({0.485, 0.456, 0.406})}, {"std", &N::std, floats({0.229, 0.224, 0.225})}},
                img_normalise),
            def("enhance", kEnhanceDoc,
                {{"channel_slice", &E::channel_slice},
                 {"alpha_slice", &E::alpha_slice},
                 {"channel", &E::channel},
                 {"equalise", &E::equalise, nb::float_(0.5)},
                 {"omit_alpha", &E::omit_alpha, yes},
                 {"alpha_only", &E::alpha_only, no}},
                enhance),
            def("equalise_channels", kEqualiseChannelsDoc, {{"image_batch", &EqualiseArgs::image_batch}},
                equalise_channels),
        });

    // The graph functions, of a class whose call gives their lock back when
    // it fails and that pickles them by name (shared/graph_functions.hpp); the
    // factories' closures get it too.
    nb::object function = m.attr("tf").attr("function");
    nb::object cls;
    for (const char *name : kGraphFunctions) {
        nb::object compiled = function(m.attr(name));
        if (!cls.is_valid()) {
            cls = mod.cls("GraphFunction")
                      .base(nb::getattr(compiled, "__class__"))
                      .doc("A TensorFlow graph function over one of the module's transforms.")
                      .method(graph_functions::call_method())
                      .method(graph_functions::reduce_method())
                      .build();
            graph_functions::keep_class(kGraphFunctionClass, cls);
        }
        nb::setattr(compiled, "__class__", cls);
        mod.add(name, compiled);
    }
}

}  // namespace lumvex::vision::keras_augment

NB_MODULE(keras_augment, m) { lumvex::vision::keras_augment::define_module(m); }
