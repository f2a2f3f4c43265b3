"""Random tariffs with coarse inputs over random windows (window_fuzz.py):
data outside the window, the key of a cut first period at the caller's first
step and a split into two versions never change the bill; a misplaced key of
the cut period and a version bound off the component's periods are refused;
no cost entry lies outside the window; the bill written from the records
with pandas alone equals it; every fourth seed's HiGHS model equals its bill. `make fuzz-window SEEDS=2000` runs many more seeds."""

import pytest
from window_fuzz import case, run_seed


@pytest.mark.parametrize("seed", range(16))
def test_the_bill_covers_its_window_and_nothing_outside_it(seed):
    outcomes = run_seed(seed, model=seed % 4 == 0)
    failed = {p: f"{o.kind}: {o.detail}" for p, o in outcomes.items() if o.kind not in ("ok", "n/a")}
    assert not failed, f"{case(seed).describe()}\n{failed}"
