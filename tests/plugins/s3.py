"""Fixtures for the S3 stand-in (moto over a loopback socket)."""

import concurrent.futures
import os
import uuid

import boto3
import pytest

from sandbox.s3_server import S3Server

S3_AK = "test-ak"
S3_SK = "test-sk"
S3_REGION = "us-east-1"


class S3Bucket:
    """A fresh bucket on the stand-in with a plain boto3 client for setting up and checking."""

    def __init__(self, server, name):
        self.server = server
        self.name = name
        self.client = boto3.Session(aws_access_key_id=S3_AK, aws_secret_access_key=S3_SK,
                                    region_name=S3_REGION).client("s3")
        self.client.create_bucket(Bucket=name)

    def put(self, key, data=b""):
        self.client.put_object(Bucket=self.name, Key=key, Body=data)

    def get(self, key):
        return self.client.get_object(Bucket=self.name, Key=key)["Body"].read()

    def keys(self, prefix=""):
        pages = self.client.get_paginator("list_objects_v2").paginate(Bucket=self.name, Prefix=prefix)
        return sorted(o["Key"] for p in pages for o in p.get("Contents", []))

    def requests(self, method=None):
        """Requests the stand-in received for this bucket."""
        return [r for r in self.server.requests
                if r["bucket"] == self.name and (method is None or r["method"] == method)]


@pytest.fixture(scope="session")
def s3_server():
    """The S3 stand-in, one per test session; ``s3_server.fail(key, ...)`` injects faults."""
    with S3Server(region=S3_REGION) as server:
        yield server


@pytest.fixture
def s3_bucket(s3_server, monkeypatch):
    """An empty bucket that every boto3 session built during the test reaches."""
    for name, value in s3_server.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("AWS_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", os.devnull)
    s3_server.clear_faults()
    yield S3Bucket(s3_server, f"bkt-{uuid.uuid4().hex[:20]}")
    s3_server.clear_faults()


@pytest.fixture
def pools(monkeypatch):
    """Every thread pool blobwerk starts; joined before the patches of the test are undone."""
    from orvane.s3 import blobwerk

    started = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            started.append(self)

    monkeypatch.setattr(blobwerk, "ThreadPoolExecutor", Pool)
    yield started
    for pool in started:
        pool.shutdown(wait=True)
