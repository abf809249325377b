// orvane.pyspark_k8s.podwarden: pods of one cluster, namespace "default", through CoreV1Api.
#include "orv/orv.hpp"

using orv::Call;
using orv::Param;

namespace {

orv::Module M;

py::object G(const char* name) { return M.g(name); }

constexpr const char* kNamespace = "default";

py::object PW_init(Call& c) {
    py::object self = c.self();
    py::setattr(self, "ctx", c[1]);
    py::setattr(self, "k8s_conn_config", c[2]);
    self.attr("get_k8s_client")();
    return py::none();
}

py::object PW_get_k8s_client(Call& c) {
    py::object self = c.self();
    G("config").attr("load_kube_config")(self.attr("k8s_conn_config"));
    py::setattr(self, "k8s_client", G("client").attr("CoreV1Api")());
    return py::none();
}

py::object PW_get_all_pods(Call& c) {
    py::object ret = c.self().attr("k8s_client").attr("list_pod_for_all_namespaces")(py::arg("watch") = false);
    py::list pods;
    py::str ns(kNamespace);
    for (py::handle pod : ret.attr("items")) {
        py::object meta = pod.attr("metadata");
        if (!orv::eq(meta.attr("namespace"), ns)) continue;
        py::dict info;
        info["name"] = meta.attr("name");
        info["status"] = pod.attr("status").attr("phase");
        info["create_time"] = meta.attr("creation_timestamp");
        pods.append(info);
    }
    return pods;
}

py::object PW_get_pod_info(Call& c) {
    return c.self().attr("k8s_client").attr("read_namespaced_pod")(py::arg("name") = c[1],
                                                                   py::arg("namespace") = kNamespace);
}

// Clients that check argument types (37.x) take pretty only as text and refuse True before any
// request is sent: true when that is the only objection to the call.
bool refuses_only_pretty(const py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) || !py::hasattr(e.value(), "errors")) return false;
    py::list errors;
    try {
        errors = py::list(e.value().attr("errors")());
    } catch (py::error_already_set&) {
        return false;
    }
    py::tuple loc = py::make_tuple("pretty");
    for (py::handle err : errors)
        if (!py::isinstance<py::dict>(err) || !orv::eq(err.attr("get")("loc"), loc)) return false;
    return errors.size() > 0;
}

py::object PW_get_pod_log(Call& c) {
    py::object read = c.self().attr("k8s_client").attr("read_namespaced_pod_log");
    try {
        return read(c[1], kNamespace, py::arg("pretty") = true, py::arg("tail_lines") = c[2]);
    } catch (py::error_already_set& e) {
        if (!refuses_only_pretty(e)) throw;
    }
    return read(c[1], kNamespace, py::arg("pretty") = "true", py::arg("tail_lines") = c[2]);
}

py::object PW_delete_pod(Call& c) {
    return c.self().attr("k8s_client").attr("delete_namespaced_pod")(c[1], kNamespace);
}

}  // namespace

PYBIND11_MODULE(podwarden, m) {
    M.init(m);
    M.import("json");
    M.import_from("orvane.common.defines", "BMOBJ");
    M.import_from("orvane.common.defines", "Et");
    M.import_from("orvane.oss.cloudkeg", "AliyunOss");
    M.import_from("kubernetes", "client");
    M.import_from("kubernetes", "config");
    for (const char* name : {"uuid", "arrow", "os", "base64", "subprocess"}) M.import(name);

    orv::Class(M, "Podwarden", py::make_tuple(M.g("object")), "\n    ")
        .def<PW_init>("__init__", {"ctx", Param("k8s_conn_config", "~/.kube/config")}, "\n        ")
        .def<PW_get_k8s_client>("get_k8s_client", {},
                                "\n        @des: 获取k8s操作客户端\n"
                                "        示例: https://github.com/kubernetes-client/python/tree/master/examples\n"
                                "        接口文档: https://github.com/kubernetes-client/python/blob/master/kubernetes/README.md\n"
                                "        ")
        .def<PW_get_all_pods>("get_all_pods", {},
                              "\n        @des: 获取所有的k8s的pod, 默认命名空间的\n        ")
        .def<PW_get_pod_info>("get_pod_info", {"pod_name"},
                              "\n        @des: 获取pod的基础信息，状态等信息\n        ")
        .def<PW_get_pod_log>("get_pod_log", {"pod_name", Param("lines_count", 1000L)},
                             "\n        @des: 获取pod的日志--测试成功\n        ")
        .def<PW_delete_pod>("delete_pod", {"pod_name"},
                            "\n        @des: 删除pod\n        delete是删除---\n        delete_namespaced_pod\n        ");
}
