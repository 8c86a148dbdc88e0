// lumvex.vision.transforms: random moves (affine, crop, roll) and the level-named lists.
//
// One draw serves the whole batch, from the process-wide generators of torch
// (affine, crop) and numpy (roll), in a fixed order, so that a seeded run
// replays draw for draw.
#include "transforms.hpp"

namespace lumvex::vision::transforms {

namespace {

nb::object pair(double a, double b) { return nb::make_tuple(nb::float_(a), nb::float_(b)); }

// The affine levels, from small to extra large.
struct Level {
    const char *name;
    long degrees;
    double shift, lo, hi;
};
const Level kLevels[] = {
    {"s", 5, 0.05, 0.95, 1.05}, {"m", 10, 0.05, 0.9, 1.1}, {"l", 20, 0.1, 0.8, 1.2}, {"xl", 30, 0.2, 0.7, 1.3}};

// The crop transform the factory made.
struct CropState {
    nb::object crop;
};

nb::object random_crop_inner(CropState &s, ImageArgs &a) { return s.crop(a.x); }

nb::object roll_inner(RollArgs &s, ImageArgs &a) {
    nb::object uniform = own("np").attr("random").attr("uniform");
    nb::object dy = nb::int_(s.height * s.translate * uniform(nb::int_(-1), nb::int_(1)));
    nb::object dx = nb::int_(s.width * s.translate * uniform(nb::int_(-1), nb::int_(1)));
    check_c_integer(dy);
    check_c_integer(dx);
    nb::list shifts, dims;
    shifts.append(dy);
    shifts.append(dx);
    dims.append(nb::int_(2));
    dims.append(nb::int_(3));
    return torch().attr("roll")(a.x, "shifts"_a = shifts, "dims"_a = dims);
}

// One uniform draw of shape (1,) from torch's generator, as a plain number.
nb::object uniform_draw(nb::handle t) { return t.attr("rand")(nb::make_tuple(nb::int_(1))).attr("item")(); }

// The move is handed to torchvision as plain numbers: one-element tensors
// would turn every step of its matrix arithmetic into a tensor operation.
nb::object random_transform_inner(RandomTransformArgs &move, ImageArgs &a) {
    nb::handle height = move.height, width = move.width, degrees = move.degrees, translate = move.translate,
               scale = move.scale;
    nb::handle x = a.x;
    sizes_of(x);  // torchvision reads the batch's shape as it moves it
    nb::object t = torch();
    nb::object zero = nb::int_(0);
    // Draws, in order: the angle (only for a non-zero range), the two shifts,
    // the scale.
    nb::object angle = zero;
    if (degrees.not_equal(zero))
        angle = t.attr("randint")(-degrees, degrees, nb::make_tuple(nb::int_(1))).attr("item")();
    nb::object u1 = uniform_draw(t);
    nb::object tx = height * u1 * getitem(translate, 0);
    nb::object u2 = uniform_draw(t);
    nb::object ty = width * u2 * getitem(translate, 1);
    nb::object lo = getitem(scale, 0);
    nb::object u3 = uniform_draw(t);
    nb::object factor = lo + u3 * (getitem(scale, 1) - lo);
    nb::list shift;
    shift.append(tx);
    shift.append(ty);
    nb::object tfx = own("affine")(x, "angle"_a = angle, "translate"_a = shift, "scale"_a = factor, "shear"_a = zero,
                                   "interpolation"_a = move.interpolation, "fill"_a = zero);
    // Fill the pixels the move left empty from a shuffled copy of the input; an
    // input summing to 0 has nothing to shuffle in.
    if (compare_bool(x.attr("sum")(), zero, Py_NE)) {
        nb::object bgd = x.attr("clone")().attr("detach")();
        nb::object idx = t.attr("randperm")(getitem(bgd, zero).attr("numel")());
        bgd = shuffle_images(bgd, idx);
        nb::object empty = compare(tfx.attr("mean")(nb::int_(1), "keepdim"_a = nb::bool_(true)), zero, Py_EQ);
        tfx = t.attr("where")(empty, bgd, tfx);
    }
    return tfx;
}

}  // namespace

// Every level name is tested, in the table's order: at most one matches.
nb::object get_transforms(GetTransformsArgs &a) {
    nb::handle transf = a.transf, height = a.height, width = a.width;
    nb::list transforms = transform_base::level_list(own, a);
    for (const Level &lv : kLevels)
        if (equal(transf, nb::str(lv.name)))
            transforms.append(own("random_transform")(height, width, "degrees"_a = nb::int_(lv.degrees),
                                                      "translate"_a = pair(lv.shift, lv.shift),
                                                      "scale"_a = pair(lv.lo, lv.hi)));
    if (equal(transf, nb::str("shift")))
        transforms.append(own("random_transform")(height, width, "translate"_a = pair(0.2, 0.2)));
    if (equal(transf, nb::str("shift_scale")))
        transforms.append(
            own("random_transform")(height, width, "translate"_a = pair(0.2, 0.2), "scale"_a = pair(0.8, 1.2)));
    if (equal(transf, nb::str("roll"))) transforms.append(own("roll")(height, width, "translate"_a = nb::float_(0.2)));
    if (equal(transf, nb::str("random_crop"))) transforms.append(own("random_crop")(height, width));
    return std::move(transforms);
}

// The crop transform is made once, by the factory; its closure applies it.
nb::object random_crop(RandomCropArgs &a) {
    check_c_integer(a.height);
    check_c_integer(a.width);
    nb::list size;
    size.append(a.height);
    size.append(a.width);
    nb::object crop =
        own("RandomResizedCrop")(size, "scale"_a = a.scale, "ratio"_a = nb::make_tuple(nb::int_(1), nb::int_(1)),
                                 "antialias"_a = nb::bool_(true));
    return closure("random_crop", random_crop_inner, CropState{crop}).build();
}

nb::object roll(RollArgs &a) { return closure("roll", roll_inner, a).build(); }

nb::object random_transform(RandomTransformArgs &a) {
    return closure("random_transform", random_transform_inner, a).build();
}

}  // namespace lumvex::vision::transforms
