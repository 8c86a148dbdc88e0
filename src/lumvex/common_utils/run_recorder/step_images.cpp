// lumvex.common_utils.run_recorder: the image records of a logged step.
//
// verbose_log takes the step's numbers record from step_log, writes one PNG file
// per image and target (the main images; the alpha channel with use_alpha; from
// level 3 the alpha-collapsed and transformed images), lets the final branch add
// the result tables, and hands both records to the logging function at once.
#include "arrays.hpp"

#include <algorithm>
#include <string>

namespace lumvex::common_utils::run_recorder {

namespace {

// One kind of step image: its record name and file name end in these suffixes.
struct ImageKind {
    const char *what;  // the argument the images come from, for messages
    const char *key_suffix;
    const char *file_suffix;
    bool alpha_only;  // the image's last channel, kept as an axis of length 1
};

// What every image file of the step shares.
struct StepImages {
    nb::handle step;
    nb::object file_path, infix, channel_ix;
    std::vector<nb::object> labels, captions;
};

// file_path, step, "_", batch position, "_", infix and target label, suffix.
nb::object image_file_name(const StepImages &s, Py_ssize_t p, const char *suffix) {
    const nb::object &label = s.labels[static_cast<size_t>(p)];
    nb::object name = s.file_path + format_value(s.step) + nb::str("_") + nb::str(nb::int_(p)) + nb::str("_");
    // The plain concatenation decides what a label may be (a text).
    if (!PyUnicode_Check(label.ptr())) (void)(s.infix + label);
    name = name + (s.infix + safe_name_part(label)) + nb::str(suffix);
    check_inside_output_folder(name);
    return name;
}

// The last channel of an image (the alpha), found along the channel axis that
// channel_ix names in the batch layout.
nb::object alpha_pixels(nb::handle image, nb::handle channel_ix) {
    nb::list parts;
    for (long axis = 1; axis <= 3; ++axis)
        parts.append(compare_bool(nb::int_(axis), channel_ix, Py_EQ) ? nb::slice(nb::int_(-1), nb::none(), nb::none())
                                                                     : full_slice());
    return getitem(image, nb::tuple(parts));
}

// One VornFile per image of `batch`, written as it is made. Images are named
// after their target, so a batch may not hold more images than the run has
// targets (or captions).
nb::list image_records(const StepImages &s, nb::handle batch, const ImageKind &kind) {
    check_object_cells(batch, kind.what);
    require_iterable(batch, kind.what, "a batch of images, one per target");
    size_t most = std::min(s.labels.size(), s.captions.size());
    std::vector<nb::object> images = collect_at_most(batch, most + 1);
    if (images.size() > most)
        raise(PyExc_ValueError, std::string(kind.what) + ": expected at most one image per target (" +
                                    std::to_string(most) + "), got more");
    nb::object vorn_file = own("VornFile");
    nb::list records;
    for (size_t p = 0; p < images.size(); ++p) {
        nb::object name = image_file_name(s, static_cast<Py_ssize_t>(p), kind.file_suffix);
        nb::object pixels = kind.alpha_only ? alpha_pixels(images[p], s.channel_ix) : images[p];
        records.append(vorn_file(s.channel_ix, "IMAGE", name, pixels, "caption"_a = s.captions[p]));
    }
    return records;
}

const ImageKind kMain{"post_proc", "", ".png", false};
const ImageKind kAlpha{"post_proc", "_alpha", "_alpha.png", true};
const ImageKind kCollapsed{"post_proc_alpha_collapsed", "_collapsed", "_collapsed.png", false};
const ImageKind kTransformed{"transformed_input", "_transformed", "_transformed.png", false};

}  // namespace

nb::object verbose_log(VerboseLogArgs &a) {
    nb::handle self = a.self, step = a.step, logits = a.logits, probs = a.probs;
    if (compare_bool(self.attr("verbose"), nb::int_(0), Py_LE)) return nb::none();

    nb::object data_log = self.attr("step_log")(step, logits, probs, a.losses, a.lrs, "return_log"_a = true);
    nb::dict file_log;
    auto vision = [&](const char *name) { return vision_field(bound_vision(self), name); };
    StepImages s{step,
                 self.attr("file_path"),
                 self.attr("base_class_labels_str"),
                 vision("channel_ix"),
                 collect_sized(self.attr("target_class_labels"), "target_class_labels"),
                 collect_sized(own("get_labels")(self.attr("target_classes"), vision("class_list"), probs),
                               "the captions from get_labels")};
    nb::object prefix = record_prefix(self);
    auto add = [&](nb::handle batch, const ImageKind &kind) {
        nb::list records = image_records(s, batch, kind);
        file_log[prefix + nb::str(kind.key_suffix)] = records;
        return records;
    };

    nb::list main_images = add(a.post_proc, kMain);
    if (truthy(vision("use_alpha"))) add(a.post_proc, kAlpha);
    if (compare_bool(self.attr("verbose"), nb::int_(3), Py_GE)) {
        if (truthy(vision("use_alpha"))) add(a.post_proc_alpha_collapsed, kCollapsed);
        add(a.transformed_input, kTransformed);
    }

    if (truthy(a.final) && !equals_text(self.attr("type"), "baseline"))
        final_step(self, data_log, main_images, logits, probs, a.orig_logits);

    self.attr("logging_fn")(step, data_log, file_log);
    return nb::none();
}

}  // namespace lumvex::common_utils::run_recorder
