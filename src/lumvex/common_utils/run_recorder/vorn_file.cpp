// lumvex.common_utils.run_recorder: VornFile, the record of one step image.
//
// Made with the content type "IMAGE", it turns the array it is given into a
// displayable image (batch axis dropped, channels last, at most four channels,
// values rescaled) and writes it at once to its path; it keeps the path, a
// caption and a priority for the remote client, and the processed pixels for
// Weights & Biases.
#include "arrays.hpp"

#include <algorithm>
#include <string>

namespace lumvex::common_utils::run_recorder {

namespace {

// The text after the path's last "/", up to its first ".".
nb::object text_stem(nb::handle path) {
    nb::object last = getitem(nb::str(path).attr("split")("/"), -1);
    return getitem(last.attr("split")("."), 0);
}

nb::object last_axis(nb::handle array) { return getitem(array.attr("shape"), -1); }
bool last_axis_is(nb::handle array, long n) { return compare_bool(last_axis(array), nb::int_(n), Py_EQ); }

// The index [:, :, key]: channels of a channels-last image.
nb::object channel_key(nb::handle key) { return nb::make_tuple(full_slice(), full_slice(), key); }

// The most channels an image file shows (colour and alpha).
constexpr Py_ssize_t kShownChannels = 4;

// channel_ix says which axis of an image holds its channels: the first (1) or
// the last (any other value). An image is in the other layout when read by
// channel_ix it has more channels than a file shows, while read the other way
// it is an ordinary picture: at most four channels, on sides longer than its
// channel count. Laid out by channel_ix, it would become a picture as many
// pixels wide (or high) as it has channels; it is refused, so that no such file
// is written.
void check_channel_axis(const std::vector<Py_ssize_t> &shape, nb::handle channel_ix, bool channels_first) {
    const Py_ssize_t named = channels_first ? shape[0] : shape[2], other = channels_first ? shape[2] : shape[0];
    const Py_ssize_t other_sides = std::min(shape[1], channels_first ? shape[0] : shape[2]);
    if (named <= kShownChannels || other > kShownChannels || other_sides <= other) return;
    const std::string picture = channels_first ? std::to_string(shape[1]) + " x " + std::to_string(shape[2])
                                               : std::to_string(shape[0]) + " x " + std::to_string(shape[1]);
    nb::object message =
        nb::str(
            "channel_ix {!r} reads the image of shape {} as {}: {} channels on a picture of {} pixels. Its {} axis "
            "holds the channels: images laid out {} need channel_ix {} (config.vision_config.channel_ix of a run)")
            .attr("format")(channel_ix, nb::str(shape_text(shape).c_str()),
                            channels_first ? "(channels, H, W)" : "(H, W, channels)", named, nb::str(picture.c_str()),
                            channels_first ? "last" : "first", channels_first ? "channels last" : "channels first",
                            channels_first ? 3 : 1);
    raise_instance(nb::handle(PyExc_ValueError)(message));
}

// Height x width x channels, channels cut to four (the last one kept as the
// alpha), from one image or the first of a batch. The 4-channel steps write
// into the caller's array, as views of it are taken throughout.
nb::object channels_last(nb::handle pixels_arg, nb::handle channel_ix) {
    nb::object pixels = nb::borrow(pixels_arg);
    if (shape_of(pixels, "pixels").size() == 4) {
        own("log")("Found 4D image - assuming batch size 1");
        pixels = getitem(pixels, 0);
    }
    std::vector<Py_ssize_t> shape = shape_of(pixels, "pixels");
    if (shape.size() != 3) shape_error("pixels", "an image of three axes (or a batch of them, four axes)", shape);
    const bool channels_first = compare_bool(channel_ix - nb::int_(1), nb::int_(0), Py_EQ);
    check_channel_axis(shape, channel_ix, channels_first);
    if (channels_first) pixels = pixels.attr("transpose")(nb::make_tuple(1, 2, 0));

    Py_ssize_t count = shape_of(pixels, "pixels")[2];
    if (count > 4) {
        own("log")(
            nb::str(("Found image with " + std::to_string(count) + " channels. Hiding extra channels...").c_str()));
        setitem(pixels, channel_key(nb::int_(3)), getitem(pixels, channel_key(nb::int_(-1))));
        pixels = getitem(pixels, channel_key(nb::slice(nb::none(), nb::int_(4), nb::none())));
    }
    return pixels;
}

// Values from 0 to 1: colour and alpha rescaled apart, in place, for four
// channels (a fully transparent alpha shown opaque, as it would hide the
// image); the whole image at once otherwise. One channel loses its axis.
nb::object rescaled(nb::object pixels) {
    if (last_axis_is(pixels, 4)) {
        nb::object colour = channel_key(nb::slice(nb::none(), nb::int_(-1), nb::none()));
        nb::object alpha = channel_key(nb::slice(nb::int_(-1), nb::none(), nb::none()));
        setitem(pixels, colour, own("normalise")(getitem(pixels, colour)));
        setitem(pixels, alpha, own("normalise")(getitem(pixels, alpha)));
        if (compare_bool(own("np").attr("mean")(getitem(pixels, alpha)), nb::int_(0), Py_EQ))
            setitem(pixels, alpha, nb::int_(1));
    } else {
        pixels = own("normalise")(pixels);
    }
    if (last_axis_is(pixels, 1)) pixels = own("np").attr("squeeze")(pixels, "axis"_a = -1);
    return pixels;
}

}  // namespace

nb::object vorn_file_init(VornFileArgs &a) {
    nb::handle self = a.self, content_type = a.content_type, pixels = a.pixels;
    nb::object path = stored_path(a.path);
    nb::setattr(self, "content_type", content_type);
    nb::setattr(self, "path", path);
    nb::setattr(self, "name", text_stem(path));
    nb::setattr(self, "pixels", pixels);
    nb::setattr(self, "caption", a.caption);
    nb::setattr(self, "priority", a.priority);
    if (!equals_text(content_type, "IMAGE")) return nb::none();

    check_object_cells(pixels, "pixels");
    nb::object image = rescaled(channels_last(pixels, a.channel_ix));
    nb::setattr(self, "pixels", image);
    nb::object bytes = (image * nb::int_(255)).attr("astype")("uint8");
    own("Image").attr("fromarray")(bytes).attr("save")(path);
    return nb::none();
}

// Grey becomes three equal colour channels, grey with alpha becomes RGBA; both
// replace the stored pixels, so a later call finds the same content.
nb::object vorn_file_to_wandb_image(SelfArgs &a) {
    nb::handle self = a.self;
    if (!equals_text(self.attr("content_type"), "IMAGE")) return nb::none();
    nb::object np = own("np");
    nb::object pixels = self.attr("pixels");
    if (length(pixels.attr("shape")) == 2) {
        pixels = np.attr("stack")(nb::make_tuple(pixels, pixels, pixels), "axis"_a = -1);
        nb::setattr(self, "pixels", pixels);
    }
    if (last_axis_is(pixels, 2)) {
        nb::object grey = getitem(pixels, channel_key(nb::int_(0)));
        nb::object alpha = getitem(pixels, channel_key(nb::int_(1)));
        pixels = np.attr("stack")(nb::make_tuple(grey, grey, grey, alpha), "axis"_a = -1);
        nb::setattr(self, "pixels", pixels);
    }
    nb::object mode = nb::none();
    if (last_axis_is(pixels, 1))
        mode = nb::str("L");
    else if (last_axis_is(pixels, 3))
        mode = nb::str("RGB");
    else if (last_axis_is(pixels, 4))
        mode = nb::str("RGBA");
    return own("wandb").attr("Image")(pixels, "caption"_a = self.attr("caption"), "mode"_a = mode);
}

}  // namespace lumvex::common_utils::run_recorder
