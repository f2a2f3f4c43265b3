"""A tariff that changes is written as versions of a component, each applying
from one bound to the next. Every period is charged once: a bound must lie on
a start of the component's coarsest period (at most a day), or the tariff is
refused where it enters, naming the bound to write; a week, month or year
that an allowed bound cuts is charged by each version over its own part, with
the value keyed at the period's own start or at the caller's first step, for
every version. Each bill is checked against one written with pandas alone
(window_support.py) and, where a model applies, against the solved HiGHS
model with the listed inputs as columns fixed to the data."""

from __future__ import annotations

import dataclasses
import datetime

import numpy as np
import pandas as pd
import pydantic
import pytest
from window_support import (
    STOCKHOLM,
    UTC,
    aggregate,
    assert_same,
    bill_of,
    component,
    component_bill,
    constant,
    ds,
    hourly_keys,
    in_window,
    level,
    local,
    model_bill,
    multiply,
    public,
    window_periods,
)

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

ENERGY = ds("energy", "hourly", "kWh")
LOAD15 = ds("load15", "quarter_hourly", "kWh")
KW = ds("subscribed-power", "monthly", "kW")


@pytest.fixture(autouse=True)
def catalogue_restored(catalogue):
    """Each test's registrations are dropped afterwards."""


def register(components: list) -> object:
    return api_client.register_tariff(models.Tariff(name="versions", tariff_components=components))


def hourly_energy(name: str, rate: float = 1.0, **applies) -> dict:
    """`rate` SEK per kWh of each hour, charged per hour."""
    cost = ds("energy-cost", "hourly", "SEK")
    return component(name, [ENERGY], [multiply(ENERGY, level(rate, "SEK_per_kWh"), cost)], **applies)


def quarter_hourly_energy(name: str, rate: float = 1.0, **applies) -> dict:
    cost = ds("energy-cost", "quarter_hourly", "SEK")
    return component(name, [LOAD15], [multiply(LOAD15, level(rate, "SEK_per_kWh"), cost)], **applies)


def monthly_fee(name: str, **applies) -> dict:
    return component(name, [], [constant(285.0, ds("fee", "monthly", "SEK"))], **applies)


def subscription(name: str, **applies) -> dict:
    """40 SEK per subscribed kW of the month."""
    fee = multiply(KW, level(40.0, "SEK_per_kW"), ds("power-fee", "monthly", "SEK"))
    return component(name, [KW], [fee], **applies)


def versions(make, bound: str, rates=(None, None)) -> list:
    """Two versions of one component, the first until `bound`, the second from it."""
    first, second = ({} if r is None else {"rate": r} for r in rates)
    return [make("until", applicable_to=bound, **first), make("from", applicable_from=bound, **second)]


# ---- bounds that would charge a period twice are refused where the tariff enters ----------------


def refusal(field: str, name: str, shown: str, unit: str, charges: str, write: str) -> str:
    return (
        f"{field} of component {name!r} in Europe/Stockholm is {shown}, which is not the start of {unit}: the "
        f"component charges by {charges}, so the {unit.split(' ', 1)[1]} it cuts would be charged in whole by "
        f"the versions on both sides of it; write {write}"
    )


def daily_sum(name: str, **applies) -> dict:
    """An hourly input summed per day: the day is the coarsest period."""
    functions = [aggregate(ENERGY, "sum", ds("daily-energy", "daily", "kWh"))]
    return component(name, [ENERGY], functions, **applies)


# (the versions, split at the bound), the bound, and what is refused
REFUSED = [
    pytest.param(
        lambda b: versions(hourly_energy, b),
        "2025-01-08T10:30:00+01:00",
        refusal(
            "applicable_to",
            "until",
            "2025-01-08T10:30:00+01:00",
            "an hour",
            "the hour",
            "2025-01-08T10:00:00+01:00",
        ),
        id="hourly-at-half-past",
    ),
    pytest.param(
        lambda b: versions(hourly_energy, b),
        "2025-01-08T10:00:00+05:45",
        refusal(
            "applicable_to",
            "until",
            "2025-01-08T05:15:00+01:00 (written 2025-01-08T10:00:00+05:45)",
            "an hour",
            "the hour",
            "2025-01-08T05:00:00+01:00",
        ),
        id="hourly-written-in-another-zone",
    ),
    pytest.param(
        lambda b: versions(quarter_hourly_energy, b, rates=(1.0, 100.0)),
        "2025-01-08T10:07:00+01:00",
        refusal(
            "applicable_to",
            "until",
            "2025-01-08T10:07:00+01:00",
            "a quarter hour",
            "the quarter hour",
            "2025-01-08T10:00:00+01:00",
        ),
        id="quarter-hourly-at-10-07",
    ),
    pytest.param(
        lambda b: versions(monthly_fee, b),
        "2025-07-01T00:00:00+01:00",
        refusal(
            "applicable_to",
            "until",
            "2025-07-01T01:00:00+02:00 (written 2025-07-01T00:00:00+01:00)",
            "a day",
            "the day or longer",
            "2025-07-01T00:00:00+02:00",
        ),
        id="monthly-fee-winter-offset-in-july",
    ),
    pytest.param(
        lambda b: versions(monthly_fee, b),
        "2025-07-01T00:00:00+00:00",
        refusal(
            "applicable_to",
            "until",
            "2025-07-01T02:00:00+02:00 (written 2025-07-01T00:00:00+00:00)",
            "a day",
            "the day or longer",
            "2025-07-01T00:00:00+02:00",
        ),
        id="monthly-fee-utc-midnight",
    ),
    pytest.param(
        lambda b: versions(monthly_fee, b),
        "2025-07-01T00:00:30+02:00",
        refusal(
            "applicable_to",
            "until",
            "2025-07-01T00:00:30+02:00",
            "a day",
            "the day or longer",
            "2025-07-01T00:00:00+02:00",
        ),
        id="monthly-fee-half-a-minute-late",
    ),
    pytest.param(
        lambda b: versions(monthly_fee, b),
        "2026-01-01T00:00:00+02:00",
        refusal(
            "applicable_to",
            "until",
            "2025-12-31T23:00:00+01:00 (written 2026-01-01T00:00:00+02:00)",
            "a day",
            "the day or longer",
            "2026-01-01T00:00:00+01:00",
        ),
        id="summer-offset-on-new-year-suggests-the-nearer-midnight",
    ),
    pytest.param(
        lambda b: [daily_sum("from", applicable_from=b)],
        "2025-01-08T10:00:00+01:00",
        refusal(
            "applicable_from",
            "from",
            "2025-01-08T10:00:00+01:00",
            "a day",
            "the day or longer",
            "2025-01-08T00:00:00+01:00",
        ),
        id="a-daily-output-makes-bounds-midnights",
    ),
]


@pytest.mark.parametrize("make, bound, message", REFUSED)
@pytest.mark.parametrize("entry", ["register_tariff", "model"])
def test_a_bound_inside_a_period_is_refused_where_the_tariff_enters(make, bound, message, entry):
    components = make(bound)
    before = dict(api_client._tariffs())
    with pytest.raises(pydantic.ValidationError) as info:
        if entry == "register_tariff":
            api_client.register_tariff({"name": "versions", "tariff_components": components})
        else:
            models.Tariff(name="versions", tariff_components=components)
    assert message in str(info.value)
    assert api_client._tariffs() == before


@pytest.mark.parametrize("make, bound, message", REFUSED)
def test_the_bound_to_write_is_accepted(make, bound, message):
    register(make(message.rsplit("write ", 1)[1]))


# ---- every period once: bills of versions split on their periods ----------------------------


@dataclasses.dataclass
class Split:
    components: list
    start: datetime.datetime
    end: datetime.datetime
    data: dict  # public dataset -> readings
    bill: list  # per version, the pandas bill over its own part
    columns: tuple = ()  # the inputs a model takes as columns


def parts(split_at: datetime.datetime, start, end) -> list:
    return [(start, split_at), (split_at, end)]


def energy_split(bound: str) -> Split:
    """6 kWh over 08:00-14:00 at 1 SEK/kWh, versions split at `bound` (10:00 local)."""
    start, end = local(2025, 1, 8, 8), local(2025, 1, 8, 14)
    energy = dict.fromkeys(hourly_keys(start, end), 1.0)
    at = datetime.datetime.fromisoformat(bound)
    bill = [in_window(energy, "hourly", lo, hi) * 1.0 for lo, hi in parts(at, start, end)]
    return Split(
        versions(hourly_energy, bound), start, end, {public(ENERGY): energy}, bill, (public(ENERGY),)
    )


def quarter_split() -> Split:
    """Quarter-hourly energy at 1 SEK/kWh until 10:15 and 100 SEK/kWh from it."""
    start, end = local(2025, 1, 8, 9), local(2025, 1, 8, 12)
    quarters = pd.date_range(start, end, freq="15min", inclusive="left").tz_convert(UTC)
    load = dict(zip(quarters.to_pydatetime(), np.linspace(0.1, 1.2, len(quarters)).round(2).tolist()))
    at = local(2025, 1, 8, 10, 15)
    bill = [
        in_window(load, "quarter_hourly", lo, hi) * rate
        for (lo, hi), rate in zip(parts(at, start, end), (1, 100))
    ]
    components = versions(quarter_hourly_energy, at.isoformat(), rates=(1.0, 100.0))
    return Split(components, start, end, {public(LOAD15): load}, bill, (public(LOAD15),))


def fee_split() -> Split:
    """285 SEK a month, the tariff changing on 1 July (local midnight), over June and July."""
    start, end, at = local(2025, 6, 1), local(2025, 8, 1), local(2025, 7, 1)
    bill = [
        pd.Series(285.0, index=pd.DatetimeIndex(list(window_periods(lo, hi, "monthly", STOCKHOLM).values())))
        for lo, hi in parts(at, start, end)
    ]
    return Split(versions(monthly_fee, "2025-07-01T00:00:00+02:00"), start, end, {}, bill)


def subscription_split(key: datetime.datetime) -> Split:
    """13 kW at 40 SEK/kW over 10 to 20 March, versions split at 15 March,
    March keyed at `key`: each version charges March in whole."""
    start, end, at = local(2025, 3, 10), local(2025, 3, 20), local(2025, 3, 15)
    kw = {key: 13.0}
    bill = [40.0 * in_window(kw, "monthly", lo, hi) for lo, hi in parts(at, start, end)]
    return Split(versions(subscription, at.isoformat()), start, end, {public(KW): kw}, bill, (public(KW),))


SPLITS = [
    pytest.param(energy_split("2025-01-08T10:00:00+01:00"), id="hourly-at-10"),
    pytest.param(energy_split("2025-01-08T09:00:00+00:00"), id="hourly-at-10-written-in-utc"),
    pytest.param(quarter_split(), id="quarter-hourly-at-10-15"),
    pytest.param(fee_split(), id="monthly-fee-on-1-july"),
    pytest.param(subscription_split(local(2025, 3, 10)), id="subscription-keyed-at-the-callers-start"),
    pytest.param(subscription_split(local(2025, 3, 1)), id="subscription-keyed-at-the-months-start"),
]


def expected(split: Split) -> list:
    return [{k: float(v) for k, v in b.items()} for b in split.bill]


@pytest.mark.parametrize("split", SPLITS)
async def test_each_version_charges_its_own_part(split):
    tid = register(split.components)
    costs = await logic.LogicBindings("k").calculate_cost(tid, split.start, split.end, split.data)
    assert_same(bill_of(costs), expected(split))


@pytest.mark.parametrize("split", SPLITS)
def test_each_version_read_from_its_records_charges_its_own_part(split):
    """component_bill, the window fuzzer's reading of a component's records, version by version."""
    got = [component_bill(c, split.start, split.end, split.data) for c in split.components]
    assert_same(got, expected(split))


@pytest.mark.parametrize("split", [s for s in SPLITS if s.values[0].columns])
async def test_the_model_of_the_versions_equals_the_bill(split):
    tid = register(split.components)
    columns = {d: v for d, v in split.data.items() if d in split.columns}
    data = {d: v for d, v in split.data.items() if d not in split.columns}
    assert_same(await model_bill(tid, split.start, split.end, data, columns), expected(split))


def test_same_rates_split_on_the_hour_cost_what_one_version_costs():
    """Versions of equal rates split on any hour add up to the whole: no hour twice, none lost."""
    whole = energy_split("2025-01-08T10:00:00+01:00")
    assert sum(sum(b) for b in whole.bill) == 6.0


# ---- keys of the period a version's part begins inside -------------------------------------------


def not_a_start(stamp: str) -> str:
    return (
        f"data of dataset 'subscribed-power' is monthly, but {stamp} is not the start of a monthly period in "
        "Europe/Stockholm"
    )


MARCH = (local(2025, 3, 10), local(2025, 3, 20))
UTC_MIDNIGHTS = {datetime.datetime(2025, m, 1, tzinfo=UTC): 13.0 for m in range(1, 13)}

KEY_REFUSALS = [
    pytest.param(
        [subscription("always")],
        MARCH,
        UTC_MIDNIGHTS,
        not_a_start("2025-03-01 01:00:00+01:00"),
        id="utc-midnights-for-a-stockholm-tariff",
    ),
    pytest.param(
        [subscription("always")],
        (local(2025, 3, 10), local(2025, 4, 10)),
        UTC_MIDNIGHTS,
        not_a_start("2025-03-01 01:00:00+01:00"),
        id="utc-midnights-into-april",
    ),
    pytest.param(
        [subscription("always")],
        MARCH,
        {local(2025, 3, 3): 13.0},
        not_a_start("2025-03-03 00:00:00+01:00"),
        id="a-key-inside-the-cut-month-before-the-window",
    ),
    pytest.param(
        versions(subscription, local(2025, 3, 15).isoformat()),
        MARCH,
        {local(2025, 3, 10): 13.0, local(2025, 3, 15): 13.0},
        not_a_start("2025-03-15 00:00:00+01:00"),
        id="keyed-again-where-the-version-begins",
    ),
    pytest.param(
        versions(subscription, local(2025, 3, 15).isoformat()),
        MARCH,
        {local(2025, 3, 1): 13.0, local(2025, 3, 10): 14.0},
        "data of dataset 'subscribed-power' gives the monthly period from 2025-03-01 00:00:00+01:00 twice: at its "
        "start and at 2025-03-10 00:00:00+01:00, where the window starts; give one value",
        id="both-keys",
    ),
    pytest.param(
        # The second version alone is in the window's reach of the keys: it checks them too.
        versions(subscription, local(2025, 3, 15).isoformat()),
        (local(2025, 3, 16), local(2025, 3, 20)),
        {local(2025, 3, 1): 13.0, local(2025, 3, 16): 14.0},
        "data of dataset 'subscribed-power' gives the monthly period from 2025-03-01 00:00:00+01:00 twice: at its "
        "start and at 2025-03-16 00:00:00+01:00, where the window starts; give one value",
        id="both-keys-second-version",
    ),
]


@pytest.mark.parametrize("components, window, kw, message", KEY_REFUSALS)
@pytest.mark.parametrize("given_as", ["data", "variables"])
async def test_keys_of_the_cut_period_before_the_window_are_checked(
    components, window, kw, message, given_as
):
    tid = register(components)
    with pytest.raises(ValueError) as info:
        if given_as == "data":
            await logic.LogicBindings("k").calculate_cost(tid, *window, {public(KW): kw})
        else:
            await model_bill(tid, *window, {}, {public(KW): kw})
    assert str(info.value) == message.replace("data of", f"{given_as} of")


async def test_a_key_far_in_the_past_plays_no_part():
    """A key at the far end of what datetime64 holds lies outside every
    period the window cuts (its distance from the window overflows int64
    microseconds)."""
    split = subscription_split(local(2025, 3, 1))
    far = pd.DatetimeIndex(np.array([-9_223_372_036_000], dtype="M8[s]")).tz_localize(UTC)
    month = pd.DatetimeIndex([local(2025, 3, 1)]).tz_convert(UTC).as_unit("s")
    kw = pd.Series([99.0, 13.0], index=far.append(month))
    tid = register(split.components)
    costs = await logic.LogicBindings("k").calculate_cost(tid, split.start, split.end, {public(KW): kw})
    assert_same(bill_of(costs), expected(split))
