/*
 * Value helpers that mirror Python operations: comparison, tuple-style unpacking, extracting an
 * int or UTF-8 text, star calls, slicing, signal checks and recognizing a module-level built-in
 * function. Python errors become py::error_already_set. as_long, utf8 and callf_or_null instead
 * give an empty result for their one expected failure and rethrow anything else.
 */
#include "orv/pyvalue.hpp"

#include <cstring>

namespace orv {

bool ne(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Does Python's `a, b = value` into out[0..n). It reads at most one item past n, so an endless
// iterator still fails with too many values.
void unpack(py::handle value, py::object* out, size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyTypeObject* type = Py_TYPE(value.ptr());
        // Only a value that is neither iterable nor a sequence gets Python's own message. A
        // TypeError raised inside a custom __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    size_t got = 0;
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object v = py::reinterpret_steal<py::object>(item);
        if (got == n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        out[got++] = std::move(v);
    }
    // PyIter_Next returns null both at exhaustion and on error, and only a set error tells them
    // apart. out keeps the items read before the error.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (got < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, got);
        throw py::error_already_set();
    }
}

// Gives the int as a C long, or empty for a non-int or an int outside the range of long. bool is
// an int subclass, so True gives 1.
std::optional<long> as_long(py::handle o) {
    if (!PyLong_Check(o.ptr())) return std::nullopt;
    long v = PyLong_AsLong(o.ptr());
    // -1 is also a valid value, so only a set error marks failure.
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

// Empty when the str cannot be encoded, for example when it holds a lone surrogate. The explicit
// size keeps embedded NUL characters.
std::optional<std::string> utf8(py::handle s) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(text, static_cast<size_t>(size));
}


static py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_star(py::handle f, py::handle seq) {
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) return call(f, py::tuple(py::reinterpret_borrow<py::object>(seq)));
    // the items are borrowed from seq for the call: a tuple, or a list the callee cannot reach
    return checked(PyObject_Vectorcall(f.ptr(), PySequence_Fast_ITEMS(seq.ptr()),
                                       static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())), nullptr));
}

py::object call_first(py::handle f, py::handle first, py::handle rest, py::handle kw) {
    const Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    py::tuple args(n + 1);
    args[0] = first;
    for (Py_ssize_t i = 0; i < n; ++i) args[i + 1] = PyTuple_GET_ITEM(rest.ptr(), i);
    return call(f, args, kw);
}

py::object callf_or_null(py::handle f, py::handle arg) { return or_null(PyObject_CallOneArg(f.ptr(), arg.ptr())); }

py::object tail(py::handle seq, py::ssize_t start) {
    return checked(PySequence_GetSlice(seq.ptr(), start, PY_SSIZE_T_MAX));
}

py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }

py::handle forever(py::object o) { return o.release(); }

void check_signals() {
    // Runs pending signal handlers; an exception raised by one, such as KeyboardInterrupt, is
    // thrown.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// True only for a C function whose bound self is a module named module and whose method name is
// name. A method bound to any other object gives false, and so does a module with no name.
bool is_builtin_function(py::handle f, const char* module, const char* name) {
    if (!PyCFunction_Check(f.ptr())) return false;
    PyObject* owner = PyCFunction_GET_SELF(f.ptr());
    if (owner == nullptr || !PyModule_Check(owner)) return false;
    const char* mod = PyModule_GetName(owner);
    if (mod == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(mod, module) == 0 &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml->ml_name, name) == 0;
}

}  // namespace orv
