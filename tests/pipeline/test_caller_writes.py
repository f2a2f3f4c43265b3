"""Results share no memory a caller can still write to: writing into the
input series after a run (in place, through their arrays where pandas
allows it) leaves every result as it was, on either pandas line; writing
into one result leaves the others and the inputs."""

import numpy as np
import pandas as pd
import pytest
from pipeline_helpers import R, ds, loose, lv, timeline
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


A, B = ds("a"), ds("b")
CHAIN = [
    e.Multiply(left=A, right=lv(2.0, "%"), output=ds("double")),
    e.Add(inputs=[ds("double"), B], output=ds("sum")),
    e.Mask(
        input=ds("sum"),
        condition={"type": "time_of_day", "from_time": "07:00", "to_time": "19:00"},
        replacement=lv(0.0),
        output=ds("masked"),
    ),
    e.Aggregate(
        input=ds("masked"), resolution="daily", aggregation_function="sum", output=ds("daily", "daily")
    ),
]


@pytest.mark.parametrize("written", ["a", "double", "sum", "masked", "daily"])
def test_writing_into_one_result_leaves_the_others_and_the_inputs(written):
    tl = timeline((2025, 1, 1), (2025, 1, 3), "Europe/Stockholm")
    starts = tl.get_as(R.HOURLY)
    rng = np.random.default_rng(5)
    given = {A: pd.Series(rng.normal(size=len(starts)), index=starts), B: pd.Series(1.5, index=starts)}
    kept_inputs = {k.id: v.copy(deep=True) for k, v in given.items()}
    results = e.run_pipeline([loose(*CHAIN)], given, timeline=tl).all_series
    kept = {k: v.copy(deep=True) for k, v in results.items()}
    target = results[written]
    target.iloc[:] = -7.0
    values = target.to_numpy()
    if values.flags.writeable:  # pandas 2 without copy-on-write
        values[:] = -7.0
    for k, v in kept.items():
        if k != written:
            assert results[k].equals(v), k
    for dataset, series in given.items():
        assert series.equals(kept_inputs[dataset.id]), dataset.id
