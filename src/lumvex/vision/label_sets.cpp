// lumvex.vision.label_sets: the built-in class label tables, built once when the
// module is loaded, each name bound as soon as its table is complete.
#include "native.hpp"

#include "imagenet_classes.inc"

namespace lumvex::vision::label_sets {

namespace nb = nanobind;

namespace {

// Turns C string tables into Python lists and a dictionary, and binds them on the module by
// walking kTables from top to bottom. The order of that table matters: `imagenet` is derived from
// `imagenet_dict`, which it reads back from the module, so the dictionary must be bound first. The
// results are ordinary mutable objects shared by all importers.
nb::list texts(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *s : items) l.append(s);
    return l;
}

nb::object imagenet_dict(nb::module_ &) {
    nb::dict d;
    // kImagenetClasses must hold at least 1000 entries. Keys go in as 0 to 999 in rising order,
    // and the short names depend on that order.
    for (int i = 0; i < 1000; ++i) d[nb::int_(i)] = nb::str(kImagenetClasses[i]);
    return d;
}

// Short names: each description of the module's imagenet_dict up to its first
// comma.
nb::object imagenet(nb::module_ &m) {
    // Dictionaries iterate in insertion order, so position i here is class i. A description "a, b"
    // gives "a", and one without a comma is kept whole.
    nb::list names;
    for (nb::handle value : m.attr("imagenet_dict").attr("values")())
        names.append(lumvex::native::getitem(value.attr("split")(","), 0));
    return names;
}

nb::object imagenette(nb::module_ &) {
    return texts({"tench", "English springer", "cassette player", "chain saw", "church", "French horn", "garbage truck",
                  "gas pump", "golf ball", "parachute"});
}

nb::object pascal_voc(nb::module_ &) {
    return texts({"background", "aeroplane", "bicycle",     "bird",  "boat",        "bottle", "bus",
                  "car",        "cat",       "chair",       "cow",   "diningtable", "dog",    "horse",
                  "motorbike",  "person",    "pottedplant", "sheep", "sofa",        "train",  "tvmonitor"});
}

struct Table {
    const char *name;
    // Receives the module so that a table can be built from one bound earlier.
    nb::object (*make)(nb::module_ &);
};

const Table kTables[] = {
    {"imagenet_dict", imagenet_dict},
    {"imagenet", imagenet},
    {"imagenette", imagenette},
    {"pascal_voc", pascal_voc},
};

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "Built-in class label tables.\n"
        "\n"
        "imagenet_dict maps each ImageNet class index to its description, imagenet holds each description's\n"
        "short name (up to its first comma) by index, and imagenette and pascal_voc list the labels of\n"
        "those data sets in output order.";
    for (const Table &t : kTables) m.attr(t.name) = t.make(m);
}

}  // namespace lumvex::vision::label_sets

NB_MODULE(label_sets, m) { lumvex::vision::label_sets::define_module(m); }
