// Array buffers read and written in place, with every index checked.
#include "buffer.hpp"

#include "errors.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace lumvex::native {

// Holds at most one exported Python buffer per view and turns an index with one position per axis
// into an item's address. Acquiring sets the held flag, shape() and item() refuse to work without
// it, and release() clears it. Object cells are reached through the same item() lookup after a
// check of the format and item size.
std::string shape_text(const BufferView &view) {
    std::vector<Py_ssize_t> lengths;
    for (int axis = 0; axis < view.ndim(); ++axis) lengths.push_back(view.shape(axis));
    return shape_text(lengths);
}

BufferView::~BufferView() { release(); }

void BufferView::release() {
    // The flag makes a repeated call do nothing, so both acquire functions and the destructor can
    // call this whether or not a buffer is held.
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
}

bool BufferView::try_acquire(nb::handle obj, int flags) {
    release();
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) == 0) {
        held_ = true;
        return true;
    }
    PyErr_Clear();
    return false;
}

void BufferView::acquire(nb::handle obj, int flags) {
    release();
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) throw nb::python_error();
    held_ = true;
}

Py_ssize_t BufferView::shape(int axis) const {
    if (!held_ || axis < 0 || axis >= view_.ndim) raise(PyExc_IndexError, "buffer axis out of range");
    // Without a shape array the length comes from the byte count: 24 bytes of 8-byte items give 3.
    return view_.shape ? view_.shape[axis] : view_.len / (view_.itemsize ? view_.itemsize : 1);
}

void *BufferView::item(std::initializer_list<Py_ssize_t> index) const {
    if (!held_ || (Py_ssize_t)index.size() != view_.ndim)
        raise(PyExc_IndexError, "buffer of " + std::to_string(view_.ndim) + " axes indexed with " +
                                    std::to_string(index.size()) + " positions");
    char *p = static_cast<char *>(view_.buf);
    int axis = 0;
    for (Py_ssize_t i : index) {
        Py_ssize_t n = shape(axis);
        if (i < 0 || i >= n)
            raise(PyExc_IndexError, "position " + std::to_string(i) + " outside axis " + std::to_string(axis) +
                                        " of length " + std::to_string(n));
        Py_ssize_t stride = view_.strides ? view_.strides[axis] : 0;
        if (!view_.strides) {
            // C-contiguous: the stride of an axis is the item size times the
            // lengths of the axes after it.
            stride = view_.itemsize;
            // For shape (2, 3) and 8-byte items the strides come to 24 and 8, so index {1, 2} lies
            // 1*24 + 2*8 = 40 bytes in.
            for (int a = axis + 1; a < view_.ndim; ++a) stride *= shape(a);
        }
        p += i * stride;
        ++axis;
    }
    return p;
}

namespace {

PyObject **object_cell(const BufferView &view, std::initializer_list<Py_ssize_t> index) {
    if (!holds_objects(view)) raise(PyExc_TypeError, "the buffer does not hold objects");
    return static_cast<PyObject **>(view.item(index));
}

}  // namespace

bool holds_objects(const BufferView &view) {
    return view.held() && std::strcmp(view.format(), "O") == 0 &&
           view.itemsize() == static_cast<Py_ssize_t>(sizeof(PyObject *));
}

nb::object object_item(const BufferView &view, std::initializer_list<Py_ssize_t> index) {
    PyObject *value = *object_cell(view, index);
    return value ? nb::borrow(value) : nb::none();
}

void set_object_item(const BufferView &view, std::initializer_list<Py_ssize_t> index, nb::handle value) {
    PyObject **cell = object_cell(view, index);
    if (view.readonly()) raise(PyExc_ValueError, "assignment destination is read-only");
    PyObject *old = *cell;
    *cell = Py_NewRef(value.ptr());
    // Dropped only after the store: a finalizer run here finds the new value in the cell, and
    // storing the object already there cannot free it.
    Py_XDECREF(old);
}

}  // namespace lumvex::native
