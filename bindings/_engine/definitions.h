// Definition hooks of the module body, in the files of their subsystems.
#pragma once

#include "common/ref.h"

namespace zz::engine {

// model/ (tariff records)
bool define_AndCondition(PyObject* d);
bool define_Dataset(PyObject* d);
bool define_DayOfWeekCondition(PyObject* d);
bool define_DayOfWeekInt(PyObject* d);
bool define_ExcludeHolidaysCondition(PyObject* d);
bool define_FunctionProtocol(PyObject* d);
bool define_HighestCondition(PyObject* d);
bool define_Holiday(PyObject* d);
bool define_HolidayOccurrence(PyObject* d);
bool define_Level(PyObject* d);
bool define_LowestCondition(PyObject* d);
bool define_MonthCondition(PyObject* d);
bool define_MonthInt(PyObject* d);
bool define_NotCondition(PyObject* d);
bool define_OrCondition(PyObject* d);
bool define_Range(PyObject* d);
bool define_Resolution(PyObject* d);
bool define_TariffComponent(PyObject* d);
bool define_TimeOfDayCondition(PyObject* d);
bool define_Unit(PyObject* d);
bool define__validate_timezone(PyObject* d);
bool define_timezone_from_str(PyObject* d);
bool define_CURRENCIES(PyObject* d);
bool define_Condition(PyObject* d);
bool define_EnergyRateUnit(PyObject* d);
bool define_Operand(PyObject* d);
bool define_PowerRateUnit(PyObject* d);
bool define_TimeCondition(PyObject* d);
bool define_Timezone(PyObject* d);
bool define_CURRENCY_UNITS(PyObject* d);
bool define__ENERGY_RATES(PyObject* d);
bool define__POWER_RATES(PyObject* d);
bool define_RATE_UNITS(PyObject* d);

// pipeline/ (function records, execution)
bool define_Add(PyObject* d);
bool define_Clip(PyObject* d);
bool define_Constant(PyObject* d);
bool define_Divide(PyObject* d);
bool define_Lookup(PyObject* d);
bool define_Mask(PyObject* d);
bool define_Multiply(PyObject* d);
bool define_Resample(PyObject* d);
bool define_Select(PyObject* d);
bool define_Subtract(PyObject* d);
bool define_Aggregate(PyObject* d);
bool define_ExecutionContext(PyObject* d);
bool define_run_pipeline(PyObject* d);
bool define_Function(PyObject* d);

// timeline/
bool define_Timeline(PyObject* d);
bool define_build_timeline(PyObject* d);
bool define__RESOLUTION_ACCESSORS(PyObject* d);

// solvers/
bool define_Variable(PyObject* d);
bool define_SolverAdapter(PyObject* d);
bool define_GurobiAdapter(PyObject* d);
bool define_HighsAdapter(PyObject* d);

// linear/ (model algebra)
bool define_BoolArray(PyObject* d);
bool define_ConstraintSeries(PyObject* d);
bool define_ConstraintTerm(PyObject* d);
bool define_Float64Array(PyObject* d);
bool define_FunctionBlock(PyObject* d);
bool define_GroupTerm(PyObject* d);
bool define_GroupedValues(PyObject* d);
bool define_Groups(PyObject* d);
bool define_Int32Array(PyObject* d);
bool define_Int64Array(PyObject* d);
bool define_Slots(PyObject* d);
bool define_VariableSeries(PyObject* d);
bool define__T(PyObject* d);
bool define_Coef(PyObject* d);
bool define_EqualitySeries(PyObject* d);
bool define_Factor(PyObject* d);
bool define_InequalitySeries(PyObject* d);
bool define_ConstraintTermLike(PyObject* d);
bool define_GroupTermLike(PyObject* d);

}  // namespace zz::engine
