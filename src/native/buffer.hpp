// Array buffers read and written in place, with every index checked.
//
// A caller's array may describe itself however it likes; the view trusts only
// the buffer the array hands out (its own shape, strides and item size), checks
// every index against that shape, and gives the buffer back when it goes.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

namespace lumvex::native {

namespace nb = nanobind;

class BufferView {
public:
    BufferView() = default;
    ~BufferView();
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;

    // Asks `obj` for a buffer with these PyBUF_* flags; false, with no error
    // set, when it offers none.
    bool try_acquire(nb::handle obj, int flags);
    // Same, raising the exporter's own error.
    void acquire(nb::handle obj, int flags);
    void release();

    bool held() const { return held_; }
    int ndim() const { return view_.ndim; }
    // The length of `axis` (IndexError outside 0 .. ndim - 1).
    Py_ssize_t shape(int axis) const;
    Py_ssize_t itemsize() const { return view_.itemsize; }
    // The struct-module format of the items ("B" when the exporter gave none).
    const char *format() const { return view_.format ? view_.format : "B"; }
    bool readonly() const { return view_.readonly != 0; }
    // The address of the item at `index`, one position per axis; IndexError
    // when the count of positions differs from ndim or a position is outside
    // its axis.
    void *item(std::initializer_list<Py_ssize_t> index) const;

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A shape as Python prints a tuple of its lengths: "(2, 3)", "(4,)", "()".
template <typename Lengths>
std::string shape_text(const Lengths &lengths) {
    std::string text = "(";
    size_t n = 0;
    for (auto length : lengths) text += (n++ ? ", " : "") + std::to_string(length);
    return text + (n == 1 ? ",)" : ")");
}
inline std::string shape_text(std::initializer_list<Py_ssize_t> lengths) {
    return shape_text<std::initializer_list<Py_ssize_t>>(lengths);
}
// The shape of the buffer a view holds.
std::string shape_text(const BufferView &view);

// Object arrays: buffers of format "O" whose items are object pointers (numpy's
// dtype=object). The caller vouches that the exporter's cells really hold
// objects (an array that owns its memory does); the cell is found through
// item(), so every index is checked, and reference counts are kept here.
bool holds_objects(const BufferView &view);
// The object in the cell at `index`; None for an empty cell.
nb::object object_item(const BufferView &view, std::initializer_list<Py_ssize_t> index);
// Puts `value` into the cell at `index` and releases what the cell held.
void set_object_item(const BufferView &view, std::initializer_list<Py_ssize_t> index, nb::handle value);

}  // namespace lumvex::native
