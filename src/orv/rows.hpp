// What the row loops of a query need: Python's row tests and counts, cheap enough to run per row.
#pragma once

#include "orv/orv.hpp"

#include <iterator>

namespace orv {

// bool(row): bytes and tuples (the rows of both query paths) answered without a call
inline bool row_truthy(py::handle row) {
    if (PyBytes_CheckExact(row.ptr())) return PyBytes_GET_SIZE(row.ptr()) != 0;
    if (PyTuple_CheckExact(row.ptr())) return PyTuple_GET_SIZE(row.ptr()) != 0;
    return truthy(row);
}

// `for item in iterable:` with a plain iterator: for (py::handle row : orv::each(rows)) { ... }
// Lighter per item than pybind11's own; an error raised by the iteration is thrown.
class each {
  public:
    explicit each(py::handle iterable) : it_(py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()))) {
        if (!it_) throw py::error_already_set();
    }
    struct iterator {
        each* e;
        py::handle operator*() const { return e->item_; }
        iterator& operator++() {
            e->next();
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const { return static_cast<bool>(e->item_); }
    };
    iterator begin() {
        next();
        return {this};
    }
    std::default_sentinel_t end() const { return {}; }

  private:
    void next() {
        item_ = py::reinterpret_steal<py::object>(PyIter_Next(it_.ptr()));
        if (!item_ && PyErr_Occurred()) throw py::error_already_set();
    }
    py::object it_, item_;
};

// len(l) of a list
inline Py_ssize_t len(const py::list& l) { return PyList_GET_SIZE(l.ptr()); }

// row.strip() not in (b"", "")
bool has_text(py::handle row);

// A count of rows given by the caller (a block size): compared in C++ when it is an int of 1 or
// more, through Python's operators otherwise, so that any other value behaves (or fails) as it
// would in a Python loop.
class RowCount {
  public:
    explicit RowCount(py::object value);
    bool equals(long long n) const { return fast_ ? n == v_ : equals_slow(n); }     // n == value
    bool divides(long long n) const { return fast_ ? n % v_ == 0 : divides_slow(n); }  // n % value == 0

  private:
    bool equals_slow(long long n) const;
    bool divides_slow(long long n) const;
    py::object value_;
    long long v_ = 0;
    bool fast_ = false;
};

}  // namespace orv
