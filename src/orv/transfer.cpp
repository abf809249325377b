#include "orv/transfer.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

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

// ---------------------------------------------------------------------------------------------
// The pool of a folder transfer

namespace {

// What the calling thread and the workers of one run_transfers call share. Touched with the GIL.
struct Stop {
    std::atomic<bool> stopped{false};
    py::object wake;   // threading.Event: set on stop, ends standard pauses
    py::object done;   // threading.Event: set once every task has ended, or on stop
    size_t total = 0;
    size_t ended = 0;
    py::object first;  // the first exception a task ended with

    void stop() {
        if (stopped.exchange(true)) return;
        wake.attr("set")();
        done.attr("set")();
    }
    void task_ended() {
        if (++ended == total) done.attr("set")();
    }
};

// The call whose worker runs on this thread, while it runs.
thread_local Stop* current = nullptr;

struct Current {
    Stop* prev;
    explicit Current(Stop* s) : prev(current) { current = s; }
    ~Current() { current = prev; }
};

// One task of the pool: worker(*args), unless the call has stopped before the task started.
py::object run_one(const std::shared_ptr<Stop>& st, py::args a) {
    if (st->stopped) {
        st->task_ended();
        return py::none();
    }
    try {
        Current on(st.get());
        call(a[0], py::tuple(a[py::slice(1, PY_SSIZE_T_MAX, 1)]));
    } catch (py::error_already_set& e) {
        if (!st->first) st->first = e.value();
        st->stop();
        st->task_ended();
        throw;
    } ORV_BARE_EXCEPT {
        st->stop();
        st->task_ended();
        throw;
    }
    st->task_ended();
    return py::none();
}

// Cancels the tasks not yet started and joins the pool's threads. The join goes on through
// interrupts; the last one is raised once every thread has ended.
void join_pool(py::handle executor) {
    std::optional<py::error_already_set> late;
    for (;;) {
        try {
            executor.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
            break;
        } catch (py::error_already_set& e) {
            if (is_exception(e)) throw;
            late = e;
        }
    }
    if (late) throw *late;
}

bool is_standard_sleep(py::handle f) {
    if (!PyCFunction_Check(f.ptr())) return false;
    PyObject* owner = PyCFunction_GET_SELF(f.ptr());
    if (owner == nullptr || !PyModule_Check(owner)) return false;
    const char* mod = PyModule_GetName(owner);
    if (mod == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(mod, "time") == 0 &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml->ml_name, "sleep") == 0;
}

}  // namespace

void run_transfers(const Module& M, py::handle max_workers, size_t count,
                   const std::function<py::tuple(size_t)>& task) {
    if (count == 0) return;
    py::object Event = py::module_::import("threading").attr("Event");
    auto st = std::make_shared<Stop>();
    st->wake = Event();
    st->done = Event();
    st->total = count;
    py::object executor = M.g("ThreadPoolExecutor")(py::arg("max_workers") = max_workers);
    py::cpp_function runner([st](py::args a) { return run_one(st, std::move(a)); });
    py::list futures;
    try {
        py::object submit = executor.attr("submit");
        for (size_t i = 0; i < count && !st->stopped; ++i) {
            py::list args;
            args.append(runner);
            for (py::handle x : task(i)) args.append(x);
            futures.append(call(submit, py::tuple(args)));
        }
        // short slices: signal handlers of the main thread run in between
        py::object wait = st->done.attr("wait");
        while (!truthy(wait(0.2)))
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    } ORV_BARE_EXCEPT {
        st->stop();
        join_pool(executor);
        throw;
    }
    if (!st->stopped) return;
    join_pool(executor);
    if (!st->first) {  // a task ended with an error that was not a Python exception
        for (py::handle f : futures)
            if (!truthy(f.attr("cancelled")()) && truthy(f.attr("done")())) {
                py::object exc = f.attr("exception")();
                if (!exc.is_none()) raise(exc);
            }
        raise(builtin("RuntimeError")("transfer stopped"));
    }
    py::object first = st->first;
    raise(first);
}

bool transfer_stopped() { return current != nullptr && current->stopped; }

void raise_stopped(const Module& M, const char* verb, py::handle key, py::handle local) {
    M.raise_et(cat({s(verb), s(" stopped "), py::str(key), s(" "), py::str(local)}));
}

void check_count(const Module& M, const char* name, py::handle value) {
    if (!PyLong_Check(value.ptr()))  // bool is an int; 1.5, "3", numpy integers are not
        M.raise_et(py::str("{} must be an int, got {!r}").format(name, value));
    if (py::reinterpret_borrow<py::object>(value) < py::int_(1))
        M.raise_et(py::str("{} must be 1 or more, got {!r}").format(name, value));
}

bool retry_pause(py::handle sleep, py::handle seconds) {
    Stop* st = current;
    if (st == nullptr) {
        sleep(seconds);
        return true;
    }
    if (st->stopped) return false;
    bool cut_short = is_standard_sleep(sleep) && (PyLong_Check(seconds.ptr()) || PyFloat_Check(seconds.ptr()));
    double s = 0;
    if (cut_short) {
        s = PyFloat_AsDouble(seconds.ptr());
        if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        cut_short = s >= 0 && std::isfinite(s);
    }
    if (cut_short)
        st->wake.attr("wait")(s);
    else
        sleep(seconds);  // runs to its end; odd values get time.sleep's own error
    return !st->stopped;
}

void check_aliases(const Module& M, py::handle root, const std::vector<Landing>& plan) {
    py::object path = M.g("os").attr("path");
    py::object normpath = path.attr("normpath"), abspath = path.attr("abspath"), dirname = path.attr("dirname");
    auto refuse = [&](py::handle a, py::handle b, py::handle where) {
        M.raise_et(py::str("download refused: keys {} and {} both map to {}").format(a, b, where));
    };
    py::dict files, folders;  // normalised local path -> key
    std::vector<py::object> norms;
    for (const Landing& p : plan) {
        py::object n = normpath(abspath(p.local));
        norms.push_back(n);
        if (files.contains(n)) refuse(files[n], p.key, n);
        if (p.folder) {
            if (!folders.contains(n)) folders[n] = p.key;
        } else {
            if (folders.contains(n)) refuse(folders[n], p.key, n);
            files[n] = p.key;
        }
    }
    // a file where another key needs a folder
    py::object top = normpath(abspath(root));
    for (size_t i = 0; i < plan.size(); ++i) {
        py::object d = norms[i];
        for (;;) {
            py::object up = dirname(d);
            if (eq(up, d) || eq(up, top)) break;
            if (files.contains(up)) refuse(files[up], plan[i].key, up);
            d = up;
        }
    }
}

}  // namespace orv
