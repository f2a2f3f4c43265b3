"""Tariff engine: tariff records, timeline, pipeline run, model pieces and solver adapters."""

import datetime
from collections.abc import Callable, Mapping, Sequence
from dataclasses import Field
from enum import StrEnum
from typing import Any, ClassVar, Final, Literal, Protocol, Self, TypeAlias, TypeVar, final
from uuid import UUID

import highspy
import numpy as np
import numpy.typing as npt
import pandas as pd
from dateutil.relativedelta import relativedelta
from gurobipy import Model, MVar, Var
from pandas.core.groupby.generic import DataFrameGroupBy, SeriesGroupBy
from pydantic import BaseModel
from typing_extensions import disjoint_base


@disjoint_base
class ConstraintSeries:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('cols', 'rows', 'coefs', 'rhs',)
    def __new__(
        cls,
        cols: Int64Array,
        rows: Int64Array,
        coefs: Float64Array,
        rhs: Float64Array,
    ) -> Self: ...
    @property
    def cols(self) -> Int64Array: ...
    @property
    def rows(self) -> Int64Array: ...
    @property
    def coefs(self) -> Float64Array: ...
    @property
    def rhs(self) -> Float64Array: ...
    def __post_init__(self) -> None: ...
    @classmethod
    def from_relation(
        cls,
        y: VariableSeries,
        terms: Sequence[ConstraintTermLike],
        *,
        rhs: float | Float64Array,
        sign: float,
    ) -> Self: ...
    @classmethod
    def concatenate(cls, blocks: Sequence[Self | None]) -> Self | None: ...


@disjoint_base
class ConstraintTerm:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('coef', 'factor',)
    def __new__(cls, coef: Coef, factor: Factor) -> Self: ...
    @property
    def coef(self) -> Coef: ...
    @property
    def factor(self) -> Factor: ...


@disjoint_base
class ExecutionContext:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('timeline', 'next_available_col', 'all_series', 'function_blocks', 'assume_convex',)
    def __new__(
        cls,
        timeline: Timeline,
        next_available_col: int,
        all_series: dict[str, pd.Series[float] | VariableSeries] = ...,
        function_blocks: list[FunctionBlock] = ...,
        assume_convex: bool = ...,
    ) -> Self: ...
    timeline: Timeline
    next_available_col: int
    all_series: dict[str, pd.Series[float] | VariableSeries]
    function_blocks: list[FunctionBlock]
    assume_convex: bool
    def __post_init__(self) -> None: ...
    def register_function_block(self, output_id: str, block: FunctionBlock) -> None: ...
    def execute_function(self, fn: Function) -> pd.Series[float] | FunctionBlock: ...


@disjoint_base
class FunctionBlock:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('output', 'auxiliaries', 'equalities', 'inequalities',)
    def __new__(
        cls,
        output: VariableSeries,
        auxiliaries: tuple[VariableSeries, ...] = ...,
        equalities: EqualitySeries | None = ...,
        inequalities: InequalitySeries | None = ...,
    ) -> Self: ...
    @property
    def output(self) -> VariableSeries: ...
    @property
    def auxiliaries(self) -> tuple[VariableSeries, ...]: ...
    @property
    def equalities(self) -> EqualitySeries | None: ...
    @property
    def inequalities(self) -> InequalitySeries | None: ...
    def then(self, next_block: FunctionBlock) -> FunctionBlock: ...
    @property
    def next_available_col(self) -> int: ...


@disjoint_base
class GroupTerm:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('coef', 'variables', 'allocation',)
    def __new__(cls, coef: Coef, variables: VariableSeries, allocation: Int64Array) -> Self: ...
    @property
    def coef(self) -> Coef: ...
    @property
    def variables(self) -> VariableSeries: ...
    @property
    def allocation(self) -> Int64Array: ...


@disjoint_base
class GroupedValues:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('values', 'allocation',)
    def __new__(cls, values: Float64Array, allocation: Int64Array) -> Self: ...
    @property
    def values(self) -> Float64Array: ...
    @property
    def allocation(self) -> Int64Array: ...
    def sum(self) -> Float64Array: ...
    def mean(self) -> Float64Array: ...
    def min(self) -> Float64Array: ...
    def max(self) -> Float64Array: ...


@disjoint_base
class Groups:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('variables', 'allocation', 'index',)
    def __new__(
        cls,
        variables: VariableSeries,
        allocation: Int64Array,
        index: pd.DatetimeIndex,
    ) -> Self: ...
    @property
    def variables(self) -> VariableSeries: ...
    @property
    def allocation(self) -> Int64Array: ...
    @property
    def index(self) -> pd.DatetimeIndex: ...
    def size(self) -> Int64Array: ...
    @property
    def lb(self) -> GroupedValues: ...
    @property
    def ub(self) -> GroupedValues: ...


@disjoint_base
class Slots:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('w', 'n_per_group', 'slot_to_group', 'thresholds', 'is_highest',)
    def __new__(
        cls,
        w: VariableSeries,
        n_per_group: Int64Array,
        slot_to_group: Int64Array,
        thresholds: VariableSeries,
        is_highest: bool,
    ) -> Self: ...
    @property
    def w(self) -> VariableSeries: ...
    @property
    def n_per_group(self) -> Int64Array: ...
    @property
    def slot_to_group(self) -> Int64Array: ...
    @property
    def thresholds(self) -> VariableSeries: ...
    @property
    def is_highest(self) -> bool: ...
    @classmethod
    def for_groups(
        cls,
        input_groups: Groups,
        condition: HighestCondition | LowestCondition,
        start_col: int,
    ) -> Self: ...
    def linear_base_constraints(
        self,
        input_groups: Groups,
        z: VariableSeries,
    ) -> tuple[EqualitySeries, InequalitySeries]: ...
    def milp_brackets(
        self,
        input_groups: Groups,
        z: VariableSeries,
        delta: VariableSeries,
    ) -> tuple[EqualitySeries, InequalitySeries]: ...


@disjoint_base
class Timeline:
    def __new__(cls, _accessors: pd.DataFrame, holidays: Sequence[HolidayOccurrence]) -> Self: ...
    @classmethod
    def build(
        cls,
        *,
        tz: datetime.tzinfo,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
        holidays: Sequence[HolidayOccurrence],
    ) -> Self: ...
    @staticmethod
    def calculate_accessors(
        timeseries: pd.DatetimeIndex,
        local_tz: datetime.tzinfo,
    ) -> pd.DataFrame: ...
    def get_as(self, resolution: Resolution) -> pd.DatetimeIndex: ...
    def align_dataset(self, series: pd.Series[float], resolution: Resolution) -> pd.Series[float]: ...
    def group_index(
        self,
        index: pd.DatetimeIndex,
        resolution: Resolution,
    ) -> DataFrameGroupBy[Any, Any]: ...
    def group_values(
        self,
        series: pd.Series[float],
        resolution: Resolution,
    ) -> SeriesGroupBy[float, Any]: ...
    def group_by(
        self,
        series: pd.Series[float],
        resolution: Resolution,
        agg_func: Callable[[SeriesGroupBy[float, Any]], pd.Series[float]],
    ) -> pd.Series[float]: ...
    def build_condition_mask(
        self,
        series: pd.Series[float],
        condition: Condition,
    ) -> npt.NDArray[np.bool_]: ...
    def get_condition_mask(
        self,
        index: pd.DatetimeIndex,
        condition: TimeCondition,
    ) -> npt.NDArray[np.bool_]: ...
    def match_time_condition(self, condition: TimeCondition) -> npt.NDArray[np.bool_]: ...


@disjoint_base
class VariableSeries:
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('cols', 'lb', 'ub', 'is_integer', 'index',)
    def __new__(
        cls,
        cols: Int64Array,
        lb: Float64Array,
        ub: Float64Array,
        is_integer: BoolArray,
        index: pd.DatetimeIndex,
    ) -> Self: ...
    @property
    def cols(self) -> Int64Array: ...
    @property
    def lb(self) -> Float64Array: ...
    @property
    def ub(self) -> Float64Array: ...
    @property
    def is_integer(self) -> BoolArray: ...
    @property
    def index(self) -> pd.DatetimeIndex: ...
    def __post_init__(self) -> None: ...
    @classmethod
    def continuous(
        cls,
        start_col: int,
        lb: Float64Array,
        ub: Float64Array,
        index: pd.DatetimeIndex,
    ) -> Self: ...
    @classmethod
    def binary(cls, start_col: int, index: pd.DatetimeIndex) -> Self: ...
    def gather(
        self,
        indices: Int64Array | BoolArray,
        index: pd.DatetimeIndex | None = ...,
    ) -> VariableSeries: ...


class EqualitySeries(ConstraintSeries):
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('cols', 'rows', 'coefs', 'rhs',)
    def __new__(
        cls,
        cols: Int64Array,
        rows: Int64Array,
        coefs: Float64Array,
        rhs: Float64Array,
    ) -> Self: ...


class InequalitySeries(ConstraintSeries):
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('cols', 'rows', 'coefs', 'rhs',)
    def __new__(
        cls,
        cols: Int64Array,
        rows: Int64Array,
        coefs: Float64Array,
        rhs: Float64Array,
    ) -> Self: ...


class Add(BaseModel):
    type: Literal['add'] = ...
    inputs: list[Operand]
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(self, _timeline: Timeline, **inputs: pd.Series[float] | float) -> pd.Series[float]: ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        **inputs: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class Aggregate(BaseModel):
    type: Literal['aggregate'] = ...
    input: Dataset
    resolution: Resolution
    aggregation_function: AggregationFunction
    output: Dataset
    class AggregationFunction(StrEnum):
        SUM = 'sum'
        MEAN = 'mean'
        MAX = 'max'
        MIN = 'min'
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(self, timeline: Timeline, *, input: pd.Series[float]) -> pd.Series[float]: ...
    def compile(
        self,
        timeline: Timeline,
        next_available_col: int,
        assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class AndCondition(BaseModel):
    type: Literal['and'] = ...
    conditions: Sequence[TimeCondition]

BoolArray: TypeAlias = npt.NDArray[np.bool]

class Clip(BaseModel):
    type: Literal['clip'] = ...
    input: Dataset
    minimum: Operand | None = ...
    maximum: Operand | None = ...
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(
        self,
        _timeline: Timeline,
        *,
        input: pd.Series[float],
        minimum: pd.Series[float] | float | None = ...,
        maximum: pd.Series[float] | float | None = ...,
    ) -> pd.Series[float]: ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
        minimum: VariableSeries | pd.Series[float] | float | None = ...,
        maximum: VariableSeries | pd.Series[float] | float | None = ...,
    ) -> FunctionBlock: ...


class Constant(BaseModel):
    type: Literal['constant'] = ...
    value: Level
    resolution: Resolution
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(self, timeline: Timeline) -> pd.Series[float]: ...
    def compile(
        self,
        _timeline: Timeline,
        _next_available_col: int,
        _assume_convex: bool,
        **_inputs: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class Dataset(BaseModel):
    id: str
    resolution: Resolution
    unit: Unit
    def __hash__(self) -> int: ...


class DayOfWeekCondition(BaseModel):
    type: Literal['day_of_week'] = ...
    days: list[DayOfWeekInt]

DayOfWeekInt: TypeAlias = int

class Divide(BaseModel):
    type: Literal['divide'] = ...
    numerator: Dataset
    denominator: Operand
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(
        self,
        _timeline: Timeline,
        *,
        numerator: pd.Series[float] | float,
        denominator: pd.Series[float] | float,
    ) -> pd.Series[float]: ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        numerator: VariableSeries | pd.Series[float] | float,
        denominator: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class ExcludeHolidaysCondition(BaseModel):
    type: Literal['exclude_holidays'] = ...
    holidays: list[Holiday]
    @staticmethod
    def collect_from(condition: TimeCondition) -> set[Holiday]: ...

Float64Array: TypeAlias = npt.NDArray[np.float64]

class FunctionProtocol(Protocol):
    compute: Callable[..., pd.Series[float]]
    compile: Callable[..., FunctionBlock]
    @property
    def type(self) -> str: ...
    @property
    def output(self) -> Dataset: ...
    def input_operands(self) -> dict[str, Operand | None]: ...


class HighestCondition(BaseModel):
    type: Literal['highest'] = ...
    n: int
    resolution: Resolution


class Holiday(StrEnum):
    NO_FORSTE_NYTTARSDAG = 'no/forste_nyttarsdag'
    NO_SKJARTORSDAG = 'no/skjartorsdag'
    NO_LANGFREDAG = 'no/langfredag'
    NO_FORSTE_PASKEDAG = 'no/forste_paskedag'
    NO_ANDRE_PASKEDAG = 'no/andre_paskedag'
    NO_ARBEIDERNES_DAG = 'no/arbeidernes_dag'
    NO_KRISTI_HIMMELFARTSDAG = 'no/kristi_himmelfartsdag'
    NO_GRUNNLOVSDAG = 'no/grunnlovsdag'
    NO_FORSTE_PINSEDAG = 'no/forste_pinsedag'
    NO_ANDRE_PINSEDAG = 'no/andre_pinsedag'
    NO_FORSTE_JULEDAG = 'no/forste_juledag'
    NO_ANDRE_JULEDAG = 'no/andre_juledag'
    SE_NYARSDAGEN = 'se/nyarsdagen'
    SE_TRETTONDAGSAFTON = 'se/trettondagsafton'
    SE_TRETTONDEDAG_JUL = 'se/trettondedag_jul'
    SE_SKARTORSDAGEN = 'se/skartorsdagen'
    SE_LANGFREDAGEN = 'se/langfredagen'
    SE_PASKAFTON = 'se/paskafton'
    SE_PASKDAGEN = 'se/paskdagen'
    SE_ANNANDAG_PASK = 'se/annandag_pask'
    SE_FORSTA_MAJ = 'se/forsta_maj'
    SE_KRISTI_HIMMELSFARD = 'se/kristi_himmelsfard'
    SE_PINGSTAFTON = 'se/pingstafton'
    SE_NATIONALDAGEN = 'se/nationaldagen'
    SE_MIDSOMMARAFTON = 'se/midsommarafton'
    SE_ALLHELGONAAFTON = 'se/allhelgonaafton'
    SE_JULAFTON = 'se/julafton'
    SE_JULDAGEN = 'se/juldagen'
    SE_ANNANDAG_JUL = 'se/annandag_jul'
    SE_NYARSAFTON = 'se/nyarsafton'


class HolidayOccurrence(BaseModel):
    date: datetime.date
    holiday: Holiday
    timezone: str
    def __hash__(self) -> int: ...

Int32Array: TypeAlias = npt.NDArray[np.int32]
Int64Array: TypeAlias = npt.NDArray[np.int64]

class Level(BaseModel):
    value: float
    unit: Unit
    def __str__(self) -> str: ...


class Lookup(BaseModel):
    type: Literal['lookup'] = ...
    tier_selector: Dataset
    levels: list[float]
    boundaries: list[float]
    unit: Unit
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(self, _timeline: Timeline, *, tier_selector: pd.Series[float]) -> pd.Series[float]: ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        tier_selector: VariableSeries,
    ) -> FunctionBlock: ...


class LowestCondition(BaseModel):
    type: Literal['lowest'] = ...
    n: int
    resolution: Resolution


class Mask(BaseModel):
    type: Literal['mask'] = ...
    input: Dataset
    condition: TimeCondition
    replacement: Operand
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(
        self,
        timeline: Timeline,
        *,
        input: pd.Series[float],
        replacement: pd.Series[float] | float,
    ) -> pd.Series[float]: ...
    def compile(
        self,
        timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
        replacement: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class MonthCondition(BaseModel):
    type: Literal['month'] = ...
    months: list[MonthInt]

MonthInt: TypeAlias = int

class Multiply(BaseModel):
    type: Literal['multiply'] = ...
    left: Operand
    right: Operand
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(
        self,
        _timeline: Timeline,
        *,
        left: pd.Series[float] | float,
        right: pd.Series[float] | float,
    ) -> pd.Series[float]: ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        left: VariableSeries | pd.Series[float] | float,
        right: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class NotCondition(BaseModel):
    type: Literal['not'] = ...
    condition: TimeCondition


class OrCondition(BaseModel):
    type: Literal['or'] = ...
    conditions: Sequence[TimeCondition]


class Range(BaseModel):
    minimum: float | None = ...
    maximum: float | None = ...
    unit: Unit
    def validate_range(self) -> Range: ...


class Resample(BaseModel):
    type: Literal['resample'] = ...
    input: Dataset
    resolution: Resolution
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(self, timeline: Timeline, *, input: pd.Series[float]) -> pd.Series[float]: ...
    def compile(
        self,
        timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class Resolution(StrEnum):
    QUARTER_HOURLY = 'quarter_hourly'
    HOURLY = 'hourly'
    DAILY = 'daily'
    WEEKLY = 'weekly'
    MONTHLY = 'monthly'
    YEARLY = 'yearly'
    def as_relativedelta(self) -> relativedelta: ...


class Select(BaseModel):
    type: Literal['select'] = ...
    input: Dataset
    condition: Condition
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(self, timeline: Timeline, *, input: pd.Series[float]) -> pd.Series[float]: ...
    def compile(
        self,
        timeline: Timeline,
        next_available_col: int,
        assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class Subtract(BaseModel):
    type: Literal['subtract'] = ...
    left: Operand
    right: Operand
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]: ...
    def compute(
        self,
        _timeline: Timeline,
        *,
        left: pd.Series[float] | float,
        right: pd.Series[float] | float,
    ) -> pd.Series[float]: ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        left: VariableSeries | pd.Series[float] | float,
        right: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock: ...


class TariffComponent(BaseModel):
    id: UUID
    name: str
    applicable_from: datetime.datetime | None = ...
    applicable_to: datetime.datetime | None = ...
    timezone: Timezone
    datasets: list[Dataset]
    functions: Sequence[Function]
    cost: Dataset
    def collect_holidays(self) -> list[Holiday]: ...
    def is_active_in_period(
        self,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
    ) -> bool: ...


class TimeOfDayCondition(BaseModel):
    type: Literal['time_of_day'] = ...
    from_time: datetime.time
    to_time: datetime.time


class Unit(StrEnum):
    A = 'A'
    KV = 'kV'
    KW = 'kW'
    KWH = 'kWh'
    HOURS = 'hours'
    SEK = 'SEK'
    NOK = 'NOK'
    EUR = 'EUR'
    SEK_PER_KWH = 'SEK_per_kWh'
    SEK_PER_KW = 'SEK_per_kW'
    NOK_PER_KWH = 'NOK_per_kWh'
    NOK_PER_KW = 'NOK_per_kW'
    EUR_PER_KWH = 'EUR_per_kWh'
    EUR_PER_KW = 'EUR_per_kW'
    PERCENT = '%'
    def is_amount(self) -> bool: ...
    def is_rate(self) -> bool: ...

Variable = TypeVar("Variable")

def build_timeline(
    components: Sequence[TariffComponent],
    inputs: Mapping[Dataset, pd.Series[float] | VariableSeries],
    holidays: Sequence[HolidayOccurrence],
    *,
    start_time: datetime.datetime | None = ...,
    end_time: datetime.datetime | None = ...,
) -> Timeline: ...


def run_pipeline(
    components: Sequence[TariffComponent],
    inputs: Mapping[Dataset, pd.Series[float] | VariableSeries],
    *,
    timeline: Timeline,
    next_available_col: int = ...,
    assume_convex: bool = ...,
) -> ExecutionContext: ...


def timezone_from_str(timezone: str) -> datetime.tzinfo: ...

CURRENCIES: Final[frozenset[Unit]]
Coef: TypeAlias = float | npt.NDArray[np.float64] | pd.Series[float]
Condition: TypeAlias = MonthCondition | DayOfWeekCondition | TimeOfDayCondition | ExcludeHolidaysCondition | AndCondition | OrCondition | NotCondition | HighestCondition | LowestCondition
EnergyRateUnit: TypeAlias = Literal[Unit.SEK_PER_KWH, Unit.NOK_PER_KWH, Unit.EUR_PER_KWH]
Factor: TypeAlias = VariableSeries | pd.Series[float] | npt.NDArray[np.float64] | float
Function: TypeAlias = Constant | Add | Subtract | Divide | Multiply | Aggregate | Resample | Select | Mask | Clip | Lookup
Operand: TypeAlias = Level | Dataset
PowerRateUnit: TypeAlias = Literal[Unit.SEK_PER_KW, Unit.NOK_PER_KW, Unit.EUR_PER_KW]

class SolverAdapter(Protocol[Variable]):
    def add_blocks(self, blocks: list[FunctionBlock]) -> None: ...
    def to_series(self, variables: dict[datetime.datetime, Variable]) -> VariableSeries: ...
    def to_variables(self, series: VariableSeries) -> dict[datetime.datetime, Variable]: ...
    def get_next_available_col(self) -> int: ...

TimeCondition: TypeAlias = MonthCondition | DayOfWeekCondition | TimeOfDayCondition | ExcludeHolidaysCondition | AndCondition | OrCondition | NotCondition
Timezone: TypeAlias = str
CURRENCY_UNITS: Final[dict[Unit, tuple[Unit, Unit]]]
ConstraintTermLike: TypeAlias = ConstraintTerm | tuple[float | npt.NDArray[np.float64] | pd.Series[float], VariableSeries | pd.Series[float] | npt.NDArray[np.float64] | float] | VariableSeries | pd.Series[float] | npt.NDArray[np.float64] | float
GroupTermLike: TypeAlias = GroupTerm | tuple[VariableSeries, npt.NDArray[np.int64]] | tuple[float | npt.NDArray[np.float64] | pd.Series[float], VariableSeries, npt.NDArray[np.int64]]

@final
class GurobiAdapter(SolverAdapter[Var]):
    def __init__(self, model: Model) -> None: ...
    def add_blocks(self, blocks: list[FunctionBlock]) -> None: ...
    def to_series(self, variables: dict[datetime.datetime, Var]) -> VariableSeries: ...
    def to_variables(self, series: VariableSeries) -> dict[datetime.datetime, Var]: ...
    def get_next_available_col(self) -> int: ...


@final
class HighsAdapter(SolverAdapter[highspy.highs_var]):
    def __init__(self, model: highspy.Highs) -> None: ...
    def add_blocks(self, blocks: list[FunctionBlock]) -> None: ...
    def to_series(self, variables: dict[datetime.datetime, highspy.highs_var]) -> VariableSeries: ...
    def to_variables(self, series: VariableSeries) -> dict[datetime.datetime, highspy.highs_var]: ...
    def get_next_available_col(self) -> int: ...

RATE_UNITS: Final[frozenset[Unit]]
