/*
 * Thin wrappers over the CPython C API for star calls, slicing and remainder. Each one turns a
 * null result into a thrown py::error_already_set through checked. callf_or_null instead gives a
 * null object for errors of the Exception family.
 */
#include "orv/pyval.hpp"

namespace orv {

// Takes ownership of the new reference r. A null r means the call left a Python error set.
static py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_star(py::handle f, py::handle seq) {
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) return call(f, py::tuple(py::reinterpret_borrow<py::object>(seq)));
#if PY_VERSION_HEX >= 0x03090000
    // the items are borrowed from seq for the call: a tuple, or a list the callee cannot reach
    return checked(PyObject_Vectorcall(f.ptr(), PySequence_Fast_ITEMS(seq.ptr()),
                                       static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())), nullptr));
#else
    return call(f, py::tuple(py::reinterpret_borrow<py::object>(seq)));
#endif
}

// Calls f(first, *rest, **kw), and rest must be a tuple: first=a, rest=(b, c) gives f(a, b, c).
py::object call_first(py::handle f, py::handle first, py::handle rest, py::handle kw) {
    const Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    py::tuple args(n + 1);
    args[0] = first;
    for (Py_ssize_t i = 0; i < n; ++i) args[i + 1] = PyTuple_GET_ITEM(rest.ptr(), i);
    return call(f, args, kw);
}

py::object callf_or_null(py::handle f, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(f.ptr(), arg.ptr());
    if (!r) {
        // Errors outside the Exception family, such as KeyboardInterrupt, still propagate.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(r);
}

py::object tail(py::handle seq, py::ssize_t start) {
    return checked(PySequence_GetSlice(seq.ptr(), start, PY_SSIZE_T_MAX));
}

py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }

// Ownership is released and never taken back, so the object lives for the rest of the process.
py::handle forever(py::object o) { return o.release(); }

}  // namespace orv
