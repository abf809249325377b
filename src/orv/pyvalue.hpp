// Python value semantics that module code spells by name: `!=`, `a, b = value`, an int's value as a
// C long, a str's UTF-8 text.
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

}  // namespace orv
