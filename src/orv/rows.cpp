/*
 * Answers two per-row questions: whether a row holds any non-whitespace text, and how a caller's
 * row count compares with a running count when that count does not fit the C++ fast path.
 */
#include "orv/rows.hpp"

#include "orv/pyvalue.hpp"

namespace orv {

bool has_text(py::handle row) {
    if (PyBytes_CheckExact(row.ptr())) {
        const char* p = PyBytes_AS_STRING(row.ptr());
        // The six bytes are the ones bytes.strip() removes by default, so b" \t\n" gives false,
        // just as its strip would be empty.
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
        // Zero, negative values and values beyond long long keep the Python path, so a count of 0
        // raises ZeroDivisionError in divides, as Python's % would.
        fast_ = !overflow && v_ > 0;
    }
}

bool RowCount::equals_slow(long long n) const { return eq(py::int_(n), value_); }

bool RowCount::divides_slow(long long n) const { return eq(mod(py::int_(n), value_), py::int_(0)); }

}  // namespace orv
