// How the Keras routines (keras_synthesis's generator and keras_attribution's
// saliency routine) call a caller's model outside their own graphs, and in
// which precision they take its scores. Compiled into both modules.
//
// An eager Keras call costs several times a call of the same model through a
// graph function, and keeps every layer's output of its batch until it
// returns, so a Keras model (any Keras layer) is called through one. Its trace
// leaves the batch axis open, so batches of any length of one image shape share
// it, and it is kept per model for as long as the model lives, so that a later
// call on the same model (a loop over classes or images) reuses it instead of
// tracing the model again: the cache refers to the model only weakly, and so
// does the traced function (it reads the model through a weak reference, and
// only while tracing), so keeping the function never keeps the model; when the
// model goes, its entry goes with it.
#pragma once

#include "native.hpp"

namespace lumvex::vision::keras_models {

namespace nb = nanobind;

// A model's scores in the precision the routines return them: 16-bit floats
// (a model built under a mixed-precision policy computes and returns them
// unless its last layer says dtype="float32") widened to float32, as Keras
// advises for such a model's outputs; scores of any other type (float32,
// float64) as the model gives them. A value without a dtype is returned as it
// is, for the routine's own checks to name.
nb::object widened(nb::handle tf, nb::handle scores);

// The graph functions of the Keras models a routine has seen, kept across its
// calls: {id(model): (weak reference to the model, graph function)}, an entry
// dropped when its model goes.
struct ModelCache {
    nb::object models;
};

// What a routine calls its model through outside its own graphs: for a Keras
// model (a layer), its graph function from `cache` (made on first use by the
// routine's `tf`, named `<routine>.<locals>.model_call` of `module`, its scores
// widened inside the graph), traced for float32 batches of `batch_shape` but
// for the first axis, which the trace leaves open; any other callable as it is.
nb::object model_function(ModelCache &cache, nb::handle tf, const char *module, const char *routine, nb::handle model,
                          nb::handle batch_shape);

}  // namespace lumvex::vision::keras_models
