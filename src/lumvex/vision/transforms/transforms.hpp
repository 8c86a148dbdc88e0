// lumvex.vision.transforms: what the module's sources share.
//
// Each source holds one group of the module's functions; module.cpp registers
// them all. Every body is a plain function of its call; a factory's closure is
// made by `closure` and reads what the factory captured.
#pragma once

#include "../shared/transform_base.hpp"

namespace lumvex::vision::transforms {

namespace nb = nanobind;
using namespace lumvex::native;

// The module's globals (torch, np, F, the torchvision names, sibling functions),
// looked up at call time as a Python module's code would read them.
inline constexpr ModuleAttrs own{"lumvex.vision.transforms"};

inline nb::object torch() { return own("torch"); }

// A closure named and printed like `factory.<locals>.inner`, of one parameter x.
inline Function closure(const char *factory) { return transform_base::closure(own.name(), factory); }

// The closure of a factory whose call is `c`, holding the factory's arguments
// `names` (the caller's own objects) under the same names, run by `inner`.
inline nb::object closure_over(const char *factory, const Call &c, std::initializer_list<const char *> names,
                               Body inner) {
    return transform_base::closure_over(own.name(), factory, c, names).body(inner).build();
}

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
nb::object compose(Call &c);
nb::object normalise(Call &c);
nb::object normalise_each(Call &c);
nb::object sigmoid(Call &c);
nb::object p_sigmoid(Call &c);
nb::object img_normalise(Call &c);
nb::object get_mask(Call &c);

// blur.cpp
nb::object blur(Call &c);

// alpha.cpp
nb::object add_alpha(Call &c);

// augment.cpp: random moves and the level-named lists.
nb::object get_transforms(Call &c);
nb::object random_crop(Call &c);
nb::object roll(Call &c);
nb::object random_transform(Call &c);

// enhance.cpp
nb::object enhance(Call &c);
nb::object equalise_channels(Call &c);

}  // namespace lumvex::vision::transforms
