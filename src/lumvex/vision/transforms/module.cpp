// lumvex.vision.transforms: the PyTorch image operations. Augmentation
// closures, alpha compositing, blur, normalisation, the centre mask, rank
// equalisation and the level-named transform lists.
//
// Two rules hold for everything here. No function writes into the tensor it is
// given: each returns a new one (the composed transform may hand back its input
// itself when it has nothing to apply). And every random draw comes from the
// process-wide torch or numpy generator, one draw per batch, in a fixed order,
// so that a seeded run replays draw for draw (the draws that set a move become
// plain numbers before torchvision sees them).
//
// Module globals (torch, np, F, the torchvision operators, sibling functions)
// are looked up at call time, as a Python module's globals would be, so callers
// can replace them. The module's functions live in the sources beside this one,
// a group each; this file binds the module's names and registers them.
#include "../shared/texts.hpp"
#include "transforms.hpp"

namespace lumvex::vision::transforms {

using namespace lumvex::vision::texts;

namespace {

const char *kBlurDoc =
    "Gaussian blur of the last two axes of x (an image batch or its gradient).\n"
    "\n"
    "An even kernel size ks is raised by one; sigma is the standard deviation on both axes.";
const char *kRandomCropDoc =
    "Transform cutting one random square crop (area fraction within scale) from the whole batch,\n"
    "resized to height x width.";
const char *kRollDoc =
    "Transform rolling the batch cyclically by up to translate * height rows and translate * width\n"
    "columns, either way (numpy's global generator).";
const char *kRandomTransformDoc =
    "Transform applying one random affine move to the whole batch: an integer angle in\n"
    "[-degrees, degrees), a non-negative shift of up to translate * (height, width) pixels and a scale\n"
    "within scale. Pixels left empty (channel mean exactly 0) are filled from a shuffled copy of the\n"
    "input unless the input sums to 0.";
const std::string kAddAlphaDoc = add_alpha_doc("clamped");
const char *kComposeDoc = "Transform applying the given transforms in order (none: the identity).";
const char *kNormaliseDoc = "x min-max scaled to [0, 1] over all its elements.";
const char *kNormaliseEachDoc = "Each item of x min-max scaled to [0, 1] on its own, stacked.";
const char *kPSigmoidDoc = "The logistic of x steepened by k and centred on x0: 1 / (1 + exp(-k (x - x0))).";
const char *kImgNormaliseDoc = "Transform normalising each channel c to (x - mean[c]) / std[c].";
const char *kEnhanceDoc =
    "Transform spreading an image batch over [0, 1] for display: equalise * rank equalisation +\n"
    "(1 - equalise) * per-image min-max normalisation.\n"
    "\n"
    "When the batch has an alpha channel, omit_alpha leaves it alone, and otherwise alpha_only\n"
    "changes only it. equalise 0 returns the input itself. channel is unused.";

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Image transforms on PyTorch batches (batch, channels, height, width).\n"
        "\n"
        "Augmentation closures (random affine, crop, roll), compositing over a random background, Gaussian\n"
        "blur, min-max and ImageNet normalisation, sigmoids, the centre mask, rank equalisation and the\n"
        "level-named transform lists of get_transforms. No function changes the tensor it is given, and\n"
        "every random draw comes from the process-wide torch or numpy generator, one draw per batch.";
    Module mod(m, own.name());

    // Names bound at load, in the order the module offers them.
    m.attr("torch") = import("torch");
    bind_from(m, "torchvision.transforms", {"Normalize", "GaussianBlur", "RandomResizedCrop"});
    bind_from(m, "torchvision.transforms.functional", {"affine", "InterpolationMode"});
    m.attr("F") = import("torch.nn.functional");
    m.attr("np") = import("numpy");

    using transform_base::floats;
    nb::object no = nb::bool_(false), yes = nb::bool_(true);
    nb::object origin = nb::make_tuple(nb::int_(0), nb::int_(0)), unit = nb::make_tuple(nb::int_(1), nb::int_(1));

    using A = AddAlphaArgs;
    using B = BlurArgs;
    using C = RandomCropArgs;
    using E = EnhanceArgs;
    using G = GetTransformsArgs;
    using N = ImgNormaliseArgs;
    using R = RollArgs;
    using S = PSigmoidArgs;
    using T = RandomTransformArgs;
    define(
        mod,
        {
            def("blur", kBlurDoc, {{"x", &B::x}, {"ks", &B::ks, nb::int_(3)}, {"sigma", &B::sigma, nb::int_(1)}}, blur),
            def("get_transforms", kGetTransformsDoc,
                {{"transf", &G::transf},
                 {"height", &G::height},
                 {"width", &G::width},
                 {"channel_slice", &G::channel_slice},
                 {"alpha_slice", &G::alpha_slice},
                 {"alpha", &G::alpha, no}},
                get_transforms),
            def("random_crop", kRandomCropDoc,
                {{"height", &C::height}, {"width", &C::width}, {"scale", &C::scale, floats({0.6, 0.8})}}, random_crop),
            def("roll", kRollDoc,
                {{"height", &R::height}, {"width", &R::width}, {"translate", &R::translate, nb::float_(0.2)}}, roll),
            def("random_transform", kRandomTransformDoc,
                {{"height", &T::height},
                 {"width", &T::width},
                 {"degrees", &T::degrees, nb::int_(0)},
                 {"translate", &T::translate, origin},
                 {"scale", &T::scale, unit},
                 {"interpolation", &T::interpolation, m.attr("InterpolationMode").attr("BILINEAR")}},
                random_transform),
            def("sigmoid", kSigmoidDoc, {{"x", &ImageArgs::x}}, sigmoid),
            def("add_alpha", kAddAlphaDoc.c_str(),
                {{"channel_slice", &A::channel_slice}, {"alpha_slice", &A::alpha_slice}, {"sigmoid", &A::sigmoid, no}},
                add_alpha),
            def("get_mask", kGetMaskDoc, {{"height", &MaskArgs::height}, {"width", &MaskArgs::width}}, get_mask),
            def("compose", kComposeDoc, {{"transforms", &ComposeArgs::transforms}}, compose),
            def("normalise", kNormaliseDoc, {{"x", &ImageArgs::x}}, normalise),
            def("normalise_each", kNormaliseEachDoc, {{"x", &ImageArgs::x}}, normalise_each),
            def("p_sigmoid", kPSigmoidDoc, {{"x", &S::x}, {"k", &S::k, nb::int_(10)}, {"x0", &S::x0, nb::float_(0.5)}},
                p_sigmoid),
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
}

}  // namespace lumvex::vision::transforms

NB_MODULE(transforms, m) { lumvex::vision::transforms::define_module(m); }
