// orvane.s3.blobwerk: objects, listings and parallel folder transfers on S3.
#include "orv/module.hpp"
#include "orv/shared_state.hpp"
#include "transfer/engine.hpp"

namespace {

// Joins with os.path.join, so a b that starts with "/" replaces a, and an empty b leaves a
// trailing separator.
py::object join(py::handle a, py::handle b) { return G("os").attr("path").attr("join")(a, b); }

// len(pathlib.Path(p).parents): 0 for "", "." and "/"
size_t parents_count(py::handle p) {
    // "a/b/c.txt" has 3 parents ("a/b", "a", "."), and "a/b" has 2.
    return py::len(G("pathlib").attr("Path")(p).attr("parents"));
}

void clog(py::handle ctx, py::handle a) { G("BMOBJ").attr("clog")(ctx, a); }
void clog(py::handle ctx, py::handle a, py::handle b) { G("BMOBJ").attr("clog")(ctx, a, b); }

// `except ClientError as e:` while the exception is in flight
bool is_client_error(const py::error_already_set& e) { return e.matches(G("ClientError")); }

// a count that is not an int, or below 1, would skip every transfer and still clean up afterwards
void check_counts(py::handle max_workers, py::handle retry_count) {
    // retry_count is checked before max_workers, so when both are wrong the retry_count error is
    // the one raised.
    transfer::check_count(M, "retry_count", retry_count);
    transfer::check_count(M, "max_workers", max_workers);
}

// `path` without the folder text at its start (at a path boundary), then without leading "/"
py::object relative_name(py::str path, py::str folder) {
    // The leading "/" is stripped so the result can be joined under another root and not replace
    // it.
    return transfer::strip_folder(path, folder).attr("lstrip")("/");
}

// ---------------------------------------------------------------------------------------------
// Connection set-up

constexpr const char* B_doc = R"(
    @des: S3的公共操作, 上传文件
    )";

constexpr const char* B_init_doc = R"(
        @des: 初始化
        )";
py::object B_init(Args<"self", "ctx", "ak", "sk", "bucket", "region_name"> a) {
    auto& [self, ctx, ak, sk, bucket, region_name] = a;
    py::setattr(self, "ctx", ctx);
    // The keys are stored under longer attribute names, which get_s3_session reads.
    py::setattr(self, "access_key", ak);
    py::setattr(self, "secret_key", sk);
    py::setattr(self, "bucket", bucket);
    py::setattr(self, "region_name", region_name);
    // The client is made at construction and kept as s3_client; the other methods still make a
    // fresh client for each call.
    self.attr("set_s3_client")();
    return py::none();
}

constexpr const char* B_get_s3_config_doc = R"(
        @des: 设置上传文件下载文件，超时的一些设置
        )";
py::object B_get_s3_config(Args<"self">) {
    py::dict retries;
    // max_attempts 0 asks botocore for no retries of its own; the retries here come from the
    // per-file attempts.
    retries["max_attempts"] = 0;
    // connect 60 and read 600, with at most 10 pooled connections for each client made with this
    // config.
    return G("Config")(py::arg("connect_timeout") = 60, py::arg("read_timeout") = 600,
                       py::arg("retries") = retries, py::arg("max_pool_connections") = 10);
}

// Service models, endpoint rules and partitions parsed by botocore: one loader per search path,
// shared by every session made here. A loader holds read-only data, never credentials. Made once
// for the process and leaked on purpose: it lives as long as the process.
struct LoaderShare {
    py::dict loaders;        // tuple(search_paths) -> warm loader
    py::object warm_lock;    // threading.Lock held while a new loader is warmed
    py::object session_cls;  // botocore.session.Session, or null
    py::object loader_cls;   // botocore.loaders.Loader, or null
};
// Set once at import and never freed, like store below.
LoaderShare* g_share = nullptr;

// isinstance(o, cls); an error while checking counts as no
bool is_a(py::handle o, py::handle cls) {
    try {
        return py::isinstance(o, cls);
    } catch (py::error_already_set& e) {
        // Only Python Exceptions count as no; interrupts still go on.
        if (!orv::is_exception(e)) throw;
        return false;
    }
}

// Reads what an S3 client needs into the loader through a throwaway botocore session, so that
// the first sessions of a pool do not all parse the same models at once. Best effort: a failure
// here shows again, and is reported, when the caller builds its own client.
void warm(py::handle loader) {
    try {
        // A session of botocore's own, not one of the caller's, so the caller's sessions gain no
        // component from the warm-up.
        py::object bc = g_share->session_cls();
        bc.attr("register_component")("data_loader", loader);
        // Creating the client reads the S3 models through the loader; the client is then dropped.
        bc.attr("create_client")("s3", py::arg("region_name") = "us-east-1",
                                 py::arg("aws_access_key_id") = "-", py::arg("aws_secret_access_key") = "-");
    } catch (py::error_already_set& e) {
        // Exceptions are swallowed, but interrupts still go on.
        if (!orv::is_exception(e)) throw;
    }
}

// Gives a new boto3 session the process-wide loader for its search path, as its "data_loader"
// component and as the loader its resources read. Anything that is not a boto3 session over a
// botocore session and loader (a stand-in patched in by a caller) is left alone.
void share_loader(py::handle session) {
    // If botocore's Session or Loader could not be imported, sessions keep their own loaders.
    if (!g_share->session_cls || !g_share->loader_cls) return;
    py::object bc = orv::attr_or_null(session, "_session");
    // The loader is only looked for when the botocore session exists; a missing attribute leaves
    // the session untouched.
    py::object loader = bc ? orv::attr_or_null(session, "_loader") : py::object();
    if (!loader || !is_a(bc, g_share->session_cls) || !is_a(loader, g_share->loader_cls)) return;
    // The key is the loader's search paths as a tuple, so sessions with other data paths get a
    // loader of their own.
    py::tuple key(orv::attr(loader, "search_paths"));
    py::object shared = orv::dict_get(g_share->loaders, key);
    // A first look without the lock; most sessions find the loader here and never wait.
    if (!shared) {
        orv::Locked held(g_share->warm_lock);
        // A second look under the lock, because another thread may have stored the loader while
        // this one waited.
        shared = orv::dict_get(g_share->loaders, key);
        if (!shared) {
            // Warming runs under the lock, so other sessions of this path wait until the models
            // are loaded rather than parsing them too.
            warm(loader);  // the first session of this search path keeps its own loader
            g_share->loaders[key] = loader;
            return;
        }
    }
    // The shared loader is registered as the botocore component, and set as the boto3 session's
    // own _loader for resources.
    orv::callm(bc, "register_component", orv::kstr("data_loader"), shared);
    py::setattr(session, orv::kstr("_loader"), shared);
}

constexpr const char* B_get_s3_session_doc = R"(
        @des: 初始化session
        )";
py::object B_get_s3_session(Args<"self"> a) {
    auto& [self] = a;
    py::object session = G("boto3").attr("Session")(py::arg("aws_access_key_id") = self.attr("access_key"),
                                                    py::arg("aws_secret_access_key") = self.attr("secret_key"),
                                                    py::arg("region_name") = self.attr("region_name"));
    // Each new session gets the shared loader before any client or resource is made from it.
    share_loader(session);
    return session;
}

constexpr const char* B_get_s3_resource_doc = R"(
        @des: 初始化resource
        )";
py::object B_get_s3_resource(Args<"self"> a) {
    auto& [self] = a;
    py::object s3_session = self.attr("get_s3_session")();
    // The resource is made without the timeouts and retry settings of get_s3_config.
    return s3_session.attr("resource")("s3");
}

constexpr const char* B_get_s3_bucket_doc = R"(
        @des: 初始化bucket
        # bucket = self.get_s3_bucket()
        # for obj in bucket.objects.filter(Prefix="a/b"):
        #     print(obj.key)
        )";
py::object B_get_s3_bucket(Args<"self"> a) {
    auto& [self] = a;
    py::object s3_resource = self.attr("get_s3_resource")();
    // Returns a Bucket resource for the configured bucket name; nothing is sent until it is used.
    return s3_resource.attr("Bucket")(self.attr("bucket"));
}

constexpr const char* B_get_s3_client_doc = R"(
        @des: 初始化client
        )";
py::object B_get_s3_client(Args<"self"> a) {
    auto& [self] = a;
    py::object s3_session = self.attr("get_s3_session")();
    py::object config = self.attr("get_s3_config")();
    // Each call makes a new session and a new client; callers that need one client for many calls
    // keep it themselves.
    return s3_session.attr("client")("s3", py::arg("config") = config);
}

constexpr const char* B_set_s3_client_doc = R"(
        @des: 初始化client
        )";
py::object B_set_s3_client(Args<"self"> a) {
    auto& [self] = a;
    py::object client = self.attr("get_s3_client")();
    py::setattr(self, "s3_client", client);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Objects and listings

constexpr const char* B_find_prefix_doc = R"(
        @des: 遍历s3文件夹，找到所有文件路径列表
        @params: isrm ------是否递归查找子目录下的文件
        https://boto3.amazonaws.com/v1/documentation/api/latest/reference/services/s3/client/list_objects_v2.html
        )";
py::object B_find_prefix(Args<"self", "remote_path", "isrm"> a) {
    auto& [self, remote_path, isrm] = a;
    // With isrm False only direct children are kept: for "a/b", a key "a/b/c.txt" (3 parents, one
    // more than 2) is kept and "a/b/d/e.txt" (4) is not.
    const bool recursive = orv::truthy(isrm);
    py::list file_list;
    py::object client = self.attr("get_s3_client")();
    py::object paginator = client.attr("get_paginator")("list_objects_v2");
    py::object pages = paginator.attr("paginate")(py::arg("Bucket") = self.attr("bucket"),
                                                  py::arg("Prefix") = remote_path, py::arg("MaxKeys") = 1000);
    size_t remote_path_parents_count = parents_count(remote_path);
    for (py::handle page : pages) {
        py::object contents = page.attr("get")("Contents");  // absent when nothing matches
        if (contents.is_none()) continue;
        for (py::handle obj : contents) {
            py::object key = obj[py::str("Key")];
            if (recursive || parents_count(key) == remote_path_parents_count + 1) {
                file_list.append(key);
                // The size and ETag are handed on only while transfer::listening() is true.
                if (transfer::listening()) transfer::listed(key, obj.attr("get")("Size"), obj.attr("get")("ETag"));
            }
        }
    }
    return file_list;
}

constexpr const char* B_list_folder_doc = R"(
        @des:指定路径下的文件夹列表
        )";
py::object B_list_folder(Args<"self", "remote_path"> a) {
    auto& [self, remote_path] = a;
    py::object s3_client = self.attr("get_s3_client")();
    try {
        py::object resp = s3_client.attr("list_objects")(py::arg("Bucket") = self.attr("bucket"),
                                                         py::arg("Delimiter") = "/",
                                                         py::arg("Prefix") = remote_path + py::str("/"));
        py::list out;
        py::object prefixes = resp.attr("get")("CommonPrefixes");  // absent without sub-folders
        if (prefixes.is_none()) return out;
        for (py::handle d : prefixes) out.append(d.attr("get")("Prefix"));
        return out;
    } catch (py::error_already_set& e) {
        if (!is_client_error(e)) throw;
        orv::Handling h(e);
        // A ClientError is logged and gives an empty list, the same as a folder without
        // sub-folders; other errors go on.
        clog(self.attr("ctx"), py::str("get s3 folders error:"), e.value());
        return py::list();
    }
}

// One operation on a fresh client; a ClientError is logged under `error_text` and gives False.
template <class Op>
py::object reported(py::object self, const char* error_text, Op op) {
    // A fresh client is made for each operation, so an error on one does not leave a client behind
    // on self.
    py::object s3_client = self.attr("get_s3_client")();
    try {
        op(s3_client);
    } catch (py::error_already_set& e) {
        if (!is_client_error(e)) throw;
        orv::Handling h(e);
        clog(self.attr("ctx"), py::str(error_text), e.value());
        // Only ClientError becomes False; any other exception reaches the caller.
        return py::bool_(false);
    }
    return py::bool_(true);
}

constexpr const char* B_upload_file_doc = R"(
        @des: 将本地文件上传到s3
        )";
py::object B_upload_file(Args<"self", "local_path", "remote_path"> a) {
    auto& [self, local_path, remote_path] = a;
    return reported(self, "upload s3 file error:", [&](py::object s3_client) {
        // Uploads the file at local_path to the bucket under remote_path.
        s3_client.attr("upload_file")(local_path, self.attr("bucket"), remote_path);
    });
}

constexpr const char* B_upload_fileobj_doc = R"(
        @des: 将bytesIO上传到s3
        示例:
            f = BytesIO(b"abc")
            s3.upload_fileobj(f, "a/b.txt")
        gzip压缩:
            with BytesIO() as f:
                with gzip.open(f, "wb") as r:
                    r.write(b"abc")
                f.seek(0)
                s3.upload_fileobj(f, "a/b.gz")
        )";
py::object B_upload_fileobj(Args<"self", "io_obj", "remote_path"> a) {
    auto& [self, io_obj, remote_path] = a;
    return reported(self, "upload s3 file error:", [&](py::object s3_client) {
        // The object is read from its current position, so a stream just written must be rewound
        // first, as the docstring's example does with seek(0).
        s3_client.attr("upload_fileobj")(io_obj, self.attr("bucket"), remote_path);
    });
}

constexpr const char* B_download_file_doc = R"(
        @des: 将文件下载到本地
        )";
py::object B_download_file(Args<"self", "local_path", "remote_path"> a) {
    auto& [self, local_path, remote_path] = a;
    return reported(self, "download s3 file error:", [&](py::object s3_client) {
        // Note the order of arguments: bucket and key come first, then the local target.
        py::object res = s3_client.attr("download_file")(self.attr("bucket"), remote_path, local_path);
        clog(self.attr("ctx"), py::int_(111), res);
    });
}

constexpr const char* B_is_exists_doc = R"(
        @des: 判断资源是否存在
        方法二:
            resp = s3_client.list_objects_v2(Bucket=bucket, Prefix=key, MaxKeys=1)
            return resp.get("KeyCount", 0) > 0
        方法三:
            s3_resource.Object(bucket, key).load()
        )";
py::object B_is_exists(Args<"self", "remote_path"> a) {
    auto& [self, remote_path] = a;
    py::object s3_client = self.attr("get_s3_client")();
    try {
        s3_client.attr("head_object")(py::arg("Bucket") = self.attr("bucket"), py::arg("Key") = remote_path);
    } catch (py::error_already_set& e) {
        if (!is_client_error(e)) throw;
        orv::Handling h(e);
        // The error code is turned into an int, and only 404 means the object does not exist; a
        // 403 gives True.
        py::object code = G("int")(e.value().attr("response")[py::str("Error")][py::str("Code")]);
        return py::bool_(!orv::eq(code, py::int_(404)));
    }
    return py::bool_(true);
}

constexpr const char* B_delete_file_doc = R"(
        @des: 删除文件
        )";
py::object B_delete_file(Args<"self", "remote_path"> a) {
    auto& [self, remote_path] = a;
    return reported(self, "delete s3 file error:", [&](py::object s3_client) {
        // S3 answers a delete of a key that does not exist as a success, so this also gives True
        // for a missing key.
        s3_client.attr("delete_object")(py::arg("Bucket") = self.attr("bucket"), py::arg("Key") = remote_path);
    });
}

// delete_objects answers 200 also when single keys could not be deleted: their Errors fail the call
void check_deleted(py::handle remote_path, size_t count, const py::list& errors) {
    // The error raised names the count of failures, the total count, the path and the first
    // failure.
    if (py::len(errors)) transfer::raise_delete_fail(M, py::len(errors), count, remote_path, errors[0]);
}

constexpr const char* B_delete_folder_doc = R"(
        @des: 删除目录
        )";
py::object B_delete_folder(Args<"self", "remote_path"> a) {
    auto& [self, remote_path] = a;
    py::object bucket = self.attr("get_s3_bucket")();
    // The collection delete sends batch requests and gives one answer per batch; an empty prefix
    // listing gives no answers.
    py::object answers = bucket.attr("objects").attr("filter")(py::arg("Prefix") = remote_path).attr("delete")();
    py::list errors;
    size_t count = 0;
    for (py::handle answer : answers) {
        for (const char* part : {"Deleted", "Errors"}) {
            py::object items = answer.attr("get")(part);
            if (items.is_none()) continue;
            // count adds up deleted and failed keys from all answers; only the failed ones are
            // kept for the report.
            count += py::len(items);
            if (std::string(part) == "Errors")
                for (py::handle err : items) errors.append(err);
        }
    }
    // A folder with nothing under it gives count 0 and no errors, so the call still gives True.
    check_deleted(remote_path, count, errors);
    return py::bool_(true);
}

// delete_objects in batches of 1000
void delete_batches(py::object self, py::handle remote_path, const std::vector<py::object>& keys) {
    // No keys means no client is made and no request is sent.
    if (keys.empty()) return;
    py::object client = self.attr("get_s3_client")();
    py::list errors;
    // 2500 keys go in three requests of 1000, 1000 and 500 keys, 1000 being the most one
    // delete_objects request takes.
    for (size_t at = 0; at < keys.size(); at += 1000) {
        py::list objects;
        for (size_t k = at; k < keys.size() && k < at + 1000; ++k) {
            py::dict o;
            o["Key"] = keys[k];
            objects.append(o);
        }
        py::dict del;
        del["Objects"] = objects;
        // Quiet mode lists only the failed keys in the answer, so Errors is all this loop reads.
        del["Quiet"] = true;
        py::object resp = client.attr("delete_objects")(py::arg("Bucket") = self.attr("bucket"),
                                                        py::arg("Delete") = del);
        py::object errs = resp.attr("get")("Errors");
        if (!errs.is_none())
            for (py::handle err : errs) errors.append(err);
    }
    // Failures of all batches are gathered first, so later batches still run before one error
    // reports them all.
    check_deleted(remote_path, keys.size(), errors);
}

// ---------------------------------------------------------------------------------------------
// The folder transfers: this store as a backend of the transfer engine

py::object random_pause() { return G("random").attr("randint")(60, 120); }

// a store that reports no status on its success lines
py::object no_status() {
    return py::str("");
}

class S3Store final : public transfer::Backend {
  public:
    S3Store() : Backend(::M) {
        // These texts of the success, retry, final failure and total lines are what the engine
        // prints for this store.
        up = {" upload success", " upload  fail, repeat ", " upload  finally fail: ", "upload fail ", "upload",
              " upload all time"};
        down = {" download success", " download  fail, repeat ", " download  finally fail: ", "download fail ",
                "download", " download all time"};
        md5_etag = true;
        remote_root_guard = true;
        local_root_guard = true;
    }

    py::object list_keys(transfer::Job& j) override {
        return j.self.attr("find_prefix")(j.remote, py::arg("isrm") = j.isrm);
    }

    // the folder itself: a bare prefix "data/x" would also empty "data/x2/"
    void clear_prefix(transfer::Job& j) override { j.self.attr("delete_folder")(join(j.remote, py::str(""))); }

    py::object upload_key(transfer::Job& j, py::handle sub, py::handle local_file) override {
        // In tree mode the key keeps the file's path below the local root: local "/tmp/in", file
        // "/tmp/in/a/b.txt" and remote "data/x" give "data/x/a/b.txt".
        if (j.tree) return join(j.remote, relative_name(py::str(local_file), py::str(j.local)));
        // Outside tree mode only the file name is kept, directly under remote.
        return join(j.remote, sub.attr("name"));
    }

    bool download_local(transfer::Job& j, py::handle key, py::object& local, bool& folder) override {
        py::str prefix_text(j.remote);
        // the listing goes by string prefix; "data/x" must not take in "data/x2/..." as well
        bool whole_prefix = py::len(prefix_text) == 0 || orv::truthy(prefix_text.attr("endswith")("/"));
        // With remote "data/x", the key "data/x2/a" is refused, while "data/x/a/b.txt" passes
        // since it starts with "data/x/".
        if (!whole_prefix && !orv::truthy(key.attr("startswith")(prefix_text + py::str("/")))) return false;
        py::object PurePath = G("pathlib").attr("PurePath");
        py::object pure = PurePath(key);
        py::object rel;
        // Outside tree mode the key "data/x/a/b.txt" lands as "b.txt" directly in local; in tree
        // mode it becomes "a/b.txt" below local.
        if (!j.tree)
            rel = pure.attr("name");
        else if (orv::eq(pure, PurePath(j.remote)))  // the folder's own placeholder "src/"
            rel = py::str("");
        else
            rel = relative_name(py::str(pure), prefix_text);
        local = join(j.local, rel);
        // A key ending in "/" is a folder placeholder, and the engine is told so through folder.
        folder = orv::truthy(key.attr("endswith")("/"));
        return true;
    }

    py::tuple worker(transfer::Job& j, bool upload, py::handle key, py::handle local) override {
        // The worker names the per-file method of this object with its key, local path and retry
        // count.
        return py::make_tuple(j.self.attr(upload ? "_upload_i" : "_download_i"), key, local, j.retry_count);
    }

    // a gzip stream of nothing, stored with upload_fileobj like a file: its attempts and pauses,
    // and a False answer is a failed attempt
    void put_marker(transfer::Job& j, const char* name) override {
        py::object key = marker_key(j, name);
        transfer::attempts(
            *this, true, j.ctx, key, key, transfer::attempt_count(j.retry_count), random_pause,
            [&](py::handle) -> py::object {
                py::object stored;
                // The inner with closes the gzip writer before seek, so its trailer is in the
                // buffer before the upload reads it from the start.
                orv::with_(G("BytesIO")(), [&](py::object f) {
                    orv::with_(G("gzip").attr("open")(f, "wb"), [](py::object r) { r.attr("write")(py::bytes("")); });
                    f.attr("seek")(0);
                    stored = j.self.attr("upload_fileobj")(f, key);
                });
                // upload_fileobj gives False for a ClientError it has already logged; raising here
                // makes that a failed attempt, so it is retried.
                if (stored.is(py::bool_(false))) M.raise_et(py::str("upload_fileobj could not store it"));
                return no_status();
            },
            true);
    }

    // Prints the remote path once the download is over.
    void after_download(transfer::Job& j) override { G("print")(j.remote); }

    void delete_downloaded(transfer::Job& j, const std::vector<py::object>& keys) override {
        // The downloaded keys are deleted in batches of 1000 through delete_batches.
        delete_batches(j.self, j.remote, keys);
    }

    std::vector<transfer::Object> list_objects(transfer::Job& j, py::handle folder, bool tree) override {
        py::object client = j.self.attr("get_s3_client")();
        py::object pages = client.attr("get_paginator")("list_objects_v2")
                               .attr("paginate")(py::arg("Bucket") = j.self.attr("bucket"), py::arg("Prefix") = folder);
        std::vector<transfer::Object> out;
        // skip counts characters of the folder text, so the test below sees only the part of the
        // key after the folder.
        size_t skip = py::len(folder);
        for (py::handle page : pages) {
            py::object contents = page.attr("get")("Contents");
            if (contents.is_none()) continue;
            for (py::handle obj : contents) {
                py::object key = obj[py::str("Key")];
                // Outside tree mode keys with a "/" after the folder are skipped: with folder
                // "data/x/", "data/x/a.txt" is kept and "data/x/sub/b" is not.
                if (!tree && orv::truthy(py::str(key)[py::slice(skip, PY_SSIZE_T_MAX, 1)].attr("__contains__")("/")))
                    continue;
                // Size is required in each entry, while ETag is taken with get and may be None.
                out.push_back({key, obj[py::str("Size")], obj.attr("get")("ETag")});
            }
        }
        return out;
    }

    void delete_keys(transfer::Job& j, py::handle prefix, const std::vector<py::object>& keys) override {
        delete_batches(j.self, prefix, keys);
    }

    // The marker sits directly under the remote folder, for example "data/x/" with the marker name
    // after it.
    py::object marker_key(transfer::Job& j, const char* name) override { return join(j.remote, py::str(name)); }
};

S3Store* store = nullptr;  // made at import, lives as long as the process


// ---------------------------------------------------------------------------------------------
// Per-file workers

// One file through the engine's attempts, on one client made for it: the body of _upload_i and
// of _download_i.
template <bool Upload>
py::object B_transfer_i(Args<"self", "remote_file", "local_file", "retry_count"> a) {
    auto& [self, remote_file, local_file, retry_count] = a;
    py::object ctx = self.attr("ctx");
    // One client serves every attempt of this file.
    py::object s3_client = self.attr("get_s3_client")();
    transfer::attempts(*store, Upload, ctx, remote_file, local_file, transfer::attempt_count(retry_count), random_pause,
                       [&](py::handle target) -> py::object {
                           // The engine passes the target: uploads read from it and downloads
                           // write to it, while the key stays remote_file.
                           if (Upload)
                               s3_client.attr("upload_file")(target, self.attr("bucket"), remote_file);
                           else
                               s3_client.attr("download_file")(self.attr("bucket"), remote_file, target);
                           // Success lines of this store carry no status text.
                           return no_status();
                       });
    return py::none();
}

constexpr const char* B__upload_i_doc = R"(
        @des: 多线程批量上传
        )";
constexpr const char* B__download_i_doc = R"(
        @des: 多线程批量下载
        )";

// ---------------------------------------------------------------------------------------------
// Folder transfers

constexpr const char* B_upload_folder_doc = R"(
        @des: 上传到s3---多线程上传---上传文件夹
        )";
py::object B_upload_folder(Args<"self", "local_path", "remote_path", "add_success", "add_empty", "max_workers",
                                "isrm", "isdel", "retry_count"> a) {
    auto& [self, local_path, remote_path, add_success, add_empty, max_workers, isrm, isdel, retry_count] = a;
    check_counts(max_workers, retry_count);
    // "", "." and "/" have no parents and are refused before any transfer starts.
    if (parents_count(remote_path) == 0) M.raise_et(py::str("cannt del root folder"));  // pre-clear would empty the bucket
    transfer::Job j = transfer::Job::of(self, self.attr("ctx"), local_path, remote_path, isrm, max_workers,
                                         retry_count, isdel, add_success, add_empty);
    transfer::upload(*store, j);
    return py::none();
}

constexpr const char* B_download_folder_doc = R"(
        @des: 下载到本地---多线程下载---下载文件夹--下载后删除s3的文件
        )";
py::object B_download_folder(Args<"self", "local_path", "remote_path", "max_workers", "isrm", "isdel",
                                  "retry_count"> a) {
    auto& [self, local_path, remote_path, max_workers, isrm, isdel, retry_count] = a;
    check_counts(max_workers, retry_count);
    // The same check on the local side: downloading into "", "." or "/" is refused before anything
    // is listed or deleted.
    if (parents_count(local_path) == 0) M.raise_et(py::str("cannt del root folder"));  // would wipe cwd or /
    transfer::Job j = transfer::Job::of(self, self.attr("ctx"), local_path, remote_path, isrm, max_workers,
                                         retry_count, isdel);
    transfer::download(*store, j);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(blobwerk, m) {
    M.init(m);
    for (const char* name : {"boto3", "time", "random", "pathlib", "os", "shutil", "uuid", "gzip", "pprint"})
        M.import(name);
    M.import_from("orvane.common.defines", "BMOBJ");
    M.import_from("orvane.common.defines", "Et");
    M.import_from("botocore.exceptions", "ClientError");
    for (const char* name : {"ThreadPoolExecutor", "as_completed", "wait", "ALL_COMPLETED", "FIRST_COMPLETED"})
        M.import_from("concurrent.futures", name);
    M.import_from("io", "StringIO");
    M.import_from("io", "BytesIO");
    M.import_from("botocore.client", "Config");
    // The store and the loader share are made on the first import only, so a second import reuses
    // them.
    if (!store) store = new S3Store();
    if (!g_share) {
        py::object warm_lock = py::module_::import("threading").attr("Lock")();
        // Either class may be null when botocore does not provide it; share_loader then does
        // nothing.
        g_share = new LoaderShare{py::dict(), warm_lock, orv::import_attr_or_null("botocore.session", "Session"),
                                  orv::import_attr_or_null("botocore.loaders", "Loader")};
    }

    // A dict default is one object shared by every instance built without a ctx, so anything one
    // of them stores in it is seen by all.
    py::dict default_ctx;  // shared by every object built without a ctx
    orv::Class(M, "Blobwerk", py::make_tuple(M.g("object")), B_doc)
        .def<B_init>("__init__",
                     {Param("ctx", default_ctx), Param("ak", ""), Param("sk", ""), Param("bucket", ""),
                      Param("region_name", "")},
                     B_init_doc)
        .def<B_get_s3_config>("get_s3_config", {}, B_get_s3_config_doc)
        .def<B_get_s3_session>("get_s3_session", {}, B_get_s3_session_doc)
        .def<B_get_s3_resource>("get_s3_resource", {}, B_get_s3_resource_doc)
        .def<B_get_s3_bucket>("get_s3_bucket", {}, B_get_s3_bucket_doc)
        .def<B_get_s3_client>("get_s3_client", {}, B_get_s3_client_doc)
        .def<B_set_s3_client>("set_s3_client", {}, B_set_s3_client_doc)
        .def<B_find_prefix>("find_prefix", {"remote_path", Param("isrm", true)}, B_find_prefix_doc)
        .def<B_list_folder>("list_folder", {"remote_path"}, B_list_folder_doc)
        .def<B_upload_file>("upload_file", {"local_path", "remote_path"}, B_upload_file_doc)
        .def<B_upload_fileobj>("upload_fileobj", {"io_obj", "remote_path"}, B_upload_fileobj_doc)
        .def<B_download_file>("download_file", {"local_path", "remote_path"}, B_download_file_doc)
        .def<B_is_exists>("is_exists", {"remote_path"}, B_is_exists_doc)
        .def<B_delete_file>("delete_file", {"remote_path"}, B_delete_file_doc)
        .def<B_delete_folder>("delete_folder", {"remote_path"}, B_delete_folder_doc)
        .def<B_upload_folder>("upload_folder",
                              {"local_path", "remote_path", Param("add_success", false), Param("add_empty", false),
                               Param("max_workers", 50L), Param("isrm", true), Param("isdel", true),
                               Param("retry_count", 5L)},
                              B_upload_folder_doc)
        .def<B_transfer_i<true>>("_upload_i", {"remote_file", "local_file", "retry_count"}, B__upload_i_doc)
        .def<B_download_folder>("download_folder",
                                {"local_path", "remote_path", Param("max_workers", 50L), Param("isrm", true),
                                 Param("isdel", true), Param("retry_count", 5L)},
                                B_download_folder_doc)
        .def<B_transfer_i<false>>("_download_i", {"remote_file", "local_file", "retry_count"}, B__download_i_doc);
    // publish runs after the class is defined, with the same store that the per-file workers use.
    transfer::publish(m, *store);
}
