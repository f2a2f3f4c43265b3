"""The four tariffs of tests/records/tariffs end to end.

On data: a year of metering data (indexed in UTC, as a metering service
sends it) priced by the pipeline run equals the bill written here in plain
pandas from the tariff's own words, with the holiday dates the API client
lists. In a model: over a week the inputs are real HiGHS columns with wide
bounds, fixed to the data by equality rows (never by bounds, which would
hide a one-sided form's slack), the blocks go in through the HiGHS adapter,
and the optimum of the cost equals the computed cost: minimised with the
one-sided forms, and in both directions with the exact ones."""

import asyncio
import dataclasses
import datetime as dt
import pathlib
import zoneinfo
from collections.abc import Callable

import highspy
import numpy as np
import pandas as pd
import pytest

import zedozevaza.bindings._engine as e
from zedozevaza.api_client import APIClient

R = e.Resolution
# The zone object the engine uses (pandas 2 would read the text as a pytz zone).
STOCKHOLM = zoneinfo.ZoneInfo("Europe/Stockholm")
TARIFFS = pathlib.Path(__file__).parent.parent / "records" / "tariffs"
WINTER = [1, 2, 3, 11, 12]
WIDE = 1e4


def local_time(zone, *parts):
    return dt.datetime(*parts, tzinfo=e.timezone_from_str(zone))


def holiday_dates(occurrences, names):
    return {o.date for o in occurrences if o.holiday.value in names}


def peak_hours(index, hours, holidays):
    """Weekday hours in [from, to) of the winter months, holidays left out."""
    local = index.tz_convert(STOCKHOLM)
    return (
        local.month.isin(WINTER)
        & (local.day_of_week < 5)
        & (local.hour >= hours[0])
        & (local.hour < hours[1])
        & ~pd.Index(local.date).isin(list(holidays))
    )


def monthly(series):
    """Per local calendar month, the months labelled by their first instant."""
    return series.tz_convert(STOCKHOLM).resample("MS")


# ---- the bills, as a customer would work them out --------------------------------------------

POWER_FEE_HOLIDAYS = (
    "se/nyarsdagen",
    "se/trettondagsafton",
    "se/trettondedag_jul",
    "se/skartorsdagen",
    "se/langfredagen",
    "se/paskafton",
    "se/paskdagen",
    "se/annandag_pask",
    "se/forsta_maj",
    "se/kristi_himmelsfard",
    "se/pingstafton",
    "se/nationaldagen",
    "se/midsommarafton",
    "se/allhelgonaafton",
    "se/julafton",
    "se/juldagen",
    "se/annandag_jul",
    "se/nyarsafton",
)
ENERGY_HOLIDAYS = (
    "se/nyarsdagen",
    "se/trettondedag_jul",
    "se/langfredagen",
    "se/annandag_pask",
    "se/julafton",
    "se/juldagen",
    "se/annandag_jul",
    "se/nyarsafton",
)


def power_fee_bill(inputs, occurrences, months):
    """59 SEK/kW on the mean of the three highest hourly powers of each month,
    counted on winter weekdays 07-19 outside holidays; no fee (NaN) for a
    month without such hours."""
    power = inputs["grid-import-power"]
    counted = power.where(peak_hours(power.index, (7, 19), holiday_dates(occurrences, POWER_FEE_HOLIDAYS)))
    return monthly(counted).apply(lambda month: month.nlargest(3).mean()) * 59.0


def energy_bill(inputs, occurrences, months):
    """0.80 SEK/kWh on winter weekdays 06-22 outside holidays, 0.30 otherwise;
    an hour whose energy cost is negative (export) counts as 0; 25 SEK a month
    for metering."""
    energy = inputs["grid-import-energy"]
    price = np.where(peak_hours(energy.index, (6, 22), holiday_dates(occurrences, ENERGY_HOLIDAYS)), 0.8, 0.3)
    return monthly((energy * price).clip(lower=0.0)).sum(min_count=1) + 25.0


def fuse_bill(inputs, occurrences, months):
    """Per month the fee of the main fuse's tier: below 17 A 95 SEK, below 26 A
    160, below 51 A 265, from 51 A 410; a month without a reading has no fee."""
    amps = inputs["main-fuse-current"]
    fee = pd.Series(410.0, index=amps.index)
    for limit, level in ((51.0, 265.0), (26.0, 160.0), (17.0, 95.0)):
        fee[amps < limit] = level
    return fee.where(amps.notna()).tz_convert(STOCKHOLM).reindex(months)


def fixed_fee_bill(inputs, occurrences, months):
    """125 SEK a month."""
    return pd.Series(125.0, index=months)


# ---- metering data -----------------------------------------------------------------------------


def hourly_stamps(start, end):
    return pd.date_range(start, end, freq="h", inclusive="left").tz_convert("UTC")


def monthly_stamps(start, end):
    return pd.date_range(start, end, freq="MS", inclusive="left").tz_convert("UTC")


def household_power(stamps, rng):
    """kW drawn by a house with a heat pump: higher in the cold months and in
    the morning and evening, with noise."""
    local = stamps.tz_convert(STOCKHOLM)
    season = 1.0 + np.cos((local.day_of_year.to_numpy() - 15) * 2 * np.pi / 365.0)
    daily = (
        1.0
        + 0.6 * np.exp(-((local.hour.to_numpy() - 8) ** 2) / 6)
        + 0.8 * np.exp(-((local.hour.to_numpy() - 18) ** 2) / 8)
    )
    power = np.round(season * daily * rng.gamma(4.0, 0.5, len(stamps)), 3)
    return power


# Sauna mornings: the year's highest hours fall on public holidays, which
# the power fee leaves out.
SAUNA_DAYS = [
    dt.date(2025, 1, 1),
    dt.date(2025, 1, 6),
    dt.date(2025, 4, 18),
    dt.date(2025, 12, 24),
    dt.date(2025, 12, 31),
]


def power_inputs(stamps, rng, rough=True):
    power = household_power(stamps, rng)
    local = stamps.tz_convert(STOCKHOLM)
    power[pd.Index(local.date).isin(SAUNA_DAYS) & (local.hour >= 9) & (local.hour < 12)] = 40.0
    if rough:
        power[rng.choice(len(power), 40, replace=False)] = np.nan  # readings the meter lost
    return {"grid-import-power": pd.Series(power, index=stamps)}


def energy_inputs(stamps, rng, rough=True):
    # Solar panels export on summer middays: negative net import.
    local = stamps.tz_convert(STOCKHOLM)
    solar = np.where(local.month.isin([5, 6, 7, 8]) & (abs(local.hour - 13) < 3), 3.0, 0.0)
    energy = household_power(stamps, rng) - solar * rng.random(len(stamps))
    if rough:
        energy[rng.choice(len(energy), 40, replace=False)] = np.nan
    return {"grid-import-energy": pd.Series(energy, index=stamps)}


def fuse_inputs(stamps, rng, rough=True):
    amps = rng.choice([10.0, 16.0, 20.0, 25.0, 35.0, 50.0, 63.0, 80.0], len(stamps))
    if rough and len(amps) >= 12:
        amps[:5] = [17.0, 26.0, 51.0, 16.999, 25.5]  # on and next to the tier boundaries
        amps[9] = np.nan
    return {"main-fuse-current": pd.Series(amps, index=stamps)}


@dataclasses.dataclass(frozen=True)
class Tariff:
    file: str
    year: tuple  # local start and end of the year priced on data
    stamps: Callable  # the metering stamps of a window
    # (stamps, rng, rough) -> {dataset id: series}; rough data (for a bill on
    # data only) has lost readings and values on the tier boundaries.
    inputs: Callable
    bill: Callable  # (inputs, holiday occurrences, the window's months) -> monthly cost

    def component(self):
        return e.TariffComponent.model_validate_json((TARIFFS / self.file).read_text())


YEAR_2025 = ((2025, 1, 1), (2026, 1, 1))
CASES = {
    "monthly power fee": Tariff(
        "monthly_power_fee.json", YEAR_2025, hourly_stamps, power_inputs, power_fee_bill
    ),
    "time of use energy": Tariff(
        "time_of_use_energy.json", YEAR_2025, hourly_stamps, energy_inputs, energy_bill
    ),
    "tiered fuse fee": Tariff(
        "tiered_fuse_fee.json", ((2025, 7, 1), (2026, 7, 1)), monthly_stamps, fuse_inputs, fuse_bill
    ),
    "fixed monthly fee": Tariff(
        "fixed_monthly_fee.json", YEAR_2025, hourly_stamps, lambda stamps, rng, rough=True: {}, fixed_fee_bill
    ),
}


def occurrences_for(component, start, end):
    """The holiday occurrences the component's conditions name, from the API
    client, as the engine takes them."""
    names = [h.value for h in component.collect_holidays()]
    if not names:
        return []
    listed = asyncio.run(
        APIClient(api_key="k").list_holidays(start_year=start.year - 1, end_year=end.year + 1, holiday=names)
    )
    return [e.HolidayOccurrence.model_validate(o, from_attributes=True) for o in listed]


def engine_inputs(component, data):
    by_id = {d.id: d for d in component.datasets}
    return {by_id[name]: values for name, values in data.items()}


@pytest.mark.parametrize("case", CASES)
def test_a_year_priced_on_data_equals_the_pandas_bill(case, internals):
    tariff = CASES[case]
    component = tariff.component()
    start, end = (local_time(component.timezone, *t) for t in tariff.year)
    occurrences = occurrences_for(component, start, end)
    stamps = tariff.stamps(start, end)
    data = tariff.inputs(stamps, np.random.default_rng(11))
    bill = tariff.bill(data, occurrences, pd.date_range(start, end, freq="MS", inclusive="left"))
    inputs = engine_inputs(component, data)
    tl = e.build_timeline([component], inputs, occurrences, start_time=start, end_time=end)
    ctx = e.run_pipeline([component], inputs, timeline=tl)

    cost = ctx.all_series[component.cost.id]
    assert ctx.function_blocks == [] and cost.index.equals(tl.get_as(R.MONTHLY)) and len(cost) == 12
    assert cost.index.equals(bill.index)
    np.testing.assert_allclose(cost.to_numpy(), bill.to_numpy(), rtol=1e-12, atol=0.0)
    assert bill.notna().sum() >= 5  # the bill is not NaN throughout
    # The run read the timeline's calendar without making its pandas table.
    assert not internals.table_made(tl)


# ---- a week in a HiGHS model -----------------------------------------------------------------------

WEEKS = {
    "new year, two holidays": ((2025, 1, 1), (2025, 1, 8)),
    "across a month's end": ((2025, 1, 29), (2025, 2, 5)),
    "autumn clock change": ((2025, 10, 22), (2025, 10, 29)),
}
# (assume_convex, minimise): the one-sided forms are exact when the cost is
# pushed down; the exact forms in both directions.
FORMS = [(True, True), (False, True), (False, False)]


def highs_model():
    h = highspy.Highs()
    h.silent()
    h.setOptionValue("mip_rel_gap", 0.0)
    h.setOptionValue("mip_feasibility_tolerance", 1e-9)
    h.setOptionValue("primal_feasibility_tolerance", 1e-9)
    return h


def compile_week(component, data, occurrences, start, end, assume_convex):
    """The week's model as the cost service builds it: the caller's variables
    keyed by UTC datetimes, turned into series by the adapter, the run
    numbered from the model's next column, its blocks added by the adapter;
    then each input fixed to its data by equality rows."""
    h = highs_model()
    adapter = e.HighsAdapter(h)
    by_id = {d.id: d for d in component.datasets}
    inputs = {}
    for name, values in data.items():
        variables = {t.to_pydatetime(): h.addVariable(lb=-WIDE, ub=WIDE) for t in values.index}
        inputs[by_id[name]] = adapter.to_series(variables)
    tl = e.build_timeline([component], inputs, occurrences, start_time=start, end_time=end)
    ctx = e.run_pipeline(
        [component],
        inputs,
        timeline=tl,
        next_available_col=adapter.get_next_available_col(),
        assume_convex=assume_convex,
    )
    adapter.add_blocks(ctx.function_blocks)
    for dataset, vs in inputs.items():
        values = data[dataset.id].to_numpy()
        n = len(values)
        h.addRows(n, values, values, n, np.arange(n, dtype=np.int32), vs.cols.astype(np.int32), np.ones(n))
    return h, tl, ctx


def optimum(h, cost, minimise):
    n = len(cost.cols)
    h.changeColsCost(n, cost.cols.astype(np.int32), np.ones(n))
    h.changeObjectiveSense(highspy.ObjSense.kMinimize if minimise else highspy.ObjSense.kMaximize)
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return np.asarray(h.getSolution().col_value)[cost.cols]


def by_month(index):
    return index.tz_convert(STOCKHOLM).tz_localize(None).to_period("M")


@pytest.mark.parametrize("assume_convex, minimise", FORMS)
@pytest.mark.parametrize("week", WEEKS)
@pytest.mark.parametrize("case", CASES)
def test_a_week_compiled_reproduces_the_computed_cost(case, week, assume_convex, minimise, internals):
    tariff = CASES[case]
    component = tariff.component()
    start, end = (local_time(component.timezone, *t) for t in WEEKS[week])
    occurrences = occurrences_for(component, start, end)
    stamps = tariff.stamps(start, end)
    if tariff.stamps is monthly_stamps:
        # A monthly reading covers its whole month, so it is read from the month's start.
        stamps = monthly_stamps(start.replace(day=1), end)
    data = tariff.inputs(stamps, np.random.default_rng(3), rough=False)

    h, tl, ctx = compile_week(component, data, occurrences, start, end, assume_convex)
    computed = e.run_pipeline([component], engine_inputs(component, data), timeline=tl).all_series[
        component.cost.id
    ]
    cost = ctx.all_series[component.cost.id]
    assert not internals.table_made(tl)
    if not data:
        # Nothing depends on a variable: the cost stays data and nothing is compiled.
        assert ctx.function_blocks == [] and h.getNumCol() == 0
        pd.testing.assert_series_equal(cost, computed)
        return
    assert isinstance(cost, e.VariableSeries)
    values = optimum(h, cost, minimise)

    # The compiled cost has a column for each month that has anything to
    # price; a month with nothing selected is NaN on data and has no column.
    got = pd.Series(values, index=by_month(cost.index))
    want = pd.Series(computed.to_numpy(), index=by_month(computed.index))
    assert got.index.is_unique and got.index.isin(want.index).all()
    assert want.drop(got.index).isna().all()
    np.testing.assert_allclose(got.to_numpy(), want[got.index].to_numpy(), rtol=1e-6, atol=0.0)
    assert h.getInfo().objective_function_value == pytest.approx(want[got.index].sum(), rel=1e-6)
