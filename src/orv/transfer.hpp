// Helpers shared by the folder transfers of the storage modules.
#pragma once

#include "orv/orv.hpp"

namespace orv {

// `path` without the folder text at its start, taken off only where that text ends at a path
// boundary ("data" leaves "data.csv" and "metadata" alone). Leading "/" are left to the caller.
py::object strip_folder(py::str path, py::str folder);

// Where `local_file` lands against the folder `root`, both taken as absolute paths.
enum class Place { Outside, Root, Inside };
Place place(const Module& M, py::handle local_file, py::handle root);

// Removes each file with BMOBJ.remove_file, then every folder under `root` left empty, deepest
// first (`root` itself when it ends up empty). `BMOBJ` and `os` are the module's globals.
void remove_transferred(const Module& M, py::handle root, py::handle files);

}  // namespace orv
