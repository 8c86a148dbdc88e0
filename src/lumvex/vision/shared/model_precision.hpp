// The PyTorch routines (the generator and the saliency routine) give the model
// images of torch's default float type (float32 unless the caller changed it),
// whatever the input's own dtype. A model of another precision (model.double(),
// or model.half() on the CPU) then fails at its first call with torch's dtype
// error ("mat1 and mat2 must have the same dtype", "Input type (float) and bias
// type (double) should be the same"), which names neither the model nor what
// to do. That failure is raised again naming the model's precision and the
// images', and how to make them agree.
//
// The model is called as before, and nothing more is read of it on a call that
// runs: only when torch refuses the call for a type are its parameters and
// buffers looked at, for one whose float type is not the images'. A model that
// casts its input itself runs as it did; an error of any other cause passes on
// unchanged, as does this one when the model does not say its precision (a
// plain callable, or parameters of the images' type).
#pragma once

#include "native.hpp"

#include <string>

namespace lumvex::vision::model_precision {

namespace nb = nanobind;
using namespace lumvex::native;

// The dtype of the first floating parameter or buffer of `model` that differs
// from `dtype`, or None. Whatever the model's own code raises while this is
// read leaves it None (the caller then reports torch's error as it was).
inline nb::object other_float_dtype(nb::handle model, nb::handle dtype) {
    try {
        for (const char *kind : {"parameters", "buffers"}) {
            nb::object values = getattr_or_none(model, nb::str(kind));
            if (values.is_none() || !PyCallable_Check(values.ptr())) return nb::none();
            for (nb::handle value : values()) {
                nb::object floating = getattr_or_none(value, nb::str("is_floating_point"));
                if (floating.is_none() || !truthy(floating())) continue;
                nb::object its = value.attr("dtype");
                if (!equal(its, dtype)) return its;
            }
        }
    } catch (nb::python_error &e) {
        // What is not an Exception (KeyboardInterrupt, SystemExit) is the caller's to see.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::none();
}

// The method that converts a module to `dtype`, for messages:
// "model.float()", "model.double()", "model.half()", else "model.to(dtype)".
inline std::string conversion_of(nb::handle dtype) {
    const std::string name = lumvex::native::str(dtype);
    if (name == "torch.float32") return "model.float()";
    if (name == "torch.float64") return "model.double()";
    if (name == "torch.float16") return "model.half()";
    if (name == "torch.bfloat16") return "model.bfloat16()";
    return "model.to(" + name + ")";
}

// model(images), its dtype failure named: the model's precision, the images',
// and the conversion that makes them agree; `why` says why the images are of
// their type ("the generator converts input to torch's default float type").
// Raised as torch raised it, a RuntimeError, from torch's error, whose words
// (which may name a type as C++ does, "c10::Half") stay in the cause.
inline nb::object call_model(nb::handle model, nb::handle images, const std::string &why) {
    try {
        return model(images);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        // torch's dtype errors speak of types ("dtype", "Input type", "scalar
        // type"); an error of another kind (shapes that do not match) in a
        // model that casts its input itself is not one of them.
        nb::object message = nb::str(e.value());
        nb::object first_line = getitem(message.attr("partition")("\n"), 0);
        if (!contains(first_line.attr("lower")(), nb::str("type"))) throw;
        nb::object dtype = getattr_or_none(images, nb::str("dtype"));
        if (dtype.is_none()) throw;
        nb::object model_dtype = other_float_dtype(model, dtype);
        if (model_dtype.is_none()) throw;
        const std::string images_dtype = lumvex::native::str(dtype);
        nb::object error = nb::handle(PyExc_RuntimeError)(
            text("the model holds " + lumvex::native::str(model_dtype) + " parameters but is given " + images_dtype +
                 " images, which torch refuses: convert the model to " + images_dtype + " (" + conversion_of(dtype) +
                 ") before the call; " + why + " whatever its own dtype"));
        // torch's message may carry a C++ backtrace: it is not chained then.
        if (contains(message, nb::str("Exception raised from")) || contains(message, nb::str("frame #")))
            raise_instance(error);
        raise_from(error, e);
    }
}

}  // namespace lumvex::vision::model_precision
