"""The package's own tariffs, priced over a year of data and compiled into a
HiGHS model over the same year, give the figures stored beside this file.
The figures were computed once on pandas 2; the test runs under whichever
pandas line is installed, so both lines are held to the same numbers.

Run this file as a script to write the figures anew."""

import asyncio
import datetime as dt
import json
import pathlib
import sys
import uuid

import highspy
import numpy as np
import pandas as pd
import pytest

import zedozevaza
from zedozevaza.bindings.logic import LogicBindings

FIGURES = pathlib.Path(__file__).with_name("shipped_tariff_figures.json")
TARIFFS = sorted((pathlib.Path(zedozevaza.__file__).parent / "tariffs").glob("*.json"))
UTC = dt.UTC
START, END = dt.datetime(2024, 12, 31, 23, tzinfo=UTC), dt.datetime(2025, 12, 31, 23, tzinfo=UTC)
FREQ = {"quarter_hourly": "15min", "hourly": "h"}


def tariff_id(path):
    return uuid.UUID(json.loads(path.read_text())["id"])


def text(value):
    return str(getattr(value, "value", value))


def inputs(datasets):
    """A year of readings per dataset, keyed by UTC datetimes."""
    data = {}
    for k, d in enumerate(sorted(datasets, key=lambda d: d.id)):
        stamps = pd.date_range(START, END, freq=FREQ[text(d.resolution)], inclusive="left")
        values = np.round(np.random.default_rng(k).gamma(4.0, 0.6, len(stamps)), 3)
        data[d] = dict(zip(stamps.to_pydatetime(), values.tolist()))
    return data


def as_rows(cost):
    return [[stamp.astimezone(UTC).isoformat(), float(value)] for stamp, value in cost.items()]


async def figures_of(path):
    """Per component: the cost on data and the cost in a HiGHS model whose
    inputs are columns fixed to the same data, minimised."""
    bindings = LogicBindings("k")
    tid = tariff_id(path)
    datasets = await bindings.get_input_datasets(tid, START, END)
    data = inputs(datasets)
    priced = await bindings.calculate_cost(tid, START, END, data)

    h = highspy.Highs()
    h.silent()
    variables = {d: {t: h.addVariable(lb=v, ub=v) for t, v in values.items()} for d, values in data.items()}
    compiled = await bindings.add_to_highs_model(tid, START, END, {}, variables, h)
    cols = sorted(
        {int(v) for c in compiled for v in c.cost.values() if isinstance(v, highspy.highs.highs_var)}
    )
    if cols:
        h.changeColsCost(len(cols), np.array(cols, dtype=np.int32), np.ones(len(cols)))
    h.changeObjectiveSense(highspy.ObjSense.kMinimize)
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    solution = np.asarray(h.getSolution().col_value)

    def solved(cost):
        return {t: solution[int(v)] if isinstance(v, highspy.highs.highs_var) else v for t, v in cost.items()}

    return {
        c.component.name: {"calculated": as_rows(c.cost), "compiled": as_rows(solved(m.cost))}
        for c, m in zip(priced, compiled, strict=True)
    }


@pytest.fixture(scope="module")
def stored():
    return json.loads(FIGURES.read_text())


@pytest.mark.parametrize("path", TARIFFS, ids=lambda p: p.stem)
def test_a_year_priced_and_compiled_gives_the_stored_figures(path, stored):
    got = asyncio.run(figures_of(path))
    want = stored[path.stem]
    assert list(got) == list(want)
    for name, kinds in want.items():
        for kind, rows in kinds.items():
            mine = got[name][kind]
            assert [t for t, _ in mine] == [t for t, _ in rows], (name, kind)
            np.testing.assert_allclose(
                [v for _, v in mine], [v for _, v in rows], rtol=1e-12, atol=1e-12, err_msg=f"{name} {kind}"
            )
            # Non-trivial figures: not every month is zero.
            assert any(v != 0.0 for _, v in rows), (name, kind)


if __name__ == "__main__":
    FIGURES.write_text(json.dumps({p.stem: asyncio.run(figures_of(p)) for p in TARIFFS}, indent=1) + "\n")
    print(f"wrote {FIGURES} with pandas {pd.__version__}", file=sys.stderr)
