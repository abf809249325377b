// The start-up both modules of this package share. Each name is bound as a global of the module
// being imported (M), so each module's names are its own and are patched apart.
#pragma once

#include "orv/module.hpp"

namespace {

struct K8sImports {
    void (*after_storage)() = nullptr;  // the module's own imports, right after AliyunOss
    bool time = false;                  // `import time`, after arrow
};

// In source order:
//     import json
//     from orvane.common.defines import BMOBJ, Et
//     from orvane.oss.cloudkeg import AliyunOss
//     [after_storage()]
//     from kubernetes import client, config
//     import uuid, arrow, [time,] os, base64, subprocess
void import_k8s_globals(K8sImports own) {
    M.import("json");
    M.import_from("orvane.common.defines", "BMOBJ");
    M.import_from("orvane.common.defines", "Et");
    M.import_from("orvane.oss.cloudkeg", "AliyunOss");
    if (own.after_storage) own.after_storage();
    M.import_from("kubernetes", "client");
    M.import_from("kubernetes", "config");
    M.import("uuid");
    M.import("arrow");
    if (own.time) M.import("time");
    for (const char* name : {"os", "base64", "subprocess"}) M.import(name);
}

}  // namespace
