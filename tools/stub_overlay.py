"""What tools/gen_stubs.py adds to the runtime's own description of the modules.

Keys are "<module>.<qualified name>" ("_engine.VariableSeries.gather"); a key
"*.<method>" gives the docstring of every method of that name without its own.
"""

# The stub's imports: the names the runtime annotation texts use, from the
# modules that type checkers know them by.
HEADERS = {
    "_engine": '''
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
    ''',
    "timed_cache": '''
        """An expiring key/value cache."""

        from collections.abc import Callable
        from typing import Generic, TypeVar
    ''',
    "logic": '''
        """The entry object of the SDK: prices tariffs and adds their cost to optimisation models."""

        import datetime
        import uuid
        from collections.abc import Mapping
        from typing import TypeAlias, TypeVar

        import highspy
        import pandas as pd
        from gurobipy import Model, Var
        from typing_extensions import disjoint_base

        from zedozevaza.component_cost import ComponentCost
        from zedozevaza.models import Dataset

        # One input's values: numbers by timestamp (aware datetimes, best in UTC),
        # as a mapping or a pandas series of floats or integers (meter counts).
        _Readings = TypeVar(
            "_Readings",
            bound=Mapping[datetime.datetime, float]
            | Mapping[pd.Timestamp, float]
            | pd.Series[float]
            | pd.Series[int],
        )
        # One input's solver variables by timestamp: exactly a dict, as the
        # adapters take them.
        _HighsVariables = TypeVar(
            "_HighsVariables",
            bound=dict[datetime.datetime, highspy.highs_var] | dict[pd.Timestamp, highspy.highs_var],
        )
        _GurobiVariables = TypeVar(
            "_GurobiVariables", bound=dict[datetime.datetime, Var] | dict[pd.Timestamp, Var]
        )
    ''',
}

# (regular expression, replacement) applied to every runtime annotation text.
ANNOTATION_REWRITES = [
    # The engine's series are float series.
    (r"\bpd\.Series\b(?!\[)", "pd.Series[float]"),
    # highspy exports its variable class at the top level.
    (r"\bhighspy\.highs\.highs_var\b", "highspy.highs_var"),
    (r"\bDataFrameGroupBy\b(?!\[)", "DataFrameGroupBy[Any, Any]"),
    (r"\bSeriesGroupBy\b(?!\[)", "SeriesGroupBy[float, Any]"),
]

# Where the classes that the runtime aliases name are imported from in a stub
# (module prefix of the runtime class, the stub's name for that module).
TYPE_MODULES = [
    ("numpy", "np"),
    ("pandas", "pd"),
    ("pydantic", ""),
    ("enum", ""),
    ("typing", ""),
    ("gurobipy", ""),
    ("highspy", "highspy"),
]

# Names of a module that the stub leaves out (private helpers are left out anyway).
OMIT: set[str] = set()

# Annotation of the constants (their values are runtime data).
CONSTANTS = {
    "_engine.CURRENCIES": "frozenset[Unit]",
    "_engine.CURRENCY_UNITS": "dict[Unit, tuple[Unit, Unit]]",
    "_engine.RATE_UNITS": "frozenset[Unit]",
}

# Aliases whose runtime form cannot be written back as a type (validation
# metadata) or that the stub states more exactly.
ALIASES = {
    "logic.ApiKey": "str",
}

# Class bases written differently from the runtime's.
BASES: dict[str, str] = {}

# Decorators placed before a def or class.
DECORATORS: dict[str, tuple[str, ...]] = {}

# Field annotations more precise than the runtime texts.
FIELDS: dict[str, str] = {}

# Members a class gains in the stub only.
EXTRA_MEMBERS: dict[str, list[tuple[str, str]]] = {}

# Whole signatures ("(self, ...) -> result") replacing the runtime ones.
_DATA = "dict[Dataset, _Readings]"
SIGNATURES = {
    "logic.LogicBindings.__init__": "(self, api_key: str) -> None",
    "logic.LogicBindings.get_input_datasets": (
        "(self, tariff_id: uuid.UUID, start_time: datetime.datetime, end_time: datetime.datetime,"
        " *, use_cache: bool = ...) -> list[Dataset]"
    ),
    "logic.LogicBindings.calculate_cost": (
        "(self, tariff_id: uuid.UUID, start_time: datetime.datetime, end_time: datetime.datetime,"
        f" data: {_DATA}, *, use_cache: bool = ...) -> list[ComponentCost[float]]"
    ),
    "logic.LogicBindings.add_to_highs_model": (
        "(self, tariff_id: uuid.UUID, start_time: datetime.datetime, end_time: datetime.datetime,"
        f" data: {_DATA}, variables: dict[Dataset, _HighsVariables], model: highspy.Highs,"
        " *, minimising_cost: bool = ..., use_cache: bool = ...)"
        " -> list[ComponentCost[highspy.highs_var] | ComponentCost[float]]"
    ),
    "logic.LogicBindings.add_to_gurobi_model": (
        "(self, tariff_id: uuid.UUID, start_time: datetime.datetime, end_time: datetime.datetime,"
        f" data: {_DATA}, variables: dict[Dataset, _GurobiVariables], model: Model,"
        " *, minimising_cost: bool = ..., use_cache: bool = ...)"
        " -> list[ComponentCost[Var] | ComponentCost[float]]"
    ),
    "_engine.SolverAdapter.add_blocks": "(self, blocks: list[FunctionBlock]) -> None",
    "_engine.Timeline.__new__": "(cls, _accessors: pd.DataFrame, holidays: Sequence[HolidayOccurrence]) -> Self",
    "_engine.HolidayOccurrence.__hash__": "(self) -> int",
}

DOCS: dict[str, str] = {}

# ---------------------------------------------------------------- docstrings
# What a user reads in an editor or help(): what it does, units, errors raised.

DOCS.update(
    {
        # ------------------------------------------------------------ logic
        "logic.LogicBindings": """
        Prices tariffs of the tariff service and adds their cost to optimisation models.

        Made from an API key (exactly a str; anything else raises TypeError). Nothing
        is fetched until a coroutine is awaited. Tariffs and holiday dates are kept in
        process-wide caches, shared by every instance, for one hour.

        Every coroutine checks its arguments when called: ``data`` and ``variables``
        must be exactly dicts (TypeError otherwise, before a coroutine exists).
        Timestamps are timezone-aware datetimes; give inputs keyed in UTC, since local
        wall-clock times repeat an hour when the clocks go back.
    """,
        "logic.LogicBindings.get_input_datasets": """
        The input datasets a tariff needs over the window [start_time, end_time).

        Returns the datasets of every component active in the window, each once,
        sorted by id. Errors of the tariff service (such as an unknown tariff id)
        propagate unchanged.
    """,
        "logic.LogicBindings.calculate_cost": """
        The cost of every tariff component active in [start_time, end_time), on data.

        ``data`` maps each input dataset (see ``get_input_datasets``) to its values by
        timestamp: a dict or a pandas series, with the dataset's unit (kWh per period
        for energy, kW for power) and one value per period start of its resolution.
        Values are taken at the period starts of the dataset's resolution in the
        component's time zone, over the part of the window where the component applies:
        a period start without a value counts as 0.0, values outside the window are
        ignored, and NaN marks a period without a value. Keys must be time-zone-aware
        datetimes, and inside the window period starts; values must be real numbers.

        Returns one ``ComponentCost`` per active component, in tariff order: its cost
        per timestamp in the tariff's currency. A component's fee for a period (a
        month, say) is counted in full even when the window covers only part of it.

        Raises, before anything is priced, KeyError (with the dataset) when ``data``
        lacks an input of an active component; TypeError when ``data`` is not a dict,
        a key is no datetime or a value no real number; ValueError for a naive key or
        window bound, a key inside the window that is no period start, or a window
        that ends before it starts; and the validation and service errors of the
        tariff unchanged.
    """,
        "logic.LogicBindings.add_to_highs_model": """
        Adds the tariff's cost over [start_time, end_time) to a HiGHS model.

        ``variables`` maps input datasets to dicts of the model's variables by
        timestamp (the values of the dataset's unit in each period; a dict and no
        other mapping, TypeError otherwise); ``data`` gives inputs known as
        numbers, as in ``calculate_cost``. A dataset given in both is taken from
        ``data``. The model gains columns and rows; no objective is set and nothing is
        solved. With ``minimising_cost`` true (the default) maxima and the N highest
        values are written as linear rows that are exact when the cost is minimised;
        false adds binary columns that make them exact in any model.

        Returns one ``ComponentCost`` per active component: model variables where its
        cost depends on ``variables``, floats otherwise. Put them in the objective to
        minimise the bill. Each ``variables`` entry needs one variable per period of
        the (widened) window at its dataset's resolution, matched to the period starts
        in timestamp order, and finite bounds; a component uses those of the part of
        the window where it applies. Keys are checked as in ``calculate_cost``. Raises KeyError
        for an input in neither mapping, and ValueError ("input dataset ...") for
        variables the adapter cannot read (such as infinite bounds).
    """,
        "logic.LogicBindings.add_to_gurobi_model": """
        Adds the tariff's cost over [start_time, end_time) to a Gurobi model.

        As ``add_to_highs_model``, with gurobipy ``Var`` objects as variables. The
        model gains variables and constraints; no objective is set and nothing is
        solved. gurobipy's bundled licence limits the size of models it solves.
    """,
        # ------------------------------------------------------------ timed_cache
        "timed_cache.TimedCache": """
        A key/value store whose entries expire ``ttl_seconds`` after they were stored.

        Age is measured with ``now`` (by default the monotonic clock, in seconds).
        Expired entries are dropped when looked up. No size bound and no lock.
    """,
        "timed_cache.TimedCache.get": "The value stored under ``key``, or None when absent or expired.",
        "timed_cache.TimedCache.put": "Stores ``value`` under ``key`` now, replacing an earlier entry.",
        "timed_cache.TimedCache.clear": "Removes every entry.",
        # ------------------------------------------------------------ _engine: records of a tariff
        "_engine.Unit": """
        Unit of a dataset or level: kW, kWh, hours, A, kV, a currency (SEK, NOK, EUR),
        a price per kWh or per kW in a currency, or percent.
    """,
        "_engine.Unit.is_amount": "Whether the unit adds up over time: energy (kWh), hours or money.",
        "_engine.Unit.is_rate": "Whether the unit holds at each instant: power, current, voltage, a price or percent.",
        "_engine.Resolution": """
        Length of one step of a series, from a quarter hour to a year.

        Ordered from finest to coarsest; compares with its value texts as well.
    """,
        "_engine.Resolution.as_relativedelta": "The length of one period (15 minutes to a calendar year).",
        "_engine.Holiday": "A Norwegian (no/...) or Swedish (se/...) public holiday.",
        "_engine.HolidayOccurrence": "The date on which a holiday falls, and the time zone of that date.",
        "_engine.Dataset": """
        A named series of a tariff component: an input the caller supplies or a
        function's result, with its resolution and unit. Hashable; equal by all fields.
    """,
        "_engine.Level": "A constant operand: a number with a unit.",
        "_engine.Range": "An optional lower and upper level with a unit; when both are given, minimum < maximum.",
        "_engine.Range.validate_range": "Checks that the minimum is below the maximum (an assertion: skipped under python -O).",
        "_engine.MonthCondition": "Holds in the listed months (1 = January) of the local calendar.",
        "_engine.DayOfWeekCondition": "Holds on the listed ISO days of the week (1 = Monday, 7 = Sunday).",
        "_engine.TimeOfDayCondition": """
        Holds from ``from_time`` up to (not including) ``to_time`` local time; a
        range whose end is before its start runs over midnight.
    """,
        "_engine.ExcludeHolidaysCondition": "Holds on every day that is none of the listed public holidays.",
        "_engine.ExcludeHolidaysCondition.collect_from": "The holidays that a time condition tree names.",
        "_engine.AndCondition": "Holds where every one of its time conditions holds.",
        "_engine.OrCondition": "Holds where any of its time conditions holds.",
        "_engine.NotCondition": "Holds where its time condition does not.",
        "_engine.HighestCondition": "Chooses the ``n`` highest values in each period of ``resolution``.",
        "_engine.LowestCondition": "Chooses the ``n`` lowest values in each period of ``resolution``.",
        "_engine.FunctionProtocol": """
        What every pipeline function offers: its ``type`` tag, its ``output`` dataset,
        its operands, ``compute`` on data and ``compile`` into model rows.
    """,
        "_engine.FunctionProtocol.type": "The function's tag, such as add or select.",
        "_engine.FunctionProtocol.output": "The dataset the function produces.",
        "*.input_operands": "The function's operands (datasets or levels) by operand name; None for an absent one.",
        "*.compute": """
        Evaluates the function on data: operands arrive as keywords named after the
        operand fields (series aligned to the timeline, or floats for levels).
    """,
        "*.compile": """
        Compiles the function for operands that hold solver variables: new columns
        numbered from ``next_available_col`` and the rows tying them to the operands.

        Raises NotImplementedError where the function is not linear in its variables.
    """,
        "_engine.Constant": "A constant level as a series: one value per period of ``resolution``.",
        "_engine.Constant.compile": "Refuses: a constant is always computed (NotImplementedError).",
        "_engine.Add": "Element-wise sum of two or more operands of one unit and resolution.",
        "_engine.Subtract": "Element-wise difference ``left - right`` of two operands of one unit and resolution.",
        "_engine.Multiply": """
        Element-wise product; the output unit must be the product's unit (kW times
        hours is kWh, kWh times a price per kWh is money). A product of two variable
        operands cannot be compiled.
    """,
        "_engine.Divide": """
        Element-wise quotient ``numerator / denominator`` with the unit algebra of
        Multiply. Division by a variable operand cannot be compiled.
    """,
        "_engine.Aggregate": """
        Reduces a series to a coarser ``resolution``: the sum, mean, maximum or
        minimum of each period (hour, day, ISO week, month or year, local calendar).
    """,
        "_engine.Aggregate.AggregationFunction": "How an Aggregate reduces a period: sum, mean, max or min.",
        "_engine.Resample": """
        Carries a series to a finer ``resolution``. A rate (kW, a price) is copied to
        every finer period; an amount (kWh, money) is split in proportion to the
        quarter hours of each finer period.
    """,
        "_engine.Select": """
        Keeps the steps a condition chooses and sets the others to NaN: a time
        condition, or the N highest or lowest values of each period.
    """,
        "_engine.Mask": "Replaces the values at the steps where a time condition holds by ``replacement``.",
        "_engine.Clip": "Bounds a series below by ``minimum`` and above by ``maximum`` (either may be absent).",
        "_engine.Lookup": """
        Maps a selector series to tiered levels: ascending ``boundaries`` cut the
        values into tiers, and each step takes its tier's level (a value on a boundary
        belongs to the upper tier).
    """,
        "_engine.TariffComponent": """
        One priced part of a tariff: its applicability window, time zone, input
        datasets, ordered pipeline of functions and the dataset holding its cost.

        Construction checks the pipeline: every function reads datasets that exist at
        its place, no output clashes, the cost exists and nothing goes unused.
    """,
        "_engine.TariffComponent.collect_holidays": "The holidays that the component's conditions name, sorted.",
        "_engine.TariffComponent.is_active_in_period": """
        Whether the applicability window meets [start_time, end_time). Comparing
        aware with naive datetimes raises TypeError.
    """,
        # ------------------------------------------------------------ _engine: timeline and run
        "_engine.timezone_from_str": """
        The time zone of an IANA name ("Europe/Stockholm") or a fixed offset
        ("UTC+01:00"). Raises ValueError for any other text.
    """,
        "_engine.build_timeline": """
        The timeline on which components are evaluated.

        With both ``start_time`` and ``end_time`` the window is the requested one,
        widened to whole periods of a first or last input step that overlaps it;
        otherwise it is the span of the inputs. Raises ValueError when components
        span several time zones, or without inputs and without a window.
    """,
        "_engine.run_pipeline": """
        Runs every function of the components in order on the timeline.

        Data inputs are aligned to the period starts of their resolution (0.0 where
        a period start has no value, other timestamps dropped); functions with
        variable operands are compiled into blocks numbered from
        ``next_available_col``. A variable input needs one column per period of its
        resolution on the timeline (ValueError otherwise) and columns below
        ``next_available_col``. Raises KeyError for an operand that is neither an
        input nor an earlier function's output.
    """,
        "_engine.Timeline": """
        The calendar of one evaluation window: its 15-minute steps with their local
        calendar fields, period starts per resolution and the holiday dates.
    """,
        "_engine.Timeline.build": "A timeline of 15-minute steps from ``start_time`` up to (not including) ``end_time``.",
        "_engine.Timeline.calculate_accessors": "The local calendar fields of each step, one row per step.",
        "_engine.Timeline.get_as": "The start of every period of ``resolution`` in the window, in local time.",
        "_engine.Timeline.align_dataset": """
        The series re-indexed on the period starts of ``resolution``: 0.0 where a
        period start has no value, values at other timestamps dropped.
    """,
        "_engine.Timeline.group_index": "The calendar rows of ``index`` grouped by period of ``resolution``.",
        "_engine.Timeline.group_values": "The series' values grouped by period of ``resolution``.",
        "_engine.Timeline.group_by": "One aggregate per period of ``resolution``, labelled with the period starts.",
        "_engine.Timeline.build_condition_mask": "Which steps of the series a condition chooses.",
        "_engine.Timeline.get_condition_mask": "Which timestamps of ``index`` a time condition holds at.",
        "_engine.Timeline.match_time_condition": "Which steps of the timeline a time condition holds at.",
        "_engine.ExecutionContext": """
        The state of one pipeline run: every series or variable block by dataset id,
        the compiled function blocks in order and the next free model column.
    """,
        "_engine.ExecutionContext.register_function_block": """
        Keeps a compiled block, stores its output under ``output_id`` and moves the
        next free column past it.
    """,
        "_engine.ExecutionContext.execute_function": "Runs one function: compute on data, compile where an operand holds variables.",
        # ------------------------------------------------------------ _engine: model pieces
        "_engine.VariableSeries": """
        A block of model columns, one per timestamp, with lower and upper bounds and
        an integrality flag. Immutable; checked on construction (ValueError).
    """,
        "_engine.VariableSeries.continuous": "New continuous columns numbered from ``start_col``, one per timestamp.",
        "_engine.VariableSeries.binary": "New binary columns numbered from ``start_col``, one per timestamp.",
        "_engine.VariableSeries.gather": "The elements chosen by positions or a boolean mask, over the same columns.",
        "_engine.ConstraintSeries": """
        A batch of linear rows in coordinate form: (row, column, coefficient)
        entries and one right-hand side per row. Immutable; checked on construction.
    """,
        "_engine.ConstraintSeries.from_relation": """
        Rows ``sign * y = sum of terms`` (or <=) for every element of ``y``; data
        terms move to the right-hand side.
    """,
        "_engine.ConstraintSeries.concatenate": "One batch of the given batches' rows, in order (None when there are none).",
        "_engine.EqualitySeries": "Rows that hold with equality: sum of coefficient times column = rhs.",
        "_engine.InequalitySeries": "Rows of the form sum of coefficient times column <= rhs.",
        "_engine.ConstraintTerm": "One term of a linear relation: a coefficient times a factor (variables or data).",
        "_engine.GroupTerm": "One term of a per-group sum: a coefficient times columns, each allocated to a group.",
        "_engine.GroupedValues": "Numbers with a group number each, reduced per group.",
        "_engine.GroupedValues.sum": "The sum of each group.",
        "_engine.GroupedValues.mean": "The mean of each group.",
        "_engine.GroupedValues.min": "The smallest value of each group.",
        "_engine.GroupedValues.max": "The largest value of each group.",
        "_engine.Groups": "Model columns tied to calendar periods: each column's period and each period's start.",
        "_engine.Groups.size": "The number of columns in each period.",
        "_engine.Groups.lb": "The columns' lower bounds, grouped by period.",
        "_engine.Groups.ub": "The columns' upper bounds, grouped by period.",
        "_engine.FunctionBlock": "The new columns and rows of one compiled function; ``output`` holds its result.",
        "_engine.FunctionBlock.then": "This block followed by the next one, as one block.",
        "_engine.FunctionBlock.next_available_col": "The first column number after the block's own columns.",
        "_engine.Slots": """
        The N highest (or lowest) values of each period as slot columns, written with
        a threshold-and-excess form.
    """,
        "_engine.Slots.for_groups": "Slot columns for the periods of ``input_groups``, numbered from ``start_col``.",
        "_engine.Slots.linear_base_constraints": "The linear rows; exact for the highest values when cost is minimised.",
        "_engine.Slots.milp_brackets": "Rows switched by binary columns that make the selection exact.",
        # ------------------------------------------------------------ _engine: solver adapters
        "_engine.SolverAdapter": """
        Writes compiled blocks into a solver's model and converts between the
        solver's variables and VariableSeries; generic in the variable type.
        Adapters only append columns and rows: no objective, no solve.
    """,
        "*.add_blocks": "Appends the blocks' new columns, then their equality and inequality rows, to the model.",
        "*.to_series": """
        The caller's variables as a VariableSeries, their bounds read from the model.
        Raises ValueError when a variable's bounds are not finite or cannot be read.
    """,
        "*.to_variables": "The model's variables of a series, by timestamp.",
        "*.get_next_available_col": "The number the next new column gets: the model's column count.",
        "_engine.HighsAdapter": "The solver adapter over a highspy ``Highs`` model.",
        "_engine.GurobiAdapter": "The solver adapter over a gurobipy ``Model``.",
    }
)
