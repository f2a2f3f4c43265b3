"""The pipeline run of a realistic component over a year of quarter-hours.

The component prices energy: a time-of-use rate plus energy tax, times the
metered energy, plus VAT, minus a small rebate per step (four functions).

- compute: run_pipeline on data against the same run written out by hand
  with pandas (align every input, one operator per function, each result
  named after its dataset).
- compile: run_pipeline with the energy as solver columns; its floor is the
  time HiGHS itself takes to ingest the resulting columns and rows (addCols
  and addRows of the same arrays, already in compressed-row form, into a
  model that holds the input columns).
"""

import datetime as dt
import uuid

import highspy
import numpy as np
import pandas as pd
import scipy.sparse as sp
from timing import Row, interleaved, interleaved_fresh, row

import zedozevaza.bindings._engine as E

QH = "quarter_hourly"
ZONE = "Europe/Stockholm"


def ds(id, unit):
    return E.Dataset(id=id, resolution=QH, unit=unit)


def lv(value, unit):
    return E.Level(value=value, unit=unit)


LOAD, RATE = ds("load", "kWh"), ds("rate", "SEK_per_kWh")
COMPONENT = E.TariffComponent(
    id=uuid.uuid4(),
    name="energy",
    applicable_from=None,
    applicable_to=None,
    timezone=ZONE,
    datasets=[LOAD, RATE],
    functions=[
        E.Add(inputs=[RATE, lv(0.439, "SEK_per_kWh")], output=ds("price", "SEK_per_kWh")),
        E.Multiply(left=LOAD, right=ds("price", "SEK_per_kWh"), output=ds("energy", "SEK")),
        E.Multiply(left=ds("energy", "SEK"), right=lv(1.25, "%"), output=ds("gross", "SEK")),
        E.Subtract(left=ds("gross", "SEK"), right=lv(0.002, "SEK"), output=ds("cost", "SEK")),
    ],
    cost=ds("cost", "SEK"),
)


def by_hand(load, rate, starts):
    """The run written out with pandas."""
    out = {
        "load": load.reindex(starts, fill_value=0.0).rename("load"),
        "rate": rate.reindex(starts, fill_value=0.0).rename("rate"),
    }
    out["price"] = (out["rate"] + 0.439).rename("price")
    out["energy"] = (out["load"] * out["price"]).rename("energy")
    out["gross"] = (out["energy"] * 1.25).rename("gross")
    out["cost"] = (out["gross"] - 0.002).rename("cost")
    return out


def year():
    tz = E.timezone_from_str(ZONE)
    tl = E.Timeline.build(
        tz=tz,
        start_time=dt.datetime(2025, 1, 1, tzinfo=tz),
        end_time=dt.datetime(2026, 1, 1, tzinfo=tz),
        holidays=[],
    )
    starts = tl.get_as(E.Resolution.QUARTER_HOURLY)
    # The caller's data on its own index (equal to the timeline's steps).
    index = pd.date_range(starts[0], periods=len(starts), freq="15min")
    rng = np.random.default_rng(5)
    load = pd.Series(rng.gamma(2.0, 0.15, len(index)), index=index)
    local = index.tz_convert(ZONE)
    peak = local.month.isin([1, 2, 3, 11, 12]) & (local.dayofweek < 5) & (local.hour >= 6) & (local.hour < 22)
    rate = pd.Series(np.where(peak, 1.20, 0.45), index=index)
    return tl, starts, load, rate


def csr(batch, ncols):
    m = sp.coo_matrix((batch.coefs, (batch.rows, batch.cols)), shape=(len(batch.rhs), ncols)).tocsr()
    return m.indptr[:-1].astype(np.int32), m.indices.astype(np.int32), m.data, batch.rhs


def ingest_time(input_cols, blocks):
    """Median seconds HiGHS takes for addCols + addRows of the blocks."""
    total = input_cols + sum(len(b.output.cols) for b in blocks)
    prepared = [(b.output, csr(b.equalities, total)) for b in blocks]
    zeros_in = np.zeros(input_cols)

    def model():
        h = highspy.Highs()
        h.silent()
        h.addCols(
            input_cols,
            zeros_in,
            zeros_in - 1e4,
            zeros_in + 1e4,
            0,
            np.zeros(0, np.int32),
            np.zeros(0, np.int32),
            np.zeros(0),
        )
        return h

    def ingest(h):
        for out, _ in prepared:
            n = len(out.cols)
            h.addCols(
                n, np.zeros(n), out.lb, out.ub, 0, np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0)
            )
        for _, (starts, indices, values, rhs) in prepared:
            h.addRows(len(rhs), rhs, rhs, len(values), starts, indices, values)

    return interleaved_fresh(model, ingest)[0]


def run():
    tl, starts, load, rate = year()
    n = len(starts)
    rows = []

    inputs = {LOAD: load, RATE: rate}
    rows.append(
        row(
            "run_pipeline compute, 4 functions",
            n,
            lambda: E.run_pipeline([COMPONENT], inputs, timeline=tl),
            lambda: by_hand(load, rate, starts),
        )
    )

    utc = {LOAD: load.tz_convert("UTC"), RATE: rate.tz_convert("UTC")}
    rows.append(
        row(
            "run_pipeline compute, inputs in UTC",
            n,
            lambda: E.run_pipeline([COMPONENT], utc, timeline=tl),
            lambda: by_hand(utc[LOAD], utc[RATE], starts),
        )
    )

    variables = E.VariableSeries.continuous(0, np.full(n, -1e4), np.full(n, 1e4), starts)
    compiling = {LOAD: variables, RATE: rate}
    ours = interleaved(lambda: E.run_pipeline([COMPONENT], compiling, timeline=tl, next_available_col=n))[0]
    blocks = E.run_pipeline([COMPONENT], compiling, timeline=tl, next_available_col=n).function_blocks
    rows.append(
        Row(
            "run_pipeline compile, 3 blocks",
            n,
            ours,
            floor=ingest_time(n, blocks),
            note="floor: HiGHS ingesting the blocks",
        )
    )
    return rows


if __name__ == "__main__":
    for result in run():
        print(result)
