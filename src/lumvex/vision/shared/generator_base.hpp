// What the generators of both frameworks (lumvex.vision.generation for
// PyTorch, lumvex.vision.keras_synthesis for Keras) register alike: the
// neighbours' names a generator module binds at load, and the generator's row
// of the module table, its parameters with the defaults the twins share. The
// run itself stays in each module.
#pragma once

#include "native.hpp"

namespace lumvex::vision::generator_base {

namespace nb = nanobind;
using namespace lumvex::native;

// The names a generator module binds at load, in this order (later bindings of
// a name win): the progress bar, the run recorder, the learning-rate probe, the
// framework's objectives (`criteria`) and transforms (`augment`), the common
// utilities and the console's `log`.
inline void bind_neighbours(nb::module_ &m, const char *criteria, const char *augment) {
    bind_from(m, "tqdm", {"tqdm"});
    bind_from(m, "lumvex.common_utils.run_recorder", {"Logger"});
    bind_from(m, "lumvex.common_utils.rate_probe", {"LRFinder"});
    bind_star(m, criteria);
    bind_star(m, augment);
    bind_star(m, "lumvex.common_utils");
    bind_from(m, "lumvex.common_utils.console", {"log"});
}

// The generator's row, with the framework's own `preprocessing` and `optim`
// defaults. The default objects are made once, here, and shared by every call
// that omits the argument; the objectives default to the module's own
// `logit_objective`, bound by bind_neighbours.
inline Def generator_def(nb::module_ &m, const char *doc, nb::object preprocessing, nb::object optim, Body body) {
    nb::object none = nb::none();
    nb::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    return {"generator",
            doc,
            {{"config"},
             {"model"},
             {"target_mask"},
             {"input"},
             {"objectives", default_objectives},
             {"objective_weights", none},
             {"transforms", nb::list()},
             {"preprocessing", preprocessing},
             {"post_processing", nb::list()},
             {"optim", optim},
             {"alpha_mask", none},
             {"alpha_slice", none},
             {"channel_slice", none},
             {"input_mask", none},
             {"type", nb::str("prototype")},
             {"base_classes", none},
             {"base_class_ix", none},
             {"logger", none}},
            body};
}

}  // namespace lumvex::vision::generator_base
