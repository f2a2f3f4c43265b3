"""The tariff records with their validators written in plain Python: the
same pydantic fields as the engine's records, and each validator in its
natural Python form. The benchmarks time the engine's native validators
against these."""

from __future__ import annotations

import datetime
import uuid
import zoneinfo
from collections.abc import Callable, Sequence
from enum import StrEnum
from typing import Annotated, ClassVar, Literal, Protocol, Self, Union, get_args, override

from dateutil.relativedelta import relativedelta
from pydantic import AfterValidator, BaseModel, ConfigDict, Field, model_validator

import zedozevaza.bindings._engine as engine


class Unit(StrEnum):
    A = "A"
    KV = "kV"
    KW = "kW"
    KWH = "kWh"
    HOURS = "hours"
    SEK = "SEK"
    NOK = "NOK"
    EUR = "EUR"
    SEK_PER_KWH = "SEK_per_kWh"
    SEK_PER_KW = "SEK_per_kW"
    NOK_PER_KWH = "NOK_per_kWh"
    NOK_PER_KW = "NOK_per_kW"
    EUR_PER_KWH = "EUR_per_kWh"
    EUR_PER_KW = "EUR_per_kW"
    PERCENT = "%"

    def is_amount(self) -> bool:
        return self in CURRENCIES or self in (Unit.KWH, Unit.HOURS)

    def is_rate(self) -> bool:
        return self in RATE_UNITS or self in (Unit.KW, Unit.A, Unit.KV, Unit.PERCENT)


class Resolution(StrEnum):
    QUARTER_HOURLY = "quarter_hourly"
    HOURLY = "hourly"
    DAILY = "daily"
    WEEKLY = "weekly"
    MONTHLY = "monthly"
    YEARLY = "yearly"

    def _index(self) -> int:
        return list(Resolution).index(self)

    @override
    def __lt__(self, other: object) -> bool:
        return self._index() < Resolution(other)._index()

    @override
    def __le__(self, other: object) -> bool:
        return self._index() <= Resolution(other)._index()

    @override
    def __gt__(self, other: object) -> bool:
        return self._index() > Resolution(other)._index()

    @override
    def __ge__(self, other: object) -> bool:
        return self._index() >= Resolution(other)._index()

    @override
    def __hash__(self) -> int:
        return hash(self.value)

    def as_relativedelta(self) -> relativedelta:
        return {
            Resolution.QUARTER_HOURLY: relativedelta(minutes=15),
            Resolution.HOURLY: relativedelta(hours=1),
            Resolution.DAILY: relativedelta(days=1),
            Resolution.WEEKLY: relativedelta(weeks=1),
            Resolution.MONTHLY: relativedelta(months=1),
            Resolution.YEARLY: relativedelta(years=1),
        }[self]


Holiday = StrEnum("Holiday", [(m.name, m.value) for m in engine.Holiday])

CURRENCIES = frozenset({Unit.SEK, Unit.NOK, Unit.EUR})
EnergyRateUnit = Literal[Unit.SEK_PER_KWH, Unit.NOK_PER_KWH, Unit.EUR_PER_KWH]
PowerRateUnit = Literal[Unit.SEK_PER_KW, Unit.NOK_PER_KW, Unit.EUR_PER_KW]
CURRENCY_UNITS = {c: (Unit(f"{c.value}_per_kWh"), Unit(f"{c.value}_per_kW")) for c in CURRENCIES}
RATE_UNITS = frozenset(get_args(EnergyRateUnit)) | frozenset(get_args(PowerRateUnit))


def timezone_from_str(timezone: str) -> datetime.tzinfo:
    try:
        return zoneinfo.ZoneInfo(timezone)
    except Exception:
        pass
    try:
        assert len(timezone) == 9
        assert timezone.startswith(("UTC+", "UTC-"))
        offset = timezone[3:]
        sign = 1 if offset.startswith("+") else -1
        hours_text, minutes_text = offset[1:].split(":")
        hours, minutes = int(hours_text), int(minutes_text)
        assert -12 <= sign * hours <= 14
        assert 0 <= minutes < 60
        return datetime.timezone(datetime.timedelta(hours=sign * hours, minutes=sign * minutes))
    except Exception:
        pass
    raise ValueError(f"Invalid timezone '{timezone}'.")


def _validate_timezone(timezone: str) -> str:
    timezone_from_str(timezone)
    return timezone


Timezone = Annotated[str, AfterValidator(_validate_timezone)]


class Dataset(BaseModel):
    model_config: ClassVar[ConfigDict] = ConfigDict(frozen=True)
    id: str = Field(description="Identifier.")
    resolution: Resolution = Field(description="Temporal resolution of the timeseries.")
    unit: Unit = Field(description="Unit of the timeseries.")

    def __hash__(self) -> int:
        return hash((self.id, self.resolution, self.unit))


class Level(BaseModel):
    value: float = Field(description="The level value.")
    unit: Unit = Field(description="Unit.")

    def __str__(self) -> str:
        return f"{self.value} {self.unit.value}"


Operand = Union[Level, Dataset]
DayOfWeekInt = Annotated[int, Field(ge=1, le=7)]
MonthInt = Annotated[int, Field(ge=1, le=12)]


class MonthCondition(BaseModel):
    type: Literal["month"] = "month"
    months: list[MonthInt] = Field(min_length=1)

    @model_validator(mode="after")
    def _sort(self) -> Self:
        self.months = sorted(self.months)
        return self


class DayOfWeekCondition(BaseModel):
    type: Literal["day_of_week"] = "day_of_week"
    days: list[DayOfWeekInt] = Field(min_length=1)

    @model_validator(mode="after")
    def _sort(self) -> Self:
        self.days = sorted(self.days)
        return self


class TimeOfDayCondition(BaseModel):
    type: Literal["time_of_day"] = "time_of_day"
    from_time: datetime.time
    to_time: datetime.time

    @model_validator(mode="after")
    def _from_ne_to(self) -> Self:
        if self.from_time == self.to_time:
            raise ValueError("from_time and to_time must differ (use no condition for all-day)")
        return self


class ExcludeHolidaysCondition(BaseModel):
    type: Literal["exclude_holidays"] = "exclude_holidays"
    holidays: list[Holiday] = Field(min_length=1)

    @staticmethod
    def collect_from(condition: TimeCondition) -> set[Holiday]:
        if isinstance(condition, ExcludeHolidaysCondition):
            return set(condition.holidays)
        if isinstance(condition, (AndCondition, OrCondition)):
            return set().union(*(ExcludeHolidaysCondition.collect_from(c) for c in condition.conditions))
        if isinstance(condition, NotCondition):
            return ExcludeHolidaysCondition.collect_from(condition.condition)
        return set()


class AndCondition(BaseModel):
    type: Literal["and"] = "and"
    conditions: Sequence[TimeCondition] = Field(min_length=1)


class OrCondition(BaseModel):
    type: Literal["or"] = "or"
    conditions: Sequence[TimeCondition] = Field(min_length=1)


class NotCondition(BaseModel):
    type: Literal["not"] = "not"
    condition: TimeCondition


class HighestCondition(BaseModel):
    type: Literal["highest"] = "highest"
    n: int = Field(gt=0)
    resolution: Resolution


class LowestCondition(BaseModel):
    type: Literal["lowest"] = "lowest"
    n: int = Field(gt=0)
    resolution: Resolution


TimeCondition = Annotated[
    Union[
        MonthCondition,
        DayOfWeekCondition,
        TimeOfDayCondition,
        ExcludeHolidaysCondition,
        AndCondition,
        OrCondition,
        NotCondition,
    ],
    Field(discriminator="type"),
]
Condition = Annotated[
    Union[
        MonthCondition,
        DayOfWeekCondition,
        TimeOfDayCondition,
        ExcludeHolidaysCondition,
        AndCondition,
        OrCondition,
        NotCondition,
        HighestCondition,
        LowestCondition,
    ],
    Field(discriminator="type"),
]


def min_condition_resolution(condition) -> Resolution:
    if isinstance(condition, TimeOfDayCondition):
        return Resolution.HOURLY
    if isinstance(condition, (DayOfWeekCondition, ExcludeHolidaysCondition)):
        return Resolution.DAILY
    if isinstance(condition, MonthCondition):
        return Resolution.MONTHLY
    if isinstance(condition, NotCondition):
        return min_condition_resolution(condition.condition)
    return min(min_condition_resolution(c) for c in condition.conditions)


def assert_units_match(operands) -> None:
    units = {o.unit for o in operands}
    assert len(units) <= 1, f"All units must match, got {[u.value for u in units]}"


def assert_resolutions_match(operands) -> None:
    resolutions = {o.resolution for o in operands if isinstance(o, Dataset)}
    assert len(resolutions) <= 1, f"All Dataset resolutions must match, got {[r.value for r in resolutions]}"


class Constant(BaseModel):
    type: Literal["constant"] = "constant"
    value: Level
    resolution: Resolution
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert self.output.resolution == self.resolution
        assert self.output.unit == self.value.unit
        return self


class Add(BaseModel):
    type: Literal["add"] = "add"
    inputs: list[Operand] = Field(min_length=2)
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {f"input_{i}": x for i, x in enumerate(self.inputs)}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert_units_match([*self.inputs, self.output])
        assert_resolutions_match([*self.inputs, self.output])
        return self


class Subtract(BaseModel):
    type: Literal["subtract"] = "subtract"
    left: Operand
    right: Operand
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"left": self.left, "right": self.right}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert_units_match([self.left, self.right, self.output])
        assert_resolutions_match([self.left, self.right, self.output])
        return self


class Multiply(BaseModel):
    type: Literal["multiply"] = "multiply"
    left: Operand
    right: Operand
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"left": self.left, "right": self.right}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert_resolutions_match([self.left, self.right, self.output])
        left_unit, right_unit, out_unit = self.left.unit, self.right.unit, self.output.unit
        if left_unit == Unit.PERCENT:
            assert out_unit == right_unit
            return self
        if right_unit == Unit.PERCENT:
            assert out_unit == left_unit
            return self
        unit_table = {frozenset({Unit.KW, Unit.HOURS}): Unit.KWH}
        for currency, (per_kwh, per_kw) in CURRENCY_UNITS.items():
            unit_table[frozenset({Unit.KWH, per_kwh})] = currency
            unit_table[frozenset({Unit.KW, per_kw})] = currency
        expected = unit_table.get(frozenset({left_unit, right_unit}))
        assert expected is not None
        assert out_unit == expected
        return self


class Divide(BaseModel):
    type: Literal["divide"] = "divide"
    numerator: Dataset
    denominator: Operand
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"numerator": self.numerator, "denominator": self.denominator}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert_resolutions_match([self.numerator, self.denominator, self.output])
        return self


class Aggregate(BaseModel):
    class AggregationFunction(StrEnum):
        SUM = "sum"
        MEAN = "mean"
        MAX = "max"
        MIN = "min"

    type: Literal["aggregate"] = "aggregate"
    input: Dataset
    resolution: Resolution
    aggregation_function: AggregationFunction
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"input": self.input}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert self.output.resolution == self.resolution
        assert self.resolution > self.input.resolution
        assert_units_match([self.input, self.output])
        return self


class Resample(BaseModel):
    type: Literal["resample"] = "resample"
    input: Dataset
    resolution: Resolution
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"input": self.input}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert self.output.resolution == self.resolution
        assert self.resolution < self.input.resolution
        assert_units_match([self.input, self.output])
        return self


class Select(BaseModel):
    type: Literal["select"] = "select"
    input: Dataset
    condition: Condition
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"input": self.input}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert_resolutions_match([self.input, self.output])
        assert_units_match([self.input, self.output])
        if isinstance(self.condition, (HighestCondition, LowestCondition)):
            assert self.condition.resolution > self.input.resolution
        else:
            min_res = min_condition_resolution(self.condition)
            assert self.input.resolution <= min_res
        return self


class Mask(BaseModel):
    type: Literal["mask"] = "mask"
    input: Dataset
    condition: TimeCondition
    replacement: Operand
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"input": self.input, "replacement": self.replacement}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert_resolutions_match([self.input, self.replacement, self.output])
        assert_units_match([self.input, self.replacement, self.output])
        min_res = min_condition_resolution(self.condition)
        assert self.input.resolution <= min_res
        return self


class Clip(BaseModel):
    type: Literal["clip"] = "clip"
    input: Dataset
    minimum: Operand | None = None
    maximum: Operand | None = None
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"input": self.input, "minimum": self.minimum, "maximum": self.maximum}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        if self.minimum is None and self.maximum is None:
            raise ValueError("At least one of minimum or maximum must be provided")
        operands = [self.input, self.output, *(b for b in (self.minimum, self.maximum) if b is not None)]
        assert_resolutions_match(operands)
        assert_units_match(operands)
        return self


class Lookup(BaseModel):
    type: Literal["lookup"] = "lookup"
    tier_selector: Dataset
    levels: list[float] = Field(min_length=2)
    boundaries: list[float] = Field(min_length=1)
    unit: Unit
    output: Dataset

    def input_operands(self) -> dict[str, Operand | None]:
        return {"tier_selector": self.tier_selector}

    @model_validator(mode="after")
    def _validate(self) -> Self:
        assert len(self.levels) == len(self.boundaries) + 1
        assert self.boundaries == sorted(set(self.boundaries))
        assert_resolutions_match([self.tier_selector, self.output])
        assert self.output.unit == self.unit
        return self


Function = Annotated[
    Union[Constant, Add, Subtract, Divide, Multiply, Aggregate, Resample, Select, Mask, Clip, Lookup],
    Field(discriminator="type"),
]


class FunctionProtocol(Protocol):
    compute: Callable[..., object]

    @property
    def type(self) -> str: ...

    @property
    def output(self) -> Dataset: ...

    def input_operands(self) -> dict[str, Operand | None]: ...


class TariffComponent(BaseModel):
    id: uuid.UUID = Field(description="Unique identifier for this tariff component.")
    name: str = Field(description="Name.")
    applicable_from: datetime.datetime | None = Field(default=None, description="From.")
    applicable_to: datetime.datetime | None = Field(default=None, description="To.")
    timezone: Timezone = Field(description="Timezone.")
    datasets: list[Dataset] = Field(description="Input datasets, each bound to a unique id.")
    functions: Sequence[Function] = Field(min_length=1, description="Ordered functions.")
    cost: Dataset = Field(description="Cost.")

    @model_validator(mode="after")
    def _validate_pipeline(self) -> Self:
        seen: set[str] = set()
        duplicates: set[str] = set()
        for ds in self.datasets:
            if ds.id in seen:
                duplicates.add(ds.id)
            seen.add(ds.id)
        if duplicates:
            raise ValueError(f"Duplicate dataset id(s): {sorted(duplicates)}")
        available = {ds.id for ds in self.datasets}
        used: set[str] = set()
        for i, fn in enumerate(self.functions):
            for ds in get_input_datasets(fn):
                if ds.id not in available:
                    raise ValueError(
                        f"Function {i} ({fn.type}) references unknown input '{ds.id}'. "
                        f"Available datasets: {sorted(available)}"
                    )
                used.add(ds.id)
            if fn.output.id in available:
                raise ValueError(
                    f"Function {i} ({fn.type}) produces output '{fn.output.id}' that conflicts "
                    "with an existing dataset or function output"
                )
            available.add(fn.output.id)
        if self.cost.id not in available:
            raise ValueError(
                f"Pipeline cost dataset '{self.cost.id}' is not produced by any function or "
                f"dataset. Available datasets: {sorted(available)}"
            )
        unread = available - used - {self.cost.id}
        if unread:
            raise ValueError(f"Dataset(s) {sorted(unread)} are never used")
        return self


def get_input_datasets(fn: FunctionProtocol) -> set[Dataset]:
    return {v for v in fn.input_operands().values() if isinstance(v, Dataset)}


# Resolve the annotations against this namespace explicitly (the future
# import leaves them as texts).
for _model in (
    Dataset,
    Level,
    MonthCondition,
    DayOfWeekCondition,
    TimeOfDayCondition,
    ExcludeHolidaysCondition,
    AndCondition,
    OrCondition,
    NotCondition,
    HighestCondition,
    LowestCondition,
    Constant,
    Add,
    Subtract,
    Multiply,
    Divide,
    Aggregate,
    Resample,
    Select,
    Mask,
    Clip,
    Lookup,
    TariffComponent,
):
    _model.model_rebuild(force=True, _types_namespace=globals())
