// orvane.common.defines: the error type, the shared utility object and the task-service client.
#include "orv/module.hpp"

namespace {

constexpr const char* kBanner = "error**************************************************";
constexpr long kMaxLogChars = 52428800;
PyObject* g_pause = nullptr;  // the 0.5 of clog's pause, made once and leaked

// ---------------------------------------------------------------------------------------------
// Et

py::object Et_init(Call& c) {
    py::object exc_init = G("Exception").attr("__init__");
    PyObject* args = PySequence_Concat(py::make_tuple(c.self()).ptr(), c.args.ptr());
    if (!args) throw py::error_already_set();
    orv::call(exc_init, py::reinterpret_steal<py::tuple>(args), c.kw);
    py::setattr(c.self(), "_msg", c[2]);
    py::setattr(c.self(), "state", c[1]);
    return py::none();
}

py::object Et_msg(Call& c) { return G("json").attr("dumps")(c.self().attr("_msg")); }

py::object Et_getmsg(Call& c) { return c.self().attr("_msg"); }

// ---------------------------------------------------------------------------------------------
// Environment, paths, files

py::object current_env() {
    try {
        // the read itself is the test; a failed read gives a null object, not a C++ throw
        if (!orv::attr_or_null(G("settings"), "DEBUG")) return orv::kobj("local");
    } ORV_BARE_EXCEPT {
        return py::str("local");
    }
    return orv::kobj("server");
}

py::object BM_get_current_env(Call&) { return current_env(); }

py::object BM_init(Call& c) {
    py::object logging = G("logging");
    py::setattr(c.self(), "logger_django", logging.attr("getLogger")("django"));
    py::setattr(c.self(), "logger_dazivo", logging.attr("getLogger")("dazivo"));
    py::setattr(c.self(), "http_api", G("CorvexHttpApi")());
    return py::none();
}

// f(arg), with an error of the Exception family cleared instead of thrown (the common failure
// of the two removals below costs no C++ exception); any other error is thrown
void call_quietly(py::handle f, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(f.ptr(), arg.ptr());
    if (r) {
        Py_DECREF(r);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
}

py::object BM_remove_file(Call& c) {
    try {
        call_quietly(orv::attr(G("os"), "remove"), c[1]);
    } ORV_BARE_EXCEPT {
    }
    return py::none();
}

py::object BM_remove_folder(Call& c) {
    try {
        call_quietly(orv::attr(G("shutil"), "rmtree"), c[1]);
    } ORV_BARE_EXCEPT {
    }
    return py::none();
}

py::object BM_get_file_path(Call& c) {
    py::object path = orv::attr(G("os"), "path");
    try {
        py::object join = orv::attr(path, "join");
        // unreadable settings go straight to the fallback, without a C++ throw
        if (py::object base = orv::attr_or_null(G("settings"), "BASE_DIR"))
            return orv::callf(join, base, orv::callf(join, orv::kstr("dags/sptasks/p_code"), c[1]));
    } ORV_BARE_EXCEPT {
    }
    py::object paths = orv::callm(orv::callm(path, "normpath", c[1]), "split", orv::kstr("/"));
    bool dot = orv::eq(paths[py::int_(0)], orv::kstr("."));
    PyObject* rest = PySequence_GetSlice(paths.ptr(), dot ? 2 : 1, PY_SSIZE_T_MAX);
    if (!rest) throw py::error_already_set();
    return orv::callm(orv::kstr("/"), "join", py::reinterpret_steal<py::object>(rest));
}

// base folder below the scratch root, created if missing (a concurrent creation is fine)
py::object scratch_base(py::handle pre_path) {
    py::object os = G("os");
    py::object path = orv::attr(os, "path");
    py::object base_dir = orv::callm(path, "join", orv::kstr("/mydata/media"), orv::kstr("docs"), pre_path);
    if (!orv::truthy(orv::callm(path, "exists", base_dir)))
        orv::callm_kw(os, "makedirs", {base_dir}, {{"exist_ok", py::handle(Py_True)}});
    return base_dir;
}

py::object unique_name(py::handle pre_name) {
    py::object hex = orv::attr(orv::callm(G("uuid"), "uuid1"), "hex");
    py::object stamp = orv::callm(orv::callm(G("arrow"), "now"), "format", orv::kstr("YYYYMMDD_HHmmSS"));
    return orv::callm(orv::kstr("{}{}_{}"), "format", pre_name, hex, stamp);
}

py::object BM_gen_local_unique_file(Call& c) {
    py::object base_dir = scratch_base(c[1]);
    py::object name = cat({unique_name(c[2]), orv::kobj("."), py::str(c[3])});
    return orv::callm(orv::attr(G("os"), "path"), "join", base_dir, name);
}

py::object BM_gen_local_unique_path(Call& c) {
    py::object os = G("os");
    py::object base_dir = scratch_base(c[1]);
    py::object folder_path = orv::callm(orv::attr(os, "path"), "join", base_dir, unique_name(c[2]));
    if (orv::truthy(c[3])) orv::callm(os, "makedirs", folder_path);
    return folder_path;
}

// ---------------------------------------------------------------------------------------------
// Logging

// str() of each value; a value whose str() fails becomes the fixed replacement
py::list log_texts(py::handle values) {
    py::list out;
    for (py::handle v : values) {
        try {
            out.append(py::str(v));
        } ORV_BARE_EXCEPT {
            out.append(py::str("log value must be string"));
        }
    }
    return out;
}

const char* record_model(py::handle task_type, const char*& app) {
    static const char* const table[][2] = {
        {"dtask", "RunRecord"}, {"retask", "RETaskRecord"}, {"sptask", "DPTaskRecord"}};
    for (auto& row : table) {
        if (orv::eq(task_type, orv::kstr(row[0]))) {
            app = row[0];
            return row[1];
        }
    }
    return nullptr;
}

py::object BM_clog(Call& c) {
    py::object self = c.self();
    py::object values = c.args;
    try {
        // the length of the joined texts, without joining them
        Py_ssize_t total = 0;
        for (py::handle v : c.args) total += PyUnicode_GET_LENGTH(py::str(v).ptr());
        if (total > kMaxLogChars) values = py::make_tuple(orv::kstr("log data too long"));
    } ORV_BARE_EXCEPT {
    }
    if (orv::eq(orv::callm(self, "get_current_env"), orv::kstr("local"))) {
        py::list texts = log_texts(values);
#if PY_VERSION_HEX >= 0x03090000
        PyObject* r = PyObject_Vectorcall(G("print").ptr(), PySequence_Fast_ITEMS(texts.ptr()),
                                          PyList_GET_SIZE(texts.ptr()), nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
#else
        orv::call(G("print"), py::tuple(texts));
#endif
    } else {
        py::object ctx = c[1];
        py::object task_type = ctx[orv::kstr("task_type")];
        py::object trid = ctx[orv::kstr("trid")];
        py::object index = ctx[orv::kstr("index")];
        py::list recs = log_texts(values);
        const char* app = nullptr;
        const char* model = record_model(task_type, app);
        if (model) {
            py::object Record = orv::callm(G("apps"), "get_model", orv::kstr(app), orv::kstr(model));
            try {
                orv::callm_kw(orv::attr(Record, "objects"), "add_records", {},
                              {{"lock_id", trid}, {"task_index", index}, {"recs", recs}});
            } catch (py::error_already_set& e) {
                if (!orv::is_exception(e)) throw;
                orv::Handling h(e);
                self.attr("log_error")("clog error ----- :");
                self.attr("logerr")(e.value());
            }
        }
    }
    orv::callm(G("time"), "sleep", py::handle(g_pause));
    return py::none();
}

py::object BM_get_log_str(Call& c) {
    try {
        py::list texts;
        for (py::handle v : c.args) texts.append(py::str(v));
        PyObject* joined = PyUnicode_Join(orv::kstr(" ").ptr(), texts.ptr());
        if (!joined) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(joined);
    } catch (py::error_already_set& e) {
        if (!orv::is_exception(e)) throw;
        return c.args;
    }
}

py::object log_at(Call& c, const char* level) {
    py::object msg_str = orv::call(orv::attr(c.self(), "get_log_str"), c.args);
    orv::callm(orv::attr(c.self(), "logger_django"), level, msg_str);
    return py::none();
}

py::object BM_log_debug(Call& c) { return log_at(c, "debug"); }
py::object BM_log_info(Call& c) { return log_at(c, "info"); }
py::object BM_log_error(Call& c) { return log_at(c, "error"); }
py::object BM_log_warning(Call& c) { return log_at(c, "warning"); }

// The frames of the exception being handled, as one text (see logerr).
py::str report_text(py::handle e) {
    py::object exc_info = G("sys").attr("exc_info")();
    py::object frames = G("traceback").attr("extract_tb")(exc_info[py::int_(2)]);
    py::list pieces;
    py::str fmt("{}\n{}, in {}\n{}:                {}!");
    for (py::handle frame : frames) {
        py::tuple f = py::tuple(py::reinterpret_borrow<py::object>(frame));  // file, line number, function, source text
        if (f.size() != 4) throw py::value_error("too many values to unpack (expected 4)");
        pieces.append(fmt.format(e, f[0], f[2], f[1], f[3]));
    }
    return py::str("").attr("join")(pieces);
}

py::object message_of(py::handle e) {
    try {
        return orv::getattr(e, "_msg", py::str("exception"));
    } catch (py::error_already_set& err) {
        if (!orv::is_exception(err)) throw;
        orv::Handling h(err);
        return orv::getattr(e, "msg", py::str("exception"));
    }
}

py::object BM_logerr(Call& c) {
    py::object self = c.self();
    py::object e = c[1];
    try {
        py::str report = report_text(e);
        py::object log_error = self.attr("log_error");
        log_error(kBanner);
        for (py::handle piece : report.attr("split")("\n")) log_error(piece, "error");
        try {
            log_error(orv::getattr(e, "_msg", py::str("exception")));
        } catch (py::error_already_set& err) {
            if (!orv::is_exception(err)) throw;
            orv::Handling h(err);
            self.attr("log_error")(orv::getattr(e, "msg", py::str("exception")));
        }
    } catch (py::error_already_set& err) {
        if (!orv::is_exception(err)) throw;
        orv::Handling h(err);
        self.attr("log_error")(err.value());
    }
    return py::none();
}

py::object BM_geterr(Call& c) {
    py::object e = c[1];
    py::list lines;
    try {
        py::str report = report_text(e);
        lines.append(py::str(kBanner));
        for (py::handle piece : report.attr("split")("\n")) {
            lines.append(piece);
            lines.append(py::str("error"));
        }
        lines.append(message_of(e));
    } catch (py::error_already_set& err) {
        if (!orv::is_exception(err)) throw;
        lines.append(py::str(err.value()));
    }
    return py::str("\n").attr("join")(lines);
}

// ---------------------------------------------------------------------------------------------
// Settings, task records, JSON, text

py::object BM_get_var(Call& c) {
    if (orv::eq(c.self().attr("get_current_env")(), py::str("local"))) return py::none();
    py::object VarConfig = G("apps").attr("get_model")("gconfig", "VarConfig");
    try {
        return VarConfig.attr("objects").attr("get")(py::arg("name") = c[1]).attr("contents");
    } ORV_BARE_EXCEPT {
        return py::none();
    }
}

py::object BM_get_record_now(Call& c) {
    py::object ctx = c[1], tz = c[2];
    py::object arrow = G("arrow");
    py::object now;
    if (orv::eq(c.self().attr("get_current_env")(), py::str("local"))) {
        now = arrow.attr("now")(py::arg("tz") = tz);
    } else {
        py::object task_type = ctx.attr("get")("task_type", py::none());
        py::object trid = ctx.attr("get")("trid", py::none());
        if (trid.is_none()) {
            now = arrow.attr("now")(py::arg("tz") = tz);
        } else {
            const char* app = nullptr;
            const char* model = record_model(task_type, app);
            if (!model)
                orv::raise(G("Et")(2, py::str("get_record_now: unknown task_type {!r}").format(task_type)));
            py::object Record = G("apps").attr("get_model")(app, model);
            py::object obj = Record.attr("objects").attr("get")(py::arg("id") = trid);
            py::object root = obj.attr("extras").attr("get")("root_create_time", py::none());
            now = arrow.attr("get")(root.is_none() ? obj.attr("create_time") : root).attr("to")(tz);
        }
    }
    return now.attr("datetime");
}

py::object BM_jsonloads(Call& c) {
    try {
        return G("json").attr("loads")(c[1]);
    } catch (py::error_already_set& e) {
        if (!orv::is_exception(e)) throw;
        orv::Handling h(e);
        try {
            return G("ast").attr("literal_eval")(c[1]);
        } catch (py::error_already_set& e2) {
            if (!orv::is_exception(e2)) throw;
            orv::Handling h2(e2);
            orv::raise(G("Et")(2, "参数格式不正确"));
        }
    }
}

py::object BM_jsondumps(Call& c) {
    return G("json").attr("dumps")(c[1], py::arg("separators") = py::make_tuple(",", ":"),
                                   py::arg("cls") = G("DatetimeJSONEncoder"));
}

py::object BM_text_tran_html(Call& c) {
    py::object t = c[1].attr("replace")("\n", "<br/>");
    return t.attr("replace")(" ", "&nbsp");
}

py::object BM_tran(Call& c) {
    PyObject* text = PyUnicode_Format(py::str("%s").ptr(), c[1].ptr());
    if (!text) throw py::error_already_set();
    return G("_")(py::reinterpret_steal<py::object>(text));
}

// ---------------------------------------------------------------------------------------------
// CorvexHttpApi

py::object API_get_current_env(Call&) { return current_env(); }

py::object API_get_host_name(Call& c) {
    py::dict r;
    if (orv::eq(c.self().attr("get_current_env")(), py::str("local"))) {
        r["s"] = 13;
        r["msg"] = "local";
        return r;
    }
    py::object GConfig = G("apps").attr("get_model")("gconfig", "GConfig");
    py::object value;
    try {
        value = GConfig.attr("objects").attr("get")(py::arg("name") = "host_name").attr("contents")[py::str("value")];
    } ORV_BARE_EXCEPT {
        r["s"] = 13;
        r["msg"] = "host_name error";
        return r;
    }
    r["s"] = 1;
    r["v"] = value;
    return r;
}

// shared body of the four requests: the form is built by the caller, in field order
py::object post_form(Call& c, const char* path, py::dict form) {
    py::object hresult = c.self().attr("get_host_name")();
    if (!orv::eq(hresult[py::str("s")], py::int_(1))) return hresult;
    py::object url = G("os").attr("path").attr("join")(hresult[py::str("v")], path);
    py::object res = G("requests").attr("post")(url, py::arg("data") = form,
                                                 py::arg("timeout") = py::make_tuple(5, 30));
    return res.attr("json")();
}

py::dict names_form(Call& c, const char* field) {
    py::dict form;
    form["user_token"] = c[1];
    form[field] = G("json").attr("dumps")(c[2]);
    return form;
}

py::dict info_form(Call& c, const char* field) {
    py::dict form = names_form(c, field);
    form["start_time"] = c[3];
    form["end_time"] = c[4];
    return form;
}

py::object API_run_by_task(Call& c) {
    return post_form(c, "run_sptasks_by_taskname", names_form(c, "task_names"));
}
py::object API_run_by_project(Call& c) {
    return post_form(c, "run_sptasks_by_projectname", names_form(c, "project_names"));
}
py::object API_info_by_task(Call& c) {
    return post_form(c, "get_sptasks_info_by_taskname", info_form(c, "task_names"));
}
py::object API_info_by_project(Call& c) {
    return post_form(c, "get_sptasks_info_by_projectname", info_form(c, "project_names"));
}

// ---------------------------------------------------------------------------------------------
// Docstrings

constexpr const char* kRunTaskDoc =
    "\n        @des: http外部接口运行非定时的任务\n"
    "        用于项目之间的依赖: A项目执行完成后, 再执行B项目的所有任务\n"
    "        @params: user_token ------ orvane平台的用户token (必填)\n"
    "        @params: task_names ------ 任务定义的全称列表, 不是任务工程或任务记录的名称 (必填)\n"
    "        @return: 成功 {\"s\": 1, \"value\": [任务名称, ...]}\n"
    "                 失败 {\"s\": 非1, \"msg\": 原因}\n"
    "        示例: BMOBJ.http_api.run_sptasks_by_taskname(user_token, [\"task_a\", \"task_b\"])\n"
    "        ";
constexpr const char* kRunProjectDoc =
    "\n        @des: http外部接口运行非定时的任务\n"
    "        用于项目之间的依赖: A项目执行完成后, 再执行B项目的所有任务\n"
    "        @params: user_token ------ orvane平台的用户token (必填)\n"
    "        @params: project_names ------ 任务工程的全称列表 (必填)\n"
    "        @return: 成功 {\"s\": 1, \"value\": [任务名称, ...]}\n"
    "                 失败 {\"s\": 非1, \"msg\": 原因}\n"
    "        示例: BMOBJ.http_api.run_sptasks_by_projectname(user_token, [\"project_b\"])\n"
    "        ";
constexpr const char* kInfoTaskDoc =
    "\n        @des: http外部接口查询任务的信息，根据任务名称查询\n"
    "        @params: user_token ------ orvane平台的用户token (必填)\n"
    "        @params: task_names ------ 任务定义的全称列表 (必填)\n"
    "        @params: start_time ------ 任务create_time的开始时间, 格式 YYYY-MM-DD HH:mm:ss, 例如 2022-02-15 14:23:44 (选填)\n"
    "        @params: end_time ------ 任务create_time的结束时间, 格式同上 (选填)\n"
    "        @return: 成功 {\"s\": 1, \"value\": [{\"task__name\": 任务名称, \"task__id\": int, \"id\": int, "
    "\"state\": int, \"revoke_state\": int}, ...]}\n"
    "                 失败 {\"s\": 非1, \"msg\": 原因}\n"
    "        示例: BMOBJ.http_api.get_sptasks_info_by_taskname(user_token, [\"task_a\"], "
    "\"2022-02-15 14:23:44\", \"2022-02-15 18:23:44\")\n"
    "        ";
constexpr const char* kInfoProjectDoc =
    "\n        @des: http外部接口查询任务的信息，根据任务工程名称查询\n"
    "        @params: user_token ------ orvane平台的用户token (必填)\n"
    "        @params: project_names ------ 任务工程的全称列表 (必填)\n"
    "        @params: start_time ------ 任务create_time的开始时间, 格式 YYYY-MM-DD HH:mm:ss, 例如 2022-02-15 14:23:44 (选填)\n"
    "        @params: end_time ------ 任务create_time的结束时间, 格式同上 (选填)\n"
    "        @return: 成功 {\"s\": 1, \"value\": [{\"task__name\": 任务名称, \"task__id\": int, \"id\": int, "
    "\"state\": int, \"revoke_state\": int}, ...]}\n"
    "                 失败 {\"s\": 非1, \"msg\": 原因}\n"
    "        示例: BMOBJ.http_api.get_sptasks_info_by_projectname(user_token, [\"project_a\"], "
    "\"2022-02-15 14:23:44\", \"2022-02-15 18:23:44\")\n"
    "        ";

}  // namespace

PYBIND11_MODULE(defines, m) {
    M.init(m);
    if (!g_pause) g_pause = py::float_(0.5).release().ptr();
    M.import_from("django.apps", "apps");
    M.import_from("orvane.common.extendEncoder", "DatetimeJSONEncoder");
    try {
        M.import_from("django.utils.translation", "ugettext_lazy", "_");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        M.import_from("django.utils.translation", "gettext_lazy", "_");
    }
    M.import_from("django.db", "models");
    M.import_from("django.contrib", "admin");
    M.import_from("django.conf", "settings");
    for (const char* name : {"ast", "hashlib", "json", "logging", "sys", "shutil", "time", "traceback",
                             "requests", "os", "uuid", "arrow"})
        M.import(name);

    orv::Class(M, "Et", py::make_tuple(M.g("Exception")), "\n    @des: 自定义事物中的错误\n    ")
        .def<Et_init>("__init__", {Param("state", 95635L), Param("v", "default error")}, "\n        ",
                      orv::VARARGS | orv::VARKW, "args", "kwas")
        .property<Et_msg>("msg")
        .def<Et_getmsg>("getmsg", {}, nullptr);

    orv::Class(M, "CeleryRetryError", py::make_tuple(M.g("Et")), nullptr);

    py::dict default_ctx;  // shared by every call that leaves ctx out
    orv::Class(M, "BaseMethod", py::make_tuple(M.g("object")), "\n    @des:一些基础方法\n    ")
        .def<BM_init>("__init__", {}, "\n        @des:保持一些全局变量\n        ")
        .def<BM_get_current_env>("get_current_env", {}, nullptr)
        .def<BM_remove_file>("remove_file", {"file_path"}, "\n        @des: 删除文件\n        ")
        .def<BM_remove_folder>("remove_folder", {"folder_path"}, "\n        @des: 删除文件夹\n        ")
        .def<BM_get_file_path>("get_file_path", {"path"}, "\n        @des: 文件的真实路径\n        ")
        .def<BM_gen_local_unique_file>("gen_local_unique_file",
                                       {Param("pre_path", ""), Param("pre_name", ""), Param("ext", "csv")},
                                       "\n        @des:生成本地文件唯一路径\n        ")
        .def<BM_gen_local_unique_path>("gen_local_unique_path",
                                       {Param("pre_path", ""), Param("pre_name", ""), Param("is_create", false)},
                                       "\n        @des:生成本地目录唯一路径\n        ")
        .def<BM_clog>("clog", {"ctx"}, "\n        @des: 向数据库中记录日志\n        ", orv::VARARGS, "log_values")
        .def<BM_logerr>("logerr", {"e"}, nullptr)
        .def<BM_geterr>("geterr", {"e"}, nullptr)
        .def<BM_get_log_str>("get_log_str", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_log_debug>("log_debug", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_log_info>("log_info", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_log_error>("log_error", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_log_warning>("log_warning", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_get_var>("get_var", {"name"}, "\n        @des: 获取变量\n        ")
        .def<BM_get_record_now>("get_record_now", {Param("ctx", default_ctx), Param("tz", "UTC")},
                                "\n        @des: 获取执行任务记录的创建时间，方便dag里面取根据现在时间去执行part_date\n"
                                "        用法: start = arrow.now(tz=\"Asia/Shanghai\")\n"
                                "        返回带时区的datetime\n        ")
        .def<BM_jsonloads>("jsonloads", {"data"}, "\n        @des: 自动jsonload\n        ")
        .def<BM_jsondumps>("jsondumps", {"data", Param("mode", 1L), Param("sort_keys", false)},
                           "\n        @des:返回值dumps\n        ")
        .def<BM_text_tran_html>("text_tran_html", {"text"}, "\n        @des:将文本转换为html,比如help_text\n        ")
        .def<BM_tran>("tran", {"text"}, "\n        @des:翻译\n        ");

    orv::Class(M, "CorvexHttpApi", py::make_tuple(M.g("object")), "\n    @des: 外部api\n    ")
        .def<API_get_current_env>("get_current_env", {}, nullptr)
        .def<API_get_host_name>("get_host_name", {}, nullptr)
        .def<API_run_by_task>("run_sptasks_by_taskname", {"user_token", "task_names"}, kRunTaskDoc)
        .def<API_run_by_project>("run_sptasks_by_projectname", {"user_token", "project_names"}, kRunProjectDoc)
        .def<API_info_by_task>("get_sptasks_info_by_taskname",
                               {"user_token", "task_names", "start_time", "end_time"}, kInfoTaskDoc)
        .def<API_info_by_project>("get_sptasks_info_by_projectname",
                                  {"user_token", "project_names", "start_time", "end_time"}, kInfoProjectDoc);

    M.set("BMOBJ", M.g("BaseMethod")());
}
