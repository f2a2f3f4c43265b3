"""The identity of a compiled block: inputs as real HiGHS columns with wide
bounds, fixed by equality rows (never by bounds, which would hide the slack
of a one-sided form); the optimum of the output's sum equals compute."""

import numpy as np
import pytest
from reference.period_support import variables

WIDE = 1e4


def fixed_inputs(model, values, index, bound=WIDE):
    """New columns in `model` holding `values`, bounds [-bound, bound]."""
    vs = variables(model.h.getNumCol(), -bound, bound, index)
    model.add_columns(vs)
    model.fix(vs, values)
    return vs


def assert_optimum(model, block, expected, *, minimise):
    """With the block in the model, optimising the sum of its output gives
    the computed series, element by element and in total."""
    model.add_block(block)
    expected = np.asarray(expected, np.float64)
    values = model.optimise(block.output, minimise)
    assert model.h.getInfo().objective_function_value == pytest.approx(expected.sum(), rel=1e-9, abs=1e-9)
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-7)
