"""GurobiAdapter against a recording fake model: every call, its arguments
and their dtypes."""

import gurobipy
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from solvers_helpers import FakeMVar, FakeVar, RecordingGurobi, block, empty_vs, eqs, index, ineqs, same, vs

GRB = gurobipy.GRB


@pytest.fixture
def fake(engine, monkeypatch):
    """An adapter over a recording model whose MVar is the fake one."""
    monkeypatch.setattr(engine, "MVar", FakeMVar)
    FakeMVar.made = []

    def make(existing=0):
        model = RecordingGurobi(FakeVar(k) for k in range(existing))
        return engine.GurobiAdapter(model), model

    return make


def check_matrix(call, expected_dense, sense, rhs, variables):
    matrix, x, got_sense, b = call.args
    assert call.name == "addMConstr" and call.kwargs == {}
    assert type(matrix) is sp.csr_array and np.array_equal(matrix.toarray(), expected_dense)
    assert matrix.has_canonical_format
    assert x.variables == variables and got_sense == sense and same(b, np.asarray(rhs, np.float64))


def test_full_call_sequence(engine, fake):
    a, model = fake(existing=2)
    y = vs([2, 3], [0, -1], [5, 6])
    d = engine.VariableSeries.binary(4, index(2))
    b1 = block(
        y,
        d,
        equalities=eqs([(0, 2, 1.0), (0, 0, -2.0), (1, 3, 1.0), (1, 1, -2.0)], [0.5, 1.5]),
        inequalities=ineqs([(0, 2, 1.0), (0, 4, 4.0), (1, 3, 1.0), (1, 5, 4.0)], [4.0, 4.0]),
    )
    b2 = block(empty_vs(), equalities=eqs([(0, 5, 1.0), (0, 5, 1.0), (0, 2, -1.0)], [0.0]))
    assert a.add_blocks([b1, b2]) is None
    assert model.names() == ["update", "getVars", "addMVar", "addMConstr", "addMConstr", "update"]
    call = model.calls[2]
    assert len(call.args) == 1 and type(call.args[0]) is int and call.args[0] == 4
    assert set(call.kwargs) == {"lb", "ub", "vtype"}
    assert same(call.kwargs["lb"], np.array([0.0, -1.0, 0.0, 0.0])) and same(
        call.kwargs["ub"], np.array([5.0, 6, 1, 1])
    )
    assert same(call.kwargs["vtype"], np.array([GRB.CONTINUOUS, GRB.CONTINUOUS, GRB.INTEGER, GRB.INTEGER]))
    # One MVar over all six variables (the existing two first) for both batches.
    assert len(FakeMVar.made) == 1
    variables = FakeMVar.made[0].variables
    assert [v.index for v in variables] == [0, 1, 2, 3, 4, 5]
    eq_dense = np.zeros((3, 6))
    eq_dense[0, [0, 2]] = [-2, 1]
    eq_dense[1, [1, 3]] = [-2, 1]
    eq_dense[2, [2, 5]] = [-1, 2]
    check_matrix(model.calls[3], eq_dense, GRB.EQUAL, [0.5, 1.5, 0.0], variables)
    ineq_dense = np.zeros((2, 6))
    ineq_dense[0, [2, 4]] = [1, 4]
    ineq_dense[1, [3, 5]] = [1, 4]
    check_matrix(model.calls[4], ineq_dense, GRB.LESS_EQUAL, [4.0, 4.0], variables)


@pytest.mark.parametrize(
    "blocks, names",
    [
        ([], ["update", "getVars", "update"]),
        # No new columns: rows over the existing variables only.
        (
            [block(empty_vs(), equalities=eqs([(0, 1, 1.0)], [2.0]))],
            ["update", "getVars", "addMConstr", "update"],
        ),
        (
            [block(vs([3], 0, 1), inequalities=ineqs([(0, 3, 1.0)], [1.0]))],
            ["update", "getVars", "addMVar", "addMConstr", "update"],
        ),
        ([block(vs([3], 0, 1))], ["update", "getVars", "addMVar", "update"]),
    ],
)
def test_calls_made_only_when_needed(fake, blocks, names):
    a, model = fake(existing=3)
    a.add_blocks(blocks)
    assert model.names() == names
    made = [m for m in FakeMVar.made]
    assert len(made) == (1 if "addMConstr" in names else 0)
    if made:
        matrix = model.calls[names.index("addMConstr")].args[0]
        assert matrix.shape == (1, len(made[0].variables)) and len(made[0].variables) == 3 + (
            "addMVar" in names
        )


def test_variables_created_in_column_order(fake):
    a, model = fake()
    a.add_blocks(
        [block(vs([3, 4], [1, 2], [3, 4])), block(vs([0, 1, 2], -3, 0, integer=[False, True, False]))]
    )
    kwargs = model.calls[2].kwargs
    assert same(kwargs["lb"], np.array([-3.0, -3, -3, 1, 2])) and same(
        kwargs["ub"], np.array([0.0, 0, 0, 3, 4])
    )
    assert kwargs["vtype"].tolist() == [
        GRB.CONTINUOUS,
        GRB.INTEGER,
        GRB.CONTINUOUS,
        GRB.CONTINUOUS,
        GRB.CONTINUOUS,
    ]


def test_codes_are_read_at_call_time(engine, fake, monkeypatch):
    class Codes:
        INTEGER, CONTINUOUS, EQUAL, LESS_EQUAL = "int", "cont", "eq", "le"

    monkeypatch.setattr(engine, "GRB", Codes)
    a, model = fake()
    a.add_blocks(
        [
            block(
                vs([0, 1], 0, 1, integer=[True, False]),
                equalities=eqs([(0, 0, 1.0)], [1.0]),
                inequalities=ineqs([(0, 1, 1.0)], [1.0]),
            )
        ]
    )
    assert model.calls[2].kwargs["vtype"].tolist() == ["int", "cont"]
    assert [c.args[2] for c in model.calls if c.name == "addMConstr"] == ["eq", "le"]


def test_to_series(fake):
    a, model = fake()
    stamps = index(3)
    s = a.to_series(
        {stamps[2]: FakeVar(7, -1.0, 1.0), stamps[0]: FakeVar(2, 0, 3), stamps[1]: FakeVar(5, 2.5, 2.5)}
    )
    assert model.names() == ["update"]
    assert same(s.cols, np.array([2, 5, 7])) and same(s.lb, np.array([0.0, 2.5, -1.0]))
    assert same(s.ub, np.array([3.0, 2.5, 1.0])) and same(s.is_integer, np.zeros(3, bool))
    assert s.index.equals(stamps)
    empty = a.to_series({})
    assert len(empty.cols) == 0 and isinstance(empty.index, pd.DatetimeIndex)


@pytest.mark.parametrize(
    "value, got",
    [([FakeVar(0)], "list"), (object(), "object"), (FakeMVar([FakeVar(0)]), "FakeMVar")],
    ids=["list", "object", "mvar"],
)
def test_to_series_refuses_what_is_no_variable(fake, value, got):
    # A list's `index` is its method; the others have none.
    a, model = fake()
    stamps = index(2)
    with pytest.raises(TypeError) as info:
        a.to_series({stamps[0]: FakeVar(0), stamps[1]: value})
    assert str(info.value) == (
        f"the value at {stamps[1]} is no variable (got {got}): each timestamp maps to one gurobipy Var, "
        "a column of the model"
    )
    assert model.names() == ["update"]


@pytest.mark.parametrize(
    "lb, ub, message",
    [
        (-np.inf, 1.0, "input variables need finite bounds"),
        (0.0, np.inf, "input variables need finite bounds"),
        (0.0, np.nan, "input variables need finite bounds"),
        # Gurobi's infinity constant, as a bound read back from the model.
        (-GRB.INFINITY, 1.0, "input variables need finite bounds"),
        (0.0, GRB.INFINITY, "input variables need finite bounds"),
        (0.0, 2 * GRB.INFINITY, "input variables need finite bounds"),
        (2.0, 1.0, "lb must be <= ub element-wise"),
    ],
)
def test_to_series_refuses(fake, lb, ub, message):
    a, _ = fake()
    with pytest.raises(ValueError, match=f"^{message}$"):
        a.to_series({index(1)[0]: FakeVar(0, lb, ub)})


def test_bounds_just_below_gurobi_infinity_are_finite(fake):
    a, _ = fake()
    s = a.to_series({index(1)[0]: FakeVar(0, -9.9e99, 9.9e99)})
    assert s.ub.tolist() == [9.9e99]


def test_to_variables(fake):
    a, model = fake(existing=5)
    out = a.to_variables(vs([4, 0, 2], 0, 1))
    assert model.names() == ["getVars"]
    assert list(out) == list(index(3).to_pydatetime()) and [v.index for v in out.values()] == [4, 0, 2]
    with pytest.raises(IndexError, match="list index out of range"):
        a.to_variables(vs([5], 0, 1))
    assert a.to_variables(empty_vs()) == {}


@pytest.mark.parametrize("value, expected", [(0, 0), (12, 12), (np.int32(4), 4), (2.0, 2), (None, None)])
def test_next_available_col(fake, monkeypatch, value, expected):
    a, model = fake()
    monkeypatch.setattr(RecordingGurobi, "NumVars", value)
    got = a.get_next_available_col()
    assert got == expected and type(got) is type(expected)
    assert model.names() == ["update"]


def test_next_available_col_refuses_text(fake, monkeypatch):
    a, _ = fake()
    monkeypatch.setattr(RecordingGurobi, "NumVars", "4")
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        a.get_next_available_col()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda a: a.add_blocks(()),
            TypeError,
            r"^Argument 'blocks' has incorrect type \(expected list, got tuple\)$",
        ),
        (lambda a: a._add_variables(None), TypeError, r"^Argument 'blocks' .*expected list, got NoneType"),
        (
            lambda a: a._add_constraints([], ()),
            TypeError,
            r"^Argument 'all_variables' .*expected list, got tuple",
        ),
        (lambda a: a._add_constraints((), ()), TypeError, r"^Argument 'blocks' .*expected list, got tuple"),
        (lambda a: a.to_series(None), TypeError, r"^Argument 'variables' .*expected dict, got NoneType"),
        (
            lambda a: a.to_variables([]),
            TypeError,
            r"^Argument 'series' .*expected zedozevaza.bindings._engine."
            r"VariableSeries, got list",
        ),
        # _add_rows tests num_vars, then constraints, then sense.
        (
            lambda a: a._add_rows(None, None, "3", sense=1),
            TypeError,
            r"^Argument 'num_vars' has incorrect type \(expected int, got str\)$",
        ),
        (
            lambda a: a._add_rows(None, None, 3.0, sense=1),
            TypeError,
            r"^Argument 'constraints' has incorrect type \(expected zedozevaza.bindings._engine.ConstraintSeries, "
            r"got NoneType\)$",
        ),
        (
            lambda a: a._add_rows(eqs([], []), None, 3, sense=1),
            TypeError,
            r"^Argument 'sense' has incorrect type \(expected str, got int\)$",
        ),
        (
            lambda a: a._add_rows(eqs([], []), None, 3),
            TypeError,
            r"^_add_rows\(\) needs keyword-only argument sense$",
        ),
        (lambda a: a.get_next_available_col(1), TypeError, "takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_errors(fake, call, error, message):
    a, model = fake()
    with pytest.raises(error, match=message):
        call(a)
    assert model.calls == []


def test_num_vars_is_converted(fake):
    a, model = fake(existing=2)
    a._add_rows(eqs([(0, 1, 1.0)], [1.0]), "x", np.float64(2.0), sense="=")
    assert model.calls[-1].args[0].shape == (1, 2)


def test_matrix_refusal_leaves_the_variables(fake):
    a, model = fake()
    with pytest.raises(ValueError, match="exceeds matrix dimension"):
        a.add_blocks([block(vs([0], 0, 1), equalities=eqs([(0, 3, 1.0)], [0.0]))])
    assert model.names() == ["update", "getVars", "addMVar"]
