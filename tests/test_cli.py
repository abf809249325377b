import io
import subprocess
import sys

import pytest

import orvane.__main__ as cli
import orvane.common.defines as defines
import orvane.oss.cloudkeg as cloudkeg
from orvane.common.defines import BMOBJ


@pytest.fixture(autouse=True)
def no_pause(monkeypatch):
    monkeypatch.setattr(defines.time, "sleep", lambda s: None)


@pytest.mark.parametrize("args", [[], ["s3"], ["oss"], ["query"], ["spark"], ["pods"]])
def test_help_reads_well(args):
    out = subprocess.run([sys.executable, "-m", "orvane", *args, "--help"], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.startswith("usage: python -m orvane")
    assert "Traceback" not in out.stderr


def test_oss_round_trip_from_the_shell(oss_server, tmp_path, capsys, monkeypatch):
    src = tmp_path / "src"
    (src / "a").mkdir(parents=True)
    (src / "a" / "x.txt").write_text("x")
    (src / "y.txt").write_text("y")
    creds = ["--bucket", oss_server.bucket, "--access-key-id", oss_server.access_key_id,
             "--access-key-secret", oss_server.access_key_secret, "--endpoint", oss_server.url]
    assert cli.main(["oss", "upload", str(src), "up/", "--recursive", "--success", *creds]) == 0
    assert sorted(oss_server.list_keys("up/")) == ["up/_SUCCESS", "up/a/x.txt", "up/y.txt"]
    assert src.exists()  # the shell default keeps the source
    assert cli.main(["oss", "download", str(tmp_path / "back"), "up/", "--recursive", *creds]) == 0
    assert (tmp_path / "back" / "a" / "x.txt").read_text() == "x"
    out = capsys.readouterr().out
    assert "upload file info *  file total count 2" in out  # the package's own lines off a terminal


def test_errors_are_reported_not_raised(tmp_path, capsys):
    assert cli.main(["oss", "download", "/", "p/", "--bucket", "some-bucket", "--access-key-id", "i",
                     "--access-key-secret", "s", "--endpoint", "http://127.0.0.1:9"]) == 1
    assert "cannt del root folder" in capsys.readouterr().err


def test_progress_on_a_terminal(monkeypatch):
    class Tty(io.StringIO):
        def isatty(self):
            return True

    stream = Tty()
    with cli.Progress(BMOBJ, stream=stream):
        BMOBJ.clog({}, "upload file info *  file total count 2  file total size 0M", "")
        BMOBJ.clog({}, "/d/a upload success, sub time 0.1")
        BMOBJ.clog({}, "/d/b upload  fail, repeat 0, error: boom")
    assert "clog" not in vars(BMOBJ)
    text = stream.getvalue()
    assert "\r1/2 files" in text and "/d/b upload  fail, repeat 0, error: boom\n" in text


def test_pods_from_the_shell(k8s_server, capsys):
    k8s_server.add_pod("default", "etl-driver", "Succeeded", log_lines=["a", "b", "c"])
    k8s_server.add_pod("other", "hidden", "Running")
    assert cli.main(["pods", "list", "--kubeconfig", k8s_server.kubeconfig]) == 0
    assert capsys.readouterr().out.startswith("etl-driver\tSucceeded\t")
    assert cli.main(["pods", "log", "etl-driver", "--tail", "2", "--kubeconfig", k8s_server.kubeconfig]) == 0
    assert capsys.readouterr().out == "b\nc\n\n"
    assert cli.main(["pods", "delete", "etl-driver", "--kubeconfig", k8s_server.kubeconfig]) == 0
    assert "etl-driver" not in [n for (_, n) in k8s_server.pods]
