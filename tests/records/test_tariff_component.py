import datetime
import json
import re
import uuid

import pydantic
import pytest

UTC = datetime.UTC
LEVEL = "L"


def ds(spec, unit="kWh"):
    """A dataset mapping from an id or an (id, unit) pair."""
    if isinstance(spec, tuple):
        spec, unit = spec
    return {"id": spec, "resolution": "hourly", "unit": unit}


def operand(spec):
    return {"value": 1.0, "unit": "kWh"} if spec == LEVEL else ds(spec)


def function_dict(kind, inputs, output):
    """A pipeline function record as a tariff service writes it."""
    if kind == "constant":
        return {
            "type": "constant",
            "value": {"value": 1.0, "unit": "kWh"},
            "resolution": "hourly",
            "output": ds(output),
        }
    if kind == "add":
        return {"type": "add", "inputs": [operand(i) for i in inputs], "output": ds(output)}
    if kind == "clip":
        source, minimum, maximum = inputs
        unit = source[1] if isinstance(source, tuple) else "kWh"
        limit = {"value": 1.0, "unit": unit}
        return {
            "type": "clip",
            "input": ds(source),
            "minimum": limit if minimum == LEVEL else None,
            "maximum": limit if maximum == LEVEL else None,
            "output": ds(output, unit),
        }
    raise AssertionError(kind)


class StubFunction:
    """Offers what pipeline validation reads of a function record."""

    def __init__(self, engine, kind, inputs, output):
        self.type = kind
        self.output = engine.Dataset(**ds(output))
        if kind == "constant":
            self._operands = {}
        elif kind == "add":
            self._operands = {f"input_{i}": self._operand(engine, x) for i, x in enumerate(inputs)}
        else:
            self._operands = dict(
                zip(["input", "minimum", "maximum"], [self._operand(engine, x) for x in inputs])
            )

    @staticmethod
    def _operand(engine, spec):
        if spec is None:
            return None
        if spec == LEVEL:
            return engine.Level(value=1.0, unit="kWh")
        return engine.Dataset(**ds(spec))

    def input_operands(self):
        return dict(self._operands)


def one_function(engine):
    """A valid one-function pipeline with output "fee", read through `Function`."""
    return [function_dict("constant", [], "fee")]


def component_dict(datasets, functions, cost, **extra):
    return {
        "id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
        "name": "Effektavgift",
        "timezone": "Europe/Stockholm",
        "datasets": [ds(d) for d in datasets],
        "functions": [function_dict(*f) for f in functions],
        "cost": ds(cost),
        **extra,
    }


# (datasets, functions as (kind, inputs, output), cost, message or None when valid; a message
# given as a compiled pattern allows the set-order choice of which unknown input is named)
PIPELINES = {
    "duplicate ids": (
        ["a", "b", "a", "b", "a"],
        [("add", ["a", "b"], "x")],
        "x",
        "Duplicate dataset id(s): ['a', 'b']",
    ),
    "duplicates before anything else": (
        ["a", "a"],
        [("add", ["zz", "a"], "a")],
        "nope",
        "Duplicate dataset id(s): ['a']",
    ),
    "constant only": ([], [("constant", [], "fee")], "fee", None),
    "chain": (["load"], [("add", ["load", LEVEL], "x"), ("add", ["x", "x", LEVEL], "fee")], "fee", None),
    "cost names an input": (
        ["load"],
        [("add", ["load", LEVEL], "x")],
        "load",
        "Dataset(s) ['x'] are never used",
    ),
    "unused input": (
        ["load", "spare"],
        [("add", ["load", LEVEL], "fee")],
        "fee",
        "Dataset(s) ['spare'] are never used",
    ),
    "unused outputs sorted and quoted": (
        ["b'x", "a"],
        [("constant", [], "fee")],
        "fee",
        "Dataset(s) ['a', \"b'x\"] are never used",
    ),
    "reads a later output": (
        ["a"],
        [("add", ["a", LEVEL], "f0"), ("add", ["f0", "f2"], "f1"), ("add", ["f1", LEVEL], "f2")],
        "f2",
        "Function 1 (add) references unknown input 'f2'. Available datasets: ['a', 'f0']",
    ),
    "reads its own output": (
        ["a"],
        [("add", ["a", "x"], "x")],
        "x",
        "Function 0 (add) references unknown input 'x'. Available datasets: ['a']",
    ),
    "output clashes with a dataset": (
        ["a"],
        [("add", ["a", LEVEL], "a")],
        "a",
        "Function 0 (add) produces output 'a' that conflicts with an existing dataset or function output",
    ),
    "output clashes with an earlier output": (
        ["a"],
        [("add", ["a", LEVEL], "x"), ("add", ["x", LEVEL], "x")],
        "x",
        "Function 1 (add) produces output 'x' that conflicts with an existing dataset or function output",
    ),
    "missing cost": (
        ["a"],
        [("add", ["a", LEVEL], "x")],
        "y",
        "Pipeline cost dataset 'y' is not produced by any function or dataset. "
        "Available datasets: ['a', 'x']",
    ),
    "several unknown inputs": (
        [],
        [("add", ["p", "q"], "x")],
        "x",
        re.compile(
            r"Function 0 \(add\) references unknown input '(p|q)'\. "
            r"Available datasets: \[\]$"
        ),
    ),
    "levels and left-out operands need no name": (["a"], [("clip", ["a", None, LEVEL], "x")], "x", None),
    "ids alone are compared": (["a"], [("clip", [("a", "kW"), LEVEL, None], "x")], "x", None),
}


def check_message(message, expected):
    if isinstance(expected, re.Pattern):
        assert expected.match(message), message
    else:
        assert message == expected


@pytest.mark.parametrize("case", PIPELINES)
def test_validate_pipeline(engine, case):
    datasets, functions, cost, expected = PIPELINES[case]
    component = engine.TariffComponent.model_construct(
        datasets=[engine.Dataset(**ds(d)) for d in datasets],
        functions=[StubFunction(engine, *f) for f in functions],
        cost=engine.Dataset(**ds(cost)),
    )
    if expected is None:
        assert component._validate_pipeline() is component
        return
    with pytest.raises(ValueError) as info:
        component._validate_pipeline()
    check_message(str(info.value), expected)


@pytest.mark.parametrize("case", PIPELINES)
def test_validate_pipeline_of_records(engine, case):
    datasets, functions, cost, expected = PIPELINES[case]
    data = component_dict(datasets, functions, cost)
    if expected is None:
        component = engine.TariffComponent.model_validate(data)
        assert [f.type for f in component.functions] == [f[0] for f in functions]
        return
    with pytest.raises(pydantic.ValidationError) as info:
        engine.TariffComponent.model_validate(data)
    (error,) = info.value.errors()
    assert error["type"] == "value_error"
    check_message(error["msg"].removeprefix("Value error, "), expected)


def test_validate_pipeline_accepts_any_sequence(engine):
    component = engine.TariffComponent.model_construct(
        datasets=[],
        functions=(StubFunction(engine, "constant", [], "fee"),),
        cost=engine.Dataset(**ds("fee")),
    )
    assert component._validate_pipeline() is component


@pytest.mark.parametrize(
    "data, field",
    [
        ({"timezone": "UTC+1:00"}, "timezone"),
        ({"id": "not-a-uuid"}, "id"),
        ({"functions": []}, "functions"),
        ({"applicable_from": "yesterday"}, "applicable_from"),
    ],
)
def test_field_errors_come_before_pipeline_validation(engine, data, field):
    # the pipeline itself is broken too (duplicate ids); only the field is reported
    base = component_dict(["a", "a"], [], "a")
    base["functions"] = one_function(engine)
    with pytest.raises(pydantic.ValidationError) as info:
        engine.TariffComponent.model_validate({**base, **data})
    assert [e["loc"][0] for e in info.value.errors()] == [field]


def test_timezone_field_message(engine):
    base = component_dict([], [], "fee")
    with pytest.raises(pydantic.ValidationError) as info:
        engine.TariffComponent.model_validate(
            {**base, "functions": one_function(engine), "timezone": "Mars/Base"}
        )
    assert "Invalid timezone 'Mars/Base'. Must be either a valid IANA timezone name" in str(info.value)


def test_fields(engine):
    fields = engine.TariffComponent.model_fields
    assert list(fields) == [
        "id",
        "name",
        "applicable_from",
        "applicable_to",
        "timezone",
        "datasets",
        "functions",
        "cost",
    ]
    assert fields["name"].examples == [
        "Energiskatt",
        "Överföringsavgift",
        "Effektavgift",
        "Abonnemangsavgift",
        "Nätnytta",
        "Överuttagsavgift",
    ]
    assert fields["timezone"].examples == ["Europe/Stockholm", "UTC+01:00"]
    assert fields["applicable_from"].default is None and fields["applicable_to"].default is None
    assert fields["cost"].description == (
        "The pipeline's monetary cost output. Must match a function output or input dataset."
    )
    assert engine.TariffComponent.__annotations__ == {
        "id": "UUID",
        "name": "str",
        "applicable_from": "datetime.datetime | None",
        "applicable_to": "datetime.datetime | None",
        "timezone": "Timezone",
        "datasets": "list[Dataset]",
        "functions": "Sequence[Function]",
        "cost": "Dataset",
    }


def test_json_schema_carries_the_descriptions(engine):
    schema = engine.TariffComponent.model_json_schema()
    props = schema["properties"]
    assert props["id"]["description"] == "Unique identifier for this tariff component."
    assert props["name"]["examples"][1] == "Överföringsavgift"
    assert props["applicable_to"]["description"].startswith("ISO 8601 formatted datetime at which")
    assert props["timezone"]["description"].startswith("Timezone in which time-dependent operations")
    assert props["datasets"]["description"] == "Input datasets, each bound to a unique id."
    assert props["functions"]["description"] == "Ordered functions. Each step produces a named output."
    assert props["functions"]["minItems"] == 1
    text = json.dumps(schema)
    assert "Temporal resolution of the timeseries." in text


def construct(engine, functions=(), applicable_from=None, applicable_to=None):
    return engine.TariffComponent.model_construct(
        functions=list(functions), applicable_from=applicable_from, applicable_to=applicable_to
    )


def record(cls, **attrs):
    """An instance of a function record class carrying just `attrs`."""
    obj = cls.model_construct()
    for name, value in attrs.items():
        object.__setattr__(obj, name, value)
    return obj


def condition(engine, data):
    return pydantic.TypeAdapter(engine.Condition).validate_python(data)


def test_collect_holidays(engine):
    H = engine.Holiday
    exclude = {"type": "exclude_holidays", "holidays": ["se/julafton", "no/langfredag", "se/julafton"]}
    functions = [
        record(
            engine.Select, condition=condition(engine, {"type": "highest", "n": 3, "resolution": "monthly"})
        ),
        record(engine.Mask, condition=condition(engine, {"type": "not", "condition": exclude})),
        record(
            engine.Select,
            condition=condition(
                engine,
                {
                    "type": "and",
                    "conditions": [
                        {"type": "month", "months": [1]},
                        {"type": "exclude_holidays", "holidays": ["se/annandag_jul"]},
                    ],
                },
            ),
        ),
        # other kinds are ignored even when they carry a condition
        record(
            engine.Add, condition=condition(engine, {"type": "exclude_holidays", "holidays": ["se/juldagen"]})
        ),
    ]
    found = construct(engine, functions).collect_holidays()
    assert found == [H.NO_LANGFREDAG, H.SE_ANNANDAG_JUL, H.SE_JULAFTON]
    assert all(type(h) is H for h in found)


@pytest.mark.parametrize(
    "kind, data",
    [
        ("Select", {"type": "highest", "n": 3, "resolution": "monthly"}),
        ("Select", {"type": "lowest", "n": 1, "resolution": "daily"}),
        ("Mask", {"type": "month", "months": [1]}),
    ],
)
def test_collect_holidays_empty(engine, kind, data):
    assert (
        construct(
            engine, [record(getattr(engine, kind), condition=condition(engine, data))]
        ).collect_holidays()
        == []
    )


def test_collect_holidays_cycle_raises_recursion_error(engine):
    node = engine.NotCondition(condition=engine.MonthCondition(months=[1]))
    object.__setattr__(node, "condition", node)
    with pytest.raises(RecursionError):
        construct(engine, [record(engine.Mask, condition=node)]).collect_holidays()


T0 = datetime.datetime(2025, 1, 1, tzinfo=UTC)
T1 = datetime.datetime(2025, 2, 1, tzinfo=UTC)


@pytest.mark.parametrize(
    "applicable_from, applicable_to, active",
    [
        (None, None, True),
        (None, T0, False),  # ends exactly at the start
        (T1, None, False),  # begins exactly at the end
        (None, T0 + datetime.timedelta(seconds=1), True),
        (T1 - datetime.timedelta(seconds=1), None, True),
        (T0 - datetime.timedelta(days=30), T1 + datetime.timedelta(days=30), True),
        (T0 + datetime.timedelta(days=3), T0 + datetime.timedelta(days=4), True),
        (T1, T1 + datetime.timedelta(days=1), False),
        (T0 - datetime.timedelta(days=9), T0 - datetime.timedelta(days=1), False),
    ],
)
def test_is_active_in_period(engine, applicable_from, applicable_to, active):
    component = construct(engine, applicable_from=applicable_from, applicable_to=applicable_to)
    assert component.is_active_in_period(T0, T1) is active
    assert component.is_active_in_period(start_time=T0, end_time=T1) is active


def test_is_active_in_period_naive_and_aware(engine):
    component = construct(engine, applicable_to=T0)
    with pytest.raises(TypeError):
        component.is_active_in_period(datetime.datetime(2025, 1, 1), datetime.datetime(2025, 2, 1))
    with pytest.raises(TypeError):
        component.is_active_in_period(T0)


def test_function_protocol(engine):
    P = engine.FunctionProtocol
    assert P.input_operands(object()) is None
    assert P.type.fget(3) is None and P.output.fget(None) is None
    assert isinstance(vars(P)["type"], property) and isinstance(vars(P)["output"], property)
    assert P.__annotations__ == {
        "compute": "Callable[..., pd.Series]",
        "compile": "Callable[..., FunctionBlock]",
    }
    assert "compute" not in vars(P) and "compile" not in vars(P)
    assert P.input_operands.__annotations__ == {"return": "dict[str, Operand | None]"}
    with pytest.raises(TypeError):
        P()
    with pytest.raises(TypeError):
        isinstance(object(), P)  # not checkable at run time


def test_fields_are_parsed(engine):
    data = component_dict([], [], "fee", applicable_from="2025-01-01T00:00:00+01:00")
    data["functions"] = one_function(engine)
    parsed = engine.TariffComponent.model_validate(data)
    assert parsed.id == uuid.UUID("3f2504e0-4f89-41d3-9a0c-0305e82c3301")
    assert parsed.applicable_from == datetime.datetime(
        2025, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))
    )
    assert parsed.applicable_to is None and parsed.timezone == "Europe/Stockholm"
    assert parsed.cost == engine.Dataset(**ds("fee"))


def test_pipeline_checks_do_not_follow_the_assertion_switch(python_subprocess):
    code = """
import zedozevaza.bindings._engine as engine
a = engine.Dataset(id="a", resolution="hourly", unit="kWh")
component = engine.TariffComponent.model_construct(datasets=[a, a], functions=[], cost=a)
try:
    component._validate_pipeline()
except ValueError as e:
    print(e)
"""
    result = python_subprocess(code, "-O")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Duplicate dataset id(s): ['a']"


# A function whose operands mapping is its own and whose operand, while it is
# type-tested, empties that mapping: the pipeline check must hold the operand
# it goes on to read. The debug allocator overwrites freed objects, so a
# dangling operand crashes.
_OPERAND_DROPPED_DURING_CHECK = """
import zedozevaza.bindings._engine as e
load = e.Dataset(id="a", resolution="hourly", unit="kW")
shared = {}
class LooksLikeDataset:
    id = "a"
    @property
    def __class__(self):
        shared.clear()
        return e.Dataset
class Custom:
    type = "custom"
    output = e.Dataset(id="o", resolution="hourly", unit="kW")
    def input_operands(self):
        shared.clear()
        shared["input"] = LooksLikeDataset()
        return shared
component = e.TariffComponent.model_construct(datasets=[load], functions=[Custom()], cost=Custom.output)
assert component._validate_pipeline() is component
print("held")
"""


def test_pipeline_check_holds_the_operands_it_reads(python_subprocess):
    result = python_subprocess(_OPERAND_DROPPED_DURING_CHECK, "-X", "dev")
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "held"
