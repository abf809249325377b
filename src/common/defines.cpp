// orvane.common.defines: the error type, the shared utility object and the task-service client.
#include "orv/module.hpp"
#include "orv/pyvalue.hpp"

namespace {

// Printed as the first line of every report that logerr logs and geterr returns.
constexpr const char* kBanner = "error**************************************************";
// Upper bound on the summed str() lengths of clog's values; above it the whole call is logged as
// one short notice instead.
constexpr size_t kMaxLogChars = 52428800;

// ---------------------------------------------------------------------------------------------
// Et

constexpr const char* Et_doc = R"(
    @des: 自定义事物中的错误
    )";

constexpr const char* Et_init_doc = R"(
        )";
// state and v become attributes, while only the extra positional and keyword arguments go to
// Exception.__init__, so e.args does not hold them. Module::raise_et builds Et(2, msg), giving
// state 2; a bare Et() takes the registered defaults 95635 and "default error".
py::object Et_init(Args<"self", "state", "v", "*args", "**kwas"> a) {
    auto& [self, state, v, args, kwas] = a;
    orv::call_first(G("Exception").attr("__init__"), self, args, kwas);
    py::setattr(self, "_msg", v);
    py::setattr(self, "state", state);
    return py::none();
}

// Bound as the read-only msg property: each read JSON-encodes _msg, so for v="x" msg gives the
// text "x" in double quotes while getmsg returns x unchanged.
py::object Et_msg(Args<"self"> a) {
    auto& [self] = a;
    return G("json").attr("dumps")(self.attr("_msg"));
}

py::object Et_getmsg(Args<"self"> a) {
    auto& [self] = a;
    return self.attr("_msg");
}

// ---------------------------------------------------------------------------------------------
// BaseMethod: environment, paths, files

constexpr const char* BM_doc = R"(
    @des:一些基础方法
    )";

// Shared by BaseMethod and CorvexHttpApi. Only the success of reading settings.DEBUG is tested, so
// a readable DEBUG of False still yields "server"; "local" comes only when the read fails.
py::object current_env() {
    try {
        // the read itself is the test; a failed read gives a null object, not a C++ throw
        if (!orv::attr_or_null(G("settings"), "DEBUG")) return orv::kobj("local");
    } ORV_BARE_EXCEPT {
        return py::str("local");
    }
    return orv::kobj("server");
}

// self.get_current_env() == "local"
bool is_local(py::handle self) { return orv::eq(orv::callm(self, "get_current_env"), orv::kstr("local")); }

py::object BM_get_current_env(Args<"self">) { return current_env(); }

constexpr const char* BM_init_doc = R"(
        @des:保持一些全局变量
        )";
// Each BaseMethod gets its own CorvexHttpApi, looked up by name at call time, so that class must
// already be bound in the module when the first instance is made.
py::object BM_init(Args<"self"> a) {
    auto& [self] = a;
    py::object logging = G("logging");
    py::setattr(self, "logger_django", logging.attr("getLogger")("django"));
    py::setattr(self, "logger_dazivo", logging.attr("getLogger")("dazivo"));
    py::setattr(self, "http_api", G("CorvexHttpApi")());
    return py::none();
}

// The two removals: an error of the Exception family, their common failure, is cleared without a
// C++ throw; the bare except takes any other.
constexpr const char* BM_remove_file_doc = R"(
        @des: 删除文件
        )";
// A missing path or a permission failure is dropped silently and None is returned either way, so
// the caller cannot tell whether anything was deleted.
py::object BM_remove_file(Args<"self", "file_path"> a) {
    auto& [self, file_path] = a;
    try {
        orv::callf_or_null(orv::attr(G("os"), "remove"), file_path);
    } ORV_BARE_EXCEPT {
    }
    return py::none();
}

constexpr const char* BM_remove_folder_doc = R"(
        @des: 删除文件夹
        )";
py::object BM_remove_folder(Args<"self", "folder_path"> a) {
    auto& [self, folder_path] = a;
    try {
        orv::callf_or_null(orv::attr(G("shutil"), "rmtree"), folder_path);
    } ORV_BARE_EXCEPT {
    }
    return py::none();
}

constexpr const char* BM_get_file_path_doc = R"(
        @des: 文件的真实路径
        )";
// With settings.BASE_DIR readable the result is BASE_DIR/dags/sptasks/p_code/<path> built by
// os.path.join, so an absolute path discards both prefixes. Without it the path is rebuilt from
// its normalised "/"-separated parts.
py::object BM_get_file_path(Args<"self", "path"> a) {
    auto& [self, path] = a;
    py::object os_path = orv::attr(G("os"), "path");
    try {
        py::object join = orv::attr(os_path, "join");
        // unreadable settings go straight to the fallback, without a C++ throw
        if (py::object base = orv::attr_or_null(G("settings"), "BASE_DIR"))
            return orv::callf(join, base, orv::callf(join, orv::kstr("dags/sptasks/p_code"), path));
    } ORV_BARE_EXCEPT {
    }
    // Example: normpath("x//y/./z") gives "x/y/z", which splits to ["x", "y", "z"].
    py::object paths = orv::callm(orv::callm(os_path, "normpath", path), "split", orv::kstr("/"));
    bool dot = orv::eq(paths[py::int_(0)], orv::kstr("."));
    return orv::callm(orv::kstr("/"), "join", orv::tail(paths, dot ? 2 : 1));
}

// base folder below the scratch root, created if missing (a concurrent creation is fine)
py::object scratch_base(py::handle pre_path) {
    py::object os = G("os");
    py::object os_path = orv::attr(os, "path");
    // os.path.join drops the earlier parts when pre_path is absolute, and an empty pre_path leaves
    // base_dir ending in a separator.
    py::object base_dir = orv::callm(os_path, "join", orv::kstr("/mydata/media"), orv::kstr("docs"), pre_path);
    // exist_ok keeps makedirs from failing when another process creates the folder between the
    // check and the call.
    if (!orv::truthy(orv::callm(os_path, "exists", base_dir)))
        orv::callm_kw(os, "makedirs", {base_dir}, {{"exist_ok", py::bool_(true)}});
    return base_dir;
}

// The result is pre_name, the uuid1 hex, an underscore and arrow's local time in the given
// pattern, with no separator after pre_name; an empty pre_name gives just the hex and the time.
py::object unique_name(py::handle pre_name) {
    py::object hex = orv::attr(orv::callm(G("uuid"), "uuid1"), "hex");
    py::object stamp = orv::callm(orv::callm(G("arrow"), "now"), "format", orv::kstr("YYYYMMDD_HHmmSS"));
    return orv::callm(orv::kstr("{}{}_{}"), "format", pre_name, hex, stamp);
}

constexpr const char* BM_gen_local_unique_file_doc = R"(
        @des:生成本地文件唯一路径
        )";
// Only the folder is created, not the file. ext goes through str(), so the defaults give
// "<unique>.csv" and ext=None would give a ".None" suffix.
py::object BM_gen_local_unique_file(Args<"self", "pre_path", "pre_name", "ext"> a) {
    auto& [self, pre_path, pre_name, ext] = a;
    py::object base_dir = scratch_base(pre_path);
    py::object name = cat({unique_name(pre_name), orv::kobj("."), py::str(ext)});
    return orv::callm(orv::attr(G("os"), "path"), "join", base_dir, name);
}

constexpr const char* BM_gen_local_unique_path_doc = R"(
        @des:生成本地目录唯一路径
        )";
// makedirs here has no exist_ok, so it raises if the folder already exists; with is_create false
// the path is only computed.
py::object BM_gen_local_unique_path(Args<"self", "pre_path", "pre_name", "is_create"> a) {
    auto& [self, pre_path, pre_name, is_create] = a;
    py::object os = G("os");
    py::object base_dir = scratch_base(pre_path);
    py::object folder_path = orv::callm(orv::attr(os, "path"), "join", base_dir, unique_name(pre_name));
    if (orv::truthy(is_create)) orv::callm(os, "makedirs", folder_path);
    return folder_path;
}

// ---------------------------------------------------------------------------------------------
// Logging

// str() of each value; a value whose str() fails becomes the fixed replacement
py::list log_texts(py::handle values) {
    // One entry per value, in order, so print and add_records receive as many texts as clog was
    // given.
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

// On a match app is set to the task_type text itself, which doubles as the Django app label; an
// unknown task_type returns nullptr and leaves app unchanged.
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

constexpr const char* BM_clog_doc = R"(
        @des: 向数据库中记录日志
        )";
// Logs either to stdout when local or as rows of the task's record model chosen by
// ctx["task_type"]; an unknown type logs nothing. Every call that returns ends with a half-second
// sleep, even when nothing was logged.
py::object BM_clog(Args<"self", "ctx", "*log_values"> a) {
    auto& [self, ctx, log_values] = a;
    // Made once and kept for the process, so each call reuses the same float.
    static const py::handle pause = orv::forever(py::float_(0.5));
    py::tuple values(log_values);
    try {
        // the length of the joined texts, without joining them
        size_t total = 0;
        // Example: values (1, "ab") count 1 + 2 = 3 characters. If str() of a value fails the
        // count stops, the values are kept, and log_texts later replaces that value.
        for (py::handle v : values) total += orv::len(py::str(v));
        // The whole tuple is replaced, so none of the original values is logged.
        if (total > kMaxLogChars) values = py::make_tuple(orv::kstr("log data too long"));
    } ORV_BARE_EXCEPT {
    }
    if (is_local(self)) {
        orv::call_star(G("print"), log_texts(values));
    } else {
        // Plain indexing: a ctx lacking any of these keys raises KeyError out of clog before
        // anything is stored or the sleep runs.
        py::object task_type = ctx[orv::kstr("task_type")];
        py::object trid = ctx[orv::kstr("trid")];
        py::object index = ctx[orv::kstr("index")];
        py::list recs = log_texts(values);
        const char* app = nullptr;
        if (const char* model = record_model(task_type, app)) {
            py::object Record = orv::callm(G("apps"), "get_model", orv::kstr(app), orv::kstr(model));
            try {
                orv::callm_kw(orv::attr(Record, "objects"), "add_records", {},
                              {{"lock_id", trid}, {"task_index", index}, {"recs", recs}});
            } catch (py::error_already_set& e) {
                // Only Exception-family errors are logged here; a BaseException such as
                // KeyboardInterrupt leaves clog at once, skipping the sleep.
                if (!orv::is_exception(e)) throw;
                // While h lives, sys.exc_info() returns this error, so logerr's report_text reads
                // the traceback frames of the failed add_records.
                orv::Handling h(e);
                self.attr("log_error")("clog error ----- :");
                self.attr("logerr")(e.value());
            }
        }
    }
    orv::callm(G("time"), "sleep", pause);
    return py::none();
}

// The texts are the str() of each message joined by single spaces, e.g. ("a", 1) gives "a 1"; if
// any str() fails with an Exception-family error, the msgs tuple itself is returned unjoined.
py::object BM_get_log_str(Args<"self", "*msgs"> a) {
    auto& [self, msgs] = a;
    try {
        py::list texts;
        for (py::handle v : py::tuple(msgs)) texts.append(py::str(v));
        return orv::join(orv::kstr(" "), texts);
    } catch (py::error_already_set& e) {
        if (!orv::is_exception(e)) throw;
        return msgs;
    }
}

// self.logger_django.<level>(self.get_log_str(*msgs))
py::object log_at(py::handle self, py::handle msgs, const char* level) {
    // Both get_log_str and logger_django are read from self at each call, so a subclass or a
    // patched attribute changes how every level formats and where it goes.
    py::object msg_str = orv::call(orv::attr(self, "get_log_str"), msgs);
    orv::callm(orv::attr(self, "logger_django"), level, msg_str);
    return py::none();
}

py::object BM_log_debug(Args<"self", "*msgs"> a) {
    auto& [self, msgs] = a;
    return log_at(self, msgs, "debug");
}
py::object BM_log_info(Args<"self", "*msgs"> a) {
    auto& [self, msgs] = a;
    return log_at(self, msgs, "info");
}
py::object BM_log_error(Args<"self", "*msgs"> a) {
    auto& [self, msgs] = a;
    return log_at(self, msgs, "error");
}
py::object BM_log_warning(Args<"self", "*msgs"> a) {
    auto& [self, msgs] = a;
    return log_at(self, msgs, "warning");
}

// The frames of the exception being handled, as one text (see logerr).
py::str report_text(py::handle e) {
    // The frames come from sys.exc_info(), not from e, so the text describes whatever exception is
    // being handled; with none being handled there is no traceback and the text is empty.
    py::object exc_info = G("sys").attr("exc_info")();
    py::object frames = G("traceback").attr("extract_tb")(exc_info[py::int_(2)]);
    py::list pieces;
    py::str fmt("{}\n{}, in {}\n{}:                {}!");
    for (py::handle frame : frames) {
        auto [file, line, function, source] = orv::unpack<4>(frame);
        // Each frame becomes e, then "file, in function" and "line: source!" on lines of their
        // own; the pieces are joined with no separator, so one piece's last line runs straight
        // into the next piece's e.
        pieces.append(fmt.format(e, file, function, line, source));
    }
    return py::str("").attr("join")(pieces);
}

// getattr(e, "_msg", "exception"), or getattr(e, "msg", "exception") when that read raises
py::object message_of(py::handle e) {
    try {
        // orv::getattr turns only AttributeError into the default; a _msg read that raises
        // anything else of the Exception family sends the lookup to msg instead.
        return orv::getattr(e, "_msg", py::str("exception"));
    } catch (py::error_already_set& err) {
        if (!orv::is_exception(err)) throw;
        orv::Handling h(err);
        return orv::getattr(e, "msg", py::str("exception"));
    }
}

// Logs the banner, each report line, then the message from _msg or msg; any Exception-family
// failure along the way is logged as that error's value, after whatever was already logged.
py::object BM_logerr(Args<"self", "e"> a) {
    auto& [self, e] = a;
    try {
        py::str report = report_text(e);
        py::object log_error = self.attr("log_error");
        log_error(kBanner);
        // Each line goes to log_error with a second message, which get_log_str joins as "<line>
        // error".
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

// Builds the same content as logerr but returns it as one text: the banner, each report line
// followed by its own "error" line, then the message. On an Exception-family failure the lines
// gathered so far are kept and the failing error's str() is appended.
py::object BM_geterr(Args<"self", "e"> a) {
    auto& [self, e] = a;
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

constexpr const char* BM_get_var_doc = R"(
        @des: 获取变量
        )";
// Locally always None without touching the database. On the server any failure of the lookup, such
// as a missing row, gives None, but a failure to resolve the VarConfig model itself propagates.
py::object BM_get_var(Args<"self", "name"> a) {
    auto& [self, name] = a;
    if (is_local(self)) return py::none();
    py::object VarConfig = G("apps").attr("get_model")("gconfig", "VarConfig");
    try {
        return VarConfig.attr("objects").attr("get")(py::arg("name") = name).attr("contents");
    } ORV_BARE_EXCEPT {
        return py::none();
    }
}

constexpr const char* BM_get_record_now_doc = R"(
        @des: 获取执行任务记录的创建时间，方便dag里面取根据现在时间去执行part_date
        用法: start = arrow.now(tz="Asia/Shanghai")
        返回带时区的datetime
        )";
// Returns a timezone-aware datetime. Locally, or when ctx has no trid, it is the current time in
// tz; otherwise it is the task record's extras["root_create_time"], or its create_time when that
// key is absent, converted to tz.
py::object BM_get_record_now(Args<"self", "ctx", "tz"> a) {
    auto& [self, ctx, tz] = a;
    py::object arrow = G("arrow");
    py::object now;
    if (is_local(self)) {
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
                M.raise_et(py::str("get_record_now: unknown task_type {!r}").format(task_type));
            py::object Record = G("apps").attr("get_model")(app, model);
            // objects.get raises when no record has this id; that error is not caught here.
            py::object obj = Record.attr("objects").attr("get")(py::arg("id") = trid);
            py::object root = obj.attr("extras").attr("get")("root_create_time", py::none());
            now = arrow.attr("get")(root.is_none() ? obj.attr("create_time") : root).attr("to")(tz);
        }
    }
    return now.attr("datetime");
}

constexpr const char* BM_jsonloads_doc = R"(
        @des: 自动jsonload
        )";
// JSON first; text that is not JSON but is a Python literal, e.g. "{'a': 1}" with single quotes,
// is read by ast.literal_eval; if both fail, Et with state 2 is raised.
py::object BM_jsonloads(Args<"self", "data"> a) {
    auto& [self, data] = a;
    try {
        return G("json").attr("loads")(data);
    } catch (py::error_already_set& e) {
        if (!orv::is_exception(e)) throw;
        // Each Handling marks its error as handled while the next attempt runs, so an error raised
        // by that attempt gets the earlier one as its context.
        orv::Handling h(e);
        try {
            return G("ast").attr("literal_eval")(data);
        } catch (py::error_already_set& e2) {
            if (!orv::is_exception(e2)) throw;
            orv::Handling h2(e2);
            M.raise_et("参数格式不正确");
        }
    }
}

constexpr const char* BM_jsondumps_doc = R"(
        @des:返回值dumps
        )";
py::object BM_jsondumps(Args<"self", "data"> a) {
    auto& [self, data] = a;
    // Compact separators give e.g. {"a":1,"b":[1,2]} with no spaces; dates, times and Decimals go
    // through DatetimeJSONEncoder.
    return G("json").attr("dumps")(data, py::arg("separators") = py::make_tuple(",", ":"),
                                   py::arg("cls") = G("DatetimeJSONEncoder"));
}

constexpr const char* BM_text_tran_html_doc = R"(
        @des:将文本转换为html,比如help_text
        )";
py::object BM_text_tran_html(Args<"self", "text"> a) {
    auto& [self, text] = a;
    // Newlines become <br/> first, then every space becomes &nbsp, e.g. "a b\nc" gives
    // "a&nbspb<br/>c".
    py::object t = text.attr("replace")("\n", "<br/>");
    return t.attr("replace")(" ", "&nbsp");
}

constexpr const char* BM_tran_doc = R"(
        @des:翻译
        )";
py::object BM_tran(Args<"self", "text"> a) {
    auto& [self, text] = a;
    // The "%s" formatting turns text into a str before it reaches the lazy translation function
    // bound to _.
    return G("_")(orv::mod(orv::kstr("%s"), text));
}

// ---------------------------------------------------------------------------------------------
// CorvexHttpApi

constexpr const char* API_doc = R"(
    @des: 外部api
    )";

py::object API_get_current_env(Args<"self">) { return current_env(); }

// Returns a status dict rather than raising: s 13 with msg "local" locally, or "host_name error"
// when the host_name GConfig row or its "value" entry cannot be read; s 1 with the host in v
// otherwise.
py::object API_get_host_name(Args<"self"> a) {
    auto& [self] = a;
    py::dict r;
    if (is_local(self)) {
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
py::object post_form(py::handle self, const char* path, py::dict form) {
    // Looked up on self, so a subclass can override get_host_name; any result whose s is not 1 is
    // returned to the caller as is and no request is made.
    py::object hresult = self.attr("get_host_name")();
    if (!orv::eq(hresult[py::str("s")], py::int_(1))) return hresult;
    // os.path.join inserts a "/" between host and path when the host lacks a trailing one.
    py::object url = G("os").attr("path").attr("join")(hresult[py::str("v")], path);
    // Form-encoded POST with a 5-second connect and 30-second read timeout; network errors and a
    // reply that is not JSON raise out of this method.
    py::object res = G("requests").attr("post")(url, py::arg("data") = form,
                                                 py::arg("timeout") = py::make_tuple(5, 30));
    return res.attr("json")();
}

// {"user_token": user_token, field: json.dumps(names)}
py::dict names_form(py::handle user_token, const char* field, py::handle names) {
    py::dict form;
    form["user_token"] = user_token;
    // The whole list is sent as one JSON text field, e.g. ["task_a", "task_b"] travels as that
    // text.
    form[field] = G("json").attr("dumps")(names);
    return form;
}

// the same, then "start_time" and "end_time"
py::dict info_form(py::handle user_token, const char* field, py::handle names, py::handle start_time,
                   py::handle end_time) {
    py::dict form = names_form(user_token, field, names);
    form["start_time"] = start_time;
    form["end_time"] = end_time;
    return form;
}

constexpr const char* API_run_by_task_doc = R"(
        @des: http外部接口运行非定时的任务
        用于项目之间的依赖: A项目执行完成后, 再执行B项目的所有任务
        @params: user_token ------ orvane平台的用户token (必填)
        @params: task_names ------ 任务定义的全称列表, 不是任务工程或任务记录的名称 (必填)
        @return: 成功 {"s": 1, "value": [任务名称, ...]}
                 失败 {"s": 非1, "msg": 原因}
        示例: BMOBJ.http_api.run_sptasks_by_taskname(user_token, ["task_a", "task_b"])
        )";
py::object API_run_by_task(Args<"self", "user_token", "task_names"> a) {
    auto& [self, user_token, task_names] = a;
    return post_form(self, "run_sptasks_by_taskname", names_form(user_token, "task_names", task_names));
}

constexpr const char* API_run_by_project_doc = R"(
        @des: http外部接口运行非定时的任务
        用于项目之间的依赖: A项目执行完成后, 再执行B项目的所有任务
        @params: user_token ------ orvane平台的用户token (必填)
        @params: project_names ------ 任务工程的全称列表 (必填)
        @return: 成功 {"s": 1, "value": [任务名称, ...]}
                 失败 {"s": 非1, "msg": 原因}
        示例: BMOBJ.http_api.run_sptasks_by_projectname(user_token, ["project_b"])
        )";
py::object API_run_by_project(Args<"self", "user_token", "project_names"> a) {
    auto& [self, user_token, project_names] = a;
    return post_form(self, "run_sptasks_by_projectname", names_form(user_token, "project_names", project_names));
}

constexpr const char* API_info_by_task_doc = R"(
        @des: http外部接口查询任务的信息，根据任务名称查询
        @params: user_token ------ orvane平台的用户token (必填)
        @params: task_names ------ 任务定义的全称列表 (必填)
        @params: start_time ------ 任务create_time的开始时间, 格式 YYYY-MM-DD HH:mm:ss, 例如 2022-02-15 14:23:44 (选填)
        @params: end_time ------ 任务create_time的结束时间, 格式同上 (选填)
        @return: 成功 {"s": 1, "value": [{"task__name": 任务名称, "task__id": int, "id": int, "state": int, "revoke_state": int}, ...]}
                 失败 {"s": 非1, "msg": 原因}
        示例: BMOBJ.http_api.get_sptasks_info_by_taskname(user_token, ["task_a"], "2022-02-15 14:23:44", "2022-02-15 18:23:44")
        )";
py::object API_info_by_task(Args<"self", "user_token", "task_names", "start_time", "end_time"> a) {
    auto& [self, user_token, task_names, start_time, end_time] = a;
    return post_form(self, "get_sptasks_info_by_taskname",
                     info_form(user_token, "task_names", task_names, start_time, end_time));
}

constexpr const char* API_info_by_project_doc = R"(
        @des: http外部接口查询任务的信息，根据任务工程名称查询
        @params: user_token ------ orvane平台的用户token (必填)
        @params: project_names ------ 任务工程的全称列表 (必填)
        @params: start_time ------ 任务create_time的开始时间, 格式 YYYY-MM-DD HH:mm:ss, 例如 2022-02-15 14:23:44 (选填)
        @params: end_time ------ 任务create_time的结束时间, 格式同上 (选填)
        @return: 成功 {"s": 1, "value": [{"task__name": 任务名称, "task__id": int, "id": int, "state": int, "revoke_state": int}, ...]}
                 失败 {"s": 非1, "msg": 原因}
        示例: BMOBJ.http_api.get_sptasks_info_by_projectname(user_token, ["project_a"], "2022-02-15 14:23:44", "2022-02-15 18:23:44")
        )";
py::object API_info_by_project(Args<"self", "user_token", "project_names", "start_time", "end_time"> a) {
    auto& [self, user_token, project_names, start_time, end_time] = a;
    return post_form(self, "get_sptasks_info_by_projectname",
                     info_form(user_token, "project_names", project_names, start_time, end_time));
}

}  // namespace

// Imports come first because class creation and every body look names up in the module globals;
// the bases below are read with M.g.
PYBIND11_MODULE(defines, m) {
    M.init(m);
    M.import_from("django.apps", "apps");
    M.import_from("orvane.common.extendEncoder", "DatetimeJSONEncoder");
    // When ugettext_lazy cannot be imported, gettext_lazy is bound to _ instead; any other error
    // propagates.
    try {
        M.import_from("django.utils.translation", "ugettext_lazy", "_");
    } catch (py::error_already_set& e) {
        if (!e.matches(M.g("ImportError"))) throw;
        M.import_from("django.utils.translation", "gettext_lazy", "_");
    }
    M.import_from("django.db", "models");
    M.import_from("django.contrib", "admin");
    M.import_from("django.conf", "settings");
    for (const char* name : {"ast", "hashlib", "json", "logging", "sys", "shutil", "time", "traceback",
                             "requests", "os", "uuid", "arrow"})
        M.import(name);

    // Extra positional and keyword arguments beyond state and v are collected into args and kwas.
    orv::Class(M, "Et", py::make_tuple(M.g("Exception")), Et_doc)
        .def<Et_init>("__init__", {Param("state", 95635L), Param("v", "default error")}, Et_init_doc,
                      orv::VARARGS | orv::VARKW, "args", "kwas")
        .property<Et_msg>("msg")
        .def<Et_getmsg>("getmsg", {}, nullptr);

    // Derives from Et with no body of its own, so it takes Et's constructor, msg and getmsg.
    orv::Class(M, "CeleryRetryError", py::make_tuple(M.g("Et")), nullptr);

    py::dict default_ctx;  // shared by every call that leaves ctx out
    orv::Class(M, "BaseMethod", py::make_tuple(M.g("object")), BM_doc)
        .def<BM_init>("__init__", {}, BM_init_doc)
        .def<BM_get_current_env>("get_current_env", {}, nullptr)
        .def<BM_remove_file>("remove_file", {"file_path"}, BM_remove_file_doc)
        .def<BM_remove_folder>("remove_folder", {"folder_path"}, BM_remove_folder_doc)
        .def<BM_get_file_path>("get_file_path", {"path"}, BM_get_file_path_doc)
        .def<BM_gen_local_unique_file>("gen_local_unique_file",
                                       {Param("pre_path", ""), Param("pre_name", ""), Param("ext", "csv")},
                                       BM_gen_local_unique_file_doc)
        .def<BM_gen_local_unique_path>("gen_local_unique_path",
                                       {Param("pre_path", ""), Param("pre_name", ""), Param("is_create", false)},
                                       BM_gen_local_unique_path_doc)
        .def<BM_clog>("clog", {"ctx"}, BM_clog_doc, orv::VARARGS, "log_values")
        .def<BM_logerr>("logerr", {"e"}, nullptr)
        .def<BM_geterr>("geterr", {"e"}, nullptr)
        .def<BM_get_log_str>("get_log_str", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_log_debug>("log_debug", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_log_info>("log_info", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_log_error>("log_error", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_log_warning>("log_warning", {}, nullptr, orv::VARARGS, "msgs")
        .def<BM_get_var>("get_var", {"name"}, BM_get_var_doc)
        .def<BM_get_record_now>("get_record_now", {Param("ctx", default_ctx), Param("tz", "UTC")},
                                BM_get_record_now_doc)
        .def<BM_jsonloads>("jsonloads", {"data"}, BM_jsonloads_doc)
        .def<BM_jsondumps>("jsondumps", {"data", Param("mode", 1L), Param("sort_keys", false)}, BM_jsondumps_doc)
        .def<BM_text_tran_html>("text_tran_html", {"text"}, BM_text_tran_html_doc)
        .def<BM_tran>("tran", {"text"}, BM_tran_doc);

    orv::Class(M, "CorvexHttpApi", py::make_tuple(M.g("object")), API_doc)
        .def<API_get_current_env>("get_current_env", {}, nullptr)
        .def<API_get_host_name>("get_host_name", {}, nullptr)
        .def<API_run_by_task>("run_sptasks_by_taskname", {"user_token", "task_names"}, API_run_by_task_doc)
        .def<API_run_by_project>("run_sptasks_by_projectname", {"user_token", "project_names"},
                                 API_run_by_project_doc)
        .def<API_info_by_task>("get_sptasks_info_by_taskname",
                               {"user_token", "task_names", "start_time", "end_time"}, API_info_by_task_doc)
        .def<API_info_by_project>("get_sptasks_info_by_projectname",
                                  {"user_token", "project_names", "start_time", "end_time"},
                                  API_info_by_project_doc);

    // Created last, since BaseMethod.__init__ looks up CorvexHttpApi, which must already be bound.
    M.set("BMOBJ", M.g("BaseMethod")());
}
