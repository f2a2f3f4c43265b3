import dataclasses
import datetime
import typing

import pytest

from zedozevaza.component_cost import ComponentCost
from zedozevaza.models import TariffComponent


@pytest.fixture
def component():
    monthly = {"id": "cost", "resolution": "monthly", "unit": "SEK"}
    return TariffComponent(
        name="Abonnemangsavgift",
        timezone="Europe/Stockholm",
        datasets=[],
        cost=monthly,
        functions=[
            {
                "type": "constant",
                "value": {"value": 465.0, "unit": "SEK"},
                "resolution": "monthly",
                "output": monthly,
            }
        ],
    )


def test_positional_record(component):
    start = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
    cost = ComponentCost[float](component, {start: 465.0})
    assert cost.component is component and cost.cost == {start: 465.0}
    assert cost == ComponentCost(component, {start: 465.0})
    with pytest.raises(dataclasses.FrozenInstanceError):
        cost.cost = {}


def test_generic_in_the_cost_type():
    alias = ComponentCost[float]
    assert typing.get_origin(alias) is ComponentCost and typing.get_args(alias) == (float,)
