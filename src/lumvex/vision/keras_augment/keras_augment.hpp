// lumvex.vision.keras_augment: what the module's sources share.
//
// The module is the TensorFlow side of the image transforms, on channels-last
// batches (batch, height, width, channels). Each source holds one group of the
// module's functions; module.cpp registers them all. Every body is a plain
// function of its Args struct (the parameters PyTorch and TensorFlow transforms
// share are declared in transform_base.hpp, the others here); a factory's
// closure is made by `graph_closure` and reads the state the factory gave it.
//
// Its graph functions are what tf.function makes of native functions:
// TensorFlow reads their parameters from __signature__, and since a native body
// has no Python source, AutoGraph runs it as it is, without converting it and
// without a warning. A body therefore runs once per trace: a choice on Python
// values (flags, static shapes) is made there, and a choice on tensor values is
// a graph operation (tf.cond, tf.where), made on every call.
#pragma once

#include "../shared/graph_functions.hpp"
#include "../shared/transform_base.hpp"

#include <utility>

namespace lumvex::vision::keras_augment {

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

// Module globals (tf, np, sibling functions) are read when a body runs, as a
// Python module's globals would be, so callers can replace them.
inline constexpr ModuleAttrs own{"lumvex.vision.keras_augment"};

inline nb::object tf() { return own("tf"); }

// Where the class of the module's graph functions is kept for the closures its
// factories make (shared/graph_functions.hpp).
inline constexpr const char *kGraphFunctionClass = "lumvex.vision.keras_augment.GraphFunction";

// tf.function of a native function, with the library's defaults, of the
// module's graph-function class: a call that fails gives the lock back.
nb::object graph_function(nb::handle function);

// The graph function of a transform closure, named and printed like
// `factory.<locals>.inner`, of the one parameter x, owning `state`.
template <class State>
nb::object graph_closure(const char *factory, nb::object (*body)(State &, ImageArgs &), State state) {
    return graph_function(transform_base::closure(own.name(), factory, body, std::move(state)).build());
}

// A function of no parameters for a branch of tf.cond, named
// `owner.<locals>.inner.<locals>.name` (it is made inside the closure of the
// factory `owner`), owning `state`.
Function branch_function(const char *owner, const char *name);

template <class State>
nb::object branch(const char *owner, const char *name, nb::object (*body)(State &, NoArgs &), State state) {
    return branch_function(owner, name).body(body, {}, std::move(state)).build();
}

// A copy of `part` (batch first) cut off from gradients, every item's values
// reordered by one random permutation of the item's flattened positions, the
// same permutation for every item.
nb::object shuffled_copy(nb::handle part);

// The parameters of this module's own forms of the transforms.
struct GaussianKernelArgs {
    nb::object kernel_size, sigma;
};

struct PSigmoidArgs {
    nb::object x, c;
};

// Also the closure's state: the closure keeps exactly these.
struct RandomCropArgs {
    nb::object height, width, scale_min, scale_max;
};

// height, width and channel_dim are accepted for the twin's argument list and
// dropped: the Keras layers read the batch's own size.
struct RandomTransformArgs {
    nb::object rotation, translate, scale;
};

// basics.cpp: composition, normalisation, sigmoids, the centre mask.
nb::object compose(ComposeArgs &a);
nb::object normalise(ImageArgs &a);
nb::object normalise_each(ImageArgs &a);
nb::object sigmoid(ImageArgs &a);
nb::object p_sigmoid(PSigmoidArgs &a);
nb::object img_normalise(ImgNormaliseArgs &a);
nb::object get_mask(MaskArgs &a);

// blur.cpp
nb::object gaussian_kernel(GaussianKernelArgs &a);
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

}  // namespace lumvex::vision::keras_augment
