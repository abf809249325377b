/*
 * Holds the out-of-line parts of the shared-state helpers: a guarded import, a dict read that
 * tells a missing key from a failed lookup, and the lock guard's acquire and release.
 */
#include "orv/shared_state.hpp"

namespace orv {

py::object import_attr_or_null(const char* module, const char* name) {
    py::object mod = or_null(PyImport_ImportModule(module));
    return mod ? attr_or_null(mod, name) : mod;
}

py::object dict_get(py::handle d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

Locked::Locked(py::handle lock) : lock_(lock) { callm(lock_, "acquire"); }

Locked::~Locked() {
    // No Python call may run without the GIL, so in that case the release is skipped.
    if (!PyGILState_Check()) return;
    try {
        callm(lock_, "release");
    } catch (py::error_already_set&) {  // taken from the interpreter, so dropped here
    }
}

}  // namespace orv
