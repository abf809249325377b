#include "orv/transfer.hpp"

namespace orv {

py::object strip_folder(py::str path, py::str folder) {
    if (!truthy(path.attr("startswith")(folder))) return std::move(path);
    py::object tail = path[py::slice(py::len(folder), PY_SSIZE_T_MAX, 1)];
    if (py::len(folder) == 0 || truthy(folder.attr("endswith")("/")) || py::len(tail) == 0 ||
        truthy(tail.attr("startswith")("/")))
        return tail;
    return std::move(path);
}

Place place(const Module& M, py::handle local_file, py::handle root) {
    py::object abspath = M.g("os").attr("path").attr("abspath");
    py::str base(abspath(root));
    py::str full(abspath(local_file));
    if (eq(full, base)) return Place::Root;
    py::object base_slash = base.attr("rstrip")("/") + py::str("/");
    return truthy(full.attr("startswith")(base_slash)) ? Place::Inside : Place::Outside;
}

void remove_transferred(const Module& M, py::handle root, py::handle files) {
    py::object bm = M.g("BMOBJ");
    for (py::handle f : files) bm.attr("remove_file")(py::str(f));
    py::object os = M.g("os");
    for (py::handle step : os.attr("walk")(root, py::arg("topdown") = false)) {
        try {
            os.attr("rmdir")(step[py::int_(0)]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;  // not empty: something stays in it
        }
    }
}

}  // namespace orv
