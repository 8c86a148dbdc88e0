// lumvex native function type.
//
// Every public function and every closure of the package is an instance of one
// heap type that behaves like a Python function: it has a name, qualname,
// module, docstring, defaults, an inspect.Signature with annotations, binds as a
// method inside a class, pickles by reference, and reports bad calls with the
// interpreter's own texts.
//
// A body is a plain C++ function (no C++ captures) that receives its arguments
// as members of a struct, bound by position when the function is built:
//
//     struct BlurArgs { nb::object x, ks, sigma; };
//     nb::object blur(BlurArgs &a);                      // reads a.x, a.ks, a.sigma
//     ... .body(blur, {{"x", &BlurArgs::x}, {"ks", &BlurArgs::ks, nb::int_(3)}, ...})
//
// Each parameter is declared once, in order, as `{name, member, default,
// annotation}` (default and annotation optional); the names "*" and "/" are the
// markers of a Python def, "*args" binds an nb::tuple member and "**kwargs" an
// nb::dict member. A call binds the arguments with the interpreter's rules and
// moves each value into its member by index: nothing is looked up by name when
// a function is called, and a misspelt member does not compile. A parameter
// written without a member is accepted and dropped. An Args struct holds
// exactly the members its parameters bind (checked when the function is
// built), so no member is ever read unbound; one that derives from
// `WithFunction` also gets the function object being called, as `a.function`.
// Module rows and methods use table.hpp's `def(name, doc, params, body)`. A
// body's name must not also name a library function (`log`, `round`): the
// body's Args are read off its type, which an overloaded name does not give.
//
// A closure's state is a C++ struct owned by the function object:
//
//     struct ComposeState {
//         nb::object transforms;
//         std::vector<nb::object> seen;
//         Py_ssize_t calls = 0;
//     };
//     nb::object compose_inner(ComposeState &s, XArgs &a);
//     ... local_function(module, "compose", "inner")
//             .body(compose_inner, {{"x", &XArgs::x}}, ComposeState{a.transforms})
//
// The cycle collector sees every Python object a state holds and clears them
// as it does a Python closure's cells. A state that is an aggregate (public
// members, no constructors, no base class) needs nothing more: its members are
// found by themselves, one list for the struct and the collector alike, and
// nb::object members (or subclasses), containers of them (std::vector, arrays)
// and nested aggregates are visited; numbers, flags, enums and texts, and
// containers of those, hold no Python object and are skipped. A member of any
// other type does not compile. A struct that is not an aggregate, or that holds
// such a member, writes the list itself:
//
//     template <class V> void visit(V &&v) { v(transforms); v(seen); }
//
// handing every Python object it holds (members, containers of them, nested
// structs) to `v`; a struct with a visit is always visited through it. A state
// owns its objects (visiting an nb::handle does not compile), and every
// function built gets a copy of its own. Once the collector has cleared a
// state, calling the function raises RuntimeError: a body never reads a
// cleared state.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumvex::native {

namespace nb = nanobind;

enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Param {
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    nb::object default_value;  // null handle: no default
    nb::object annotation;     // null handle: no annotation
};

// ---- typed parameters and closure state ----

// Base of an Args struct whose body needs the function object being called:
// the binder sets `function` (borrowed for the call) before the body runs.
struct WithFunction {
    nb::handle function;
};

// The Args of a function without parameters.
struct NoArgs {};

namespace detail {

// Which kind of member a parameter binds: none (the value is dropped), an
// nb::object (a plain parameter), an nb::tuple (*args) or an nb::dict (**kwargs).
enum class Slot : unsigned char { none, object, tuple, dict };

template <class Args>
struct Member {
    Slot slot = Slot::none;
    nb::object Args::*object = nullptr;
    nb::tuple Args::*tuple = nullptr;
    nb::dict Args::*dict = nullptr;

    bool same(const Member &o) const {
        return slot == o.slot && object == o.object && tuple == o.tuple && dict == o.dict;
    }
    // Moves one bound value into its member. Binding made *args a tuple and
    // **kwargs a dict, so the value has the member's type.
    void assign(Args &a, nb::object &value) const {
        switch (slot) {
            case Slot::object: a.*object = std::move(value); break;
            case Slot::tuple: a.*tuple = nb::steal<nb::tuple>(value.release()); break;
            case Slot::dict: a.*dict = nb::steal<nb::dict>(value.release()); break;
            case Slot::none: break;
        }
    }
};

// A closure's state behind the function object: the collector visits and
// clears it through these.
class StateBase {
public:
    virtual ~StateBase() = default;
    virtual int traverse(visitproc visit, void *arg) = 0;
    virtual void clear() = 0;
    bool cleared = false;  // set by the collector's clear; the state is never read again
};

template <class T, class V, class = void>
struct has_visit : std::false_type {};
template <class T, class V>
struct has_visit<T, V, std::void_t<decltype(std::declval<T &>().visit(std::declval<V &>()))>> : std::true_type {};

// ---- the members of an aggregate state, found by themselves ----

// The most members a state is visited by without a visit of its own.
constexpr size_t kMaxFoundMembers = 16;

// Stands for any member in a brace initialiser, to count an aggregate's members.
struct AnyMember {
    template <class T>
    operator T &() const;
};

template <class T, class... Fill>
auto brace_init(int) -> decltype(void(T{std::declval<Fill>()...}), std::true_type{});
template <class T, class... Fill>
std::false_type brace_init(...);

// How many members the aggregate T has: how many initialisers its braces take.
template <class T, class... Fill>
constexpr size_t member_count() {
    if constexpr (sizeof...(Fill) > kMaxFoundMembers || !decltype(brace_init<T, Fill..., AnyMember>(0))::value)
        return sizeof...(Fill);
    else
        return member_count<T, Fill..., AnyMember>();
}

template <class F, class... M>
void each(F &f, M &...members) {
    (f(members), ...);
}

// Calls f on each member of the aggregate s, in order.
template <class T, class F>
void for_each_member([[maybe_unused]] T &s, [[maybe_unused]] F &&f) {
    constexpr size_t n = member_count<T>();
    static_assert(n <= kMaxFoundMembers,
                  "a closure's state of more than 16 members hands its Python objects to the collector itself: "
                  "template <class V> void visit(V &&v) { v(member); ... }");
    if constexpr (n == 1) {
        auto &[m0] = s;
        each(f, m0);
    } else if constexpr (n == 2) {
        auto &[m0, m1] = s;
        each(f, m0, m1);
    } else if constexpr (n == 3) {
        auto &[m0, m1, m2] = s;
        each(f, m0, m1, m2);
    } else if constexpr (n == 4) {
        auto &[m0, m1, m2, m3] = s;
        each(f, m0, m1, m2, m3);
    } else if constexpr (n == 5) {
        auto &[m0, m1, m2, m3, m4] = s;
        each(f, m0, m1, m2, m3, m4);
    } else if constexpr (n == 6) {
        auto &[m0, m1, m2, m3, m4, m5] = s;
        each(f, m0, m1, m2, m3, m4, m5);
    } else if constexpr (n == 7) {
        auto &[m0, m1, m2, m3, m4, m5, m6] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6);
    } else if constexpr (n == 8) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7);
    } else if constexpr (n == 9) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7, m8] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7, m8);
    } else if constexpr (n == 10) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7, m8, m9] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9);
    } else if constexpr (n == 11) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10);
    } else if constexpr (n == 12) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11);
    } else if constexpr (n == 13) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12);
    } else if constexpr (n == 14) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13);
    } else if constexpr (n == 15) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14);
    } else if constexpr (n == 16) {
        auto &[m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15] = s;
        each(f, m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15);
    }
}

template <class T>
struct is_text
    : std::bool_constant<std::is_same_v<std::decay_t<T>, const char *> || std::is_same_v<std::decay_t<T>, char *>> {};
template <class C, class Traits, class Alloc>
struct is_text<std::basic_string<C, Traits, Alloc>> : std::true_type {};
template <class C, class Traits>
struct is_text<std::basic_string_view<C, Traits>> : std::true_type {};

template <class T, class = void>
struct is_range : std::false_type {};
template <class T>
struct is_range<T, std::void_t<decltype(std::begin(std::declval<T &>())), decltype(std::end(std::declval<T &>()))>>
    : std::true_type {};

// A type that holds no Python object: a number, flag, enum or text, or a
// container of those. A Python object is never plain, iterable as it is.
template <class T, class = void>
struct plain : std::bool_constant<std::is_arithmetic_v<T> || std::is_enum_v<T> || is_text<T>::value> {};
template <class T>
struct plain<T, std::enable_if_t<is_range<T>::value && !is_text<T>::value && !std::is_base_of_v<nb::handle, T>>>
    : plain<std::remove_reference_t<decltype(*std::begin(std::declval<T &>()))>> {};

template <class T>
struct never : std::false_type {};

// Hands every Python object `item` holds to the visitor v (its `object`):
// through the item's own visit when it has one, else by its members.
template <class V, class T>
void walk(V &v, T &item) {
    if constexpr (std::is_base_of_v<nb::handle, T>) {
        static_assert(std::is_base_of_v<nb::object, T>,
                      "a closure's state owns the objects it holds: nb::object (or a subclass), not nb::handle");
        v.object(item);
    } else if constexpr (has_visit<T, V>::value) {
        item.visit(v);
    } else if constexpr (plain<T>::value) {
        // nothing of Python's
    } else if constexpr (is_range<T>::value) {
        for (auto &element : item) walk(v, element);
    } else if constexpr (std::is_aggregate_v<T>) {
        for_each_member(item, [&v](auto &member) { walk(v, member); });
    } else {
        static_assert(never<T>::value,
                      "a closure's state holds a member that is neither a Python object, a number, flag or text, a "
                      "container of those, nor an aggregate: give the struct that holds it a visit, "
                      "template <class V> void visit(V &&v) { v(member); ... }");
    }
}

// The visitor that hands a state's objects to the collector (tp_traverse).
struct Traverse {
    visitproc visit;
    void *arg;
    int result = 0;

    template <class T>
    void operator()(T &item) {
        if (!result) walk(*this, item);
    }
    void object(nb::object &item) {
        if (!result && item.ptr()) result = visit(item.ptr(), arg);
    }
};

// The visitor that clears a state (tp_clear): each object is released before
// its reference is dropped (Py_CLEAR), since dropping it may run Python code.
struct Clear {
    template <class T>
    void operator()(T &item) {
        walk(*this, item);
    }
    void object(nb::object &item) {
        PyObject *p = item.release().ptr();
        Py_XDECREF(p);
    }
};

template <class State>
class StateBox final : public StateBase {
public:
    explicit StateBox(const State &s) : value(s) {}
    int traverse(visitproc visit, void *arg) override {
        Traverse t{visit, arg};
        walk(t, value);
        return t.result;
    }
    void clear() override {
        Clear c;
        walk(c, value);
    }
    State value;
};

// What a builder keeps of a closure's state until it builds: every built
// function gets a copy of its own.
class StateSeed {
public:
    virtual ~StateSeed() = default;
    virtual std::unique_ptr<StateBase> make() const = 0;
};

template <class State>
class Seed final : public StateSeed {
public:
    explicit Seed(State s) : state_(std::move(s)) {}
    std::unique_ptr<StateBase> make() const override { return std::make_unique<StateBox<State>>(state_); }

private:
    State state_;
};

// A typed body with its members in parameter order. It holds no Python
// objects, so the function's table may keep it for the function's whole life.
class TypedBody {
public:
    virtual ~TypedBody() = default;
    // `values` holds one bound object per parameter; they are moved out.
    virtual nb::object call(nb::handle function, StateBase *state, nb::object *values) const = 0;
};

template <class Args>
Args fill(const std::vector<Member<Args>> &members, nb::handle function, nb::object *values) {
    Args a{};
    if constexpr (std::is_base_of_v<WithFunction, Args>) a.function = function;
    for (size_t i = 0; i < members.size(); ++i) members[i].assign(a, values[i]);
    return a;
}

template <class State, class Args>
class Bound final : public TypedBody {
public:
    using Fn = nb::object (*)(State &, Args &);
    Bound(Fn body, std::vector<Member<Args>> members) : body_(body), members_(std::move(members)) {}
    nb::object call(nb::handle function, StateBase *state, nb::object *values) const override {
        Args a = fill(members_, function, values);
        return body_(static_cast<StateBox<State> *>(state)->value, a);
    }

private:
    Fn body_;
    std::vector<Member<Args>> members_;
};

template <class Args>
class Bound<void, Args> final : public TypedBody {
public:
    using Fn = nb::object (*)(Args &);
    Bound(Fn body, std::vector<Member<Args>> members) : body_(body), members_(std::move(members)) {}
    nb::object call(nb::handle function, StateBase *, nb::object *values) const override {
        Args a = fill(members_, function, values);
        return body_(a);
    }

private:
    Fn body_;
    std::vector<Member<Args>> members_;
};

}  // namespace detail

// One parameter of a typed body, as a def declares it: the Python name, the
// Args member it binds to, the default and the annotation (null: none).
//   {"x", &A::x}  {"ks", &A::ks, nb::int_(3)}  {"name", &A::name, {}, str_type}
//   {"*"}  {"/"}  {"*args", &A::args}  {"**kwargs", &A::kwargs}  {"unused"}
template <class Args>
struct Parameter {
    // A marker ("*", "/"), or a parameter whose value the body never reads.
    Parameter(const char *n) : name(n) {}
    Parameter(const char *n, std::nullptr_t, nb::object d = {}, nb::object a = {})
        : name(n), default_value(std::move(d)), annotation(std::move(a)) {}
    Parameter(const char *n, nb::object Args::*m, nb::object d = {}, nb::object a = {})
        : name(n), default_value(std::move(d)), annotation(std::move(a)) {
        member.slot = detail::Slot::object;
        member.object = m;
    }
    // *args
    Parameter(const char *n, nb::tuple Args::*m, nb::object a = {}) : name(n), annotation(std::move(a)) {
        member.slot = detail::Slot::tuple;
        member.tuple = m;
    }
    // **kwargs
    Parameter(const char *n, nb::dict Args::*m, nb::object a = {}) : name(n), annotation(std::move(a)) {
        member.slot = detail::Slot::dict;
        member.dict = m;
    }

    const char *name;
    detail::Member<Args> member;
    nb::object default_value, annotation;
};

template <class Args>
using Params = std::vector<Parameter<Args>>;

// What a built function keeps of its declaration: parameter names and kinds and
// its typed body.
struct Table {
    struct Entry {
        std::string name;
        Kind kind;
        PyObject *py_name;  // interned str, owned
    };
    std::vector<Entry> params;
    size_t n_positional = 0;  // positional-only + positional-or-keyword
    bool has_positional_only = false;
    ptrdiff_t var_positional = -1, var_keyword = -1;
    std::shared_ptr<const detail::TypedBody> typed;

    Table() = default;
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    ~Table();
};

// Builder for a native function: its name, qualname, module and docstring,
// its return annotation, and its typed body with the parameters the body's
// Args bind (see the top of this file).
class Function {
public:
    explicit Function(std::string name);
    Function &qualname(std::string q);
    Function &module(std::string m);
    Function &doc(std::string d);
    Function &no_doc();
    Function &returns(nb::handle annotation);

    // A typed body and its parameters, in order.
    template <class Args>
    Function &body(nb::object (*b)(Args &), const Params<Args> &params) {
        return typed(std::make_shared<detail::Bound<void, Args>>(b, declare(params)), nullptr);
    }
    // A closure's typed body, its parameters and its state.
    template <class State, class Args>
    Function &body(nb::object (*b)(State &, Args &), const Params<Args> &params, State state) {
        static_assert(detail::has_visit<State, detail::Traverse>::value || std::is_aggregate_v<State>,
                      "a closure's state is an aggregate (public members, no constructors, no base class), or hands "
                      "its Python objects to the collector itself: template <class V> void visit(V &&v) { v(member); "
                      "... }");
        auto bound = std::make_shared<detail::Bound<State, Args>>(b, declare(params));
        return typed(std::move(bound), std::make_shared<detail::Seed<State>>(std::move(state)));
    }

    const std::string &name() const { return name_; }
    bool has_qualname() const { return !qualname_.empty(); }
    bool has_module() const { return !module_.empty(); }

    // Makes the Python object.
    nb::object build() const;

private:
    // The parameters in order: star() starts keyword-only parameters,
    // args()/kwargs() declare the catch-alls, positional_only() makes every
    // parameter declared so far positional-only.
    Function &param_default(std::string name, nb::handle default_value, nb::handle annotation);
    Function &positional_only();
    Function &star();
    Function &args(std::string name, nb::handle annotation);
    Function &kwargs(std::string name, nb::handle annotation);
    // Declares one parameter of a typed body (or a marker: false) and checks
    // that its member's kind agrees with its name.
    bool declare_one(const char *name, const nb::object &default_value, const nb::object &annotation,
                     detail::Slot slot);
    // Checks an Args struct against its bound members: each bound once, none
    // left unbound.
    void check_members(size_t args_size, bool args_empty, bool with_function, size_t bound) const;
    [[noreturn]] void fail_declaration(const std::string &what) const;
    Function &typed(std::shared_ptr<const detail::TypedBody> t, std::shared_ptr<const detail::StateSeed> seed);

    template <class Args>
    std::vector<detail::Member<Args>> declare(const Params<Args> &params) {
        if (!params_.empty()) fail_declaration("parameters declared before its typed body");
        std::vector<detail::Member<Args>> members;
        size_t bound = 0;
        for (const Parameter<Args> &p : params) {
            if (!declare_one(p.name, p.default_value, p.annotation, p.member.slot)) continue;
            for (const detail::Member<Args> &m : members)
                if (p.member.slot != detail::Slot::none && m.same(p.member))
                    fail_declaration(std::string("member bound twice, by ") + p.name);
            members.push_back(p.member);
            bound += p.member.slot != detail::Slot::none;
        }
        check_members(sizeof(Args), std::is_empty_v<Args>, std::is_base_of_v<WithFunction, Args>, bound);
        return members;
    }

    std::string name_, qualname_, module_;
    std::optional<std::string> doc_;
    std::vector<Param> params_;
    nb::object return_annotation_;
    std::shared_ptr<const detail::TypedBody> typed_;
    std::shared_ptr<const detail::StateSeed> seed_;
    size_t typed_params_ = 0;  // parameters the typed body declared
    bool keyword_only_ = false;
};

// Is this object one of our native functions?
bool is_native_function(nb::handle h);

// Names a closure after the factory that makes it: "factory.<locals>.inner".
std::string locals_qualname(const std::string &factory_qualname, const std::string &inner);
// A function defined inside `factory_qualname` of `module`, named and printed as
// Python names one ("factory.<locals>.name"), without a docstring.
Function local_function(const std::string &module, const std::string &factory_qualname, const std::string &name);

}  // namespace lumvex::native
