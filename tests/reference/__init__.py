"""The literal and pure-Python forms of what the engine computes: the
numpy/pandas expressions the fast paths are checked against (`linear`,
`timeline`) and the tariff records with plain-Python validators (`records`).
Tests and benchmarks import them as `reference.<name>`; the folder above is
on the import path (pytest's `pythonpath`, the Makefile's bench target)."""
