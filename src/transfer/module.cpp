// orvane._transfer: the folder-transfer engine's plan and run as the command line uses them. A plan
// is made by the module of the store's class (its backend); nothing here touches a contract class.
#include "orv/module.hpp"
#include "orv/shared_state.hpp"

#ifndef ORVANE_VERSION
// Fallback for builds that do not define ORVANE_VERSION, so that __version__ always holds a
// string.
#define ORVANE_VERSION "unknown"
#endif

namespace {

// `name` of the module that defines the store's class or one of its bases (the backend)
py::object backend_call(py::handle store, const char* name) {
    // Only modules already imported can match, because the module of each class is looked up in
    // sys.modules rather than imported.
    py::dict modules = py::module_::import("sys").attr("modules");
    // The MRO runs from the store's own class to its bases, so the most derived class whose module
    // defines `name` wins. A subclass declared in a module without that function falls through to
    // its base's backend module.
    for (py::handle cls : py::type::of(store).attr("__mro__")) {
        py::object mod = orv::dict_get(modules, orv::attr(cls, "__module__"));
        if (!mod) continue;
        py::object fn = orv::attr_or_null(mod, name);
        if (fn) return fn;
    }
    // Reached only when no class in the MRO belongs to a loaded module with `name`. The error
    // names the store's type, not the missing function.
    M.raise_et(py::str("{!r} is not a store the transfer engine knows").format(py::type::of(store)));
}

constexpr const char* Plan_doc = R"(What one folder transfer would do, step by step; nothing has changed yet.

    steps: (action, source, target, size) in the order they are made; action is "copy", "same"
        (already identical, not sent), "delete" (a destination entry the source lacks, removed
        after every copy arrived), "marker" or "remove" (a source entry, once all arrived).
    files, bytes: what the copies send; same: files already identical; existing: entries at the
        destination before the run.
    )";

constexpr const char* Plan_run_doc = R"(run($self, events=None, workers=50, retries=5, retry_pause=None)
--

Makes the plan's steps: copies on a pool of `workers` threads, each file verified before it
counts; deletions, the marker and the removal of the source only once every copy arrived. Stops as
a whole on the first file that fails for good (its Et) or on an interrupt. `events(kind, step,
info)` hears of "queued", "started", "retry", "done", "failed", "deleted", "marker", "removed";
info holds "bytes" (done), "attempt", "pause" (retry), "error" and "exception" (retry, failed).
Gives a dict of counts.
)";
// The store and the raw plan dict come from attributes that plan() set, so run() works only on a
// Plan made by plan(), not on a bare Plan().
py::object Plan_run(Args<"self", "events", "workers", "retries", "retry_pause"> a) {
    auto& [self, events, workers, retries, retry_pause] = a;
    py::object store = self.attr("store");
    // The backend is resolved again from the store at run time, so the plan is run by the module
    // of the store's class as it is now.
    return backend_call(store, "_transfer_run")(store, self.attr("_plan"), events, workers, retries, retry_pause);
}

constexpr const char* plan_doc = R"(Plans a folder transfer between a local folder and a key prefix of `store` (a Blobwerk or
AliyunOss): lists the source once and the destination once, places every key, and gives the
Plan. `direction` is "upload" or "download"; `flat` takes the top level only; `replace` keeps what
is already identical and removes, after the copies, what the source lacks; `marker` is None,
"success", "empty" or "both"; `delete_source` removes the source once everything arrived.)";

}  // namespace

PYBIND11_MODULE(_transfer, m) {
    M.init(m);
    m.attr("__version__") = ORVANE_VERSION;
    // Plan is a plain Python class with run() as its one defined method; its data attributes are
    // set per instance by plan().
    orv::Class plan_cls(M, "Plan", py::make_tuple(M.g("object")), Plan_doc);
    plan_cls.def<Plan_run>("run",
                           {orv::None_("events"), Param("workers", 50L), Param("retries", 5L),
                            orv::None_("retry_pause")},
                           Plan_run_doc);
    py::object cls = plan_cls.cls;
    m.def(
        "plan",
        [cls](py::object store, py::object direction, py::object local, py::object prefix, bool flat, bool replace,
              py::object marker, bool delete_source) {
            py::dict p = backend_call(store, "_transfer_plan")(store, direction, local, prefix, flat, replace,
                                                                marker, delete_source);
            // `cls` is captured by value in the lambda, so the Plan class stays alive as long as
            // the module function does.
            py::object plan = cls();
            py::setattr(plan, "store", store);
            for (const char* name : {"direction", "local", "prefix", "steps", "files", "bytes", "same", "existing"})
                py::setattr(plan, name, p[name]);
            // The whole dict is kept so that run() hands the backend exactly what it planned,
            // including any keys beyond the eight copied.
            py::setattr(plan, "_plan", p);
            return plan;
        },
        py::arg("store"), py::arg("direction"), py::arg("local"), py::arg("prefix"), py::kw_only(),
        py::arg("flat") = false, py::arg("replace") = false, py::arg("marker") = py::none(),
        py::arg("delete_source") = false, plan_doc);
}
