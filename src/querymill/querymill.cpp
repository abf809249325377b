// orvane.querymill.querymill: analytics query results into local CSV files, streamed over the
// HTTP query interface or read straight from the Presto engine.
#include "orv/module.hpp"

#include <cxxabi.h>

namespace {

// Interned names for the lookups done once per row (kept for the life of the process).
PyObject* kJson = nullptr;
PyObject* kLoads = nullptr;

// A module global (then a builtin) by interned name: what Python does for `json` in a loop.
py::object G(PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(M.globals, key);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(M.builtins, key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object json_loads(py::handle row) {
    py::object loads = py::reinterpret_steal<py::object>(PyObject_GetAttr(G(kJson).ptr(), kLoads));
    if (!loads) throw py::error_already_set();
    PyObject* r = PyObject_CallOneArg(loads.ptr(), row.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool truthy(py::handle o) {
    if (PyBytes_CheckExact(o.ptr())) return PyBytes_GET_SIZE(o.ptr()) != 0;
    if (PyTuple_CheckExact(o.ptr())) return PyTuple_GET_SIZE(o.ptr()) != 0;
    return orv::truthy(o);
}

// row.strip() is neither b"" nor ""
bool has_text(py::handle row) {
    if (PyBytes_CheckExact(row.ptr())) {
        const char* p = PyBytes_AS_STRING(row.ptr());
        for (Py_ssize_t i = 0, n = PyBytes_GET_SIZE(row.ptr()); i < n; ++i) {
            switch (p[i]) {
                case ' ': case '\t': case '\n': case '\r': case '\x0b': case '\x0c': continue;
                default: return true;
            }
        }
        return false;
    }
    py::object s = row.attr("strip")();
    return !orv::eq(s, py::bytes("")) && !orv::eq(s, py::str(""));
}

py::object pyint(long long v) {
    PyObject* r = PyLong_FromLongLong(v);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Rows gathered in memory and appended to the CSV file a block at a time.
struct Blocks {
    py::object self, path, cols, block_size;
    py::list pending;
    bool fast = false;  // block_size is a positive int: compare in C++
    long long bs = 0;

    Blocks(py::object self_, py::object path_, py::object block_size_)
        : self(std::move(self_)), path(std::move(path_)), cols(py::list()), block_size(std::move(block_size_)) {
        if (PyLong_CheckExact(block_size.ptr())) {
            int overflow = 0;
            bs = PyLong_AsLongLongAndOverflow(block_size.ptr(), &overflow);
            fast = !overflow && bs > 0;
        }
    }

    void add(py::handle row) {
        if (PyList_Append(pending.ptr(), row.ptr()) < 0) throw py::error_already_set();
    }

    // the file with only the header row (created or truncated)
    void start() {
        py::object df = G("pandas").attr("DataFrame")(py::arg("data") = py::list(), py::arg("columns") = cols);
        self.attr("g_to_csv_notmp")(path, df, py::arg("index") = py::none());
    }

    void append() {
        py::object df = G("pandas").attr("DataFrame")(py::arg("data") = pending, py::arg("columns") = cols);
        self.attr("g_to_csv_notmp")(path, df, py::arg("index") = py::none(), py::arg("mode") = "a",
                                    py::arg("header") = false);
        pending = py::list();
    }

    // len(pending) == block_size: append the block
    void flush_full() {
        Py_ssize_t n = PyList_GET_SIZE(pending.ptr());
        if (fast ? n == bs : orv::eq(pyint(n), block_size)) append();
    }

    // icount % block_size == 0
    bool progress_due(long long icount) {
        if (fast) return icount % bs == 0;
        PyObject* r = PyNumber_Remainder(pyint(icount).ptr(), block_size.ptr());
        if (!r) throw py::error_already_set();
        return orv::eq(py::reinterpret_steal<py::object>(r), py::int_(0));
    }

    void rest() {
        if (PyList_GET_SIZE(pending.ptr()) != 0) append();
    }
};

// Runs body(); if anything escapes it (an error or an interrupt), the partial file is removed
// first and the same exception goes on.
template <class Body>
py::object removing_on_failure(py::handle path, bool with_folder, Body body) {
    auto remove = [&] {
        py::object bm = G("BMOBJ");
        bm.attr("remove_file")(path);
        if (with_folder) bm.attr("remove_folder")(path);
    };
    try {
        return body();
    } catch (py::error_already_set& e) {
        {
            orv::Handling h(e);
            remove();
        }
        throw;
    } ORV_BARE_EXCEPT {
        remove();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// ThinkDataQuery

py::object TDQ_init(Call& c) {
    py::setattr(c.self(), "query_uri", c[1]);
    py::setattr(c.self(), "token", c[2]);
    py::setattr(c.self(), "hive_conn_info", c[3]);
    return py::none();
}

py::object TDQ_gen_local_unique_file(Call& c) {
    py::object os = G("os");
    py::object base_dir = os.attr("path").attr("join")("/mydata/media", "docs");
    if (!orv::truthy(os.attr("path").attr("exists")(base_dir)))
        os.attr("makedirs")(base_dir, py::arg("exist_ok") = true);
    py::object uuid = G("uuid");
    py::object first = uuid.attr("uuid1")().attr("hex");
    py::object second = uuid.attr("uuid1")().attr("hex");
    py::object name = cat({first, second, py::str("."), py::str(c[1])});
    return os.attr("path").attr("join")(base_dir, name);
}

py::object TDQ_g_to_csv_notmp(Call& c) {
    py::object filepath = c[1], df = c[2], index = c[3], compression = c[4];
    py::dict kw;
    if (index.is_none()) kw["index"] = py::none();
    if (!compression.is_none()) kw["compression"] = compression;
    kw["mode"] = c[5];
    kw["header"] = c[6];
    orv::call(df.attr("to_csv"), py::make_tuple(filepath), kw);
    return py::bool_(true);
}

py::object TDQ_get_data_csv(Call& c) {
    py::object self = c.self(), ctx = c[1], sql = c[2];
    py::object session = G("requests").attr("session")();
    py::dict post_data;
    post_data["token"] = self.attr("token");
    post_data["sql"] = sql;
    py::object unique_path = self.attr("gen_local_unique_file")();
    G("BMOBJ").attr("log_error")("in query");
    py::object r = session.attr("post")(self.attr("query_uri"), py::arg("data") = post_data,
                                        py::arg("stream") = true, py::arg("verify") = false,
                                        py::arg("timeout") = py::make_tuple(300, 600));

    Blocks blocks(self, unique_path, c[3]);
    long long icount = 0;
    py::object sql_error;  // the parsed first line when return_code is not 0
    removing_on_failure(unique_path, false, [&]() -> py::object {
        try {
            py::object lines = r.attr("iter_lines")(py::arg("chunk_size") = 104857600);
            py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(lines.ptr()));
            if (!it) throw py::error_already_set();
            while (PyObject* next = PyIter_Next(it.ptr())) {
                py::object row = py::reinterpret_steal<py::object>(next);
                if (!truthy(row)) continue;
                if (icount == 0) {
                    py::object data = json_loads(row);
                    if (orv::eq(data[py::str("return_code")], py::int_(0))) {
                        blocks.cols = data[py::str("data")][py::str("headers")];
                        blocks.start();
                    } else {
                        G("BMOBJ").attr("log_error")("sql error:", data);
                        blocks.pending = py::list();
                        sql_error = data;
                        break;
                    }
                } else if (has_text(row)) {
                    py::object value = json_loads(row);
                    if (!value.is_none()) blocks.add(value);
                }
                ++icount;
                blocks.flush_full();
                if (blocks.progress_due(icount)) G("BMOBJ").attr("clog")(ctx, icount);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            if (!sql_error) {
                // an answer without even its first line is a failure, not an empty result
                if (icount == 0) {
                    PyErr_SetString(PyExc_ValueError, "the answer has no header line");
                    throw py::error_already_set();
                }
                G("BMOBJ").attr("clog")(ctx, py::str("total: {}").format(icount));
                blocks.rest();
            }
        } catch (py::error_already_set& e) {
            // an interrupt is not a query failure: it goes on as it is
            if (!orv::is_exception(e)) throw;
            orv::Handling h(e);
            G("BMOBJ").attr("log_error")("get data error", e.value());
            orv::raise(G("Et")(2, cat({py::str("get data error: "), e.value()})));
        }
        return py::none();
    });
    if (sql_error) orv::raise(G("Et")(2, cat({py::str("sql error: "), sql_error})));
    return unique_path;
}

py::object TDQ_get_data_raw_pyhive(Call& c) {
    py::object self = c.self(), ctx = c[1];
    py::object unique_path = self.attr("gen_local_unique_file")();
    py::object last_error;
    py::object attempts = G("range")(c[5]);
    // an interrupt (or any failure outside an attempt) ends the call at once, without the file
    py::object result = removing_on_failure(unique_path, true, [&]() -> py::object {
        for (py::handle i : attempts) {
            try {
                return self.attr("get_data_raw_pyhive_i")(ctx, unique_path, c[2], c[3], c[4], c[6], c[7]);
            } catch (py::error_already_set& e) {
                if (!orv::is_exception(e)) throw;
                orv::Handling h(e);
                last_error = e.value();
                py::object bm = G("BMOBJ");
                bm.attr("remove_file")(unique_path);
                bm.attr("remove_folder")(unique_path);
                if (py::str(last_error).attr("find")("Read timed out").cast<long long>() != -1) {
                    bm.attr("clog")(ctx, cat({py::str("retry "), py::str(i)}));
                    continue;
                }
                break;
            }
        }
        return py::object();
    });
    if (result) return result;
    if (last_error) orv::raise(last_error);
    return py::none();
}

py::object TDQ_get_data_raw_pyhive_i(Call& c) {
    py::object self = c.self(), ctx = c[1], unique_path = c[2], sql = c[3];
    py::object fetch_size = c[5], read_timeout = c[6], upcount = c[7];

    // from pyhive import presto
    py::object pkg = G("__import__")("pyhive", py::reinterpret_borrow<py::object>(M.globals), py::none(),
                                     py::make_tuple("presto"), 0);
    py::object presto;
    try {
        presto = pkg.attr("presto");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        PyErr_SetString(PyExc_ImportError, "cannot import name 'presto' from 'pyhive'");
        throw py::error_already_set();
    }
    G("BMOBJ").attr("log_error")("in query");

    Blocks blocks(self, unique_path, c[4]);
    long long icount = 0;
    py::object conn;  // set once connected; closed on every way out
    auto close = [&] {
        if (conn) conn.attr("close")();
    };
    try {
        py::object info = self.attr("hive_conn_info");
        py::dict requests_kwargs;
        requests_kwargs["timeout"] = py::make_tuple(30, read_timeout);
        requests_kwargs["stream"] = true;
        requests_kwargs["verify"] = false;
        conn = presto.attr("connect")(py::arg("host") = info[py::int_(0)],
                                      py::arg("port") = G("int")(info[py::int_(1)]),
                                      py::arg("username") = "ta", py::arg("catalog") = "hive",
                                      py::arg("schema") = "ta", py::arg("requests_kwargs") = requests_kwargs);
        py::object cursor = conn.attr("cursor")();
        cursor.attr("execute")(sql);
        G("BMOBJ").attr("clog")(ctx, "文件大小");
        py::list cols;
        for (py::handle item : cursor.attr("description")) cols.append(item[py::int_(0)]);
        blocks.cols = cols;
        blocks.start();

        py::object rows = cursor.attr("fetchmany")(fetch_size);
        while (truthy(rows)) {
            py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(rows.ptr()));
            if (!it) throw py::error_already_set();
            while (PyObject* next = PyIter_Next(it.ptr())) {
                py::object row = py::reinterpret_steal<py::object>(next);
                if (!truthy(row)) continue;
                blocks.add(row);
                ++icount;
                blocks.flush_full();
                if (blocks.progress_due(icount)) G("BMOBJ").attr("clog")(ctx, icount);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            rows = cursor.attr("fetchmany")(fetch_size);
        }
        G("BMOBJ").attr("clog")(ctx, py::str("total: {}").format(icount));
        blocks.rest();
    } catch (py::error_already_set& e) {
        orv::Handling h(e);
        try {
            if (!orv::is_exception(e)) throw;
            G("BMOBJ").attr("clog")(ctx, "get data error:", py::str(e.value()));
            if (upcount.is_none()) throw;
            int below = PyObject_RichCompareBool(pyint(icount).ptr(), upcount.ptr(), Py_LT);
            if (below < 0) throw py::error_already_set();
            if (below) throw;
            // enough rows arrived: the attempt counts as done
        } catch (py::error_already_set&) {
            close();
            throw;
        }
    }
    close();
    return unique_path;
}

// ---------------------------------------------------------------------------------------------
// Docstrings

constexpr const char* kModuleDoc =
    "\n@des: thinkdata 查询结果保存为本地csv文件\n"
    "用法:\n"
    "    tdq = ThinkDataQuery(query_uri, token)\n"
    "    local_file = tdq.get_data_csv({}, sql, block_size=50000)\n"
    "    try:\n"
    "        df = pandas.read_csv(local_file, header=0)\n"
    "    finally:\n"
    "        BMOBJ.remove_file(local_file)\n";

constexpr const char* kPyhiveDoc =
    "\n        @des:presto直连方式读取-----重试的方式\n"
    "        示例: tdq = ThinkDataQuery(query_uri, token, hive_conn_info=[presto_host, presto_port])\n"
    "              local_file = tdq.get_data_raw_pyhive({}, sql)\n"
    "        ";

}  // namespace

PYBIND11_MODULE(querymill, m) {
    M.init(m);
    m.doc() = kModuleDoc;
    kJson = PyUnicode_InternFromString("json");
    kLoads = PyUnicode_InternFromString("loads");
    if (!kJson || !kLoads) throw py::error_already_set();

    for (const char* name : {"requests", "pandas", "json", "os", "uuid", "time", "urllib3"}) M.import(name);
    for (const char* name : {"ThreadPoolExecutor", "wait", "ALL_COMPLETED", "FIRST_COMPLETED"})
        M.import_from("concurrent.futures", name);
    M.import_from("orvane.common.defines", "BMOBJ");
    M.import_from("orvane.common.defines", "Et");

    py::list default_conn_info;  // shared by every instance built without its own list
    default_conn_info.append("host");
    default_conn_info.append(0);
    orv::Class(M, "ThinkDataQuery", py::make_tuple(M.g("object")),
               "\n    @des: thinkdata openapi查询基础类----这个只能再thinkdata内网执行\n    ")
        .def<TDQ_init>("__init__", {"query_uri", "token", Param("hive_conn_info", default_conn_info)}, nullptr)
        .def<TDQ_gen_local_unique_file>("gen_local_unique_file", {Param("ext", "csv")}, nullptr)
        .def<TDQ_g_to_csv_notmp>("g_to_csv_notmp",
                                 {"filepath", "df", Param("index", true), orv::None_("compression"),
                                  Param("mode", "w"), Param("header", true)},
                                 "\n        @des: pandas生成csv文件---用于追加文件，不能用临时文件\n"
                                 "        compression: ‘gzip’, ‘bz2’, ‘zip’, ‘xz’\n        ")
        .def<TDQ_get_data_csv>("get_data_csv", {"ctx", "sql", Param("block_size", 100000L)},
                               "\n        @des:从thinkdata的openapi获取数据----流式，为了节省内存---配合下面的getquerycsv\n"
                               "        ")
        .def<TDQ_get_data_raw_pyhive>("get_data_raw_pyhive",
                                      {"ctx", "sql", Param("block_size", 100000L), Param("fetch_size", 10000L),
                                       Param("retry_count", 5L), Param("read_timeout", 300L), orv::None_("upcount")},
                                      kPyhiveDoc)
        .def<TDQ_get_data_raw_pyhive_i>("get_data_raw_pyhive_i",
                                        {"ctx", "unique_path", "sql", Param("block_size", 100000L),
                                         Param("fetch_size", 10000L), Param("read_timeout", 300L),
                                         orv::None_("upcount")},
                                        "\n        @des: 内部调用\n        ");
}
