"""Results share no memory a caller can still write to: writing into the
input series after a run (in place, through their arrays where pandas
allows it) leaves every result as it was, on either pandas line."""

import numpy as np
import pytest
from test_realistic_tariffs_end_to_end import CASES, engine_inputs, local_time, occurrences_for

import zedozevaza.bindings._engine as e


@pytest.mark.parametrize("case", CASES)
def test_writing_into_the_inputs_after_a_run_leaves_the_results(case):
    tariff = CASES[case]
    component = tariff.component()
    start, end = (local_time(component.timezone, *t) for t in ((2025, 1, 1), (2025, 2, 1)))
    occurrences = occurrences_for(component, start, end)
    data = tariff.inputs(tariff.stamps(start, end), np.random.default_rng(1), rough=True)
    inputs = engine_inputs(component, data)
    tl = e.build_timeline([component], inputs, occurrences, start_time=start, end_time=end)
    results = e.run_pipeline([component], inputs, timeline=tl).all_series
    kept = {k: v.copy(deep=True) for k, v in results.items()}
    for series in data.values():
        series.iloc[:] = -7.0
        values = series.to_numpy()
        if values.flags.writeable:  # pandas 2 without copy-on-write
            values[:] = -7.0
    for k, v in kept.items():
        assert results[k].equals(v), k
