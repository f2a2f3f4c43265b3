"""Public tariff models: tariffs as the tariff service describes them, and holidays.

The records carry the same field names, `type` tags and value texts as the engine's,
so each side validates from the other's attributes (`model_validate(obj,
from_attributes=True)`). Cross-field rules (units, resolutions, pipeline wiring)
are the engine's to check.
"""

import datetime
import enum
from typing import Annotated, Literal
from uuid import UUID, uuid4

from pydantic import AwareDatetime, BaseModel, ConfigDict, Field, model_validator


class Unit(enum.StrEnum):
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


class Resolution(enum.StrEnum):
    QUARTER_HOURLY = "quarter_hourly"
    HOURLY = "hourly"
    DAILY = "daily"
    WEEKLY = "weekly"
    MONTHLY = "monthly"
    YEARLY = "yearly"


class AggregationFunction(enum.StrEnum):
    SUM = "sum"
    MEAN = "mean"
    MAX = "max"
    MIN = "min"


class Holiday(enum.StrEnum):
    """Norwegian and Swedish public holidays, named "<country>/<holiday>"."""

    NO_FORSTE_NYTTARSDAG = "no/forste_nyttarsdag"
    NO_SKJARTORSDAG = "no/skjartorsdag"
    NO_LANGFREDAG = "no/langfredag"
    NO_FORSTE_PASKEDAG = "no/forste_paskedag"
    NO_ANDRE_PASKEDAG = "no/andre_paskedag"
    NO_ARBEIDERNES_DAG = "no/arbeidernes_dag"
    NO_KRISTI_HIMMELFARTSDAG = "no/kristi_himmelfartsdag"
    NO_GRUNNLOVSDAG = "no/grunnlovsdag"
    NO_FORSTE_PINSEDAG = "no/forste_pinsedag"
    NO_ANDRE_PINSEDAG = "no/andre_pinsedag"
    NO_FORSTE_JULEDAG = "no/forste_juledag"
    NO_ANDRE_JULEDAG = "no/andre_juledag"
    SE_NYARSDAGEN = "se/nyarsdagen"
    SE_TRETTONDAGSAFTON = "se/trettondagsafton"
    SE_TRETTONDEDAG_JUL = "se/trettondedag_jul"
    SE_SKARTORSDAGEN = "se/skartorsdagen"
    SE_LANGFREDAGEN = "se/langfredagen"
    SE_PASKAFTON = "se/paskafton"
    SE_PASKDAGEN = "se/paskdagen"
    SE_ANNANDAG_PASK = "se/annandag_pask"
    SE_FORSTA_MAJ = "se/forsta_maj"
    SE_KRISTI_HIMMELSFARD = "se/kristi_himmelsfard"
    SE_PINGSTAFTON = "se/pingstafton"
    SE_NATIONALDAGEN = "se/nationaldagen"
    SE_MIDSOMMARAFTON = "se/midsommarafton"
    SE_ALLHELGONAAFTON = "se/allhelgonaafton"
    SE_JULAFTON = "se/julafton"
    SE_JULDAGEN = "se/juldagen"
    SE_ANNANDAG_JUL = "se/annandag_jul"
    SE_NYARSAFTON = "se/nyarsafton"


class _Record(BaseModel):
    # A misspelt key in a tariff definition is an error, not a silently dropped field.
    model_config = ConfigDict(extra="forbid")


class Dataset(_Record):
    """One time series of a tariff component: an input or a function's result."""

    model_config = ConfigDict(extra="forbid", frozen=True)

    id: str
    resolution: Resolution
    unit: Unit


class Level(_Record):
    """A constant operand."""

    # NaN or infinity would price every period as NaN or infinity.
    value: float = Field(allow_inf_nan=False)
    unit: Unit


Operand = Level | Dataset


class HolidayOccurrence(_Record):
    """A holiday falling on a date, in its country's time zone."""

    model_config = ConfigDict(extra="forbid", frozen=True)

    date: datetime.date
    holiday: Holiday
    timezone: str


# Conditions


class MonthCondition(_Record):
    type: Literal["month"] = "month"
    months: list[Annotated[int, Field(ge=1, le=12)]] = Field(min_length=1)


class DayOfWeekCondition(_Record):
    type: Literal["day_of_week"] = "day_of_week"
    days: list[Annotated[int, Field(ge=1, le=7)]] = Field(min_length=1)  # ISO: 1 Monday, 7 Sunday


class TimeOfDayCondition(_Record):
    type: Literal["time_of_day"] = "time_of_day"
    from_time: datetime.time  # inclusive
    to_time: datetime.time  # exclusive; earlier than from_time for a period across midnight


class ExcludeHolidaysCondition(_Record):
    type: Literal["exclude_holidays"] = "exclude_holidays"
    holidays: list[Holiday] = Field(min_length=1)


class AndCondition(_Record):
    type: Literal["and"] = "and"
    conditions: list["TimeCondition"] = Field(min_length=1)


class OrCondition(_Record):
    type: Literal["or"] = "or"
    conditions: list["TimeCondition"] = Field(min_length=1)


class NotCondition(_Record):
    type: Literal["not"] = "not"
    condition: "TimeCondition"


class HighestCondition(_Record):
    type: Literal["highest"] = "highest"
    n: int = Field(gt=0)
    resolution: Resolution


class LowestCondition(_Record):
    type: Literal["lowest"] = "lowest"
    n: int = Field(gt=0)
    resolution: Resolution


TimeCondition = Annotated[
    MonthCondition
    | DayOfWeekCondition
    | TimeOfDayCondition
    | ExcludeHolidaysCondition
    | AndCondition
    | OrCondition
    | NotCondition,
    Field(discriminator="type"),
]
Condition = Annotated[
    MonthCondition
    | DayOfWeekCondition
    | TimeOfDayCondition
    | ExcludeHolidaysCondition
    | AndCondition
    | OrCondition
    | NotCondition
    | HighestCondition
    | LowestCondition,
    Field(discriminator="type"),
]

for _combination in (AndCondition, OrCondition, NotCondition):
    _combination.model_rebuild()


# Pipeline functions


class Constant(_Record):
    type: Literal["constant"] = "constant"
    value: Level
    resolution: Resolution
    output: Dataset


class Add(_Record):
    type: Literal["add"] = "add"
    inputs: list[Operand] = Field(min_length=2)
    output: Dataset


class Subtract(_Record):
    type: Literal["subtract"] = "subtract"
    left: Operand
    right: Operand
    output: Dataset


class Divide(_Record):
    type: Literal["divide"] = "divide"
    numerator: Dataset
    denominator: Operand
    output: Dataset

    @model_validator(mode="after")
    def _denominator_is_not_zero(self) -> "Divide":
        # A level of 0 would divide every period by zero.
        if isinstance(self.denominator, Level) and self.denominator.value == 0:
            raise ValueError("denominator is a level of 0")
        return self


class Multiply(_Record):
    type: Literal["multiply"] = "multiply"
    left: Operand
    right: Operand
    output: Dataset


class Aggregate(_Record):
    type: Literal["aggregate"] = "aggregate"
    input: Dataset
    resolution: Resolution
    aggregation_function: AggregationFunction
    output: Dataset


class Resample(_Record):
    type: Literal["resample"] = "resample"
    input: Dataset
    resolution: Resolution
    output: Dataset


class Select(_Record):
    type: Literal["select"] = "select"
    input: Dataset
    condition: Condition
    output: Dataset


class Mask(_Record):
    type: Literal["mask"] = "mask"
    input: Dataset
    condition: TimeCondition
    replacement: Operand
    output: Dataset


class Clip(_Record):
    type: Literal["clip"] = "clip"
    input: Dataset
    minimum: Operand | None = None
    maximum: Operand | None = None
    output: Dataset


class Lookup(_Record):
    type: Literal["lookup"] = "lookup"
    tier_selector: Dataset
    levels: list[Annotated[float, Field(allow_inf_nan=False)]] = Field(min_length=2)
    boundaries: list[float] = Field(min_length=1)
    unit: Unit
    output: Dataset


Function = Annotated[
    Constant | Add | Subtract | Divide | Multiply | Aggregate | Resample | Select | Mask | Clip | Lookup,
    Field(discriminator="type"),
]


# Tariffs


class TariffComponent(_Record):
    """One priced part of a tariff: its window, time zone, inputs, pipeline and cost."""

    id: UUID = Field(default_factory=uuid4)
    name: str
    # Aware, so that they compare with the caller's window as instants.
    applicable_from: AwareDatetime | None = None
    applicable_to: AwareDatetime | None = None  # exclusive
    timezone: str
    datasets: list[Dataset]
    functions: list[Function] = Field(min_length=1)
    cost: Dataset

    @model_validator(mode="after")
    def _applies_for_some_time(self) -> "TariffComponent":
        # A window that ends where it starts, or earlier, is never active.
        if (
            self.applicable_from is not None
            and self.applicable_to is not None
            and self.applicable_to <= self.applicable_from
        ):
            raise ValueError(
                f"applicable_to ({self.applicable_to.isoformat()}) must be after "
                f"applicable_from ({self.applicable_from.isoformat()})"
            )
        return self


class Tariff(_Record):
    """A grid tariff: its components and where its prices come from."""

    id: UUID = Field(default_factory=uuid4)
    name: str
    source: str | None = None  # the published price list the tariff follows
    source_date: datetime.date | None = None  # the date of that price list
    tariff_components: list[TariffComponent] = Field(min_length=1)
