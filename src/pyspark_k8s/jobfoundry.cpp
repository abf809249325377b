// orvane.pyspark_k8s.jobfoundry: one PySpark job run on a tenant's Kubernetes cluster.
#include "orv/module.hpp"
#include "orv/pyvalue.hpp"
#include "pyspark_k8s/k8s_globals.hpp"

#include <signal.h>
#include <unistd.h>

#include <string>

namespace {

// ---------------------------------------------------------------------------------------------
// Deployment settings. Bound as module globals at import (and read from there at call time);
// each can be replaced for development by the environment variable next to it.

struct Setting {
    const char* global;
    const char* env;
    const char* value;
};

constexpr const char* kApiPort = "6443";
constexpr const char* kKvApiHost = "ask-kv.apiserver.corvexapp.internal";
constexpr const char* kMrApiHost = "ask-mr.apiserver.corvexapp.internal";

const Setting kSettings[] = {
    // developer-local Spark 3.1.1 (Hadoop 2.7 build) installation
    {"DEV_SPARK_PATH", "ORVANE_DEV_SPARK_PATH", "/usr/local/spark-3.1.1-bin-hadoop2.7"},
    // developer-local copy of the host project's scripts/tools folder
    {"DEV_CONF_DIR", "ORVANE_DEV_CONF_DIR", "/mydata/dev/corvexapp/scripts/tools"},
    // PySpark image of the driver and executors (default spark_config["image_url"])
    {"DEFAULT_IMAGE_URL", "ORVANE_SPARK_IMAGE",
     "registry-vpc.cn-shanghai.aliyuncs.com/corvexapp/pyspark:1.0"},
};
// API servers: https://<host>:6443; the variables replace the whole address
constexpr const char* kKvAddressEnv = "ORVANE_K8S_KV_ADDRESS";
constexpr const char* kMrAddressEnv = "ORVANE_K8S_MR_ADDRESS";

// Production values.
constexpr const char* kSparkPath = "/mydata/spark-3.1.1-bin-hadoop2.7";
constexpr const char* kConfDir = "/opt/corvexapp/corvexapp/scripts/tools/";
constexpr long kLogTimeout = 86400;
constexpr long kOutputCut = 10240;
constexpr long kDriverLogLines = 1000;

// ---------------------------------------------------------------------------------------------
// Small helpers

py::object read_json_file(py::object path) {
    // The lambda gets the opened file and parses all of its text with json.loads; a missing file
    // or bad JSON raises out to JF_init.
    return orv::with_(G("open")(path, "r"),
                 [](py::object f) { return G("json").attr("loads")(f.attr("read")()); });
}

// text[:n]
py::object head(py::handle text, long n) { return text[py::slice(py::none(), py::int_(n), py::none())]; }

// ---------------------------------------------------------------------------------------------
// Shell text of interpolated values

bool shell_safe(const std::string& s) {
    // This loop walks the UTF-8 bytes, so any non-ASCII character has a byte of 0x80 or more,
    // fails the test and forces quoting.
    for (unsigned char ch : s) {
        // These are characters with no special meaning in a bare shell word. For example, '1G' and
        // 'spark-pvc' pass, while 'a b' and '$x' do not.
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  std::string("_@%+=:,./~-").find(static_cast<char>(ch)) != std::string::npos;
        if (!ok) return false;
    }
    // An empty string loops zero times and counts as safe, so it is written as nothing rather than
    // as ''.
    return true;
}

bool shell_safe(py::handle text) {
    std::optional<std::string> s = orv::utf8(text);
    return s && shell_safe(*s);  // not encodable: quote it
}

// f"{value}" as one shell word piece: unchanged when plain, shlex.quote()d otherwise
py::object shell_value(py::handle value) {
    // str.format('{}') gives the same text as f'{value}', so 2 or None become '2' or 'None' before
    // the check.
    py::str text = py::str("{}").format(value);
    if (shell_safe(text)) return text;
    // shlex.quote wraps the text in single quotes, so a b becomes 'a b'.
    return G("shlex").attr("quote")(text);
}

// the same for a path whose leading "~" or "~user" must stay open to tilde expansion
py::object shell_path(py::handle value) {
    py::str text = py::str("{}").format(value);
    if (shell_safe(text)) return text;
    // For example, '~/my dir/cfg' partitions into '~', '/' and 'my dir/cfg' and becomes ~/'my
    // dir/cfg'.
    if (orv::truthy(text.attr("startswith")("~"))) {
        // the tilde prefix and its "/" stay bare: quoting either stops the expansion
        py::object parts = text.attr("partition")("/");
        py::str prefix = parts[py::int_(0)];
        // This needs a '/' (parts[1] not empty) and a bare-safe prefix. Text such as '~x y' with
        // no slash falls through to whole-text quoting, which turns off expansion.
        if (orv::truthy(parts[py::int_(1)]) && shell_safe(prefix))
            return orv::cat({prefix, py::str("/"), G("shlex").attr("quote")(parts[py::int_(2)])});
    }
    return G("shlex").attr("quote")(text);
}

// f"{value}" for the inside of a double-quoted shell word
py::object shell_dquoted(py::handle value) {
    // Backslash is replaced first, so the backslashes added in front of ", $ and ` are not doubled
    // again.
    py::object text = py::str("{}").format(value);
    for (const char* ch : {"\\", "\"", "$", "`"})
        text = text.attr("replace")(ch, orv::cat({py::str("\\"), py::str(ch)}));
    return text;
}

// Collects the pieces of the command text.
struct Text {
    // The pieces stay in append order and nothing is joined until str().
    py::list parts;
    Text& operator<<(const char* s) {
        parts.append(py::str(s));
        return *this;
    }
    // Objects are appended as given, so each must already be a str for the join in str() to
    // succeed.
    Text& operator<<(py::handle o) {
        parts.append(o);
        return *this;
    }
    // The join uses no separator, so every line break and continuation backslash must be inside
    // the pieces themselves.
    py::str str() const { return py::str("").attr("join")(parts); }
};

// ---------------------------------------------------------------------------------------------
// Jobfoundry

constexpr const char* JF_doc = R"(
    @des: pyspark任务管理: 上传代码到oss, 生成spark-submit命令, 提交到k8s集群(cluster模式)并监控driver pod
    )";

constexpr const char* JF_init_doc = R"(
        @des: 初始化spark任务
        机器上需要k8s的配置文件(~/.kube下), 以及oss和s3的配置文件(拷贝到生产路径下)
        )";
// Checks the task name, picks the tenant's API address and its spark and kube paths, loads the oss
// and s3 JSON configs and builds the pod client. It sets every attribute that the other three
// methods read.
py::object JF_init(Args<"self", "ctx", "code_path", "is_async", "is_log", "s3_support", "tfrecord_support",
                        "max_run_time", "task_params", "spark_config", "is_debug", "project_name", "s3_params"> a) {
    auto& [self, ctx, code_path, is_async, is_log, s3_support, tfrecord_support, max_run_time, task_params,
           spark_config, is_debug, project_name, s3_params] = a;

    // The default only covers a missing key; an explicit None still reaches the check below.
    py::object name = spark_config.attr("get")("task_name", "default");
    if (name.is_none()) M.raise_et("spark task name must not be none");
    // Whitespace-only names are rejected too, since '  ' strips to ''.
    if (orv::eq(name.attr("strip")(), py::str(""))) M.raise_et("spark task name must not be '' ");
    // A name containing '-' is refused. The name is embedded in driver_pod_name, which uses '-' as
    // its separator.
    if (orv::ne(name.attr("find")("-"), py::int_(-1))) M.raise_et("spark task name not clude - char");

    py::setattr(self, "ctx", ctx);
    py::setattr(self, "is_debug", is_debug);
    py::setattr(self, "project_name", project_name);

    // kv is reused below for the tenant label and the debug kube config. Any project other than
    // 'kv' or 'mr' raises before any paths or configs are set.
    bool kv = orv::eq(project_name, py::str("kv"));
    if (kv) {
        py::setattr(self, "k8s_address", G("K8S_KV_ADDRESS"));
    } else if (orv::eq(project_name, py::str("mr"))) {
        py::setattr(self, "k8s_address", G("K8S_MR_ADDRESS"));
    } else {
        M.raise_et(py::str("spark project name must be 'kv' or 'mr', not {!r}").format(project_name));
    }

    bool debug = orv::truthy(is_debug);
    const char* tenant = kv ? "kv" : "mr";
    if (debug) {
        py::setattr(self, "spark_path", G("DEV_SPARK_PATH"));
        py::setattr(self, "k8s_conn_config", py::str(kv ? "~/.kube/config_split_kv" : "~/.kube/spark_config"));
    } else {
        py::setattr(self, "spark_path", py::str(kSparkPath));
        py::setattr(self, "k8s_conn_config", py::str("~/.kube/config"));
    }

    py::setattr(self, "log_timeout", py::int_(kLogTimeout));
    // This must be set before driver_pod_name, which reads it back from self.
    py::setattr(self, "max_run_time", max_run_time);
    py::setattr(self, "code_path", code_path);
    py::setattr(self, "is_async", is_async);
    py::setattr(self, "is_log", is_log);
    py::setattr(self, "spark_config", spark_config);
    py::setattr(self, "s3_support", s3_support);
    py::setattr(self, "tfrecord_support", tfrecord_support);
    py::setattr(self, "task_params", task_params);

    // The uuid1 hex makes the pod name unique per instance. For example, task 'etl' with
    // max_run_time 7200 gives kvspark-etl-7200-driver-<32 hex digits>.
    py::object hex = G("uuid").attr("uuid1")().attr("hex");
    py::setattr(self, "driver_pod_name",
                py::str("kvspark-{}-{}-driver-{}").format(name, self.attr("max_run_time"), hex));
    py::setattr(self, "oss_root_name", py::str("oss_data"));

    // Builds the path from kind and tenant. For example, kind 'oss' with project 'mr' gives
    // spark_oss_mr.conf, under DEV_CONF_DIR when debugging and under kConfDir otherwise.
    auto conf_file = [&](const char* kind) -> py::object {
        std::string file = std::string("spark_") + kind + "_" + tenant + ".conf";
        if (debug) return G("os").attr("path").attr("join")(G("DEV_CONF_DIR"), file);
        return py::str(kConfDir + file);
    };
    py::setattr(self, "oss_config", read_json_file(conf_file("oss")));
    py::object s3_config = read_json_file(conf_file("s3"));
    // A truthy s3_params replaces the file's config wholesale. The s3 file is still read first, so
    // it must exist even then.
    if (orv::truthy(s3_params)) s3_config = s3_params;
    py::setattr(self, "s3_config", s3_config);

    // The client is built last, after k8s_conn_config is set, because Podwarden receives that
    // path.
    py::setattr(self, "k8s_client", G("Podwarden")(ctx, self.attr("k8s_conn_config")));
    return py::none();
}

constexpr const char* JF_upload_code_doc = "上传执行代码到spark_oss";
// Uploads the code to an OSS folder named by UTC date and a fresh uuid, then records where the
// folder appears under the pod mount. This must run before get_submit_spark_cmd, which reads
// real_code_path.
py::object JF_upload_code(Args<"self"> a) {
    auto& [self] = a;
    py::object now_str = G("arrow").attr("utcnow")().attr("format")("YYYY-MM-DD");
    py::object oss_config = self.attr("oss_config");
    py::object ctx = self.attr("ctx");
    py::object uoss = G("AliyunOss")(oss_config[py::str("bucket")], oss_config[py::str("access_key")],
                                     oss_config[py::str("secret_key")], oss_config[py::str("endpoint")]);
    py::object local_file_path = G("BMOBJ").attr("get_file_path")(self.attr("code_path"));
    // Makes the path absolute, so 'data/x.py' becomes '/data/x.py'.
    if (!orv::truthy(local_file_path.attr("startswith")("/")))
        local_file_path = py::str("/") + local_file_path;
    // The trailing '/' matters because get_submit_spark_cmd appends main.py directly to
    // real_code_path.
    py::object oss_file_path = py::str("code/{}/{}/").format(now_str, G("uuid").attr("uuid1")().attr("hex"));
    uoss.attr("upload_oss")(ctx, local_file_path, oss_file_path, false, false, py::arg("isrm") = true,
                            py::arg("isdel") = false);
    // Inside the pods the upload is seen as /oss_data/code/<date>/<hex>/. /oss_data is the volume
    // mount path the command gives to the driver and executors.
    py::object root = py::str("/") + self.attr("oss_root_name");
    py::setattr(self, "real_code_path", G("os").attr("path").attr("join")(root, oss_file_path));
    return py::none();
}

constexpr const char* JF_get_submit_spark_cmd_doc = R"(
        @des: 生成spark-submit命令
        注意: 命令里不能有未转义的换行, 行尾的反斜杠后面不能有空格
        必须先执行upload_code, 命令指向上传后的代码
        )";
// Builds the text in fixed order: base options and volume mounts always come first, the s3 and
// tfrecord blocks are added only when their flags are set, and the application line comes last.
// The text runs with shell=True, so every interpolated value passes through a shell_* helper.
py::object JF_get_submit_spark_cmd(Args<"self"> a) {
    auto& [self] = a;
    // A missing key gets the given default; for example, no executor_memory gives 1G.
    auto conf = [&](const char* key, const char* def) {
        return shell_value(self.attr("spark_config").attr("get")(key, def));
    };

    Text base;
    // shell_path keeps a leading ~ bare, so ~/.kube/config is expanded by the shell before
    // spark-submit reads KUBECONFIG.
    base << "KUBECONFIG=" << shell_path(self.attr("k8s_conn_config")) << " \\\n"
         << "PYSPARK_PYTHON=/usr/bin/python3 \\\n"
         << "PYSPARK_DRIVER_PYTHON=/usr/bin/python3 \\\n"
         << "./bin/spark-submit \\\n"
         << "--master k8s://" << shell_value(self.attr("k8s_address")) << " \\\n"
         << "--deploy-mode cluster \\\n"
         << "--conf spark.kubernetes.driver.pod.name=" << shell_value(self.attr("driver_pod_name")) << " \\\n"
         << "--conf spark.executor.instances=" << conf("executor_instances", "1") << " \\\n"
         << "--conf spark.kubernetes.executor.deleteOnTermination=true \\\n"
         << "--conf spark.kubernetes.submission.waitAppCompletion="
         << (orv::truthy(self.attr("is_async")) ? "false" : "true") << " \\\n"
         << "--conf spark.hadoop.fs.s3a.connection.ssl.enabled=false \\\n";
    // image_url falls back to the DEFAULT_IMAGE_URL global, which is read at call time.
    base << "--conf spark.kubernetes.container.image="
         << shell_value(self.attr("spark_config").attr("get")("image_url", G("DEFAULT_IMAGE_URL"))) << " \\\n"
         << "--conf spark.kubernetes.authenticate.driver.serviceAccountName=spark \\\n"
         << "--conf spark.kubernetes.driverEnv.PYSPARK_PYTHON=/usr/bin/python3 \\\n"
         << "--conf spark.kubernetes.executorEnv.PYSPARK_PYTHON=/usr/bin/python3 \\\n"
         << "--conf spark.kubernetes.pyspark.pythonVersion=\"3\" \\\n"
         << "--conf spark.driver.cores=" << conf("driver_cores", "1") << " \\\n"
         << "--conf spark.driver.memory=" << conf("driver_memory", "1G") << " \\\n"
         << "--conf spark.executor.cores=" << conf("executor_cores", "1") << " \\\n"
         << "--conf spark.executor.memory=" << conf("executor_memory", "1G") << " \\\n";

    Text volume;
    py::object root = shell_value(self.attr("oss_root_name"));
    // Both roles get the same three mount options; for example, --conf
    // spark.kubernetes.driver.volumes.persistentVolumeClaim.data.mount.path=/oss_data.
    for (const char* role : {"driver", "executor"}) {
        std::string p = std::string("--conf spark.kubernetes.") + role + ".volumes.persistentVolumeClaim.data.";
        volume << (p + "mount.path=/").c_str() << root << " \\\n"
               << (p + "mount.readOnly=false \\\n").c_str()
               << (p + "options.claimName=spark-pvc \\\n").c_str();
    }

    Text s3;
    py::object s3_config = self.attr("s3_config");
    // The secret key goes inside double quotes through shell_dquoted, so any \, ", $ or ` in it
    // reaches spark as literal text.
    s3 << "--conf spark.hadoop.fs.s3a.endpoint=" << shell_value(s3_config[py::str("endpoint")]) << " \\\n"
       << "--conf spark.hadoop.fs.s3a.connection.ssl.enabled=false \\\n"
       << "--conf spark.hadoop.fs.s3a.access.key=" << shell_value(s3_config[py::str("access_key")]) << " \\\n"
       << "--conf spark.hadoop.fs.s3a.impl=org.apache.hadoop.fs.s3a.S3AFileSystem \\\n"
       << "--conf spark.hadoop.fs.s3a.fast.upload=true \\\n"
       << "--conf spark.hadoop.fs.s3a.path.style.access=true \\\n"
       << "--conf spark.hadoop.fs.s3a.secret.key=\"" << shell_dquoted(s3_config[py::str("secret_key")])
       << "\" \\\n"
       << "--conf spark.hadoop.fs.s3a.multipart.size=104857600 \\\n"
       << "--conf com.amazonaws.services.s3a.enableV4=true \\\n"
       << "\\\n"
       << "--conf spark.hadoop.fs.s3a.aws.credentials.provider="
          "com.amazonaws.auth.profile.ProfileCredentialsProvider \\\n"
       << "--conf \"spark.executor.extraJavaOptions=-Dcom.amazonaws.services.s3.enableV4=true\" \\\n"
       << "--conf \"spark.driver.extraJavaOptions=-Dcom.amazonaws.services.s3.enableV4=true\" \\\n"
       << "--conf spark.hadoop.mapreduce.fileoutputcommitter.algorithm.version=2 \\\n"
       << "    ";

    // The jar path lies under the same oss_root_name mount, so the jar must exist on the spark-pvc
    // volume.
    Text tfrecord;
    tfrecord << "--conf spark.jars=local:///" << shell_value(self.attr("oss_root_name"))
             << "/python_dependencies/sparkjars/spark-tensorflow-connector_2.11-1.15.0.jar \\\n";

    // task_params is turned into JSON, then UTF-8 bytes, then base64, so any params reach main.py
    // as one shell word. For example, {} becomes e30=.
    py::object params = G("json").attr("dumps")(self.attr("task_params")).attr("encode")("utf8");
    py::object param_b64_content = G("base64").attr("b64encode")(params).attr("decode")();

    Text app;
    app << "local://" << shell_value(self.attr("real_code_path")) << "main.py "
        << shell_value(param_b64_content) << "\n";

    // Every block before app ends in a backslash continuation, so the app line must come last and
    // end the command.
    Text cmd;
    cmd << base.str() << volume.str();
    if (orv::truthy(self.attr("s3_support"))) cmd << s3.str();
    if (orv::truthy(self.attr("tfrecord_support"))) cmd << tfrecord.str();
    cmd << app.str();
    return cmd.str();
}

// SIGKILL to the process group led by p (started in its own session). Never our own group; a
// group that is already gone is fine.
void kill_group(py::handle p) {
    // If there is no pid, or the pid is 0, 1 or our own group id, no signal is sent.
    std::optional<long> pid = orv::as_long(orv::getattr(p, "pid", py::none()));
    if (!pid || *pid <= 1 || *pid == static_cast<long>(getpgrp())) return;
    // This works because start_new_session makes the child's pid its process group id. A killpg
    // failure, such as a group that is already gone, is ignored.
    killpg(static_cast<pid_t>(*pid), SIGKILL);
}

constexpr const char* JF_submit_spark_task_doc = R"(
        @des: 提交spark任务, 根据driver pod的状态判断任务是否成功
        返回 True / False
        )";
// Runs the command from spark_path through the shell and waits up to log_timeout. It then logs the
// output and judges the job by the driver pod's phase.
py::object JF_submit_spark_task(Args<"self"> a) {
    auto& [self] = a;
    py::object ctx = self.attr("ctx");
    // The call goes through self, so a subclass override of get_submit_spark_cmd is used.
    py::object submit_cmd = self.attr("get_submit_spark_cmd")();
    py::object subprocess = G("subprocess");
    py::object popen = subprocess.attr("Popen");

    // start_new_session puts the shell, spark-submit and their children in one new process group
    // that kill_group can signal as a whole.
    auto start = [&](py::handle out, py::handle err, py::handle in) {
        return popen(submit_cmd, py::arg("cwd") = self.attr("spark_path"), py::arg("universal_newlines") = true,
                     py::arg("stdout") = out, py::arg("stderr") = err, py::arg("stdin") = in,
                     py::arg("shell") = true, py::arg("start_new_session") = true);
    };
    py::object p;
    // With is_log, the pipes let communicate() collect the output. Otherwise all three streams go
    // to os.devnull, and out and errout come back as None.
    if (orv::truthy(self.attr("is_log"))) {
        py::object pipe = subprocess.attr("PIPE");
        p = start(pipe, pipe, pipe);
    } else {
        p = orv::with_(G("open")(G("os").attr("devnull"), "wb"),
                  [&](py::object devnull) { return start(devnull, devnull, devnull); });
    }

    std::array<py::object, 2> output;
    try {
        // universal_newlines makes the (stdout, stderr) pair text. communicate raises
        // TimeoutExpired after log_timeout seconds.
        output = orv::unpack<2>(p.attr("communicate")(py::arg("timeout") = self.attr("log_timeout")));
    } catch (py::error_already_set& e) {
        // time-out or interrupt: spark-submit and everything it started go, then the same error
        {
            orv::Handling h(e);
            try {
                // kill() signals only the shell child; kill_group reaches spark-submit and
                // anything it started.
                p.attr("kill")();
            } catch (py::error_already_set&) {
                // If kill itself raises, the group is still signalled and the kill error is
                // re-raised.
                kill_group(p);
                throw;
            }
            kill_group(p);
            // The killed child is reaped before the original error is re-raised.
            p.attr("wait")();
        }
        throw;
    }
    auto& [out, errout] = output;

    py::object clog = G("BMOBJ").attr("clog");
    // Only non-empty output is logged, and each stream is cut to its first kOutputCut characters.
    if (orv::truthy(errout)) clog(ctx, py::str("errout----: ") + head(errout, kOutputCut));
    if (orv::truthy(out)) clog(ctx, py::str("out----: ") + head(out, kOutputCut));

    py::object k8s_client = self.attr("k8s_client");
    // The pod is found by the same name given in --conf spark.kubernetes.driver.pod.name.
    py::object pod_obj = k8s_client.attr("get_pod_info")(self.attr("driver_pod_name"));
    py::object phase = pod_obj.attr("status").attr("phase");

    if (orv::truthy(self.attr("is_async"))) {
        // the driver was accepted: waiting to start, running or already done all count as started
        G("BMOBJ").attr("clog")(ctx, phase);
        // For example, phase 'Pending' returns True, while 'Failed', 'Unknown' or any other phase
        // returns False.
        for (const char* started : {"Pending", "Running", "Succeeded"}) {
            if (orv::eq(phase, py::str(started))) {
                G("BMOBJ").attr("clog")(ctx, "task success runing");
                return py::bool_(true);
            }
        }
        G("BMOBJ").attr("clog")(ctx, "task fail");
        return py::bool_(false);
    }

    // A synchronous run has already waited for the driver, so only Succeeded counts. For any other
    // phase the tail of the driver log is logged.
    if (orv::eq(phase, py::str("Succeeded"))) {
        G("BMOBJ").attr("clog")(ctx, "task success complated");
        return py::bool_(true);
    }
    G("BMOBJ").attr("clog")(ctx, "task fail-------------------error log:");
    py::object error_log = self.attr("k8s_client").attr("get_pod_log")(self.attr("driver_pod_name"), kDriverLogLines);
    G("BMOBJ").attr("clog")(ctx, error_log);
    return py::bool_(false);
}

// from orvane.pyspark_k8s.podwarden import Podwarden, or from a top-level podwarden when that fails
void import_podwarden() {
    // If the packaged import raises, the top-level podwarden is tried instead, and a failure there
    // propagates.
    try {
        M.import_from("orvane.pyspark_k8s.podwarden", "Podwarden");
    } catch (py::error_already_set& e) {
        orv::Handling h(e);
        M.import_from("podwarden", "Podwarden");
    }
}

}  // namespace

PYBIND11_MODULE(jobfoundry, m) {
    M.init(m);
    // Podwarden is imported right after AliyunOss, and time is imported as well.
    import_k8s_globals({.after_storage = import_podwarden, .time = true});
    M.import("shlex");

    py::object environ = M.g("os").attr("environ");
    // Environment variables are read once, at import; the globals they set can still be replaced
    // afterwards.
    for (const Setting& s : kSettings) M.set(s.global, environ.attr("get")(s.env, s.value));
    M.set("K8S_KV_ADDRESS", environ.attr("get")(kKvAddressEnv, std::string("https://") + kKvApiHost + ":" + kApiPort));
    M.set("K8S_MR_ADDRESS", environ.attr("get")(kMrAddressEnv, std::string("https://") + kMrApiHost + ":" + kApiPort));

    // These are the same dict objects on every call, so an instance that mutates its default
    // spark_config also changes it for later instances that pass none.
    py::dict task_params, s3_params, spark_config;  // defaults shared by every instance
    spark_config["task_name"] = "default";
    spark_config["driver_cores"] = "1";
    spark_config["driver_memory"] = "1G";
    spark_config["executor_instances"] = "1";
    spark_config["executor_cores"] = "1";
    spark_config["executor_memory"] = "1G";
    // This captures DEFAULT_IMAGE_URL at import, after the environment has been applied.
    spark_config["image_url"] = M.g("DEFAULT_IMAGE_URL");

    // Keyword defaults include max_run_time 7200 and project_name 'mr'.
    orv::Class(M, "Jobfoundry", py::make_tuple(M.g("object")), JF_doc)
        .def<JF_init>("__init__",
                      {"ctx", "code_path", Param("is_async", false), Param("is_log", false),
                       Param("s3_support", false), Param("tfrecord_support", false), Param("max_run_time", 7200L),
                       Param("task_params", task_params), Param("spark_config", spark_config),
                       Param("is_debug", false), Param("project_name", "mr"), Param("s3_params", s3_params)},
                      JF_init_doc)
        .def<JF_upload_code>("upload_code", {}, JF_upload_code_doc)
        .def<JF_get_submit_spark_cmd>("get_submit_spark_cmd", {}, JF_get_submit_spark_cmd_doc)
        .def<JF_submit_spark_task>("submit_spark_task", {}, JF_submit_spark_task_doc);
}
