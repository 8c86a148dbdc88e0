// lumvex.vision.keras_augment: what the sources of the module share.
//
// The module is the TensorFlow side of the image transforms, on channels-last
// batches (batch, height, width, channels). Its graph functions are what
// tf.function makes of native functions: TensorFlow reads their parameters from
// __signature__, and since a native body has no Python source, AutoGraph runs it
// as it is, without converting it and without a warning. A body therefore runs
// once per trace: a choice on Python values (flags, static shapes) is made there,
// and a choice on tensor values is a graph operation (tf.cond, tf.where), made
// on every call.
#pragma once

#include "../shared/transform_base.hpp"

namespace lumvex::keras_augment {

namespace nb = nanobind;
using namespace lumvex::native;
namespace transform_base = lumvex::vision::transform_base;

inline constexpr const char *kModule = "lumvex.vision.keras_augment";

// Module globals (tf, np, sibling functions) are read when a body runs, as a
// Python module's globals would be, so callers can replace them.
inline constexpr ModuleAttrs own{kModule};
inline nb::object tf() { return own("tf"); }

// tf.function of a native function, with the library's defaults.
nb::object graph_function(nb::handle function);
// A transform closure `factory.<locals>.inner` of the one parameter x.
inline Function closure(const char *factory) { return transform_base::closure(kModule, factory); }
// The graph function of a transform closure that keeps the factory's arguments
// `names`, each captured under its own name.
nb::object graph_closure(const char *factory, Body body, Call &c, std::initializer_list<const char *> names);
// A function of no parameters for a branch of tf.cond, `owner.<locals>.name`.
Function branch(const char *owner, const char *name);
// A copy of `part` (batch first) cut off from gradients, every item's values
// reordered by one random permutation of the item's flattened positions, the
// same permutation for every item.
nb::object shuffled_copy(nb::handle part);

// One body per public operation, in the order the module offers them.
nb::object gaussian_kernel(Call &c);
nb::object blur(Call &c);
nb::object get_transforms(Call &c);
nb::object random_crop(Call &c);
nb::object roll(Call &c);
nb::object random_transform(Call &c);
nb::object sigmoid(Call &c);
nb::object add_alpha(Call &c);
nb::object get_mask(Call &c);
nb::object compose(Call &c);
nb::object normalise(Call &c);
nb::object normalise_each(Call &c);
nb::object p_sigmoid(Call &c);
nb::object img_normalise(Call &c);
nb::object enhance(Call &c);
nb::object equalise_channels(Call &c);

}  // namespace lumvex::keras_augment
