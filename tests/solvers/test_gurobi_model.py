"""GurobiAdapter on real (small) Gurobi models: what add_blocks leaves in the
model, read back with gurobipy's getters, and solved models. The bundled
licence limits model size, so every model here stays small."""

import gurobipy
import numpy as np
import pandas as pd
import pytest
from solvers_helpers import (
    DailyCost,
    block,
    check_read_at_several_timestamps,
    check_refused_as_foreign,
    dense,
    empty_vs,
    eqs,
    index,
    ineqs,
    same_series,
    vs,
)

GRB = gurobipy.GRB


def test_model_holds_the_blocks_entry_for_entry(engine, gurobi):
    gurobi.addVar(lb=0, ub=10)
    gurobi.addVar(lb=0, ub=3, vtype=GRB.INTEGER)
    a = engine.GurobiAdapter(gurobi)
    start = a.get_next_available_col()
    assert start == 2
    y = vs([2, 3, 4], [-1, 0, 1], [4, 5, 6])
    d = engine.VariableSeries.binary(5, index(3))
    z = vs([8], -2, 2)
    b1 = block(
        y,
        d,
        equalities=eqs(
            [(0, 2, 1.0), (0, 0, -1.0), (1, 3, 1.0), (1, 1, -0.5), (1, 1, -0.5), (2, 4, 1.0)], [0.0, 0.0, 1.0]
        ),
        inequalities=ineqs(
            [(k, 2 + k, 1.0) for k in range(3)] + [(k, 5 + k, -6.0) for k in range(3)], [0.0] * 3
        ),
    )
    b2 = block(z, equalities=eqs([(0, 8, 1.0), (0, 2, -1.0)], [0.25]))
    a.add_blocks([b2, b1])
    assert a.get_next_available_col() == 9
    variables = gurobi.getVars()
    assert [v.LB for v in variables] == [0, 0, -1, 0, 1, 0, 0, 0, -2]
    assert [v.UB for v in variables] == [10, 3, 4, 5, 6, 1, 1, 1, 2]
    assert [v.VType for v in variables] == ["C", "I", "C", "C", "C", "I", "I", "I", "C"]
    assert [v.Obj for v in variables] == [0.0] * 9
    constrs = gurobi.getConstrs()
    assert np.array_equal(gurobi.getA().toarray(), dense([b2.equalities, b1.equalities, b1.inequalities], 9))
    assert [c.RHS for c in constrs] == [0.25, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0]
    assert [c.Sense for c in constrs] == ["=", "=", "=", "=", "<", "<", "<"]


def test_two_components_and_rows_without_new_columns(engine, gurobi):
    gurobi.addVar(lb=0, ub=1)
    a = engine.GurobiAdapter(gurobi)
    first = a.get_next_available_col()
    a.add_blocks(
        [block(vs([first, first + 1], 0, 1), equalities=eqs([(0, first, 1.0), (0, 0, -1.0)], [0.0]))]
    )
    second = a.get_next_available_col()
    assert second == first + 2
    a.add_blocks([block(empty_vs(), inequalities=ineqs([(0, second - 1, 1.0), (0, 0, 1.0)], [1.5]))])
    assert gurobi.NumVars == 3
    assert gurobi.getA().toarray().tolist() == [[-1, 1, 0], [1, 0, 1]]
    a.add_blocks([])
    assert gurobi.NumConstrs == 2


@pytest.mark.parametrize(
    "stamps",
    [
        index(4),
        pd.date_range("2024-03-31", periods=4, freq="h", tz="Europe/Stockholm"),
        pd.date_range("2024-01-01", periods=4, freq="D"),
    ],
)
def test_round_trip(engine, gurobi, stamps):
    x = gurobi.addVars(4, lb=[-1, -2, -3, -4], ub=[1, 2, 3, 4])
    a = engine.GurobiAdapter(gurobi)
    series = a.to_series({t: x[c] for t, c in zip(stamps, [3, 0, 2, 1])})
    assert series.cols.tolist() == [3, 0, 2, 1] and series.ub.tolist() == [4, 1, 3, 2]
    variables = a.to_variables(series)
    assert [v.index for v in variables.values()] == [3, 0, 2, 1]
    assert all(v.sameAs(x[c]) for v, c in zip(variables.values(), [3, 0, 2, 1]))
    assert same_series(a.to_series(variables), series)


def test_to_series_of_integer_and_unbounded_variables(engine, gurobi):
    k = gurobi.addVar(lb=0, ub=5, vtype=GRB.INTEGER)
    free = gurobi.addVar(lb=0)  # upper bound GRB.INFINITY
    a = engine.GurobiAdapter(gurobi)
    assert a.to_series({index(1)[0]: k}).is_integer.tolist() == [False]
    with pytest.raises(ValueError, match="^input variables need finite bounds$"):
        a.to_series({index(1)[0]: free})


def test_to_series_of_a_variable_at_several_timestamps(engine, gurobi):
    x, y = gurobi.addVar(lb=-1, ub=1), gurobi.addVar(lb=0, ub=2)
    check_read_at_several_timestamps(engine.GurobiAdapter(gurobi), x, y)


def test_to_series_refuses_the_variables_of_another_model(engine, gurobi, gurobi_env):
    # The other model's variables 0..3 have numbers this model's own hold.
    stamps = index(4)
    own = gurobi.addVars(4, ub=1)
    with gurobipy.Model(env=gurobi_env) as other:
        theirs = {t: other.addVar(ub=5) for t in stamps}
        other.update()
        cases = [(theirs, stamps[0]), ({**theirs, stamps[0]: own[0]}, stamps[1])]
        check_refused_as_foreign(engine.GurobiAdapter(gurobi), cases, "gurobipy Model")


@pytest.mark.parametrize(
    "value, got",
    [(lambda x: 2 * x, "LinExpr"), (lambda x: x + x, "LinExpr"), (lambda x: [x], "list")],
    ids=["scaled", "sum", "list"],
)
def test_to_series_refuses_what_is_no_variable(engine, gurobi, value, got):
    x = gurobi.addVar(ub=1)
    gurobi.update()
    t = index(1)[0]
    with pytest.raises(TypeError, match=rf"^the value at .* is no variable \(got {got}\): each timestamp"):
        engine.GurobiAdapter(gurobi).to_series({t: value(x)})


def test_repeated_timestamps_refused_when_a_variable_would_be_lost(engine, gurobi):
    gurobi.addVars(2, ub=1)
    gurobi.update()  # to_variables lists what getVars lists, without an update of its own
    stamps = pd.DatetimeIndex([index(1)[0]] * 2)
    slots = engine.VariableSeries(np.array([0, 1]), np.zeros(2), np.ones(2), np.zeros(2, bool), stamps)
    with pytest.raises(
        ValueError, match="^series repeats the timestamp .* for columns 0 and 1; keyed by timestamp"
    ):
        engine.GurobiAdapter(gurobi).to_variables(slots)


def test_daily_cost_solves_to_the_computed_cost(engine, gurobi, internals):
    case = DailyCost(internals, seed=4)
    inputs = dict(zip(case.stamps, gurobi.addVars(len(case.stamps), lb=0, ub=10).values()))
    a = engine.GurobiAdapter(gurobi)
    blocks, daily = case.blocks(a, a.to_series(inputs))
    a.add_blocks(blocks)
    for v, value in zip(inputs.values(), case.consumption):
        gurobi.addConstr(v == value)
    cost = a.to_variables(daily)
    gurobi.setObjective(gurobipy.quicksum(cost.values()))
    gurobi.optimize()
    assert gurobi.ObjVal == pytest.approx(case.expected.sum(), rel=1e-9)
    assert [v.X for v in cost.values()] == pytest.approx(case.expected, rel=1e-9)
