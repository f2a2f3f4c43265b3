"""Shared record behaviour of the ten model piece classes, one table."""

import dataclasses
import threading

import numpy as np
import pandas as pd
import pytest
from linear_helpers import make_vs

import zedozevaza.bindings._engine as e

IDX = pd.date_range("2024-01-01", periods=1, freq="h")


def vs():
    return make_vs([1], 0, 1, IDX)


def batch(cls):
    return lambda: dict(cols=np.array([1]), rows=np.array([0]), coefs=np.array([1.0]), rhs=np.array([0.0]))


# class, field names, annotations, a factory of valid keyword arguments, post_init?
CLASSES = [
    (
        e.VariableSeries,
        ["cols", "lb", "ub", "is_integer", "index"],
        ["Int64Array", "Float64Array", "Float64Array", "BoolArray", "pd.DatetimeIndex"],
        lambda: dict(
            cols=np.array([1]),
            lb=np.array([0.0]),
            ub=np.array([1.0]),
            is_integer=np.array([False]),
            index=IDX,
        ),
        True,
    ),
    (
        e.ConstraintSeries,
        ["cols", "rows", "coefs", "rhs"],
        ["Int64Array", "Int64Array", "Float64Array", "Float64Array"],
        batch(e.ConstraintSeries),
        True,
    ),
    (
        e.EqualitySeries,
        ["cols", "rows", "coefs", "rhs"],
        ["Int64Array", "Int64Array", "Float64Array", "Float64Array"],
        batch(e.EqualitySeries),
        True,
    ),
    (
        e.InequalitySeries,
        ["cols", "rows", "coefs", "rhs"],
        ["Int64Array", "Int64Array", "Float64Array", "Float64Array"],
        batch(e.InequalitySeries),
        True,
    ),
    (e.ConstraintTerm, ["coef", "factor"], ["Coef", "Factor"], lambda: dict(coef=2.0, factor=1.5), False),
    (
        e.GroupTerm,
        ["coef", "variables", "allocation"],
        ["Coef", "VariableSeries", "Int64Array"],
        lambda: dict(coef=1.0, variables=vs(), allocation=np.array([0])),
        False,
    ),
    (
        e.GroupedValues,
        ["values", "allocation"],
        ["Float64Array", "Int64Array"],
        lambda: dict(values=np.array([1.0]), allocation=np.array([0])),
        False,
    ),
    (
        e.Groups,
        ["variables", "allocation", "index"],
        ["VariableSeries", "Int64Array", "pd.DatetimeIndex"],
        lambda: dict(variables=vs(), allocation=np.array([0]), index=IDX),
        False,
    ),
    (
        e.FunctionBlock,
        ["output", "auxiliaries", "equalities", "inequalities"],
        ["VariableSeries", "tuple[VariableSeries, ...]", "EqualitySeries | None", "InequalitySeries | None"],
        lambda: dict(output=vs()),
        False,
    ),
    (
        e.Slots,
        ["w", "n_per_group", "slot_to_group", "thresholds", "is_highest"],
        ["VariableSeries", "Int64Array", "Int64Array", "VariableSeries", "bool"],
        lambda: dict(
            w=vs(), n_per_group=np.array([1]), slot_to_group=np.array([0]), thresholds=vs(), is_highest=1
        ),
        False,
    ),
]


@pytest.mark.parametrize(
    "cls, names, annotations, factory, post_init", CLASSES, ids=lambda v: getattr(v, "__name__", "")
)
def test_record_behaviour(cls, names, annotations, factory, post_init):
    kwargs = factory()
    a = cls(**kwargs)
    # Construction by position gives the same fields, by identity.
    b = cls(*[getattr(a, n) for n in names])
    for n in names:
        assert getattr(b, n) is getattr(a, n)
        with pytest.raises(AttributeError):
            setattr(a, n, None)
        with pytest.raises(AttributeError):
            delattr(a, n)
    with pytest.raises(AttributeError):
        a.other = 1
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):
        __import__("weakref").ref(a)
    assert cls.__module__ == "zedozevaza.bindings._engine"
    assert cls.__match_args__ == tuple(names)
    fields = dataclasses.fields(a)
    assert [f.name for f in fields] == names and [f.type for f in fields] == annotations
    assert all(f.init and f.repr and f.compare and f.hash is None for f in fields)
    assert list(__import__("inspect").signature(cls).parameters) == names
    params = cls.__dataclass_params__
    assert params.init and params.repr and params.eq and params.frozen and not params.order
    assert not params.unsafe_hash
    # Equality field by field; one-element arrays compare by their element.
    assert a == b and not (a != b)
    with pytest.raises(TypeError):
        a < b
    # repr names the fields in order.
    text = repr(a)
    assert text.startswith(cls.__name__ + "(" + names[0] + "=") and str(a) == text
    # dataclasses.replace and pattern matching.
    r = dataclasses.replace(a)
    assert type(r) is cls and all(getattr(r, n) is getattr(a, n) for n in names)
    match a:
        case cls(x):
            assert x is getattr(a, names[0])
    # Subclassing: the subclass's own __post_init__ runs; equality needs the same class.
    calls = []

    class Sub(cls):
        __slots__ = ()

        def __post_init__(self):
            calls.append(self)

    s = Sub(**kwargs)
    assert (calls == [s]) == post_init
    assert repr(s).startswith("test_record_behaviour.<locals>.Sub(")
    assert (s == a) is False and (s != a) is True
    # Wrong calls: the parser's argument errors.
    with pytest.raises(TypeError):
        cls(*[getattr(a, n) for n in names], None)
    with pytest.raises(TypeError):
        cls(**kwargs, nonsense=1)
    with pytest.raises(TypeError):
        cls(
            getattr(a, names[0]),
            **{names[0]: getattr(a, names[0])},
            **{k: v for k, v in kwargs.items() if k != names[0]},
        )


@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda: e.GroupTerm(1.0, np.array([1]), np.array([0])),
            "Cannot convert numpy.ndarray to zedozevaza.bindings._engine.VariableSeries",
        ),
        (
            lambda: e.Groups(pd.Series([1.0]), np.array([0]), IDX),
            "Cannot convert Series to zedozevaza.bindings._engine.VariableSeries",
        ),
        (lambda: e.FunctionBlock(vs(), [vs()]), "Expected tuple, got list"),
        (
            lambda: e.FunctionBlock(
                vs(), (), e.InequalitySeries(np.array([1]), np.array([0]), np.array([1.0]), np.array([0.0]))
            ),
            "Cannot convert zedozevaza.bindings._engine.InequalitySeries to zedozevaza.bindings._engine.EqualitySeries",
        ),
        (lambda: e.FunctionBlock(), None),
        (lambda: e.FunctionBlock(vs(), (), None, None, None), None),
        (
            lambda: e.Slots(vs(), 1, 1, 5, True),
            "Cannot convert int to zedozevaza.bindings._engine.VariableSeries",
        ),
    ],
)
def test_constructor_type_errors(make, message):
    with pytest.raises(TypeError) as info:
        make()
    if message:
        assert str(info.value) == message


def test_field_kinds_and_defaults():
    v = vs()
    fb = e.FunctionBlock(v)
    assert fb.auxiliaries == () and fb.equalities is None and fb.inequalities is None
    assert e.FunctionBlock(v, None).auxiliaries is None
    assert e.GroupTerm(1.0, None, np.array([0])).variables is None
    s = e.Slots(v, 1, 1, v, 1)
    assert s.is_highest is True and "is_highest=True" in repr(s)
    assert e.Slots(v, 1, 1, v, []).is_highest is False
    with pytest.raises(TypeError):
        e.FunctionBlock()
    with pytest.raises(TypeError):
        e.FunctionBlock(v, (), None, None, None)


def test_equality_and_hash_rules():
    three = dict(values=np.array([1.0, 2.0, 3.0]), allocation=np.array([0, 0, 1]))
    a = e.GroupedValues(**three)
    with pytest.raises(ValueError):
        a == e.GroupedValues(**three)
    with pytest.raises(ValueError):
        a == a  # no identity shortcut
    fields = dict(cols=np.array([1]), rows=np.array([0]), coefs=np.array([1.0]), rhs=np.array([0.0]))
    assert (e.ConstraintSeries(**fields) == e.EqualitySeries(**fields)) is False
    assert (e.ConstraintSeries(**fields) != e.EqualitySeries(**fields)) is True
    assert hash(e.ConstraintTerm(1.0, 2.0)) == hash((1.0, 2.0))
    assert e.ConstraintTerm(1.0, 2.0) == e.ConstraintTerm(1.0, 2.0)
    with pytest.raises(TypeError):
        hash(vs())
    t = e.ConstraintTerm(1.0, [])
    t.factor.append(t)
    assert repr(t) == "ConstraintTerm(coef=1.0, factor=[...])"


@pytest.mark.parametrize(
    "error, raised", [(ValueError, False), (KeyboardInterrupt, True), (MemoryError, True)]
)
def test_repr_of_a_class_whose_qualified_name_cannot_be_read(error, raised):
    # Such a class is named by its __name__; an interrupt while the name is
    # read reaches the caller.
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise error(name)
            return super().__getattribute__(name)

    class Term(e.ConstraintTerm, metaclass=Meta):
        __slots__ = ()

    if raised:
        with pytest.raises(error):
            repr(Term(1.0, 2.0))
    else:
        assert repr(Term(1.0, 2.0)) == "Term(coef=1.0, factor=2.0)"


def test_repr_guard_is_per_thread():
    seen = []

    class Slow:
        def __repr__(self):
            seen.append(threading.get_ident())
            if len(seen) == 1:
                worker = threading.Thread(target=lambda: seen.append(repr(outer)))
                worker.start()
                worker.join()
            return "slow"

    outer = e.ConstraintTerm(1.0, Slow())
    assert repr(outer) == "ConstraintTerm(coef=1.0, factor=slow)"
    assert "ConstraintTerm(coef=1.0, factor=slow)" in seen


def test_post_init_rerun_and_arguments():
    v = vs()
    assert v.__post_init__() is None
    with pytest.raises(TypeError):
        v.__post_init__(1)


@pytest.mark.parametrize(
    "method",
    [
        lambda: e.VariableSeries.__post_init__(object()),
        lambda: e.VariableSeries.gather(1.0, np.array([0])),
        lambda: e.ConstraintSeries.__post_init__(vs()),
        lambda: e.GroupedValues.sum(vs()),
        lambda: e.GroupedValues.min(None),
        lambda: e.Groups.size("x"),
        lambda: e.Groups.lb.fget(vs()),
        lambda: e.FunctionBlock.then(vs(), e.FunctionBlock(vs())),
        lambda: e.FunctionBlock.next_available_col.fget(3),
        lambda: e.Slots.linear_base_constraints(vs(), e.Groups(vs(), np.array([0]), IDX), vs()),
    ],
)
def test_methods_refuse_a_foreign_self(method):
    with pytest.raises(TypeError, match="doesn't apply"):
        method()


def test_cycles_through_records_are_collected():
    import gc
    import weakref

    class Sentinel:
        pass

    sentinel = Sentinel()
    term = e.ConstraintTerm(sentinel, [])
    term.factor.append(term)
    alive = weakref.ref(sentinel)
    del sentinel, term
    gc.collect()
    assert alive() is None


def test_deeply_nested_records_hash_and_free(python_subprocess):
    # A chain of terms nested through their factor, deeper than the C stack
    # allows to walk recursively: hashing raises RecursionError, freeing works.
    code = (
        "import zedozevaza.bindings._engine as e\n"
        "t = None\n"
        "for i in range(10**6):\n"
        "    t = e.ConstraintTerm(1.0, t)\n"
        "try:\n"
        "    hash(t)\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n"
        "del t\n"
        "print('freed')\n"
    )
    out = python_subprocess(code)
    assert out.returncode == 0 and out.stdout.split() == ["RecursionError", "freed"], out.stdout + out.stderr
