// Python.h as every orvane translation unit sees it: included first (it heads the precompiled
// header and orv.hpp), before pybind11.
//
// At interpreter exit CPython ends the threads still running with pthread_exit. The unwind runs the
// destructors of the C++ frames it passes, without the GIL, while the main thread tears the
// interpreter down; freeing an object there corrupts the interpreter's state. So a reference
// dropped by a thread that does not hold the GIL while the interpreter is finalizing is left as it
// is (the process is ending). Everywhere else Py_DECREF and Py_XDECREF are CPython's own.
#pragma once

#include <Python.h>

namespace orv::ref {

inline bool may_release() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing() || PyGILState_Check();
#else
    return !_Py_IsFinalizing() || PyGILState_Check();
#endif
}

inline void decref(PyObject* o) {
    if (may_release()) Py_DECREF(o);
}

inline void xdecref(PyObject* o) {
    if (o && may_release()) Py_DECREF(o);
}

}  // namespace orv::ref

#undef Py_DECREF
#define Py_DECREF(op) ::orv::ref::decref(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::orv::ref::xdecref(_PyObject_CAST(op))
