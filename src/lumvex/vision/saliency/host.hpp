// lumvex.vision.saliency: host arrays over torch tensors.
//
// The level loop keeps its maps, scores and drops in host tensors of torch's
// default float dtype and hands their memory to the shared perturbation kernels
// (shared/perturbation.hpp) through the tensors' numpy views.
#pragma once

#include "saliency.hpp"

#include <initializer_list>

namespace lumvex::vision::saliency {

// A host tensor of T read and written in place through its numpy view, after
// checking that its buffer has exactly the shape and item type the routine
// expects (ValueError naming both otherwise). The tensor is detached, brought
// to the host in T's dtype and made contiguous first.
template <typename T>
class HostArray {
public:
    HostArray(nb::handle tensor, nb::handle dtype, std::initializer_list<Py_ssize_t> shape, const char *what);
    HostArray(const HostArray &) = delete;
    HostArray &operator=(const HostArray &) = delete;

    // The host tensor (it shares its memory with the array).
    const nb::object &tensor() const { return tensor_; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return size_; }

private:
    nb::object tensor_, array_;
    BufferView view_;
    T *data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace lumvex::vision::saliency
