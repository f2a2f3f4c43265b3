// Datetime keys that keep distinct instants distinct.
#pragma once

#include "common/ref.h"

namespace zz {

// A new list of the datetimes in `stamps` (what DatetimeIndex.to_pydatetime()
// returns), where the second copy of a repeated wall-clock hour (fold 1) is
// expressed in its fixed UTC offset: in its own zone it compares and hashes
// equal to the first copy, so a dict keyed by both would keep one of them.
// The same instant either way.
Ref distinct_instants(PyObject* stamps);

}  // namespace zz
