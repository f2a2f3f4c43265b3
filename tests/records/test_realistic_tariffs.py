"""Tariff components written as a tariff service sends them (tariffs/*.json)."""

import datetime
import json
import types

import pydantic
import pytest
from records_support import load_tariff, tariff_names

UTC = datetime.UTC


def as_attributes(value):
    """The same data as nested plain objects, read through their attributes."""
    if isinstance(value, dict):
        return types.SimpleNamespace(**{k: as_attributes(v) for k, v in value.items()})
    if isinstance(value, list):
        return [as_attributes(v) for v in value]
    return value


def test_fixtures_are_plain_json():
    names = tariff_names()
    assert names == [
        "fixed_monthly_fee.json",
        "monthly_power_fee.json",
        "tiered_fuse_fee.json",
        "time_of_use_energy.json",
    ]
    assert len(load_tariff("time_of_use_energy.json")["functions"]) == 8


@pytest.mark.parametrize("name", tariff_names())
def test_validates_from_dict_json_and_attributes(engine, name):
    data = load_tariff(name)
    from_dict = engine.TariffComponent.model_validate(data)
    from_json = engine.TariffComponent.model_validate_json(json.dumps(data))
    from_attributes = engine.TariffComponent.model_validate(as_attributes(data), from_attributes=True)
    assert from_dict == from_json == from_attributes
    assert [f.type for f in from_dict.functions] == [f["type"] for f in data["functions"]]
    assert from_dict.cost.id == from_dict.functions[-1].output.id
    # and back: the dump validates to the same component
    assert engine.TariffComponent.model_validate(from_dict.model_dump()) == from_dict


@pytest.mark.parametrize("name", tariff_names())
def test_functions_validate_through_the_union(engine, name):
    adapter = pydantic.TypeAdapter(engine.Function)
    for fn in load_tariff(name)["functions"]:
        record = adapter.validate_python(fn)
        assert type(record).__name__.lower() == fn["type"]
        assert adapter.validate_python(as_attributes(fn), from_attributes=True) == record


def test_power_fee(engine):
    component = engine.TariffComponent.model_validate(load_tariff("monthly_power_fee.json"))
    swedish = [h for h in engine.Holiday if h.value.startswith("se/")]
    assert component.collect_holidays() == sorted(swedish)
    top = component.functions[1].condition
    assert type(top) is engine.HighestCondition and top.n == 3
    assert component.functions[0].condition.conditions[0].months == [1, 2, 3, 11, 12]
    assert (
        component.is_active_in_period(
            datetime.datetime(2025, 12, 31, 23, tzinfo=UTC), datetime.datetime(2026, 1, 2, tzinfo=UTC)
        )
        is False
    )


def test_time_of_use_energy_fee(engine):
    component = engine.TariffComponent.model_validate(load_tariff("time_of_use_energy.json"))
    assert [h.value for h in component.collect_holidays()] == sorted(
        [
            "se/nyarsdagen",
            "se/trettondedag_jul",
            "se/langfredagen",
            "se/annandag_pask",
            "se/julafton",
            "se/juldagen",
            "se/annandag_jul",
            "se/nyarsafton",
        ]
    )
    window = component.functions[2].condition.condition.conditions
    assert window[0].months == [1, 2, 3, 11, 12]
    assert (
        component.is_active_in_period(
            datetime.datetime(2030, 1, 1, tzinfo=UTC), datetime.datetime(2030, 2, 1, tzinfo=UTC)
        )
        is True
    )


@pytest.mark.parametrize("name", ["fixed_monthly_fee.json", "tiered_fuse_fee.json"])
def test_components_without_conditions_name_no_holidays(engine, name):
    assert engine.TariffComponent.model_validate(load_tariff(name)).collect_holidays() == []


@pytest.mark.parametrize(
    "name, breakage, message",
    [
        (
            "time_of_use_energy.json",
            lambda d: d["functions"].pop(3),
            "Function 3 (clip) references unknown input 'hourly_energy_cost'. Available datasets: ",
        ),
        (
            "time_of_use_energy.json",
            lambda d: d["datasets"].append(dict(d["datasets"][0])),
            "Duplicate dataset id(s): ['grid-import-energy']",
        ),
        (
            "monthly_power_fee.json",
            lambda d: d["cost"].update(id="monthly_peak_power"),
            "Dataset(s) ['cost'] are never used",
        ),
        (
            "tiered_fuse_fee.json",
            lambda d: d["datasets"].append({"id": "x", "resolution": "daily", "unit": "kW"}),
            "Dataset(s) ['x'] are never used",
        ),
    ],
)
def test_broken_realistic_tariffs(engine, name, breakage, message):
    data = load_tariff(name)
    breakage(data)
    with pytest.raises(pydantic.ValidationError) as info:
        engine.TariffComponent.model_validate(data)
    assert message in str(info.value)


def test_timezone_texts_of_the_fixtures(engine):
    for name in tariff_names():
        text = load_tariff(name)["timezone"]
        assert engine._validate_timezone(text) == text
