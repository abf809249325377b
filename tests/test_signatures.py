"""Introspection of every class and method: inspect.signature, help() and subclasses."""

import importlib
import inspect
import pydoc
import types

import pytest

MODULES = ["orvane.common.defines", "orvane.common.extendEncoder", "orvane.s3.blobwerk",
           "orvane.oss.cloudkeg", "orvane.querymill.querymill", "orvane.pyspark_k8s.jobfoundry",
           "orvane.pyspark_k8s.podwarden"]


def own_classes():
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, value in list(vars(module).items()):
            if attr != "settings" and isinstance(value, type) and value.__module__ == name:
                yield pytest.param(value, id=f"{name}.{attr}")


def drop_self(sig):
    return sig.replace(parameters=list(sig.parameters.values())[1:])


@pytest.mark.parametrize("cls", list(own_classes()))
def test_class_and_method_signatures(cls):
    methods = {name: v.fget if isinstance(v, property) else v for name, v in vars(cls).items()
               if isinstance(v, (types.MethodDescriptorType, property))}
    for name, method in methods.items():
        assert next(iter(inspect.signature(method).parameters)) == "self", name
    init = vars(cls).get("__init__")
    if isinstance(init, types.MethodDescriptorType):
        assert inspect.signature(cls) == drop_self(inspect.signature(init))
    else:
        inspect.signature(cls)
    assert cls.__name__ in pydoc.render_doc(cls)


@pytest.fixture
def podwarden_cls():
    return importlib.import_module("orvane.pyspark_k8s.podwarden").Podwarden


def test_subclass_signatures(podwarden_cls):
    class Inherits(podwarden_cls):
        pass

    class OwnInit(podwarden_cls):
        def __init__(self, path, *, retries=3):
            super().__init__({}, path)

    class OwnNew(podwarden_cls):
        def __new__(cls, name):
            return super().__new__(cls)

    assert str(inspect.signature(Inherits)) == "(ctx, k8s_conn_config='~/.kube/config')"
    assert str(inspect.signature(OwnInit)) == "(path, *, retries=3)"
    assert str(inspect.signature(OwnNew)) == "(name)"


def test_exception_class_signature():
    from orvane.common.defines import CeleryRetryError, Et

    class Sub(Et):
        pass

    for cls in (Et, CeleryRetryError, Sub):
        assert str(inspect.signature(cls)) == "(state=95635, v='default error', *args, **kwas)"
