"""Public tariff models: tariffs as the tariff service describes them, and holidays.

The records carry the same field names, `type` tags and value texts as the engine's,
so each side validates from the other's attributes (`model_validate(obj,
from_attributes=True)`). Cross-field rules (units, resolutions, pipeline wiring)
are the engine's to check.
"""

import datetime
import enum
from typing import TYPE_CHECKING, Annotated, Any, Literal
from uuid import UUID, uuid4

from pydantic import AfterValidator, AwareDatetime, BaseModel, ConfigDict, Field, model_validator

from zedozevaza.bindings._pydantic import fail_absent_names_plainly


class Unit(enum.StrEnum):
    """Unit of a dataset or a level.

    Power (kW), energy (kWh), current (A), voltage (kV), hours, money, a price per kWh or
    per kW, or a fraction ("%": 0.8 is 80 %).
    """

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
    """Length of a dataset's periods, on the local calendar of the component's time zone (a week starts on Monday)."""

    QUARTER_HOURLY = "quarter_hourly"
    HOURLY = "hourly"
    DAILY = "daily"
    WEEKLY = "weekly"
    MONTHLY = "monthly"
    YEARLY = "yearly"


class AggregationFunction(enum.StrEnum):
    """How an aggregate reduces the values of a period; missing values (NaN) are skipped."""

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

    @classmethod
    def __pydantic_init_subclass__(cls, **kwargs: Any) -> None:
        super().__pydantic_init_subclass__(**kwargs)
        # Conversions ask for many absent attributes.
        fail_absent_names_plainly(cls)


class Dataset(_Record):
    """One time series of a tariff component: an input or a function's result."""

    if TYPE_CHECKING:
        # The frozen config makes instances hashable (dict keys); type checkers
        # read frozenness from class keywords only, so say it here.
        def __hash__(self) -> int: ...

    model_config = ConfigDict(extra="forbid", frozen=True)

    id: str = Field(
        description="Name of the series: for an input, the id under which the caller supplies its values; "
        "for a function's result, the name later functions read it by. Unique within a component."
    )
    resolution: Resolution = Field(
        description="Length of the series' periods; its values are keyed by period starts."
    )
    unit: Unit = Field(description="Unit of the series' values.")


class Level(_Record):
    """A constant operand."""

    # NaN or infinity would price every period as NaN or infinity.
    value: float = Field(allow_inf_nan=False, description="The constant, in `unit`.")
    unit: Unit = Field(description="Unit of the constant.")


Operand = Level | Dataset


class HolidayOccurrence(_Record):
    """A holiday falling on a date, in its country's time zone."""

    if TYPE_CHECKING:
        # The frozen config makes instances hashable (dict keys); type checkers
        # read frozenness from class keywords only, so say it here.
        def __hash__(self) -> int: ...

    model_config = ConfigDict(extra="forbid", frozen=True)

    date: datetime.date = Field(description="The local date of the holiday.")
    holiday: Holiday = Field(description="The holiday.")
    timezone: str = Field(description='IANA time zone of the holiday\'s country, such as "Europe/Stockholm".')


# Conditions


class MonthCondition(_Record):
    """Holds in the given months."""

    type: Literal["month"] = "month"
    months: list[Annotated[int, Field(ge=1, le=12)]] = Field(
        min_length=1, description="Months in which the condition holds, 1 (January) to 12 (December)."
    )


class DayOfWeekCondition(_Record):
    """Holds on the given days of the week."""

    type: Literal["day_of_week"] = "day_of_week"
    days: list[Annotated[int, Field(ge=1, le=7)]] = Field(
        min_length=1, description="ISO days of the week on which the condition holds: 1 Monday to 7 Sunday."
    )


class TimeOfDayCondition(_Record):
    """Holds from one local time of day to another."""

    type: Literal["time_of_day"] = "time_of_day"
    from_time: datetime.time = Field(description="Local time at which the period starts (included).")
    to_time: datetime.time = Field(
        description="Local time at which the period ends (excluded); earlier than `from_time` for a period "
        "across midnight, never equal to it."
    )


class ExcludeHolidaysCondition(_Record):
    """Holds on every day that is not one of the given public holidays."""

    type: Literal["exclude_holidays"] = "exclude_holidays"
    holidays: list[Holiday] = Field(
        min_length=1, description="Public holidays on which the condition does not hold."
    )


class AndCondition(_Record):
    """Holds where all of its conditions hold."""

    type: Literal["and"] = "and"
    conditions: list["TimeCondition"] = Field(min_length=1, description="Time conditions that must all hold.")


class OrCondition(_Record):
    """Holds where any of its conditions holds."""

    type: Literal["or"] = "or"
    conditions: list["TimeCondition"] = Field(
        min_length=1, description="Time conditions of which one must hold."
    )


class NotCondition(_Record):
    """Holds where its condition does not."""

    type: Literal["not"] = "not"
    condition: "TimeCondition" = Field(description="The time condition to negate.")


class HighestCondition(_Record):
    """Keeps the n highest values of each period (a select's condition only)."""

    type: Literal["highest"] = "highest"
    n: int = Field(gt=0, description="How many values to keep per period; ties go to the earlier step.")
    resolution: Resolution = Field(description="The period within which the highest values are chosen.")


class LowestCondition(_Record):
    """Keeps the n lowest values of each period (a select's condition only)."""

    type: Literal["lowest"] = "lowest"
    n: int = Field(gt=0, description="How many values to keep per period; ties go to the earlier step.")
    resolution: Resolution = Field(description="The period within which the lowest values are chosen.")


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

# Descriptions that several records share.
_OUTPUT = "The dataset the function writes; its id must differ from every input and earlier output."
_OPERAND = "a dataset of the output's resolution, or a constant level"
_INPUT = "The dataset the function reads."


class Constant(_Record):
    """A constant level at every period start of a resolution: a fixed fee. Not scaled by the period's length."""

    type: Literal["constant"] = "constant"
    value: Level = Field(description="The constant; its unit is the output's unit.")
    resolution: Resolution = Field(
        description="The resolution at whose period starts the constant is written."
    )
    output: Dataset = Field(description=_OUTPUT)


class Add(_Record):
    """The element-wise sum of two or more operands of one unit."""

    type: Literal["add"] = "add"
    inputs: list[Operand] = Field(min_length=2, description=f"The addends, each {_OPERAND}.")
    output: Dataset = Field(description=_OUTPUT)


class Subtract(_Record):
    """The element-wise difference of two operands of one unit."""

    type: Literal["subtract"] = "subtract"
    left: Operand = Field(description=f"The minuend: {_OPERAND}.")
    right: Operand = Field(description=f"The subtrahend: {_OPERAND}.")
    output: Dataset = Field(description=_OUTPUT)


class Divide(_Record):
    """The element-wise quotient; the output's unit is the operands' quotient (kWh / hours = kW)."""

    type: Literal["divide"] = "divide"
    numerator: Dataset = Field(description="The dividend, a dataset.")
    denominator: Operand = Field(description=f"The divisor: {_OPERAND}.")
    output: Dataset = Field(description=_OUTPUT)

    @model_validator(mode="after")
    def _denominator_is_not_zero(self) -> "Divide":
        # A level of 0 would divide every period by zero.
        if isinstance(self.denominator, Level) and self.denominator.value == 0:
            raise ValueError("denominator is a level of 0")
        return self


class Multiply(_Record):
    """The element-wise product; the output's unit is the operands' product (kWh x SEK_per_kWh = SEK)."""

    type: Literal["multiply"] = "multiply"
    left: Operand = Field(description=f"The first factor: {_OPERAND}.")
    right: Operand = Field(description=f"The second factor: {_OPERAND}.")
    output: Dataset = Field(description=_OUTPUT)


class Aggregate(_Record):
    """One value per period of a coarser resolution: the sum, mean, maximum or minimum of the period's values."""

    type: Literal["aggregate"] = "aggregate"
    input: Dataset = Field(description=_INPUT)
    resolution: Resolution = Field(
        description="The period of the result, coarser than the input's resolution."
    )
    aggregation_function: AggregationFunction = Field(description="How the values of a period are reduced.")
    output: Dataset = Field(description=f"{_OUTPUT} Of `resolution`, in the input's unit.")


class Resample(_Record):
    """Carries a series to a finer resolution: a rate is copied, an amount split by the periods' lengths."""

    type: Literal["resample"] = "resample"
    input: Dataset = Field(description=_INPUT)
    resolution: Resolution = Field(description="The finer resolution of the result.")
    output: Dataset = Field(description=f"{_OUTPUT} Of `resolution`, in the input's unit.")


class Select(_Record):
    """Keeps the steps where a time condition holds, or the n highest or lowest values of each period."""

    type: Literal["select"] = "select"
    input: Dataset = Field(description=_INPUT)
    condition: Condition = Field(description="A time condition, or a highest or lowest condition.")
    output: Dataset = Field(description=f"{_OUTPUT} The steps not kept carry no value.")


class Mask(_Record):
    """Replaces the values where a time condition holds, and keeps the others."""

    type: Literal["mask"] = "mask"
    input: Dataset = Field(description=_INPUT)
    condition: TimeCondition = Field(description="Where the input is replaced.")
    replacement: Operand = Field(description=f"The value written where the condition holds: {_OPERAND}.")
    output: Dataset = Field(description=_OUTPUT)


class Clip(_Record):
    """Bounds a series from below, from above or both; at least one limit is given."""

    type: Literal["clip"] = "clip"
    input: Dataset = Field(description=_INPUT)
    minimum: Operand | None = Field(
        default=None, description=f"Lower limit: {_OPERAND}; left out for no lower limit."
    )
    maximum: Operand | None = Field(
        default=None, description=f"Upper limit: {_OPERAND}; left out for no upper limit."
    )
    output: Dataset = Field(description=_OUTPUT)


class Lookup(_Record):
    """Maps a selector to tiered levels; a value on a boundary belongs to the upper tier."""

    type: Literal["lookup"] = "lookup"
    tier_selector: Dataset = Field(description="The series whose value chooses the tier.")
    levels: list[Annotated[float, Field(allow_inf_nan=False)]] = Field(
        min_length=2, description="The level of each tier, lowest tier first: one more than the boundaries."
    )
    boundaries: list[float] = Field(
        min_length=1, description="The boundaries between the tiers, strictly ascending."
    )
    unit: Unit = Field(description="Unit of the levels; the output's unit.")
    output: Dataset = Field(description=_OUTPUT)


Function = Annotated[
    Constant | Add | Subtract | Divide | Multiply | Aggregate | Resample | Select | Mask | Clip | Lookup,
    Field(discriminator="type"),
]


# Where a version of a component may begin or end

_BOUND_RULE = (
    "It must be the start of the component's coarsest period, at most a day, in its time zone: a local "
    "midnight where any of its datasets, outputs or highest/lowest conditions is daily or coarser, else the "
    "start of an hour where it uses hourly data, else of a quarter hour."
)


class _BoundPeriod(enum.Enum):
    """The period on whose starts a component's applicability bounds must lie."""

    QUARTER_HOUR = "quarter hour"
    HOUR = "hour"
    DAY = "day"


_DAY_OR_LONGER = frozenset({Resolution.DAILY, Resolution.WEEKLY, Resolution.MONTHLY, Resolution.YEARLY})
_MICROSECOND = datetime.timedelta(microseconds=1)
_QUARTER_HOUR = datetime.timedelta(minutes=15)


def _resolutions_used(component: "TariffComponent") -> set[Resolution]:
    """Every resolution the component's inputs, operands, outputs and value conditions have."""
    used = {d.resolution for d in component.datasets}
    used.add(component.cost.resolution)
    for function in component.functions:
        for value in function.__dict__.values():
            for item in value if isinstance(value, list) else [value]:
                if isinstance(item, Dataset | HighestCondition | LowestCondition):
                    used.add(item.resolution)
    return used


def _bound_period(component: "TariffComponent") -> _BoundPeriod:
    used = _resolutions_used(component)
    if used & _DAY_OR_LONGER:
        return _BoundPeriod.DAY
    return _BoundPeriod.HOUR if Resolution.HOURLY in used else _BoundPeriod.QUARTER_HOUR


def _period_key(instant: datetime.datetime, zone: datetime.tzinfo, period: _BoundPeriod) -> object:
    """What tells the periods apart, as the timeline reads them: a local date, or a
    local hour (or quarter of one) with its UTC offset (the repeated autumn hour is
    a period of its own)."""
    local = instant.astimezone(zone)
    if period is _BoundPeriod.DAY:
        return local.date()
    quarter = local.minute // 15 if period is _BoundPeriod.QUARTER_HOUR else 0
    return (local.date(), local.hour, quarter, local.utcoffset())


def _starts_period(instant: datetime.datetime, zone: datetime.tzinfo, period: _BoundPeriod) -> bool:
    """Whether `instant` (in UTC, where arithmetic is exact) begins a period."""
    return _period_key(instant, zone, period) != _period_key(instant - _MICROSECOND, zone, period)


def _period_starts_around(
    instant: datetime.datetime, zone: datetime.tzinfo, period: _BoundPeriod
) -> list[datetime.datetime]:
    """The starts (in UTC) of the period `instant` (in UTC) lies in and of the next one, where found."""
    local = instant.astimezone(zone)
    if period is _BoundPeriod.DAY:
        day = local.date()
        walls = [
            datetime.datetime.combine(day + datetime.timedelta(k), datetime.time(), tzinfo=zone)
            for k in (0, 1)
        ]
        candidates = [w.astimezone(datetime.UTC) for w in walls]
    else:
        minute = local.minute - local.minute % 15 if period is _BoundPeriod.QUARTER_HOUR else 0
        first = local.replace(minute=minute, second=0, microsecond=0).astimezone(datetime.UTC)
        # Hours begin on quarter hours of UTC: the next start is a few of them on.
        candidates = [first + k * _QUARTER_HOUR for k in range(9)]
    starts = [c for c in candidates if _starts_period(c, zone, period)]
    return [s for s in starts if s <= instant][-1:] + [s for s in starts if s > instant][:1]


def _bound_problem(bound: datetime.datetime, zone: datetime.tzinfo, period: _BoundPeriod) -> str | None:
    """Why `bound` cannot begin or end a version, or None when it can."""
    try:
        instant = bound.astimezone(datetime.UTC)
        if _starts_period(instant, zone, period):
            return None
        local = instant.astimezone(zone)
        around = _period_starts_around(instant, zone, period)
    except OverflowError:
        # Beyond the years a datetime holds in the zone: it cuts no window's period.
        return None
    written = "" if bound.utcoffset() == local.utcoffset() else f" (written {bound.isoformat()})"
    unit = f"{'an' if period is _BoundPeriod.HOUR else 'a'} {period.value}"
    charges = {
        _BoundPeriod.DAY: "the day or longer",
        _BoundPeriod.HOUR: "the hour",
        _BoundPeriod.QUARTER_HOUR: "the quarter hour",
    }[period]
    message = (
        f"is {local.isoformat()}{written}, which is not the start of {unit}: the component charges by "
        f"{charges}, so the {period.value} it cuts would be charged in whole by the versions on both sides of it"
    )
    if around:
        nearest = min(around, key=lambda s: abs(s - instant))
        message += f"; write {nearest.astimezone(zone).isoformat()}"
    return message


def _bounds_on_periods(component: "TariffComponent") -> "TariffComponent":
    """Refuses a bound inside one of the component's periods (its coarsest, at most a day)."""
    bounds = [
        (n, b) for n in ("applicable_from", "applicable_to") if (b := getattr(component, n)) is not None
    ]
    if not bounds:
        return component
    from zedozevaza.bindings import _engine

    try:
        zone = _engine.timezone_from_str(component.timezone)
    except ValueError:
        return component  # the engine's validation names the zone
    period = _bound_period(component)
    for name, bound in bounds:
        problem = _bound_problem(bound, zone, period)
        if problem is not None:
            raise ValueError(f"{name} of component {component.name!r} in {component.timezone} {problem}")
    return component


# Tariffs


class TariffComponent(_Record):
    """One priced part of a tariff: its window, time zone, inputs, pipeline and cost."""

    id: UUID = Field(
        default_factory=uuid4, description="Identifier of the component; a new one when left out."
    )
    name: str = Field(description="Name of the component as the grid company or the authority gives it.")
    # Aware, so that they compare with the caller's window as instants.
    applicable_from: AwareDatetime | None = Field(
        default=None,
        description="Time-zone-aware instant from which the component applies (included); left out: from the "
        f"start. {_BOUND_RULE}",
    )
    applicable_to: AwareDatetime | None = Field(
        default=None,
        description="Time-zone-aware instant at which the component stops applying (excluded); "
        f"left out: until further notice. {_BOUND_RULE}",
    )
    timezone: str = Field(
        description='IANA time zone ("Europe/Stockholm") or fixed offset ("UTC+01:00") in which months, '
        "weekdays, times of day, holidays and periods are read."
    )
    datasets: list[Dataset] = Field(
        description="The input datasets the caller supplies; ids unique; may be empty."
    )
    functions: list[Function] = Field(
        min_length=1, description="The pipeline, run in order; each function reads inputs or earlier outputs."
    )
    cost: Dataset = Field(
        description="The dataset holding the component's cost in money: the last function's output."
    )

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

    id: UUID = Field(default_factory=uuid4, description="Identifier of the tariff; a new one when left out.")
    name: str = Field(description="Name of the tariff as the grid company publishes it.")
    source: str | None = Field(default=None, description="The published price list the tariff follows.")
    source_date: datetime.date | None = Field(default=None, description="The date of that price list.")
    # The bounds are checked where a component enters as a tariff's, not by the
    # component itself: the bindings validate a component again every time
    # they return its cost, a tariff only where it enters.
    tariff_components: list[Annotated[TariffComponent, AfterValidator(_bounds_on_periods)]] = Field(
        min_length=1, description="The components, each priced on its own and returned as its own cost."
    )
