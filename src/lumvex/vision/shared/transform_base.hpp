// What the image transforms of both frameworks (lumvex.vision.transforms for
// PyTorch, lumvex.vision.keras_augment for TensorFlow) do the same way: the
// parameters of the functions both offer alike, how a factory's closure is
// named and what it holds, composition, the head of a level's transform list,
// alpha compositing and the parts enhance works on. The framework calls
// themselves stay in each module.
#pragma once

#include "native.hpp"

#include <initializer_list>
#include <utility>

namespace lumvex::vision::transform_base {

namespace nb = nanobind;
using namespace lumvex::native;

// ---- the parameters of the functions both modules offer alike ----
//
// A factory whose closure keeps exactly the factory's arguments uses its Args
// struct as the closure's state too (an aggregate: the collector finds its
// objects by its members).

// The one parameter of a transform closure, and of sigmoid, normalise and
// normalise_each.
struct ImageArgs {
    nb::object x;
};

struct BlurArgs {
    nb::object x, ks, sigma;
};

struct GetTransformsArgs {
    nb::object transf, height, width, channel_slice, alpha_slice, alpha;
};

struct RollArgs {
    nb::object height, width, translate;
};

struct AddAlphaArgs {
    nb::object channel_slice, alpha_slice, sigmoid;
};

struct MaskArgs {
    nb::object height, width;
};

struct ComposeArgs {
    nb::object transforms;
};

struct ImgNormaliseArgs {
    nb::object mean, std;
};

struct EnhanceArgs {
    nb::object channel_slice, alpha_slice, channel, equalise, omit_alpha, alpha_only;
};

struct EqualiseArgs {
    nb::object image_batch;
};

// ---- closures ----

// A transform closure of `module`, named and printed like
// `factory.<locals>.inner`, of the one parameter x, owning `state`.
template <class State>
Function closure(const char *module, const char *factory, nb::object (*body)(State &, ImageArgs &), State state) {
    return local_function(module, factory, "inner").body(body, {{"x", &ImageArgs::x}}, std::move(state));
}

// The transforms are read at every call: a list changed after the factory ran
// is seen changed, and a one-shot iterator is spent by the first call.
inline nb::object composed(ComposeArgs &s, ImageArgs &a) {
    nb::object x = a.x;
    if (s.transforms.is_none()) return x;
    for (nb::handle transform : s.transforms) x = transform(x);
    return x;
}

// compose's transforms are a list of them (any iterable), or None. Anything
// else would only fail at the closure's first call, as an object that is not
// iterable (one transform given alone, most often); it is refused when the
// closure is made, naming the parameter. Whether the object can be iterated
// is read off its type, as iter() would decide it, without iterating: a
// one-shot iterator keeps its transforms for the first call.
inline void check_transforms(nb::handle transforms) {
    if (transforms.is_none() || Py_TYPE(transforms.ptr())->tp_iter || PySequence_Check(transforms.ptr())) return;
    fail(PyExc_TypeError,
         "compose: transforms must be a list of transforms (callables of one image batch), or None; got {!r:.80} "
         "({}){}",
         transforms, lumvex::native::type_name(transforms).c_str(),
         PyCallable_Check(transforms.ptr()) ? ": give one transform as a list of one, [transform]" : "");
}

// compose's closure: a plain one, holding the caller's transforms themselves.
inline nb::object compose(const char *module, ComposeArgs &a) {
    check_transforms(a.transforms);
    return closure(module, "compose", composed, a).build();
}

// The level names of get_transforms, in the order both modules test them.
inline constexpr const char *kLevelNames[] = {"s", "m", "l", "xl", "shift", "shift_scale", "roll", "random_crop"};

// The image size get_transforms hands to the factories: a number of pixels
// (an int, a float, or a number type that converts like one). A text, None or
// a sequence would only fail when the closure first runs, deep inside its
// arithmetic, so it is refused here, naming the parameter.
inline void check_level_side(nb::handle value, const char *name) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr())) return;
    if (is_instance(value, import("numbers").attr("Real"))) return;
    fail(PyExc_TypeError, "get_transforms: {} must be the image's {} in pixels, a number such as 224; got {} {!r}",
         name, name, lumvex::native::type_name(value).c_str(), value);
}

// A level name outside the table gives no augmentation; unless it is None
// (no level asked for), that is warned about once, naming the level names.
inline void check_level_name(nb::handle transf) {
    if (transf.is_none()) return;
    for (const char *name : kLevelNames)
        if (equals_text(transf, name)) return;
    nb::object message = nb::str(
                             "get_transforms: transf {!r} is no level name (\"s\", \"m\", \"l\", \"xl\", \"shift\", "
                             "\"shift_scale\", \"roll\", \"random_crop\"): the list holds no augmentation")
                             .attr("format")(transf);
    warn_user(message);
}

// The head of get_transforms' list, after the call's checks (the image size,
// the level name): the alpha compositing transform (the module's replaceable
// `add_alpha`) when the call's `alpha` is true.
inline nb::list level_list(const ModuleAttrs &own, const GetTransformsArgs &a) {
    check_level_side(a.height, "height");
    check_level_side(a.width, "width");
    check_level_name(a.transf);
    nb::list transforms;
    if (truthy(a.alpha)) transforms.append(own("add_alpha")(a.channel_slice, a.alpha_slice));
    return transforms;
}

// A tuple of floats, for defaults.
inline nb::object floats(std::initializer_list<double> values) {
    nb::list items;
    for (double v : values) items.append(nb::float_(v));
    return nb::tuple(items);
}

// colour over bgd by alpha, the alpha passed through the framework's sigmoid
// when the factory's `sigmoid` flag is true, else limited to [0, 1] by its
// `clip` operation.
inline nb::object composite(nb::handle framework, const char *clip, nb::handle colour, nb::handle bgd, nb::handle alpha,
                            nb::handle sigmoid) {
    nb::object a =
        truthy(sigmoid) ? framework.attr("sigmoid")(alpha) : framework.attr(clip)(alpha, nb::int_(0), nb::int_(1));
    return colour * a + bgd * (nb::int_(1) - a);
}

// The part of a batch that enhance changes: with an alpha channel present (the
// alpha selection has no zero-length axis), the colour channels when
// omit_alpha, else the alpha channel when alpha_only; otherwise all of it.
enum class Part { colour, alpha, whole };

inline Part enhanced_part(nb::handle x, nb::handle alpha_slice, nb::handle omit_alpha, nb::handle alpha_only) {
    const bool alpha_present = !contains(getitem(x, alpha_slice).attr("shape"), nb::int_(0));
    if (alpha_present && truthy(omit_alpha)) return Part::colour;
    if (alpha_present && truthy(alpha_only)) return Part::alpha;
    return Part::whole;
}

// equalise * rank equalisation + (1 - equalise) * per-image min-max
// normalisation, by the module's replaceable `equalise_channels` and
// `normalise_each`.
inline nb::object enhanced(const ModuleAttrs &own, nb::handle part, nb::handle equalise) {
    nb::object ranked = own("equalise_channels")(part) * equalise;
    nb::object scaled = own("normalise_each")(part) * (nb::int_(1) - equalise);
    return ranked + scaled;
}

}  // namespace lumvex::vision::transform_base
