import json

import pydantic
import pytest


def test_dataset_fields(engine):
    ds = engine.Dataset(id="load", resolution="hourly", unit="kWh")
    assert ds.resolution is engine.Resolution.HOURLY and ds.unit is engine.Unit.KWH
    fields = engine.Dataset.model_fields
    assert list(fields) == ["id", "resolution", "unit"]
    assert fields["id"].description.startswith("Identifier for this dataset. For registered datasets")
    assert fields["resolution"].description == "Temporal resolution of the timeseries."
    assert fields["unit"].description == "Unit of the timeseries."
    assert engine.Dataset.__annotations__ == {
        "model_config": "ClassVar[ConfigDict]",
        "id": "str",
        "resolution": "Resolution",
        "unit": "Unit",
    }


def test_dataset_is_frozen_and_hashable(engine):
    a = engine.Dataset(id="load", resolution="hourly", unit="kWh")
    b = engine.Dataset.model_validate({"id": "load", "resolution": engine.Resolution.HOURLY, "unit": "kWh"})
    other_unit = engine.Dataset(id="load", resolution="hourly", unit="kW")
    other_res = engine.Dataset(id="load", resolution="daily", unit="kWh")
    assert a == b and hash(a) == hash(b) == hash(("load", "hourly", "kWh"))
    assert {a: 1}[b] == 1
    assert len({a, b, other_unit, other_res}) == 3
    assert a != other_unit and a != other_res
    with pytest.raises(pydantic.ValidationError):
        a.id = "x"
    assert a.id == "load"


def test_dataset_hash_follows_resolution_hash(engine, monkeypatch):
    ds = engine.Dataset(id="load", resolution="hourly", unit="kWh")
    loose = engine.Dataset.model_construct(id="load", resolution="hourly", unit="kWh")
    assert hash(loose) == hash(ds)
    monkeypatch.setattr(engine.Resolution, "__hash__", lambda self: 7)
    assert hash(ds) == hash(("load", 7, "kWh"))


def test_dataset_equality_needs_the_same_class(engine):
    class Other(pydantic.BaseModel):
        id: str
        resolution: str
        unit: str

    a = engine.Dataset(id="load", resolution="hourly", unit="kWh")
    assert a != Other(id="load", resolution="hourly", unit="kWh")


@pytest.mark.parametrize(
    "data",
    [
        {"id": "x", "resolution": "Hourly", "unit": "kWh"},
        {"id": "x", "resolution": "hourly", "unit": "kwh"},
        {"id": "x", "resolution": "hourly"},
        {"id": 3, "resolution": "hourly", "unit": "kWh"},
    ],
)
def test_dataset_rejects(engine, data):
    with pytest.raises(pydantic.ValidationError):
        engine.Dataset.model_validate(data)


@pytest.mark.parametrize(
    "value, unit, text",
    [
        (0.5, "SEK_per_kWh", "0.5 SEK_per_kWh"),
        (12, "%", "12.0 %"),
        (1e-05, "kWh", "1e-05 kWh"),
        (float("inf"), "kW", "inf kW"),
    ],
)
def test_level_str(engine, value, unit, text):
    assert str(engine.Level(value=value, unit=unit)) == text


def test_level_is_mutable(engine):
    level = engine.Level(value=1, unit="kW")
    level.value = 2.0
    assert level.value == 2.0
    with pytest.raises(TypeError):
        hash(level)
    assert engine.Level.model_fields["unit"].description == (
        "[Unit](/api-reference/pricebook/models/unit) the value is expressed in."
    )


@pytest.mark.parametrize(
    "data, kind",
    [
        ({"value": 1.5, "unit": "kW"}, "Level"),
        ({"id": "load", "resolution": "hourly", "unit": "kW"}, "Dataset"),
    ],
)
def test_operand_union(engine, data, kind):
    adapter = pydantic.TypeAdapter(engine.Operand)
    assert type(adapter.validate_python(data)) is getattr(engine, kind)
    existing = getattr(engine, kind)(**data)
    assert adapter.validate_python(existing) is existing


@pytest.mark.parametrize(
    "minimum, maximum, message",
    [
        (5.0, 5.0, "5.0 >= 5.0"),
        (6.0, 5.0, "6.0 >= 5.0"),
        (6, 5, "6.0 >= 5.0"),
        (None, 5.0, None),
        (5.0, None, None),
        (None, None, None),
        (-1.0, 1.0, None),
    ],
)
def test_range(engine, minimum, maximum, message):
    data = {"minimum": minimum, "maximum": maximum, "unit": "kW"}
    if message is None:
        r = engine.Range.model_validate(data)
        assert (r.minimum, r.maximum) == (minimum, maximum)
        return
    with pytest.raises(pydantic.ValidationError) as info:
        engine.Range.model_validate(data)
    (error,) = info.value.errors()
    assert error["type"] == "assertion_error" and error["msg"] == f"Assertion failed, {message}"


def test_range_defaults(engine):
    r = engine.Range(unit="kW")
    assert r.minimum is None and r.maximum is None
    assert [f.description for f in engine.Range.model_fields.values()] == [
        "Minimum level, if any.",
        "Maximum level, if any.",
        "Unit of the level.",
    ]


def test_range_without_assertions(python_subprocess):
    code = """
from zedozevaza.bindings._engine import Range
r = Range(minimum=6.0, maximum=5.0, unit="kW")
print(r.minimum, r.maximum)
"""
    result = python_subprocess(code, "-O")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["6.0", "5.0"]


def test_json_schema_descriptions(engine):
    schema = json.dumps(engine.Range.model_json_schema())
    assert "Minimum level, if any." in schema and "Unit of the level." in schema
