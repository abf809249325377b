// The binding layer shared by every orvane extension module.
//
// Classes are made with the built-in type(), methods are method descriptors over C++ bodies,
// arguments are parsed the way Python parses them, and module globals are looked up at call
// time. Module code only sees `Module`, `Class`, `Call` and a few helpers below.
#pragma once

#include "orv/python.hpp"  // before pybind11

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace orv {

// ---------------------------------------------------------------------------------------------
// Module namespace

// One per extension module. Holds a strong reference to the module's dict that is never
// released (module lifetime objects must outlive every C++ static destructor).
struct Module {
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;

    void init(py::module_& m);
    std::string name() const;

    // Name lookup as Python code does it: module globals, then builtins; NameError otherwise.
    py::object g(const char* name) const;
    py::object g(PyObject* name) const;  // name: a str
    bool has(const char* name) const;
    void set(const char* name, py::handle value) const;

    // `import a.b` binds `a`; `import a.b as c` binds `c` to a.b.
    py::object import(const char* dotted, const char* as = nullptr) const;
    // `from mod import attr [as as]`.
    py::object import_from(const char* mod, const char* attr, const char* as = nullptr) const;
    // `from mod import attr` inside a function: through the module's `__import__`, binding nothing.
    py::object import_local(const char* mod, const char* attr) const;

    // `raise Et(2, msg)` with the module's global Et (the package's error type, patchable per module)
    [[noreturn]] void raise_et(py::handle msg) const;
    [[noreturn]] void raise_et(const char* msg) const;
};

// ---------------------------------------------------------------------------------------------
// A bare `except:` clause:  try { ... } ORV_BARE_EXCEPT { ... }
// It takes every error but lets a thread's forced unwind through: at interpreter exit CPython ends
// the threads still running with pthread_exit, which unwinds through these frames and must not stop.

#if defined(__GLIBCXX__)
#define ORV_BARE_EXCEPT               \
    catch (abi::__forced_unwind&) {   \
        throw;                        \
    }                                 \
    catch (...)
#else
#define ORV_BARE_EXCEPT catch (...)
#endif

// ---------------------------------------------------------------------------------------------
// Calls

struct Param {
    const char* name;
    PyObject* def = nullptr;  // nullptr: required
    Param(const char* n) : name(n) {}
    Param(const char* n, py::object d) : name(n), def(d.release().ptr()) {}  // kept for life
    Param(const char* n, const char* d);
    Param(const char* n, long d);
    Param(const char* n, double d);
    Param(const char* n, bool d);
};

inline Param None_(const char* n) { return Param(n, py::none()); }

enum : unsigned { NONE = 0, VARARGS = 1, VARKW = 2 };

struct Sig {
    std::string name;
    std::string qualname;
    std::vector<Param> params;  // params[0] is self for methods
    std::vector<PyObject*> names;  // interned parameter names, in the order of params
    unsigned flags = NONE;
    std::string varargs_name = "args";
    std::string varkw_name = "kwargs";
};

// Parsed arguments of one call (the layer's own; bodies get Args): a[0] is self, then the declared
// parameters in order.
struct Call {
    static constexpr size_t kInline = 16;
    py::object* a;   // the arguments; inline storage unless a method has more parameters
    py::tuple args;  // the *args of a VARARGS method
    py::dict kw;     // the **kwargs of a VARKW method
    Call() : a(small_) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    py::object& operator[](size_t i) { return a[i]; }
    py::object& self() { return a[0]; }
    void reserve(size_t n) {
        if (n > kInline) {
            big_.resize(n);
            a = big_.data();
        }
    }

  private:
    py::object small_[kInline];
    std::vector<py::object> big_;
};

// A parameter name as a template argument: Args<"self", "local_path">.
template <size_t N>
struct Name {
    char s[N]{};
    constexpr Name(const char (&t)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = t[i];
    }
};

// The parameters a body names, in the order it names them. A body declares them where it starts:
//
//     py::object Thing_work(orv::Args<"self", "path", "*rest"> a) {
//         auto& [self, path, rest] = a;
//
// Each value comes from the call parsed against the method's signature ("*x" is the *args tuple,
// "**x" the **kwargs dict). Class::def checks the names against that signature when the module is
// imported: a name the signature lacks, a name given twice or a body registered twice is refused.
template <Name... Ns>
struct Args {
    static_assert(sizeof...(Ns) > 0, "a body names at least self");
    static constexpr size_t size = sizeof...(Ns);
    static constexpr const char* names[] = {Ns.s...};
    py::object v[size];
    template <size_t I>
    py::object& get() & { return v[I]; }
    template <size_t I>
    py::object&& get() && { return std::move(v[I]); }
};

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);  // METH_FASTCALL | METH_KEYWORDS

// Arguments as the vectorcall protocol hands them over: positionals, then the values of the
// keywords named in kwnames.
void parse(const Sig& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           Call& out);
PyObject* fail_from_cpp();  // current C++ exception -> Python error; returns nullptr

// Where each name a body gives sits in a parsed call: its index in sig.params, kVarargs or kVarkw.
// Throws TypeError for a name the signature lacks or one given twice.
constexpr int kVarargs = -1, kVarkw = -2;
void resolve(const Sig& sig, const char* const* names, size_t n, int* out);
[[noreturn]] void registered_twice(const Sig& first, const std::string& qualname);

// A body is `py::object F(Args<...>)`.
template <class T>
struct BodyOf;
template <Name... Ns>
struct BodyOf<py::object (*)(Args<Ns...>)> {
    using args = Args<Ns...>;
};

template <auto F>
struct Bound {
    using Body = BodyOf<decltype(F)>;
    static inline const Sig* sig = nullptr;
    static inline int where[Body::args::size] = {};

    static void bind(const Sig* s) {
        if (sig) registered_twice(*sig, s->qualname);
        resolve(*s, Body::args::names, Body::args::size, where);
        sig = s;
    }

    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        try {
            Call c;
            parse(*sig, self, args, nargs, kwnames, c);
            typename Body::args a;
            for (size_t i = 0; i < Body::args::size; ++i) {
                const int w = where[i];
                a.v[i] = w >= 0 ? std::move(c.a[w]) : w == kVarargs ? py::object(std::move(c.args)) : py::object(std::move(c.kw));
            }
            return F(std::move(a)).release().ptr();
        } ORV_BARE_EXCEPT {
            return fail_from_cpp();
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Classes

struct Class {
    const Module* M;
    py::object cls;
    std::string name;

    // type(name, bases, {"__module__", "__qualname__", "__doc__"}), bound as a module global.
    Class(const Module& m, const char* name, py::tuple bases, const char* doc);

    template <auto F>
    Class& def(const char* name, std::initializer_list<Param> params, const char* doc,
               unsigned flags = NONE, const char* varargs = "args", const char* varkw = "kwargs") {
        Sig* s = make_sig(name, params, flags, varargs, varkw);
        Bound<F>::bind(s);
        attach(name, s, &Bound<F>::call, doc);
        return *this;
    }

    // A read-only property whose getter is the method descriptor `name`.
    template <auto F>
    Class& property(const char* name, const char* doc = nullptr) {
        Sig* s = make_sig(name, {}, NONE, "args", "kwargs");
        Bound<F>::bind(s);
        attach_property(name, s, &Bound<F>::call, doc);
        return *this;
    }

    // A class attribute (a plain value in the class namespace).
    Class& attr(const char* name, py::handle value);

  private:
    Sig* make_sig(const char* name, std::initializer_list<Param> params, unsigned flags,
                  const char* varargs, const char* varkw);
    PyObject* descriptor(const char* name, Sig* s, FastFn fn, const char* doc);
    void attach(const char* name, Sig* s, FastFn fn, const char* doc);
    void attach_property(const char* name, Sig* s, FastFn fn, const char* doc);
};

// ---------------------------------------------------------------------------------------------
// Errors

// Raise an exception instance (or class) as Python's `raise` does.
[[noreturn]] void raise(py::handle exc);
// `except Exception`: true when the error belongs to the Exception family.
bool is_exception(const py::error_already_set& e);

// While alive, the given error is the one being handled: sys.exc_info() sees it. Declare it inside
// the catch clause of `e`, so that `e` outlives it.
class Handling {
  public:
    explicit Handling(const py::error_already_set& e);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    const py::error_already_set* err_;
    PyObject* prev_[3] = {};  // the error handled before, restored at the end
};

// ---------------------------------------------------------------------------------------------
// Small helpers that keep module code close to the Python it mirrors

// The interned str of a C string, made once and kept for the life of the process: names and
// constant texts cost no allocation or hashing after the first use. Borrowed.
PyObject* interned(const char* s);
inline py::handle kstr(const char* s) { return interned(s); }
inline py::object kobj(const char* s) { return py::reinterpret_borrow<py::object>(interned(s)); }

// o.name
py::object attr(py::handle o, const char* name);
// The result r of a C-API call (a new reference), or a null object when r is null because of an
// error of the Exception family (cleared); any other error is thrown
py::object or_null(PyObject* r);
// o.name, or a null object when the read raises an error of the Exception family (cleared);
// any other error is thrown
py::object attr_or_null(py::handle o, const char* name);

// f(args...) and o.name(args...) through vectorcall, without building tuples
template <class... A>
py::object callf(py::handle f, const A&... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    PyObject* r = PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
template <class... A>
py::object callm(py::handle o, const char* name, const A&... args) {
    PyObject* argv[] = {o.ptr(), py::handle(args).ptr()...};
    PyObject* r = PyObject_VectorcallMethod(interned(name), argv, 1 + sizeof...(A), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// o.name(*pos, **kw) with keyword names given as C strings
py::object callm_kw(py::handle o, const char* name, std::initializer_list<py::handle> pos,
                    std::initializer_list<std::pair<const char*, py::handle>> kw);

inline py::str str(py::handle o) { return py::str(o); }
inline py::str str(const char* s) { return py::str(s); }

// Concatenation of texts: "a" + str(x) + ... ; each piece is a py::str or a C string.
py::str cat(std::initializer_list<py::object> parts);
inline py::object s(const char* t) { return py::str(t); }

bool truthy(py::handle o);
bool eq(py::handle a, py::handle b);
bool is_none(py::handle o);
// getattr(o, name, default): only an AttributeError (or a subclass) gives the default
py::object getattr(py::handle o, const char* name, py::handle def);
py::object builtin(const char* name);  // from the builtins module

// Call with explicit positional tuple and keyword dict (f(*args, **kw)).
py::object call(py::handle f, py::handle args, py::handle kw = py::handle());

// `with mgr as value: body(value)`; gives body's result (None when it returns nothing, or when
// __exit__ swallows its error)
template <class Body>
py::object with_(py::object mgr, Body body) {
    py::object exit = mgr.attr("__exit__");
    py::object value = mgr.attr("__enter__")();
    py::object result = py::none();
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body, py::object>>)
            body(value);
        else
            result = body(value);
    } catch (py::error_already_set& e) {
        py::object type = e.type(), val = e.value(), tb = e.trace();
        Handling h(e);
        if (!truthy(exit(type, val, tb ? tb : py::none()))) throw;
        return py::none();
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

}  // namespace orv

// Structured bindings over Args: auto& [self, path] = a;
template <orv::Name... Ns>
struct std::tuple_size<orv::Args<Ns...>> : std::integral_constant<size_t, sizeof...(Ns)> {};
template <size_t I, orv::Name... Ns>
struct std::tuple_element<I, orv::Args<Ns...>> {
    using type = py::object;
};
