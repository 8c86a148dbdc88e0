// lumvex.vision.saliency: host arrays over torch tensors.
#include "host.hpp"

#include <string>

namespace lumvex::vision::saliency {

namespace {

template <typename T>
constexpr const char *format_of() {
    return sizeof(T) == sizeof(double) ? "d" : "f";
}

// The address of the first item, or null when there is none.
void *first_item(const BufferView &v) {
    for (int a = 0; a < v.ndim(); ++a)
        if (v.shape(a) == 0) return nullptr;
    switch (v.ndim()) {
    case 1: return v.item({0});
    case 2: return v.item({0, 0});
    case 3: return v.item({0, 0, 0});
    default: raise(PyExc_ValueError, "a host array of 1 to 3 axes was expected");
    }
}

}  // namespace

template <typename T>
HostArray<T>::HostArray(nb::handle tensor, nb::handle dtype, std::initializer_list<Py_ssize_t> shape,
                        const char *what) {
    tensor_ = tensor.attr("detach")().attr("to")("cpu", dtype).attr("contiguous")();
    array_ = tensor_.attr("numpy")();
    view_.acquire(array_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE);
    bool fits = view_.ndim() == static_cast<int>(shape.size()) && view_.itemsize() == sizeof(T) &&
                std::string(view_.format()) == format_of<T>();
    size_t count = 1;
    int axis = 0;
    for (Py_ssize_t d : shape) {
        fits = fits && axis < view_.ndim() && view_.shape(axis) == d;
        count *= static_cast<size_t>(d);
        ++axis;
    }
    if (!fits)
        raise(PyExc_ValueError, std::string(what) + ": expected shape " + shape_text(shape) + " of " +
                                    (sizeof(T) == sizeof(double) ? "float64" : "float32") + ", got shape " +
                                    shape_text(view_) + " of item format '" + view_.format() + "'");
    size_ = count;
    data_ = static_cast<T *>(first_item(view_));
}

template class HostArray<float>;
template class HostArray<double>;

}  // namespace lumvex::vision::saliency
