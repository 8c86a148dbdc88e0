// lumvex.vision.label_sets: the built-in class label tables.
#include "native.hpp"

#include "imagenet_classes.inc"

namespace nb = nanobind;

NB_MODULE(label_sets, m) {
    nb::dict imagenet_dict;
    for (int i = 0; i < 1000; ++i) imagenet_dict[nb::int_(i)] = nb::str(kImagenetClasses[i]);
    m.attr("imagenet_dict") = imagenet_dict;

    // Short names: each description up to its first comma.
    nb::list imagenet;
    for (nb::handle value : nb::borrow<nb::dict>(m.attr("imagenet_dict")).values())
        imagenet.append(value.attr("split")(",")[0]);
    m.attr("imagenet") = imagenet;

    nb::list imagenette;
    for (const char *s : {"tench", "English springer", "cassette player", "chain saw", "church", "French horn",
                          "garbage truck", "gas pump", "golf ball", "parachute"})
        imagenette.append(s);
    m.attr("imagenette") = imagenette;

    nb::list pascal_voc;
    for (const char *s : {"background", "aeroplane", "bicycle", "bird", "boat", "bottle", "bus", "car", "cat",
                          "chair", "cow", "diningtable", "dog", "horse", "motorbike", "person", "pottedplant",
                          "sheep", "sofa", "train", "tvmonitor"})
        pascal_voc.append(s);
    m.attr("pascal_voc") = pascal_voc;
}
