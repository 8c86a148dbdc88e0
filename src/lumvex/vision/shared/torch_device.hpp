// The device of the PyTorch routines (lumvex.vision.generation's generator,
// lumvex.vision.saliency's hierarchical_perturbation), as both take it from
// their run configuration: one check, in one text, naming the field each reads.
#pragma once

#include "native.hpp"

namespace lumvex::vision::torch_device {

namespace nb = nanobind;
using namespace lumvex::native;

// `device`, read from the configuration field `field` ("config.device"), as the
// device tensors and the model are moved to: what torch.device takes (a name
// such as "cpu", "cuda", "cuda:1" or "mps", a torch.device, a CUDA ordinal), or
// None, with which torch's `to` leaves a tensor where it is. Anything else
// ("gpu", a number of another kind) is refused naming the field, rather than
// failing at the first tensor moved, in torch's words about device strings.
inline nb::object checked_device(nb::handle torch, nb::handle device, const char *field) {
    if (device.is_none()) return nb::none();
    try {
        torch.attr("device")(device);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        PyObject *kind = e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
        nb::object error = nb::handle(kind)(nb::str("{} must be a torch device such as \"cpu\", \"cuda\" "
                                                    "or \"mps\" (a name, a torch.device or a CUDA ordinal); got {!r}")
                                                .attr("format")(field, device));
        raise_from(error, e);
    }
    return nb::borrow(device);
}

}  // namespace lumvex::vision::torch_device
