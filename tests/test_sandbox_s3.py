"""The S3 stand-in's fault hooks and credential check, driven by boto3 over a socket."""
import re
import time
import uuid

import boto3
import botocore.config
import botocore.exceptions
import pytest
import requests

from sandbox.s3_server import S3Server
from tests.plugins.programs import stand_in_program
from tests.plugins.s3 import S3_AK, S3_REGION, S3_SK
from tests.plugins.threads import held_request


def _client(url, key_id=S3_AK, secret=S3_SK, **config):
    return boto3.client("s3", endpoint_url=url, region_name=S3_REGION, aws_access_key_id=key_id,
                        aws_secret_access_key=secret, config=botocore.config.Config(**config))


def _code(err):
    return err.value.response["Error"]["Code"]


@pytest.mark.parametrize("quiet", [False, True])
def test_refused_delete_keeps_the_key(s3_server, s3_bucket, quiet):
    c = s3_bucket.client
    for k in ("a", "b", "c d+e"):
        s3_bucket.put(k, k.encode())
    s3_server.refuse_delete("c d+e")

    answer = c.delete_objects(Bucket=s3_bucket.name, Delete={
        "Objects": [{"Key": "a"}, {"Key": "c d+e"}], "Quiet": quiet})
    assert [(e["Key"], e["Code"]) for e in answer["Errors"]] == [("c d+e", "AccessDenied")]
    assert [d["Key"] for d in answer.get("Deleted", [])] == ([] if quiet else ["a"])
    only_refused = c.delete_objects(Bucket=s3_bucket.name, Delete={"Objects": [{"Key": "c d+e"}]})
    assert [e["Key"] for e in only_refused["Errors"]] == ["c d+e"] and "Deleted" not in only_refused
    with pytest.raises(botocore.exceptions.ClientError) as err:
        c.delete_object(Bucket=s3_bucket.name, Key="c d+e")
    assert _code(err) == "AccessDenied"
    assert s3_bucket.keys() == ["b", "c d+e"]

    s3_server.clear_faults()
    c.delete_objects(Bucket=s3_bucket.name, Delete={"Objects": [{"Key": "c d+e"}]})
    assert s3_bucket.keys() == ["b"]


def test_corrupt_next_flips_one_byte_and_keeps_the_headers(s3_server, s3_bucket):
    data = bytes(range(256)) * 64
    s3_server.put_plain(s3_bucket.name, "plain", data)  # ETag only
    s3_bucket.put("checked", data)  # with the checksum the client computed
    plain = s3_bucket.client.head_object(Bucket=s3_bucket.name, Key="plain", ChecksumMode="ENABLED")
    checked = s3_bucket.client.head_object(Bucket=s3_bucket.name, Key="checked", ChecksumMode="ENABLED")
    assert not [h for h in plain if h.startswith("Checksum") and h != "ChecksumType"]
    assert [h for h in checked if h.startswith("ChecksumCRC")]

    s3_server.corrupt_next("plain")
    got = s3_bucket.client.get_object(Bucket=s3_bucket.name, Key="plain")
    body = got["Body"].read()
    assert len(body) == len(data) and sum(a != b for a, b in zip(body, data)) == 1
    assert got["ETag"] == plain["ETag"]
    assert s3_bucket.get("plain") == data  # only the next one

    s3_server.corrupt_next("checked")
    with pytest.raises(botocore.exceptions.FlexibleChecksumError):
        s3_bucket.get("checked")  # the stored checksum still goes out with the changed body
    assert s3_bucket.get("checked") == data


def test_hang_until_cleared_or_stopped(s3_bucket):
    with S3Server(region=S3_REGION) as server:
        impatient = _client(server.url, read_timeout=0.3, retries={"total_max_attempts": 1})
        impatient.create_bucket(Bucket=s3_bucket.name + "-h")
        impatient.put_object(Bucket=s3_bucket.name + "-h", Key="k", Body=b"v")
        server.hang("k", method="GET")
        with pytest.raises(botocore.exceptions.ReadTimeoutError):
            impatient.get_object(Bucket=s3_bucket.name + "-h", Key="k")
        impatient.head_object(Bucket=s3_bucket.name + "-h", Key="k")  # other requests are served

        patient = _client(server.url, read_timeout=30, retries={"total_max_attempts": 1})
        outcome, t = held_request(
            server, lambda: patient.get_object(Bucket=s3_bucket.name + "-h", Key="k")["Body"].read(), first_count=2)
        started = time.monotonic()
    t.join(5)
    assert time.monotonic() - started < 3 and not t.is_alive()
    assert isinstance(outcome[1], botocore.exceptions.ConnectionClosedError)


def test_signatures_checked_when_credentials_given(s3_bucket):
    bucket = f"cred-{uuid.uuid4().hex[:12]}"
    with S3Server(region=S3_REGION, credentials={"good-id": "good-secret"}, buckets=[bucket]) as server:
        good = _client(server.url, "good-id", "good-secret")
        for key in ("dir/a b+c%ü.txt", "plain"):
            good.put_object(Bucket=bucket, Key=key, Body=b"x")
        pages = good.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix="dir/a b", MaxKeys=1)
        assert [o["Key"] for p in pages for o in p.get("Contents", [])] == ["dir/a b+c%ü.txt"]
        url = good.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": "dir/a b+c%ü.txt"})
        assert requests.get(url, timeout=5).content == b"x"

        for key_id, secret, code in [("good-id", "bad", "SignatureDoesNotMatch"),
                                     ("other-id", "good-secret", "InvalidAccessKeyId")]:
            with pytest.raises(botocore.exceptions.ClientError) as err:
                _client(server.url, key_id, secret).put_object(Bucket=bucket, Key="new", Body=b"y")
            assert (err.value.response["ResponseMetadata"]["HTTPStatusCode"], _code(err)) == (403, code)
        assert requests.get(f"{server.url}/{bucket}/plain", timeout=5).status_code == 403
        assert [o["Key"] for o in good.list_objects_v2(Bucket=bucket)["Contents"]] == ["dir/a b+c%ü.txt", "plain"]


def test_command_line_bucket_and_credentials():
    bucket = f"cli-{uuid.uuid4().hex[:12]}"
    with stand_in_program("sandbox.s3_server", "--bucket", bucket, "--access-key-id", "op-id",
                          "--secret-access-key", "op-secret") as (proc, first_line):
        url = re.search(r"http://127\.0\.0\.1:\d+", first_line).group()
        _client(url, "op-id", "op-secret").put_object(Bucket=bucket, Key="k", Body=b"first upload")
        with pytest.raises(botocore.exceptions.ClientError) as err:
            _client(url, "op-id", "wrong").get_object(Bucket=bucket, Key="k")
        assert _code(err) == "SignatureDoesNotMatch"
