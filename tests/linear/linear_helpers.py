"""Small builders shared by the linear tests."""

import numpy as np
import pandas as pd

import zedozevaza.bindings._engine as engine


def make_vs(cols, lb, ub, index=None, integer=None):
    cols = np.asarray(cols, dtype=np.int64)
    n = len(cols)
    if index is None:
        index = pd.date_range("2024-01-01", periods=n, freq="15min")
    lb = np.broadcast_to(np.asarray(lb, dtype=np.float64), (n,)).copy()
    ub = np.broadcast_to(np.asarray(ub, dtype=np.float64), (n,)).copy()
    is_int = np.zeros(n, bool) if integer is None else np.asarray(integer, bool)
    return engine.VariableSeries(cols, lb, ub, is_int, index)


def same(a, b):
    """Arrays equal in dtype, shape and values (np.array_equal; NaN equals NaN)."""
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


def identical(a, b):
    """Arrays equal in dtype, shape and every bit (-0.0 differs from 0.0)."""
    a, b = np.asarray(a), np.asarray(b)
    return (
        a.dtype == b.dtype
        and a.shape == b.shape
        and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()
    )


def same_batch(a, b, equal=same):
    return type(a) is type(b) and all(
        equal(getattr(a, f), getattr(b, f)) for f in ("cols", "rows", "coefs", "rhs")
    )
