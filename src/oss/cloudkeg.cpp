// orvane.oss.cloudkeg: one OSS bucket through oss2 — single objects, prefix listings and
// parallel folder transfers.
#include "orv/module.hpp"
#include "transfer/engine.hpp"

namespace {

using orv::kobj;  // a constant text as a str object

// Job::of gets the same figure as its retry count, so the job and each worker's attempts loop
// agree.
constexpr long kRetryCount = 3;       // attempts per file in a folder transfer
// With the loop in download, 18 tries and a 10-second sleep after each failure but the last give
// at most 17 pauses, about 170 seconds, before the error is rethrown.
constexpr long kDownloadRetry = 18;   // attempts of a single download
// put_marker adds "." and a uuid4 hex to one of these, so two calls write different local scratch
// files.
constexpr const char* kSuccessMarker = "/mydata/_SUCCESS";
constexpr const char* kEmptyMarker = "/mydata/_EMPTY";

// `text` without a leading `head` (whole path components only), then without one leading "/"
py::object strip_head(py::object text, py::handle head) {
    // Python's str.removeprefix takes off a single "/" only, so a result starting "//x" keeps
    // "/x".
    return transfer::strip_folder(py::str(text), py::str(head)).attr("removeprefix")("/");
}

void check_workers(py::handle max_workers) {
    // Both folder transfers call this before building the Job, so a bad max_workers fails before
    // anything is listed or moved.
    if (!max_workers.is_none()) transfer::check_count(M, "max_workers", max_workers);  // None: the pool picks
}

// ---------------------------------------------------------------------------------------------
// OssSession

constexpr const char* OS_init_doc = R"(
        @des: 自定义oss2的session, 设置连接池的大小
        pool_connections: 缓存的连接池个数, 即保持连接以便复用的主机数
        pool_maxsize: 每个主机保存的最大连接数, 不能小于同时使用该session的线程数(例如ThreadPoolExecutor的大小),
            否则会警告 Connection pool is full, discarding connection, 并丢弃连接
        )";
// Gives the instance a fresh requests.Session and mounts one HTTPAdapter per scheme, each built
// from the same pool sizes, so HTTP and HTTPS connections are pooled separately; oss2.Session's
// own __init__ is never called here.
py::object OS_init(Args<"self", "pool_connections", "pool_maxsize"> a) {
    auto& [self, pool_connections, pool_maxsize] = a;
    py::object requests = G("requests");
    py::object session = requests.attr("Session")();
    // The session is set first because the mounts below reach it through self.session.
    py::setattr(self, "session", session);
    py::object adapter = requests.attr("adapters").attr("HTTPAdapter");
    for (const char* scheme : {"http://", "https://"})
        self.attr("session").attr("mount")(
            scheme, adapter(py::arg("pool_connections") = pool_connections, py::arg("pool_maxsize") = pool_maxsize));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// AliyunOss: set-up and scratch files

constexpr const char* AO_doc = R"(
    @des: 阿里云oss的基本操作
    上传单个文件示例:
        aoss = AliyunOss(oss_bucket, oss_access_id, oss_access_key, oss_endpoint)
        aoss.bucket.put_object_from_file(oss_file_path, local_file_path)
    )";

// Stores the credentials, bucket name and endpoint on self, then builds oss2.Bucket from those
// attributes with an OssSession of the given pool sizes; timeout becomes connect_timeout, and
// retry_time_sleep is kept for random_or_set_pause.
py::object AO_init(Args<"self", "bucket_name", "aly_access_key_id", "aly_access_key_secret", "aly_endpoint",
                        "pool_connections", "pool_maxsize", "timeout", "retry_time_sleep"> a) {
    auto& [self, bucket_name, aly_access_key_id, aly_access_key_secret, aly_endpoint, pool_connections,
           pool_maxsize, timeout, retry_time_sleep] = a;
    py::setattr(self, "access_key_id", aly_access_key_id);
    py::setattr(self, "access_key_secret", aly_access_key_secret);
    py::setattr(self, "bucket_name", bucket_name);
    py::setattr(self, "endpoint", aly_endpoint);
    // With the defaults, 210 connections per host stay above the 200 default workers, as the
    // OssSession doc requires of pool_maxsize.
    py::object oss_session = G("OssSession")(pool_connections, pool_maxsize);
    py::object oss2 = G("oss2");
    py::object auth = oss2.attr("Auth")(self.attr("access_key_id"), self.attr("access_key_secret"));
    py::setattr(self, "bucket",
                oss2.attr("Bucket")(auth, self.attr("endpoint"), self.attr("bucket_name"),
                                    py::arg("session") = oss_session, py::arg("connect_timeout") = timeout));
    py::setattr(self, "retry_time_sleep", retry_time_sleep);
    return py::none();
}

// Builds a path in a scratch folder whose name is two uuid1 hexes followed by "." and ext; ext
// "csv" gives <base>/<64 hex digits>.csv. Only the folder is created, never the file.
py::object AO_gen_local_unique_file(Args<"ext"> a) {
    auto& [ext] = a;
    py::object os = G("os");
    py::object join = os.attr("path").attr("join");
    py::object base_dir;
    // Off the server the base is HOME/tmp/orvane; with HOME unset, os.path.join("", "tmp/orvane")
    // gives the relative "tmp/orvane" under the working directory.
    if (orv::eq(G("BMOBJ").attr("get_current_env")(), orv::kstr("server")))
        base_dir = join(G("settings").attr("MEDIA_ROOT"), "data");
    else
        base_dir = join(os.attr("environ").attr("get")("HOME", ""), "tmp/orvane");
    if (!orv::truthy(os.attr("path").attr("exists")(base_dir)))
        os.attr("makedirs")(base_dir, py::arg("exist_ok") = true);  // another caller may create it meanwhile
    py::object uuid1 = G("uuid").attr("uuid1");
    py::object first = uuid1().attr("hex");
    py::object second = uuid1().attr("hex");
    return join(base_dir, cat({first, second, kobj("."), py::str(ext)}));
}

// ---------------------------------------------------------------------------------------------
// Single objects

constexpr const char* AO_download_doc = R"(
        @des:下载oss文件到本地---head_object
        )";
// Fetches remote_filename into a ".tmp.json" name beside a fresh scratch path, renames it to that
// path, reads it as text, deletes it and returns the text. Each try asks the bucket to restore the
// object first.
py::object AO_download(Args<"self", "remote_filename"> a) {
    auto& [self, remote_filename] = a;
    G("BMOBJ").attr("log_error")("download", remote_filename, "start");
    py::object unique_path = self.attr("gen_local_unique_file")();
    py::object tmp = cat({unique_path, kobj(".tmp.json")});
    for (long i = 0; i < kDownloadRetry; ++i) {
        try {
            // Only errors that is_exception accepts are swallowed, so a failed restore still lets
            // the download try run; any other error leaves the loop at once.
            self.attr("bucket").attr("restore_object")(remote_filename);
        } catch (py::error_already_set& e) {
            if (!orv::is_exception(e)) throw;
        }
        try {
            G("oss2").attr("resumable_download")(self.attr("bucket"), remote_filename, tmp);
            break;
        } catch (py::error_already_set& e) {
            if (!orv::is_exception(e)) throw;
            orv::Handling h(e);
            // Each failed try removes tmp, so the next try does not meet a partial file.
            G("BMOBJ").attr("remove_file")(tmp);
            // The last try rethrows instead of sleeping, so the loop only ends through break, and
            // the rename below always follows a successful try.
            if (i >= kDownloadRetry - 1) throw;
            G("time").attr("sleep")(10);
        }
    }
    // The file appears under unique_path only after resumable_download has returned.
    G("os").attr("rename")(tmp, unique_path);
    G("BMOBJ").attr("log_error")("download", remote_filename, "end");
    py::object content;
    // The file is opened in text mode with the platform's default encoding, so content is a str;
    // the scratch copy is removed after the read.
    orv::with_(G("open")(unique_path, "r"), [&](py::object f) { content = f.attr("read")(); });
    G("BMOBJ").attr("remove_file")(unique_path);
    return content;
}

constexpr const char* AO_upload_doc = R"(
        @des:上传文件
        file_content: 字符串
        remote_filename: 上传到远程oss的路径
        )";
// Writes file_content to a scratch ".tmp.json", renames it to its final scratch name, uploads that
// with oss2.resumable_upload, logs the result, removes the scratch file and returns True.
py::object AO_upload(Args<"self", "file_content", "remote_filename"> a) {
    auto& [self, file_content, remote_filename] = a;
    G("BMOBJ").attr("log_error")("upload", "start");
    // Comparing type(x) with str rejects bytes and also every subclass of str.
    if (!orv::eq(G("type")(file_content), G("str"))) M.raise_et("file_content must be str");
    py::object unique_path = self.attr("gen_local_unique_file")();
    py::object tmp = cat({unique_path, kobj(".tmp.json")});
    orv::with_(G("open")(tmp, "w"), [&](py::object f) { f.attr("write")(file_content); });
    G("os").attr("rename")(tmp, unique_path);
    py::object result = G("oss2").attr("resumable_upload")(self.attr("bucket"), remote_filename, unique_path);
    G("BMOBJ").attr("remove_file")(unique_path);
    G("BMOBJ").attr("log_error")(result);
    G("BMOBJ").attr("log_error")("upload", "end");
    return py::bool_(true);
}

constexpr const char* AO_exists_doc = R"(
        @des: 判断oss上面文件是否存在
        )";
// The bucket's answer is returned as it comes, without conversion to bool.
py::object AO_exists(Args<"self", "remote_filename"> a) {
    auto& [self, remote_filename] = a;
    return self.attr("bucket").attr("object_exists")(remote_filename);
}

constexpr const char* AO_delete_path_doc = R"(
        废弃: 删除远程路径及其下面的所有文件, 请使用 delete_prefix_oss
        )";
// isrm false means a "/"-delimited listing, and the default ftype "file" drops keys ending in "/".
// Only the files directly under remote_path are deleted, one request each; nested keys and folder
// placeholders stay.
py::object AO_delete_path(Args<"self", "remote_path"> a) {
    auto& [self, remote_path] = a;
    py::object keys = self.attr("find_prefix_oss")(py::dict(), remote_path, py::arg("isrm") = false);
    for (py::handle key : keys) self.attr("bucket").attr("delete_object")(key);
    return py::bool_(true);
}

// ---------------------------------------------------------------------------------------------
// Prefix listing and deletion

constexpr const char* AO_find_prefix_oss_doc = R"(
        @des: 遍历oss文件夹，找到所有文件路径列表
        isrm: 是否递归删除子目录下的文件
        ftype: 返回的文件类型 file--表示文件， folder--表示文件夹, all---表示文件和文件夹都返回
        )";
// Lists the keys under oss_file_path, with "/" appended when it is missing, and keeps those that
// match ftype. An unknown ftype gives an empty list, yet while listening is on every object is
// still reported to transfer::listed.
py::object AO_find_prefix_oss(Args<"self", "oss_file_path", "isrm", "ftype"> a) {
    auto& [self, oss_file_path, isrm, ftype] = a;
    py::object bucket = self.attr("bucket");
    py::list file_list;
    // "a/b" becomes "a/b/", so the prefix cannot match a sibling such as "a/bc/x".
    if (!orv::eq(oss_file_path[py::int_(-1)], orv::kstr("/"))) oss_file_path = oss_file_path + kobj("/");
    py::object iterator = G("oss2").attr("ObjectIterator");
    // With isrm the listing is recursive. Without it the "/" delimiter returns only direct
    // children, and subfolders come back as entries whose key ends in "/", which ftype "folder"
    // keeps.
    py::object file_iter = orv::truthy(isrm)
                               ? iterator(bucket, py::arg("prefix") = oss_file_path)
                               : iterator(bucket, py::arg("prefix") = oss_file_path, py::arg("delimiter") = "/");
    for (py::handle obj : file_iter) {
        py::object key = obj.attr("key");
        // getattr with a None default lets an entry without size or etag be reported as None.
        if (transfer::listening())
            transfer::listed(key, orv::getattr(obj, "size", py::none()), orv::getattr(obj, "etag", py::none()));
        if (orv::eq(ftype, orv::kstr("file"))) {
            if (!orv::truthy(key.attr("endswith")("/"))) file_list.append(key);
        } else if (orv::eq(ftype, orv::kstr("folder"))) {
            if (orv::truthy(key.attr("endswith")("/"))) file_list.append(key);
        } else if (orv::eq(ftype, orv::kstr("all"))) {
            file_list.append(key);
        }
    }
    return file_list;
}

constexpr const char* AO_delete_prefix_oss_doc = R"(
        @des: 删除oss的文件夹
        isrm: 是否递归删除子目录下的文件
        )";
// Deletes, one request per key, whatever find_prefix_oss lists with its default ftype "file", so
// keys ending in "/" stay. isrm chooses direct children only or the whole tree.
py::object AO_delete_prefix_oss(Args<"self", "ctx", "oss_file_path", "isrm"> a) {
    auto& [self, ctx, oss_file_path, isrm] = a;
    py::object bucket = self.attr("bucket");
    py::object keys = self.attr("find_prefix_oss")(ctx, oss_file_path, isrm);
    for (py::handle key : keys) bucket.attr("delete_object")(key);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// The folder transfers: this store as a backend of the transfer engine

py::object random_or_set_pause(const py::object& self) {
    // When the instance's value is None, each call draws a new pause from randint(60, 120), both
    // ends included; any set value is used as it is.
    py::object pause = self.attr("retry_time_sleep");
    if (pause.is_none()) pause = G("random").attr("randint")(60, 120);
    return pause;
}

// Adapts this bucket to transfer::Backend. The overrides cover listing, key and path mapping,
// worker tuples, markers and deletion. The object holds no bucket state: every override takes the
// bucket from the Job's self.
class OssStore final : public transfer::Backend {
  public:
    OssStore() : Backend(::M) {
        // up and down keep one order, so the upload and download texts line up entry by entry.
        up = {" upload status ", " upload oss fail, repeat ", " upload oss finally fail: ", "upload fail ", "upload",
              " upload oss all time"};
        down = {" download status ", " download oss fail, repeat ", " download oss finally fail: ",
                "download fail ", "download", " download oss all time"};
        download_via_temp = true;
    }

    py::object list_keys(transfer::Job& j) override {
        return j.self.attr("find_prefix_oss")(j.ctx, j.remote, py::arg("isrm") = j.isrm);
    }

    // isrm is left false here whatever the Job holds, so only direct-child files under the remote
    // prefix are deleted.
    void clear_prefix(transfer::Job& j) override { j.self.attr("delete_prefix_oss")(j.ctx, j.remote); }

    // A flat job appends sub's name to remote with no separator, so "a/" plus "x.csv" gives
    // "a/x.csv" only when remote already ends in "/". A tree job joins remote with local_file's
    // path below the local folder.
    py::object upload_key(transfer::Job& j, py::handle sub, py::handle local_file) override {
        if (!j.tree) return py::str(j.remote) + sub.attr("name");
        return G("os").attr("path").attr("join")(j.remote, strip_head(py::str(local_file), j.local));
    }

    // A flat job lands each key in the local folder under its last component: key "r/a/b.csv" goes
    // to "<local>/b.csv". A tree job keeps the key's path below remote. Every key is accepted
    // (true) and none is marked a folder.
    bool download_local(transfer::Job& j, py::handle key, py::object& local, bool& folder) override {
        py::object pure = G("pathlib").attr("PurePath")(key);
        if (!j.tree)
            local = cat({py::str(j.local), kobj("/"), pure.attr("name")});
        else
            local = G("os").attr("path").attr("join")(j.local, strip_head(py::str(pure), j.remote));
        folder = false;
        return true;
    }

    py::tuple worker(transfer::Job& j, bool upload, py::handle key, py::handle local) override {
        // The pool calls the bound _upload_oss or _download_oss with (ctx, key, local), so key
        // reaches the worker as td_file.
        return py::make_tuple(j.self.attr(upload ? "_upload_oss" : "_download_oss"), j.ctx, key, local);
    }

    // the marker file of this call only, beside the shared name, uploaded through the worker
    void put_marker(transfer::Job& j, const char* name) override {
        // Any name other than "_SUCCESS" takes the _EMPTY path.
        const char* shared = std::string(name) == "_SUCCESS" ? kSuccessMarker : kEmptyMarker;
        py::object path = cat({kobj(shared), kobj("."), G("uuid").attr("uuid4")().attr("hex")});
        try {
            // gzip.open writes a header and trailer even for empty content, so the marker object
            // is a valid empty gzip stream, not zero bytes.
            orv::with_(G("gzip").attr("open")(path, "wb"), [](py::object f) { f.attr("write")(py::bytes("")); });
            // The upload goes through _upload_oss, so a marker gets the same attempts and pauses
            // as a data file.
            j.self.attr("_upload_oss")(j.ctx, marker_key(j, name), path);
        } ORV_BARE_EXCEPT {
            transfer::discard(*this, path);
            throw;
        }
        transfer::discard(*this, path);
    }

    // exactly the downloaded keys that lie directly under the prefix
    void delete_downloaded(transfer::Job& j, const std::vector<py::object>& keys) override {
        // A key is deleted only when it starts with the prefix and the rest holds no "/": with
        // prefix "r/", "r/a.csv" goes and "r/sub/b.csv" stays, even after a recursive download.
        py::object prefix = j.remote;
        if (!orv::eq(prefix[py::int_(-1)], orv::kstr("/"))) prefix = prefix + kobj("/");
        py::object bucket = j.self.attr("bucket");
        for (const py::object& key : keys) {
            if (!orv::truthy(key.attr("startswith")(prefix))) continue;
            if (orv::truthy(key.attr("removeprefix")(prefix).attr("__contains__")("/"))) continue;
            bucket.attr("delete_object")(key);
        }
    }

    bool makedirs_exist_ok() const override { return false; }

    // Unlike find_prefix_oss, the folder is used as given, with no "/" appended. Prefix entries
    // are dropped, so only real objects come back, each with key, size and etag.
    std::vector<transfer::Object> list_objects(transfer::Job& j, py::handle folder, bool tree) override {
        py::object iterator = G("oss2").attr("ObjectIterator");
        py::object bucket = j.self.attr("bucket");
        py::object it = tree ? iterator(bucket, py::arg("prefix") = folder)
                             : iterator(bucket, py::arg("prefix") = folder, py::arg("delimiter") = "/");
        std::vector<transfer::Object> out;
        for (py::handle obj : it) {
            if (orv::truthy(obj.attr("is_prefix")())) continue;
            out.push_back({obj.attr("key"), obj.attr("size"), obj.attr("etag")});
        }
        return out;
    }

    // batches of 1000; a key the answer does not name as deleted fails the call
    void delete_keys(transfer::Job& j, py::handle prefix, const std::vector<py::object>& keys) override {
        py::object bucket = j.self.attr("bucket");
        size_t missing = 0;
        py::object first;
        // Keys go in slices of at most 1000 per batch_delete_objects request: 2500 keys make
        // requests of 1000, 1000 and 500.
        for (size_t at = 0; at < keys.size(); at += 1000) {
            py::list batch;
            for (size_t k = at; k < keys.size() && k < at + 1000; ++k) batch.append(keys[k]);
            py::object result = bucket.attr("batch_delete_objects")(batch);
            // Each key of the batch that is absent from deleted_keys counts as missing, and the
            // first such key is kept for the error message.
            py::set deleted(result.attr("deleted_keys"));
            for (py::handle k : batch)
                if (!deleted.contains(k)) {
                    if (!missing++) first = py::reinterpret_borrow<py::object>(k);
                }
        }
        // Every batch is sent before the failure is raised, so a missing key does not stop the
        // later batches.
        if (missing) transfer::raise_delete_fail(M, missing, keys.size(), prefix, first);
    }

    // Plain concatenation: remote "r/" with "_SUCCESS" gives "r/_SUCCESS".
    py::object marker_key(transfer::Job& j, const char* name) override { return py::str(j.remote) + kobj(name); }

};

// One store serves every AliyunOss instance, because each job carries its own self.
OssStore* store = nullptr;  // made at import, lives as long as the process


// ---------------------------------------------------------------------------------------------
// Per-file workers

// One file through the engine's attempts; a download writes a temporary name beside local_file,
// renamed once complete and verified.
void transfer_file(const py::object& self, py::handle ctx, py::handle td_file, py::handle local_file, bool upload) {
    // method is looked up once, so each attempt calls the same bound method with (td_file, target)
    // and hands back the result's status. The pause lambda reads retry_time_sleep on each call.
    py::object bucket = self.attr("bucket");
    py::object method = bucket.attr(upload ? "put_object_from_file" : "get_object_to_file");
    transfer::attempts(*store, upload, ctx, td_file, local_file, transfer::attempt_count(py::int_(kRetryCount)),
                       [&]() -> py::object { return random_or_set_pause(self); },
                       [&](py::handle target) -> py::object { return method(td_file, target).attr("status"); });
}

// Pool worker for one upload: td_file is the remote key and local_file the file sent.
py::object AO__upload_oss(Args<"self", "ctx", "td_file", "local_file"> a) {
    auto& [self, ctx, td_file, local_file] = a;
    transfer_file(self, ctx, td_file, local_file, true);
    return py::none();
}

// Pool worker for one download: td_file is the remote key, written by get_object_to_file to the
// target the engine passes.
py::object AO__download_oss(Args<"self", "ctx", "td_file", "local_file"> a) {
    auto& [self, ctx, td_file, local_file] = a;
    transfer_file(self, ctx, td_file, local_file, false);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Folder transfers

constexpr const char* AO_download_oss_doc = R"(
        @des: 下载到oss---多线程下载---下载文件夹--下载后删除oss的文件
        local_file_path: 本地目录, 下载前会被清空
        oss_file_path: oss上的目录
        max_workers: 线程数
        isrm: 是否下载子目录下的文件
        isdel: 下载后是否删除oss上的文件
        )";
// Refuses a root-like local folder, checks max_workers, builds a Job with the retry count and
// isdel (True by default), and runs transfer::download with the shared store.
py::object AO_download_oss(Args<"self", "ctx", "local_file_path", "oss_file_path", "max_workers", "isrm",
                                "isdel"> a) {
    auto& [self, ctx, local_file_path, oss_file_path, max_workers, isrm, isdel] = a;
    // the local folder is emptied: never the working directory or the file-system root
    if (py::len(G("pathlib").attr("Path")(local_file_path).attr("parents")) == 0) M.raise_et("cannt del root folder");
    check_workers(max_workers);
    transfer::Job j = transfer::Job::of(self, ctx, local_file_path, oss_file_path, isrm, max_workers,
                                         py::int_(kRetryCount), isdel);
    transfer::download(*store, j);
    return py::none();
}

constexpr const char* AO_upload_oss_doc = R"(
        @des: 上传到oss---多线程上传---上传文件夹
        local_file_path: 本地目录
        oss_file_path: oss上的目录, 上传前会删除该目录下的文件
        add_success: 上传完成后是否添加_SUCCESS标记
        add_empty: 目录为空时是否添加_EMPTY标记
        max_workers: 线程数
        isrm: 是否上传子目录下的文件
        isdel: 上传后是否删除本地文件
        )";
// Has the same shape as download_oss but no root check; add_success and add_empty go into the Job,
// and markers are made through put_marker and marker_key.
py::object AO_upload_oss(Args<"self", "ctx", "local_file_path", "oss_file_path", "add_success", "add_empty",
                              "max_workers", "isrm", "isdel"> a) {
    auto& [self, ctx, local_file_path, oss_file_path, add_success, add_empty, max_workers, isrm, isdel] = a;
    check_workers(max_workers);
    transfer::Job j = transfer::Job::of(self, ctx, local_file_path, oss_file_path, isrm, max_workers,
                                         py::int_(kRetryCount), isdel, add_success, add_empty);
    transfer::upload(*store, j);
    return py::none();
}

}  // namespace

// Imports the modules and names the functions above use, creates the one store, defines both
// classes, then passes the store to publish.
PYBIND11_MODULE(cloudkeg, m) {
    M.init(m);
    M.import("oss2");
    M.import("os");
    M.import("uuid");
    M.import("time");
    M.import_from("django.conf", "settings");
    M.import_from("orvane.common.defines", "BMOBJ");
    M.import_from("orvane.common.defines", "Et");
    M.import("base64");
    M.import("pathlib");
    M.import("threading");
    for (const char* name : {"ThreadPoolExecutor", "as_completed", "wait", "ALL_COMPLETED", "FIRST_COMPLETED"})
        M.import_from("concurrent.futures", name);
    M.import("gzip");
    M.import("random");
    M.import("requests");
    // The guard keeps a second run of this init in one process from making another store.
    if (!store) store = new OssStore();

    // OssSession subclasses oss2.Session, so AO_init can pass it to oss2.Bucket as its session.
    orv::Class(M, "OssSession", py::make_tuple(M.g("oss2").attr("Session")), nullptr)
        .def<OS_init>("__init__", {Param("pool_connections", 10L), Param("pool_maxsize", 10L)}, OS_init_doc);

    // The default pools of 210 sit above the 200 default workers of both folder methods.
    // _upload_oss and _download_oss are methods so that worker can bind them to the instance.
    orv::Class(M, "AliyunOss", py::make_tuple(M.g("object")), AO_doc)
        .def<AO_init>("__init__",
                      {"bucket_name", "aly_access_key_id", "aly_access_key_secret", "aly_endpoint",
                       Param("pool_connections", 210L), Param("pool_maxsize", 210L), orv::None_("timeout"),
                       orv::None_("retry_time_sleep")},
                      nullptr)
        .def<AO_gen_local_unique_file>("gen_local_unique_file", {Param("ext", "csv")}, nullptr)
        .def<AO_download>("download", {"remote_filename"}, AO_download_doc)
        .def<AO_upload>("upload", {"file_content", "remote_filename"}, AO_upload_doc)
        .def<AO_exists>("exists", {"remote_filename"}, AO_exists_doc)
        .def<AO_delete_path>("delete_path", {"remote_path"}, AO_delete_path_doc)
        .def<AO_find_prefix_oss>("find_prefix_oss",
                                 {"ctx", "oss_file_path", Param("isrm", false), Param("ftype", "file")},
                                 AO_find_prefix_oss_doc)
        .def<AO_delete_prefix_oss>("delete_prefix_oss", {"ctx", "oss_file_path", Param("isrm", false)},
                                   AO_delete_prefix_oss_doc)
        .def<AO__download_oss>("_download_oss", {"ctx", "td_file", "local_file"}, nullptr)
        .def<AO_download_oss>("download_oss",
                              {"ctx", "local_file_path", "oss_file_path", Param("max_workers", 200L),
                               Param("isrm", false), Param("isdel", true)},
                              AO_download_oss_doc)
        .def<AO__upload_oss>("_upload_oss", {"ctx", "td_file", "local_file"}, nullptr)
        .def<AO_upload_oss>("upload_oss",
                            {"ctx", "local_file_path", "oss_file_path", Param("add_success", false),
                             Param("add_empty", false), Param("max_workers", 200L), Param("isrm", false),
                             Param("isdel", true)},
                            AO_upload_oss_doc);
    transfer::publish(m, *store);
}
