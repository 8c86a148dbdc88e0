// lumvex.common_utils.requirements: the package's dependency declarations.
#include "native.hpp"

namespace nb = nanobind;
using namespace lumvex::native;

namespace {
constexpr const char *kModule = "lumvex.common_utils.requirements";

nb::dict entry(const char *requirement, bool optional) {
    nb::dict d;
    d["requirement"] = requirement;
    d["optional"] = nb::bool_(optional);
    return d;
}
}  // namespace

NB_MODULE(requirements, m) {
    bind_from(m, "typing", {"TypedDict", "List", "Dict"});

    // class RequirementSpec(TypedDict): requirement: "str"; optional: "bool"
    nb::dict annotations;
    annotations["requirement"] = "str";
    annotations["optional"] = "bool";
    nb::object exec_body = Function("exec_body")
                               .param("ns")
                               .capture("annotations", annotations)
                               .body([](Call &c) -> nb::object {
                                   c.at(0)["__module__"] = kModule;
                                   c.at(0)["__qualname__"] = "RequirementSpec";
                                   c.at(0)["__annotations__"] = c.captured("annotations");
                                   return nb::none();
                               })
                               .build();
    nb::object spec = import("types").attr("new_class")("RequirementSpec", nb::make_tuple(m.attr("TypedDict")),
                                                        nb::dict(), exec_body);
    m.attr("RequirementSpec") = spec;
    m.attr("RequirementList") = m.attr("List")[spec];
    m.attr("OptionalRequirements") =
        m.attr("Dict")[nb::make_tuple(nb::handle((PyObject *)&PyUnicode_Type), m.attr("RequirementList"))];

    nb::list install;
    for (const char *r : {"ipython>=7.23.1", "pandas>=1.4.4", "tqdm>=4.42.1", "wandb>=0.15.4", "numpy>=1.19.5",
                          "transformers>=4.30.2", "matplotlib>=3.3.4", "sentry-sdk>=1.37.1", "python-dotenv>=1.0.0"})
        install.append(r);
    m.attr("INSTALL_REQUIRES") = install;

    nb::dict optional;
    nb::list tf;
    tf.append(entry("tensorflow>=2.4.0", false));
    tf.append(entry("tensorflow-macos>=2.5.0; platform_system=='Darwin'", true));
    optional["tensorflow"] = tf;
    nb::list torch;
    torch.append(entry("torch>=1.13.0", false));
    torch.append(entry("torchvision>=0.14.0", false));
    torch.append(entry("timm>=0.9.12", false));
    optional["torch"] = torch;
    m.attr("optional_requirements") = optional;

    nb::dict extras;
    nb::dict current = nb::borrow<nb::dict>(m.attr("optional_requirements"));
    for (auto [key, reqs] : current) {
        nb::list names;
        for (nb::handle e : reqs) names.append(e["requirement"]);
        extras[nb::str("with-{}").attr("format")(key)] = names;
    }
    m.attr("EXTRAS_REQUIRE") = extras;
}
