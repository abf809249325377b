// What the folder transfers of the storage modules share: path helpers and the transfer pool.
#pragma once

#include "orv/orv.hpp"

#include <functional>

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

// ---------------------------------------------------------------------------------------------
// The pool of a folder transfer.
//
// run_transfers runs one task per file on `ThreadPoolExecutor(max_workers=max_workers)` (the
// module's global). `task(i)` is called in the calling thread just before file i is submitted and
// gives (worker, *args); the pool calls worker(*args). The first task to end with an exception
// stops the call: files not yet started are skipped, running workers end after their current
// attempt, retry pauses are cut short (see retry_pause). Any exception in the calling thread once
// a file was submitted (KeyboardInterrupt and SystemExit included) stops the call the same way.
// The call returns, or raises that first exception object, only after every worker thread of the
// pool has ended.
void run_transfers(const Module& M, py::handle max_workers, size_t count,
                   const std::function<py::tuple(size_t)>& task);

// For a worker run by run_transfers: true once its call has stopped. Always false elsewhere.
bool transfer_stopped();

// A worker whose call has stopped ends without another attempt, raising
// Et(2, "<verb> stopped <key> <local>") so that nothing wrapping it takes the file for done.
[[noreturn]] void raise_stopped(const Module& M, const char* verb, py::handle key, py::handle local);

// A retry count or pool size: a Python int (bool included) of 1 or more, else Et(2, ...) naming it.
void check_count(const Module& M, const char* name, py::handle value);

// One pause between two attempts of a worker: `sleep(seconds)`. When `sleep` is the standard
// time.sleep and the worker runs under run_transfers, the pause ends as soon as the call stops;
// any other sleep runs to its end. Gives true when the worker may make another attempt.
bool retry_pause(py::handle sleep, py::handle seconds);

// Refuses, with Et(2, ...) naming both keys, a download plan in which two keys land on one local
// path, or a file would have to be the folder of another key. `plan` holds (key, local path,
// is a folder placeholder); `root` is the local folder.
struct Landing {
    py::object key;
    py::object local;
    bool folder;
};
void check_aliases(const Module& M, py::handle root, const std::vector<Landing>& plan);

}  // namespace orv
