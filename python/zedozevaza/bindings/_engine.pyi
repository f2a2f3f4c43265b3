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
    """A batch of linear rows in coordinate form: (row, column, coefficient)
    entries and one right-hand side per row. Immutable; checked on construction.
    """
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('cols', 'rows', 'coefs', 'rhs')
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
    ) -> Self:
        """Rows ``sign * y = sum of terms`` (or <=) for every element of ``y``; data
        terms move to the right-hand side.
        """
        ...
    @classmethod
    def concatenate(cls, blocks: Sequence[Self | None]) -> Self | None:
        """One batch of the given batches' rows, in order (None when there are none)."""
        ...


@disjoint_base
class ConstraintTerm:
    """One term of a linear relation: a coefficient times a factor (variables or data)."""
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('coef', 'factor')
    def __new__(cls, coef: Coef, factor: Factor) -> Self: ...
    @property
    def coef(self) -> Coef: ...
    @property
    def factor(self) -> Factor: ...


@disjoint_base
class ExecutionContext:
    """The state of one pipeline run: every series or variable block by dataset id,
    the compiled function blocks in order and the next free model column.
    """
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('timeline', 'next_available_col', 'all_series', 'function_blocks', 'assume_convex')
    __hash__: ClassVar[None]  # type: ignore[assignment]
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
    def register_function_block(self, output_id: str, block: FunctionBlock) -> None:
        """Keeps a compiled block, stores its output under ``output_id`` and moves the
        next free column past it.
        """
        ...
    def execute_function(self, fn: Function) -> pd.Series[float] | FunctionBlock:
        """Runs one function: compute on data, compile where an operand holds variables."""
        ...


@disjoint_base
class FunctionBlock:
    """The new columns and rows of one compiled function; ``output`` holds its result."""
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('output', 'auxiliaries', 'equalities', 'inequalities')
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
    def then(self, next_block: FunctionBlock) -> FunctionBlock:
        """This block followed by the next one, as one block."""
        ...
    @property
    def next_available_col(self) -> int:
        """The first column number after the block's own columns."""
        ...


@disjoint_base
class GroupTerm:
    """One term of a per-group sum: a coefficient times columns, each allocated to a group."""
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('coef', 'variables', 'allocation')
    def __new__(cls, coef: Coef, variables: VariableSeries, allocation: Int64Array) -> Self: ...
    @property
    def coef(self) -> Coef: ...
    @property
    def variables(self) -> VariableSeries: ...
    @property
    def allocation(self) -> Int64Array: ...


@disjoint_base
class GroupedValues:
    """Numbers with a group number each, reduced per group."""
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('values', 'allocation')
    def __new__(cls, values: Float64Array, allocation: Int64Array) -> Self: ...
    @property
    def values(self) -> Float64Array: ...
    @property
    def allocation(self) -> Int64Array: ...
    def sum(self) -> Float64Array:
        """The sum of each group."""
        ...
    def mean(self) -> Float64Array:
        """The mean of each group."""
        ...
    def min(self) -> Float64Array:
        """The smallest value of each group."""
        ...
    def max(self) -> Float64Array:
        """The largest value of each group."""
        ...


@disjoint_base
class Groups:
    """Model columns tied to calendar periods: each column's period and each period's start."""
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('variables', 'allocation', 'index')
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
    def size(self) -> Int64Array:
        """The number of columns in each period."""
        ...
    @property
    def lb(self) -> GroupedValues:
        """The columns' lower bounds, grouped by period."""
        ...
    @property
    def ub(self) -> GroupedValues:
        """The columns' upper bounds, grouped by period."""
        ...


@disjoint_base
class Slots:
    """The N highest (or lowest) values of each period as slot columns, written with
    a threshold-and-excess form.
    """
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('w', 'n_per_group', 'slot_to_group', 'thresholds', 'is_highest')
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
    ) -> Self:
        """Slot columns for the periods of ``input_groups``, numbered from ``start_col``."""
        ...
    def linear_base_constraints(
        self,
        input_groups: Groups,
        z: VariableSeries,
    ) -> tuple[EqualitySeries, InequalitySeries]:
        """The linear rows; exact for the highest values when cost is minimised."""
        ...
    def milp_brackets(
        self,
        input_groups: Groups,
        z: VariableSeries,
        delta: VariableSeries,
    ) -> tuple[EqualitySeries, InequalitySeries]:
        """Rows switched by binary columns that make the selection exact."""
        ...


@disjoint_base
class Timeline:
    """The calendar of one evaluation window: its 15-minute steps with their local
    calendar fields, period starts per resolution and the holiday dates.
    """
    def __new__(cls, _accessors: pd.DataFrame, holidays: Sequence[HolidayOccurrence]) -> Self: ...
    @classmethod
    def build(
        cls,
        *,
        tz: datetime.tzinfo,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
        holidays: Sequence[HolidayOccurrence],
    ) -> Self:
        """A timeline of 15-minute steps from ``start_time`` up to (not including) ``end_time``."""
        ...
    @staticmethod
    def calculate_accessors(
        timeseries: pd.DatetimeIndex,
        local_tz: datetime.tzinfo,
    ) -> pd.DataFrame:
        """The local calendar fields of each step, one row per step."""
        ...
    def get_as(self, resolution: Resolution) -> pd.DatetimeIndex:
        """The start of every period of ``resolution`` in the window, in local time."""
        ...
    def align_dataset(self, series: pd.Series[float], resolution: Resolution) -> pd.Series[float]:
        """The series re-indexed on the period starts of ``resolution``: 0.0 where a
        period start has no value, values at other timestamps dropped.
        """
        ...
    def group_index(
        self,
        index: pd.DatetimeIndex,
        resolution: Resolution,
    ) -> DataFrameGroupBy[Any, Any]:
        """The calendar rows of ``index`` grouped by period of ``resolution``."""
        ...
    def group_values(
        self,
        series: pd.Series[float],
        resolution: Resolution,
    ) -> SeriesGroupBy[float, Any]:
        """The series' values grouped by period of ``resolution``."""
        ...
    def group_by(
        self,
        series: pd.Series[float],
        resolution: Resolution,
        agg_func: Callable[[SeriesGroupBy[float, Any]], pd.Series[float]],
    ) -> pd.Series[float]:
        """One aggregate per period of ``resolution``, labelled with the period starts."""
        ...
    def build_condition_mask(
        self,
        series: pd.Series[float],
        condition: Condition,
    ) -> npt.NDArray[np.bool_]:
        """Which steps of the series a condition chooses."""
        ...
    def get_condition_mask(
        self,
        index: pd.DatetimeIndex,
        condition: TimeCondition,
    ) -> npt.NDArray[np.bool_]:
        """Which timestamps of ``index`` a time condition holds at."""
        ...
    def match_time_condition(self, condition: TimeCondition) -> npt.NDArray[np.bool_]:
        """Which steps of the timeline a time condition holds at."""
        ...


@disjoint_base
class VariableSeries:
    """A block of model columns, one per timestamp, with lower and upper bounds and
    an integrality flag. Immutable; checked on construction (ValueError).
    """
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('cols', 'lb', 'ub', 'is_integer', 'index')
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
    ) -> Self:
        """New continuous columns numbered from ``start_col``, one per timestamp."""
        ...
    @classmethod
    def binary(cls, start_col: int, index: pd.DatetimeIndex) -> Self:
        """New binary columns numbered from ``start_col``, one per timestamp."""
        ...
    def gather(
        self,
        indices: Int64Array | BoolArray,
        index: pd.DatetimeIndex | None = ...,
    ) -> VariableSeries:
        """The elements chosen by positions or a boolean mask, over the same columns."""
        ...


class EqualitySeries(ConstraintSeries):
    """Rows that hold with equality: sum of coefficient times column = rhs."""
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('cols', 'rows', 'coefs', 'rhs')
    def __new__(
        cls,
        cols: Int64Array,
        rows: Int64Array,
        coefs: Float64Array,
        rhs: Float64Array,
    ) -> Self: ...


class InequalitySeries(ConstraintSeries):
    """Rows of the form sum of coefficient times column <= rhs."""
    __dataclass_fields__: ClassVar[dict[str, Field[Any]]]
    __match_args__ = ('cols', 'rows', 'coefs', 'rhs')
    def __new__(
        cls,
        cols: Int64Array,
        rows: Int64Array,
        coefs: Float64Array,
        rhs: Float64Array,
    ) -> Self: ...


class Add(BaseModel):
    """Element-wise sum of two or more operands of one unit and resolution."""
    type: Literal['add'] = ...
    inputs: list[Operand]
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(self, _timeline: Timeline, **inputs: pd.Series[float] | float) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        **inputs: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class Aggregate(BaseModel):
    """Reduces a series to a coarser ``resolution``: the sum, mean, maximum or
    minimum of each period (hour, day, ISO week, month or year, local calendar).
    """
    type: Literal['aggregate'] = ...
    input: Dataset
    resolution: Resolution
    aggregation_function: AggregationFunction
    output: Dataset
    class AggregationFunction(StrEnum):
        """How an Aggregate reduces a period: sum, mean, max or min."""
        SUM = 'sum'
        MEAN = 'mean'
        MAX = 'max'
        MIN = 'min'
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(self, timeline: Timeline, *, input: pd.Series[float]) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        timeline: Timeline,
        next_available_col: int,
        assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class AndCondition(BaseModel):
    """Holds where every one of its time conditions holds."""
    type: Literal['and'] = ...
    conditions: Sequence[TimeCondition]

BoolArray: TypeAlias = npt.NDArray[np.bool]

class Clip(BaseModel):
    """Bounds a series below by ``minimum`` and above by ``maximum`` (either may be absent)."""
    type: Literal['clip'] = ...
    input: Dataset
    minimum: Operand | None = ...
    maximum: Operand | None = ...
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(
        self,
        _timeline: Timeline,
        *,
        input: pd.Series[float],
        minimum: pd.Series[float] | float | None = ...,
        maximum: pd.Series[float] | float | None = ...,
    ) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
        minimum: VariableSeries | pd.Series[float] | float | None = ...,
        maximum: VariableSeries | pd.Series[float] | float | None = ...,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class Constant(BaseModel):
    """A constant level as a series: one value per period of ``resolution``."""
    type: Literal['constant'] = ...
    value: Level
    resolution: Resolution
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(self, timeline: Timeline) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        _timeline: Timeline,
        _next_available_col: int,
        _assume_convex: bool,
        **_inputs: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Refuses: a constant is always computed (NotImplementedError)."""
        ...


class Dataset(BaseModel):
    """A named series of a tariff component: an input the caller supplies or a
    function's result, with its resolution and unit. Hashable; equal by all fields.
    """
    id: str
    resolution: Resolution
    unit: Unit
    def __hash__(self) -> int: ...


class DayOfWeekCondition(BaseModel):
    """Holds on the listed ISO days of the week (1 = Monday, 7 = Sunday)."""
    type: Literal['day_of_week'] = ...
    days: list[DayOfWeekInt]

DayOfWeekInt: TypeAlias = int

class Divide(BaseModel):
    """Element-wise quotient ``numerator / denominator`` with the unit algebra of
    Multiply. Division by a variable operand cannot be compiled.
    """
    type: Literal['divide'] = ...
    numerator: Dataset
    denominator: Operand
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(
        self,
        _timeline: Timeline,
        *,
        numerator: pd.Series[float] | float,
        denominator: pd.Series[float] | float,
    ) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        numerator: VariableSeries | pd.Series[float] | float,
        denominator: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class ExcludeHolidaysCondition(BaseModel):
    """Holds on every day that is none of the listed public holidays."""
    type: Literal['exclude_holidays'] = ...
    holidays: list[Holiday]
    @staticmethod
    def collect_from(condition: TimeCondition) -> set[Holiday]:
        """The holidays that a time condition tree names."""
        ...

Float64Array: TypeAlias = npt.NDArray[np.float64]

class FunctionProtocol(Protocol):
    """What every pipeline function offers: its ``type`` tag, its ``output`` dataset,
    its operands, ``compute`` on data and ``compile`` into model rows.
    """
    compute: Callable[..., pd.Series[float]]
    compile: Callable[..., FunctionBlock]
    @property
    def type(self) -> str:
        """The function's tag, such as add or select."""
        ...
    @property
    def output(self) -> Dataset:
        """The dataset the function produces."""
        ...
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...


class HighestCondition(BaseModel):
    """Chooses the ``n`` highest values in each period of ``resolution``."""
    type: Literal['highest'] = ...
    n: int
    resolution: Resolution


class Holiday(StrEnum):
    """A Norwegian (no/...) or Swedish (se/...) public holiday."""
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
    """The date on which a holiday falls, and the time zone of that date."""
    date: datetime.date
    holiday: Holiday
    timezone: str
    def __hash__(self) -> int: ...

Int32Array: TypeAlias = npt.NDArray[np.int32]
Int64Array: TypeAlias = npt.NDArray[np.int64]

class Level(BaseModel):
    """A constant operand: a number with a unit."""
    value: float
    unit: Unit
    def __str__(self) -> str: ...


class Lookup(BaseModel):
    """Maps a selector series to tiered levels: ascending ``boundaries`` cut the
    values into tiers, and each step takes its tier's level (a value on a boundary
    belongs to the upper tier).
    """
    type: Literal['lookup'] = ...
    tier_selector: Dataset
    levels: list[float]
    boundaries: list[float]
    unit: Unit
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(self, _timeline: Timeline, *, tier_selector: pd.Series[float]) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        tier_selector: VariableSeries,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class LowestCondition(BaseModel):
    """Chooses the ``n`` lowest values in each period of ``resolution``."""
    type: Literal['lowest'] = ...
    n: int
    resolution: Resolution


class Mask(BaseModel):
    """Replaces the values at the steps where a time condition holds by ``replacement``."""
    type: Literal['mask'] = ...
    input: Dataset
    condition: TimeCondition
    replacement: Operand
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(
        self,
        timeline: Timeline,
        *,
        input: pd.Series[float],
        replacement: pd.Series[float] | float,
    ) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
        replacement: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class MonthCondition(BaseModel):
    """Holds in the listed months (1 = January) of the local calendar."""
    type: Literal['month'] = ...
    months: list[MonthInt]

MonthInt: TypeAlias = int

class Multiply(BaseModel):
    """Element-wise product; the output unit must be the product's unit (kW times
    hours is kWh, kWh times a price per kWh is money). A product of two variable
    operands cannot be compiled.
    """
    type: Literal['multiply'] = ...
    left: Operand
    right: Operand
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(
        self,
        _timeline: Timeline,
        *,
        left: pd.Series[float] | float,
        right: pd.Series[float] | float,
    ) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        left: VariableSeries | pd.Series[float] | float,
        right: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class NotCondition(BaseModel):
    """Holds where its time condition does not."""
    type: Literal['not'] = ...
    condition: TimeCondition


class OrCondition(BaseModel):
    """Holds where any of its time conditions holds."""
    type: Literal['or'] = ...
    conditions: Sequence[TimeCondition]


class Range(BaseModel):
    """An optional lower and upper level with a unit; when both are given, minimum < maximum."""
    minimum: float | None = ...
    maximum: float | None = ...
    unit: Unit
    def validate_range(self) -> Range:
        """Checks that the minimum is below the maximum (an assertion: skipped under python -O)."""
        ...


class Resample(BaseModel):
    """Carries a series to a finer ``resolution``. A rate (kW, a price) is copied to
    every finer period; an amount (kWh, money) is split in proportion to the
    quarter hours of each finer period.
    """
    type: Literal['resample'] = ...
    input: Dataset
    resolution: Resolution
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(self, timeline: Timeline, *, input: pd.Series[float]) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class Resolution(StrEnum):
    """Length of one step of a series, from a quarter hour to a year.

    Ordered from finest to coarsest; compares with its value texts as well.
    """
    QUARTER_HOURLY = 'quarter_hourly'
    HOURLY = 'hourly'
    DAILY = 'daily'
    WEEKLY = 'weekly'
    MONTHLY = 'monthly'
    YEARLY = 'yearly'
    def as_relativedelta(self) -> relativedelta:
        """The length of one period (15 minutes to a calendar year)."""
        ...


class Select(BaseModel):
    """Keeps the steps a condition chooses and sets the others to NaN: a time
    condition, or the N highest or lowest values of each period.
    """
    type: Literal['select'] = ...
    input: Dataset
    condition: Condition
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(self, timeline: Timeline, *, input: pd.Series[float]) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        timeline: Timeline,
        next_available_col: int,
        assume_convex: bool,
        *,
        input: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class Subtract(BaseModel):
    """Element-wise difference ``left - right`` of two operands of one unit and resolution."""
    type: Literal['subtract'] = ...
    left: Operand
    right: Operand
    output: Dataset
    def input_operands(self) -> dict[str, Operand | None]:
        """The function's operands (datasets or levels) by operand name; None for an absent one."""
        ...
    def compute(
        self,
        _timeline: Timeline,
        *,
        left: pd.Series[float] | float,
        right: pd.Series[float] | float,
    ) -> pd.Series[float]:
        """Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
        """
        ...
    def compile(
        self,
        _timeline: Timeline,
        next_available_col: int,
        _assume_convex: bool,
        *,
        left: VariableSeries | pd.Series[float] | float,
        right: VariableSeries | pd.Series[float] | float,
    ) -> FunctionBlock:
        """Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
        """
        ...


class TariffComponent(BaseModel):
    """One priced part of a tariff: its applicability window, time zone, input
    datasets, ordered pipeline of functions and the dataset holding its cost.

    Construction checks the pipeline: every function reads datasets that exist at
    its place, no output clashes, the cost exists and nothing goes unused.
    """
    id: UUID
    name: str
    applicable_from: datetime.datetime | None = ...
    applicable_to: datetime.datetime | None = ...
    timezone: Timezone
    datasets: list[Dataset]
    functions: Sequence[Function]
    cost: Dataset
    def collect_holidays(self) -> list[Holiday]:
        """The holidays that the component's conditions name, sorted."""
        ...
    def is_active_in_period(
        self,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
    ) -> bool:
        """Whether the applicability window meets [start_time, end_time). Comparing
        aware with naive datetimes raises TypeError.
        """
        ...


class TimeOfDayCondition(BaseModel):
    """Holds from ``from_time`` up to (not including) ``to_time`` local time; a
    range whose end is before its start runs over midnight.
    """
    type: Literal['time_of_day'] = ...
    from_time: datetime.time
    to_time: datetime.time


class Unit(StrEnum):
    """Unit of a dataset or level: kW, kWh, hours, A, kV, a currency (SEK, NOK, EUR),
    a price per kWh or per kW in a currency, or percent.
    """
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
    def is_amount(self) -> bool:
        """Whether the unit adds up over time: energy (kWh), hours or money."""
        ...
    def is_rate(self) -> bool:
        """Whether the unit holds at each instant: power, current, voltage, a price or percent."""
        ...

Variable = TypeVar("Variable")

def build_timeline(
    components: Sequence[TariffComponent],
    inputs: Mapping[Dataset, pd.Series[float] | VariableSeries],
    holidays: Sequence[HolidayOccurrence],
    *,
    start_time: datetime.datetime | None = ...,
    end_time: datetime.datetime | None = ...,
) -> Timeline:
    """The timeline on which components are evaluated.

    With both ``start_time`` and ``end_time`` the window is the requested one,
    widened to whole periods of a first or last input step that overlaps it;
    otherwise it is the span of the inputs. Raises ValueError when components
    span several time zones, or without inputs and without a window.
    """
    ...


def run_pipeline(
    components: Sequence[TariffComponent],
    inputs: Mapping[Dataset, pd.Series[float] | VariableSeries],
    *,
    timeline: Timeline,
    next_available_col: int = ...,
    assume_convex: bool = ...,
) -> ExecutionContext:
    """Runs every function of the components in order on the timeline.

    Data inputs are aligned to the period starts of their resolution (0.0 where
    a period start has no value, other timestamps dropped); functions with
    variable operands are compiled into blocks numbered from
    ``next_available_col``. A variable input needs one column per period of its
    resolution on the timeline (ValueError otherwise) and columns below
    ``next_available_col``. Raises KeyError for an operand that is neither an
    input nor an earlier function's output.
    """
    ...


def timezone_from_str(timezone: str) -> datetime.tzinfo:
    """The time zone of an IANA name ("Europe/Stockholm") or a fixed offset
    ("UTC+01:00"). Raises ValueError for any other text.
    """
    ...

CURRENCIES: Final[frozenset[Unit]]
Coef: TypeAlias = float | npt.NDArray[np.float64] | pd.Series[float]
Condition: TypeAlias = MonthCondition | DayOfWeekCondition | TimeOfDayCondition | ExcludeHolidaysCondition | AndCondition | OrCondition | NotCondition | HighestCondition | LowestCondition
EnergyRateUnit: TypeAlias = Literal[Unit.SEK_PER_KWH, Unit.NOK_PER_KWH, Unit.EUR_PER_KWH]
Factor: TypeAlias = VariableSeries | pd.Series[float] | npt.NDArray[np.float64] | float
Function: TypeAlias = Constant | Add | Subtract | Divide | Multiply | Aggregate | Resample | Select | Mask | Clip | Lookup
Operand: TypeAlias = Level | Dataset
PowerRateUnit: TypeAlias = Literal[Unit.SEK_PER_KW, Unit.NOK_PER_KW, Unit.EUR_PER_KW]

class SolverAdapter(Protocol[Variable]):
    """Writes compiled blocks into a solver's model and converts between the
    solver's variables and VariableSeries; generic in the variable type.
    Adapters only append columns and rows: no objective, no solve.
    """
    def add_blocks(self, blocks: list[FunctionBlock]) -> None:
        """Appends the blocks' new columns, then their equality and inequality rows, to the model."""
        ...
    def to_series(self, variables: dict[datetime.datetime, Variable]) -> VariableSeries:
        """The caller's variables as a VariableSeries, their bounds read from the model.
        Raises ValueError when a variable's bounds are not finite or cannot be read.
        """
        ...
    def to_variables(self, series: VariableSeries) -> dict[datetime.datetime, Variable]:
        """The model's variables of a series, by timestamp."""
        ...
    def get_next_available_col(self) -> int:
        """The number the next new column gets: the model's column count."""
        ...

TimeCondition: TypeAlias = MonthCondition | DayOfWeekCondition | TimeOfDayCondition | ExcludeHolidaysCondition | AndCondition | OrCondition | NotCondition
Timezone: TypeAlias = str
CURRENCY_UNITS: Final[dict[Unit, tuple[Unit, Unit]]]
ConstraintTermLike: TypeAlias = ConstraintTerm | tuple[float | npt.NDArray[np.float64] | pd.Series[float], VariableSeries | pd.Series[float] | npt.NDArray[np.float64] | float] | VariableSeries | pd.Series[float] | npt.NDArray[np.float64] | float
GroupTermLike: TypeAlias = GroupTerm | tuple[VariableSeries, npt.NDArray[np.int64]] | tuple[float | npt.NDArray[np.float64] | pd.Series[float], VariableSeries, npt.NDArray[np.int64]]

@final
class GurobiAdapter(SolverAdapter[Var]):
    """The solver adapter over a gurobipy ``Model``."""
    def __init__(self, model: Model) -> None: ...
    def add_blocks(self, blocks: list[FunctionBlock]) -> None:
        """Appends the blocks' new columns, then their equality and inequality rows, to the model."""
        ...
    def to_series(self, variables: dict[datetime.datetime, Var]) -> VariableSeries:
        """The caller's variables as a VariableSeries, their bounds read from the model.
        Raises ValueError when a variable's bounds are not finite or cannot be read.
        """
        ...
    def to_variables(self, series: VariableSeries) -> dict[datetime.datetime, Var]:
        """The model's variables of a series, by timestamp."""
        ...
    def get_next_available_col(self) -> int:
        """The number the next new column gets: the model's column count."""
        ...


@final
class HighsAdapter(SolverAdapter[highspy.highs_var]):
    """The solver adapter over a highspy ``Highs`` model."""
    def __init__(self, model: highspy.Highs) -> None: ...
    def add_blocks(self, blocks: list[FunctionBlock]) -> None:
        """Appends the blocks' new columns, then their equality and inequality rows, to the model."""
        ...
    def to_series(self, variables: dict[datetime.datetime, highspy.highs_var]) -> VariableSeries:
        """The caller's variables as a VariableSeries, their bounds read from the model.
        Raises ValueError when a variable's bounds are not finite or cannot be read.
        """
        ...
    def to_variables(self, series: VariableSeries) -> dict[datetime.datetime, highspy.highs_var]:
        """The model's variables of a series, by timestamp."""
        ...
    def get_next_available_col(self) -> int:
        """The number the next new column gets: the model's column count."""
        ...

RATE_UNITS: Final[frozenset[Unit]]
