// lumvex.vision.transforms: the PyTorch image operations. Augmentation
// closures, alpha compositing, blur, normalisation, the centre mask, rank
// equalisation and the level-named transform lists.
//
// Two rules hold for everything here. No function writes into the tensor it is
// given: each returns a new one (the composed transform may hand back its input
// itself when it has nothing to apply). And every random draw comes from the
// process-wide torch or numpy generator, one draw per batch, in a fixed order,
// so that a seeded run replays draw for draw; the arithmetic on the draws is the
// framework's own (tensor arithmetic stays in the tensor's dtype).
//
// Module globals (torch, np, F, the torchvision operators, sibling functions)
// are looked up at call time, as a Python module's globals would be, so callers
// can replace them.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

// Serves both as the module that own() searches and as the module name stamped on the closures, so
// it has to match the name this extension is imported under.
constexpr const char *kModule = "lumvex.vision.transforms";

nb::object own(const char *name) { return attr(kModule, name); }
nb::object torch() { return own("torch"); }

// Every image of `bgd` (N, ...) shuffled by the one permutation `idx` of its
// C*H*W positions: the columns of the (N, C*H*W) flattening are reordered, so
// values move across channels as well as positions. reshape, not view: a
// channel slice or a channels-last batch is not always viewable as rows, and
// where it is, reshape is that same view.
nb::object shuffle_images(nb::handle bgd, nb::handle idx) {
    // `idx` must be a permutation of one image's element count: for images of 3 x 4 x 4 it holds 0
    // to 47. Sharing it across the batch means position j of every result image comes from the
    // same source position idx[j].
    nb::object shape = bgd.attr("shape");
    nb::object rows = bgd.attr("reshape")(getitem(shape, 0), nb::int_(-1));
    // Indexing with a tensor gathers into new storage, so callers may pass a detached alias of
    // their input without it being written.
    nb::object picked = getitem(rows, nb::make_tuple(full_slice(), idx));
    return picked.attr("view")(shape);
}

// A closure named and printed like `factory.<locals>.inner`, of one parameter x.
Function closure(const char *factory) {
    // Returns an unfinished builder: each factory adds its captures and body and then calls
    // build(). Captures are read back by name through captured(), so the string used there must
    // match the one given to capture().
    return Function("inner").qualname(locals_qualname(factory, "inner")).module(kModule).no_doc().param("x");
}

const char *kBlurDoc =
    "Gaussian blur of the last two axes of x (an image batch or its gradient).\n"
    "\n"
    "An even kernel size ks is raised by one; sigma is the standard deviation on both axes.";
const char *kGetTransformsDoc =
    "The augmentation list of the level name transf (\"s\", \"m\", \"l\", \"xl\", \"shift\", \"shift_scale\",\n"
    "\"roll\", \"random_crop\"), with the alpha compositing transform first when alpha is true.\n"
    "\n"
    "An unknown name adds no augmentation.";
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
const char *kSigmoidDoc = "The logistic function of x.";
const char *kAddAlphaDoc =
    "Transform laying the colour channels x[channel_slice] over a random background by the alpha\n"
    "channel x[alpha_slice] (clamped to [0, 1], or passed through a sigmoid when sigmoid is true).\n"
    "\n"
    "The background is uniform noise when the colour part holds a single value, otherwise the\n"
    "colour part with its values shuffled (one permutation for the batch). It carries no gradient.";
const char *kGetMaskDoc = "A (height, width) centre-weighted mask in [0, 1], largest at the centre.";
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
const char *kEqualiseChannelsDoc =
    "Rank equalisation: every value replaced by its rank within its image and channel, divided\n"
    "by the number of pixels (float32, no gradient).";

}  // namespace

NB_MODULE(transforms, m) {
    Module mod(m, kModule);

    // Names bound at load, in the order the module offers them.
    m.attr("torch") = import("torch");
    // Binding these as module attributes is what lets own() find them later; a name used with
    // own() but not bound or defined here would fail only when the function runs.
    bind_from(m, "torchvision.transforms", {"Normalize", "GaussianBlur", "RandomResizedCrop"});
    bind_from(m, "torchvision.transforms.functional", {"affine", "InterpolationMode"});
    m.attr("F") = import("torch.nn.functional");
    m.attr("np") = import("numpy");

    // Read once at load and stored as a parameter default, so replacing InterpolationMode on the
    // module later does not change what random_transform uses by default.
    nb::object bilinear = m.attr("InterpolationMode").attr("BILINEAR");

    mod.def(mod.function("blur")
                .doc(kBlurDoc)
                .param("x")
                .param_default("ks", nb::int_(3))
                .param_default("sigma", nb::int_(1))
                .body([](Call &c) -> nb::object {
                    nb::object ks = nb::borrow(c.at(1));
                    // GaussianBlur accepts only odd kernel sizes, since the kernel needs a centre
                    // pixel: 4 becomes 5, while 3 stays as it is. The test uses Python arithmetic
                    // on a single number, so a (height, width) pair is not accepted here.
                    if (equal(ks % nb::int_(2), nb::int_(0))) ks = ks + nb::int_(1);
                    nb::object b = own("GaussianBlur")(ks, "sigma"_a = c.at(2));
                    return b(c.at(0));
                }));

    // Returns a plain list, not a callable; compose turns such a list into one transform. The
    // sibling factories are called here once, so the random draws happen later, each time a listed
    // transform is applied.
    mod.def(mod.function("get_transforms")
                .doc(kGetTransformsDoc)
                .param("transf")
                .param("height")
                .param("width")
                .param("channel_slice")
                .param("alpha_slice")
                .param_default("alpha", nb::bool_(false))
                .body([](Call &c) -> nb::object {
                    nb::handle transf = c.at(0), height = c.at(1), width = c.at(2);
                    nb::list transforms;
                    // Compositing goes first because its result holds only the colour channels.
                    // The geometric transforms after it therefore move an image that has already
                    // been blended, and never see the alpha channel.
                    if (truthy(c.at(5))) transforms.append(own("add_alpha")(c.at(3), c.at(4)));
                    auto pair = [](double a, double b) { return nb::make_tuple(nb::float_(a), nb::float_(b)); };
                    struct Level {
                        const char *name;
                        long degrees;
                        double shift, lo, hi;
                    };
                    // The affine levels, from small to extra large.
                    static const Level levels[] = {{"s", 5, 0.05, 0.95, 1.05},
                                                   {"m", 10, 0.05, 0.9, 1.1},
                                                   {"l", 20, 0.1, 0.8, 1.2},
                                                   {"xl", 30, 0.2, 0.7, 1.3}};
                    // The names are distinct, so at most one row matches and no break is needed.
                    // For "m" the call gets degrees 10, translate (0.05, 0.05) and scale (0.9,
                    // 1.1).
                    for (const Level &lv : levels)
                        if (equal(transf, nb::str(lv.name)))
                            transforms.append(own("random_transform")(height, width, "degrees"_a = nb::int_(lv.degrees),
                                                                      "translate"_a = pair(lv.shift, lv.shift),
                                                                      "scale"_a = pair(lv.lo, lv.hi)));
                    // Leaves degrees at its default of 0, so random_transform skips the angle draw
                    // and uses one draw fewer than it does for the affine levels above.
                    if (equal(transf, nb::str("shift")))
                        transforms.append(own("random_transform")(height, width, "translate"_a = pair(0.2, 0.2)));
                    if (equal(transf, nb::str("shift_scale")))
                        transforms.append(own("random_transform")(height, width, "translate"_a = pair(0.2, 0.2),
                                                                  "scale"_a = pair(0.8, 1.2)));
                    if (equal(transf, nb::str("roll")))
                        transforms.append(own("roll")(height, width, "translate"_a = nb::float_(0.2)));
                    if (equal(transf, nb::str("random_crop"))) transforms.append(own("random_crop")(height, width));
                    return std::move(transforms);
                }));

    // The crop operator is looked up and built once, when the factory runs, and the closure only
    // calls it. Replacing RandomResizedCrop on the module afterwards affects new closures, not
    // existing ones.
    mod.def(mod.function("random_crop")
                .doc(kRandomCropDoc)
                .param("height")
                .param("width")
                .param_default("scale", nb::make_tuple(nb::float_(0.6), nb::float_(0.8)))
                .body([](Call &c) -> nb::object {
                    nb::list size;
                    size.append(c.at(0));
                    size.append(c.at(1));
                    // The scale is a fraction of area, not of side: on a 100 x 100 input, 0.6 to
                    // 0.8 gives sides of about 77 to 89 pixels. The 1:1 ratio keeps the crop
                    // square in input pixels. When no such square fits, as on a 100 x 200 input
                    // where the side would be at least 109, torchvision falls back to a central
                    // crop.
                    nb::object crop = own("RandomResizedCrop")(size, "scale"_a = c.at(2),
                                                               "ratio"_a = nb::make_tuple(nb::int_(1), nb::int_(1)),
                                                               "antialias"_a = nb::bool_(true));
                    return closure("random_crop")
                        .capture("crop", crop)
                        .body([](Call &cc) -> nb::object { return cc.captured("crop")(cc.at(0)); })
                        .build();
                }));

    mod.def(mod.function("roll")
                .doc(kRollDoc)
                .param("height")
                .param("width")
                .param_default("translate", nb::float_(0.2))
                .body([](Call &c) -> nb::object {
                    return closure("roll")
                        .capture("height", c.at(0))
                        .capture("width", c.at(1))
                        .capture("translate", c.at(2))
                        .body([](Call &cc) -> nb::object {
                            nb::handle height = cc.captured("height"), width = cc.captured("width"),
                                       translate = cc.captured("translate");
                            // This is the transform that draws from numpy, so seeding torch alone
                            // does not make it repeat.
                            nb::object uniform = own("np").attr("random").attr("uniform");
                            // The row shift is drawn before the column shift, in separate
                            // statements, because C++ would not fix the order of two draws inside
                            // one argument list. Conversion to int cuts towards zero: with height
                            // 100 and translate 0.2, a draw of -0.77 gives -15.4 and so a shift of
                            // -15.
                            nb::object dy = nb::int_(height * translate * uniform(nb::int_(-1), nb::int_(1)));
                            nb::object dx = nb::int_(width * translate * uniform(nb::int_(-1), nb::int_(1)));
                            nb::list shifts, dims;
                            shifts.append(dy);
                            shifts.append(dx);
                            // Axes 2 and 3 are the rows and columns of an (N, C, H, W) batch,
                            // listed in the same order as the shifts. Rows pushed off one edge
                            // come back at the opposite one, so no pixel is left empty and no fill
                            // is needed.
                            dims.append(nb::int_(2));
                            dims.append(nb::int_(3));
                            return torch().attr("roll")(cc.at(0), "shifts"_a = shifts, "dims"_a = dims);
                        })
                        .build();
                }));

    mod.def(mod.function("random_transform")
                .doc(kRandomTransformDoc)
                .param("height")
                .param("width")
                .param_default("degrees", nb::int_(0))
                .param_default("translate", nb::make_tuple(nb::int_(0), nb::int_(0)))
                .param_default("scale", nb::make_tuple(nb::int_(1), nb::int_(1)))
                .param_default("interpolation", bilinear)
                .body([](Call &c) -> nb::object {
                    return closure("random_transform")
                        .capture("height", c.at(0))
                        .capture("width", c.at(1))
                        .capture("degrees", c.at(2))
                        .capture("translate", c.at(3))
                        .capture("scale", c.at(4))
                        .capture("interpolation", c.at(5))
                        .body([](Call &cc) -> nb::object {
                            nb::handle height = cc.captured("height"), width = cc.captured("width"),
                                       degrees = cc.captured("degrees"), translate = cc.captured("translate"),
                                       scale = cc.captured("scale"), interpolation = cc.captured("interpolation");
                            nb::handle x = cc.at(0);
                            nb::object t = torch();
                            // This is the size argument of the draws below, not a number: every
                            // draw yields a single value that the whole batch shares.
                            nb::object one = nb::make_tuple(nb::int_(1));
                            nb::object zero = nb::int_(0);
                            // Draws, in order: angle (only for a non-zero range), the two
                            // shifts, the scale.
                            nb::object angle = zero;
                            // With a range of 0, randint would be asked for an empty interval and
                            // raise. Skipping it also leaves the generator where it was, so the
                            // number of draws depends on whether degrees is 0. item() turns the
                            // drawn tensor into the plain number that affine requires.
                            if (degrees.not_equal(zero))
                                angle = t.attr("randint")(-degrees, degrees, one).attr("item")();
                            // rand lies in [0, 1), so the shift is never negative: a height of 100
                            // with translate 0.2 gives a value from 0 to just under 20. Keeping
                            // each draw in its own statement fixes the order in which the
                            // generator is used.
                            nb::object tx = height * t.attr("rand")(one) * getitem(translate, 0);
                            nb::object ty = width * t.attr("rand")(one) * getitem(translate, 1);
                            nb::object lo = getitem(scale, 0);
                            // Maps the draw linearly onto the range: for (0.9, 1.1) a draw of 0.25
                            // gives 0.9 + 0.25 * 0.2 = 0.95. The default (1, 1) still uses up a
                            // draw although the result is always 1, so the count of draws does not
                            // depend on scale.
                            nb::object s = lo + t.attr("rand")(one) * (getitem(scale, 1) - lo);
                            nb::list shift;
                            shift.append(tx);
                            shift.append(ty);
                            // The fill value of 0 is what the test for empty pixels below relies
                            // on; changing one without the other would leave the exposed area
                            // unfilled.
                            nb::object tfx = own("affine")(x, "angle"_a = angle, "translate"_a = shift, "scale"_a = s,
                                                           "shear"_a = zero, "interpolation"_a = interpolation,
                                                           "fill"_a = zero);
                            // Fill the pixels the move left empty from a shuffled copy of the
                            // input; an input summing to 0 has nothing to shuffle in.
                            if (compare_bool(x.attr("sum")(), zero, Py_NE)) {
                                // Detached, so gradients reach the input only through the moved
                                // image and not through the filler pixels.
                                nb::object bgd = x.attr("clone")().attr("detach")();
                                nb::object idx = t.attr("randperm")(getitem(bgd, zero).attr("numel")());
                                bgd = shuffle_images(bgd, idx);
                                // The mean over channels has shape (N, 1, H, W), so where()
                                // broadcasts one decision to all channels of a pixel. The test
                                // looks at values alone: an image pixel whose channels average
                                // exactly 0 takes the background just as an exposed one does.
                                nb::object empty =
                                    compare(tfx.attr("mean")(nb::int_(1), "keepdim"_a = nb::bool_(true)), zero, Py_EQ);
                                tfx = t.attr("where")(empty, bgd, tfx);
                            }
                            return tfx;
                        })
                        .build();
                }));

    mod.def(mod.function("sigmoid").doc(kSigmoidDoc).param("x").body([](Call &c) -> nb::object {
        return torch().attr("sigmoid")(c.at(0));
    }));

    // Both slices are applied to the whole batch, so they must index the batch axis too and keep
    // the channel axis. With a colour part of (N, 3, H, W), an alpha part of (N, 1, H, W)
    // broadcasts over the three colours.
    mod.def(mod.function("add_alpha")
                .doc(kAddAlphaDoc)
                .param("channel_slice")
                .param("alpha_slice")
                .param_default("sigmoid", nb::bool_(false))
                .body([](Call &c) -> nb::object {
                    return closure("add_alpha")
                        .capture("channel_slice", c.at(0))
                        .capture("alpha_slice", c.at(1))
                        .capture("sigmoid", c.at(2))
                        .body([](Call &cc) -> nb::object {
                            nb::handle channel_slice = cc.captured("channel_slice"),
                                       alpha_slice = cc.captured("alpha_slice"), sigmoid = cc.captured("sigmoid");
                            nb::handle x = cc.at(0);
                            nb::object t = torch();
                            nb::object input = getitem(x, channel_slice);
                            // One draw per call: noise for a single-valued colour part (a
                            // shuffle of it would be that same value), else a permutation.
                            nb::object bgd;
                            // The minimum and maximum are taken over the colour part of the entire
                            // batch, so one flat image among varied ones still takes the shuffle
                            // branch.
                            if (compare_bool(input.attr("min")(), input.attr("max")(), Py_EQ)) {
                                bgd = t.attr("rand_like")(input);
                            } else {
                                // detach() shares storage with the input, which is fine here
                                // because shuffle_images gathers into a new tensor. It keeps
                                // gradients from flowing back through the background.
                                bgd = input.attr("detach")();
                                nb::object idx = t.attr("randperm")(getitem(bgd, 0).attr("numel")());
                                bgd = shuffle_images(bgd, idx);
                            }
                            nb::object alpha = getitem(x, alpha_slice);
                            // `sigmoid` here is the captured flag, and the function applied is
                            // torch's own, so replacing this module's sigmoid does not affect
                            // compositing. With the flag set, a raw alpha of 0 means half opaque;
                            // with clamping, it means fully transparent.
                            if (truthy(sigmoid))
                                alpha = t.attr("sigmoid")(alpha);
                            else
                                alpha = t.attr("clamp")(alpha, nb::int_(0), nb::int_(1));
                            // Alpha 1 keeps the colour and alpha 0 shows only background: colour
                            // 0.8 over background 0.4 at alpha 0.25 gives 0.2 + 0.3 = 0.5. The
                            // result has the channels of the colour part alone, and gradients
                            // reach both colour and alpha.
                            return input * alpha + bgd * (nb::int_(1) - alpha);
                        })
                        .build();
                }));

    mod.def(mod.function("get_mask")
                .doc(kGetMaskDoc)
                .param("height")
                .param("width")
                .body([](Call &c) -> nb::object {
                    nb::handle height = c.at(0), width = c.at(1);
                    nb::object t = torch();
                    // The mask is built as a square on the longer side and then resized, so a
                    // non-square mask is a squeezed square one and its peak stays central on both
                    // axes.
                    nb::handle dim = compare_bool(width, height, Py_GT) ? width : height;
                    nb::object r = t.attr("arange")(dim);
                    nb::list axis0;
                    axis0.append(nb::int_(0));
                    // Subtracting the reversed ramp measures the distance from the centre. For dim
                    // 5 the differences are -4, -2, 0, 2, 4, so the profile is 0, 2, 4, 2, 0; for
                    // dim 4 it is 0, 2, 2, 0. For dim 1 or 2 it is all 0, and the finished mask is
                    // then 0 everywhere.
                    nb::object mask1d = (dim - nb::int_(1)) - t.attr("abs")(r - t.attr("flip")(r, axis0));
                    // The outer product gives the square its peak in the middle, 16 for dim 5, and
                    // 0 along the border. The two None indices add batch and channel axes, and the
                    // cast to float32 replaces the integer type, because bilinear interpolate
                    // needs a 4-D floating-point input.
                    nb::object mask = getitem(t.attr("outer")(mask1d, mask1d), nb::make_tuple(nb::none(), nb::none()))
                                          .attr("to")(t.attr("float32"));
                    nb::list size;
                    size.append(height);
                    size.append(width);
                    mask = own("F").attr("interpolate")(mask, size, "mode"_a = "bilinear");
                    mask = getitem(mask, nb::make_tuple(nb::int_(0), nb::int_(0)));
                    // Scaling comes after the resize, since interpolation can change both the
                    // smallest and the largest value.
                    return own("normalise")(mask);
                }));

    mod.def(mod.function("compose")
                .doc(kComposeDoc)
                .param("transforms")
                .body([](Call &c) -> nb::object {
                    return closure("compose")
                        .capture("transforms", c.at(0))
                        .body([](Call &cc) -> nb::object {
                            nb::handle transforms = cc.captured("transforms");
                            nb::object x = nb::borrow(cc.at(0));
                            if (transforms.is_none()) return x;
                            // The transforms are iterated anew on each call, so they should come
                            // as a list or tuple: a one-shot iterator would be used up after the
                            // first call. Assigning to x drops the reference to the previous
                            // intermediate result, so only the current one is held here.
                            for (nb::handle transform : transforms) x = transform(x);
                            return x;
                        })
                        .build();
                }));

    mod.def(mod.function("normalise").doc(kNormaliseDoc).param("x").body([](Call &c) -> nb::object {
        nb::handle x = c.at(0);
        // The extremes are detached so that gradients treat them as constants: each element's
        // gradient is only scaled by 1 / (max - min), with no extra term for the elements that set
        // the range.
        nb::object xmin = x.attr("detach")().attr("min")();
        nb::object xmax = x.attr("detach")().attr("max")();
        // The small term keeps a constant input from dividing 0 by 0, so it comes out as all
        // zeros. Otherwise it hardly matters: 2, 4, 6 become 0, 0.5 and 1 to within rounding.
        return (x - xmin) / (xmax - xmin + nb::float_(1e-8));
    }));

    mod.def(mod.function("normalise_each").doc(kNormaliseEachDoc).param("x").body([](Call &c) -> nb::object {
        nb::object normalise = own("normalise");
        nb::list items;
        // Iterating a tensor walks its first axis, and stack puts that axis back. A batch with no
        // items raises, because stack needs at least one tensor.
        for (nb::handle xi : c.at(0)) items.append(normalise(xi));
        return torch().attr("stack")(items);
    }));

    mod.def(mod.function("p_sigmoid")
                .doc(kPSigmoidDoc)
                .param("x")
                .param_default("k", nb::int_(10))
                .param_default("x0", nb::float_(0.5))
                .body([](Call &c) -> nb::object {
                    // Evaluated in the order 1 / (1 + exp(-k * (x - x0))) is written in.
                    nb::object minus_k = -c.at(1);
                    nb::object shifted = c.at(0) - c.at(2);
                    nb::object e = torch().attr("exp")(minus_k * shifted);
                    return nb::int_(1) / (nb::int_(1) + e);
                }));

    mod.def(mod.function("img_normalise")
                .doc(kImgNormaliseDoc)
                .param_default("mean", nb::make_tuple(nb::float_(0.485), nb::float_(0.456), nb::float_(0.406)))
                .param_default("std", nb::make_tuple(nb::float_(0.229), nb::float_(0.224), nb::float_(0.225)))
                .body([](Call &c) -> nb::object {
                    // Built once per factory call from fresh lists, so a caller who later edits
                    // the sequences passed in does not alter the transform. With the defaults,
                    // 0.485 in the first channel maps to 0 and 0.714 to 1.
                    nb::object normal = own("Normalize")("mean"_a = nb::list(c.at(0)), "std"_a = nb::list(c.at(1)));
                    return closure("img_normalise")
                        .capture("normal", normal)
                        .body([](Call &cc) -> nb::object { return cc.captured("normal")(cc.at(0)); })
                        .build();
                }));

    mod.def(mod.function("enhance")
                .doc(kEnhanceDoc)
                .param("channel_slice")
                .param("alpha_slice")
                .param("channel")
                .param_default("equalise", nb::float_(0.5))
                .param_default("omit_alpha", nb::bool_(true))
                .param_default("alpha_only", nb::bool_(false))
                .body([](Call &c) -> nb::object {
                    return closure("enhance")
                        .capture("channel_slice", c.at(0))
                        .capture("alpha_slice", c.at(1))
                        .capture("equalise", c.at(3))
                        .capture("omit_alpha", c.at(4))
                        .capture("alpha_only", c.at(5))
                        .body([](Call &cc) -> nb::object {
                            nb::handle channel_slice = cc.captured("channel_slice"),
                                       alpha_slice = cc.captured("alpha_slice"), equalise = cc.captured("equalise"),
                                       omit_alpha = cc.captured("omit_alpha"), alpha_only = cc.captured("alpha_only");
                            if (equal(equalise, nb::int_(0))) return nb::borrow(cc.at(0));
                            // Work on a detached copy: the caller's batch is never written.
                            nb::object x = cc.at(0).attr("detach")().attr("clone")();
                            // A slice past the last channel selects nothing instead of raising:
                            // taking channels 3:4 of a (2, 3, 8, 8) batch has shape (2, 0, 8, 8),
                            // and the 0 marks alpha as absent. A plain integer index would raise
                            // here, so alpha_slice must be a real slice.
                            bool alpha_present = !contains(getitem(x, alpha_slice).attr("shape"), nb::int_(0));
                            enum { colour, alpha, whole } part = whole;
                            // omit_alpha is tested first and wins when both flags are set. Since
                            // it defaults to true, alpha_only takes effect only when omit_alpha is
                            // passed as false. Without an alpha channel both flags are ignored and
                            // the whole batch is processed.
                            if (alpha_present && truthy(omit_alpha))
                                part = colour;
                            else if (alpha_present && truthy(alpha_only))
                                part = alpha;
                            nb::object x_img = part == colour ? getitem(x, channel_slice)
                                               : part == alpha ? getitem(x, alpha_slice)
                                                               : x;
                            // The two weights add up to 1, so the blend stays within [0, 1] for
                            // equalise in that range. At 0.5, a pixel with rank value 0.75 and
                            // min-max value 0.2 becomes 0.475. Ranks are taken per channel, but
                            // the min-max scaling covers all selected channels of an image
                            // together.
                            nb::object ranked = own("equalise_channels")(x_img) * equalise;
                            nb::object scaled = own("normalise_each")(x_img) * (nb::int_(1) - equalise);
                            nb::object blend = ranked + scaled;
                            if (part == whole) return blend;
                            // The blend is already a separate tensor, so writing it back cannot
                            // disturb its own inputs. x is the private copy made above, and the
                            // channels outside the chosen slice keep their values.
                            setitem(x, part == colour ? channel_slice : alpha_slice, blend);
                            return x;
                        })
                        .build();
                }));

    mod.def(mod.function("equalise_channels")
                .doc(kEqualiseChannelsDoc)
                .param("image_batch")
                .body([](Call &c) -> nb::object {
                    nb::object batch = nb::borrow(c.at(0));
                    nb::object t = torch();
                    return with_context(t.attr("no_grad")(), [&](nb::handle) -> nb::object {
                        std::vector<nb::object> bchw = unpack(batch.attr("shape"), 4);
                        nb::object &B = bchw[0], &C = bchw[1], &H = bchw[2], &W = bchw[3];
                        // view() only needs rows and columns to lie in their usual order in
                        // memory, which holds for channel slices and channels-last batches. A
                        // batch with height and width transposed would raise.
                        nb::object flattened = batch.attr("view")(B, C, nb::int_(-1));
                        nb::object sorted_indices = getitem(t.attr("sort")(flattened, "dim"_a = nb::int_(2)), 1);
                        // Sorting gives, for each rank, the position holding it; argsort inverts
                        // that into the rank of each position. For 0.3, 0.9, 0.1, 0.5 the sorted
                        // indices are 2, 0, 3, 1 and the ranks 1, 3, 0, 2. Equal values still get
                        // different ranks, in an order that the default sort does not guarantee,
                        // so a flat channel comes out spread over the range.
                        nb::object ranks = t.attr("argsort")(sorted_indices, "dim"_a = nb::int_(2));
                        // Ranks start at 0, so the largest result is (H * W - 1) / (H * W) and
                        // never reaches 1: the four values above give 0.25, 0.75, 0 and 0.5.
                        nb::object normalized_ranks = ranks.attr("to")(t.attr("float32")) / (H * W);
                        return normalized_ranks.attr("view")(B, C, H, W);
                    });
                }));
}
