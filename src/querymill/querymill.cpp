// orvane.querymill.querymill: analytics query results into local CSV files, streamed over the
// HTTP query interface or read straight from the Presto engine.
#include "orv/module.hpp"
#include "orv/rows.hpp"

namespace {

constexpr const char* querymill_doc = R"(
@des: thinkdata 查询结果保存为本地csv文件
用法:
    tdq = ThinkDataQuery(query_uri, token)
    local_file = tdq.get_data_csv({}, sql, block_size=50000)
    try:
        df = pandas.read_csv(local_file, header=0)
    finally:
        BMOBJ.remove_file(local_file)
)";

// Rows gathered in memory and appended to the CSV file a block at a time.
struct Blocks {
    // self is the query object whose g_to_csv_notmp writes the file, path is the target file, and
    // cols holds the column names that every block is written with.
    py::object self, path, cols;
    orv::RowCount block_size;
    // pending holds the rows not yet written; append empties it, so its length never exceeds
    // block_size while flush_full runs after each row.
    py::list pending;

    Blocks(py::object self_, py::object path_, py::object block_size_)
        : self(std::move(self_)), path(std::move(path_)), cols(py::list()), block_size(std::move(block_size_)) {}

    // Rows are only collected here; nothing reaches the file until flush_full or rest runs.
    void add(py::handle row) { pending.append(row); }

    // the file with only the header row (created or truncated)
    void start() {
        // An empty DataFrame with only the columns writes just the header line, in the default "w"
        // mode, so any earlier content at path is dropped.
        py::object df = G("pandas").attr("DataFrame")(py::arg("data") = py::list(), py::arg("columns") = cols);
        // index=None makes g_to_csv_notmp pass index=None to to_csv, so no index column is
        // written.
        self.attr("g_to_csv_notmp")(path, df, py::arg("index") = py::none());
    }

    void append() {
        py::object df = G("pandas").attr("DataFrame")(py::arg("data") = pending, py::arg("columns") = cols);
        // Appended blocks leave the header out, so the file has exactly one header line from
        // start().
        self.attr("g_to_csv_notmp")(path, df, py::arg("index") = py::none(), py::arg("mode") = "a",
                                    py::arg("header") = false);
        // A new list replaces the old one, so the rows just written are not kept in memory.
        pending = py::list();
    }

    // if len(pending) == block_size: append the block
    void flush_full() {
        // With block_size 50000, the block is written when the 50000th pending row arrives, and
        // pending starts again from empty.
        if (block_size.equals(orv::len(pending))) append();
    }

    // icount % block_size == 0
    bool progress_due(long long icount) const { return block_size.divides(icount); }

    void rest() {
        // Writes the last, partial block; an empty pending writes nothing, so the file stays
        // header-only.
        if (orv::len(pending) != 0) append();
    }
};

// Runs body(); if anything escapes it (an error or an interrupt), the partial file is removed
// first and the same exception goes on.
template <class Body>
py::object removing_on_failure(py::handle path, bool with_folder, Body body) {
    // Removes the file, and the folder of the same path when with_folder is set (used for the
    // Presto reads).
    auto remove = [&] {
        py::object bm = G("BMOBJ");
        bm.attr("remove_file")(path);
        if (with_folder) bm.attr("remove_folder")(path);
    };
    try {
        return body();
    } catch (py::error_already_set& e) {
        {
            // The scope closes the Handling object before the rethrow, so remove runs inside it
            // and the same Python exception is raised afterwards.
            orv::Handling h(e);
            remove();
        }
        // A bare throw rethrows the exception that was caught, so callers see the original error,
        // not one raised by the removal.
        throw;
    } ORV_BARE_EXCEPT {
        remove();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// ThinkDataQuery

constexpr const char* TDQ_doc = R"(
    @des: thinkdata openapi查询基础类----这个只能再thinkdata内网执行
    )";

py::object TDQ_init(Args<"self", "query_uri", "token", "hive_conn_info"> a) {
    auto& [self, query_uri, token, hive_conn_info] = a;
    py::setattr(self, "query_uri", query_uri);
    py::setattr(self, "token", token);
    py::setattr(self, "hive_conn_info", hive_conn_info);
    return py::none();
}

py::object TDQ_gen_local_unique_file(Args<"ext"> a) {
    auto& [ext] = a;
    py::object os = G("os");
    // Files go into a docs folder under a fixed base directory, made on first use; exist_ok keeps
    // a race with another process from failing.
    py::object base_dir = os.attr("path").attr("join")("/mydata/media", "docs");
    if (!orv::truthy(os.attr("path").attr("exists")(base_dir)))
        os.attr("makedirs")(base_dir, py::arg("exist_ok") = true);
    py::object uuid = G("uuid");
    py::object first = uuid.attr("uuid1")().attr("hex");
    py::object second = uuid.attr("uuid1")().attr("hex");
    // Two uuid1 hex strings joined, then "." and the extension, so with ext "csv" the name is 64
    // hex characters plus ".csv".
    py::object name = cat({first, second, py::str("."), py::str(ext)});
    return os.attr("path").attr("join")(base_dir, name);
}

constexpr const char* TDQ_g_to_csv_notmp_doc = R"(
        @des: pandas生成csv文件---用于追加文件，不能用临时文件
        compression: ‘gzip’, ‘bz2’, ‘zip’, ‘xz’
        )";
py::object TDQ_g_to_csv_notmp(Args<"filepath", "df", "index", "compression", "mode", "header"> a) {
    auto& [filepath, df, index, compression, mode, header] = a;
    py::dict kw;
    // Only index=None is passed on; any other value of index leaves pandas' default, which writes
    // the index column.
    if (index.is_none()) kw["index"] = py::none();
    // compression reaches to_csv only when given; otherwise pandas picks it by itself.
    if (!compression.is_none()) kw["compression"] = compression;
    kw["mode"] = mode;
    // mode and header always go to to_csv, so Blocks.append can write "a" with no header.
    kw["header"] = header;
    orv::call(df.attr("to_csv"), py::make_tuple(filepath), kw);
    // The answer is always True; errors from to_csv propagate instead.
    return py::bool_(true);
}

constexpr const char* TDQ_get_data_csv_doc = R"(
        @des:从thinkdata的openapi获取数据----流式，为了节省内存---配合下面的getquerycsv
        )";
py::object TDQ_get_data_csv(Args<"self", "ctx", "sql", "block_size"> a) {
    auto& [self, ctx, sql, block_size] = a;
    py::object session = G("requests").attr("session")();
    py::dict post_data;
    // The token and the SQL go as form fields of one POST, and the results come back in the
    // streamed body.
    post_data["token"] = self.attr("token");
    post_data["sql"] = sql;
    // The path is chosen before the request, but the file is first written by start() once a good
    // header line has arrived.
    py::object unique_path = self.attr("gen_local_unique_file")();
    G("BMOBJ").attr("log_error")("in query");
    // The (300, 600) timeout is connect and read for the requests library; stream=True keeps the
    // body from being read in full before the loop.
    py::object r = session.attr("post")(self.attr("query_uri"), py::arg("data") = post_data,
                                        py::arg("stream") = true, py::arg("verify") = false,
                                        py::arg("timeout") = py::make_tuple(300, 600));

    Blocks blocks(self, unique_path, block_size);
    long long icount = 0;
    // sql_error stays null on success; once set it ends the loop and is raised after the removal
    // wrapper, when no file has been written.
    py::object sql_error;  // the parsed first line when return_code is not 0
    removing_on_failure(unique_path, false, [&]() -> py::object {
        try {
            for (py::handle row : orv::each(r.attr("iter_lines")(py::arg("chunk_size") = 104857600))) {
                // Empty keep-alive lines are skipped before counting, so they never count as the
                // header line.
                if (!orv::row_truthy(row)) continue;
                // The first counted line is the header object: return_code 0 carries data.headers,
                // the column names.
                if (icount == 0) {
                    py::object data = orv::callm(G("json"), "loads", row);
                    if (orv::eq(data[py::str("return_code")], py::int_(0))) {
                        blocks.cols = data[py::str("data")][py::str("headers")];
                        blocks.start();
                    } else {
                        G("BMOBJ").attr("log_error")("sql error:", data);
                        // The loop ends at a SQL error before the count moves on, so icount stays
                        // 0 and the no-header check below is not reached.
                        blocks.pending = py::list();
                        sql_error = data;
                        break;
                    }
                } else if (orv::has_text(row)) {
                    py::object value = orv::callm(G("json"), "loads", row);
                    // A line holding JSON null is counted but adds no row.
                    if (!value.is_none()) {
                        // an object (an in-band error, say) or a scalar is no row: the answer is broken
                        if (!py::isinstance<py::list>(value))
                            orv::raise(G("ValueError")(py::str("line {} of the answer is not a row (a JSON array): {!r:.200}")
                                                           .format(icount + 1, value)));
                        // Each row is a JSON array matched by position to the header columns.
                        blocks.add(value);
                    }
                }
                // icount counts the header line too, so after a header and 3 rows it is 4, and
                // both the progress log and the total include that header line.
                ++icount;
                blocks.flush_full();
                // Progress is logged whenever icount reaches a multiple of block_size, the same
                // rhythm as the block writes.
                if (blocks.progress_due(icount)) G("BMOBJ").attr("clog")(ctx, icount);
            }
            // Only a successful answer reaches the total log and the last block write.
            if (!sql_error) {
                // an answer without even its first line is a failure, not an empty result
                if (icount == 0) orv::raise(G("ValueError")("the answer has no header line"));
                G("BMOBJ").attr("clog")(ctx, py::str("total: {}").format(icount));
                blocks.rest();
            }
        } catch (py::error_already_set& e) {
            // an interrupt is not a query failure: it goes on as it is
            if (!orv::is_exception(e)) throw;
            orv::Handling h(e);
            G("BMOBJ").attr("log_error")("get data error", e.value());
            // The error goes on with "get data error: " and its text in front; as it leaves the
            // wrapper the partial file is removed.
            M.raise_et(cat({py::str("get data error: "), e.value()}));
        }
        return py::none();
    });
    // Raised only after the wrapper has returned, so this error does not trigger a removal.
    if (sql_error) M.raise_et(cat({py::str("sql error: "), sql_error}));
    return unique_path;
}

constexpr const char* TDQ_get_data_raw_pyhive_doc = R"(
        @des:presto直连方式读取-----重试的方式
        示例: tdq = ThinkDataQuery(query_uri, token, hive_conn_info=[presto_host, presto_port])
              local_file = tdq.get_data_raw_pyhive({}, sql)
        )";
py::object TDQ_get_data_raw_pyhive(Args<"self", "ctx", "sql", "block_size", "fetch_size", "retry_count",
                                        "read_timeout", "upcount"> a) {
    auto& [self, ctx, sql, block_size, fetch_size, retry_count, read_timeout, upcount] = a;
    py::object unique_path = self.attr("gen_local_unique_file")();
    py::object last_error;
    // With retry_count 5 there are at most 5 attempts; with 0 or less there are none, and the call
    // returns None.
    py::object attempts = G("range")(retry_count);
    // an interrupt (or any failure outside an attempt) ends the call at once, without the file
    py::object result = removing_on_failure(unique_path, true, [&]() -> py::object {
        for (py::handle i : attempts) {
            try {
                // A successful attempt returns the path straight out of the loop and the wrapper.
                return self.attr("get_data_raw_pyhive_i")(ctx, unique_path, sql, block_size, fetch_size,
                                                          read_timeout, upcount);
            } catch (py::error_already_set& e) {
                // Only Python Exceptions are retried; an interrupt leaves the loop and the wrapper
                // removes the file and folder.
                if (!orv::is_exception(e)) throw;
                orv::Handling h(e);
                last_error = e.value();
                py::object bm = G("BMOBJ");
                // Each failed attempt removes what it wrote before the next attempt starts with
                // the same path.
                bm.attr("remove_file")(unique_path);
                bm.attr("remove_folder")(unique_path);
                // Only errors whose text contains "Read timed out" are retried, logged as "retry
                // 0", "retry 1" and so on; any other failure ends the loop at once.
                if (py::str(last_error).attr("find")("Read timed out").cast<long long>() != -1) {
                    bm.attr("clog")(ctx, cat({py::str("retry "), py::str(i)}));
                    continue;
                }
                break;
            }
        }
        // A null result marks that no attempt succeeded.
        return py::object();
    });
    if (result) return result;
    // After every attempt has failed, the error of the last attempt is raised again as it was.
    if (last_error) orv::raise(last_error);
    return py::none();
}

constexpr const char* TDQ_get_data_raw_pyhive_i_doc = R"(
        @des: 内部调用
        )";
py::object TDQ_get_data_raw_pyhive_i(Args<"self", "ctx", "unique_path", "sql", "block_size", "fetch_size",
                                          "read_timeout", "upcount"> a) {
    auto& [self, ctx, unique_path, sql, block_size, fetch_size, read_timeout, upcount] = a;
    // pyhive's presto module is imported on the first call rather than at module import.
    py::object presto = M.import_local("pyhive", "presto");
    G("BMOBJ").attr("log_error")("in query");

    Blocks blocks(self, unique_path, block_size);
    long long icount = 0;
    // conn stays null until connect succeeds, so close does nothing when the connection itself
    // failed.
    py::object conn;  // set once connected; closed on every way out
    auto close = [&] {
        if (conn) conn.attr("close")();
    };
    try {
        py::object info = self.attr("hive_conn_info");
        py::dict requests_kwargs;
        // The connect part of the HTTP timeout is fixed at 30 while the read part comes from the
        // caller, 300 by default.
        requests_kwargs["timeout"] = py::make_tuple(30, read_timeout);
        requests_kwargs["stream"] = true;
        requests_kwargs["verify"] = false;
        // hive_conn_info is read by position: item 0 is the host and item 1 the port, turned into
        // an int here.
        conn = presto.attr("connect")(py::arg("host") = info[py::int_(0)],
                                      py::arg("port") = G("int")(info[py::int_(1)]),
                                      py::arg("username") = "ta", py::arg("catalog") = "hive",
                                      py::arg("schema") = "ta", py::arg("requests_kwargs") = requests_kwargs);
        py::object cursor = conn.attr("cursor")();
        cursor.attr("execute")(sql);
        G("BMOBJ").attr("clog")(ctx, "文件大小");
        py::list cols;
        // The column names come from the first field of each entry of the cursor description,
        // after execute.
        for (py::handle item : cursor.attr("description")) cols.append(item[py::int_(0)]);
        blocks.cols = cols;
        // The header is written before any row is fetched, so a query with no rows still leaves a
        // header-only file.
        blocks.start();

        // Rows arrive fetch_size at a time, 10000 by default; an empty batch ends the loop.
        py::object rows = cursor.attr("fetchmany")(fetch_size);
        while (orv::row_truthy(rows)) {
            for (py::handle row : orv::each(rows)) {
                // Falsy rows are skipped before counting, so they are neither written nor counted.
                if (!orv::row_truthy(row)) continue;
                blocks.add(row);
                ++icount;
                blocks.flush_full();
                if (blocks.progress_due(icount)) G("BMOBJ").attr("clog")(ctx, icount);
            }
            rows = cursor.attr("fetchmany")(fetch_size);
        }
        // Unlike the HTTP path, icount here counts data rows only.
        G("BMOBJ").attr("clog")(ctx, py::str("total: {}").format(icount));
        blocks.rest();
    } catch (py::error_already_set& e) {
        orv::Handling h(e);
        try {
            // Interrupts go on at once, after the connection is closed below.
            if (!orv::is_exception(e)) throw;
            G("BMOBJ").attr("clog")(ctx, "get data error:", py::str(e.value()));
            // Without upcount every error fails the attempt.
            if (upcount.is_none()) throw;
            // With upcount set, an error after at least upcount rows ends the attempt as a
            // success: the rows already written stay, and the path is returned.
            if (py::int_(icount) < upcount) throw;
            // enough rows arrived: the attempt counts as done
        } catch (py::error_already_set&) {
            // The connection is closed before the error goes on to the retry loop.
            close();
            throw;
        }
    }
    // The close on the normal way out also runs after an error that upcount let pass.
    close();
    return unique_path;
}

}  // namespace

PYBIND11_MODULE(querymill, m) {
    M.init(m);
    m.doc() = querymill_doc;

    // Modules are imported once at import time, for the functions above to look up by name.
    for (const char* name : {"requests", "pandas", "json", "os", "uuid", "time", "urllib3"}) M.import(name);
    for (const char* name : {"ThreadPoolExecutor", "wait", "ALL_COMPLETED", "FIRST_COMPLETED"})
        M.import_from("concurrent.futures", name);
    M.import_from("orvane.common.defines", "BMOBJ");
    M.import_from("orvane.common.defines", "Et");

    // A list default is one object shared by every instance, so changing it in place affects later
    // instances built without their own list.
    py::list default_conn_info;  // shared by every instance built without its own list
    default_conn_info.append("host");
    default_conn_info.append(0);
    orv::Class(M, "ThinkDataQuery", py::make_tuple(M.g("object")), TDQ_doc)
        .def<TDQ_init>("__init__", {"query_uri", "token", Param("hive_conn_info", default_conn_info)}, nullptr)
        .def<TDQ_gen_local_unique_file>("gen_local_unique_file", {Param("ext", "csv")}, nullptr)
        .def<TDQ_g_to_csv_notmp>("g_to_csv_notmp",
                                 {"filepath", "df", Param("index", true), orv::None_("compression"),
                                  Param("mode", "w"), Param("header", true)},
                                 TDQ_g_to_csv_notmp_doc)
        .def<TDQ_get_data_csv>("get_data_csv", {"ctx", "sql", Param("block_size", 100000L)}, TDQ_get_data_csv_doc)
        .def<TDQ_get_data_raw_pyhive>("get_data_raw_pyhive",
                                      {"ctx", "sql", Param("block_size", 100000L), Param("fetch_size", 10000L),
                                       Param("retry_count", 5L), Param("read_timeout", 300L), orv::None_("upcount")},
                                      TDQ_get_data_raw_pyhive_doc)
        .def<TDQ_get_data_raw_pyhive_i>("get_data_raw_pyhive_i",
                                        {"ctx", "unique_path", "sql", Param("block_size", 100000L),
                                         Param("fetch_size", 10000L), Param("read_timeout", 300L),
                                         orv::None_("upcount")},
                                        TDQ_get_data_raw_pyhive_i_doc);
}
