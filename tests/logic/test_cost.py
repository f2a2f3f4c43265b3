"""calculate_cost and the conversions between public models and engine records."""

import datetime
import types
import uuid
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pydantic
import pytest
from logic_support import POWER, component, hourly, logic_internals, tariff, window

import zedozevaza.bindings._engine as engine
import zedozevaza.bindings.logic as logic
from zedozevaza import models
from zedozevaza.component_cost import ComponentCost

START, END = window("2025-01-06T00:00:00+01:00", "2025-01-07T00:00:00+01:00")


@pytest.fixture
def internals():
    return logic_internals()


class SameDataset:
    """An object read as a dataset through its attributes, hashed by identity."""

    def __init__(self, id, resolution="hourly", unit="kW"):
        self.id, self.resolution, self.unit = id, resolution, unit


async def test_costs_per_active_component_in_tariff_order(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json", "fixed_monthly_fee.json"))
    data = {POWER: hourly(START, 24)}
    result = await logic.LogicBindings("k").calculate_cost(tid, START, END, data)
    assert [type(c) for c in result] == [ComponentCost, ComponentCost]
    assert [c.component.name for c in result] == ["Effektavgift", "Abonnemangsavgift"]
    assert all(type(c.component) is models.TariffComponent for c in result)
    power_cost = result[0].cost
    assert list(power_cost) == list(data[POWER]) and list(power_cost.values()) == list(data[POWER].values())
    assert all(type(k) is datetime.datetime and type(v) is float for k, v in power_cost.items())
    # Each run got one component, its own inputs as named series, and no other options.
    first, second = fake_pipeline
    assert list(first) == ["components", "inputs", "timeline"]
    (series,) = first["inputs"].values()
    assert series.name == POWER.id and type(series) is pd.Series
    assert list(first["inputs"]) == [engine.Dataset.model_validate(POWER, from_attributes=True)]
    assert second["inputs"] == {} and type(first["timeline"]) is engine.Timeline


async def test_missing_dataset_fails_the_whole_call(service, fake_pipeline):
    tid = service.add(tariff("fixed_monthly_fee.json", "monthly_power_fee.json"))
    with pytest.raises(KeyError) as info:
        await logic.LogicBindings("k").calculate_cost(tid, START, END, {})
    assert info.value.args == (engine.Dataset(id="grid-import-power", resolution="hourly", unit="kW"),)
    assert fake_pipeline == []  # refused before any component runs


async def test_every_data_key_is_converted(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json"))
    start, end = window("2030-01-01T00:00:00+01:00", "2030-01-02T00:00:00+01:00")  # nothing active
    b = logic.LogicBindings("k")
    assert await b.calculate_cost(tid, start, end, {POWER: {}}) == []
    with pytest.raises(pydantic.ValidationError):
        await b.calculate_cost(tid, start, end, {object(): {}})
    assert service.holiday_requests == []


async def test_equal_keys_collapse_and_the_later_wins(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json"))
    earlier, later = SameDataset("grid-import-power"), SameDataset("grid-import-power")
    unused = SameDataset("unused", unit="kWh")
    data = {earlier: hourly(START, 24, 1.0), unused: {}, later: hourly(START, 24, 100.0)}
    (result,) = await logic.LogicBindings("k").calculate_cost(tid, START, END, data)
    assert list(result.cost.values())[0] == 100.0


async def test_cost_must_be_a_series(service, monkeypatch):
    tid = service.add(tariff("fixed_monthly_fee.json"))

    def run_pipeline(**kwargs):
        (comp,) = kwargs["components"]
        return type("Ctx", (), {"all_series": {comp.cost.id: [1.0]}})()

    monkeypatch.setattr(engine, "run_pipeline", run_pipeline)
    with pytest.raises(AssertionError):
        await logic.LogicBindings("k").calculate_cost(tid, START, END, {})


def test_to_domain_component_is_fresh_each_time(internals):
    public = component("time_of_use_energy.json")
    a, b = internals._to_domain_component(public), internals._to_domain_component(public)
    assert type(a) is engine.TariffComponent and a.id != b.id
    assert a.model_dump(exclude={"id"}) == b.model_dump(exclude={"id"})
    back = internals._to_public_component(a)
    assert type(back) is models.TariffComponent and back.id == a.id and back.name == public.name


def test_dataset_and_holiday_conversions(internals):
    domain_ds = internals._to_domain_dataset(POWER)
    assert type(domain_ds) is engine.Dataset and internals._to_public_dataset(domain_ds) == POWER
    occurrence = models.HolidayOccurrence(
        date=datetime.date(2025, 12, 24), holiday="se/julafton", timezone="Europe/Stockholm"
    )
    converted = internals._to_domain_holiday(occurrence)
    assert type(converted) is engine.HolidayOccurrence and converted.holiday.value == "se/julafton"


UTC = datetime.UTC
STOCKHOLM = ZoneInfo("Europe/Stockholm")


def _stamps(tz, year=2025, n=3):
    base = datetime.datetime(year, 3, 30, 0, 0, 0, 250, tzinfo=tz)
    return [base + datetime.timedelta(hours=h) for h in (2, 0, 1)[:n]]  # unsorted: the order stays as given


@pytest.mark.parametrize(
    "values",
    [
        dict(zip(_stamps(UTC), [1.5, float("nan"), -0.0])),
        dict(zip(_stamps(None), [1.5, 2.5, 3.5])),
        dict(zip(_stamps(STOCKHOLM), [1.5, 2.5, 3.5])),
        dict(zip(_stamps(ZoneInfo("UTC")), [1.5, 2.5, 3.5])),
        dict(zip(_stamps(UTC), [1, 2, 3])),
        dict(zip(_stamps(UTC), [1.0, 2, 3.0])),
        {**dict(zip(_stamps(UTC), [1.0, 2.0])), datetime.datetime(2025, 1, 1): 3.0},
        {**dict(zip(_stamps(UTC), [1.0, 2.0])), pd.Timestamp("2025-01-01", tz="UTC"): 3.0},
        dict(zip(_stamps(UTC, year=1600), [1.0, 2.0, 3.0])),
        dict(zip(_stamps(UTC, year=2300), [1.0, 2.0, 3.0])),
        dict(zip(_stamps(UTC, year=1678) + _stamps(UTC, year=2261), [1.0] * 6)),
        {},
    ],
    ids=[
        "utc",
        "naive",
        "zone",
        "zoneinfo-utc",
        "ints",
        "mixed-values",
        "mixed-zones",
        "timestamp-key",
        "before-1678",
        "after-2261",
        "range-ends",
        "empty",
    ],
)
def test_input_series_is_what_pandas_builds_from_the_mapping(internals, values):
    expected = pd.Series(values, name="grid")
    got = internals._to_input_series(values, "grid")
    pd.testing.assert_series_equal(got, expected, check_index_type=True, check_freq=True)
    assert got.index.dtype == expected.index.dtype and got.index.name is None
    assert getattr(got.index, "tz", None) is getattr(expected.index, "tz", None)


@pytest.mark.parametrize(
    "values",
    [
        dict(zip(_stamps(UTC), [1.5, float("nan"), -0.0])),
        dict(zip(_stamps(None), [1.5, 2.5, 3.5])),
        dict(zip(_stamps(UTC, year=1678) + _stamps(UTC, year=2261), [1.0] * 6)),
    ],
    ids=["utc", "naive", "range-ends"],
)
def test_input_series_index_by_public_constructors(internals, monkeypatch, values):
    # A pd.DatetimeIndex that is no longer pandas' class (here a function
    # making one) is what builds the index: the same series results.
    made = []

    def datetime_index(*args, **kwargs):
        made.append(args)
        return pd.DatetimeIndex(*args, **kwargs)

    proxy = types.SimpleNamespace(**{k: getattr(pd, k) for k in dir(pd) if not k.startswith("__")})
    proxy.DatetimeIndex = datetime_index
    monkeypatch.setattr(logic, "pd", proxy)
    got = internals._to_input_series(values, "grid")
    monkeypatch.undo()
    assert len(made) == 1
    expected = pd.Series(values, name="grid")
    pd.testing.assert_series_equal(got, expected, check_index_type=True, check_freq=True)
    assert getattr(got.index, "tz", None) is getattr(expected.index, "tz", None)


_INPUT_SERIES_SETUP = (
    "import datetime, sys, threading\n"
    "import pandas as pd\n"
    "from pandas.core.arrays import DatetimeArray\n"
    "from logic_support import logic_internals\n"
    "internals = logic_internals()\n"
    "def mapping(tz):\n"
    "    return {datetime.datetime(2025, 1, 1, h, tzinfo=tz): float(h) for h in range(3)}\n"
    "def same(got, values):\n"
    "    pd.testing.assert_series_equal(got, pd.Series(values, name='grid'), check_index_type=True, check_freq=True)\n"
    "    return 'same'\n"
)


@pytest.mark.parametrize(
    "code, expected",
    [
        pytest.param(
            # Once checked, the internal constructors make the index: the
            # public one is not asked.
            "for tz in (datetime.timezone.utc, None):\n"
            "    values = mapping(tz)\n"
            "    internals._to_input_series(values, 'grid')\n"
            "    own = pd.DatetimeIndex.__new__\n"
            "    def refuse(*a, **k): raise RuntimeError('public constructor')\n"
            "    pd.DatetimeIndex.__new__ = refuse\n"
            "    try:\n"
            "        got = internals._to_input_series(values, 'grid')\n"
            "    finally:\n"
            "        pd.DatetimeIndex.__new__ = own\n"
            "    print(same(got, values))\n",
            ["same", "same"],
            id="internal-constructors-serve",
        ),
        pytest.param(
            # A pandas whose internal constructor gives another index (an hour
            # on), which the extension calls directly: while their check runs,
            # another thread's series is still the public constructor's.
            "own = DatetimeArray._simple_new.__func__\n"
            "values, seen = mapping(datetime.timezone.utc), []\n"
            "def simple_new(cls, m8, dtype=None, **kw):\n"
            "    if 'pandas' in sys._getframe(1).f_code.co_filename:\n"
            "        return own(cls, m8, dtype=dtype, **kw)\n"
            "    if not seen:\n"
            "        seen.append(None)\n"
            "        t = threading.Thread(target=lambda: seen.append(internals._to_input_series(values, 'grid')))\n"
            "        t.start()\n"
            "        t.join()\n"
            "    return own(cls, m8 + pd.Timedelta(hours=1).to_timedelta64(), dtype=dtype, **kw)\n"
            "DatetimeArray._simple_new = classmethod(simple_new)\n"
            "print(same(internals._to_input_series(values, 'grid'), values))\n"
            "print(same(seen[1], values))\n",
            ["same", "same"],
            id="not-used-while-checked",
        ),
        pytest.param(
            # The module's public-pandas switch: the public constructor makes
            # the index, also once the internal ones were found.
            "values, calls = mapping(datetime.timezone.utc), []\n"
            "internals._to_input_series(values, 'grid')\n"
            "internals.use_public_pandas(True)\n"
            "own = pd.DatetimeIndex.__new__\n"
            "def count(*a, **k):\n"
            "    calls.append(1)\n"
            "    return own(*a, **k)\n"
            "pd.DatetimeIndex.__new__ = count\n"
            "try:\n"
            "    got = internals._to_input_series(values, 'grid')\n"
            "finally:\n"
            "    pd.DatetimeIndex.__new__ = own\n"
            "print(same(got, values), bool(calls))\n",
            ["same", "True"],
            id="public-constructors-forced",
        ),
    ],
)
def test_input_series_index_constructors_in_a_fresh_process(python_subprocess, code, expected):
    # The constructors are looked up and checked once per process.
    done = python_subprocess(_INPUT_SERIES_SETUP + code)
    assert done.stdout.split() == expected, done.stderr


def test_input_series_asks_pandas_again_when_its_index_class_changes(internals, monkeypatch):
    # The inferred dtype is kept per pd.Index object: another one is asked.
    values = dict(zip(_stamps(UTC), [1.5, 2.5, 3.5]))
    internals._to_input_series(values, "grid")
    asked, real = [], pd.Index

    def index(data, *args, **kwargs):
        asked.append(data)
        return real(data, *args, dtype=object, **kwargs)

    monkeypatch.setattr(logic.pd, "Index", index)
    got = internals._to_input_series(values, "grid")
    monkeypatch.undo()
    assert asked == [[next(iter(values))]]
    pd.testing.assert_series_equal(got, pd.Series(values, name="grid"), check_index_type=True)


def test_to_float_cost(internals):
    comp = internals._to_domain_component(component("fixed_monthly_fee.json"))
    index = pd.DatetimeIndex(["2025-01-01", "2025-02-01", "2025-01-01"], tz="Europe/Stockholm")
    cost = internals._to_float_cost(pd.Series([1, 2, 3], index=index), comp)
    assert type(cost) is ComponentCost and cost.component.id == comp.id
    assert cost.cost == {index[0].to_pydatetime(): 3, index[1].to_pydatetime(): 2}  # the last repeat wins
    assert all(type(v) is int for v in cost.cost.values())  # tolist() keeps the series' own scalars
    empty = internals._to_float_cost(pd.Series([], index=pd.DatetimeIndex([], tz="UTC"), dtype=float), comp)
    assert empty.cost == {}


@pytest.mark.parametrize(
    "values, kept",
    [
        ([1.0, float("nan"), 2.5], {0: 1.0, 2: 2.5}),  # a step a selection left out
        ([float("nan")] * 3, {}),  # a month where it kept nothing
        ([np.nan, -0.0, np.inf], {1: -0.0, 2: np.inf}),  # only NaN means "no value"
    ],
    ids=["some", "none-kept", "only-nan"],
)
def test_to_float_cost_omits_entries_without_a_value(internals, values, kept):
    comp = internals._to_domain_component(component("fixed_monthly_fee.json"))
    index = pd.date_range("2025-01-01", periods=3, freq="h", tz="UTC")
    cost = internals._to_float_cost(pd.Series(values, index=index), comp)
    assert cost.cost == {index[i].to_pydatetime(): v for i, v in kept.items()}
    assert list(cost.cost) == [index[i].to_pydatetime() for i in kept]


def test_to_float_cost_keeps_both_copies_of_the_repeated_autumn_hour(internals):
    # In a ZoneInfo zone the two copies of 02:00 compare equal as datetimes.
    comp = internals._to_domain_component(component("fixed_monthly_fee.json"))
    index = pd.date_range("2025-10-26 00:00", periods=4, freq="h", tz=STOCKHOLM)
    cost = internals._to_float_cost(pd.Series([1.0, 2.0, 3.0, 4.0], index=index), comp)
    assert list(cost.cost.values()) == [1.0, 2.0, 3.0, 4.0]
    assert [k.timestamp() for k in cost.cost] == [t.timestamp() for t in index]


def _pydatetime_costs(series):
    """The cost mapping as to_pydatetime() and tolist() give it, the second
    copy of a repeated hour in its fixed offset."""
    stamps = list(series.index.to_pydatetime())
    for i, t in enumerate(stamps):
        first = t.replace(fold=0)
        if t.fold and first in stamps and first.utcoffset() != t.utcoffset():
            stamps[i] = t.astimezone(datetime.timezone(t.utcoffset()))
    return {
        t: v for t, v in zip(stamps, series.tolist(), strict=True) if not (isinstance(v, float) and v != v)
    }


class _LocalZone(ZoneInfo):
    """A zone of a kind the one-pass form leaves to pandas."""


def _autumn_and_spring(unit, tz=STOCKHOLM):
    # Both changes of the clock in the zone, at a quarter-hour step.
    steps = [
        pd.date_range(day, periods=20, freq="15min", tz="UTC") for day in ("2025-03-30", "2025-10-25 23:00")
    ]
    return steps[0].append(steps[1]).tz_convert(tz).as_unit(unit)


@pytest.mark.parametrize(
    "index",
    [
        *(_autumn_and_spring(unit) for unit in ("s", "ms", "us", "ns")),
        _autumn_and_spring("us", datetime.timezone(datetime.timedelta(hours=-3, minutes=-30))),
        _autumn_and_spring("ns", "UTC"),
        _autumn_and_spring("us", _LocalZone("Europe/Stockholm")),
        _autumn_and_spring("us").tz_localize(None),
        pd.DatetimeIndex(
            np.array(["1969-12-31T23:59:59.999999", "0001-01-01T00:00", "9999-12-31T23:00"], dtype="M8[us]")
        ).tz_localize("UTC"),
        pd.DatetimeIndex(["2025-01-01 00:00:00.000000001", "2025-01-01 01:00"], tz=STOCKHOLM),
        pd.DatetimeIndex(["2025-01-01", "NaT", "2025-01-02"], tz=STOCKHOLM),
    ],
    ids=[
        "s",
        "ms",
        "us",
        "ns",
        "fixed-offset",
        "utc",
        "zone-subclass",
        "naive",
        "range-ends",
        "sub-microsecond",
        "nat",
    ],
)
@pytest.mark.parametrize("dtype", ["float64", "float32", "object", "Float64"])
@pytest.mark.filterwarnings("ignore:Discarding nonzero nanoseconds")
def test_to_float_cost_keys_are_what_to_pydatetime_gives(internals, index, dtype):
    comp = internals._to_domain_component(component("fixed_monthly_fee.json"))
    values = np.linspace(-1.0, 2.0, len(index))
    values[1] = np.nan
    series = pd.Series(values, index=index).astype(dtype)
    expected = _pydatetime_costs(series)
    got = internals._to_float_cost(series, comp).cost
    assert list(got.items()) == list(expected.items())
    # Equal datetimes may still differ in zone object, fold or type.
    assert [(type(k), k.tzinfo, k.fold, k.replace(tzinfo=None)) for k in got] == [
        (type(k), k.tzinfo, k.fold, k.replace(tzinfo=None)) for k in expected
    ]
    assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


def test_to_float_cost_checks_lengths(internals):
    comp = internals._to_domain_component(component("fixed_monthly_fee.json"))

    class Odd:
        index = pd.DatetimeIndex(["2025-01-01"], tz="UTC")

        def tolist(self):
            return [1.0, 2.0]

    with pytest.raises(ValueError, match="zip"):
        internals._to_float_cost(Odd(), comp)


async def test_unknown_tariff_error_reaches_the_caller(monkeypatch):
    from zedozevaza import api_client

    b = logic.LogicBindings("k")  # the real, offline client
    with pytest.raises(api_client.TariffNotFoundError):
        await b.calculate_cost(uuid.uuid4(), START, END, {})


async def test_components_sharing_a_dataset_get_separate_series(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json", "monthly_power_fee.json"))
    data = {POWER: hourly(START, 24)}
    await logic.LogicBindings("k").calculate_cost(tid, START, END, data)
    (first,), (second,) = (list(call["inputs"].values()) for call in fake_pipeline)
    assert first is not second and first.equals(second) and first.name == second.name == POWER.id
    first.iloc[0] = -1.0  # one component's series never reaches another's
    assert second.iloc[0] == data[POWER][START]


def test_series_check_is_skipped_without_assertions(python_subprocess):
    code = (
        "import asyncio, types\n"
        "import zedozevaza.bindings._engine as e, zedozevaza.bindings.logic as L\n"
        "from zedozevaza import models\n"
        "from logic_support import tariff, window\n"
        "t = tariff('fixed_monthly_fee.json')\n"
        "class C:\n"
        "    def __init__(self, *, api_key): pass\n"
        "    async def get_tariff(self, tid): return t\n"
        "L.APIClient = C\n"
        "e.run_pipeline = lambda **kw: types.SimpleNamespace(all_series={'cost': [1.0]})\n"
        "try:\n"
        "    asyncio.run(L.LogicBindings('k').calculate_cost(t.id, *window('2025-01-01T00:00:00+00:00',"
        " '2025-01-02T00:00:00+00:00'), {}))\n"
        "except Exception as err:\n"
        "    print(type(err).__name__)\n"
    )
    assert python_subprocess(code).stdout.split() == ["AssertionError"]
    assert python_subprocess(code, "-O").stdout.split() == ["AttributeError"]
