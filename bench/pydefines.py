"""orvane.common.defines written as a plain Python module: the baseline of bench_import.py.

Same imports in the same order, same classes and the same logic, so that import time and the
cost per call of the native module can be compared with what Python itself does.
"""
from django.apps import apps
from orvane.common.extendEncoder import DatetimeJSONEncoder

try:
    from django.utils.translation import ugettext_lazy as _
except ImportError:
    from django.utils.translation import gettext_lazy as _
from django.db import models  # noqa: F401
from django.contrib import admin  # noqa: F401
from django.conf import settings
import ast
import hashlib  # noqa: F401
import json
import logging
import sys
import shutil
import time
import traceback
import requests
import os
import uuid
import arrow


class Et(Exception):
    """
    @des: 自定义事物中的错误
    """

    def __init__(self, state=95635, v="default error", *args, **kwas):
        """
        """
        super().__init__(*args, **kwas)
        self._msg = v
        self.state = state

    @property
    def msg(self):
        return json.dumps(self._msg)

    def getmsg(self):
        return self._msg


class CeleryRetryError(Et):
    pass


_RECORDS = (("dtask", "RunRecord"), ("retask", "RETaskRecord"), ("sptask", "DPTaskRecord"))


def _record_model(task_type):
    for app, model in _RECORDS:
        if task_type == app:
            return app, model
    return None, None


class BaseMethod(object):
    """
    @des:一些基础方法
    """

    def __init__(self):
        """
        @des:保持一些全局变量
        """
        self.logger_django = logging.getLogger("django")
        self.logger_dazivo = logging.getLogger("dazivo")
        self.http_api = CorvexHttpApi()

    def get_current_env(self):
        env = "server"
        try:
            settings.DEBUG
        except:  # noqa: E722
            env = "local"
        return env

    def remove_file(self, file_path):
        """
        @des: 删除文件
        """
        try:
            os.remove(file_path)
        except:  # noqa: E722
            pass

    def remove_folder(self, folder_path):
        """
        @des: 删除文件夹
        """
        try:
            shutil.rmtree(folder_path)
        except:  # noqa: E722
            pass

    def get_file_path(self, path):
        """
        @des: 文件的真实路径
        """
        try:
            return os.path.join(settings.BASE_DIR, os.path.join("dags/sptasks/p_code", path))
        except:  # noqa: E722
            paths = os.path.normpath(path).split("/")
            if paths[0] == ".":
                return "/".join(paths[2:])
            return "/".join(paths[1:])

    def _base_dir(self, pre_path):
        base_dir = os.path.join("/mydata/media", "docs", pre_path)
        if not os.path.exists(base_dir):
            os.makedirs(base_dir, exist_ok=True)
        return base_dir

    def gen_local_unique_file(self, pre_path="", pre_name="", ext="csv"):
        """
        @des:生成本地文件唯一路径
        """
        base_dir = self._base_dir(pre_path)
        name = "{}{}_{}".format(pre_name, uuid.uuid1().hex, arrow.now().format("YYYYMMDD_HHmmSS")) + "." + str(ext)
        return os.path.join(base_dir, name)

    def gen_local_unique_path(self, pre_path="", pre_name="", is_create=False):
        """
        @des:生成本地目录唯一路径
        """
        base_dir = self._base_dir(pre_path)
        folder_path = os.path.join(base_dir, "{}{}_{}".format(pre_name, uuid.uuid1().hex,
                                                               arrow.now().format("YYYYMMDD_HHmmSS")))
        if is_create:
            os.makedirs(folder_path)
        return folder_path

    def clog(self, ctx, *log_values):
        """
        @des: 向数据库中记录日志
        """
        try:
            if len("".join([str(v) for v in log_values])) > 52428800:
                log_values = ("log data too long",)
        except:  # noqa: E722
            pass
        if self.get_current_env() == "local":
            texts = []
            for v in log_values:
                try:
                    texts.append(str(v))
                except:  # noqa: E722
                    texts.append("log value must be string")
            print(*texts)
        else:
            task_type, trid, index = ctx["task_type"], ctx["trid"], ctx["index"]
            recs = []
            for v in log_values:
                try:
                    recs.append(str(v))
                except:  # noqa: E722
                    recs.append("log value must be string")
            app, model = _record_model(task_type)
            if model:
                Record = apps.get_model(app, model)
                try:
                    Record.objects.add_records(lock_id=trid, task_index=index, recs=recs)
                except Exception as e:
                    self.log_error("clog error ----- :")
                    self.logerr(e)
        time.sleep(0.5)

    def logerr(self, e):
        try:
            text = ""
            for file, line, func, src in traceback.extract_tb(sys.exc_info()[2]):
                text += f"{e}\n{file}, in {func}\n{line}:                {src}!"
            self.log_error("error" + "*" * 50)
            for piece in text.split("\n"):
                self.log_error(piece, "error")
            try:
                self.log_error(getattr(e, "_msg", "exception"))
            except Exception:
                self.log_error(getattr(e, "msg", "exception"))
        except Exception as err:
            self.log_error(err)

    def geterr(self, e):
        lines = []
        try:
            text = ""
            for file, line, func, src in traceback.extract_tb(sys.exc_info()[2]):
                text += f"{e}\n{file}, in {func}\n{line}:                {src}!"
            lines.append("error" + "*" * 50)
            for piece in text.split("\n"):
                lines.append(piece)
                lines.append("error")
            try:
                lines.append(getattr(e, "_msg", "exception"))
            except Exception:
                lines.append(getattr(e, "msg", "exception"))
        except Exception as err:
            lines.append(str(err))
        return "\n".join(lines)

    def get_log_str(self, *msgs):
        try:
            return " ".join([str(m) for m in msgs])
        except Exception:
            return msgs

    def log_debug(self, *msgs):
        self.logger_django.debug(self.get_log_str(*msgs))

    def log_info(self, *msgs):
        self.logger_django.info(self.get_log_str(*msgs))

    def log_error(self, *msgs):
        self.logger_django.error(self.get_log_str(*msgs))

    def log_warning(self, *msgs):
        self.logger_django.warning(self.get_log_str(*msgs))

    def get_var(self, name):
        """
        @des: 获取变量
        """
        if self.get_current_env() == "local":
            return None
        VarConfig = apps.get_model("gconfig", "VarConfig")
        try:
            return VarConfig.objects.get(name=name).contents
        except:  # noqa: E722
            return None

    def get_record_now(self, ctx={}, tz="UTC"):
        """
        @des: 获取执行任务记录的创建时间
        """
        if self.get_current_env() == "local":
            return arrow.now(tz=tz).datetime
        task_type, trid = ctx.get("task_type", None), ctx.get("trid", None)
        if trid is None:
            return arrow.now(tz=tz).datetime
        app, model = _record_model(task_type)
        if not model:
            raise Et(2, "get_record_now: unknown task_type {!r}".format(task_type))
        obj = apps.get_model(app, model).objects.get(id=trid)
        root = obj.extras.get("root_create_time", None)
        return arrow.get(obj.create_time if root is None else root).to(tz).datetime

    def jsonloads(self, data):
        """
        @des: 自动jsonload
        """
        try:
            return json.loads(data)
        except Exception:
            try:
                return ast.literal_eval(data)
            except Exception:
                raise Et(2, "参数格式不正确")

    def jsondumps(self, data, mode=1, sort_keys=False):
        """
        @des:返回值dumps
        """
        return json.dumps(data, separators=(",", ":"), cls=DatetimeJSONEncoder)

    def text_tran_html(self, text):
        """
        @des:将文本转换为html,比如help_text
        """
        return text.replace("\n", "<br/>").replace(" ", "&nbsp")

    def tran(self, text):
        """
        @des:翻译
        """
        return _("%s" % text)


class CorvexHttpApi(object):
    """
    @des: 外部api
    """

    def get_current_env(self):
        env = "server"
        try:
            settings.DEBUG
        except:  # noqa: E722
            env = "local"
        return env

    def get_host_name(self):
        if self.get_current_env() == "local":
            return {"s": 13, "msg": "local"}
        GConfig = apps.get_model("gconfig", "GConfig")
        try:
            value = GConfig.objects.get(name="host_name").contents["value"]
        except:  # noqa: E722
            return {"s": 13, "msg": "host_name error"}
        return {"s": 1, "v": value}

    def _post(self, path, form):
        hresult = self.get_host_name()
        if hresult["s"] != 1:
            return hresult
        res = requests.post(os.path.join(hresult["v"], path), data=form, timeout=(5, 30))
        return res.json()

    def run_sptasks_by_taskname(self, user_token, task_names):
        """
        @des: http外部接口运行非定时的任务
        """
        return self._post("run_sptasks_by_taskname", {"user_token": user_token, "task_names": json.dumps(task_names)})

    def run_sptasks_by_projectname(self, user_token, project_names):
        """
        @des: http外部接口运行非定时的任务
        """
        return self._post("run_sptasks_by_projectname",
                          {"user_token": user_token, "project_names": json.dumps(project_names)})

    def get_sptasks_info_by_taskname(self, user_token, task_names, start_time, end_time):
        """
        @des: http外部接口查询任务的信息，根据任务名称查询
        """
        return self._post("get_sptasks_info_by_taskname", {"user_token": user_token,
                                                           "task_names": json.dumps(task_names),
                                                           "start_time": start_time, "end_time": end_time})

    def get_sptasks_info_by_projectname(self, user_token, project_names, start_time, end_time):
        """
        @des: http外部接口查询任务的信息，根据任务工程名称查询
        """
        return self._post("get_sptasks_info_by_projectname", {"user_token": user_token,
                                                              "project_names": json.dumps(project_names),
                                                              "start_time": start_time, "end_time": end_time})


BMOBJ = BaseMethod()
