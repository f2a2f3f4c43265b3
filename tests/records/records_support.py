"""Helpers shared by the tariff record tests."""
import json
import pathlib

import pytest

import zedozevaza.bindings._engine as engine

TARIFFS = pathlib.Path(__file__).parent / "tariffs"

# The pipeline function records are built on their own branch; until they
# exist the records are empty stand-ins and `Function` accepts anything.
PIPELINE_BUILT = bool(engine.Add.model_fields)
needs_pipeline = pytest.mark.skipif(not PIPELINE_BUILT, reason="pipeline function records not built yet")


def load_tariff(name: str) -> dict:
    return json.loads((TARIFFS / name).read_text(encoding="utf-8"))


def tariff_names() -> list[str]:
    return sorted(p.name for p in TARIFFS.glob("*.json"))
