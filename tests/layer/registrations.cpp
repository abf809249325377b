// A module that registers bodies as the one case named by ORV_CASE asks, to see what the layer
// accepts and refuses when a module is imported.
#include "orv/module.hpp"

#include <cstdlib>
#include <string>

namespace {

// Names in another order than the signature's, the *args tuple and the **kwargs dict.
py::object Thing_work(Args<"self", "b", "a", "*rest", "**kw"> a) {
    auto& [self, b, x, rest, kw] = a;
    return py::make_tuple(x, b, rest, kw, self.attr("__class__").attr("__name__"));
}

py::object Thing_unknown(Args<"self", "nope"> a) { return std::move(a.v[1]); }
py::object Thing_dup(Args<"self", "a", "a"> a) { return std::move(a.v[1]); }
py::object Thing_star(Args<"self", "*rest"> a) { return std::move(a.v[1]); }

}  // namespace

PYBIND11_MODULE(orv_registrations, m) {
    M.init(m);
    const char* env = std::getenv("ORV_CASE");
    const std::string c = env ? env : "";
    orv::Class k(M, "Thing", py::make_tuple(M.g("object")), "A thing.");
    if (c == "ok") k.def<Thing_work>("work", {"a", Param("b", 2L)}, "Work.", orv::VARARGS | orv::VARKW, "rest", "kw");
    if (c == "twice")
        k.def<Thing_work>("work", {"a", "b"}, nullptr, orv::VARARGS | orv::VARKW, "rest", "kw")
            .def<Thing_work>("again", {"a", "b"}, nullptr, orv::VARARGS | orv::VARKW, "rest", "kw");
    if (c == "unknown") k.def<Thing_unknown>("work", {"a"}, nullptr);
    if (c == "dup") k.def<Thing_dup>("work", {"a"}, nullptr);
    if (c == "star") k.def<Thing_star>("work", {"a"}, nullptr);
    if (c == "star-other-name") k.def<Thing_star>("work", {"a"}, nullptr, orv::VARARGS, "args");
}
