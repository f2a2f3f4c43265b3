"""VariableSeries.gather given a list of indices whose first element, asked for its array
(__array__), empties that list. The literal path indexes the record's arrays with the list
itself (cols[indices], variable_series.cpp gather), and numpy's conversion of a list keeps
borrowed references to the items while it calls back into Python: the emptied list frees
them and numpy reads freed memory (SIGSEGV). The fault is numpy's; the same list reaches it
through the internal to_bool/to_int32/to_int64/to_float64 helpers (np.array(x), arrays.cpp
to_dtype). Handing numpy a tuple copy of a list keeps the items alive.

Exits 0 once gather answers such a list with a result or a Python exception."""

import numpy as np
import pandas as pd

import zedozevaza.bindings._engine as E

victim = []


class Clearing:
    def __array__(self, dtype=None, copy=None):
        victim.clear()
        return np.arange(3.0)


class Plain:
    pass


victim += [Clearing(), Plain(), Plain()]
index = pd.date_range("2025-01-01", periods=3, freq="15min", tz="UTC")
x = E.VariableSeries.continuous(0, np.zeros(3), np.ones(3), index)
try:
    x.gather(victim)
except Exception as e:
    print(f"refused: {type(e).__name__}: {e}")
raise SystemExit(0)
