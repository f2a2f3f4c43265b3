import json
from types import SimpleNamespace

import pytest
from pydantic import TypeAdapter, ValidationError

import zedozevaza.bindings._engine as engine


def ds(id, resolution="hourly", unit="kWh"):
    return {"id": id, "resolution": resolution, "unit": unit}


# One valid record per tag, written as a tariff definition sends it.
RECORDS = {
    "constant": {
        "value": {"value": 0.25, "unit": "SEK_per_kWh"},
        "resolution": "hourly",
        "output": ds("price", unit="SEK_per_kWh"),
    },
    "add": {"inputs": [ds("a"), ds("b"), {"value": 1.5, "unit": "kWh"}], "output": ds("sum")},
    "subtract": {"left": ds("a"), "right": ds("b"), "output": ds("diff")},
    "divide": {
        "numerator": ds("energy"),
        "denominator": {"value": 1.0, "unit": "hours"},
        "output": ds("power", unit="kW"),
    },
    "multiply": {
        "left": ds("energy"),
        "right": ds("price", unit="SEK_per_kWh"),
        "output": ds("cost", unit="SEK"),
    },
    "aggregate": {
        "input": ds("load", unit="kW"),
        "resolution": "monthly",
        "aggregation_function": "max",
        "output": ds("peak", "monthly", "kW"),
    },
    "resample": {
        "input": ds("fee", "monthly", "SEK"),
        "resolution": "daily",
        "output": ds("daily_fee", "daily", "SEK"),
    },
    "select": {
        "input": ds("load", unit="kW"),
        "condition": {"type": "highest", "n": 3, "resolution": "monthly"},
        "output": ds("top", unit="kW"),
    },
    "mask": {
        "input": ds("load", unit="kW"),
        "condition": {"type": "time_of_day", "from_time": "22:00", "to_time": "06:00"},
        "replacement": {"value": 0.0, "unit": "kW"},
        "output": ds("day_load", unit="kW"),
    },
    "clip": {
        "input": ds("load", unit="kW"),
        "minimum": {"value": 0.0, "unit": "kW"},
        "output": ds("clipped", unit="kW"),
    },
    "lookup": {
        "tier_selector": ds("fuse", "yearly", "A"),
        "levels": [100.0, 200.0, 400.0],
        "boundaries": [16.0, 25.0],
        "unit": "SEK",
        "output": ds("fee", "yearly", "SEK"),
    },
}

CLASSES = {
    "constant": "Constant",
    "add": "Add",
    "subtract": "Subtract",
    "divide": "Divide",
    "multiply": "Multiply",
    "aggregate": "Aggregate",
    "resample": "Resample",
    "select": "Select",
    "mask": "Mask",
    "clip": "Clip",
    "lookup": "Lookup",
}

FIELDS = {
    "Constant": ["type", "value", "resolution", "output"],
    "Add": ["type", "inputs", "output"],
    "Subtract": ["type", "left", "right", "output"],
    "Divide": ["type", "numerator", "denominator", "output"],
    "Multiply": ["type", "left", "right", "output"],
    "Aggregate": ["type", "input", "resolution", "aggregation_function", "output"],
    "Resample": ["type", "input", "resolution", "output"],
    "Select": ["type", "input", "condition", "output"],
    "Mask": ["type", "input", "condition", "replacement", "output"],
    "Clip": ["type", "input", "minimum", "maximum", "output"],
    "Lookup": ["type", "tier_selector", "levels", "boundaries", "unit", "output"],
}

adapter = TypeAdapter(engine.Function)


def to_attributes(value):
    """The same data as nested attribute objects (as another model library's
    objects would offer them)."""
    if isinstance(value, dict):
        return SimpleNamespace(**{k: to_attributes(v) for k, v in value.items()})
    if isinstance(value, list):
        return [to_attributes(v) for v in value]
    return value


@pytest.mark.parametrize("tag", RECORDS)
def test_union_reads_each_record_by_its_tag(tag):
    cls = getattr(engine, CLASSES[tag])
    data = {"type": tag, **RECORDS[tag]}
    for record in (
        adapter.validate_python(data),
        adapter.validate_json(json.dumps(data)),
        adapter.validate_python(to_attributes(data), from_attributes=True),
    ):
        assert type(record) is cls
        assert record.type == tag
    assert cls.model_validate(to_attributes(data), from_attributes=True) == adapter.validate_python(data)


@pytest.mark.parametrize("tag", RECORDS)
def test_record_built_in_code_gets_its_tag(tag):
    cls = getattr(engine, CLASSES[tag])
    record = cls(**RECORDS[tag])
    assert record.type == tag
    with pytest.raises(ValidationError):
        cls(**RECORDS[tag], type="other")


@pytest.mark.parametrize(
    "data",
    [
        {"type": "ad", **RECORDS["add"]},  # misspelt tag
        {**RECORDS["add"]},  # no tag
        {"type": "highest", "n": 1, "resolution": "daily"},  # a condition is no function
    ],
)
def test_union_refuses_a_missing_or_unknown_tag(data):
    with pytest.raises(ValidationError):
        adapter.validate_python(data)


def test_union_member_order():
    # The order in which the expected tags are listed.
    with pytest.raises(ValidationError) as caught:
        adapter.validate_python({"type": "nope"})
    assert caught.value.errors()[0]["ctx"]["expected_tags"] == (
        "'constant', 'add', 'subtract', 'divide', 'multiply', 'aggregate', 'resample', 'select', 'mask', "
        "'clip', 'lookup'"
    )


@pytest.mark.parametrize("name, fields", FIELDS.items())
def test_field_order_and_class_shape(name, fields):
    cls = getattr(engine, name)
    assert list(cls.model_fields) == fields
    assert cls.__module__ == "zedozevaza.bindings._engine"
    assert cls.__qualname__ == name
    assert not cls.model_config.get("frozen")
    assert all(f.description is None for f in cls.model_fields.values())
    methods = [m for m in vars(cls) if m in ("input_operands", "compute", "compile", "_validate")]
    assert methods == ["input_operands", "compute", "compile", "_validate"]
    assert cls._validate.__qualname__ == f"{name}._validate"
    assert cls.__pydantic_decorators__.model_validators["_validate"].info.mode == "after"


def test_annotations_are_texts():
    assert engine.Add.__annotations__ == {
        "type": "Literal['add']",
        "inputs": "list[Operand]",
        "output": "Dataset",
    }
    assert engine.Aggregate.__annotations__["aggregation_function"] == "AggregationFunction"
    assert engine.Clip.__annotations__["minimum"] == "Operand | None"
    assert engine.Add.input_operands.__annotations__ == {"return": "dict[str, Operand | None]"}


def test_unknown_keys_are_ignored_and_records_are_mutable():
    record = engine.Subtract(**RECORDS["subtract"], note="ignored")
    assert not hasattr(record, "note")
    record.left = engine.Level(value=1.0, unit="kWh")
    assert record.input_operands()["left"] == engine.Level(value=1.0, unit="kWh")
    with pytest.raises(TypeError):
        hash(record)


def test_aggregation_function_is_a_nested_text_enumeration():
    af = engine.Aggregate.AggregationFunction
    assert af.__qualname__ == "Aggregate.AggregationFunction"
    assert [(m.name, m.value) for m in af] == [
        ("SUM", "sum"),
        ("MEAN", "mean"),
        ("MAX", "max"),
        ("MIN", "min"),
    ]
    assert af.MAX == "max"
    record = adapter.validate_python({"type": "aggregate", **RECORDS["aggregate"]})
    assert record.aggregation_function is af.MAX
    with pytest.raises(ValidationError):
        engine.Aggregate(**{**RECORDS["aggregate"], "aggregation_function": "median"})


@pytest.mark.parametrize(
    "name, data, too_short",
    [
        ("Add", {**RECORDS["add"], "inputs": [ds("a")]}, "inputs"),
        ("Lookup", {**RECORDS["lookup"], "levels": [1.0], "boundaries": []}, "levels"),
        ("Lookup", {**RECORDS["lookup"], "levels": [1.0, 2.0], "boundaries": []}, "boundaries"),
    ],
)
def test_minimum_list_lengths(name, data, too_short):
    with pytest.raises(ValidationError) as caught:
        getattr(engine, name).model_validate(data)
    assert [(e["type"], e["loc"]) for e in caught.value.errors()][0] == ("too_short", (too_short,))


def test_schema_carries_constraints_and_the_shared_records_descriptions():
    schema = adapter.json_schema()
    assert set(schema["discriminator"]["mapping"]) == set(RECORDS)
    defs = schema["$defs"]
    assert defs["Add"]["properties"]["inputs"]["minItems"] == 2
    assert defs["Lookup"]["properties"]["levels"]["minItems"] == 2
    assert defs["Lookup"]["properties"]["boundaries"]["minItems"] == 1
    assert defs["Dataset"]["properties"]["id"]["description"].startswith("Identifier for this dataset.")
    assert defs["Level"]["properties"]["value"]["description"] == "The level value."
    assert (
        defs["HighestCondition"]["properties"]["n"]["description"]
        == "Number of top values to keep per period."
    )
    assert defs["Aggregate"]["properties"]["type"] == {
        "const": "aggregate",
        "default": "aggregate",
        "title": "Type",
        "type": "string",
    }
    assert defs["AggregationFunction"]["enum"] == ["sum", "mean", "max", "min"]
    assert "description" not in defs["Clip"]["properties"]["minimum"]


@pytest.mark.parametrize("name", FIELDS)
def test_each_record_schema_shows_the_operand_descriptions(name):
    schema = getattr(engine, name).model_json_schema()
    assert schema["$defs"]["Dataset"]["properties"]["unit"]["description"] == "Unit of the timeseries."
    if name == "Select":
        lowest = schema["$defs"]["LowestCondition"]["properties"]
        assert lowest["resolution"]["description"] == "Period over which to select the N lowest values."
