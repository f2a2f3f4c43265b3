"""The single-pass builders against the literal numpy transcription."""

import warnings

import numpy as np
import pandas as pd
import pytest
from linear_helpers import identical, make_vs
from linear_helpers import same_batch as batch_equal

# The fast builders must match the literal numpy form bit for bit.
same = identical


def same_batch(a, b):
    return batch_equal(a, b, equal=identical)


SEEDS = range(6)


def random_vs(rng, n, start, index):
    lb = rng.normal(size=n).round(3)
    ub = lb + rng.random(n) * 4
    return make_vs(np.arange(start, start + n), lb, ub, index)


def random_terms(rng, n, index, canonical=True):
    terms = []
    for k in range(rng.integers(0, 5)):
        kind = rng.integers(0, 4)
        coef = [1.7, -2, rng.normal(size=n)][rng.integers(0, 3)]
        if kind == 0:
            terms.append(random_vs(rng, n, 100 * (k + 1), index))
        elif kind == 1:
            terms.append((coef, random_vs(rng, n, 100 * (k + 1), index)))
        elif kind == 2:
            terms.append((coef, rng.normal(size=n)))
        else:
            terms.append(pd.Series(rng.normal(size=n)) if canonical else float(rng.normal()))
    return terms


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("n", [0, 1, 7, 96])
def test_relations_and_gates(lin, ref, seed, n):
    rng = np.random.default_rng(seed)
    index = pd.date_range("2024", periods=n, freq="15min")
    y = random_vs(rng, n, 0, index)
    delta = make_vs(np.arange(900, 900 + n), 0, 1, index, integer=np.ones(n, bool))
    terms = random_terms(rng, n, index)
    rhs = [0.0, 3, rng.normal(size=n)][seed % 3]
    for name in ("eq", "le", "ge"):
        assert same_batch(getattr(lin, name)(y, terms, rhs), getattr(ref, name)(y, terms, rhs))
    for active in (1, 0):
        assert same_batch(lin.le_when(y, terms, delta, active), ref.le_when(y, terms, delta, active))
        assert same_batch(lin.ge_when(y, terms, delta, active), ref.ge_when(y, terms, delta, active))
        assert same_batch(
            lin._gated(y, terms, rhs, delta, active, -1.0), ref.gated(y, terms, rhs, delta, active, -1.0)
        )


# Rows are written one at a time for up to five factors and in strided
# blocks beyond; every width, constant and per-row coefficients mixed.
@pytest.mark.parametrize("width", range(1, 9))
@pytest.mark.parametrize("sign", [1.0, -1.0, 2.5])
def test_relations_of_every_width(engine, ref, width, sign):
    rng = np.random.default_rng(width)
    n = 600  # past one block of rows
    index = pd.date_range("2024", periods=n, freq="15min")
    y = random_vs(rng, n, 0, index)
    coefs = [1.0, -2, rng.normal(size=n), 0.5]
    terms = [(coefs[k % 4], random_vs(rng, n, 1000 * (k + 1), index)) for k in range(width - 1)]
    terms.append(rng.normal(size=n))
    rhs = rng.normal(size=n)
    for cls in (engine.EqualitySeries, engine.InequalitySeries):
        assert same_batch(
            cls.from_relation(y, terms, rhs=rhs, sign=sign),
            ref.from_relation(cls, y, terms, rhs=rhs, sign=sign),
        )


@pytest.mark.parametrize("seed", SEEDS)
def test_group_builders(lin, ref, engine, seed):
    rng = np.random.default_rng(seed)
    n, groups = 50, 7
    index = pd.date_range("2024", periods=n, freq="15min")
    alloc = np.sort(rng.integers(0, groups, n)).astype(np.int64)
    alloc[:groups] = np.arange(groups)
    x = random_vs(rng, n, 0, index)
    per_group = make_vs(np.arange(200, 200 + groups), 0, 1, index[:groups])
    terms = [(x, alloc), (rng.normal(size=n), x, alloc), engine.GroupTerm(-2.0, per_group, np.arange(groups))]
    for rhs in (0.0, rng.normal(size=groups), pd.Series(rng.normal(size=groups))):
        assert same_batch(lin.sum_per_group(terms, rhs), ref.sum_per_group(terms, rhs))
    values = rng.normal(size=n)
    values[3] = np.nan
    for name in ("group_count",):
        assert same(lin.group_count(alloc), ref.group_count(alloc))
    for name in ("group_sum", "group_min", "group_max"):
        # the NaN makes numpy warn in minimum/maximum: the warning is part of the result
        assert same_outcome(
            outcome(lambda: getattr(lin, name)(values, alloc)),
            outcome(lambda: getattr(ref, name)(values, alloc)),
        )
    gv = engine.GroupedValues(values, alloc)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert same(gv.mean(), ref.group_sum(values, alloc) / ref.group_count(alloc))
    blocks = [ref.eq(x, []), None, ref.le(x, [x]), ref.ge(per_group, [1.0])]
    assert same_batch(
        engine.InequalitySeries.concatenate(blocks), ref.concatenate(engine.InequalitySeries, blocks)
    )


@pytest.mark.parametrize("seed", SEEDS)
def test_linear_combination_and_slots(lin, ref, engine, seed):
    rng = np.random.default_rng(seed)
    days, per_day = 3, 8
    n = days * per_day
    index = pd.date_range("2024", periods=n, freq="3h")
    terms = [
        random_vs(rng, n, 0, index),
        (rng.normal(size=n), random_vs(rng, n, 50, index)),
        2.5,
        (-1.0, rng.normal(size=n)),
    ]
    a, b = lin.linear_combination(terms, 500), ref.linear_combination(terms, 500)
    for f in ("cols", "lb", "ub", "is_integer"):
        assert same(getattr(a.output, f), getattr(b.output, f))
    assert same_batch(a.equalities, b.equalities)

    x = random_vs(rng, n, 0, index)
    alloc = np.repeat(np.arange(days), per_day).astype(np.int64)
    groups = engine.Groups(x, alloc, index[::per_day])
    z = make_vs(np.arange(1000, 1000 + n), 0, 100, index)
    delta = make_vs(np.arange(2000, 2000 + n), 0, 1, index, integer=np.ones(n, bool))

    class Cond:
        pass

    cond = Cond()
    cond.n = int(rng.integers(1, 10))
    s = engine.Slots.for_groups(groups, cond, 300)
    r = ref.slots_for_groups(groups, cond.n, False, 300)
    for f in ("n_per_group", "slot_to_group"):
        assert same(getattr(s, f), getattr(r, f))
    for f in ("cols", "lb", "ub"):
        assert same(getattr(s.w, f), getattr(r.w, f)) and same(
            getattr(s.thresholds, f), getattr(r.thresholds, f)
        )
    for highest in (True, False):
        s2 = engine.Slots(s.w, s.n_per_group, s.slot_to_group, s.thresholds, highest)
        for mine, theirs in zip(
            s2.linear_base_constraints(groups, z), ref.linear_base_constraints(s2, groups, z)
        ):
            assert same_batch(mine, theirs)
        for mine, theirs in zip(s2.milp_brackets(groups, z, delta), ref.milp_brackets(s2, groups, z, delta)):
            assert same_batch(mine, theirs)


def outcome(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("ok", fn())
        except Exception as exc:  # noqa: BLE001 - the error itself is compared
            result = ("error", type(exc), str(exc))
    return result, [(w.category, str(w.message)) for w in caught]


def same_outcome(a, b):
    (ra, wa), (rb, wb) = a, b
    if ra[0] != rb[0] or wa != wb:
        return False
    if ra[0] == "error":
        return ra == rb
    x, y = ra[1], rb[1]
    if isinstance(x, np.ndarray):
        return same(x, y)
    return same_batch(x, y)


N = 5
IDX = pd.date_range("2024", periods=N, freq="15min")
Y = make_vs(np.arange(N), 0, 1, IDX)
V = make_vs(np.arange(10, 10 + N), -1, 2, IDX)
D = make_vs(np.arange(20, 20 + N), 0, 1, IDX)
STRIDED = np.arange(2.0 * N)[::2]

# Inputs off the fast path: numpy decides the result or the error.
ODD_TERMS = [
    [(np.arange(N), V)],  # int64 coefficient array
    [(STRIDED, V)],  # strided coefficient
    [(np.float32(2.0), V)],  # numpy float32 scalar coefficient
    [np.arange(N)],  # int64 data
    [np.arange(N, dtype=np.int32)],  # int32 data
    [np.array([4.0])],  # one element spreads over the rows
    [np.array(3.0)],  # 0-d data
    [np.int64(3)],  # numpy integer scalar data
    [[1.0] * N],  # a list is data, numpy refuses it
    [(np.ones(N + 1), V)],  # wrong length coefficient
    [STRIDED.astype(">f8")],  # byte-swapped data
    [None],
]


@pytest.mark.parametrize("terms", ODD_TERMS, ids=range(len(ODD_TERMS)))
def test_non_canonical_relations(lin, ref, terms):
    assert same_outcome(outcome(lambda: lin.le(Y, terms, 1.0)), outcome(lambda: ref.le(Y, terms, 1.0)))
    assert same_outcome(
        outcome(lambda: lin.le_when(Y, terms, D, 1)), outcome(lambda: ref.le_when(Y, terms, D, 1))
    )


@pytest.mark.parametrize(
    "values, allocation",
    [
        (np.ones(3), np.array([0, 1, 1], np.int32)),
        (np.ones(3), np.array([0, -1, 1])),
        (np.ones(2), np.array([0, 1, 1])),
        (np.ones(1), np.array([0, 1, 1])),
        (STRIDED[:3], np.array([0, 2, 2])),
        (np.ones(3, np.float32), np.array([0, 2, 2])),
        (np.ones(0), np.zeros(0, np.int64)),
        # equal values of both signs of zero: numpy keeps the later one
        (np.array([-0.0, 0.0, 0.0, -0.0, 1.0, 0.0, -0.0]), np.array([0, 0, 1, 1, 2, 2, 2])),
    ],
)
def test_non_canonical_reductions(lin, ref, values, allocation):
    for name in ("group_sum", "group_min", "group_max"):
        assert same_outcome(
            outcome(lambda: getattr(lin, name)(values, allocation)),
            outcome(lambda: getattr(ref, name)(values, allocation)),
        )
    assert same_outcome(
        outcome(lambda: lin.group_count(allocation)), outcome(lambda: ref.group_count(allocation))
    )


def test_non_canonical_sum_per_group(lin, ref):
    alloc = np.array([0, 1, 1, 2, 2])
    cases = [
        [(Y, alloc.astype(np.int32)), (V, alloc.astype(np.int32))],
        [(np.arange(N), Y, alloc)],
        [(Y, alloc[::-1].copy()[::-1])],
        [(pd.Series(np.ones(N)), Y, alloc)],
        [(pd.Series(np.ones(N - 1)), Y, alloc)],
        [(Y, np.array([0, 1, 1, 3, 3]))],
    ]
    for terms in cases:
        assert same_outcome(
            outcome(lambda: lin.sum_per_group(terms, 1.0)), outcome(lambda: ref.sum_per_group(terms, 1.0))
        )


def test_inputs_are_not_written(lin):
    rng = np.random.default_rng(1)
    coef, data = rng.normal(size=N), rng.normal(size=N)
    keep = [a.copy() for a in (coef, data, Y.cols, Y.lb, V.ub)]
    lin.le_when(Y, [(coef, V), data], D, 1)
    lin.sum_per_group([(coef, Y, np.arange(N))])
    for before, after in zip(keep, (coef, data, Y.cols, Y.lb, V.ub)):
        assert same(before, after)


NAN_COEF = np.array([1.0, np.nan, 2.0, 1.0, 1.0])
BIG = np.full(N, 1e300)
INF = np.array([1.0, np.inf, 1.0, 1.0, 1.0])

# Canonical inputs whose arithmetic sets floating-point flags: numpy's
# warnings (or, under errstate "raise", its errors) must come out unchanged.
FP_CASES = [
    ("le", lambda m: m.le(Y, [(NAN_COEF, V), 1.0], 0.0)),
    ("le overflow", lambda m: m.le(Y, [(1e300, BIG)], 0.0)),
    ("le 0*inf", lambda m: m.le(Y, [(0.0, INF)], 0.0)),
    ("le_when nan coef", lambda m: m.le_when(Y, [(NAN_COEF, V)], D, 1)),
    ("ge_when inf data", lambda m: m.ge_when(Y, [INF], D, 0)),
    ("group_min nan", lambda m: m.group_min(NAN_COEF, np.array([0, 0, 1, 1, 1]))),
    ("group_max nan", lambda m: m.group_max(NAN_COEF, np.array([0, 0, 1, 1, 1]))),
    ("group_sum inf", lambda m: m.group_sum(np.array([np.inf, -np.inf, 1.0]), np.array([0, 0, 1]))),
    ("linear_combination nan", lambda m: m.linear_combination([(NAN_COEF, V)], 0)),
]


@pytest.mark.parametrize("errstate", ["warn", "raise", "ignore"])
@pytest.mark.parametrize("name, call", FP_CASES, ids=[c[0] for c in FP_CASES])
def test_floating_point_flags(lin, ref, name, call, errstate):
    with np.errstate(all=errstate):
        mine = outcome(lambda: call(lin))
        theirs = outcome(lambda: call(ref))
    if mine[0][0] == "ok" and not isinstance(mine[0][1], np.ndarray) and hasattr(mine[0][1], "output"):
        assert theirs[0][0] == "ok" and mine[1] == theirs[1]
        return
    assert same_outcome(mine, theirs)


def slot_case(engine, strided=False):
    rng = np.random.default_rng(7)
    n = 24
    index = pd.date_range("2024", periods=n, freq="3h")
    lb = rng.normal(size=2 * n)[::2] if strided else rng.normal(size=n)
    x = engine.VariableSeries(np.arange(n), lb, lb + 3.0, np.zeros(n, bool), index)
    groups = engine.Groups(x, np.repeat(np.arange(3), 8).astype(np.int64), index[::8])
    z = make_vs(np.arange(100, 100 + n), 0, 50, index)
    delta = make_vs(np.arange(200, 200 + n), 0, 1, index, integer=np.ones(n, bool))
    return groups, z, delta


@pytest.mark.parametrize("strided", [False, True])
@pytest.mark.parametrize("highest", [True, False])
def test_slots_joined_and_block_by_block(engine, ref, strided, highest):
    groups, z, delta = slot_case(engine, strided)
    cond = (engine.HighestCondition if highest else engine.LowestCondition)(n=3, resolution="daily")
    s = engine.Slots.for_groups(groups, cond, 300)
    mine = s.linear_base_constraints(groups, z) + s.milp_brackets(groups, z, delta)
    theirs = ref.linear_base_constraints(s, groups, z) + ref.milp_brackets(s, groups, z, delta)
    for a, b in zip(mine, theirs):
        assert same_batch(a, b)


def test_slots_with_replaced_checks_build_block_by_block(engine):
    groups, z, delta = slot_case(engine)
    s = engine.Slots.for_groups(groups, engine.HighestCondition(n=3, resolution="daily"), 300)
    expected = s.linear_base_constraints(groups, z) + s.milp_brackets(groups, z, delta)
    calls = []
    original = engine.InequalitySeries.__post_init__
    engine.InequalitySeries.__post_init__ = lambda self: calls.append(len(self.rhs)) or original(self)
    try:
        got = s.linear_base_constraints(groups, z) + s.milp_brackets(groups, z, delta)
    finally:
        del engine.InequalitySeries.__post_init__
    # ordering, excess, joined; then the four gated blocks and their join
    assert calls == [6, 24, 30, 24, 24, 24, 24, 96]
    for a, b in zip(got, expected):
        assert same_batch(a, b)


@pytest.mark.parametrize(
    "n_per_group", [[np.iinfo(np.int64).min, 3, 3], [3, np.iinfo(np.int64).max, 3], [0, 0, 0], [9, -2, 4]]
)
def test_slots_with_inconsistent_counts(engine, ref, n_per_group):
    # Counts that disagree with the slots (a record built by hand): the
    # positions wrap as numpy's int64 arithmetic does, errors included.
    groups, z, _ = slot_case(engine)
    s = engine.Slots.for_groups(groups, engine.HighestCondition(n=3, resolution="daily"), 300)
    odd = engine.Slots(s.w, np.array(n_per_group, np.int64), s.slot_to_group, s.thresholds, True)
    mine = outcome(lambda: odd.linear_base_constraints(groups, z)[1])
    theirs = outcome(lambda: ref.linear_base_constraints(odd, groups, z)[1])
    assert same_outcome(mine, theirs)


@pytest.mark.parametrize("last_ids", [[-1, -3], [2, 3], [-4, 0]])
def test_slots_linear_form_with_group_ids_beyond_the_thresholds(engine, ref, last_ids):
    # Ids counted from the end index the thresholds as numpy does; ids past
    # either end are numpy's IndexError.
    groups, z, _ = slot_case(engine)
    s = engine.Slots.for_groups(groups, engine.HighestCondition(n=3, resolution="daily"), 300)
    alloc = groups.allocation.copy()
    alloc[-2:] = last_ids
    odd = engine.Groups(groups.variables, alloc, groups.index)
    mine = outcome(lambda: s.linear_base_constraints(odd, z))
    theirs = outcome(lambda: ref.linear_base_constraints(s, odd, z))
    assert same_outcome(mine, theirs)
