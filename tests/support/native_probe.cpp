// native_probe: native functions that exist only for the native layer's tests.
//
// The package's own functions do not use every shape of parameter list the
// function type supports, nor may a test reach into their state; these do.
// Each function of the first group returns its bound Args members in order, so a
// test can compare it with a Python def of the same signature. The module is
// built with LUMVEX_TEST_MODULES and never installed.
#include "native.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace lumvex::native;

namespace {

constexpr const char *kModule = "native_probe";

// ---- parameter lists ----

struct PlainArgs {
    nb::object a, b, c;
};
nb::object plain(PlainArgs &p) { return nb::make_tuple(p.a, p.b, p.c); }

struct KeywordOnlyArgs {
    nb::object a, b, c;
};
nb::object keyword_only(KeywordOnlyArgs &p) { return nb::make_tuple(p.a, p.b, p.c); }

struct PositionalOnlyArgs {
    nb::object a, b, c;
};
nb::object positional_only(PositionalOnlyArgs &p) { return nb::make_tuple(p.a, p.b, p.c); }

struct CatchAllArgs {
    nb::object a;
    nb::tuple args;
    nb::object b;
    nb::dict kwargs;
};
nb::object catch_all(CatchAllArgs &p) { return nb::make_tuple(p.a, p.args, p.b, p.kwargs); }

struct EverythingArgs {
    nb::object a, b, c;
    nb::tuple args;
    nb::object d, e;
    nb::dict kwargs;
};
nb::object everything(EverythingArgs &p) { return nb::make_tuple(p.a, p.b, p.c, p.args, p.d, p.e, p.kwargs); }

nb::object nothing(NoArgs &) { return nb::make_tuple(); }

// Parameters the body never reads are declared without a member.
struct UnusedArgs {
    nb::object a;
};
nb::object unused(UnusedArgs &p) { return nb::make_tuple(p.a); }

struct AnnotatedArgs {
    nb::object a, b;
};
nb::object annotated(AnnotatedArgs &p) { return nb::make_tuple(p.a, p.b); }

// The function object itself, as the binder hands it to the body.
struct ItselfArgs : WithFunction {
    nb::object x;
};
nb::object itself(ItselfArgs &p) { return nb::make_tuple(nb::borrow(p.function), p.x); }

// ---- closures with a state ----

struct XArgs {
    nb::object x;
};

// A keeper remembers the object its factory was given, every argument it was
// called with, and (as plain numbers) how often it was called and when. Its
// state is an aggregate without a visit: the collector finds its objects by
// the members themselves, vectors of objects and of nested structs included.
struct KeeperCall {
    nb::object argument;
    Py_ssize_t number;
};

struct KeeperState {
    nb::object value;
    std::vector<nb::object> arguments;
    std::vector<KeeperCall> history;
    Py_ssize_t calls = 0;
    std::string name = "keeper";
};

nb::object keeper_inner(KeeperState &s, XArgs &a) {
    ++s.calls;
    s.arguments.push_back(a.x);
    s.history.push_back(KeeperCall{a.x, s.calls});
    nb::list history;
    for (const KeeperCall &h : s.history) history.append(h.argument);
    return nb::make_tuple(s.value, nb::int_(s.calls), history);
}

nb::object keeper(XArgs &a) {
    return local_function(kModule, "keeper", "inner")
        .body(keeper_inner, {{"x", &XArgs::x, nb::none()}}, KeeperState{a.x, {}, {}, 0, "keeper"})
        .build();
}

// A relay calls the function its factory was given: a chain of relays is a
// chain of native calls. Its state hands its object to the collector itself.
struct RelayState {
    nb::object target;
    template <class V>
    void visit(V &&v) {
        v(target);
    }
};

nb::object relay_inner(RelayState &s, XArgs &a) { return s.target(a.x); }

nb::object relay(XArgs &a) {
    return local_function(kModule, "relay", "inner").body(relay_inner, {{"x", &XArgs::x}}, RelayState{a.x}).build();
}

// What the collector does to a function in a garbage cycle, done on demand.
nb::object clear(XArgs &a) {
    if (!is_native_function(a.x)) raise(PyExc_TypeError, "clear() takes a native function");
    inquiry clear_slot = Py_TYPE(a.x.ptr())->tp_clear;
    clear_slot(a.x.ptr());
    return nb::none();
}

// ---- declarations the builder refuses ----

struct TwoArgs {
    nb::object a, b;
};
nb::object two(TwoArgs &p) { return nb::make_tuple(p.a, p.b); }

struct TupleArgs {
    nb::tuple a;
};
nb::object tuple_body(TupleArgs &p) { return p.a; }

nb::object misdeclared(XArgs &a) {
    std::string which = str(a.x);
    Function f("misdeclared");
    if (which == "unbound member")
        f.body(two, {{"a", &TwoArgs::a}, {"b"}});
    else if (which == "member bound twice")
        f.body(two, {{"a", &TwoArgs::a}, {"b", &TwoArgs::a}});
    else if (which == "tuple for a plain parameter")
        f.body(tuple_body, {{"a", &TupleArgs::a}});
    else if (which == "marker with a member")
        f.body(two, {{"a", &TwoArgs::a}, {"*", &TwoArgs::b}});
    else
        raise(PyExc_ValueError, "no such case");
    return f.build();
}

}  // namespace

NB_MODULE(native_probe, m) {
    Module mod(m, kModule);
    nb::object none = nb::none(), two_ = nb::int_(2), three = nb::int_(3), five = nb::int_(5);
    nb::object int_type = nb::borrow((PyObject *)&PyLong_Type), list_type = nb::borrow((PyObject *)&PyList_Type);
    using P = PlainArgs;
    using K = KeywordOnlyArgs;
    using O = PositionalOnlyArgs;
    using C = CatchAllArgs;
    using E = EverythingArgs;
    define(mod,
           {
               def("plain", nullptr, {{"a", &P::a}, {"b", &P::b, two_}, {"c", &P::c, none}}, plain),
               def("keyword_only", nullptr, {{"a", &K::a}, {"*"}, {"b", &K::b}, {"c", &K::c, three}}, keyword_only),
               def("positional_only", nullptr, {{"a", &O::a}, {"b", &O::b, two_}, {"/"}, {"c", &O::c, three}},
                   positional_only),
               def("catch_all", nullptr,
                   {{"a", &C::a}, {"*args", &C::args}, {"b", &C::b, nb::int_(1)}, {"**kwargs", &C::kwargs}}, catch_all),
               def("everything", nullptr,
                   {{"a", &E::a},
                    {"b", &E::b, two_},
                    {"/"},
                    {"c", &E::c, three},
                    {"*args", &E::args},
                    {"d", &E::d},
                    {"e", &E::e, five},
                    {"**kwargs", &E::kwargs}},
                   everything),
               def("nothing", nullptr, {}, nothing),
               def("unused", nullptr, {{"a", &UnusedArgs::a}, {"ignored"}, {"*ignored_args"}, {"**ignored_kwargs"}},
                   unused),
               def("annotated", "Two annotated parameters.",
                   {{"a", &AnnotatedArgs::a, {}, int_type}, {"b", &AnnotatedArgs::b, nb::str("x"), nb::str("str")}},
                   annotated, list_type),
               def("itself", nullptr, {{"x", &ItselfArgs::x, none}}, itself),
               def("keeper", nullptr, {{"value", &XArgs::x}}, keeper),
               def("relay", nullptr, {{"target", &XArgs::x}}, relay),
               def("clear", nullptr, {{"function", &XArgs::x}}, clear),
               def("misdeclared", nullptr, {{"case", &XArgs::x}}, misdeclared),
           });
}
