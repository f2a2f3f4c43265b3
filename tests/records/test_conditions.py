import datetime

import pydantic
import pytest

TIME_TAGS = ["month", "day_of_week", "time_of_day", "exclude_holidays", "and", "or", "not"]
VALUE_TAGS = ["highest", "lowest"]

VALID = {
    "month": {"type": "month", "months": [12, 3]},
    "day_of_week": {"type": "day_of_week", "days": [7, 1, 1]},
    "time_of_day": {"type": "time_of_day", "from_time": "22:00", "to_time": "06:00"},
    "exclude_holidays": {"type": "exclude_holidays", "holidays": ["se/julafton"]},
    "and": {"type": "and", "conditions": [{"type": "month", "months": [1]}]},
    "or": {"type": "or", "conditions": [{"type": "month", "months": [1]}]},
    "not": {"type": "not", "condition": {"type": "month", "months": [1]}},
    "highest": {"type": "highest", "n": 3, "resolution": "monthly"},
    "lowest": {"type": "lowest", "n": 1, "resolution": "daily"},
}
RECORDS = {
    "month": "MonthCondition",
    "day_of_week": "DayOfWeekCondition",
    "time_of_day": "TimeOfDayCondition",
    "exclude_holidays": "ExcludeHolidaysCondition",
    "and": "AndCondition",
    "or": "OrCondition",
    "not": "NotCondition",
    "highest": "HighestCondition",
    "lowest": "LowestCondition",
}


@pytest.mark.parametrize("tag", TIME_TAGS + VALUE_TAGS)
def test_unions_pick_by_tag(engine, tag):
    condition = pydantic.TypeAdapter(engine.Condition).validate_python(VALID[tag])
    assert type(condition) is getattr(engine, RECORDS[tag]) and condition.type == tag
    if tag in TIME_TAGS:
        assert type(pydantic.TypeAdapter(engine.TimeCondition).validate_python(VALID[tag])) is type(condition)
    else:
        with pytest.raises(pydantic.ValidationError, match="does not match any of the expected tags"):
            pydantic.TypeAdapter(engine.TimeCondition).validate_python(VALID[tag])


@pytest.mark.parametrize("tag", TIME_TAGS + VALUE_TAGS)
def test_record_defaults_its_tag_but_unions_need_it(engine, tag):
    data = {k: v for k, v in VALID[tag].items() if k != "type"}
    assert getattr(engine, RECORDS[tag]).model_validate(data).type == tag
    with pytest.raises(pydantic.ValidationError):
        pydantic.TypeAdapter(engine.Condition).validate_python(data)
    with pytest.raises(pydantic.ValidationError):
        getattr(engine, RECORDS[tag]).model_validate({**data, "type": "other"})


def test_union_member_order(engine):
    with pytest.raises(pydantic.ValidationError) as info:
        pydantic.TypeAdapter(engine.Condition).validate_python({"type": "weekday"})
    assert (
        "'month', 'day_of_week', 'time_of_day', 'exclude_holidays', 'and', 'or', 'not', 'highest', 'lowest'"
        in (str(info.value))
    )


@pytest.mark.parametrize(
    "tag, data",
    [
        ("month", {"months": []}),
        ("month", {"months": [0]}),
        ("month", {"months": [13]}),
        ("day_of_week", {"days": []}),
        ("day_of_week", {"days": [0]}),
        ("day_of_week", {"days": [8]}),
        ("exclude_holidays", {"holidays": []}),
        ("exclude_holidays", {"holidays": ["se/midsommardagen"]}),
        ("and", {"conditions": []}),
        ("or", {"conditions": []}),
        ("and", {"conditions": [{"type": "highest", "n": 1, "resolution": "daily"}]}),
        ("not", {"condition": {"type": "lowest", "n": 1, "resolution": "daily"}}),
        ("not", {"condition": {"months": [1]}}),
        ("highest", {"n": 0, "resolution": "daily"}),
        ("lowest", {"n": -1, "resolution": "daily"}),
        ("highest", {"n": 1, "resolution": "fortnightly"}),
        ("time_of_day", {"from_time": "25:00", "to_time": "06:00"}),
    ],
)
def test_field_constraints(engine, tag, data):
    with pytest.raises(pydantic.ValidationError):
        getattr(engine, RECORDS[tag]).model_validate(data)


@pytest.mark.parametrize(
    "tag, field, given, stored",
    [
        ("day_of_week", "days", [7, 1, 1], [1, 1, 7]),
        ("month", "months", [12, 3], [3, 12]),
        ("month", "months", (5, 4, 5), [4, 5, 5]),
    ],
)
def test_sort(engine, tag, field, given, stored):
    record = getattr(engine, RECORDS[tag]).model_validate({field: given})
    value = getattr(record, field)
    assert value == stored and type(value) is list
    assert record.model_fields_set == {field}


def test_sort_replaces_the_list(engine):
    days = [3, 2]
    record = engine.DayOfWeekCondition(days=days)
    assert record.days == [2, 3] and days == [3, 2]


def test_time_of_day(engine):
    night = engine.TimeOfDayCondition(from_time="22:00", to_time="06:00")
    assert (night.from_time, night.to_time) == (datetime.time(22), datetime.time(6))
    with pytest.raises(pydantic.ValidationError) as info:
        engine.TimeOfDayCondition(from_time=datetime.time(8), to_time="08:00:00")
    (error,) = info.value.errors()
    assert error["type"] == "value_error"
    assert error["msg"] == "Value error, from_time and to_time must differ (use no condition for all-day)"


def test_item_aliases(engine):
    for alias, lo, hi, text in [
        (engine.DayOfWeekInt, 1, 7, "Day of week (1=Monday, 7=Sunday, ISO 8601)"),
        (engine.MonthInt, 1, 12, "Month number (1=January, 12=December)"),
    ]:
        adapter = pydantic.TypeAdapter(alias)
        assert adapter.validate_python(lo) == lo and adapter.validate_python(hi) == hi
        for bad in (lo - 1, hi + 1):
            with pytest.raises(pydantic.ValidationError):
                adapter.validate_python(bad)
        assert adapter.json_schema()["description"] == text


def test_descriptions(engine):
    def desc(record, field):
        return getattr(engine, record).model_fields[field].description

    assert desc("TimeOfDayCondition", "from_time") == "Start of the time period (inclusive)."
    assert desc("TimeOfDayCondition", "to_time") == "End of the time period (exclusive)."
    assert desc("ExcludeHolidaysCondition", "holidays") == "One or more holidays"
    assert desc("AndCondition", "conditions") == "Sub-conditions to be ANDed together"
    assert desc("OrCondition", "conditions") == "Sub-conditions to be ORed together"
    assert desc("NotCondition", "condition") == "Sub-condition to be inversed"
    assert desc("HighestCondition", "n") == "Number of top values to keep per period."
    assert desc("HighestCondition", "resolution") == "Period over which to select the N highest values."
    assert desc("LowestCondition", "n") == "Number of bottom values to keep per period."
    assert desc("LowestCondition", "resolution") == "Period over which to select the N lowest values."
    assert desc("MonthCondition", "months") is None


def test_conditions_are_not_hashable(engine):
    with pytest.raises(TypeError):
        hash(engine.MonthCondition(months=[1]))


def read(engine, data):
    return pydantic.TypeAdapter(engine.TimeCondition).validate_python(data)


def test_collect_from(engine):
    H = engine.Holiday
    tree = read(
        engine,
        {
            "type": "or",
            "conditions": [
                {"type": "exclude_holidays", "holidays": ["se/julafton", "se/juldagen", "se/julafton"]},
                {"type": "not", "condition": {"type": "exclude_holidays", "holidays": ["no/langfredag"]}},
                {
                    "type": "and",
                    "conditions": [
                        {"type": "month", "months": [1]},
                        {"type": "exclude_holidays", "holidays": ["se/juldagen"]},
                    ],
                },
            ],
        },
    )
    found = engine.ExcludeHolidaysCondition.collect_from(tree)
    assert type(found) is set and found == {H.SE_JULAFTON, H.SE_JULDAGEN, H.NO_LANGFREDAG}


@pytest.mark.parametrize(
    "condition",
    [
        {"type": "month", "months": [1]},
        {"type": "day_of_week", "days": [1]},
        {"type": "time_of_day", "from_time": "01:00", "to_time": "02:00"},
        {"type": "not", "condition": {"type": "month", "months": [1]}},
    ],
)
def test_collect_from_without_holidays(engine, condition):
    assert engine.ExcludeHolidaysCondition.collect_from(read(engine, condition)) == set()


def test_collect_from_any_object_and_subclasses(engine):
    assert engine.ExcludeHolidaysCondition.collect_from(object()) == set()

    class Mine(engine.ExcludeHolidaysCondition):
        pass

    assert engine.ExcludeHolidaysCondition.collect_from(Mine(holidays=["no/grunnlovsdag"])) == {
        "no/grunnlovsdag"
    }
    # a fresh set each time, not the record's list
    record = engine.ExcludeHolidaysCondition(holidays=["se/julafton"])
    found = engine.ExcludeHolidaysCondition.collect_from(record)
    found.add("x")
    assert engine.ExcludeHolidaysCondition.collect_from(record) == {"se/julafton"}


@pytest.mark.parametrize("shape", ["not", "and", "or"])
def test_collect_from_cycle_raises_recursion_error(engine, shape):
    node = engine.NotCondition(condition=engine.MonthCondition(months=[1]))
    if shape == "not":
        object.__setattr__(node, "condition", node)
        root = node
    else:
        root = getattr(engine, "AndCondition" if shape == "and" else "OrCondition")(conditions=[node])
        object.__setattr__(node, "condition", root)
    with pytest.raises(RecursionError):
        engine.ExcludeHolidaysCondition.collect_from(root)


@pytest.mark.parametrize("depth, fails", [(200, False), (100_000, True)])
def test_collect_from_deep_nesting(engine, depth, fails):
    node = engine.ExcludeHolidaysCondition(holidays=["se/julafton"])
    for i in range(depth):
        node = engine.NotCondition(condition=node) if i % 2 else engine.OrCondition(conditions=[node])
    if fails:
        with pytest.raises(RecursionError):
            engine.ExcludeHolidaysCondition.collect_from(node)
    else:
        assert engine.ExcludeHolidaysCondition.collect_from(node) == {"se/julafton"}


def test_collect_from_is_a_static_method(engine):
    assert isinstance(vars(engine.ExcludeHolidaysCondition)["collect_from"], staticmethod)
    record = engine.ExcludeHolidaysCondition(holidays=["se/julafton"])
    assert record.collect_from(record) == {"se/julafton"}


def test_class_namespaces(engine):
    assert engine.MonthCondition.__annotations__ == {"type": "Literal['month']", "months": "list[MonthInt]"}
    assert engine.AndCondition.__annotations__["conditions"] == "Sequence[TimeCondition]"
    decorators = engine.TimeOfDayCondition.__pydantic_decorators__.model_validators
    assert decorators["_from_ne_to"].info.mode == "after"
    fn = vars(engine.TimeOfDayCondition)["_from_ne_to"]
    assert (
        fn.__qualname__ == "TimeOfDayCondition._from_ne_to" and fn.__module__ == "zedozevaza.bindings._engine"
    )


# A cyclic tree walked on a thread with a small stack: the walk must stop
# with RecursionError long before the native stack runs out.
_CYCLE_ON_SMALL_STACK = """
import sys, threading
import zedozevaza.bindings._engine as e
loop = e.NotCondition(condition=e.MonthCondition(months=[1]))
object.__setattr__(loop, "condition", e.OrCondition(conditions=[loop]))
load = e.Dataset(id="a", resolution="hourly", unit="kW")
walks = {
    "collect_from": lambda: e.ExcludeHolidaysCondition.collect_from(loop),
    "collect_holidays": lambda: e.TariffComponent.model_construct(
        functions=[e.Mask.model_construct(input=load, condition=loop, replacement=load, output=load)]
    ).collect_holidays(),
}
walk = walks[sys.argv[1]]
def run():
    try:
        walk()
    except RecursionError:
        print("RecursionError")
threading.stack_size(512 * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


@pytest.mark.parametrize("walk", ["collect_from", "collect_holidays"])
def test_cycle_on_a_small_thread_stack_raises_recursion_error(python_subprocess, walk):
    result = python_subprocess(_CYCLE_ON_SMALL_STACK.replace("sys.argv[1]", repr(walk)))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "RecursionError"
