"""How metered data is laid onto a tariff's period starts, as the user guide states it:
a missing period start counts as zero, NaN is no value, values outside the window
are not used, and values off the period starts are refused."""

import asyncio
import datetime as dt
import uuid

import numpy as np
import pandas as pd
import pytest

from zedozevaza.bindings.logic import LogicBindings

SE_POWER = uuid.UUID("7bf2a4ff-929c-4f67-90dd-be5f461addd3")
ENERGY_FEE = 0.2125 + 0.439  # SEK per kWh: the transfer fee and the energy tax
START = dt.datetime(2025, 1, 6, tzinfo=dt.UTC)
END = dt.datetime(2025, 1, 8, tzinfo=dt.UTC)
HOURS = pd.date_range(START, END, freq="h", inclusive="left")


def energy_bill(values: pd.Series) -> float:
    """The tariff's per-kWh components (all but the fixed and the power fee) on `values`."""

    async def price():
        bindings = LogicBindings("test")
        (energy,) = await bindings.get_input_datasets(SE_POWER, START, END)
        costs = await bindings.calculate_cost(SE_POWER, START, END, {energy: values})
        return sum(
            sum(c.cost.values()) for c in costs if c.component.name in ("Överföringsavgift", "Energiskatt")
        )

    return asyncio.run(price())


def with_nan(series: pd.Series, count: int) -> pd.Series:
    series = series.copy()
    series.iloc[:count] = np.nan
    return series


@pytest.mark.parametrize(
    ("values", "kwh_priced"),
    [
        (pd.Series(2.0, index=HOURS), 2.0 * 48),
        (pd.Series(2.0, index=HOURS).drop(HOURS[10:30]), 2.0 * 28),  # a gap counts as no use
        (with_nan(pd.Series(2.0, index=HOURS), 5), 2.0 * 43),  # NaN is no value
        # values outside the window are not used
        (
            pd.Series(
                2.0, index=pd.date_range(START - dt.timedelta(days=1), END + dt.timedelta(days=1), freq="h")
            ),
            2.0 * 48,
        ),
        # the same instants written in local time
        (pd.Series(2.0, index=HOURS.tz_convert("Europe/Stockholm")), 2.0 * 48),
    ],
    ids=["complete", "gap", "nan", "outside-window", "local-time-keys"],
)
def test_hourly_data_is_priced_at_the_period_starts(values, kwh_priced):
    assert energy_bill(values) == pytest.approx(kwh_priced * ENERGY_FEE)


# The guide's <!-- input-rules --> paragraph: keys that are no period start are refused.
@pytest.mark.parametrize(
    ("values", "first_off"),
    [
        (pd.Series(0.5, index=pd.date_range(START, END, freq="15min", inclusive="left")), "01:15:00+01:00"),
        (pd.Series(2.0, index=HOURS + dt.timedelta(minutes=30)), "01:30:00+01:00"),
    ],
    ids=["quarter-hours", "half-hour-offset"],
)
def test_values_off_the_period_starts_are_refused(values, first_off):
    with pytest.raises(ValueError, match="is not the start of an hourly period") as info:
        energy_bill(values)
    assert f"2025-01-06 {first_off}" in str(info.value)
