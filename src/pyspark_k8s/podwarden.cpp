// orvane.pyspark_k8s.podwarden: pods of one cluster, namespace "default", through CoreV1Api.
#include "orv/module.hpp"
#include "orv/pyvalue.hpp"
#include "pyspark_k8s/k8s_globals.hpp"

namespace {

// Every namespaced call below uses this namespace, and get_all_pods keeps only the pods whose
// metadata names it.
constexpr const char* kNamespace = "default";

constexpr const char* podwarden_doc = R"(
Pods of one Kubernetes cluster (namespace "default") for the PySpark jobs submitted to a serverless
cluster; written for the kubernetes client 12.0.1 and later.

Every request a Podwarden's client sends without a timeout of its own waits at most K8S_TIMEOUT
seconds, a pair (connect, read) or one number for both, default (30, 120); it is read at each
request. The environment variable ORVANE_K8S_TIMEOUT ("30,120" or "60") sets it at import. The
client's HTTP layer retries a GET or DELETE that timed out up to 3 times before the error reaches
the caller, so one call waits at most four times the bound.
)";

// default of K8S_TIMEOUT and the variable that replaces it at import
constexpr double kConnectTimeout = 30;
constexpr double kReadTimeout = 120;
constexpr const char* kTimeoutEnv = "ORVANE_K8S_TIMEOUT";

// K8S_TIMEOUT as a urllib3 Timeout; None (or 0) leaves requests unbounded
py::object k8s_timeout() {
    // The value is looked up again on every request, so assigning a new K8S_TIMEOUT on the module
    // changes the bound of the next request, not only of clients made later.
    py::object bound = G("K8S_TIMEOUT");
    // None means no bound at all; the caller's request then goes out with timeout=None.
    if (bound.is_none()) return py::none();
    py::object Timeout = py::module_::import("urllib3").attr("Timeout");
    // A pair is split into connect and read parts, so (30, 120) gives Timeout(connect=30,
    // read=120); unpack<2> takes exactly two items.
    if (py::isinstance<py::tuple>(bound) || py::isinstance<py::list>(bound)) {
        auto [connect, read] = orv::unpack<2>(bound);
        return Timeout(py::arg("connect") = connect, py::arg("read") = read);
    }
    // A single number that is falsy, such as 0 or 0.0, also leaves requests unbounded rather than
    // making them time out at once.
    if (!orv::truthy(bound)) return py::none();
    // A single number bounds both phases, so 60 gives Timeout(connect=60, read=60).
    return Timeout(py::arg("connect") = bound, py::arg("read") = bound);
}

// The request function of the client's connection pool, bounded: a call without a timeout (or
// with None, as the client passes when its caller gave none) gets K8S_TIMEOUT.
py::object BR_init(Args<"self", "request"> a) {
    auto& [self, request] = a;
    // The wrapped function is kept on the instance so that __call__ can forward to it.
    py::setattr(self, "request", request);
    return py::none();
}

py::object BR_call(Args<"self", "*args", "**kwargs"> a) {
    auto& [self, args, kwargs] = a;
    py::dict kw = kwargs;
    // Only a missing or None timeout is replaced; an explicit timeout from the caller, including a
    // Timeout object, passes through unchanged.
    if (!kw.contains("timeout") || py::object(kw["timeout"]).is_none()) kw["timeout"] = k8s_timeout();
    // Positional arguments pass through as they came; only the keyword dict may have gained a
    // timeout.
    return orv::call(self.attr("request"), args, kw);
}

// Puts the bound between the API object's client and its connection pool (once per pool).
void bound_requests(py::handle api) {
    // Each link of api.api_client.rest_client.pool_manager may be absent, and then the API object
    // is left as it is.
    py::object api_client = orv::attr_or_null(api, "api_client");
    py::object rest = api_client ? orv::attr_or_null(api_client, "rest_client") : py::object();
    py::object pool = rest ? orv::attr_or_null(rest, "pool_manager") : py::object();
    if (!pool) return;
    py::object request = orv::attr_or_null(pool, "request");
    py::object bounded = G("_BoundedRequest");
    // Skips pools whose request is already a _BoundedRequest, so a second CoreV1Api over the same
    // pool is not wrapped twice.
    if (!request || py::isinstance(request, bounded)) return;
    // The pool's request attribute is replaced in place, so every API object sharing this pool
    // gets the bound.
    py::setattr(pool, "request", bounded(request));
}

constexpr const char* PW_doc = R"(
    )";

constexpr const char* PW_init_doc = R"(
        )";
py::object PW_init(Args<"self", "ctx", "k8s_conn_config"> a) {
    auto& [self, ctx, k8s_conn_config] = a;
    // Both attributes must be set before get_k8s_client runs, because it reads k8s_conn_config
    // from self.
    py::setattr(self, "ctx", ctx);
    py::setattr(self, "k8s_conn_config", k8s_conn_config);
    // The client is built at construction, so a bad config file fails the constructor.
    self.attr("get_k8s_client")();
    return py::none();
}

constexpr const char* PW_get_k8s_client_doc = R"(
        @des: 获取k8s操作客户端
        示例: https://github.com/kubernetes-client/python/tree/master/examples
        接口文档: https://github.com/kubernetes-client/python/blob/master/kubernetes/README.md
        )";
py::object PW_get_k8s_client(Args<"self"> a) {
    auto& [self] = a;
    // The kubeconfig file (default "~/.kube/config") is loaded into the client's default
    // configuration, which the CoreV1Api made next picks up.
    G("config").attr("load_kube_config")(self.attr("k8s_conn_config"));
    py::object api = G("client").attr("CoreV1Api")();
    // The bound is installed right away, before any request of this client.
    bound_requests(api);
    py::setattr(self, "k8s_client", api);
    return py::none();
}

constexpr const char* PW_get_all_pods_doc = R"(
        @des: 获取所有的k8s的pod, 默认命名空间的
        )";
py::object PW_get_all_pods(Args<"self"> a) {
    auto& [self] = a;
    // Pods of every namespace are listed in one request and filtered here; watch=False asks for a
    // single list answer.
    py::object ret = self.attr("k8s_client").attr("list_pod_for_all_namespaces")(py::arg("watch") = false);
    py::list pods;
    py::str ns(kNamespace);
    for (py::handle pod : ret.attr("items")) {
        py::object meta = pod.attr("metadata");
        // Pods outside the default namespace are dropped, so a cluster with none there gives an
        // empty list.
        if (!orv::eq(meta.attr("namespace"), ns)) continue;
        py::dict info;
        info["name"] = meta.attr("name");
        // status is the pod phase string; create_time is the client's creation_timestamp value as
        // returned.
        info["status"] = pod.attr("status").attr("phase");
        info["create_time"] = meta.attr("creation_timestamp");
        pods.append(info);
    }
    return pods;
}

constexpr const char* PW_get_pod_info_doc = R"(
        @des: 获取pod的基础信息，状态等信息
        )";
py::object PW_get_pod_info(Args<"self", "pod_name"> a) {
    auto& [self, pod_name] = a;
    // Returns the client's pod object itself, not a dict like get_all_pods.
    return self.attr("k8s_client").attr("read_namespaced_pod")(py::arg("name") = pod_name,
                                                                   py::arg("namespace") = kNamespace);
}

// Clients that check argument types (37.x) take pretty only as text and refuse True before any
// request is sent: true when that is the only objection to the call.
bool refuses_only_pretty(const py::error_already_set& e) {
    // Only a ValueError whose value has an errors attribute is considered; any other error means
    // the call must fail as it is.
    if (!e.matches(orv::builtin("ValueError")) || !py::hasattr(e.value(), "errors")) return false;
    py::list errors;
    try {
        // errors() is called to get the list; if that call raises a Python exception, the error is
        // treated as a real refusal.
        errors = py::list(e.value().attr("errors")());
    } catch (py::error_already_set&) {
        return false;
    }
    py::tuple loc = py::make_tuple("pretty");
    for (py::handle err : errors)
        if (!py::isinstance<py::dict>(err) || !orv::eq(err.attr("get")("loc"), loc)) return false;
    // An empty errors list is not taken as a pretty-only refusal.
    return errors.size() > 0;
}

constexpr const char* PW_get_pod_log_doc = R"(
        @des: 获取pod的日志--测试成功
        )";
py::object PW_get_pod_log(Args<"self", "pod_name", "lines_count"> a) {
    auto& [self, pod_name, lines_count] = a;
    py::object read = self.attr("k8s_client").attr("read_namespaced_pod_log");
    try {
        // The first try passes pretty as a boolean; tail_lines limits the answer to the last
        // lines_count lines, 1000 by default.
        return read(pod_name, kNamespace, py::arg("pretty") = true, py::arg("tail_lines") = lines_count);
    } catch (py::error_already_set& e) {
        // Anything other than a pretty-only refusal, including API errors from the server,
        // propagates from here.
        if (!refuses_only_pretty(e)) throw;
    }
    // The second and last try sends pretty as the text "true"; its errors reach the caller
    // unchanged.
    return read(pod_name, kNamespace, py::arg("pretty") = "true", py::arg("tail_lines") = lines_count);
}

constexpr const char* PW_delete_pod_doc = R"(
        @des: 删除pod
        delete是删除---
        delete_namespaced_pod
        )";
py::object PW_delete_pod(Args<"self", "pod_name"> a) {
    auto& [self, pod_name] = a;
    // Deletes with the client's default delete options and returns the client's answer.
    return self.attr("k8s_client").attr("delete_namespaced_pod")(pod_name, kNamespace);
}

}  // namespace

PYBIND11_MODULE(podwarden, m) {
    M.init(m);
    m.doc() = podwarden_doc;
    import_k8s_globals({});

    // The default bound is (30.0, 120.0), replaced below when the environment variable is set.
    py::object bound = py::make_tuple(kConnectTimeout, kReadTimeout);
    py::object env = M.g("os").attr("environ").attr("get")(kTimeoutEnv);
    if (!env.is_none()) {
        // "60" gives one part, 60.0 for both phases; "30,120" gives (30.0, 120.0); parts after the
        // second are ignored, and a part that is not a number fails the import.
        py::list parts = env.attr("split")(",");
        bound = parts.size() == 1 ? py::object(py::float_(parts[0]))
                                  : py::object(py::make_tuple(py::float_(parts[0]), py::float_(parts[1])));
    }
    // K8S_TIMEOUT is stored before the classes are made, so k8s_timeout finds it on the first
    // request.
    M.set("K8S_TIMEOUT", bound);
    // _BoundedRequest must exist on the module, because bound_requests looks it up there by name.
    orv::Class(M, "_BoundedRequest", py::make_tuple(M.g("object")), nullptr)
        .def<BR_init>("__init__", {"request"}, nullptr)
        .def<BR_call>("__call__", {}, nullptr, orv::VARARGS | orv::VARKW, "args", "kwargs");

    orv::Class(M, "Podwarden", py::make_tuple(M.g("object")), PW_doc)
        .def<PW_init>("__init__", {"ctx", Param("k8s_conn_config", "~/.kube/config")}, PW_init_doc)
        .def<PW_get_k8s_client>("get_k8s_client", {}, PW_get_k8s_client_doc)
        .def<PW_get_all_pods>("get_all_pods", {}, PW_get_all_pods_doc)
        .def<PW_get_pod_info>("get_pod_info", {"pod_name"}, PW_get_pod_info_doc)
        .def<PW_get_pod_log>("get_pod_log", {"pod_name", Param("lines_count", 1000L)}, PW_get_pod_log_doc)
        .def<PW_delete_pod>("delete_pod", {"pod_name"}, PW_delete_pod_doc);
}
