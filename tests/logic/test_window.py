"""A component's bill covers the requested window cut to where the component
applies, and nothing outside it. Inputs coarser than the window's cut (a
daily price, a weekly fuse, a monthly or yearly subscribed power) and windows
that start inside an hour are priced whole for the period the window cuts,
with the value keyed at that period's true start or at the window's first
step; data outside the window never changes the bill, and no cost entry lies
outside it. Each case's bill is written independently with pandas
(window_support.py), and the same tariff in a HiGHS model, its energy
columns fixed to the data, equals it entry by entry. The bill that the
window fuzzer reads from any component's records (`component_bill`) equals
each hand-written one, and the catalogue's tariffs' bills over windows
across holidays and clock changes."""

from __future__ import annotations

import dataclasses
import datetime
import uuid

import numpy as np
import pandas as pd
import pytest
from window_support import (
    STOCKHOLM,
    UTC,
    add,
    aggregate,
    assert_same,
    bill_of,
    by_period,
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
    resample,
    value_at,
    window_periods,
)

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

SE_TIME_OF_USE = uuid.UUID("966adf77-1aa6-4128-b0c2-066aaf4453b0")

ENERGY = ds("energy", "hourly", "kWh")
GRID_ENERGY = ds("grid-import-energy", "hourly", "kWh")  # the catalogue's input
SUBSCRIBED = ds("subscribed-power", "monthly", "kW")
DAILY_PRICE = ds("daily-price", "daily", "SEK_per_kWh")
YEARLY_KW = ds("yearly-power", "yearly", "kW")
WEEKLY_FUSE = ds("weekly-fuse", "weekly", "kW")
SHARE = ds("weekly-share", "weekly", "%")


@dataclasses.dataclass
class Row:
    tariff: list | uuid.UUID  # components to register, or a catalogue tariff's id
    start: datetime.datetime
    end: datetime.datetime
    data: dict  # public Dataset -> readings
    bill: list  # per component, the pandas bill: amounts keyed at UTC steps

    def expected(self) -> list:
        return [{k: float(v) for k, v in b.items()} for b in self.bill]


@pytest.fixture
def register():
    """Registers a row's tariff in the offline catalogue, which is restored afterwards."""
    tariffs = api_client._tariffs()
    saved = dict(tariffs)

    def add_tariff(row: Row):
        if isinstance(row.tariff, uuid.UUID):
            return row.tariff
        return api_client.register_tariff(models.Tariff(name="window", tariff_components=row.tariff))

    yield add_tariff
    tariffs.clear()
    tariffs.update(saved)


def energy_cost(price: float, resolution: str, source=ENERGY) -> list:
    """`source` kWh times `price` SEK/kWh, summed per period of `resolution`."""
    hourly = ds("energy-cost", "hourly", "SEK")
    return [
        multiply(source, level(price, "SEK_per_kWh"), hourly),
        aggregate(hourly, "sum", ds("energy-sum", resolution, "SEK")),
    ]


def power_fee(source: dict, price: float) -> dict:
    """`source` kW times `price` SEK/kW."""
    return multiply(source, level(price, "SEK_per_kW"), ds("power-fee", source["resolution"], "SEK"))


def total(*parts: dict) -> dict:
    """The sum of the outputs of `parts`, all monthly SEK."""
    return add(ds("cost", "monthly", "SEK"), *(p["output"] for p in parts))


# ---- the rows -------------------------------------------------------------------------------


def monthly_kw_and_energy(months) -> Row:
    """40 SEK/kW of the month's subscribed kW plus 0.5 SEK/kWh, over 10 to 20
    March; the kW given for `months`, a different value each month."""
    energy_part = energy_cost(0.5, "monthly")
    fee = power_fee(SUBSCRIBED, 40.0)
    tariff = [
        component("subscription", [SUBSCRIBED, ENERGY], [fee, *energy_part, total(fee, energy_part[-1])])
    ]
    start, end = local(2025, 3, 10), local(2025, 3, 20)
    kw = {local(2025, m, 1): 7.0 + m for m in months}  # March: 10 kW
    energy = dict.fromkeys(hourly_keys(start, end), 1.0)
    bill = by_period(0.5 * in_window(energy, "hourly", start, end), "monthly", start, end) + 40.0 * by_period(
        in_window(kw, "monthly", start, end), "monthly", start, end
    )
    return Row(tariff, start, end, {public(SUBSCRIBED): kw, public(ENERGY): energy}, [bill])


def daily_prices(days) -> Row:
    """15 January from 10:00, each hour at its day's price, summed per day;
    prices given for `days` of January."""
    hourly_price = ds("hourly-price", "hourly", "SEK_per_kWh")
    hourly = ds("energy-cost", "hourly", "SEK")
    functions = [
        resample(DAILY_PRICE, hourly_price),
        multiply(ENERGY, hourly_price, hourly),
        aggregate(hourly, "sum", ds("cost", "daily", "SEK")),
    ]
    tariff = [component("daily price", [DAILY_PRICE, ENERGY], functions)]
    start, end = local(2025, 1, 15, 10), local(2025, 1, 16)
    prices = {local(2025, 1, d): 0.5 + d / 100 for d in days}
    keys = hourly_keys(start, end)
    energy = dict(zip(keys, np.linspace(0.5, 3.1, len(keys)).round(2).tolist()))
    hours = in_window(energy, "hourly", start, end)
    bill = by_period(hours * value_at(prices, "daily", hours.index, start, end), "daily", start, end)
    return Row(tariff, start, end, {public(DAILY_PRICE): prices, public(ENERGY): energy}, [bill])


def yearly_kw_per_day() -> Row:
    """16 kW keyed 1 January, at 0.5 SEK/kW a day, over 12 to 14 March."""
    daily_kw = ds("daily-power", "daily", "kW")
    tariff = [
        component("subscribed power", [YEARLY_KW], [resample(YEARLY_KW, daily_kw), power_fee(daily_kw, 0.5)])
    ]
    start, end = local(2025, 3, 12), local(2025, 3, 14)
    kw = {local(2025, 1, 1): 16.0}
    days = pd.DatetimeIndex(list(window_periods(start, end, "daily", STOCKHOLM).values()))
    bill = 0.5 * value_at(kw, "yearly", days, start, end)
    return Row(tariff, start, end, {public(YEARLY_KW): kw}, [bill])


def fee_energy_and_kw(kw_key: datetime.datetime) -> Row:
    """100 SEK a month, 1 SEK/kWh summed per month and 10 SEK/kW of a monthly
    kW keyed at `kw_key`, over 10 to 20 March; readings from 1 March to 30 April."""
    fee = constant(100.0, ds("fee", "monthly", "SEK"))
    energy_part = energy_cost(1.0, "monthly")
    kw_fee = power_fee(SUBSCRIBED, 10.0)
    functions = [fee, *energy_part, kw_fee, total(fee, energy_part[-1], kw_fee)]
    tariff = [component("fee, energy and power", [ENERGY, SUBSCRIBED], functions)]
    start, end = local(2025, 3, 10), local(2025, 3, 20)
    energy = dict.fromkeys(hourly_keys(local(2025, 3, 1), local(2025, 5, 1)), 1.0)
    kw = {kw_key: 5.0}
    bill = (
        100.0
        + by_period(in_window(energy, "hourly", start, end), "monthly", start, end)
        + 10.0 * by_period(in_window(kw, "monthly", start, end), "monthly", start, end)
    )
    return Row(tariff, start, end, {public(ENERGY): energy, public(SUBSCRIBED): kw}, [bill])


def weekly_fuse() -> Row:
    """100 SEK a month plus 2 SEK/kW of the month's highest weekly fuse, over
    October; the fuse keyed at its Mondays, the first on 29 September."""
    fee = constant(100.0, ds("fee", "monthly", "SEK"))
    top = aggregate(WEEKLY_FUSE, "max", ds("top", "monthly", "kW"))
    fuse_fee = power_fee(top["output"], 2.0)
    tariff = [component("fuse", [WEEKLY_FUSE], [fee, top, fuse_fee, total(fee, fuse_fee)])]
    start, end = local(2025, 10, 1), local(2025, 11, 1)
    mondays = [local(2025, 9, 29), *(local(2025, 10, d) for d in (6, 13, 20, 27))]
    fuse = dict(zip(mondays, [16.0, 18.0, 21.0, 20.0, 17.0]))
    weeks = in_window(fuse, "weekly", start, end)  # the week of 29 September keyed 1 October
    bill = 100.0 + 2.0 * by_period(weeks, "monthly", start, end, how="max")
    return Row(tariff, start, end, {public(WEEKLY_FUSE): fuse}, [bill])


def monthly_min_and_mean() -> Row:
    """10 SEK/kW of a monthly kW keyed 1 March plus the month's lowest (one
    component) or mean (another) hourly kWh at 1 SEK/kWh, over 10 to 20 March
    with readings for those days only."""
    start, end = local(2025, 3, 10), local(2025, 3, 20)
    keys = hourly_keys(start, end)
    energy = dict(zip(keys, np.linspace(1.01, 3.024, len(keys)).tolist()))  # lowest 1.01, mean 2.017
    kw = {local(2025, 3, 1): 5.0}
    tariff, bill = [], []
    for how in ("min", "mean"):
        reduced = aggregate(ENERGY, how, ds("reduced", "monthly", "kWh"))
        priced = multiply(reduced["output"], level(1.0, "SEK_per_kWh"), ds("priced", "monthly", "SEK"))
        kw_fee = power_fee(SUBSCRIBED, 10.0)
        functions = [reduced, priced, kw_fee, total(priced, kw_fee)]
        tariff.append(component(f"monthly {how}", [ENERGY, SUBSCRIBED], functions))
        hours = in_window(energy, "hourly", start, end)
        bill.append(
            by_period(hours, "monthly", start, end, how=how)
            + 10.0 * by_period(in_window(kw, "monthly", start, end), "monthly", start, end)
        )
    return Row(tariff, start, end, {public(ENERGY): energy, public(SUBSCRIBED): kw}, bill)


NEW_YEAR = local(2026, 1, 1)


def rate_change(weekly: bool) -> Row:
    """1 SEK/kWh until 1 January 2026 and 2 SEK/kWh from it, two components,
    summed per day over 22 December to 5 January; with `weekly`, each hour's
    kWh is first scaled by a weekly share (100 %), whose week of 29 December
    straddles the change."""
    start, end = local(2025, 12, 22), local(2026, 1, 5)
    energy = dict.fromkeys(hourly_keys(start, end), 1.0)
    shares = {local(2025, 12, 22): 1.0, local(2025, 12, 29): 1.0}
    tariff, bill = [], []
    for rate, lo, hi, applies in (
        (1.0, start, NEW_YEAR, {"applicable_to": NEW_YEAR.isoformat()}),
        (2.0, NEW_YEAR, end, {"applicable_from": NEW_YEAR.isoformat()}),
    ):
        scaled, datasets, functions = ENERGY, [ENERGY], []
        if weekly:
            hourly_share, scaled = ds("hourly-share", "hourly", "%"), ds("scaled", "hourly", "kWh")
            datasets = [ENERGY, SHARE]
            functions = [resample(SHARE, hourly_share), multiply(ENERGY, hourly_share, scaled)]
        functions += energy_cost(rate, "daily", source=scaled)
        tariff.append(component(f"rate {rate:g}", datasets, functions, **applies))
        # Each component's bill covers the window cut to where it applies, [lo, hi).
        hours = in_window(energy, "hourly", lo, hi)
        share = value_at(shares, "weekly", hours.index, lo, hi) if weekly else 1.0
        bill.append(by_period(rate * hours * share, "daily", lo, hi))
    data = {public(ENERGY): energy, **({public(SHARE): shares} if weekly else {})}
    return Row(tariff, start, end, data, bill)


def time_of_use_from_half_past_ten(first_reading: int) -> Row:
    """The catalogue's time-of-use tariff on Wednesday 8 January 2025 from
    10:30, 1 kWh an hour, readings from `first_reading` o'clock."""
    start, end = local(2025, 1, 8, 10, 30), local(2025, 1, 9)
    energy = dict.fromkeys(hourly_keys(local(2025, 1, 8, first_reading), end), 1.0)
    hours = in_window(energy, "hourly", start, end)
    wall = hours.index.tz_convert(STOCKHOLM)
    # A winter weekday that is no holiday is high load from 06:00 to 22:00.
    high = (wall.day_of_week < 5) & (wall.hour >= 6) & (wall.hour < 22)
    price = pd.Series(np.where(high, 0.7625, 0.3125), index=hours.index)
    months = by_period(hours, "monthly", start, end).index
    bill = [
        pd.Series(465.0, index=months),
        by_period(hours * price, "monthly", start, end),
        by_period(hours * 0.439, "monthly", start, end),
    ]
    return Row(SE_TIME_OF_USE, start, end, {public(GRID_ENERGY): energy}, bill)


LORD_HOWE = "Australia/Lord_Howe"


def lord_howe_half_hour() -> Row:
    """1 SEK/kWh summed per day in Australia/Lord_Howe on 6 April 2025, when
    02:00 goes back to 01:30: the 30-minute hour from 01:30 (5 kWh) ends where
    the window starts, at 02:00."""
    tariff = [component("energy", [ENERGY], energy_cost(1.0, "daily"), timezone=LORD_HOWE)]
    start = datetime.datetime(2025, 4, 5, 15, 30, tzinfo=UTC)  # 02:00+10:30
    end = datetime.datetime(2025, 4, 5, 19, 30, tzinfo=UTC)  # 06:00+10:30
    half_hour = datetime.datetime(2025, 4, 5, 15, 0, tzinfo=UTC)  # 01:30+10:30
    energy = {half_hour: 5.0, **{start + datetime.timedelta(hours=h): 1.0 + h for h in range(4)}}
    bill = by_period(in_window(energy, "hourly", start, end, LORD_HOWE), "daily", start, end, zone=LORD_HOWE)
    return Row(tariff, start, end, {public(ENERGY): energy}, [bill])


def from_now(first_reading: int) -> Row:
    """0.5 SEK/kWh summed per month from 10:07:13 (as datetime.now() gives),
    hourly readings from `first_reading` o'clock."""
    tariff = [component("energy", [ENERGY], energy_cost(0.5, "monthly"))]
    start, end = local(2025, 1, 8, 10, 7, 13), local(2025, 1, 9)
    keys = hourly_keys(local(2025, 1, 8, first_reading), end)
    energy = dict(zip(keys, (1.0 + 0.25 * np.arange(len(keys))).tolist()))
    bill = by_period(0.5 * in_window(energy, "hourly", start, end), "monthly", start, end)
    return Row(tariff, start, end, {public(ENERGY): energy}, [bill])


ROWS = [
    pytest.param(monthly_kw_and_energy(range(1, 13)), id="monthly-kw-whole-year"),
    pytest.param(monthly_kw_and_energy([3]), id="monthly-kw-march-alone"),
    pytest.param(monthly_kw_and_energy([1, 3, 12]), id="monthly-kw-january-march-december"),
    pytest.param(daily_prices(range(1, 32)), id="daily-prices-month"),
    pytest.param(daily_prices([15]), id="daily-prices-the-day-alone"),
    pytest.param(yearly_kw_per_day(), id="yearly-kw-per-day"),
    pytest.param(fee_energy_and_kw(local(2025, 3, 10)), id="monthly-kw-keyed-at-first-step"),
    pytest.param(fee_energy_and_kw(local(2025, 3, 1)), id="monthly-kw-keyed-at-month-start"),
    pytest.param(weekly_fuse(), id="weekly-fuse-october"),
    pytest.param(monthly_min_and_mean(), id="monthly-min-mean-window-readings"),
    pytest.param(rate_change(weekly=True), id="rate-change-weekly-input"),
    pytest.param(rate_change(weekly=False), id="rate-change-hourly-only"),
    pytest.param(time_of_use_from_half_past_ten(0), id="time-of-use-from-10-30-readings-from-00"),
    pytest.param(time_of_use_from_half_past_ten(10), id="time-of-use-from-10-30-readings-from-10"),
    pytest.param(lord_howe_half_hour(), id="lord-howe-30-minute-hour"),
    pytest.param(from_now(11), id="start-off-the-quarter-hour-readings-from-11"),
    pytest.param(from_now(10), id="start-off-the-quarter-hour-readings-from-10"),
]


def is_energy(dataset: models.Dataset) -> bool:
    return dataset.resolution == "hourly" and dataset.unit == "kWh"


@pytest.mark.parametrize("row", ROWS)
async def test_the_bill_covers_the_window(register, row):
    tid = register(row)
    costs = await logic.LogicBindings("k").calculate_cost(tid, row.start, row.end, row.data)
    assert_same(bill_of(costs), row.expected())


def components_of(tariff: list | uuid.UUID) -> list:
    if isinstance(tariff, uuid.UUID):
        return api_client._tariffs()[tariff].tariff_components
    return tariff


@pytest.mark.parametrize("row", ROWS)
def test_the_bill_read_from_the_records_is_the_hand_written_one(row):
    """component_bill, the window fuzzer's reading of any component's
    records, against each row's bill written for it by hand."""
    got = [component_bill(c, row.start, row.end, row.data) for c in components_of(row.tariff)]
    assert_same(got, row.expected())


# Windows over the catalogue's tariffs: holidays fixed and from Easter, both
# clock changes, a start inside an hour, a component that stops applying.
CATALOGUE_WINDOWS = {
    "january": (local(2025, 1, 1), local(2025, 2, 1)),
    "from-10-30": (local(2025, 1, 8, 10, 30), local(2025, 1, 10)),
    "spring-change": (local(2025, 3, 27, 6, 45), local(2025, 4, 3)),
    "easter": (local(2025, 4, 16), local(2025, 4, 23)),
    "autumn-change": (local(2025, 10, 20, 10, 15), local(2025, 11, 3)),
    "new-year": (local(2025, 12, 20), local(2026, 1, 8)),
}


@pytest.mark.parametrize("tid", list(api_client._tariffs()), ids=lambda t: api_client._tariffs()[t].name)
@pytest.mark.parametrize("window", CATALOGUE_WINDOWS.values(), ids=list(CATALOGUE_WINDOWS))
async def test_the_catalogue_bills_are_the_ones_read_from_the_records(tid, window):
    start, end = window
    hours = hourly_keys(local(2025, 1, 1), local(2026, 2, 1))
    energy = dict(zip(hours, np.random.default_rng(7).uniform(0.0, 8.0, len(hours)).round(1).tolist()))
    (dataset,) = await logic.LogicBindings("k").get_input_datasets(tid, start, end)
    costs = await logic.LogicBindings("k").calculate_cost(tid, start, end, {dataset: energy})
    want = [component_bill(c, start, end, {dataset: energy}) for c in components_of(tid)]
    assert_same(bill_of(costs), want)


# On data a period start without a reading counts as 0.0; a model has no
# column to stand for it, so it names the period and the window instead.
WITHOUT_A_COLUMN = {"start-off-the-quarter-hour-readings-from-11"}


@pytest.mark.parametrize("row", [r for r in ROWS if r.id not in WITHOUT_A_COLUMN])
async def test_the_model_equals_the_bill(register, row):
    """The energy readings as model columns, the other inputs as data."""
    tid = register(row)
    columns = {d: v for d, v in row.data.items() if is_energy(d)}
    data = {d: v for d, v in row.data.items() if d not in columns}
    assert_same(await model_bill(tid, row.start, row.end, data, columns), row.expected())


async def test_a_model_refuses_variables_that_leave_a_period_of_the_window_without_one(register):
    row = from_now(11)
    tid = register(row)
    with pytest.raises(ValueError) as info:
        await model_bill(tid, row.start, row.end, {}, row.data)
    assert str(info.value) == (
        "variables of dataset 'energy' hold no variable for the hourly period from 2025-01-08 10:00:00+01:00, "
        "which the window from 2025-01-08 10:07:13+01:00 to 2025-01-09 00:00:00+01:00 takes in; a model needs "
        "one for each hourly period of its window"
    )


# ---- the value of the period the window's start cuts ---------------------------------------

CUT = [
    pytest.param(
        fee_energy_and_kw(local(2025, 3, 1)), SUBSCRIBED, local(2025, 3, 1), local(2025, 3, 10), id="monthly"
    ),
    pytest.param(weekly_fuse(), WEEKLY_FUSE, local(2025, 9, 29), local(2025, 10, 1), id="weekly"),
    pytest.param(
        time_of_use_from_half_past_ten(10),
        GRID_ENERGY,
        local(2025, 1, 8, 10),
        local(2025, 1, 8, 10, 30),
        id="hourly",
    ),
]


@pytest.mark.parametrize("row, dataset, true_start, first_step", CUT)
@pytest.mark.parametrize("given_as", ["data", "variables"])
async def test_the_cut_period_is_keyed_at_its_start_or_at_the_first_step_not_both(
    register, row, dataset, true_start, first_step, given_as
):
    tid = register(row)
    key = public(dataset)
    others = {t: v for t, v in row.data[key].items() if t not in (true_start, first_step)}
    data = {d: v for d, v in row.data.items() if d != key}

    async def priced(values):
        if given_as == "data":
            costs = await logic.LogicBindings("k").calculate_cost(
                tid, row.start, row.end, {**data, key: values}
            )
            return bill_of(costs)
        return await model_bill(tid, row.start, row.end, data, {key: values})

    at_start = await priced({**others, true_start: 3.0})
    assert_same(await priced({**others, first_step: 3.0}), at_start)
    with pytest.raises(ValueError, match=dataset["id"]) as info:
        await priced({**others, true_start: 3.0, first_step: 4.0})
    # The first step is the start of the period it cuts: what is refused is the second value.
    assert "is not the start of" not in str(info.value)
