"""The Python-visible functions are real function objects."""

import inspect
import types
import typing

import pydantic
import pytest


def test_function_objects(commontest):
    fn = commontest.kwonly
    assert type(fn) is types.FunctionType
    assert fn.__name__ == "kwonly" and fn.__qualname__ == "kwonly"
    assert fn.__module__ == "_commontest"
    assert fn.__kwdefaults__ == {"flag": True}
    assert fn.__doc__ is None
    assert str(inspect.signature(fn)) == "(a, b, *, flag: 'bool' = True, needed)"
    assert commontest.counts.__defaults__ == (3,)
    assert str(inspect.signature(commontest.variadic)) == "(first, *rest, opt=None, **extra)"


def test_annotations_are_texts(commontest):
    assert commontest.typed.__annotations__ == {
        "s": "str",
        "l": "list",
        "d": "dict",
        "t": "tuple",
        "i": "int",
        "b": "bool",
        "f": "float",
        "m": "Marker",
        "return": "dict",
    }


def test_methods(commontest):
    method = commontest.Marker.method
    assert method.__qualname__ == "Marker.method"
    assert str(inspect.signature(method)) == "(self, x: 'int') -> 'dict'"
    assert typing.override(method) is method and method.__override__ is True


def test_traceback_names_the_function(commontest):
    with pytest.raises(TypeError) as info:
        commontest.counts()
    assert info.traceback[-1].name == "counts"


def test_pydantic_accepts_trampolines(commontest):
    class WithValidator(pydantic.BaseModel):
        x: int = 0
        check = pydantic.model_validator(mode="after")(commontest.identity)
        method = commontest.Marker.method

    before = commontest.identity_calls()
    model = WithValidator(x=1)
    assert commontest.identity_calls() == before + 1
    assert model.method(3)["x"] == 3
    assert set(WithValidator.model_fields) == {"x"}


def test_assertion_switch(commontest, python_subprocess):
    assert commontest.assertion(True) is True
    with pytest.raises(AssertionError, match="checked"):
        commontest.assertion(False)
    code = "import sys; sys.path.append(%r); import _commontest as m; print(m.assertion(False))"
    here = str(__import__("pathlib").Path(__file__).parent)
    out = python_subprocess(code % here, "-O")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_instance_only_methods_have_a_fixed_signature(commontest):
    identity = commontest.identity
    assert str(inspect.signature(identity)) == "(self)"
    assert identity.__code__.co_argcount == 1 and identity.__code__.co_qualname == "identity"
    marker = commontest.Marker()
    assert identity(marker) is marker
    with pytest.raises(TypeError, match=r"identity\(\) takes 1 positional argument but 2 were given"):
        identity(marker, 1)
