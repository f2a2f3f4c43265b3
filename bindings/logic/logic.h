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
// A tariff id the caches can key (hashable): a Tariff or another unhashable
// object is refused with TypeError, pointing at its id where it has one.
void check_tariff_id(PyObject* tariff_id);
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
// The instants of a time-zone-aware DatetimeIndex, in its order, as an
// array of new_instants; empty for anything else, or when it holds NaT or,
// in microseconds, leaves int64.
Ref index_instants(PyObject* index);

// ---- Where each component is priced (window.cpp) ----------------------------

// The argument an input comes in, and its name as messages give it.
enum class Argument : uint8_t { Data, Variables };
inline const char* name_of(Argument a) { return a == Argument::Data ? "data" : "variables"; }

// One of a component's inputs as the caller gave it: the data series (a
// copy the run may keep) or VariableSeries, the instants of the caller's
// keys (an array of new_instants; None where only the adapter reads them)
// and the argument it came in.
struct Input {
  Ref value, instants;
  Argument argument;
};

// What a component's run takes: the timeline of the part of the caller's
// window where the component applies, and its inputs (engine dataset ->
// series) on that part's periods.
struct PricedPart {
  Ref timeline, inputs;
};

// The part of the window [start, end) where `component` applies (its start
// taken down to its quarter hour), its timeline, and `inputs` (one per
// dataset of the list `datasets`, in order) cut to it. Keys inside the part
// must be period starts of their dataset. The period that the part begins
// inside takes the value keyed at its own start or at the caller's first
// step, whichever is given (both are refused), the others of its keys before
// the part being checked as keys inside it; variables must give every period
// of the part. Nothing outside the part is priced.
PricedPart priced_part(PyObject* component, PyObject* start, PyObject* end, PyObject* holidays,
                       PyObject* datasets, std::span<const Input> inputs);

std::span<FunctionSpec> conversion_internals();  // conversions.cpp
std::span<FunctionSpec> coroutine_specs();       // coroutines.cpp, in the class's order

}  // namespace zz::logic
