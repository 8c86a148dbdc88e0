// lumvex.common_utils.run_recorder: file names made from outside text.
//
// Labels and run types come from callers and from downloaded model
// configurations, and they end up in file names: each becomes one harmless name
// part, and every file the Logger writes must resolve to a place inside the
// output folder.
#include "run_recorder.hpp"

#include <string>

namespace lumvex::common_utils::run_recorder {

// Path separators and NUL turn into "_", and so do leading dots (no hidden
// files, no "." or ".." parts). Ordinary labels pass unchanged.
nb::object safe_name_part(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "a file name part must be a str, not " + native::type_name(text));
    nb::object s = nb::borrow(text);
    nb::str underscore("_");
    const char separators_and_nul[] = {'/', '\\', '\0'};
    for (char ch : separators_and_nul) {
        nb::object needle = checked(PyUnicode_FromStringAndSize(&ch, 1));
        s = checked(PyUnicode_Replace(s.ptr(), needle.ptr(), underscore.ptr(), -1));
    }
    Py_ssize_t n = length(s);
    Py_ssize_t dots = 0;
    while (dots < n && PyUnicode_ReadChar(s.ptr(), dots) == '.') ++dots;
    if (dots == 0) return s;
    nb::object rest = checked(PyUnicode_Substring(s.ptr(), dots, n));
    return nb::str(std::string(static_cast<size_t>(dots), '_').c_str()) + rest;
}

// This also refuses a link planted in the folder that points elsewhere.
void check_inside_output_folder(nb::handle path) {
    nb::object ospath = own("os").attr("path");
    nb::object root = ospath.attr("realpath")(kOutputFolder);
    nb::object target = ospath.attr("realpath")(path);
    nb::object common = ospath.attr("commonpath")(nb::make_tuple(root, target));
    if (!equal(common, root) || equal(target, root))
        raise(PyExc_ValueError,
              "refusing to write " + native::repr(path) + " outside the output folder " + kOutputFolder);
}

nb::object stored_path(nb::handle path) { return truthy(path) ? nb::borrow(path) : nb::object(nb::str("")); }

}  // namespace lumvex::common_utils::run_recorder
