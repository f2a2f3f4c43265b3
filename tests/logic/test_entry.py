"""What callers hand LogicBindings is refused where it enters, with the
dataset, argument and first offending key named; what is accepted is priced
only over the part of the window where each component applies."""

import datetime
import fractions
import math
import pickle
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd
import pydantic
import pytest
from logic_support import POWER, component

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

ZONE = ZoneInfo("Europe/Stockholm")
UTC = datetime.UTC
PLUS_ONE = datetime.timezone(datetime.timedelta(hours=1))
START = datetime.datetime(2025, 1, 6, tzinfo=ZONE)
END = START + datetime.timedelta(days=2)
POWER_FEE = component("monthly_power_fee.json")  # hourly power, Europe/Stockholm, all of 2025
FIXED_FEE = component("fixed_monthly_fee.json")  # 125.0 a month, no inputs


@pytest.fixture
def register():
    """Registers tariffs in the offline catalogue, which is restored afterwards."""
    tariffs = api_client._tariffs()
    saved = dict(tariffs)

    def add(*components):
        return api_client.register_tariff(models.Tariff(name="entry", tariff_components=list(components)))

    yield add
    tariffs.clear()
    tariffs.update(saved)


def steps(minutes=60, offset=0, count=48, start=START):
    """Power readings keyed by UTC datetimes every `minutes` from `start` + `offset` minutes."""
    first = start.astimezone(UTC) + datetime.timedelta(minutes=offset)
    return {first + datetime.timedelta(minutes=minutes * i): 1.0 + i % 7 for i in range(count)}


def naive(values):
    return {k.replace(tzinfo=None): v for k, v in values.items()}


def variables(model, keys):
    return {k: model.addVariable(lb=0.0, ub=10.0) for k in keys}


def with_value(values, key, value):
    return {**values, key: value}


FIRST = START.astimezone(UTC)


class OwnOffset(datetime.datetime):
    """A datetime whose own utcoffset answers without the base class's checks."""

    def utcoffset(self):
        return self.answer


def own_offset(when, answer):
    # Not the UTC singleton, whose offset is known without asking.
    out = OwnOffset(
        when.year,
        when.month,
        when.day,
        when.hour,
        when.minute,
        tzinfo=datetime.timezone(datetime.timedelta(0), "Z"),
    )
    out.answer = answer
    return out


BEFORE = FIRST - datetime.timedelta(hours=1)  # a key no other key equals (equality asks the tzinfo)
PEAK = FIRST + datetime.timedelta(hours=34)  # Tuesday 10:00 local, one of the three highest hours
NANOSECOND = pd.Timedelta(1, "ns")
AUTUMN = datetime.datetime(2025, 10, 26, 2, fold=1, tzinfo=ZONE)  # the second 02:00, 01:00 UTC


def series(values):
    return pd.Series(list(values.values()), index=pd.DatetimeIndex(list(values)))


def object_series(values):
    return pd.Series(list(values.values()), index=pd.DatetimeIndex(list(values)), dtype=object)


def nanosecond_off(values):
    """The values keyed by pd.Timestamps a nanosecond after each key, as float epoch conversions give."""
    return {pd.Timestamp(k).as_unit("ns") + NANOSECOND: v for k, v in values.items()}


def repeated(values, key):
    """The series of `values` with the entry at `key` once more at the end."""
    s = series(values)
    return pd.concat([s, s[[key]]])


def not_finite(at):
    return (
        f"data of dataset 'grid-import-power' at {at} is {{}}; its values must be finite (NaN for no value)"
    )


def not_a_start(argument, at):
    return (
        f"{argument} of dataset 'grid-import-power' is hourly, but {at} is not the start of an hourly period in "
        "Europe/Stockholm"
    )


NOT_TIMEDELTA = "utcoffset() must return None or timedelta, not 'int'"
OUT_OF_RANGE = (
    "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not "
    "datetime.timedelta(days=100000000)"
)

# call: (bindings, tariff id, model) -> coroutine; the tariff is the power fee.
BAD_INPUTS = [
    (
        "quarter-hours-under-hourly",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: steps(15, count=192)}),
        ValueError,
        "data of dataset 'grid-import-power' is hourly, but 2025-01-06 00:15:00+01:00 is not the start of an hourly "
        "period in Europe/Stockholm",
    ),
    (
        "half-hour-off",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: steps(offset=30)}),
        ValueError,
        "data of dataset 'grid-import-power' is hourly, but 2025-01-06 00:30:00+01:00 is not the start of an hourly "
        "period in Europe/Stockholm",
    ),
    (
        "iso-strings",
        lambda b, t, m: b.calculate_cost(
            t, START, END, {POWER: {k.isoformat(): v for k, v in steps().items()}}
        ),
        TypeError,
        "data of dataset 'grid-import-power' must be keyed by datetime.datetime, got str '2025-01-05T23:00:00+00:00'",
    ),
    (
        "dates",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: {START.date(): 1.0}}),
        TypeError,
        "data of dataset 'grid-import-power' must be keyed by datetime.datetime, got datetime.date datetime.date(2025, 1, 6)",
    ),
    (
        "naive-keys",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: naive(steps())}),
        ValueError,
        "data of dataset 'grid-import-power' has a time-zone-naive timestamp 2025-01-05 23:00:00; its timestamps "
        "must be time-zone aware",
    ),
    (
        "naive-start",
        lambda b, t, m: b.calculate_cost(t, START.replace(tzinfo=None), END, {POWER: steps()}),
        ValueError,
        "start_time 2025-01-06 00:00:00 is time-zone naive; the window's bounds must be time-zone aware",
    ),
    (
        "naive-end",
        lambda b, t, m: b.get_input_datasets(t, START, END.replace(tzinfo=None)),
        ValueError,
        "end_time 2025-01-08 00:00:00 is time-zone naive; the window's bounds must be time-zone aware",
    ),
    (
        "text-start",
        lambda b, t, m: b.calculate_cost(t, "2025-01-06", END, {}),
        TypeError,
        "start_time must be a datetime.datetime, got str",
    ),
    (
        "end-before-start",
        lambda b, t, m: b.calculate_cost(t, END, START, {POWER: steps()}),
        ValueError,
        "end_time 2025-01-06 00:00:00+01:00 is before start_time 2025-01-08 00:00:00+01:00",
    ),
    (
        "text-value",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: with_value(steps(), FIRST, "3.5")}),
        TypeError,
        "data of dataset 'grid-import-power' at 2025-01-05 23:00:00+00:00 must be a real number (NaN for "
        "no value), got str '3.5'",
    ),
    (
        "timestamp-value",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: with_value(steps(), FIRST, pd.NaT)}),
        TypeError,
        "data of dataset 'grid-import-power' at 2025-01-05 23:00:00+00:00 must be a real number (NaN for "
        "no value), got NaTType NaT",
    ),
    (
        "complex-value",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: with_value(steps(), FIRST, 1j)}),
        TypeError,
        "data of dataset 'grid-import-power' at 2025-01-05 23:00:00+00:00 must be a real number (NaN for "
        "no value), got complex 1j",
    ),
    (
        "list-of-values",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: [1.0, 2.0]}),
        TypeError,
        "data of dataset 'grid-import-power' must be a mapping of datetime.datetime to number, got list",
    ),
    (
        "model-data-half-hour-off",
        lambda b, t, m: b.add_to_highs_model(t, START, END, {POWER: steps(offset=30)}, {}, m),
        ValueError,
        "data of dataset 'grid-import-power' is hourly, but 2025-01-06 00:30:00+01:00 is not the start of "
        "an hourly period in Europe/Stockholm",
    ),
    (
        "variables-naive",
        lambda b, t, m: b.add_to_highs_model(t, START, END, {}, {POWER: variables(m, naive(steps()))}, m),
        ValueError,
        "variables of dataset 'grid-import-power' has a time-zone-naive timestamp 2025-01-05 23:00:00; its "
        "timestamps must be time-zone aware",
    ),
    (
        "variables-iso-strings",
        lambda b, t, m: b.add_to_highs_model(
            t, START, END, {}, {POWER: variables(m, {k.isoformat(): v for k, v in steps().items()})}, m
        ),
        TypeError,
        "variables of dataset 'grid-import-power' must be keyed by datetime.datetime, got str "
        "'2025-01-05T23:00:00+00:00'",
    ),
    (
        "variables-quarter-hours",
        lambda b, t, m: b.add_to_highs_model(
            t, START, END, {}, {POWER: variables(m, steps(15, count=192))}, m
        ),
        ValueError,
        "variables of dataset 'grid-import-power' is hourly, but 2025-01-06 00:15:00+01:00 is not the start of an "
        "hourly period in Europe/Stockholm",
    ),
    # Keys out of time order: the first offending key in the mapping's order is named.
    (
        "quarter-hours-descending",
        lambda b, t, m: b.calculate_cost(
            t, START, END, {POWER: dict(reversed(steps(15, count=192).items()))}
        ),
        ValueError,
        "data of dataset 'grid-import-power' is hourly, but 2025-01-07 23:45:00+01:00 is not the start of an hourly "
        "period in Europe/Stockholm",
    ),
    (
        "variables-quarter-hours-descending",
        lambda b, t, m: b.add_to_highs_model(
            t, START, END, {}, {POWER: variables(m, reversed(steps(15, count=192)))}, m
        ),
        ValueError,
        "variables of dataset 'grid-import-power' is hourly, but 2025-01-07 23:45:00+01:00 is not the start of an "
        "hourly period in Europe/Stockholm",
    ),
    (
        "variables-fixed-offset-half-hour-off",
        lambda b, t, m: b.add_to_highs_model(
            t, START, END, {}, {POWER: variables(m, [k.astimezone(PLUS_ONE) for k in steps(offset=30)])}, m
        ),
        ValueError,
        "variables of dataset 'grid-import-power' is hourly, but 2025-01-06 00:30:00+01:00 is not the start of an "
        "hourly period in Europe/Stockholm",
    ),
    # A datetime subclass overriding utcoffset: its answer was read as a timedelta's fields, or overflowed.
    (
        "start-offset-int",
        lambda b, t, m: b.calculate_cost(t, own_offset(FIRST, 5), END, {POWER: steps()}),
        TypeError,
        NOT_TIMEDELTA,
    ),
    (
        "end-offset-huge",
        lambda b, t, m: b.get_input_datasets(t, START, own_offset(END, datetime.timedelta(days=10**8))),
        ValueError,
        OUT_OF_RANGE,
    ),
    (
        "data-key-offset-int",
        lambda b, t, m: b.calculate_cost(
            t, START, END, {POWER: with_value(steps(), own_offset(BEFORE, 5), 1.0)}
        ),
        TypeError,
        NOT_TIMEDELTA,
    ),
    (
        "data-key-offset-huge-negative",
        lambda b, t, m: b.calculate_cost(
            t,
            START,
            END,
            {POWER: with_value(steps(), own_offset(BEFORE, datetime.timedelta(days=-(10**8))), 1.0)},
        ),
        ValueError,
        OUT_OF_RANGE.replace("days=1", "days=-1"),
    ),
    (
        "variables-key-offset-huge",
        lambda b, t, m: b.add_to_highs_model(
            t, START, END, {}, {POWER: variables(m, [own_offset(FIRST, datetime.timedelta(days=10**8))])}, m
        ),
        ValueError,
        OUT_OF_RANGE,
    ),
    # Keys a nanosecond off the period starts: the engine matches stamps at
    # nanosecond precision, so they would match nothing and price as 0.
    *(
        (name, call, ValueError, not_a_start(argument, "2025-01-06 00:00:00.000000001+01:00"))
        for name, argument, call in [
            (
                "series-nanosecond-off",
                "data",
                lambda b, t, m: b.calculate_cost(t, START, END, {POWER: pd.Series(nanosecond_off(steps()))}),
            ),
            (
                "timestamps-nanosecond-off",
                "data",
                lambda b, t, m: b.calculate_cost(t, START, END, {POWER: nanosecond_off(steps())}),
            ),
            (
                "model-data-nanosecond-off",
                "data",
                lambda b, t, m: b.add_to_highs_model(t, START, END, {POWER: nanosecond_off(steps())}, {}, m),
            ),
            (
                "variables-nanosecond-off",
                "variables",
                lambda b, t, m: b.add_to_highs_model(
                    t, START, END, {}, {POWER: variables(m, nanosecond_off(steps()))}, m
                ),
            ),
        ]
    ),
    (
        "one-key-nanosecond-off",
        lambda b, t, m: b.calculate_cost(
            t, START, END, {POWER: with_value(steps(), pd.Timestamp(PEAK) + NANOSECOND, 1.0)}
        ),
        ValueError,
        not_a_start("data", "2025-01-07 10:00:00.000000001+01:00"),
    ),
    (
        "series-in-seconds-second-off",
        lambda b, t, m: b.calculate_cost(
            t,
            START,
            END,
            {POWER: series(steps(offset=1 / 60)).pipe(lambda s: s.set_axis(s.index.as_unit("s")))},
        ),
        ValueError,
        not_a_start("data", "2025-01-06 00:00:01+01:00"),
    ),
    # Infinite values would make the bill infinite; NaN stays "no value".
    *(
        (name, call, ValueError, not_finite(at).format(shown))
        for name, at, shown, call in [
            (
                "infinite-value",
                "2025-01-07 09:00:00+00:00",
                "inf",
                lambda b, t, m: b.calculate_cost(t, START, END, {POWER: with_value(steps(), PEAK, math.inf)}),
            ),
            (
                "numpy-negative-infinite-value",
                "2025-01-07 09:00:00+00:00",
                "-inf",
                lambda b, t, m: b.calculate_cost(
                    t, START, END, {POWER: with_value(steps(), PEAK, np.float64(-math.inf))}
                ),
            ),
            (
                "series-infinite-value",
                "2025-01-07 09:00:00+00:00",
                "inf",
                lambda b, t, m: b.calculate_cost(
                    t, START, END, {POWER: series(with_value(steps(), PEAK, math.inf))}
                ),
            ),
            (
                "float32-series-infinite-value",
                "2025-01-07 10:00:00+01:00",
                "-inf",
                lambda b, t, m: b.calculate_cost(
                    t,
                    START,
                    END,
                    {POWER: series(with_value(steps(), PEAK, -math.inf)).astype("float32").tz_convert(ZONE)},
                ),
            ),
            (
                "nullable-series-infinite-value",
                "2025-01-07 09:00:00+00:00",
                "inf",
                lambda b, t, m: b.calculate_cost(
                    t, START, END, {POWER: series(with_value(steps(), PEAK, math.inf)).astype("Float64")}
                ),
            ),
            (
                "model-data-infinite-value",
                "2025-01-07 09:00:00+00:00",
                "inf",
                lambda b, t, m: b.add_to_highs_model(
                    t, START, END, {POWER: with_value(steps(), PEAK, math.inf)}, {}, m
                ),
            ),
        ]
    ),
    # A number beyond the floats' range has no float to be priced as.
    *(
        (
            name,
            lambda b, t, m, value=value, convert=convert: b.calculate_cost(
                t, START, END, {POWER: convert(with_value(steps(), PEAK, value))}
            ),
            ValueError,
            f"data of dataset 'grid-import-power' at {at} is too large for a float; its values must be finite "
            "(NaN for no value)",
        )
        for name, value, convert, at in [
            ("int-too-large-for-a-float", 10**400, dict, "2025-01-07 09:00:00+00:00"),
            (
                "fraction-too-large-for-a-float",
                fractions.Fraction(10**400, 3),
                dict,
                "2025-01-07 09:00:00+00:00",
            ),
            ("object-series-int-too-large", -(10**400), object_series, "2025-01-07 09:00:00+00:00"),
        ]
    ),
    # pandas cannot align a series whose index repeats a stamp.
    (
        "series-repeated-stamp",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: repeated(steps(), PEAK)}),
        ValueError,
        "data of dataset 'grid-import-power' repeats the timestamp 2025-01-07 09:00:00+00:00; each instant takes "
        "one value",
    ),
    (
        "series-repeated-stamps-out-of-order",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: repeated(steps(), PEAK).iloc[::-1]}),
        ValueError,
        "data of dataset 'grid-import-power' repeats the timestamp 2025-01-07 09:00:00+00:00; each instant takes "
        "one value",
    ),
    (
        "same-instant-in-two-zones",
        lambda b, t, m: b.calculate_cost(
            t,
            START,
            END,
            {POWER: {**steps(), AUTUMN.astimezone(UTC): 1.0, AUTUMN: 2.0}},
        ),
        ValueError,
        "data of dataset 'grid-import-power' repeats the timestamp 2025-10-26 01:00:00+00:00 as "
        "2025-10-26 02:00:00+01:00; each instant takes one value",
    ),
    (
        "data-frame",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER: series(steps()).to_frame("kwh")}),
        TypeError,
        "data of dataset 'grid-import-power' must be a pandas Series or a mapping of datetime.datetime to number, "
        "got DataFrame; select the column that holds the values, as frame['kwh']",
    ),
    (
        "a-tariff-for-its-id",
        lambda b, t, m: b.calculate_cost(api_client._tariffs()[t], START, END, {}),
        TypeError,
        "tariff_id must be a tariff's id (a uuid.UUID), got Tariff; pass its id, UUID('{tid}')",
    ),
    (
        "an-unhashable-id",
        lambda b, t, m: b.get_input_datasets([t], START, END),
        TypeError,
        "tariff_id must be a tariff's id (a uuid.UUID), got list",
    ),
    (
        "dataset-id-as-data-key",
        lambda b, t, m: b.calculate_cost(t, START, END, {POWER.id: steps()}),
        ValueError,
        "input dataset 'grid-import-power': keyed by its id in data; key data by the Dataset itself, as "
        "get_input_datasets returns it",
    ),
    (
        "dataset-id-as-variables-key",
        lambda b, t, m: b.add_to_highs_model(t, START, END, {}, {POWER.id: variables(m, steps())}, m),
        ValueError,
        "input dataset 'grid-import-power': keyed by its id in variables; key variables by the Dataset itself, "
        "as get_input_datasets returns it",
    ),
    (
        "model-end-before-start",
        lambda b, t, m: b.add_to_gurobi_model(t, END, START, {}, {}, m),
        ValueError,
        "end_time 2025-01-06 00:00:00+01:00 is before start_time 2025-01-08 00:00:00+01:00",
    ),
]


@pytest.mark.parametrize(
    "call, error, message", [case[1:] for case in BAD_INPUTS], ids=[case[0] for case in BAD_INPUTS]
)
async def test_bad_input_is_refused_before_any_work(register, monkeypatch, call, error, message):
    tid = register(FIXED_FEE, POWER_FEE)
    runs = []
    monkeypatch.setattr(logic.domain, "run_pipeline", lambda **kw: runs.append(kw))
    model = highspy.Highs()
    model.silent()
    with pytest.raises(error) as info:
        await call(logic.LogicBindings("k"), tid, model)
    assert str(info.value) == message.replace("{tid}", str(tid))
    assert runs == []  # refused before any component ran


def level_component(value, unit="SEK"):
    fee = FIXED_FEE.model_dump()
    fee["functions"][0]["value"] = {"value": value, "unit": unit}
    return fee


def divided_component(denominator):
    """The power fee on energy divided by a level of hours."""
    energy = {"id": "grid-import-energy", "resolution": "hourly", "unit": "kWh"}
    divide = {
        "type": "divide",
        "numerator": energy,
        "denominator": {"value": denominator, "unit": "hours"},
        "output": POWER.model_dump(),
    }
    fee = POWER_FEE.model_dump()
    fee["datasets"] = [energy]
    fee["functions"] = [divide] + fee["functions"]
    return fee


def bounded_component(applicable_from, applicable_to):
    return {**POWER_FEE.model_dump(), "applicable_from": applicable_from, "applicable_to": applicable_to}


BAD_TARIFFS = [
    ("nan-level", level_component(math.nan), "Input should be a finite number"),
    ("infinite-level", level_component(math.inf), "Input should be a finite number"),
    ("negative-infinite-level", level_component(-math.inf), "Input should be a finite number"),
    ("zero-denominator", divided_component(0.0), "denominator is a level of 0"),
    (
        "reversed-bounds",
        bounded_component(
            datetime.datetime(2025, 2, 1, tzinfo=ZONE), datetime.datetime(2025, 1, 1, tzinfo=ZONE)
        ),
        "applicable_to (2025-01-01T00:00:00+01:00) must be after applicable_from (2025-02-01T00:00:00+01:00)",
    ),
    (
        "empty-bounds",
        bounded_component(START, START),
        "applicable_to (2025-01-06T00:00:00+01:00) must be after applicable_from (2025-01-06T00:00:00+01:00)",
    ),
    ("naive-from", bounded_component(datetime.datetime(2025, 1, 1), None), "Input should have timezone info"),
    ("naive-to", bounded_component(None, "2026-01-01T00:00:00"), "Input should have timezone info"),
]


@pytest.mark.parametrize(
    "bad, message", [case[1:] for case in BAD_TARIFFS], ids=[case[0] for case in BAD_TARIFFS]
)
@pytest.mark.parametrize("as_model", [False, True], ids=["dict", "model"])
def test_tariff_that_cannot_price_is_refused_at_registration(register, bad, message, as_model):
    before = dict(api_client._tariffs())
    with pytest.raises(
        pydantic.ValidationError, match=message.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")
    ):
        if as_model:
            models.Tariff(name="bad", tariff_components=[bad])
        else:
            api_client.register_tariff({"name": "bad", "tariff_components": [bad]})
    assert api_client._tariffs() == before


def test_divisions_by_other_levels_and_datasets_still_register(register):
    assert register(models.TariffComponent.model_validate(divided_component(2.0)))
    assert register(models.TariffComponent.model_validate(divided_component(-0.5)))


def test_pickling_the_client_is_refused():
    with pytest.raises(TypeError, match="cannot pickle 'APIClient' object: it holds an API key"):
        pickle.dumps(api_client.APIClient(api_key="zz-live-secret"))


def priced(costs):
    return {c.component.name: sum(c.cost.values()) for c in costs}


@pytest.mark.parametrize(
    "extra",
    [
        {},
        # Keys outside the window are not read, whatever their spacing.
        {
            FIRST - datetime.timedelta(days=1, minutes=15): 99.0,
            END.astimezone(UTC) + datetime.timedelta(minutes=7): 99.0,
        },
        # NaN is no value: the peak is taken over the other hours of the window.
        {FIRST + datetime.timedelta(hours=10): math.nan},
    ],
    ids=["plain", "outside-window", "nan"],
)
async def test_accepted_data(register, extra):
    tid = register(POWER_FEE)
    b = logic.LogicBindings("k")
    plain = priced(await b.calculate_cost(tid, START, END, {POWER: steps()}))
    got = priced(await b.calculate_cost(tid, START, END, {POWER: {**steps(), **extra}}))
    assert got == plain


@pytest.mark.parametrize(
    "convert",
    [
        lambda values: {k.astimezone(ZONE): v for k, v in values.items()},
        lambda values: {pd.Timestamp(k): np.float64(v) for k, v in values.items()},
        lambda values: {k: int(v) for k, v in values.items()},
        lambda values: {k: np.int32(v) for k, v in values.items()},
        lambda values: pd.Series(values),
        lambda values: series(values).tz_convert(ZONE),
        lambda values: series(values).pipe(lambda s: s.set_axis(s.index.as_unit("s"))),
        lambda values: series(values).pipe(lambda s: s.set_axis(s.index.as_unit("ns"))),
        lambda values: series(values).astype("int64"),
        lambda values: series(values).astype("Int64"),
        lambda values: series(values).astype(object),
        lambda values: series(values).iloc[::-1],
        lambda values: {k.astimezone(ZONE) if i % 2 else k: v for i, (k, v) in enumerate(values.items())},
        # dtypes the engine's operations do not take, read as float64
        lambda values: {k: np.float16(v) for k, v in values.items()},
        lambda values: series(values).astype(np.float16),
        lambda values: series(values).astype(np.longdouble),
        lambda values: series(values).astype("category"),
        lambda values: {k: fractions.Fraction(v).limit_denominator() for k, v in values.items()},
    ],
    ids=[
        "zoneinfo-keys",
        "timestamps-and-numpy-floats",
        "ints",
        "numpy-ints",
        "series",
        "series-in-zone",
        "series-in-seconds",
        "series-in-nanoseconds",
        "int-series",
        "nullable-int-series",
        "object-series",
        "series-out-of-order",
        "keys-in-two-zones",
        "numpy-float16s",
        "float16-series",
        "long-double-series",
        "categorical-series",
        "fractions",
    ],
)
async def test_keys_and_values_of_other_types(register, convert):
    tid = register(POWER_FEE)
    b = logic.LogicBindings("k")
    plain = priced(await b.calculate_cost(tid, START, END, {POWER: steps()}))
    assert priced(await b.calculate_cost(tid, START, END, {POWER: convert(steps())})) == plain


@pytest.mark.parametrize(
    "convert",
    [lambda flags: flags, lambda flags: {k.to_pydatetime(): bool(v) for k, v in flags.items()}],
    ids=["bool-series", "bools"],
)
async def test_booleans_are_priced_as_ones_and_zeros(register, convert):
    tid = register(POWER_FEE)
    b = logic.LogicBindings("k")
    flags = series(steps()) > 3
    ones = priced(await b.calculate_cost(tid, START, END, {POWER: dict(flags.astype(float))}))
    assert priced(await b.calculate_cost(tid, START, END, {POWER: convert(flags)})) == ones


MISSING_AT_PEAK = [
    ("nan", lambda values: with_value(values, PEAK, math.nan)),
    ("none", lambda values: with_value(values, PEAK, None)),
    ("pd-na", lambda values: with_value(values, PEAK, pd.NA)),
    (
        "numpy-floats-and-pd-na",
        lambda values: {k: pd.NA if k == PEAK else np.float64(v) for k, v in values.items()},
    ),
    ("nullable-float-series", lambda values: series(with_value(values, PEAK, None)).astype("Float64")),
    ("nullable-int-series", lambda values: series(with_value(values, PEAK, None)).astype("Int64")),
    ("object-series", lambda values: series(values).astype(object).mask(series(values).index == PEAK, pd.NA)),
    ("categorical-series", lambda values: series(with_value(values, PEAK, None)).astype("category")),
    (
        "series-in-zone",
        lambda values: series(with_value(values, PEAK, None)).astype("Float64").tz_convert(ZONE),
    ),
]


@pytest.mark.parametrize("convert", [c for _, c in MISSING_AT_PEAK], ids=[n for n, _ in MISSING_AT_PEAK])
async def test_missing_values_are_priced_as_nan(register, monkeypatch, convert):
    # What pandas reads as missing is no value, as NaN is: the peak hour is left out.
    tid = register(POWER_FEE)
    b = logic.LogicBindings("k")
    plain = priced(await b.calculate_cost(tid, START, END, {POWER: steps()}))
    nan = priced(await b.calculate_cost(tid, START, END, {POWER: with_value(steps(), PEAK, math.nan)}))
    assert nan != plain
    seen = []
    run = logic.domain.run_pipeline
    monkeypatch.setattr(logic.domain, "run_pipeline", lambda **kw: seen.append(kw["inputs"]) or run(**kw))
    assert priced(await b.calculate_cost(tid, START, END, {POWER: convert(steps())})) == nan
    # The engine gets numbers: float64, NaN where a value is missing.
    (given,) = [s for inputs in seen for s in inputs.values()]
    assert given.dtype == np.float64 and given.index[given.isna()].tolist() == [PEAK]


async def test_keys_beyond_nanoseconds_are_checked(register):
    # Timelines and keys in microseconds reach past 2262, where int64 nanoseconds end.
    start = datetime.datetime(2300, 1, 6, tzinfo=ZONE)
    end = start + datetime.timedelta(days=2)
    try:
        pd.date_range(start, periods=2, freq="h")
    except pd.errors.OutOfBoundsDatetime:
        pytest.skip("this pandas makes nanosecond steps only")
    b = logic.LogicBindings("k")
    # A key of 2300 outside a window of 2025, in a series in microseconds.
    tid = register(POWER_FEE)
    far = pd.Series([5.0], index=pd.DatetimeIndex([start]).as_unit("us").tz_convert(UTC))
    given = pd.concat([series(steps()).pipe(lambda s: s.set_axis(s.index.as_unit("us"))), far])
    assert priced(await b.calculate_cost(tid, START, END, {POWER: given})) == priced(
        await b.calculate_cost(tid, START, END, {POWER: steps()})
    )
    # A window of 2300.
    tid = register(models.TariffComponent.model_validate(bounded_component(None, None)))
    values = steps(start=start)
    assert math.isfinite(sum(priced(await b.calculate_cost(tid, start, end, {POWER: values})).values()))
    late = next(iter(values)) + datetime.timedelta(microseconds=1)
    with pytest.raises(ValueError) as info:
        await b.calculate_cost(tid, start, end, {POWER: with_value(values, late, 1.0)})
    assert str(info.value) == not_a_start("data", "2300-01-06 00:00:00.000001+01:00")


async def test_missing_period_start_reads_zero(register):
    tid = register(POWER_FEE)
    b = logic.LogicBindings("k")
    values = steps()
    gap = {k: v for k, v in values.items() if k != FIRST + datetime.timedelta(hours=9)}
    zero = with_value(values, FIRST + datetime.timedelta(hours=9), 0.0)
    assert priced(await b.calculate_cost(tid, START, END, {POWER: gap})) == priced(
        await b.calculate_cost(tid, START, END, {POWER: zero})
    )


NEW_YEAR = datetime.datetime(2025, 1, 1, tzinfo=ZONE)
ACROSS = (datetime.datetime(2024, 12, 30, tzinfo=ZONE), datetime.datetime(2025, 1, 3, tzinfo=ZONE))


def changing_tariff():
    """The fixed fee until the new year, then the fixed and power fees from it."""
    old = FIXED_FEE.model_copy(update={"name": "old fee", "applicable_to": NEW_YEAR})
    new = FIXED_FEE.model_copy(update={"name": "new fee", "applicable_from": NEW_YEAR})
    return old, new, POWER_FEE


async def test_a_tariff_change_inside_the_window_is_not_charged_twice(register):
    tid = register(*changing_tariff())
    data = {POWER: steps(count=96, start=ACROSS[0])}
    costs = await logic.LogicBindings("k").calculate_cost(tid, *ACROSS, data)
    by_name = {c.component.name: c.cost for c in costs}
    # Each fee once, in its own month; the power fee sees January only.
    assert {n: list(c.values()) for n, c in by_name.items() if n != "Effektavgift"} == {
        "old fee": [125.0],
        "new fee": [125.0],
    }
    assert [k.month for k in by_name["old fee"]] == [12] and [k.month for k in by_name["new fee"]] == [1]
    january = {k: v for k, v in data[POWER].items() if k >= NEW_YEAR}
    alone = await logic.LogicBindings("k").calculate_cost(tid, NEW_YEAR, ACROSS[1], {POWER: january})
    assert by_name["Effektavgift"] == {c.component.name: c.cost for c in alone}["Effektavgift"]


async def test_a_tariff_change_inside_a_model_window(register):
    tid = register(*changing_tariff())
    model = highspy.Highs()
    model.silent()
    columns = variables(model, steps(count=96, start=ACROSS[0]))
    costs = await logic.LogicBindings("k").add_to_highs_model(tid, *ACROSS, {}, {POWER: columns}, model)
    assert [c.component.name for c in costs] == ["old fee", "new fee", "Effektavgift"]
    (power,) = [c.cost for c in costs if c.component.name == "Effektavgift"]
    # The power fee's variables are January's: its cost is keyed in January.
    assert all(k >= NEW_YEAR for k in power)
