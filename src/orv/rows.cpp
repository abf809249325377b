#include "orv/rows.hpp"

namespace orv {

bool has_text(py::handle row) {
    if (PyBytes_CheckExact(row.ptr())) {
        const char* p = PyBytes_AS_STRING(row.ptr());
        for (Py_ssize_t i = 0, n = PyBytes_GET_SIZE(row.ptr()); i < n; ++i) {
            switch (p[i]) {
                case ' ': case '\t': case '\n': case '\r': case '\x0b': case '\x0c': continue;
                default: return true;
            }
        }
        return false;
    }
    py::object s = callm(row, "strip");
    return !eq(s, py::bytes("")) && !eq(s, kstr(""));
}

RowCount::RowCount(py::object value) : value_(std::move(value)) {
    if (PyLong_CheckExact(value_.ptr())) {
        int overflow = 0;
        v_ = PyLong_AsLongLongAndOverflow(value_.ptr(), &overflow);
        if (v_ == -1 && PyErr_Occurred()) throw py::error_already_set();
        fast_ = !overflow && v_ > 0;
    }
}

bool RowCount::equals_slow(long long n) const { return eq(py::int_(n), value_); }

bool RowCount::divides_slow(long long n) const {
    PyObject* r = PyNumber_Remainder(py::int_(n).ptr(), value_.ptr());
    if (!r) throw py::error_already_set();
    return eq(py::reinterpret_steal<py::object>(r), py::int_(0));
}

py::object from_import(const Module& M, const char* mod, const char* name) {
    py::object m = M.g("__import__")(mod, py::handle(M.globals), py::none(), py::make_tuple(name), 0);
    PyObject* v = PyObject_GetAttrString(m.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, mod);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace orv
