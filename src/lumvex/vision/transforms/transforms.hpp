// lumvex.vision.transforms: what the module's sources share.
//
// Each source holds one group of the module's functions; module.cpp registers
// them all. Every body is a plain function of its Args struct (the parameters
// PyTorch and TensorFlow transforms share are declared in transform_base.hpp,
// the others here); a factory's closure is made by `closure` and reads the state
// the factory gave it.
#pragma once

#include "../shared/transform_base.hpp"

namespace lumvex::vision::transforms {

namespace nb = nanobind;
using namespace lumvex::native;
using transform_base::AddAlphaArgs;
using transform_base::BlurArgs;
using transform_base::ComposeArgs;
using transform_base::EnhanceArgs;
using transform_base::EqualiseArgs;
using transform_base::GetTransformsArgs;
using transform_base::ImageArgs;
using transform_base::ImgNormaliseArgs;
using transform_base::MaskArgs;
using transform_base::RollArgs;

// The module's globals (torch, np, F, the torchvision names, sibling functions),
// looked up at call time as a Python module's code would read them.
inline constexpr ModuleAttrs own{"lumvex.vision.transforms"};

inline nb::object torch() { return own("torch"); }

// A closure named and printed like `factory.<locals>.inner`, of one parameter
// x, owning `state`.
template <class State>
Function closure(const char *factory, nb::object (*body)(State &, ImageArgs &), State state) {
    return transform_base::closure(own.name(), factory, body, std::move(state));
}

// The parameters of this module's own forms of the transforms.
struct PSigmoidArgs {
    nb::object x, k, x0;
};

struct RandomCropArgs {
    nb::object height, width, scale;
};

struct RandomTransformArgs {
    nb::object height, width, degrees, translate, scale, interpolation;
};

// Every image of `batch` (N, ...) shuffled by the one permutation `idx` of its
// positions (channels and pixels together).
nb::object shuffle_images(nb::handle batch, nb::handle idx);

// x.shape read once, every length a C integer: what is handed back to torch as
// a shape is then one torch can take (past a C integer torch refuses a length
// with a text of its own internals; here it is the interpreter's OverflowError).
nb::tuple sizes_of(nb::handle x);

// A caller's integer that torch will take as a size or a shift must fit a C
// integer, for the same reason; values that are not integers go on unchecked.
void check_c_integer(nb::handle value);

// basics.cpp: closures, normalisation, sigmoids, the centre mask.
nb::object compose(ComposeArgs &a);
nb::object normalise(ImageArgs &a);
nb::object normalise_each(ImageArgs &a);
nb::object sigmoid(ImageArgs &a);
nb::object p_sigmoid(PSigmoidArgs &a);
nb::object img_normalise(ImgNormaliseArgs &a);
nb::object get_mask(MaskArgs &a);

// blur.cpp
nb::object blur(BlurArgs &a);

// alpha.cpp
nb::object add_alpha(AddAlphaArgs &a);

// augment.cpp: random moves and the level-named lists.
nb::object get_transforms(GetTransformsArgs &a);
nb::object random_crop(RandomCropArgs &a);
nb::object roll(RollArgs &a);
nb::object random_transform(RandomTransformArgs &a);

// enhance.cpp
nb::object enhance(EnhanceArgs &a);
nb::object equalise_channels(EqualiseArgs &a);

}  // namespace lumvex::vision::transforms
