"""Regenerates the generated parts of the documentation.

- the table of the catalogue's tariffs in docs/guide.md (between its markers),
  from python/zedozevaza/tariffs/*.json;
- docs/tariff-schema.json, the JSON Schema of `zedozevaza.models.Tariff`;
- docs/tariff-schema.md, the same schema as readable tables.

    python tools/gen_docs.py           # writes the files
    python tools/gen_docs.py --check   # exits 1 naming the files that are out of date
"""

from __future__ import annotations

import argparse
import importlib.resources
import json
import re
import sys
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
GUIDE = ROOT / "docs" / "guide.md"
SCHEMA_JSON = ROOT / "docs" / "tariff-schema.json"
SCHEMA_MD = ROOT / "docs" / "tariff-schema.md"
CATALOGUE = ROOT / "python" / "zedozevaza" / "tariffs"
TABLE_START = "<!-- catalogue-table:start -->"
TABLE_END = "<!-- catalogue-table:end -->"


def _tz_table(name: str) -> list[list[str]]:
    text = importlib.resources.files("tzdata").joinpath("zoneinfo", name).read_text(encoding="utf-8")
    return [line.split("\t") for line in text.splitlines() if line and not line.startswith("#")]


def country_of_zone(zone: str) -> str:
    """The country of an IANA time zone, by the time-zone database's own tables; "" when it names none."""
    codes = {row[2]: row[0] for row in _tz_table("zone.tab")}
    names = {row[0]: row[1] for row in _tz_table("iso3166.tab")}
    return names.get(codes.get(zone, ""), "")


def grid_company(source: str | None) -> str:
    """The grid company as the tariff's source names it ("... price list of <company>: ...")."""
    match = re.search(r"\bof (.+?):", source or "")
    return match.group(1) if match else ""


def _cell(text: object) -> str:
    return str(text).replace("|", "\\|").replace("\n", " ")


def catalogue_table() -> str:
    rows = ["| id | name | country | grid company | source | date |", "|---|---|---|---|---|---|"]
    for path in sorted(CATALOGUE.glob("*.json")):
        tariff = json.loads(path.read_text(encoding="utf-8"))
        zones = sorted({c["timezone"] for c in tariff["tariff_components"]})
        country = ", ".join(filter(None, (country_of_zone(z) for z in zones)))
        cells = [
            f"`{tariff['id']}`",
            tariff["name"],
            country,
            grid_company(tariff.get("source")),
            tariff.get("source") or "",
            tariff.get("source_date") or "",
        ]
        rows.append("| " + " | ".join(_cell(c) for c in cells) + " |")
    return "\n".join(rows) + "\n"


def guide_with_table(guide: str) -> str:
    start, end = guide.index(TABLE_START) + len(TABLE_START), guide.index(TABLE_END)
    return guide[:start] + "\n" + catalogue_table() + guide[end:]


def tariff_schema() -> dict[str, Any]:
    from zedozevaza.models import Tariff

    return Tariff.model_json_schema()


def _type_text(node: dict[str, Any]) -> str:
    if "$ref" in node:
        name = node["$ref"].rsplit("/", 1)[1]
        return f"[{name}](#{name.lower()})"
    if "const" in node:
        return f'"{node["const"]}"'
    if "anyOf" in node or "oneOf" in node:
        return " or ".join(_type_text(s) for s in node.get("anyOf", node.get("oneOf")))
    kind = node.get("type", "any")
    if kind == "array":
        return f"list of {_type_text(node.get('items', {}))}"
    if kind == "null":
        return "null"
    if "format" in node:
        return f"{kind} ({node['format']})"
    return kind


def _limits(node: dict[str, Any]) -> str:
    names = {
        "minItems": "at least {} item(s)",
        "minimum": ">= {}",
        "maximum": "<= {}",
        "exclusiveMinimum": "> {}",
        "exclusiveMaximum": "< {}",
    }
    found = [text.format(node[key]) for key, text in names.items() if key in node]
    items = node.get("items", {})
    found += [f"items {text.format(items[key])}" for key, text in names.items() if key in items]
    return "; ".join(found)


def _model_section(name: str, node: dict[str, Any]) -> list[str]:
    lines = [f"## {name}", ""]
    if node.get("description"):
        lines += [node["description"], ""]
    if "enum" in node:
        lines += ["Values: " + ", ".join(f'"{v}"' for v in node["enum"]) + ".", ""]
        return lines
    required = set(node.get("required", ()))
    lines += ["| field | type | required or default | limits | description |", "|---|---|---|---|---|"]
    for field, field_schema in node.get("properties", {}).items():
        if field in required:
            presence = "required"
        elif "default" in field_schema:
            presence = f"default {json.dumps(field_schema['default'])}"
        else:
            presence = "generated when left out"
        description = field_schema.get("description", "chooses the record" if "const" in field_schema else "")
        cells = [f"`{field}`", _type_text(field_schema), presence, _limits(field_schema), description]
        lines.append("| " + " | ".join(_cell(c) for c in cells) + " |")
    return lines + [""]


def schema_markdown(schema: dict[str, Any]) -> str:
    lines = [
        "# Tariff schema",
        "",
        "<!-- Generated by tools/gen_docs.py from zedozevaza.models; do not edit by hand. -->",
        "",
        "The format of a tariff, as `zedozevaza.models.Tariff` reads it (from JSON with",
        "`Tariff.model_validate_json`, or from a dict with `register_tariff`). Unknown keys",
        "are refused. A function's `type` and a condition's `type` choose the record.",
        "The JSON Schema itself is [tariff-schema.json](tariff-schema.json).",
        "",
    ]
    lines += _model_section("Tariff", schema)
    for name, node in sorted(schema.get("$defs", {}).items()):
        lines += _model_section(name, node)
    return "\n".join(lines).rstrip("\n") + "\n"


def generated() -> dict[Path, str]:
    schema = tariff_schema()
    return {
        GUIDE: guide_with_table(GUIDE.read_text(encoding="utf-8")),
        SCHEMA_JSON: json.dumps(schema, indent=2, ensure_ascii=False) + "\n",
        SCHEMA_MD: schema_markdown(schema),
    }


def stale() -> list[Path]:
    return [
        path
        for path, text in generated().items()
        if not path.exists() or path.read_text(encoding="utf-8") != text
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only report files that are out of date")
    args = parser.parse_args()
    if args.check:
        out_of_date = stale()
        for path in out_of_date:
            print(f"{path.relative_to(ROOT)} is out of date: run python tools/gen_docs.py", file=sys.stderr)
        return 1 if out_of_date else 0
    for path, text in generated().items():
        path.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
