"""The user documentation stays true: its code runs, its generated parts are current,
and the examples it points to do what it says."""

import asyncio
import datetime as dt
import json
import re
import subprocess
import sys
from pathlib import Path

import highspy
import pytest

ROOT = Path(__file__).resolve().parents[2]
# A fenced python block; the marker comment on the line before it keeps it from being run.
BLOCK = re.compile(r"^(<!-- not run -->\n)?```python\n(.*?)^```", re.S | re.M)


def python_blocks(path: Path) -> list[str]:
    return [code for skip, code in BLOCK.findall(path.read_text(encoding="utf-8")) if not skip]


def run_script(code: str, tmp_path: Path) -> None:
    script = tmp_path / "snippet.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-W", "error::DeprecationWarning", str(script)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}\n--- code ---\n{code}"


@pytest.mark.parametrize("name", ["README.md", "docs/guide.md"])
def test_every_python_block_is_run_or_marked(name):
    """A fence the extraction misses would go unchecked."""
    text = (ROOT / name).read_text(encoding="utf-8")
    fences = re.findall(r"^```python", text, re.M)
    assert fences and len(BLOCK.findall(text)) == len(fences)


@pytest.mark.parametrize("index", range(len(python_blocks(ROOT / "README.md"))))
def test_readme_block_runs_as_written(index, tmp_path):
    run_script(python_blocks(ROOT / "README.md")[index], tmp_path)


def test_guide_runs_top_to_bottom(tmp_path):
    run_script("\n".join(python_blocks(ROOT / "docs" / "guide.md")), tmp_path)


def test_readme_links_the_guide_first():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    commands = readme.split("## Two commands", 1)[1].split("\n## ", 1)[0]
    assert re.findall(r"^    make \w+", commands, re.M) == ["    make demo", "    make test"]
    first_link = re.search(r"\]\(([^)]+)\)", readme)
    assert first_link and first_link.group(1) == "docs/guide.md"
    assert readme.index("docs/guide.md") < readme.index("## Using it")


def test_generated_docs_are_current(repo_module):
    """The catalogue table in the guide and the tariff schema reference match their sources."""
    gen_docs = repo_module("tools/gen_docs.py")
    assert gen_docs.stale() == []


def test_catalogue_table_lists_every_catalogue_tariff(repo_module):
    gen_docs = repo_module("tools/gen_docs.py")
    table = gen_docs.catalogue_table()
    for path in sorted((ROOT / "python" / "zedozevaza" / "tariffs").glob("*.json")):
        tariff = json.loads(path.read_text(encoding="utf-8"))
        assert f"| `{tariff['id']}` | {tariff['name']} |" in table
    assert "| Sweden |" in table and "| Norway |" in table


def test_every_field_of_the_tariff_format_is_described():
    from zedozevaza.models import HolidayOccurrence, Tariff

    undescribed = []
    for schema in (Tariff.model_json_schema(), HolidayOccurrence.model_json_schema()):
        models = {"(root)": schema, **schema.get("$defs", {})}
        for name, model in models.items():
            for field, field_schema in model.get("properties", {}).items():
                if "const" not in field_schema and not field_schema.get("description"):
                    undescribed.append(f"{name}.{field}")
            if not model.get("description"):
                undescribed.append(name)
    assert undescribed == []


@pytest.fixture(scope="module")
def controller(repo_module):
    return repo_module("examples/mid_month_controller.py")


@pytest.fixture(scope="module")
def mid_month_plan(controller):
    # 2025-01-03 13:00 in Stockholm: two and a half days of January are behind.
    return asyncio.run(controller.plan(dt.datetime(2025, 1, 3, 12, tzinfo=dt.UTC), horizon_hours=24))


def test_mid_month_plan_keeps_the_past_and_prices_as_on_data(mid_month_plan):
    plan = mid_month_plan
    assert plan.start == dt.datetime(2025, 1, 1, tzinfo=plan.start.tzinfo)
    past = plan.grid[plan.grid.index < plan.now]
    assert list(past.index) == list(plan.metered.index) and len(past) == 61  # from 23:00 UTC on 31 December
    assert (past.to_numpy() == plan.metered.to_numpy()).all()
    assert len(plan.grid) == 61 + 24
    assert plan.model_cost == pytest.approx(plan.bill_on_data, abs=1e-6)


def test_mid_month_plan_is_cheaper_than_leaving_the_battery_idle(controller, mid_month_plan):
    """The horizon's columns are priced: the battery lowers the bill."""
    plan = mid_month_plan

    async def idle_bill():
        bindings = controller.LogicBindings("test")
        (energy,) = await bindings.get_input_datasets(controller.SE_POWER, plan.start, plan.end)
        load = controller.household_kwh(plan.start, plan.end)
        costs = await bindings.calculate_cost(controller.SE_POWER, plan.start, plan.end, {energy: load})
        return sum(sum(c.cost.values()) for c in costs)

    assert plan.bill_on_data < asyncio.run(idle_bill()) - 1.0


def test_past_as_data_and_horizon_as_variables_leaves_the_horizon_unpriced(controller):
    """The pitfall the recipe avoids: for a dataset given in both, data wins and the variables are not used."""

    async def both():
        bindings = controller.LogicBindings("test")
        start, now = dt.datetime(2025, 1, 6, tzinfo=dt.UTC), dt.datetime(2025, 1, 7, tzinfo=dt.UTC)
        end = now + dt.timedelta(days=1)
        (energy,) = await bindings.get_input_datasets(controller.SE_POWER, start, end)
        load = controller.household_kwh(start, end)
        model = highspy.Highs()
        horizon = {
            t: model.addVariable(lb=0.0, ub=10.0) for t in load.index[load.index >= now].to_pydatetime()
        }
        costs = await bindings.add_to_highs_model(
            controller.SE_POWER, start, end, {energy: load[load.index < now]}, {energy: horizon}, model
        )
        return costs

    costs = asyncio.run(both())
    values = [v for c in costs for v in c.cost.values()]
    assert values and all(isinstance(v, float) for v in values)


def test_mid_month_controller_runs_as_a_script():
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "examples" / "mid_month_controller.py"),
            "--now",
            "2025-01-02T12:00:00+00:00",
            "--horizon-hours",
            "12",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    model_line, data_line = done.stdout.splitlines()[-2:]
    assert model_line.split()[-2] == data_line.split()[-2]


def test_mid_month_controller_refuses_a_time_off_the_hour(controller):
    with pytest.raises(ValueError, match="start of an hour"):
        asyncio.run(controller.plan(dt.datetime(2025, 1, 3, 12, 30, tzinfo=dt.UTC), horizon_hours=1))
