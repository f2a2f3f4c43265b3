// Definitions of this folder in the module body (stand-ins until built).
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/placeholder.h"
#include "common/call.h"

namespace zz::engine {

// The helper's bool goes straight back to the caller, here and in the functions below, so nothing
// in this file acts on a false result. The string is the name handed to the helper and is not
// derived from the C++ suffix: a rename has to change both.
bool define_AndCondition(PyObject* d) {
  return placeholder_model(d, "AndCondition");
}

bool define_DayOfWeekCondition(PyObject* d) {
  return placeholder_model(d, "DayOfWeekCondition");
}

bool define_DayOfWeekInt(PyObject* d) {
  // The helper is picked by the kind of Python object the name stands for. DayOfWeekInt, MonthInt,
  // Condition, TimeCondition and Timezone go through the alias helper, while enumerations,
  // protocols and plain functions have helpers of their own.
  return placeholder_alias(d, "DayOfWeekInt");
}

bool define_ExcludeHolidaysCondition(PyObject* d) {
  return placeholder_model(d, "ExcludeHolidaysCondition");
}

bool define_FunctionProtocol(PyObject* d) {
  return placeholder_protocol(d, "FunctionProtocol");
}

bool define_HighestCondition(PyObject* d) {
  return placeholder_model(d, "HighestCondition");
}

bool define_Holiday(PyObject* d) {
  return placeholder_enum(d, "Holiday");
}

bool define_HolidayOccurrence(PyObject* d) {
  return placeholder_model(d, "HolidayOccurrence");
}

bool define_LowestCondition(PyObject* d) {
  return placeholder_model(d, "LowestCondition");
}

bool define_MonthCondition(PyObject* d) {
  return placeholder_model(d, "MonthCondition");
}

bool define_MonthInt(PyObject* d) {
  return placeholder_alias(d, "MonthInt");
}

bool define_NotCondition(PyObject* d) {
  return placeholder_model(d, "NotCondition");
}

bool define_OrCondition(PyObject* d) {
  return placeholder_model(d, "OrCondition");
}

bool define_Resolution(PyObject* d) {
  return placeholder_enum(d, "Resolution");
}

bool define_TariffComponent(PyObject* d) {
  return placeholder_model(d, "TariffComponent");
}

bool define_TimeOfDayCondition(PyObject* d) {
  return placeholder_model(d, "TimeOfDayCondition");
}

// The doubled underscore is the define_ prefix followed by a Python name that itself starts with
// an underscore.
bool define__validate_timezone(PyObject* d) {
  return placeholder_function(d, "_validate_timezone");
}

bool define_timezone_from_str(PyObject* d) {
  return placeholder_function(d, "timezone_from_str");
}

bool define_Condition(PyObject* d) {
  return placeholder_alias(d, "Condition");
}

bool define_TimeCondition(PyObject* d) {
  return placeholder_alias(d, "TimeCondition");
}

bool define_Timezone(PyObject* d) {
  return placeholder_alias(d, "Timezone");
}

}  // namespace zz::engine
