// What the tariff records offer to the rest of the engine's C++. Each throws
// PyError with the Python exception set.
#pragma once

#include "common/ref.h"

namespace zz::engine::model {

// Adds to the set `out` every holiday that the time-condition tree
// `condition` names (the walk of ExcludeHolidaysCondition.collect_from). A
// cyclic or too deep tree raises RecursionError.
void collect_holidays_into(PyObject* condition, PyObject* out);

// Resolution._index() of a member (its position, finest first).
Py_ssize_t resolution_index(PyObject* resolution);

// True when `resolution` is a member of the module's Resolution whose
// __hash__ is still the one this module defined (hash of the value text).
bool resolution_hash_is_native(PyObject* resolution);

// hash((id, resolution, unit)) of a Dataset.
Py_hash_t dataset_hash(PyObject* dataset);

}  // namespace zz::engine::model
