// zedozevaza.bindings.logic: what the module's files share. The engine,
// the cache and the package's models are reached only through the
// interpreter, by the names the module binds when it loads.
#pragma once

#include <span>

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

std::span<FunctionSpec> conversion_internals();  // conversions.cpp
std::span<FunctionSpec> coroutine_specs();       // coroutines.cpp, in the class's order

}  // namespace zz::logic
