// zedozevaza.bindings.logic: what the module's files share. The engine,
// the cache and the package's models are reached only through the
// interpreter, by the names the module binds when it loads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "common/call.h"
#include "common/function.h"
#include "common/loader.h"

namespace zz::logic {

inline constexpr const char* kModuleName = "zedozevaza.bindings.logic";

// Module globals are read when a call runs (global, global_attr of
// common/loader.h), so names a caller replaces are honoured.

// The process-wide caches and the key getters used for sorting (borrowed).
PyObject* tariff_cache();
PyObject* holiday_cache();
PyObject* id_getter();     // operator.attrgetter("id")
PyObject* value_getter();  // operator.attrgetter("value")

// The LogicBindings class and an instance's client (borrowed; None when the
// constructor has not run).
extern StaticRef logic_bindings_type;
PyObject* client_of(PyObject* self);

// Raises KeyError with `key` as its single argument (also for a tuple key).
[[noreturn]] void raise_key_error(PyObject* key);

// Conversions between the package's public models and engine records.
Ref to_domain_dataset(PyObject* dataset);
Ref to_domain_holiday(PyObject* occurrence);
Ref to_domain_component(PyObject* component);
Ref to_public_dataset(PyObject* dataset);
Ref to_public_component(PyObject* component);
Ref to_float_cost(PyObject* series, PyObject* component);
// pd.Series(values, name=name) of the caller's mapping of datetimes to values.
Ref to_input_series(PyObject* values, PyObject* name);
// Its one-pass form (empty when it does not apply; with `instants`, for UTC
// keys only, handing back their instants) and its literal form.
Ref input_series_fast(PyObject* values, PyObject* name, Ref* instants);
Ref input_series_literal(PyObject* values, PyObject* name);

// What callers hand LogicBindings, checked where it enters (inputs.cpp).
// Both bounds aware datetimes, the end not before the start.
void check_window(PyObject* start, PyObject* end);
// One dataset's data: the series built from the caller's mapping and the
// instants of its keys (an int64 array of microseconds since the epoch, in
// the mapping's order). Keys must be aware datetimes, values real numbers.
struct CheckedInput {
  Ref series, instants;
};
CheckedInput checked_data(PyObject* values, PyObject* dataset);
// The instants of a variables mapping's keys (aware datetimes), or empty
// when the mapping offers no items() (the adapter checks what it accepts).
Ref checked_variable_keys(PyObject* variables, PyObject* dataset);
// The part of the window [start, end) where `component` applies.
std::pair<Ref, Ref> component_window(PyObject* component, PyObject* start, PyObject* end);
// Refuses the first instant inside [start, end) that is not one of `starts`
// (the timeline's period starts at the dataset's resolution), naming the
// argument ("data" or "variables"), the dataset and the resolution.
void check_period_starts(PyObject* instants, PyObject* starts, const char* argument, PyObject* dataset,
                         PyObject* start, PyObject* end, PyObject* component);
// `series` (a VariableSeries) without the elements whose stamps are not
// among `starts`; the series itself when there are none.
Ref variables_on(PyObject* series, PyObject* starts);

std::span<FunctionSpec> conversion_internals();  // conversions.cpp
std::span<FunctionSpec> coroutine_specs();       // coroutines.cpp, in the class's order

}  // namespace zz::logic
