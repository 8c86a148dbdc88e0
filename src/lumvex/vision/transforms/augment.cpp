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
const Level kLevels[] = {{"s", 5, 0.05, 0.95, 1.05},
                         {"m", 10, 0.05, 0.9, 1.1},
                         {"l", 20, 0.1, 0.8, 1.2},
                         {"xl", 30, 0.2, 0.7, 1.3}};

nb::object random_crop_inner(Call &c) { return c.captured("crop")(c["x"]); }

nb::object roll_inner(Call &c) {
    nb::handle height = c.captured("height"), width = c.captured("width"), translate = c.captured("translate");
    nb::object uniform = own("np").attr("random").attr("uniform");
    nb::object dy = nb::int_(height * translate * uniform(nb::int_(-1), nb::int_(1)));
    nb::object dx = nb::int_(width * translate * uniform(nb::int_(-1), nb::int_(1)));
    check_c_integer(dy);
    check_c_integer(dx);
    nb::list shifts, dims;
    shifts.append(dy);
    shifts.append(dx);
    dims.append(nb::int_(2));
    dims.append(nb::int_(3));
    return torch().attr("roll")(c["x"], "shifts"_a = shifts, "dims"_a = dims);
}

// One uniform draw of shape (1,) from torch's generator, as a plain number.
nb::object uniform_draw(nb::handle t) { return t.attr("rand")(nb::make_tuple(nb::int_(1))).attr("item")(); }

// The move is handed to torchvision as plain numbers: one-element tensors
// would turn every step of its matrix arithmetic into a tensor operation.
nb::object random_transform_inner(Call &c) {
    nb::handle height = c.captured("height"), width = c.captured("width"), degrees = c.captured("degrees"),
               translate = c.captured("translate"), scale = c.captured("scale");
    nb::handle x = c["x"];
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
    nb::object s = lo + u3 * (getitem(scale, 1) - lo);
    nb::list shift;
    shift.append(tx);
    shift.append(ty);
    nb::object tfx = own("affine")(x, "angle"_a = angle, "translate"_a = shift, "scale"_a = s, "shear"_a = zero,
                                   "interpolation"_a = c.captured("interpolation"), "fill"_a = zero);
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
nb::object get_transforms(Call &c) {
    nb::handle transf = c["transf"], height = c["height"], width = c["width"];
    nb::list transforms = transform_base::level_list(own, c);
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
nb::object random_crop(Call &c) {
    check_c_integer(c["height"]);
    check_c_integer(c["width"]);
    nb::list size;
    size.append(c["height"]);
    size.append(c["width"]);
    nb::object crop = own("RandomResizedCrop")(size, "scale"_a = c["scale"],
                                               "ratio"_a = nb::make_tuple(nb::int_(1), nb::int_(1)),
                                               "antialias"_a = nb::bool_(true));
    return closure("random_crop").capture("crop", crop).body(random_crop_inner).build();
}

nb::object roll(Call &c) { return closure_over("roll", c, {"height", "width", "translate"}, roll_inner); }

nb::object random_transform(Call &c) {
    return closure_over("random_transform", c,
                        {"height", "width", "degrees", "translate", "scale", "interpolation"},
                        random_transform_inner);
}

}  // namespace lumvex::vision::transforms
