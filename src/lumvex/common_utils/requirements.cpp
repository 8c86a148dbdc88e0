// lumvex.common_utils.requirements: the package's dependency declarations, built
// once when the module is loaded.
#include "native.hpp"

namespace lumvex::common_utils::requirements {

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

// The name given here ends up as RequirementSpec's __module__, so it has to match the path the
// module is imported under.
const ModuleAttrs own{"lumvex.common_utils.requirements"};

// The two keys must stay in step with the annotations set in requirement_spec_body: a TypedDict is
// a plain dict at run time, so a misspelt key raises nothing here.
nb::dict entry(const char *requirement, bool optional) {
    nb::dict d;
    d["requirement"] = requirement;
    d["optional"] = nb::bool_(optional);
    return d;
}

nb::list texts(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *s : items) l.append(s);
    return l;
}

// The class body of `class RequirementSpec(TypedDict)`: both keys required,
// their annotations kept as text.
struct ClassBodyArgs {
    nb::object ns;
};
// Runs as the exec_body callback of types.new_class, which passes in the namespace of the class
// being made. Everything has to be written into ns before returning, because the metaclass reads
// it right afterwards; the return value is not used.
nb::object requirement_spec_body(ClassBodyArgs &a) {
    nb::handle ns = a.ns;
    setitem(ns, nb::str("__module__"), nb::str(own.name()));
    setitem(ns, nb::str("__qualname__"), nb::str("RequirementSpec"));
    setitem(ns, nb::str("__doc__"),
            nb::str("One dependency of the package: a requirement string and whether the check may skip it.\n"
                    "\n"
                    "Keys:\n"
                    "    requirement (str): A requirement string, for example \"torch>=1.13.0\", optionally with\n"
                    "        an environment marker (\"tensorflow-macos>=2.5.0; platform_system=='Darwin'\").\n"
                    "    optional (bool): True when the dependency checks leave the entry out.\n"));
    // TypedDict derives its keys from __annotations__, so a key left out here would be unknown to
    // type introspection even if entry() sets it.
    nb::dict annotations;
    annotations["requirement"] = "str";
    annotations["optional"] = "bool";
    setitem(ns, nb::str("__annotations__"), annotations);
    return nb::none();
}

// ---- the module's values, in the order they are bound ----

nb::object requirement_spec(nb::module_ &m) {
    nb::object body = Function("exec_body").body(requirement_spec_body, {{"ns", &ClassBodyArgs::ns}}).build();
    // new_class, unlike a direct call to type, resolves bases that are not classes, which
    // TypedDict is on newer interpreters. The empty keyword dict leaves totality at its default,
    // hence both keys are required.
    return import("types").attr("new_class")("RequirementSpec", nb::make_tuple(m.attr("TypedDict")), nb::dict(), body);
}

nb::object requirement_list(nb::module_ &m) { return m.attr("List")[m.attr("RequirementSpec")]; }

nb::object optional_requirements_type(nb::module_ &m) {
    // The tuple is how Python passes two subscript arguments, giving Dict[str, RequirementList].
    return m.attr("Dict")[nb::make_tuple(nb::handle((PyObject *)&PyUnicode_Type), m.attr("RequirementList"))];
}

nb::object install_requires(nb::module_ &) {
    return texts({"ipython>=7.23.1", "pandas>=1.4.4", "tqdm>=4.42.1", "wandb>=0.15.4", "numpy>=1.19.5",
                  "transformers>=4.30.2", "matplotlib>=3.3.4", "sentry-sdk>=1.37.1", "python-dotenv>=1.0.0"});
}

nb::object optional_requirements(nb::module_ &) {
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
    return optional;
}

// "with-<framework>": every requirement of that framework, optional ones included.
nb::object extras_require(nb::module_ &m) {
    // For example, the "torch" list of three entries becomes "with-torch": ["torch>=1.13.0",
    // "torchvision>=0.14.0", "timm>=0.9.12"]. The optional flag is dropped, and a marker stays
    // inside its string.
    nb::dict extras;
    nb::object items = m.attr("optional_requirements").attr("items")();
    for (nb::handle item : items) {
        std::vector<nb::object> kv = unpack(item, 2);
        nb::list names;
        for (nb::handle e : kv[1]) names.append(getitem(e, nb::str("requirement")));
        setitem(extras, nb::str("with-{}").attr("format")(kv[0]), names);
    }
    return extras;
}

struct Value {
    const char *name;
    nb::object (*make)(nb::module_ &);
};

// Row order matters: a maker reads earlier values back from the module, so RequirementSpec
// precedes RequirementList, which precedes OptionalRequirements, and optional_requirements
// precedes EXTRAS_REQUIRE. A row moved above one it depends on makes the import fail with an
// AttributeError.
const Value kValues[] = {
    {"RequirementSpec", requirement_spec},
    {"RequirementList", requirement_list},
    {"OptionalRequirements", optional_requirements_type},
    {"INSTALL_REQUIRES", install_requires},
    {"optional_requirements", optional_requirements},
    {"EXTRAS_REQUIRE", extras_require},
};

}  // namespace

void define_module(nb::module_ &m) {
    m.doc() =
        "The package's dependency lists.\n"
        "\n"
        "INSTALL_REQUIRES lists the install requirements, optional_requirements the requirements of each\n"
        "framework (\"torch\", \"tensorflow\") as RequirementSpec entries, and EXTRAS_REQUIRE the extras built\n"
        "from them (\"with-torch\", \"with-tensorflow\").";
    // The typing names are bound first because the first three makers look them up on m.
    bind_from(m, "typing", {"TypedDict", "List", "Dict"});
    // Each value is bound before the next maker runs.
    for (const Value &v : kValues) m.attr(v.name) = v.make(m);
}

}  // namespace lumvex::common_utils::requirements

NB_MODULE(requirements, m) { lumvex::common_utils::requirements::define_module(m); }
