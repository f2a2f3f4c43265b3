import importlib

import pytest


class Marker2:
    pass


class SubStr(str):
    pass


class SubList(list):
    pass


class SubDict(dict):
    pass


GOOD = dict(s="x", l=[1], d={}, t=(), i=3, b=1, f=2, m=None)


@pytest.fixture
def good(commontest):
    return {**GOOD, "m": commontest.Marker()}


@pytest.mark.parametrize(
    "name, value, expected, got",
    [
        ("s", SubStr("x"), "str", "SubStr"),
        ("s", None, "str", "NoneType"),
        ("s", b"x", "str", "bytes"),
        ("l", SubList(), "list", "SubList"),
        ("l", (1,), "list", "tuple"),
        ("d", SubDict(), "dict", "SubDict"),
        ("d", [], "dict", "list"),
        ("t", [], "tuple", "list"),
        ("i", "5", "int", "str"),
        ("i", None, "int", "NoneType"),
        ("m", None, "tests.Marker", "NoneType"),
        ("m", Marker2(), "tests.Marker", "Marker2"),
    ],
)
def test_incorrect_type(commontest, good, name, value, expected, got):
    with pytest.raises(TypeError) as info:
        commontest.typed(**{**good, name: value})
    assert str(info.value) == (f"Argument '{name}' has incorrect type (expected {expected}, got {got})")
    subclass = isinstance(value, (str, list, dict)) and type(value) not in (str, list, dict)
    notes = getattr(info.value, "__notes__", [])
    assert bool(notes) == subclass
    if subclass:
        assert "Subclasses of built-in types are rejected" in notes[0]


@pytest.mark.parametrize(
    "name, value, stored",
    [
        ("i", 3.9, 3),
        ("i", -2.5, -2),
        ("i", True, 1),
        ("b", 0, False),
        ("b", [1], True),
        ("b", None, False),
        ("f", 2, 2.0),
        ("f", 1.5, 1.5),
    ],
)
def test_conversions(commontest, good, name, value, stored):
    out = commontest.typed(**{**good, name: value})
    assert out[name] == stored and type(out[name]) is type(stored)


def test_values_are_passed_unchanged(commontest, good):
    out = commontest.typed(**good)
    assert all(out[k] is good[k] for k in ("s", "l", "d", "t", "m"))
    subclass_marker = type("SubMarker", (commontest.Marker,), {})()
    assert commontest.typed(**{**good, "m": subclass_marker})["m"] is subclass_marker


def test_float_conversion_refuses_text(commontest, good):
    with pytest.raises(TypeError):
        commontest.typed(**{**good, "f": "1.5"})


def test_truth_value_error_propagates(commontest, good):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        commontest.typed(**{**good, "b": Bad()})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.counts(1), "counts() takes at least 2 positional arguments (1 given)"),
        (lambda m: m.counts(), "counts() takes at least 2 positional arguments (0 given)"),
        (lambda m: m.counts(1, 2, 3, 4), "counts() takes at most 3 positional arguments (4 given)"),
        (lambda m: m.counts(1, b=2, z=3), "counts() got an unexpected keyword argument 'z'"),
        (lambda m: m.counts(1, 2, a=3), "counts() got multiple values for keyword argument 'a'"),
        (lambda m: m.kwonly(1, needed=0), "kwonly() takes exactly 2 positional arguments (1 given)"),
        (lambda m: m.kwonly(1, 2, 3), "kwonly() takes exactly 2 positional arguments (3 given)"),
        (lambda m: m.kwonly(1, 2), "kwonly() needs keyword-only argument needed"),
        (lambda m: m.kwonly(1, 2, flag=False), "kwonly() needs keyword-only argument needed"),
        (lambda m: m.variadic(), "variadic() takes exactly 1 positional argument (0 given)"),
        (lambda m: m.Marker().method(), "method() takes exactly 1 positional argument (0 given)"),
        (lambda m: m.Marker().method(1, 2), "method() takes exactly 1 positional argument (2 given)"),
        (lambda m: m.Marker().method(1, x=2), "method() got multiple values for keyword argument 'x'"),
        (lambda m: m.Marker.method(), "method() needs an argument"),
    ],
)
def test_argument_errors(commontest, call, message):
    with pytest.raises(TypeError) as info:
        call(commontest)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda m: m.counts(1, 2), {"a": 1, "b": 2, "c": 3}),
        (lambda m: m.counts(1, c=5, b=2), {"a": 1, "b": 2, "c": 5}),
        (lambda m: m.counts(a=1, b=2), {"a": 1, "b": 2, "c": 3}),
        (lambda m: m.kwonly(1, 2, needed=0), {"a": 1, "b": 2, "flag": True, "needed": 0}),
        (lambda m: m.kwonly(b=1, a=2, needed=0, flag=0), {"a": 2, "b": 1, "flag": False, "needed": 0}),
        (lambda m: m.variadic(1), {"first": 1, "rest": (), "opt": None, "extra": {}}),
        (
            lambda m: m.variadic(1, 2, 3, opt=4, input_0=5, input_1=6),
            {"first": 1, "rest": (2, 3), "opt": 4, "extra": {"input_0": 5, "input_1": 6}},
        ),
    ],
)
def test_binding(commontest, call, expected):
    assert call(commontest) == expected


def test_method_binds_self(commontest):
    marker = commontest.Marker()
    assert marker.method(2.5) == {"self": marker, "x": 2}
    assert commontest.Marker.method(marker, x=1) == {"self": marker, "x": 1}


@pytest.mark.parametrize(
    "cls",
    [
        lambda m: m.Checked,
        lambda m: importlib.import_module("zedozevaza.bindings._engine").Timeline,
        lambda m: importlib.import_module("zedozevaza.bindings.logic").LogicBindings,
    ],
    ids=["record", "Timeline", "LogicBindings"],
)
def test_native_constructors_refuse_keywords_that_are_no_str(commontest, cls):
    with pytest.raises(TypeError) as info:
        cls(commontest)(**{1: 2})
    assert str(info.value) == "keywords must be strings"
