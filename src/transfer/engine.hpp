// The folder-transfer engine. A storage module is one backend: it supplies the few calls that go
// through its object (listing, one attempt of a file, clearing, deleting, markers) and its texts
// and policy; the engine owns the rest once: placement of every key, refusals, the plan, the pool
// that stops as a whole, the per-file attempt loop, verification, markers, clean-up and events.
#pragma once

#include "orv/orv.hpp"

#include <functional>
#include <string>
#include <vector>

namespace transfer {

// ---------------------------------------------------------------------------------------------
// Paths

// `path` without the folder text at its start, taken off only where that text ends at a path
// boundary ("data" leaves "data.csv" and "metadata" alone). Leading "/" are left to the caller.
py::object strip_folder(py::str path, py::str folder);

// ---------------------------------------------------------------------------------------------
// What a backend supplies

// The texts of one direction of one store.
struct Words {
    const char* ok;        // after the local path of a file done: " upload success" / " upload status "
    const char* repeat;    // after the local path of a failed attempt
    const char* finally;   // after the local path of a file given up
    const char* fail;      // start of the Et text of a file given up
    const char* verb;      // "upload" / "download"
    const char* all_time;  // after the prefix in the last line of a call
};

// One call of a folder transfer, as its caller gave it.
struct Job {
    py::object self, ctx;
    py::object local, remote;  // the folder and the prefix, as given
    py::object isrm;           // as given, passed on to the listing
    bool tree = true;          // isrm: the whole tree, or the top level
    bool isdel = false;
    bool add_success = false, add_empty = false;
    py::object max_workers, retry_count;

    static Job of(py::object self, py::object ctx, py::object local, py::object remote, py::object isrm,
                  py::object max_workers, py::object retry_count, py::handle isdel,
                  py::handle add_success = py::none(), py::handle add_empty = py::none()) {
        Job j;
        j.self = std::move(self);
        j.ctx = std::move(ctx);
        j.local = std::move(local);
        j.remote = std::move(remote);
        j.tree = orv::truthy(isrm);
        j.isrm = std::move(isrm);
        j.max_workers = std::move(max_workers);
        j.retry_count = std::move(retry_count);
        j.isdel = orv::truthy(isdel);
        j.add_success = orv::truthy(add_success);
        j.add_empty = orv::truthy(add_empty);
        return j;
    }
};

// An object as a listing describes it.
struct Object {
    py::object key;
    py::object size;  // int, or None when unknown
    py::object etag;  // text as the store gives it, or None
};

class Backend {
  public:
    explicit Backend(const orv::Module& m) : M(m) {}
    virtual ~Backend() = default;
    const orv::Module& M;
    Words up{}, down{};
    bool download_via_temp = false;  // the get writes a temporary name, renamed once verified
    bool md5_etag = false;           // a plain-MD5 ETag is checked against a downloaded file
    bool remote_root_guard = false;  // "cannt del root folder" for a remote root before its deletion
    bool local_root_guard = false;   // the same for a local root, before local files are removed

    // The keys under the prefix through the object's own listing method. While it runs, the
    // listing reports what it sees with transfer::listed().
    virtual py::object list_keys(Job& j) = 0;
    // Empties the prefix before an upload through the object's own method.
    virtual void clear_prefix(Job& j) = 0;
    // The key of a local file of an upload (`sub` a pathlib.Path, `local_file` its text).
    virtual py::object upload_key(Job& j, py::handle sub, py::handle local_file) = 0;
    // Where a listed key lands; `folder` for a placeholder key; false to leave the key out.
    virtual bool download_local(Job& j, py::handle key, py::object& local, bool& folder) = 0;
    // The worker call for one file: (bound method, args...)
    virtual py::tuple worker(Job& j, bool upload, py::handle key, py::handle local) = 0;
    // Writes a marker object ("_SUCCESS" or "_EMPTY") after the files; raises when it fails for good.
    virtual void put_marker(Job& j, const char* name) = 0;
    // After a download: deletes what its isdel deletes, of the downloaded keys.
    virtual void delete_downloaded(Job& j, const std::vector<py::object>& keys) = 0;
    // Between the end of the files and the deletion of a download (S3 prints the prefix).
    virtual void after_download(Job&) {}
    // Whether a download makes its folder again when it is still there after emptying.
    virtual bool makedirs_exist_ok() const { return true; }

    // The command line's calls: a full listing with sizes and checksums of the folder `folder` (a
    // prefix that is empty or ends in "/"), and deletion of keys.
    virtual std::vector<Object> list_objects(Job& j, py::handle folder, bool tree) = 0;
    virtual void delete_keys(Job& j, py::handle prefix, const std::vector<py::object>& keys) = 0;
    virtual py::object marker_key(Job& j, const char* name) = 0;
};

// ---------------------------------------------------------------------------------------------
// The contract's folder transfers: plan, then run

void upload(Backend& b, Job& j);
void download(Backend& b, Job& j);

// ---------------------------------------------------------------------------------------------
// The per-file loop shared by every worker

// One attempt of a file: reads or writes `target` (the local path, or a temporary name beside it
// for a download through a temporary name) and gives the text the success line shows after the
// store's `ok` words ("" or a status).
using Once = std::function<py::object(py::handle target)>;
// The pause before the next attempt, by the store's rule.
using Pause = std::function<py::object()>;

// Up to `count` attempts of one file with pauses between them, the store's log lines, the
// verification of a download, events; ends with Et(2, words.fail + key + " " + local) when the
// file never arrives. Once its folder transfer has stopped, no further attempt is made.
// A marker (`marker`: `local` is only its label) logs its failures only and ends with
// Et(2, words.fail + key).
void attempts(Backend& b, bool upload, py::handle ctx, py::handle key, py::handle local, py::handle count,
              const Pause& pause, const Once& once, bool marker = false);

// The attempt count of a worker: the caller's, unless the running transfer sets its own.
py::object attempt_count(py::handle given);

// ---------------------------------------------------------------------------------------------
// Listings report what they see, for the verification of downloads

// Whether the engine listens to the listing running on this thread.
bool listening();
// Called by a backend's listing for every object it reads, while the engine listens. A size that
// is not an int, or an ETag that is not a str, counts as unknown.
void listed(py::handle key, py::handle size, py::handle etag);

// ---------------------------------------------------------------------------------------------
// Checks shared by the backends

// A retry count or pool size: a Python int (bool included) of 1 or more, else Et(2, ...) naming it.
void check_count(const orv::Module& M, const char* name, py::handle value);

// A deletion of keys under `prefix` in which `failed` of `total` keys stayed: Et(2, ...) naming the first.
[[noreturn]] void raise_delete_fail(const orv::Module& M, size_t failed, size_t total, py::handle prefix,
                                    py::handle first);

// Removes a local file, when it is there (os.remove through the backend's module).
void discard(const Backend& b, py::handle path);

// ---------------------------------------------------------------------------------------------
// The command line: a plan of steps over both sides, run with events

// plan(store, direction, local, prefix, flat, replace, marker, delete_source) -> dict
py::object plan(Backend& b, py::handle self, py::handle direction, py::handle local, py::handle prefix,
                bool flat, bool replace, py::handle marker, bool delete_source);
// run(store, plan dict, events, workers, retries, retry_pause) -> dict of counts
py::object run(Backend& b, py::handle self, py::handle plan, py::handle events, py::handle workers,
               py::handle retries, py::handle retry_pause);

// Publishes plan() and run() of a backend in its module, for orvane._transfer.
void publish(py::module_& m, Backend& b);

}  // namespace transfer
