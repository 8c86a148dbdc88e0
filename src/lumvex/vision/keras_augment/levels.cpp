// Transform lists by level name.
#include "keras_augment.hpp"

namespace lumvex::keras_augment {

namespace {

struct Strength {
    const char *name;
    double value;
};

struct Level {
    const char *name;
    const char *factory;
    std::vector<Strength> strengths;  // keyword arguments after height and width
};

// The affine levels from small to extra large, then the shift-only ones, the
// roll and the crop. Rotation is a fraction of a full turn; translation and zoom
// fractions of the image's sides.
const std::vector<Level> &levels() {
    static const std::vector<Level> table = {
        {"s", "random_transform", {{"rotation", 0.05}, {"translate", 0.05}, {"scale", 0.05}}},
        {"m", "random_transform", {{"rotation", 0.1}, {"translate", 0.05}, {"scale", 0.1}}},
        {"l", "random_transform", {{"rotation", 0.2}, {"translate", 0.1}, {"scale", 0.2}}},
        {"xl", "random_transform", {{"rotation", 0.2}, {"translate", 0.2}, {"scale", 0.2}}},
        {"shift", "random_transform", {{"translate", 0.2}}},
        {"shift_scale", "random_transform", {{"translate", 0.2}, {"scale", 0.2}}},
        {"roll", "roll", {{"translate", 0.2}}},
        {"random_crop", "random_crop", {}},
    };
    return table;
}

}  // namespace

// Every name is compared, whatever the earlier comparisons gave; a name outside
// the table adds nothing, so the list may hold only the alpha closure, or be
// empty.
nb::object get_transforms(Call &c) {
    nb::handle transf = c["transf"], height = c["height"], width = c["width"];
    nb::list transforms = transform_base::level_list(own, c);
    for (const Level &level : levels()) {
        if (!equals_text(transf, level.name)) continue;
        nb::dict keywords;
        for (const Strength &s : level.strengths) keywords[s.name] = nb::float_(s.value);
        transforms.append(own(level.factory)(height, width, **keywords));
    }
    return std::move(transforms);
}

}  // namespace lumvex::keras_augment
