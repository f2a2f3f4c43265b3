"""Records are mutable: the validators, called again on a record whose fields
were reassigned without validation, give the operators' own answers and
never crash."""

import pytest

import zedozevaza.bindings._engine as e


def ds(id, resolution="hourly", unit="kW"):
    return e.Dataset(id=id, resolution=resolution, unit=unit)


def test_texts_in_place_of_members_compare_by_value():
    record = e.Aggregate(
        input=ds("a"), resolution="daily", aggregation_function="max", output=ds("o", "daily")
    )
    record.resolution = "daily"  # a plain text, not the member
    assert record._validate() is record
    record.resolution = "hourly"
    with pytest.raises(AssertionError) as caught:
        record._validate()
    assert str(caught.value) == "Aggregate output resolution (daily) must match function resolution (hourly)"


def test_equal_units_that_are_not_the_same_object_match():
    level = e.Level(value=1.0, unit="kW")
    record = e.Add(inputs=[ds("a"), level], output=ds("o"))
    level.unit = "kW"
    assert record._validate() is record
    level.unit = "kWh"
    with pytest.raises(AssertionError) as caught:
        record._validate()
    assert str(caught.value) in (
        "All units must match, got ['kW', 'kWh']",
        "All units must match, got ['kWh', 'kW']",
    )


@pytest.mark.parametrize(
    "make, break_it",
    [
        (
            lambda: e.Multiply(left=ds("a"), right=ds("h", unit="hours"), output=ds("o", unit="kWh")),
            lambda r: setattr(r, "left", e.Level.model_construct(value=1.0, unit=5)),
        ),
        (
            lambda: e.Divide(numerator=ds("a"), denominator=ds("b"), output=ds("o", unit="%")),
            lambda r: setattr(r, "denominator", e.Level.model_construct(value=1.0, unit=None)),
        ),
        (
            lambda: e.Lookup(
                tier_selector=ds("a"), levels=[1.0, 2.0], boundaries=[1.0], unit="kW", output=ds("o")
            ),
            lambda r: setattr(r, "boundaries", 7),
        ),
        (lambda: e.Add(inputs=[ds("a"), ds("b")], output=ds("o")), lambda r: setattr(r, "inputs", 3)),
        (
            lambda: e.Mask(
                input=ds("a"), condition={"type": "month", "months": [1]}, replacement=ds("b"), output=ds("o")
            ),
            lambda r: setattr(r, "condition", e.AndCondition.model_construct(conditions=[])),
        ),
    ],
)
def test_garbage_fields_raise_instead_of_crashing(make, break_it):
    record = make()
    break_it(record)
    with pytest.raises((TypeError, AttributeError, ValueError, AssertionError)):
        record._validate()
    if isinstance(record, e.Add):
        with pytest.raises(TypeError):
            record.input_operands()


# An operand whose attribute read empties the record's own list: the
# validator must hold the operands it is still to read. Run with the debug
# allocator, which overwrites freed objects, so a dangling operand crashes.
_SHRINKING_INPUTS = """
import zedozevaza.bindings._engine as e
kw = e.Dataset(id="a", resolution="hourly", unit="kW")
class Emptying:
    resolution = e.Resolution.HOURLY
    def __init__(self, record):
        self.record = record
    @property
    def unit(self):
        self.record.inputs.clear()
        return e.Unit.KW
class Plain:
    resolution = e.Resolution.HOURLY
    unit = e.Unit.KW
record = e.Add(inputs=[kw, kw], output=kw)
record.inputs = []
record.inputs.append(Emptying(record))
record.inputs.extend(Plain() for _ in range(5))
assert record._validate() is record
print("held")
"""


def test_operands_stay_held_while_a_validator_reads_them(python_subprocess):
    result = python_subprocess(_SHRINKING_INPUTS, "-X", "dev")
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "held"
