// zedozevaza.bindings.logic: what the module's files share. The engine,
// the cache and the package's models are reached only through the
// interpreter, by the names the module binds when it loads.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/call.h"
#include "common/function.h"
#include "common/instants.h"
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
// An instant at the precision pandas keeps: microseconds since the epoch
// and the nanoseconds past that microsecond (0 to 999). Two fields rather
// than nanoseconds, which int64 holds only from 1677 to 2262.
struct Instant {
  int64_t us, ns;
  auto operator<=>(const Instant&) const = default;
};
// A new (n, 2) int64 array of n instants, and its rows; the rows of one.
Ref new_instants(Py_ssize_t n, Instant*& rows);
std::span<const Instant> instants_of(PyObject* array);

// pd.Series(values, name=name) of the caller's mapping of datetimes to values.
Ref to_input_series(PyObject* values, PyObject* name);
// Its one-pass form (empty when it does not apply; with `instants`, for UTC
// keys and finite values only, handing back the keys' instants) and its
// literal form.
Ref input_series_fast(PyObject* values, PyObject* name, Ref* instants);
Ref input_series_literal(PyObject* values, PyObject* name);
// pd.Series(values.to_numpy(dtype="float64", na_value=nan), index=values.index,
// name=name) of a series: its numbers as float64, NaN where pandas reads a
// value as missing (pd.NA, None, a nullable dtype's <NA>).
Ref input_series_as_float(PyObject* series, PyObject* name);

// What callers hand LogicBindings, checked where it enters (inputs.cpp).
// Both bounds aware datetimes, the end not before the start.
void check_window(PyObject* start, PyObject* end);
// One dataset's data: the series built from the caller's mapping (or
// Series) and the instants of its keys (an array of `new_instants`, in the
// mapping's order). Keys must be distinct aware instants, values finite real
// numbers or missing (NaN, None, pd.NA: NaN in the series).
struct CheckedInput {
  Ref series, instants;
};
CheckedInput checked_data(PyObject* values, PyObject* dataset);
// The instants of a variables mapping's keys (distinct aware datetimes), or
// empty when the mapping offers no items() (the adapter checks what it
// accepts).
Ref checked_variable_keys(PyObject* variables, PyObject* dataset);
// Raises `type` with "<argument> of dataset '<id>' <detail>", the detail
// made from `format` as PyUnicode_FromFormat makes it.
[[noreturn]] void refuse(PyObject* type, const char* argument, PyObject* dataset, const char* format, ...);
// The instant of an aware datetime (a pd.Timestamp with its nanoseconds);
// ValueError naming it as `name` when it is naive.
Instant bound_instant(PyObject* bound, const char* name);
// A pd.Timestamp of an instant in `tz`, to the nanosecond where it has them.
Ref stamp_of(Instant k, PyObject* tz);
// The instants of a timeline's period starts (`get_as`), ascending: read once
// per dataset and component, and handed to the checks and cuts below.
std::vector<Instant> period_instants(PyObject* starts);
// Refuses the first key inside [start, end) that is not a whole microsecond
// where the window's bounds are (so are its period starts), as
// check_period_starts would, before the timeline is built from the keys.
void check_whole_microseconds(PyObject* instants, const char* argument, PyObject* dataset, PyObject* start,
                              PyObject* end, PyObject* component);
// Refuses the first instant inside [start, end) that is not one of `starts`
// (the timeline's period starts at the dataset's resolution), naming the
// argument ("data" or "variables"), the dataset and the resolution.
void check_period_starts(PyObject* instants, PyObject* starts, const std::vector<Instant>& periods,
                         const char* argument, PyObject* dataset, PyObject* start, PyObject* end,
                         PyObject* component);
// `series` (a VariableSeries) without the elements whose stamps are not
// among `starts`, the element at `cut` (the key of cut_period_key) kept as
// the first start's; the series itself when there is nothing to change.
Ref variables_on(PyObject* series, PyObject* starts, const std::vector<Instant>& periods, const Instant* cut);

// Refuses variables (a VariableSeries cut to `starts`) that leave one of
// the window's periods (`starts`) without a variable, naming the first and
// the window [start, end) the caller asked for.
void check_variables_cover(PyObject* series, PyObject* starts, const std::vector<Instant>& periods,
                           PyObject* dataset, PyObject* start, PyObject* end);

// Where each component is priced (window.cpp).
// The part of the window [start, end) where `component` applies, its start
// taken down to the start of the quarter hour of `tz` (the component's zone)
// that it lies in, so that the steps lie on the quarter hours.
std::pair<Ref, Ref> component_window(PyObject* component, PyObject* tz, PyObject* start, PyObject* end);
// The position among `instants` of the key that gives the value of the
// period of `resolution` which the window's start cuts (the first of the
// timeline's period starts, `starts` and their `periods`): the key at that
// period's own start, before the window. -1 when there is none. That period
// keyed at the first step as well is refused, naming the argument and the
// dataset.
Py_ssize_t cut_period_key(PyObject* instants, PyObject* starts, const std::vector<Instant>& periods,
                          PyObject* tz, PyObject* resolution, const char* argument, PyObject* dataset);
// `index` with its label at `position` replaced by the first of `starts`,
// and the data series whose key at `position` is so relabelled.
Ref at_first_start(PyObject* index, Py_ssize_t position, PyObject* starts);
Ref with_cut_period(PyObject* series, Py_ssize_t position, PyObject* starts);

std::span<FunctionSpec> conversion_internals();  // conversions.cpp
std::span<FunctionSpec> coroutine_specs();       // coroutines.cpp, in the class's order

}  // namespace zz::logic
