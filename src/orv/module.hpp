// The head of the one file that makes an extension module: the module's namespace `M`, name lookup
// `G` as Python code does it at call time, and the layer's names that bodies use.
//
//     #include "orv/module.hpp"
//     PYBIND11_MODULE(name, m) { M.init(m); ... }
#pragma once

#include "orv/orv.hpp"

using orv::Args;
using orv::cat;
using orv::Param;

namespace {

orv::Module M;

// A module global, then a builtin; NameError otherwise. Read at each call, so a patched global counts.
inline py::object G(const char* name) { return M.g(name); }

}  // namespace
