// What the tariff records offer to the rest of the engine's C++.
#pragma once

#include "common/ref.h"

namespace zz::engine::model {

// Adds to the set `out` every holiday that the time-condition tree
// `condition` names (the walk of ExcludeHolidaysCondition.collect_from).
// False with an exception set; a cyclic or too deep tree raises
// RecursionError.
bool collect_holidays_into(PyObject* condition, PyObject* out);

}  // namespace zz::engine::model
