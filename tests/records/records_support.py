"""Helpers shared by the tariff record tests."""

import json
import pathlib

TARIFFS = pathlib.Path(__file__).parent / "tariffs"


def load_tariff(name: str) -> dict:
    return json.loads((TARIFFS / name).read_text(encoding="utf-8"))


def tariff_names() -> list[str]:
    return sorted(p.name for p in TARIFFS.glob("*.json"))
