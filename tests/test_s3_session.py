"""Sessions made by Blobwerk: one service-model loader per process, credentials of their own."""

import os
import types
import warnings

import pytest

from orvane.s3 import blobwerk
from orvane.s3.blobwerk import Blobwerk
from tests.plugins.files import make_tree, tree_of
from tests.plugins.s3 import S3_AK, S3_REGION, S3_SK


def loader_of(session):
    return session._session.get_component("data_loader")


def test_sessions_share_one_loader_and_keep_their_own_credentials(s3_bucket):
    a = Blobwerk({}, "ak-a", "sk-a", s3_bucket.name, "eu-west-1")
    b = Blobwerk({}, "ak-b", "sk-b", s3_bucket.name, S3_REGION)
    s1, s2, s3 = a.get_s3_session(), a.get_s3_session(), b.get_s3_session()

    assert s1 is not s2 and s1._session is not s2._session
    assert loader_of(s1) is loader_of(s2) is loader_of(s3)
    assert s1._loader is s2._loader is loader_of(s1)  # the loader that resources read too
    creds = [(s.get_credentials().access_key, s.get_credentials().secret_key, s.region_name) for s in (s1, s2, s3)]
    assert creds == [("ak-a", "sk-a", "eu-west-1"), ("ak-a", "sk-a", "eu-west-1"), ("ak-b", "sk-b", S3_REGION)]

    # the shared loader serves clients and resources of the right service
    assert b.get_s3_client().meta.service_model.service_name == "s3"
    assert b.get_s3_bucket().name == s3_bucket.name


@pytest.mark.parametrize("source", ["environment", "profile"])
def test_credentials_from_environment_or_profile_stay_per_session(s3_bucket, monkeypatch, tmp_path, source):
    w = Blobwerk({}, "", "", s3_bucket.name, S3_REGION)
    seen = []
    for n in (1, 2):
        if source == "environment":
            monkeypatch.setenv("AWS_ACCESS_KEY_ID", f"env-ak-{n}")
            monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", f"env-sk-{n}")
        else:
            monkeypatch.delenv("AWS_ACCESS_KEY_ID", raising=False)
            monkeypatch.delenv("AWS_SECRET_ACCESS_KEY", raising=False)
            creds = tmp_path / f"credentials-{n}"
            creds.write_text(f"[p{n}]\naws_access_key_id = prof-ak-{n}\naws_secret_access_key = prof-sk-{n}\n")
            monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(creds))
            monkeypatch.setenv("AWS_PROFILE", f"p{n}")
        session = w.get_s3_session()
        c = session.get_credentials()
        seen.append((c.access_key, c.secret_key, loader_of(session)))
    prefix = "env" if source == "environment" else "prof"
    assert [s[:2] for s in seen] == [(f"{prefix}-ak-1", f"{prefix}-sk-1"), (f"{prefix}-ak-2", f"{prefix}-sk-2")]
    assert seen[0][2] is seen[1][2]


@pytest.mark.parametrize("stand_in", [types.SimpleNamespace, lambda **kw: types.SimpleNamespace(_session=object())])
def test_patched_session_called_as_before_and_left_alone(monkeypatch, stand_in):
    calls = []

    def Session(*args, **kwargs):
        calls.append((args, kwargs))
        return stand_in()

    monkeypatch.setattr(blobwerk, "boto3", types.SimpleNamespace(Session=Session))
    w = Blobwerk.__new__(Blobwerk)
    w.access_key, w.secret_key, w.region_name = "", "", ""
    got = w.get_s3_session()

    assert calls == [((), {"aws_access_key_id": "", "aws_secret_access_key": "", "region_name": ""})]
    assert set(vars(got)) <= {"_session"}  # nothing attached to an object that is not a boto3 session


def test_fifty_workers_round_trip_byte_identical_without_warnings(s3_bucket, pools, tmp_path, monkeypatch):
    monkeypatch.setattr(blobwerk.BMOBJ, "clog", lambda ctx, *values: None)
    files = {f"d{i % 7}/f{i:04d}.bin": os.urandom(1024 + i) for i in range(300)}
    src = make_tree(tmp_path / "src", files)
    w = Blobwerk({}, S3_AK, S3_SK, s3_bucket.name, S3_REGION)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w.upload_folder(str(src), "many", isdel=False)
        w.download_folder(str(tmp_path / "out"), "many", isdel=False)
    for pool in pools:
        pool.shutdown(wait=True)

    got = tree_of(tmp_path / "out")
    assert got == files
    assert [str(w.message) for w in caught] == []
