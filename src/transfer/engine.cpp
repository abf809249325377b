#include "transfer/engine.hpp"

#include "orv/pyvalue.hpp"
#include "orv/shared_state.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>

namespace transfer {

using orv::cat;
using orv::kobj;
using orv::truthy;

namespace {

py::object g(const Backend& b, const char* name) { return b.M.g(name); }
py::object now(const Backend& b) { return g(b, "time").attr("time")(); }
py::object ospath(const Backend& b) { return g(b, "os").attr("path"); }
void clog(const Backend& b, py::handle ctx, py::handle a) { g(b, "BMOBJ").attr("clog")(ctx, a); }
void clog(const Backend& b, py::handle ctx, py::handle a, py::handle c) { g(b, "BMOBJ").attr("clog")(ctx, a, c); }
[[noreturn]] void refuse(const Backend& b, py::handle msg) { b.M.raise_et(msg); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

py::object strip_folder(py::str path, py::str folder) {
    if (!truthy(path.attr("startswith")(folder))) return std::move(path);
    py::object tail = path[py::slice(py::len(folder), PY_SSIZE_T_MAX, 1)];
    if (py::len(folder) == 0 || truthy(folder.attr("endswith")("/")) || py::len(tail) == 0 ||
        truthy(tail.attr("startswith")("/")))
        return tail;
    return std::move(path);
}

namespace {

enum class Place { Outside, Root, Inside };

// Where `local_file` lands against the folder `root`, both taken as absolute paths.
Place place(const Backend& b, py::handle local_file, py::handle root) {
    py::object abspath = ospath(b).attr("abspath");
    py::str base(abspath(root));
    py::str full(abspath(local_file));
    if (orv::eq(full, base)) return Place::Root;
    py::object base_slash = base.attr("rstrip")("/") + py::str("/");
    return truthy(full.attr("startswith")(base_slash)) ? Place::Inside : Place::Outside;
}

struct Landing {
    py::object key;
    py::object local;
    bool folder;
};

// A key lands strictly inside the local folder (its own placeholder on the folder itself), with
// no ".." step on the way.
void check_inside(const Backend& b, py::handle key, py::handle local_file, py::handle root, bool folder) {
    py::str key_text(key);
    for (py::handle part : key_text.attr("split")("/"))
        if (orv::eq(part, py::str("..")))
            refuse(b, py::str("download refused: key {} maps outside {}").format(key, root));
    Place where = place(b, local_file, root);
    if (where == Place::Root) {
        if (folder) return;
        refuse(b, py::str("download refused: key {} has no file name under {}").format(key, root));
    }
    if (where == Place::Outside) refuse(b, py::str("download refused: key {} maps outside {}").format(key, root));
}

// Two keys on one local path, or a file where another key needs a folder.
void check_aliases(const Backend& b, py::handle root, const std::vector<Landing>& plan) {
    py::object path = ospath(b);
    py::object normpath = path.attr("normpath"), abspath = path.attr("abspath"), dirname = path.attr("dirname");
    auto clash = [&](py::handle a, py::handle c, py::handle where) {
        refuse(b, py::str("download refused: keys {} and {} both map to {}").format(a, c, where));
    };
    py::dict files, folders;  // normalised local path -> key
    std::vector<py::object> norms;
    for (const Landing& p : plan) {
        py::object n = normpath(abspath(p.local));
        norms.push_back(n);
        if (files.contains(n)) clash(files[n], p.key, n);
        if (p.folder) {
            if (!folders.contains(n)) folders[n] = p.key;
        } else {
            if (folders.contains(n)) clash(folders[n], p.key, n);
            files[n] = p.key;
        }
    }
    py::object top = normpath(abspath(root));
    for (size_t i = 0; i < plan.size(); ++i) {
        py::object d = norms[i];
        for (;;) {
            py::object up = dirname(d);
            if (orv::eq(up, d) || orv::eq(up, top)) break;
            if (files.contains(up)) clash(files[up], plan[i].key, up);
            d = up;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One run of a pool

struct Run {
    std::atomic<bool> stopped{false};
    py::object wake;   // threading.Event: set on stop, ends standard pauses
    py::object done;   // threading.Event: set once every task has ended, or on stop
    size_t total = 0;
    size_t ended = 0;
    py::object first;  // the first exception a task ended with

    py::dict expect;   // key -> (size, etag) as listed, for the verification of downloads
    py::dict sent;     // local path -> (st_size, st_mtime_ns) when it was last sent
    bool task_log = true;         // the workers' lines go to the task log (a command-line run has events)
    py::object events;            // callback(kind, step, info), or null
    py::object pause;             // seconds between attempts instead of the store's rule, or null
    py::object attempts;          // attempts per file instead of the worker's, or null
    std::vector<py::object> steps;  // the step of each task, for events

    void stop() {
        if (stopped.exchange(true)) return;
        wake.attr("set")();
        done.attr("set")();
    }
    void task_ended() {
        if (++ended == total) done.attr("set")();
    }
};

// The run whose worker (or marker) runs on this thread, and the task it runs.
thread_local Run* current = nullptr;
thread_local long current_task = -1;

struct Current {
    Run* prev;
    long prev_task;
    Current(Run* r, long task) : prev(current), prev_task(current_task) {
        current = r;
        current_task = task;
    }
    ~Current() {
        current = prev;
        current_task = prev_task;
    }
};

std::shared_ptr<Run> new_run() {
    py::object Event = py::module_::import("threading").attr("Event");
    auto r = std::make_shared<Run>();
    r->wake = Event();
    r->done = Event();
    return r;
}

// An event of the file the current task stands for; none for work outside the plan's copies.
void emit(const char* kind, py::handle info) {
    Run* r = current;
    if (r == nullptr || !r->events || current_task < 0 || size_t(current_task) >= r->steps.size()) return;
    r->events(kind, r->steps[current_task], info);
}

void emit_step(Run& r, const char* kind, py::handle step, py::handle info) {
    if (r.events) r.events(kind, step, info);
}

py::dict info() { return py::dict(); }

// One task of the pool: worker(*args), unless the run has stopped before the task started.
py::object run_one(const std::shared_ptr<Run>& r, long task, py::args a) {
    if (r->stopped) {
        r->task_ended();
        return py::none();
    }
    try {
        Current on(r.get(), task);
        orv::call(a[0], py::tuple(a[py::slice(1, PY_SSIZE_T_MAX, 1)]));
    } catch (py::error_already_set& e) {
        if (!r->first) r->first = e.value();
        r->stop();
        r->task_ended();
        throw;
    } ORV_BARE_EXCEPT {
        r->stop();
        r->task_ended();
        throw;
    }
    r->task_ended();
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
            if (orv::is_exception(e)) throw;
            late = e;
        }
    }
    if (late) throw *late;
}

// One task per file on ThreadPoolExecutor(max_workers=max_workers) (the module's global). `task(i)`
// gives (worker, *args) just before file i is submitted. The first task to end with an exception
// stops the run: files not yet started are skipped, running workers end after their current
// attempt, pauses are cut short. Any exception in the calling thread once a file was submitted
// (KeyboardInterrupt and SystemExit included) stops the run the same way. Returns, or raises that
// first exception, only after every worker thread of the pool has ended.
void run_pool(const Backend& b, const std::shared_ptr<Run>& r, py::handle max_workers, size_t count,
              const std::function<py::tuple(size_t)>& task) {
    if (count == 0) return;
    r->total = count;
    py::object executor = g(b, "ThreadPoolExecutor")(py::arg("max_workers") = max_workers);
    py::list futures;
    try {
        py::object submit = executor.attr("submit");
        for (size_t i = 0; i < count && !r->stopped; ++i) {
            long task_no = long(i);
            py::cpp_function runner([r, task_no](py::args a) { return run_one(r, task_no, std::move(a)); });
            py::list args;
            args.append(runner);
            for (py::handle x : task(i)) args.append(x);
            if (r->events && i < r->steps.size()) emit_step(*r, "queued", r->steps[i], info());
            futures.append(orv::call(submit, py::tuple(args)));
        }
        // short slices: signal handlers of the main thread run in between
        py::object wait = r->done.attr("wait");
        while (!truthy(wait(0.2))) orv::check_signals();
    } ORV_BARE_EXCEPT {
        r->stop();
        join_pool(executor);
        throw;
    }
    if (!r->stopped) return;
    join_pool(executor);
    if (!r->first) {  // a task ended with an error that was not a Python exception
        for (py::handle f : futures)
            if (!truthy(f.attr("cancelled")()) && truthy(f.attr("done")())) {
                py::object exc = f.attr("exception")();
                if (!exc.is_none()) orv::raise(exc);
            }
        orv::raise(orv::builtin("RuntimeError")("transfer stopped"));
    }
    py::object first = r->first;
    orv::raise(first);
}

bool stopped() { return current != nullptr && current->stopped; }
bool task_log() { return current == nullptr || current->task_log; }

// One pause between two attempts: `sleep(seconds)`. With the standard time.sleep inside a run, the
// pause ends as soon as the run stops; any other sleep runs to its end. True when another attempt
// may follow.
bool pause_for(py::handle sleep, py::handle seconds) {
    Run* r = current;
    if (r == nullptr) {
        sleep(seconds);
        return true;
    }
    if (r->stopped) return false;
    bool cut_short = orv::is_builtin_function(sleep, "time", "sleep") &&
                     (py::isinstance<py::int_>(seconds) || py::isinstance<py::float_>(seconds));
    double s = 0;
    if (cut_short) {
        s = py::cast<double>(seconds);
        cut_short = s >= 0 && std::isfinite(s);
    }
    if (cut_short)
        r->wake.attr("wait")(s);
    else
        sleep(seconds);  // runs to its end; odd values get time.sleep's own error
    return !r->stopped;
}

// ---------------------------------------------------------------------------------------------
// Verification

thread_local py::dict* sink = nullptr;

struct Listening {
    py::dict seen;
    py::dict* prev;
    Listening() : prev(sink) { sink = &seen; }
    ~Listening() { sink = prev; }
};

// The ETag as a lower-case MD5 text when it is a plain MD5 (32 hex digits, no part count).
py::object md5_of_etag(py::handle etag) {
    if (etag.is_none()) return py::object();
    py::str t = py::str(etag).attr("strip")("\"").attr("lower")();
    if (py::len(t) != 32) return py::object();
    std::string s = t;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return py::object();
    return std::move(t);
}

py::object md5_file(const Backend& b, py::handle path) {
    py::object h = py::module_::import("hashlib").attr("md5")();
    orv::with_(g(b, "open")(path, "rb"), [&](py::object f) {
        py::object read = f.attr("read");
        for (;;) {
            py::bytes chunk = read(1 << 20);
            if (py::len(chunk) == 0) break;
            h.attr("update")(chunk);
        }
    });
    return h.attr("hexdigest")();
}

// (st_size, st_mtime_ns) of a file, or a null object when it cannot be read
py::object stamp(const Backend& b, py::handle path) {
    try {
        py::object st = g(b, "os").attr("stat")(path);
        return py::make_tuple(st.attr("st_size"), st.attr("st_mtime_ns"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::object();
    }
}

// A downloaded file against its listing: the size, and the content where the store describes it.
void verify(const Backend& b, py::handle key, py::handle target) {
    Run* r = current;
    if (r == nullptr) return;
    py::object exp = orv::dict_get(r->expect, key);
    if (!exp) return;
    auto [size, etag] = orv::unpack<2>(exp);
    py::object got = g(b, "os").attr("stat")(target).attr("st_size");
    if (!size.is_none() && orv::ne(got, size))
        b.M.raise_et(py::str("{} arrived with {} bytes, listed with {}").format(key, got, size));
    if (!b.md5_etag) return;
    py::object want = md5_of_etag(etag);
    if (!want) return;
    py::object md5 = md5_file(b, target);
    if (orv::ne(md5, want))
        b.M.raise_et(py::str("{} arrived with MD5 {}, its ETag says {}").format(key, md5, want));
}

// A temporary name beside `local`, recognisable by its ending.
constexpr const char* kPartEnding = ".orvane-part";
py::object temp_name(const Backend& b, py::handle local) {
    py::object hex = g(b, "uuid").attr("uuid4")().attr("hex");
    return cat({py::str(local), kobj("."), hex[py::slice(0, 8, 1)], kobj(kPartEnding)});
}

}  // namespace

void discard(const Backend& b, py::handle path) {
    try {
        g(b, "os").attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

void raise_delete_fail(const orv::Module& M, size_t failed, size_t total, py::handle prefix, py::handle first) {
    M.raise_et(py::str("delete fail {} of {} keys under {}, first: {}").format(failed, total, prefix, first));
}

bool listening() { return sink != nullptr; }

void listed(py::handle key, py::handle size, py::handle etag) {
    if (sink == nullptr) return;
    py::object n = py::isinstance<py::int_>(size) && !py::isinstance<py::bool_>(size) ? py::reinterpret_borrow<py::object>(size)
                                                                                          : py::none();
    py::object t = py::isinstance<py::str>(etag) ? py::reinterpret_borrow<py::object>(etag) : py::none();
    (*sink)[key] = py::make_tuple(n, t);
}

void check_count(const orv::Module& M, const char* name, py::handle value) {
    if (!py::isinstance<py::int_>(value))  // bool is an int; 1.5, "3", numpy integers are not
        M.raise_et(py::str("{} must be an int, got {!r}").format(name, value));
    if (py::reinterpret_borrow<py::object>(value) < py::int_(1))
        M.raise_et(py::str("{} must be 1 or more, got {!r}").format(name, value));
}

py::object attempt_count(py::handle given) {
    if (current != nullptr && current->attempts) return current->attempts;
    return py::reinterpret_borrow<py::object>(given);
}

// ---------------------------------------------------------------------------------------------
// The per-file loop

void attempts(Backend& b, bool upload, py::handle ctx, py::handle key, py::handle local, py::handle count,
              const Pause& pause, const Once& once, bool marker) {
    const Words& w = upload ? b.up : b.down;
    const bool via_temp = !upload && b.download_via_temp;
    auto stop_here = [&]() {
        b.M.raise_et(cat({orv::s(w.verb), orv::s(" stopped "), py::str(key), orv::s(" "), py::str(local)}));
    };
    py::object last = py::reinterpret_borrow<py::object>(count) - py::int_(1);
    bool started = false;
    for (py::handle i : g(b, "range")(count)) {
        if (stopped()) stop_here();
        if (!started && !marker) {
            started = true;
            emit("started", info());
        }
        py::object target = via_temp ? temp_name(b, local) : py::reinterpret_borrow<py::object>(local);
        try {
            py::object sent = upload && !marker ? stamp(b, local) : py::object();
            py::object s = now(b);
            py::object status = once(target);
            if (!upload) {
                try {
                    verify(b, key, target);
                } catch (py::error_already_set&) {
                    discard(b, target);  // nothing damaged stays under any name
                    throw;
                }
                if (via_temp) g(b, "os").attr("replace")(target, local);
            }
            if (marker) return;
            py::object e = now(b);
            if (task_log()) clog(b, ctx, cat({py::str(local), kobj(w.ok), status, kobj(", sub time "), e - s}));
            if (current != nullptr) {
                if (sent) current->sent[py::str(local)] = sent;
                if (current->events) {
                    py::dict d;
                    py::object st = sent ? sent : stamp(b, local);  // an upload's size is known
                    d["bytes"] = st ? py::object(st[py::int_(0)]) : py::object(py::int_(0));
                    emit("done", d);
                }
            }
            return;
        } catch (py::error_already_set& err) {
            if (!orv::is_exception(err)) {
                if (via_temp) discard(b, target);
                throw;
            }
            orv::Handling h(err);
            if (via_temp) discard(b, target);
            py::object e = err.value();
            if (task_log())
                clog(b, ctx, cat({py::str(local), kobj(w.repeat), py::reinterpret_borrow<py::object>(i), kobj(", error: "), e}));
            if (py::reinterpret_borrow<py::object>(i) < last) {
                if (stopped()) stop_here();
                py::object seconds = current != nullptr && current->pause ? current->pause : pause();
                if (current != nullptr && current->events && !marker) {
                    py::dict d;
                    d["attempt"] = i;
                    d["error"] = py::str(e);
                    d["exception"] = e;
                    d["pause"] = seconds;
                    emit("retry", d);
                }
                if (!pause_for(g(b, "time").attr("sleep"), seconds)) stop_here();
            } else {
                if (task_log()) clog(b, ctx, cat({py::str(local), kobj(w.finally), e}));
                if (current != nullptr && current->events && !marker) {
                    py::dict d;
                    d["error"] = py::str(e);
                    d["exception"] = e;
                    emit("failed", d);
                }
                if (marker) b.M.raise_et(cat({kobj(w.fail), py::str(key)}));
                b.M.raise_et(cat({kobj(w.fail), py::str(key), kobj(" "), py::str(local)}));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Local side

namespace {

// The files of a local folder as pathlib lists them: rglob("*") or glob("*"), no directories.
py::list local_files(const Backend& b, py::handle folder, bool tree) {
    py::object root = g(b, "pathlib").attr("Path")(folder);
    py::list entries = g(b, "list")(tree ? root.attr("rglob")("*") : root.attr("glob")("*"));
    py::list files;
    for (py::handle entry : entries)
        if (orv::eq(entry.attr("is_dir")(), py::bool_(false))) files.append(entry);
    return files;
}

// "upload file info *  file total count N  file total size XM", then one line per file
void size_line(const Backend& b, py::handle ctx, const py::list& files) {
    py::object total = py::int_(0);
    py::list lines;
    py::object round_ = g(b, "round");
    for (py::handle sub : files) {
        py::object size = round_(py::object(sub.attr("stat")().attr("st_size")) / py::int_(1024) / py::int_(1024), 4);
        total = total + size;
        lines.append(cat({size, kobj("M "), sub.attr("name")}));
    }
    clog(b, ctx,
         cat({kobj("upload file info *  file total count "), py::int_(py::len(files)), kobj("  file total size "),
              total, kobj("M")}),
         py::str("\n").attr("join")(lines));
}

// Removes every folder under `root` left empty, deepest first, and `root` itself unless kept.
void remove_empty_folders(const Backend& b, py::handle root, bool keep_root) {
    py::object os = g(b, "os");
    for (py::handle step : os.attr("walk")(root, py::arg("topdown") = false)) {
        py::object dir = step[py::int_(0)];
        if (keep_root && orv::eq(dir, root)) continue;
        try {
            os.attr("rmdir")(dir);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;  // not empty: something stays in it
        }
    }
}

// Removes each sent file that is as it was when it was sent, then every folder under `root` left
// empty, deepest first. A file that changed since is kept, and named in the Et that follows.
void remove_sent(const Backend& b, Run& r, py::handle root, const std::vector<py::object>& files) {
    py::object bm = g(b, "BMOBJ");
    std::vector<py::object> changed;
    for (const py::object& f : files) {
        py::object then = orv::dict_get(r.sent, f);
        py::object nowst = stamp(b, f);
        if (then && nowst && orv::ne(then, nowst)) {
            changed.push_back(f);
            continue;
        }
        bm.attr("remove_file")(f);
    }
    remove_empty_folders(b, root, false);
    if (changed.size() == 1)
        b.M.raise_et(py::str("kept {}: it changed after it was sent").format(changed[0]));
    if (!changed.empty())
        b.M.raise_et(py::str("kept {} and {} more files: they changed after they were sent")
                         .format(changed[0], changed.size() - 1));
}

// A file as it is when queued, until its worker sends it (a worker of another make records nothing).
void queue_upload(const Backend& b, Run& r, py::handle local) {
    py::object st = stamp(b, local);
    if (st) r.sent[local] = st;
}

// The local folder of a download, emptied: nothing from before may stay mixed with the new files.
void check_emptied(const Backend& b, py::handle folder) {
    py::object os = g(b, "os");
    if (!truthy(ospath(b).attr("lexists")(folder))) return;
    if (!truthy(ospath(b).attr("isdir")(folder)))
        b.M.raise_et(py::str("download refused: {} could not be emptied: it is not a folder").format(folder));
    py::list left = g(b, "sorted")(os.attr("listdir")(folder));
    if (py::len(left))
        b.M.raise_et(py::str("download refused: {} could not be emptied: {} is still there")
                         .format(folder, ospath(b).attr("join")(folder, left[0])));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The contract's folder transfers

void upload(Backend& b, Job& j) {
    auto r = new_run();
    py::object s = now(b);
    b.clear_prefix(j);
    py::list files = local_files(b, j.local, j.tree);
    size_line(b, j.ctx, files);

    std::vector<py::object> sent;  // the local files, in the order of their keys
    std::vector<py::object> keys;
    if (py::len(files)) {
        for (py::handle sub : files) {
            py::str local_file(sub);
            keys.push_back(b.upload_key(j, sub, local_file));
            sent.push_back(local_file);
        }
        run_pool(b, r, j.max_workers, sent.size(), [&](size_t i) {
            queue_upload(b, *r, sent[i]);
            return b.worker(j, true, keys[i], sent[i]);
        });
        if (j.add_success) {
            Current on(r.get(), -1);
            b.put_marker(j, "_SUCCESS");
        }
    } else if (j.add_empty) {
        Current on(r.get(), -1);
        b.put_marker(j, "_EMPTY");
    }
    py::object e = now(b);
    if (j.isdel) {
        if (b.local_root_guard && py::len(g(b, "pathlib").attr("Path")(j.local).attr("parents")) == 0)
            b.M.raise_et("cannt del root folder");
        remove_sent(b, *r, j.local, sent);
    }
    clog(b, j.ctx, cat({py::str(j.remote), kobj(b.up.all_time)}), e - s);
}

void download(Backend& b, Job& j) {
    auto r = new_run();
    py::object os = g(b, "os");
    py::object s = now(b);

    // list and place every key before the local folder is touched
    py::object keys;
    {
        Listening l;
        keys = b.list_keys(j);
        r->expect = l.seen;
    }
    std::vector<Landing> plan;
    for (py::handle k : keys) {
        py::object local;
        bool folder = false;
        if (!b.download_local(j, k, local, folder)) continue;
        check_inside(b, k, local, j.local, folder);
        plan.push_back({py::reinterpret_borrow<py::object>(k), local, folder});
    }
    check_aliases(b, j.local, plan);

    g(b, "BMOBJ").attr("remove_folder")(j.local);
    check_emptied(b, j.local);
    if (b.makedirs_exist_ok())
        os.attr("makedirs")(j.local, py::arg("exist_ok") = true);
    else
        os.attr("makedirs")(j.local);

    std::vector<py::object> done;
    std::vector<std::pair<py::object, py::object>> jobs;
    for (const Landing& p : plan) {
        if (p.folder) {
            os.attr("makedirs")(p.local, py::arg("exist_ok") = true);
        } else {
            if (j.tree) os.attr("makedirs")(ospath(b).attr("dirname")(p.local), py::arg("exist_ok") = true);
            jobs.emplace_back(p.key, p.local);
        }
        done.push_back(p.key);
    }
    run_pool(b, r, j.max_workers, jobs.size(),
             [&](size_t i) { return b.worker(j, false, jobs[i].first, jobs[i].second); });
    py::object e = now(b);
    b.after_download(j);
    if (j.isdel) {
        if (b.remote_root_guard && py::len(g(b, "pathlib").attr("Path")(j.remote).attr("parents")) == 0)
            b.M.raise_et("cannt del root folder");
        b.delete_downloaded(j, done);
    }
    clog(b, j.ctx, cat({py::str(j.remote), kobj(b.down.all_time)}), e - s);
}

// ---------------------------------------------------------------------------------------------
// The command line's plan: the destination becomes a copy of the source, nothing removed before
// every file arrived

namespace {

py::tuple step(const char* action, py::handle source, py::handle target, py::handle size) {
    return py::make_tuple(action, source, target, size);
}

// Whether a local file already holds what an object holds: same size, and same MD5 where the ETag
// is one.
bool identical(const Backend& b, py::handle local, py::handle size, py::handle etag) {
    py::object st = stamp(b, local);
    if (!st || size.is_none() || orv::ne(st[py::int_(0)], size)) return false;
    py::object want = md5_of_etag(etag);
    return !want || orv::eq(md5_file(b, local), want);
}

// The folder a prefix names: "" or the prefix ending in "/"
py::object folder_of(py::handle prefix) {
    py::str p(prefix);
    if (py::len(p) == 0 || truthy(p.attr("endswith")("/"))) return std::move(p);
    return p + py::str("/");
}

bool is_part_file(py::handle path) { return truthy(py::str(path).attr("endswith")(kPartEnding)); }

}  // namespace

py::object plan(Backend& b, py::handle self, py::handle direction, py::handle local, py::handle prefix,
                bool flat, bool replace, py::handle marker, bool delete_source) {
    const bool upload = orv::eq(direction, py::str("upload"));
    if (!upload && !orv::eq(direction, py::str("download")))
        b.M.raise_et(py::str("direction must be 'upload' or 'download', got {!r}").format(direction));
    Job j = Job::of(py::reinterpret_borrow<py::object>(self), py::dict(), py::str(local), py::str(prefix),
                    py::bool_(!flat), py::none(), py::none(), py::bool_(false));
    py::object os = g(b, "os");
    py::list steps, first;
    py::dict etags;
    long files = 0, same = 0, existing = 0;
    py::object bytes = py::int_(0);
    auto add_copy = [&](py::handle src, py::handle dst, py::handle size, bool is_same) {
        if (is_same) {
            steps.append(step("same", src, dst, size));
            ++same;
        } else {
            steps.append(step("copy", src, dst, size));
            ++files;
            if (!size.is_none()) bytes = bytes + py::reinterpret_borrow<py::object>(size);
        }
    };
    py::list removes;

    if (upload) {
        std::string m = marker.is_none() ? "" : std::string(py::str(marker));
        if (m != "" && m != "success" && m != "empty" && m != "both")
            b.M.raise_et(py::str("marker must be None, 'success', 'empty' or 'both', got {!r}").format(marker));
        py::list subs = local_files(b, j.local, j.tree);
        std::vector<Object> dest = b.list_objects(j, folder_of(j.remote), j.tree);
        py::dict there;  // key -> (size, etag)
        for (const Object& o : dest) {
            if (truthy(py::str(o.key).attr("endswith")("/"))) continue;
            there[o.key] = py::make_tuple(o.size, o.etag);
            ++existing;
        }
        py::dict mine;
        for (py::handle sub : subs) {
            py::str local_file(sub);
            py::object key = b.upload_key(j, sub, local_file);
            py::object size = sub.attr("stat")().attr("st_size");
            mine[key] = py::none();
            py::object has = orv::dict_get(there, key);
            bool is_same = false;
            if (has && replace) {
                auto [sz, tag] = orv::unpack<2>(has);
                is_same = identical(b, local_file, sz, tag);
            }
            add_copy(local_file, key, size, is_same);
            if (delete_source) removes.append(step("remove", local_file, py::none(), size));
        }
        py::object success_key = b.marker_key(j, "_SUCCESS"), empty_key = b.marker_key(j, "_EMPTY");
        py::object new_marker;
        if (py::len(subs) && (m == "success" || m == "both")) new_marker = success_key;
        if (!py::len(subs) && (m == "empty" || m == "both")) new_marker = empty_key;
        // a marker already in place stays when nothing under it changes
        bool marker_stays = false;
        if (replace && new_marker && there.contains(new_marker) && files == 0) {
            marker_stays = true;
            for (auto item : there)
                if (!mine.contains(item.first) && !orv::eq(item.first, new_marker)) marker_stays = false;
        }
        if (marker_stays) {
            mine[new_marker] = py::none();
            steps.append(step("same", py::none(), new_marker, there[new_marker][py::int_(0)]));
            ++same;
            new_marker = py::object();
        }
        if (replace) {
            for (auto item : there) {
                if (mine.contains(item.first)) continue;
                auto [sz, tag] = orv::unpack<2>(item.second);
                bool old_marker = orv::eq(item.first, success_key) || orv::eq(item.first, empty_key);
                // an old marker goes before anything changes: the prefix is not complete meanwhile
                (old_marker ? first : steps).append(step("delete", py::none(), item.first, sz));
            }
        }
        if (new_marker) steps.append(step("marker", py::none(), new_marker, py::none()));
    } else {
        std::vector<Object> src = b.list_objects(j, folder_of(j.remote), j.tree);
        py::dict mine;  // local path -> key
        std::vector<Landing> landings;
        std::vector<std::pair<Object, py::object>> placed;  // each file object and its local path
        // placement through the same rules as the contract download
        for (const Object& o : src) {
            py::object where;
            bool folder = false;
            if (!b.download_local(j, o.key, where, folder)) continue;
            check_inside(b, o.key, where, j.local, folder);
            landings.push_back({o.key, where, folder});
            if (!folder) placed.emplace_back(o, where);
        }
        check_aliases(b, j.local, landings);
        for (const auto& [o, local_path] : placed) {
            etags[o.key] = py::make_tuple(o.size, o.etag);
            mine[ospath(b).attr("normpath")(ospath(b).attr("abspath")(local_path))] = o.key;
            bool is_same = replace && identical(b, local_path, o.size, o.etag);
            add_copy(o.key, local_path, o.size, is_same);
            if (delete_source) removes.append(step("remove", o.key, py::none(), o.size));
        }
        // what the local folder holds now
        if (truthy(ospath(b).attr("isdir")(j.local))) {
            for (py::handle walk : os.attr("walk")(j.local)) {
                auto [top, dirs, names] = orv::unpack<3>(walk);
                for (py::handle n : names) {
                    py::object p = ospath(b).attr("join")(top, n);
                    if (is_part_file(p)) {  // left by a transfer that was killed
                        first.append(step("delete", py::none(), p, py::none()));
                        continue;
                    }
                    ++existing;
                    py::object norm = ospath(b).attr("normpath")(ospath(b).attr("abspath")(p));
                    if (replace && !mine.contains(norm))
                        steps.append(step("delete", py::none(), p, os.attr("stat")(p).attr("st_size")));
                }
                if (!j.tree) break;
            }
        }
    }
    py::list all;
    for (py::handle s : first) all.append(s);
    for (py::handle s : steps) all.append(s);
    for (py::handle s : removes) all.append(s);
    py::dict out;
    out["direction"] = upload ? "upload" : "download";
    out["local"] = j.local;
    out["prefix"] = j.remote;
    out["flat"] = flat;
    out["replace"] = replace;
    out["steps"] = all;
    out["files"] = files;
    out["bytes"] = bytes;
    out["same"] = same;
    out["existing"] = existing;
    out["etags"] = etags;
    return std::move(out);
}

py::object run(Backend& b, py::handle self, py::handle p, py::handle events, py::handle workers, py::handle retries,
               py::handle retry_pause) {
    check_count(b.M, "workers", workers);
    check_count(b.M, "retries", retries);
    const bool upload = orv::eq(p["direction"], py::str("upload"));
    Job j = Job::of(py::reinterpret_borrow<py::object>(self), py::dict(), p["local"], p["prefix"],
                    py::bool_(!truthy(p["flat"])), py::reinterpret_borrow<py::object>(workers),
                    py::reinterpret_borrow<py::object>(retries), py::bool_(false));
    auto r = new_run();
    r->task_log = false;
    if (!events.is_none()) r->events = py::reinterpret_borrow<py::object>(events);
    if (!retry_pause.is_none()) r->pause = py::reinterpret_borrow<py::object>(retry_pause);
    r->attempts = py::reinterpret_borrow<py::object>(retries);
    r->expect = py::dict(p["etags"]);
    py::object os = g(b, "os");

    std::vector<py::object> copies, deletes, removes, markers, early;
    bool copying = false;
    for (py::handle s : py::list(p["steps"])) {
        py::object st = py::reinterpret_borrow<py::object>(s);
        std::string action = py::str(st[py::int_(0)]);
        if (action == "copy") {
            copies.push_back(st);
            copying = true;
        } else if (action == "delete") {
            (copying ? deletes : early).push_back(st);
        } else if (action == "marker") {
            markers.push_back(st);
        } else if (action == "remove") {
            removes.push_back(st);
        }
    }
    // the keys at `at` of the steps (target 2, source 1), deleted in batches
    auto delete_remote = [&](const std::vector<py::object>& list, int at, const char* kind) {
        std::vector<py::object> keys;
        for (const py::object& st : list) keys.push_back(st[py::int_(at)]);
        if (!keys.empty()) b.delete_keys(j, j.remote, keys);
        for (const py::object& st : list) emit_step(*r, kind, st, info());
    };
    auto delete_local = [&](const std::vector<py::object>& list) {
        for (const py::object& st : list) {
            discard(b, st[py::int_(2)]);
            emit_step(*r, "deleted", st, info());
        }
    };
    size_t deleted = 0;
    if (upload) {
        delete_remote(early, 2, "deleted");
    } else {
        delete_local(early);
        os.attr("makedirs")(j.local, py::arg("exist_ok") = true);
    }
    deleted += early.size();

    r->steps = copies;
    run_pool(b, r, workers, copies.size(), [&](size_t i) {
        const py::object& st = copies[i];
        if (upload) {
            queue_upload(b, *r, st[py::int_(1)]);
            return b.worker(j, true, st[py::int_(2)], st[py::int_(1)]);
        }
        os.attr("makedirs")(ospath(b).attr("dirname")(st[py::int_(2)]), py::arg("exist_ok") = true);
        return b.worker(j, false, st[py::int_(1)], st[py::int_(2)]);
    });
    r->steps.clear();

    // every file arrived: what the source lacks goes, then the marker, then the source
    if (upload) {
        delete_remote(deletes, 2, "deleted");
    } else {
        delete_local(deletes);
        remove_empty_folders(b, j.local, true);
    }
    deleted += deletes.size();
    for (const py::object& st : markers) {
        Current on(r.get(), -1);
        py::str key(st[py::int_(2)]);
        const char* name = truthy(key.attr("endswith")("_EMPTY")) ? "_EMPTY" : "_SUCCESS";
        b.put_marker(j, name);
        emit_step(*r, "marker", st, info());
    }
    if (!removes.empty()) {
        if (upload) {
            std::vector<py::object> files;
            for (const py::object& st : removes) files.push_back(st[py::int_(1)]);
            remove_sent(b, *r, j.local, files);
            for (const py::object& st : removes) emit_step(*r, "removed", st, info());
        } else {
            delete_remote(removes, 1, "removed");
        }
    }
    py::dict out;
    out["files"] = py::int_(copies.size());
    out["bytes"] = p["bytes"];
    out["same"] = p["same"];
    out["deleted"] = py::int_(deleted);
    out["removed"] = py::int_(removes.size());
    return std::move(out);
}

void publish(py::module_& m, Backend& b) {
    Backend* bp = &b;
    m.attr("_transfer_plan") = py::cpp_function(
        [bp](py::handle self, py::handle direction, py::handle local, py::handle prefix, bool flat, bool replace,
             py::handle marker, bool delete_source) {
            return plan(*bp, self, direction, local, prefix, flat, replace, marker, delete_source);
        });
    m.attr("_transfer_run") = py::cpp_function(
        [bp](py::handle self, py::handle p, py::handle events, py::handle workers, py::handle retries,
             py::handle pause) { return run(*bp, self, p, events, workers, retries, pause); });
}

}  // namespace transfer
