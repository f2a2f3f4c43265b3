"""Public models against the engine's records: same texts, conversion both ways."""

import importlib.resources
import json
import pathlib

import pydantic
import pytest

from zedozevaza import models
from zedozevaza.models import Dataset, Holiday, HolidayOccurrence, TariffComponent

RECORDS = pathlib.Path(__file__).parent.parent / "records" / "tariffs"


def component_definitions():
    """Every tariff component definition at hand: the engine's record fixtures and the catalogue's."""
    found = [
        pytest.param(json.loads(p.read_text(encoding="utf-8")), id=p.stem)
        for p in sorted(RECORDS.glob("*.json"))
    ]
    folder = importlib.resources.files("zedozevaza").joinpath("tariffs")
    for entry in sorted(folder.iterdir(), key=lambda e: e.name):
        tariff = json.loads(entry.read_text(encoding="utf-8"))
        found += [pytest.param(c, id=f"{entry.name}:{c['name']}") for c in tariff["tariff_components"]]
    return found


def engine_objects(value, engine, path="component"):
    """Paths inside a public model that hold an object of an engine class."""
    if isinstance(value, pydantic.BaseModel):
        value = dict(value)
    if isinstance(value, dict):
        return [p for k, v in value.items() for p in engine_objects(v, engine, f"{path}.{k}")]
    if isinstance(value, list):
        return [p for i, v in enumerate(value) for p in engine_objects(v, engine, f"{path}[{i}]")]
    return [path] if type(value).__module__ == engine.__name__ else []


@pytest.mark.parametrize(
    "public_name, engine_path",
    [
        ("Unit", "Unit"),
        ("Resolution", "Resolution"),
        ("Holiday", "Holiday"),
        ("AggregationFunction", "Aggregate.AggregationFunction"),
    ],
)
def test_enumerations_match_the_engine(engine, public_name, engine_path):
    engine_enum = engine
    for part in engine_path.split("."):
        engine_enum = getattr(engine_enum, part)
    public = getattr(models, public_name)
    assert [(m.name, m.value) for m in public] == [(m.name, m.value) for m in engine_enum]


def test_holiday_texts():
    assert Holiday("se/julafton") is Holiday.SE_JULAFTON
    assert {Holiday("se/julafton"), Holiday.SE_JULAFTON, "se/julafton"} == {"se/julafton"}
    assert str(Holiday.NO_GRUNNLOVSDAG) == "no/grunnlovsdag"
    for text in ["SE_JULAFTON", "se/Julafton", "julafton"]:
        with pytest.raises(ValueError):
            Holiday(text)


def test_dataset_is_frozen_and_hashable(engine):
    a = Dataset(id="load", resolution="hourly", unit="kWh")
    b = Dataset.model_validate(
        engine.Dataset(id="load", resolution="hourly", unit="kWh"), from_attributes=True
    )
    other_unit = Dataset(id="load", resolution="hourly", unit="kW")
    assert a == b and hash(a) == hash(b)
    assert {a: 1, b: 2, other_unit: 3} == {a: 2, other_unit: 3}
    assert type(b.unit) is models.Unit and type(b.resolution) is models.Resolution
    with pytest.raises(pydantic.ValidationError):
        a.id = "other"
    assert engine.Dataset.model_validate(a, from_attributes=True) == engine.Dataset(
        id="load", resolution="hourly", unit="kWh"
    )


def test_holiday_occurrence_both_ways(engine):
    public = HolidayOccurrence(date="2025-05-17", holiday="no/grunnlovsdag", timezone="Europe/Oslo")
    assert public.holiday is Holiday.NO_GRUNNLOVSDAG
    assert len({public, public.model_copy()}) == 1
    with pytest.raises(pydantic.ValidationError):
        public.timezone = "UTC"
    inner = engine.HolidayOccurrence.model_validate(public, from_attributes=True)
    assert inner.holiday is engine.Holiday.NO_GRUNNLOVSDAG and inner.date == public.date
    assert HolidayOccurrence.model_validate(inner, from_attributes=True) == public


@pytest.mark.parametrize("definition", component_definitions())
def test_components_convert_both_ways(engine, to_engine, definition):
    expected = engine.TariffComponent.model_validate(definition).model_dump(exclude={"id"})

    from_definition = TariffComponent.model_validate(definition)
    assert to_engine(from_definition).model_dump(exclude={"id"}) == expected

    inner = engine.TariffComponent.model_validate(definition)
    public = TariffComponent.model_validate(inner, from_attributes=True)
    assert public.id == inner.id
    assert engine_objects(public, engine) == []
    assert to_engine(public).model_dump(exclude={"id"}) == expected
    # the engine reads the public component whole as well
    assert (
        engine.TariffComponent.model_validate(public, from_attributes=True).model_dump() == inner.model_dump()
    )
    # and its JSON form reads back to the same public component
    assert TariffComponent.model_validate_json(public.model_dump_json()) == public


def test_every_function_and_condition_kind_has_a_public_record(engine):
    functions = pydantic.TypeAdapter(models.Function)
    conditions = pydantic.TypeAdapter(models.Condition)
    assert {m.model_fields["type"].default for m in engine.Function.__origin__.__args__} == {
        m.model_fields["type"].default for m in models.Function.__origin__.__args__
    }
    assert {m.model_fields["type"].default for m in engine.Condition.__origin__.__args__} == {
        m.model_fields["type"].default for m in models.Condition.__origin__.__args__
    }
    for union in (functions, conditions):
        with pytest.raises(pydantic.ValidationError):
            union.validate_python({"type": "median"})


MONTHLY_SEK = {"id": "cost", "resolution": "monthly", "unit": "SEK"}
FEE = {
    "type": "constant",
    "value": {"value": 1.0, "unit": "SEK"},
    "resolution": "monthly",
    "output": MONTHLY_SEK,
}


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda c: c.update(aplicable_from="2025-01-01T00:00:00+01:00"), id="misspelt key"),
        pytest.param(lambda c: c.update(functions=[]), id="no function"),
        pytest.param(lambda c: c["functions"][0].pop("type"), id="function without type"),
        pytest.param(lambda c: c["functions"][0].update(type="constnat"), id="unknown function type"),
        pytest.param(lambda c: c["cost"].update(unit="kr"), id="unknown unit"),
        pytest.param(
            lambda c: c["functions"].insert(
                0,
                {
                    "type": "mask",
                    "input": MONTHLY_SEK,
                    "condition": {"type": "highest", "n": 1, "resolution": "yearly"},
                    "replacement": {"value": 0.0, "unit": "SEK"},
                    "output": MONTHLY_SEK,
                },
            ),
            id="value condition in a mask",
        ),
        pytest.param(
            lambda c: c["functions"].insert(
                0,
                {
                    "type": "select",
                    "input": MONTHLY_SEK,
                    "condition": {"type": "exclude_holidays", "holidays": ["se/midsommardagen"]},
                    "output": MONTHLY_SEK,
                },
            ),
            id="unknown holiday",
        ),
    ],
)
def test_invalid_definitions(change):
    definition = {
        "name": "Fee",
        "timezone": "Europe/Stockholm",
        "datasets": [],
        "functions": [dict(FEE)],
        "cost": dict(MONTHLY_SEK),
    }
    assert TariffComponent.model_validate(definition).id  # a component without id gets a fresh one
    change(definition)
    with pytest.raises(pydantic.ValidationError):
        TariffComponent.model_validate(definition)


def _subclasses_of(dataset):
    """Subclasses of a dataset record a user may write."""

    class WithPrivate(dataset):
        _note: str = pydantic.PrivateAttr(default="kept")

    class WithUnsetPrivate(dataset):
        _note: str = pydantic.PrivateAttr()

    class WithExtra(dataset, extra="allow"):
        pass

    class WithFailingProperty(dataset):
        @property
        def label(self):
            raise AttributeError("no label yet")

    class WithOwnGetattr(dataset):
        def __getattr__(self, item):
            return f"<{item}>"

    class UnderOwnGetattr(WithOwnGetattr):
        pass

    long_name = type("L" * 101, (dataset,), {"__module__": __name__})
    return (
        WithPrivate,
        WithUnsetPrivate,
        WithExtra,
        WithFailingProperty,
        WithOwnGetattr,
        UnderOwnGetattr,
        long_name,
    )


def _attribute_outcome(obj, name):
    try:
        return getattr(obj, name)
    except AttributeError as exc:
        return AttributeError, str(exc), exc.name


LOAD = {"id": "load", "resolution": "hourly", "unit": "kWh"}
LONG = "L" * 101


@pytest.mark.parametrize(
    "cls_name, fields, name, expected",
    [
        ("Dataset", LOAD, "value", (AttributeError, "'Dataset' object has no attribute 'value'", "value")),
        (
            "Level",
            {"value": 1.5, "unit": "SEK"},
            "id",
            (AttributeError, "'Level' object has no attribute 'id'", "id"),
        ),
        ("Dataset", LOAD, "id", "load"),
        ("WithPrivate", LOAD, "_note", "kept"),
        (
            "WithPrivate",
            LOAD,
            "value",
            (AttributeError, "'WithPrivate' object has no attribute 'value'", "value"),
        ),
        (
            "WithUnsetPrivate",
            LOAD,
            "_note",
            (AttributeError, "'WithUnsetPrivate' object has no attribute '_note'", "_note"),
        ),
        ("WithExtra", {**LOAD, "colour": "blue"}, "colour", "blue"),
        (
            "WithExtra",
            {**LOAD, "colour": "blue"},
            "value",
            (AttributeError, "'WithExtra' object has no attribute 'value'", "value"),
        ),
        ("WithFailingProperty", LOAD, "label", (AttributeError, "no label yet", "label")),
        ("WithOwnGetattr", LOAD, "anything", "<anything>"),
        ("UnderOwnGetattr", LOAD, "anything", "<anything>"),
        (LONG, LOAD, "value", (AttributeError, f"{LONG!r} object has no attribute 'value'", "value")),
    ],
)
@pytest.mark.parametrize("side", ["public", "engine"])
def test_absent_attributes_fail_as_the_base_class_says(engine, side, cls_name, fields, name, expected):
    module = models if side == "public" else engine
    subclasses = {c.__name__: c for c in _subclasses_of(module.Dataset)}
    obj = (subclasses.get(cls_name) or getattr(module, cls_name))(**fields)
    assert _attribute_outcome(obj, name) == expected


@pytest.mark.parametrize("odd", ["a'b", "a\\b", "a\nb"])
@pytest.mark.parametrize("side", ["public", "engine"])
def test_absent_names_that_repr_quotes_otherwise_fail_with_the_interpreters_text(engine, side, odd):
    # The model library quotes the name as repr() does; the records fail an
    # absent name in the interpreter itself, whose text quotes it plainly.
    module = models if side == "public" else engine
    obj = module.Dataset(**LOAD)
    assert _attribute_outcome(obj, odd) == (AttributeError, f"'Dataset' object has no attribute '{odd}'", odd)
