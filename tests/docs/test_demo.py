"""The demo shows what the tariff it prices charges: a power fee's hours only where the
tariff has a power fee, the energy price where it changes, and the tariff's currency."""

import asyncio
import datetime as dt
import uuid

import pandas as pd
import pytest

from zedozevaza import api_client
from zedozevaza.api_client import APIClient


@pytest.fixture(scope="module")
def demo(repo_module):
    return repo_module("examples/home_battery.py")


@pytest.fixture(scope="module")
def views(demo):
    """The two demo tariffs' views over the first two weeks of January 2025."""
    start = dt.datetime(2025, 1, 1, tzinfo=demo.ZONE)
    end = dt.datetime(2025, 1, 15, tzinfo=demo.ZONE)

    async def view(name):
        tariff = await APIClient(api_key="test").get_tariff(uuid.UUID(demo.TARIFFS[name]))
        return await demo.tariff_view(demo.LogicBindings("test"), tariff, start, end)

    # The views register parts of the tariffs; the process's catalogue is left as it was.
    catalogue = api_client._tariffs()
    saved = dict(catalogue)
    try:
        return {name: asyncio.run(view(name)) for name in demo.TARIFFS}
    finally:
        catalogue.clear()
        catalogue.update(saved)


def local(demo, day, hour):
    return pd.Timestamp(dt.datetime(2025, 1, day, hour, tzinfo=demo.ZONE))


@pytest.mark.parametrize(
    ("day", "hour", "counted"),
    [
        (7, 7, True),  # Tuesday, the first counted hour
        (7, 18, True),
        (7, 19, False),  # the counted hours end at 19:00
        (7, 6, False),
        (6, 12, False),  # trettondedag jul, a public holiday
        (11, 12, False),  # Saturday
    ],
)
def test_power_fee_hours_follow_the_tariff(demo, views, day, hour, counted):
    assert bool(views["se-power"].power_fee_hours[local(demo, day, hour)]) is counted


@pytest.mark.parametrize(
    ("tariff", "day", "hour", "price"),
    [
        ("se-time-of-use", 7, 6, 0.7625 + 0.439),  # weekday 06-22: the high-load price and the energy tax
        ("se-time-of-use", 7, 21, 0.7625 + 0.439),
        ("se-time-of-use", 7, 22, 0.3125 + 0.439),
        ("se-time-of-use", 11, 12, 0.3125 + 0.439),  # Saturday
        ("se-time-of-use", 6, 12, 0.3125 + 0.439),  # a public holiday
        ("se-power", 7, 12, 0.2125 + 0.439),  # one price in every hour
        ("se-power", 11, 3, 0.2125 + 0.439),
    ],
)
def test_energy_price_per_hour_follows_the_tariff(demo, views, tariff, day, hour, price):
    assert views[tariff].price_per_kwh[local(demo, day, hour)] == pytest.approx(price, abs=1e-12)


def test_time_of_use_tariff_has_no_power_fee_and_both_are_in_kronor(views):
    assert views["se-time-of-use"].power_fee_hours is None
    assert {v.currency for v in views.values()} == {"SEK"}


@pytest.mark.parametrize("tariff", ["se-power", "se-time-of-use"])
def test_plot_speaks_of_a_power_fee_only_where_the_tariff_has_one(demo, views, tariff):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    index = pd.date_range(
        dt.datetime(2025, 1, 1, tzinfo=demo.ZONE),
        dt.datetime(2025, 1, 15, tzinfo=demo.ZONE),
        freq="15min",
        inclusive="left",
    )
    load = pd.Series(3.0 + (index.hour >= 17), index=index)
    fig = demo.week_figure(load, load - 0.5, views[tariff], dt.datetime(2025, 1, 6, tzinfo=demo.ZONE))
    try:
        texts = [ax.get_title() for ax in fig.axes] + [
            t.get_text() for ax in fig.axes if ax.get_legend() for t in ax.get_legend().get_texts()
        ]
    finally:
        plt.close(fig)
    mentions_power_fee = any("power fee" in t or "power-fee" in t for t in texts)
    assert mentions_power_fee is (tariff == "se-power")
    assert any("SEK" in t for t in texts) is (tariff == "se-time-of-use")
