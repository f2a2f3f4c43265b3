"""A list whose first element, asked for its array (__array__), empties that list, handed to
the model algebra where it takes the literal numpy path:

  gather     VariableSeries.gather(list): cols[indices] (linear/variable_series.cpp gather)
  relation   ConstraintSeries.from_relation(y, [list]): the term's factor broadcast through
             numpy (linear/relations.cpp resolve_literal -> arrays.cpp broadcast)

numpy's conversion of a list keeps borrowed references to the items while it calls back into
Python: the emptied list frees them and numpy goes on using freed objects (SIGSEGV at once,
or a corrupted object that crashes the next garbage collection). The fault is numpy's (plain
np.array(list, dtype=bool) does the same); the engine reaches it wherever a caller's list
goes to numpy as it stands, also in the internal to_bool/to_int32/to_int64/to_float64
(arrays.cpp to_dtype) and the group reductions' id check (groups.cpp refuse_uncountable_ids).
Handing numpy a tuple copy of a top-level list keeps its items alive.

    python list_cleared_during_conversion.py [gather|relation]

Exits 0 once the engine answers such lists with results or Python exceptions."""

import gc
import sys

import numpy as np
import pandas as pd

import zedozevaza.bindings._engine as E

victim = []


class Clearing:
    def __array__(self, dtype=None, copy=None):
        victim.clear()
        return np.arange(3.0)


def fresh():
    victim[:] = [Clearing(), pd.DatetimeIndex([pd.NaT, pd.NaT]), object()]
    return victim


index = pd.date_range("2025-01-01", periods=3, freq="15min", tz="UTC")
x = E.VariableSeries.continuous(0, np.zeros(3), np.ones(3), index)
calls = {
    "gather": lambda: x.gather(fresh()),
    "relation": lambda: E.InequalitySeries.from_relation(x, [fresh()], rhs=0.0, sign=1.0),
}
for name in sys.argv[1:] or list(calls):
    try:
        calls[name]()
    except Exception as e:
        print(f"{name}: {type(e).__name__}: {e}")
    gc.collect()
raise SystemExit(0)
