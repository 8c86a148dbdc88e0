// A PIL image (Image.open(...)) handed to a routine that takes an image batch:
// the generators and saliency routines of both frameworks refuse it in words
// that fit it. It is one image, channels last (numpy reads it as (H, W, C), or
// (H, W) for a one-band image such as mode "L"), without a batch axis; so the
// hint every other three-axis image gets ("input[None] adds it") would leave a
// channels-first routine with the channels in the wrong place, and none of the
// routines converts a PIL image itself. The text says what to do for the
// routine's layout: convert it to an array, put its channels where the routine
// reads them, add the batch axis.
#pragma once

#include "host.hpp"
#include "native.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lumvex::vision::pil_image {

namespace nb = nanobind;
using namespace lumvex::native;

// Whether `value` is a PIL image. PIL is not imported for this: a caller who
// has a PIL image has loaded PIL.Image already.
inline bool is_pil_image(nb::handle value) {
    nb::object module = import("sys").attr("modules").attr("get")("PIL.Image");
    if (module.is_none()) return false;
    nb::object image_type = getattr_or_none(module, nb::str("Image"));
    return !image_type.is_none() && PyType_Check(image_type.ptr()) && is_instance(value, image_type);
}

// The image's shape as numpy reads it, (H, W, bands) or (H, W) for one band,
// from its size and bands, which PIL knows without loading the pixels; empty
// when the image does not say them plainly.
inline std::optional<std::vector<Index>> array_shape(nb::handle image) {
    try {
        nb::object size = image.attr("size");
        if (length(size) != 2) return std::nullopt;
        std::vector<Index> shape{to_size(getitem(size, 1), "an image side"),
                                 to_size(getitem(size, 0), "an image side")};
        const Index bands = length(image.attr("getbands")());
        if (bands != 1) shape.push_back(bands);
        return shape;
    } catch (nb::python_error &e) {
        // What is not an Exception (KeyboardInterrupt, SystemExit) is the caller's to see.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// What a PIL image given as `input` is and how to make it the batch of a
// routine that reads channels last (`channels_last`) or channels first after
// the batch axis, for the end of a refusal: "got a PIL image ...: convert it
// to an array, ...".
inline std::string given_text(nb::handle image, bool channels_last) {
    const std::optional<std::vector<Index>> shape = array_shape(image);
    const bool one_band = shape && shape->size() == 2;
    std::string text = "a PIL image, one image with its channels last and no batch axis";
    if (shape) text += " (an array of shape " + shape_text(*shape) + ")";
    if (channels_last)
        return text + (one_band ? ": convert it to an array and add the batch axis and its channel axis, "
                                  "np.asarray(image)[None, :, :, None]"
                                : ": convert it to an array and add the batch axis, np.asarray(image)[None]");
    return text + (one_band ? ": convert it to an array and add the batch axis and its channel axis, "
                              "np.asarray(image)[None, None]"
                            : ": convert it to an array, move its channels first and add the batch axis, "
                              "np.asarray(image).transpose(2, 0, 1)[None]");
}

}  // namespace lumvex::vision::pil_image
