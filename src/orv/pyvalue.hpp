// Python expressions and value semantics that orv.hpp does not spell, by name: each helper is the
// expression in its comment, with a Python error thrown as py::error_already_set.
#pragma once

#include "orv/orv.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace orv {

// a != b
bool ne(py::handle a, py::handle b);

// `a, b, ... = value` for n names: exactly n items of any iterable, with Python's errors
void unpack(py::handle value, py::object* out, size_t n);
template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> out;
    unpack(value, out.data(), N);
    return out;
}

// The value of an int (bool included) as a C long; nothing for any other object or one out of range.
std::optional<long> as_long(py::handle o);

// The UTF-8 text of a str; nothing when it holds what UTF-8 cannot carry (lone surrogates).
std::optional<std::string> utf8(py::handle s);


// f(*seq), through vectorcall over the items of a tuple, or of a list the callee cannot reach
// (no tuple is built)
py::object call_star(py::handle f, py::handle seq);
// f(first, *rest, **kw); rest a tuple, kw a dict or null
py::object call_first(py::handle f, py::handle first, py::handle rest, py::handle kw = py::handle());
// f(arg), or a null object when the call raises an error of the Exception family (cleared);
// any other error is thrown
py::object callf_or_null(py::handle f, py::handle arg);

// sep.join(items) for a str sep
inline py::str join(py::handle sep, py::handle items) {
    PyObject* r = PyUnicode_Join(sep.ptr(), items.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}
// len(text) for a str text
inline size_t len(const py::str& text) { return static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())); }
// seq[start:]
py::object tail(py::handle seq, py::ssize_t start);
// a % b
py::object mod(py::handle a, py::handle b);

// Runs the signal handlers of the main thread now (a no-op elsewhere); their error is thrown.
void check_signals();

// Whether f is the built-in function `module.name` itself (time.sleep, not a stand-in for it).
bool is_builtin_function(py::handle f, const char* module, const char* name);

// o kept for the life of the process (no destructor of a C++ static ever releases it): for a
// constant a hot path passes at every call, made once in a function-local static
py::handle forever(py::object o);

}  // namespace orv
