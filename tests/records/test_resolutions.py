import datetime
import operator

import pytest
from dateutil.relativedelta import relativedelta

ORDER = ["QUARTER_HOURLY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"]


def test_members(engine):
    R = engine.Resolution
    assert [m.name for m in R] == ORDER
    assert [m.value for m in R] == ["quarter_hourly", "hourly", "daily", "weekly", "monthly", "yearly"]
    assert [m._index() for m in R] == list(range(6))


def test_class_namespace_order(engine):
    names = [
        n
        for n in vars(engine.Resolution)
        if n in {"_index", "__lt__", "__le__", "__gt__", "__ge__", "__hash__", "as_relativedelta"}
    ]
    assert names == ["_index", "__lt__", "__le__", "__gt__", "__ge__", "__hash__", "as_relativedelta"]
    for name in ("__lt__", "__le__", "__gt__", "__ge__", "__hash__"):
        assert vars(engine.Resolution)[name].__override__ is True
    assert "__eq__" not in vars(engine.Resolution)


@pytest.mark.parametrize("i", range(6))
@pytest.mark.parametrize("j", range(6))
def test_ordering_follows_declaration(engine, i, j):
    R = list(engine.Resolution)
    a, b = R[i], R[j]
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        assert op(a, b) is op(i, j)
        assert op(a, b.value) is op(i, j)  # text on the right
        assert op(a.value, b) is op(i, j)  # text on the left: reflected method


def test_examples(engine):
    R = engine.Resolution
    assert R.DAILY < "weekly" and "weekly" > R.DAILY and R.MONTHLY <= "monthly"
    assert max(R.DAILY, R.HOURLY) is R.DAILY
    assert min(R.YEARLY, R.QUARTER_HOURLY, R.WEEKLY) is R.QUARTER_HOURLY
    assert sorted([R.YEARLY, R.DAILY, R.HOURLY, R.MONTHLY]) == [R.HOURLY, R.DAILY, R.MONTHLY, R.YEARLY]


@pytest.mark.parametrize("other", ["bi-hourly", "HOURLY", 3, None, "kWh"])
def test_comparison_with_foreign_value_raises(engine, other):
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(ValueError):
            op(engine.Resolution.HOURLY, other)


def test_comparison_with_other_enumeration_raises(engine):
    with pytest.raises(ValueError):
        engine.Resolution.HOURLY < engine.Unit.KW


def test_equality_and_hash_are_the_texts(engine):
    R = engine.Resolution
    assert R.HOURLY == "hourly" and hash(R.HOURLY) == hash("hourly")
    assert {R.HOURLY: 1}["hourly"] == 1
    assert R("hourly") is R.HOURLY
    with pytest.raises(ValueError):
        R("Hourly")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("QUARTER_HOURLY", relativedelta(minutes=15)),
        ("HOURLY", relativedelta(hours=1)),
        ("DAILY", relativedelta(days=1)),
        ("WEEKLY", relativedelta(days=7)),
        ("MONTHLY", relativedelta(months=1)),
        ("YEARLY", relativedelta(years=1)),
    ],
)
def test_as_relativedelta(engine, name, expected):
    member = engine.Resolution[name]
    first, second = member.as_relativedelta(), member.as_relativedelta()
    assert first == expected and first is not second


def test_month_arithmetic_is_the_librarys(engine):
    assert datetime.date(2025, 1, 31) + engine.Resolution.MONTHLY.as_relativedelta() == datetime.date(
        2025, 2, 28
    )
